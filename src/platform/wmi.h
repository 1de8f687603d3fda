// Management-instrumentation object queries, one function per COM call that a property read
// makes. win32/wmi.cpp is a plain translation to COM (each handle is the interface pointer
// itself); posix/wmi.cpp answers from the machine's own sources (see the end of this header).
// Texts cross this seam as UTF-16 code units (char16_t), so the Windows side passes BSTR text
// straight through. Handles start null in the caller; a function that gets a null handle does
// nothing and fails. A COM call that fails is noted, with its HRESULT, in the support tool's
// failure notes (failure_notes.h); the Linux stand-in notes why a firmware file cannot be read.
// Nothing here is reentrant: use it from one thread at a time.
#ifndef KV_PLATFORM_WMI_H
#define KV_PLATFORM_WMI_H

#include <cstddef>
#include <cstdint>

struct wmi_string;     // BSTR
struct wmi_locator;    // IWbemLocator
struct wmi_services;   // IWbemServices
struct wmi_enumerator; // IEnumWbemClassObject
struct wmi_object;     // IWbemClassObject

// What wmi_initialize found on the calling thread.
enum class wmi_runtime {
    entered, // S_OK or S_FALSE: the thread is in a single-threaded apartment, and this call owes
             // one wmi_uninitialize
    callers, // RPC_E_CHANGED_MODE: the caller keeps the thread in the multithreaded apartment;
             // the reads run in it, and nothing is owed (an uninitialize would take one of the
             // caller's own references away)
    failed,  // any other result: no runtime, nothing owed
};

// Win32: CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED).
wmi_runtime wmi_initialize();

// Win32: CoInitializeSecurity(nullptr, -1, nullptr, nullptr, RPC_C_AUTHN_LEVEL_DEFAULT,
// RPC_C_IMP_LEVEL_IMPERSONATE, nullptr, EOAC_NONE, nullptr): impersonation is the level that a
// local management client needs; delegation would let the service use the user's credentials
// on other machines. The outcome is not reported: RPC_E_TOO_LATE (a caller, or an earlier read,
// set the process's security already) leaves that security in force, and the reads go on.
void wmi_initialize_security();

// Win32: CoUninitialize(). Only after a wmi_initialize that gave wmi_runtime::entered.
void wmi_uninitialize();

// Win32: SysAllocString. A new string holding a copy of the NUL-terminated text, or null when
// text is null or there is no memory. Released with wmi_free_string.
wmi_string *wmi_alloc_string(const char16_t *text);

// Win32: SysFreeString. Accepts null.
void wmi_free_string(wmi_string *string);

// Win32: CoCreateInstance(CLSID_WbemLocator, nullptr, CLSCTX_INPROC_SERVER, IID_IWbemLocator).
// The locator, or null when it cannot be created. Released with wmi_release_locator.
wmi_locator *wmi_create_locator();

// Win32: locator->ConnectServer(name_space, nullptr, nullptr, nullptr, 0, nullptr, nullptr).
// The services object of the namespace (we use "ROOT\CIMV2"), or null when the connection
// fails. No proxy security blanket is set on it. Released with wmi_release_services.
wmi_services *wmi_connect(wmi_locator *locator, const wmi_string *name_space);

// Win32: services->ExecQuery(language, query, 0, nullptr). An enumerator over the query's
// result objects, or null when the query fails (an unknown class or a language other than
// "WQL" among the causes). Released with wmi_release_enumerator.
wmi_enumerator *wmi_exec_query(wmi_services *services, const wmi_string *language,
                               const wmi_string *query);

enum class wmi_next_result {
    object, // WBEM_S_NO_ERROR: *object holds the next result object
    done,   // WBEM_S_FALSE: no more objects
    failed, // any other result: the enumeration broke off
};

// Win32: enumerator->Next(WBEM_INFINITE, 1, object, &returned). Waits without a time limit for
// the next result object. Only on wmi_next_result::object is *object set (to an object
// released with wmi_release_object); otherwise it is set to null. object must not be null.
wmi_next_result wmi_next(wmi_enumerator *enumerator, wmi_object **object);

enum class wmi_get_result {
    text,   // the value is a text (VT_BSTR): its units were copied
    null,   // the property exists and its value is null (VT_NULL or VT_EMPTY)
    failed, // Get failed (no such property, among other causes) or the value is not a text
};

// Win32: object->Get(property, 0, &value, nullptr, nullptr), then VariantClear(&value).
// On wmi_get_result::text copies the first min(value length, capacity) UTF-16 units of the
// value into out, writes no terminator, and sets *value_units to the value's whole length in
// units (which may exceed capacity). On the other results sets *value_units to 0 and leaves out
// alone. property is NUL-terminated; out may be null only when capacity is 0; value_units must
// not be null.
wmi_get_result wmi_get_text(wmi_object *object, const char16_t *property, char16_t *out,
                            size_t capacity, size_t *value_units);

// Win32: Release() of each interface. Each accepts null.
void wmi_release_object(wmi_object *object);
void wmi_release_enumerator(wmi_enumerator *enumerator);
void wmi_release_services(wmi_services *services);
void wmi_release_locator(wmi_locator *locator);

// The Linux stand-in answers only the namespace "ROOT\CIMV2", the language "WQL" and queries
// of the exact form "SELECT * FROM <class>" for these classes and properties (any other query
// fails in wmi_exec_query, any other property fails in wmi_get_text). Values are read as UTF-8
// and converted to UTF-16 (characters outside the Basic Multilingual Plane become surrogate
// pairs, malformed bytes U+FFFD); a source that exists but cannot be read gives a null value,
// a class with no source on the machine delivers no object.
//   Win32_ComputerSystem (one object): SystemType ("x64-based PC" on x86-64, "X86-based PC" on
//     32-bit x86, "ARM64-based PC" on 64-bit ARM), TotalPhysicalMemory (decimal bytes, as
//     hw_total_physical_memory), PrimaryOwnerName (the full name, the first comma-separated
//     part of the GECOS field of the account running the program, else its login name),
//     DNSHostName (the host name up to its first ".").
//   Win32_ComputerSystemProduct: Name (product_name), UUID (product_uuid, hex letters in upper
//     case as Windows shows them).
//   Win32_BaseBoard: Manufacturer (board_vendor), SerialNumber (board_serial).
//   Win32_BIOS: Manufacturer (bios_vendor), SerialNumber (product_serial, the system serial,
//     which is what Windows reports there).
//     These three classes read the firmware tables in /sys/class/dmi/id (one trailing line
//     feed dropped); a class delivers its one object when at least one of its two files is
//     present, readable or not (the serials and the UUID are readable by root only).
//   Win32_Processor: one object per physical processor package (the distinct "physical id"
//     values of /proc/cpuinfo; one object when it names none): Name (the CPUID brand string,
//     functions 0x80000002 to 0x80000004, without leading and trailing spaces), ProcessorID
//     (EDX then EAX of CPUID function 1 as 16 upper-case hexadecimal digits, as Windows forms
//     it). CPUID runs on the calling processor, so all objects carry the same values.

#endif
