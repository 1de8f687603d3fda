/*
 * Wraps WMI's COM interfaces behind the opaque handles of wmi.h: each handle is the interface
 * pointer or BSTR itself, cast back and forth, with no wrapper object. The caller enters COM with
 * wmi_initialize, may set security, then creates a locator, connects, runs a query, pulls objects
 * with wmi_next and reads text properties. Afterwards it releases each handle and leaves COM with
 * wmi_uninitialize. Failures are noted with the call's name and its HRESULT or code.
 */
#include "platform/wmi.h"

#include "platform/failure_notes.h"

// windows.h first: the COM headers build on its types.
#include <windows.h>

#include <oleauto.h>
#include <wbemidl.h>

#include <cstring>

// Each handle of wmi.h is the COM interface pointer or the BSTR itself.
namespace {

IWbemLocator *as_locator(wmi_locator *p) {
    return reinterpret_cast<IWbemLocator *>(p);
}
IWbemServices *as_services(wmi_services *p) {
    return reinterpret_cast<IWbemServices *>(p);
}
IEnumWbemClassObject *as_enumerator(wmi_enumerator *p) {
    return reinterpret_cast<IEnumWbemClassObject *>(p);
}
IWbemClassObject *as_object(wmi_object *p) {
    return reinterpret_cast<IWbemClassObject *>(p);
}
// The COM methods take BSTR (non-const) for texts they only read.
BSTR as_bstr(const wmi_string *p) {
    return reinterpret_cast<BSTR>(const_cast<wmi_string *>(p));
}

} // namespace

wmi_runtime wmi_initialize() {
    const HRESULT hr = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    // S_FALSE means COM was already entered on this thread; either success still needs a matching
    // wmi_uninitialize.
    if (hr == S_OK || hr == S_FALSE) {
        return wmi_runtime::entered;
    }
    // The calling thread is in the multithreaded apartment of its own: the read runs there.
    if (hr == RPC_E_CHANGED_MODE) {
        return wmi_runtime::callers;
    }
    platform_note_hresult("CoInitializeEx", hr);
    return wmi_runtime::failed;
}

void wmi_initialize_security() {
    // Impersonation is the level Windows documents for a local management client; delegation
    // would let the service use the caller's credentials on further machines.
    CoInitializeSecurity(nullptr, -1, nullptr, nullptr, RPC_C_AUTHN_LEVEL_DEFAULT,
                         RPC_C_IMP_LEVEL_IMPERSONATE, nullptr, EOAC_NONE, nullptr);
}

void wmi_uninitialize() {
    CoUninitialize();
}

wmi_string *wmi_alloc_string(const char16_t *text) {
    if (text == nullptr) {
        return nullptr;
    }
    // SysAllocString copies the text up to its terminator into a new BSTR, and gives null when
    // memory runs out.
    return reinterpret_cast<wmi_string *>(SysAllocString(reinterpret_cast<const OLECHAR *>(text)));
}

void wmi_free_string(wmi_string *string) {
    SysFreeString(reinterpret_cast<BSTR>(string));
}

wmi_locator *wmi_create_locator() {
    IWbemLocator *locator = nullptr;
    // CLSCTX_INPROC_SERVER loads the locator into this process.
    const HRESULT hr = CoCreateInstance(CLSID_WbemLocator, nullptr, CLSCTX_INPROC_SERVER,
                                        IID_IWbemLocator, reinterpret_cast<void **>(&locator));
    if (FAILED(hr)) {
        platform_note_hresult("CoCreateInstance", hr);
        return nullptr;
    }
    return reinterpret_cast<wmi_locator *>(locator);
}

wmi_services *wmi_connect(wmi_locator *locator, const wmi_string *name_space) {
    if (locator == nullptr) {
        return nullptr;
    }
    IWbemServices *services = nullptr;
    // A null user, password and authority connect as the current user; name_space is passed to
    // ConnectServer unchecked.
    const HRESULT hr = as_locator(locator)->ConnectServer(as_bstr(name_space), nullptr, nullptr,
                                                          nullptr, 0, nullptr, nullptr, &services);
    if (FAILED(hr)) {
        platform_note_hresult("ConnectServer", hr);
        return nullptr;
    }
    return reinterpret_cast<wmi_services *>(services);
}

wmi_enumerator *wmi_exec_query(wmi_services *services, const wmi_string *language,
                               const wmi_string *query) {
    if (services == nullptr) {
        return nullptr;
    }
    IEnumWbemClassObject *enumerator = nullptr;
    // Flags 0 asks for the default enumerator, whose Next may then wait for each object.
    const HRESULT hr = as_services(services)->ExecQuery(as_bstr(language), as_bstr(query), 0,
                                                        nullptr, &enumerator);
    if (FAILED(hr)) {
        platform_note_hresult("ExecQuery", hr);
        return nullptr;
    }
    return reinterpret_cast<wmi_enumerator *>(enumerator);
}

wmi_next_result wmi_next(wmi_enumerator *enumerator, wmi_object **object) {
    *object = nullptr;
    if (enumerator == nullptr) {
        return wmi_next_result::failed;
    }
    IWbemClassObject *next = nullptr;
    ULONG returned = 0;
    // WBEM_INFINITE waits with no time-out, fetching one object at a time.
    const HRESULT hr = as_enumerator(enumerator)->Next(WBEM_INFINITE, 1, &next, &returned);
    if (hr == WBEM_S_NO_ERROR && returned == 1 && next != nullptr) {
        *object = reinterpret_cast<wmi_object *>(next);
        return wmi_next_result::object;
    }
    // An object returned along with any other status is released here, so it does not leak on this
    // path.
    if (next != nullptr) {
        next->Release();
    }
    // WBEM_S_FALSE with no object is the normal end of the results.
    if (hr == WBEM_S_FALSE) {
        return wmi_next_result::done;
    }
    platform_note_hresult("Next", hr);
    return wmi_next_result::failed;
}

wmi_get_result wmi_get_text(wmi_object *object, const char16_t *property, char16_t *out,
                            size_t capacity, size_t *value_units) {
    *value_units = 0;
    if (object == nullptr) {
        return wmi_get_result::failed;
    }
    VARIANT value;
    VariantInit(&value);
    const HRESULT hr =
        as_object(object)->Get(reinterpret_cast<LPCWSTR>(property), 0, &value, nullptr, nullptr);
    wmi_get_result result = wmi_get_result::failed;
    if (SUCCEEDED(hr)) {
        if (V_VT(&value) == VT_BSTR) {
            // SysStringLen counts units, not bytes, embedded zeros included; a 40-unit value with
            // capacity 32 copies 32 and reports 40.
            const size_t units = SysStringLen(V_BSTR(&value));
            const size_t copied = units < capacity ? units : capacity;
            if (copied > 0) {
                memcpy(out, V_BSTR(&value), copied * sizeof(char16_t));
            }
            *value_units = units;
            result = wmi_get_result::text;
        } else if (V_VT(&value) == VT_NULL || V_VT(&value) == VT_EMPTY) {
            result = wmi_get_result::null;
        } else {
            platform_note_code("Get: value of VARIANT type", V_VT(&value));
        }
    } else {
        platform_note_hresult("Get", hr);
    }
    // Frees the BSTR the value holds; harmless on a value that Get left empty.
    VariantClear(&value);
    return result;
}

// Each release drops the one reference that the creating call handed out; null is ignored.
void wmi_release_object(wmi_object *object) {
    if (object != nullptr) {
        as_object(object)->Release();
    }
}

void wmi_release_enumerator(wmi_enumerator *enumerator) {
    if (enumerator != nullptr) {
        as_enumerator(enumerator)->Release();
    }
}

void wmi_release_services(wmi_services *services) {
    if (services != nullptr) {
        as_services(services)->Release();
    }
}

void wmi_release_locator(wmi_locator *locator) {
    if (locator != nullptr) {
        as_locator(locator)->Release();
    }
}
