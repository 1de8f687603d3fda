/*
 * Implements the hardware, clock and WMI calls from scripts kept in three file-level globals,
 * which tests reach through hardware_script, wmi_script and clock_script and clear with
 * fake_platform_reset. Each call answers from its script and records what it was asked, such as
 * cpuid arguments, adapter-list sizes, namespaces, queries and properties. WMI strings and handles
 * are heap objects counted in live_strings and live_handles, raised on creation and lowered on
 * release, so a test can check that none is left. A session depth, raised by wmi_initialize on an
 * entered runtime and lowered by wmi_uninitialize, lets note_call flag work outside a session and
 * uninitialize flag calls with nothing to end.
 */
#include "fake_platform.h"

#include <algorithm>
#include <cstring>

// Keeps its own copy of the text, so connect and exec_query can record the namespace, language and
// query after the caller frees the string.
struct wmi_string {
    std::u16string text;
};
struct wmi_locator {
    int unused;
};
struct wmi_services {
    int unused;
};
// Points into the script's query map entry and counts the objects already handed out; map nodes do
// not move, but a reset of the script ends the query it points at.
struct wmi_enumerator {
    const fake_query *query;
    size_t next;
};
// Points into the query's object vector, so the script must not change while objects are held.
struct wmi_object {
    const fake_object *object;
};

namespace {

fake_hardware g_hardware;
fake_wmi g_wmi;
clock_utc_time g_clock;
// Counts entered runtimes not yet uninitialised; an extra uninitialize takes it below zero.
int g_session_depth = 0;

// A call counts as outside a session while the depth is zero or below, unless the runtime is held
// by the caller.
void note_call() {
    if (g_session_depth <= 0 && g_wmi.runtime != wmi_runtime::callers)
        g_wmi.call_outside_session = true;
}

} // namespace

fake_hardware &hardware_script() {
    return g_hardware;
}
fake_wmi &wmi_script() {
    return g_wmi;
}
clock_utc_time &clock_script() {
    return g_clock;
}

void fake_platform_reset() {
    g_hardware = fake_hardware{};
    g_wmi = fake_wmi{};
    g_clock = clock_utc_time{2026, 1, 2, 3, 4, 5};
    g_session_depth = 0;
}

fake_value text_value(std::u16string text) {
    return fake_value{fake_value::kind::text, std::move(text)};
}

// Hardware.

void hw_cpuid(uint32_t function, uint32_t subfunction, hw_cpuid_result *out) {
    g_hardware.cpuid_calls.emplace_back(function, subfunction);
    *out = g_hardware.cpuid;
}

bool hw_system_volume_serial(uint32_t *serial) {
    if (!g_hardware.volume_ok)
        return false;
    *serial = g_hardware.volume_serial;
    return true;
}

// Sizing and filling: with no buffer, *size changes only when the answer is overflow; with a
// buffer and an ok answer, min(list bytes, *size) bytes are copied and that count is reported,
// e.g. a 16-byte list into 16 bytes copies 16; any other filling answer leaves *size as given.
uint32_t hw_get_adapter_list(void *buffer, uint32_t *size) {
    g_hardware.adapter_call_sizes.push_back(*size);
    g_hardware.adapter_call_had_buffer.push_back(buffer != nullptr);
    if (buffer == nullptr) {
        if (g_hardware.sizing_answer == hw_adapters_buffer_overflow)
            *size = g_hardware.sizing_size;
        return g_hardware.sizing_answer;
    }
    if (g_hardware.filling_answer == hw_adapters_ok) {
        auto n = static_cast<uint32_t>(g_hardware.list.size());
        if (n > 0)
            memcpy(buffer, g_hardware.list.data(), std::min(n, *size));
        *size = std::min(n, *size);
    }
    return g_hardware.filling_answer;
}

// The address is the first six bytes, and fewer than eight bytes holds no complete entry.
bool hw_first_adapter_address(const void *list, uint32_t size, uint8_t address[6]) {
    if (list == nullptr || size < 8)
        return false;
    memcpy(address, list, 6);
    return true;
}

bool hw_total_physical_memory(uint64_t *total) {
    if (!g_hardware.memory_ok)
        return false;
    *total = g_hardware.memory;
    return true;
}

// Clock.

int64_t clock_now_seconds() {
    return 0;
}

void clock_system_time(clock_utc_time *out) {
    *out = g_clock;
}

// WMI.

// A runtime that the caller holds counts as a session; one that failed does not, and then the
// locator cannot be made, as CoCreateInstance fails without a runtime.
wmi_runtime wmi_initialize() {
    ++g_wmi.initialize;
    if (g_wmi.runtime == wmi_runtime::entered)
        ++g_session_depth;
    return g_wmi.runtime;
}

void wmi_initialize_security() {
    ++g_wmi.initialize_security;
}

void wmi_uninitialize() {
    ++g_wmi.uninitialize;
    // Depth is lowered even when nothing was owed, so a later entered initialize only brings it
    // back to zero.
    if (g_session_depth <= 0)
        g_wmi.uninitialize_not_owed = true;
    --g_session_depth;
}

// A null text yields null and is not counted, so wmi_free_string(nullptr) keeps the count
// balanced.
wmi_string *wmi_alloc_string(const char16_t *text) {
    if (text == nullptr)
        return nullptr;
    ++g_wmi.live_strings;
    return new wmi_string{text};
}

void wmi_free_string(wmi_string *string) {
    if (string != nullptr)
        --g_wmi.live_strings;
    delete string;
}

wmi_locator *wmi_create_locator() {
    // Without a runtime the locator cannot be made (CoCreateInstance: CO_E_NOTINITIALIZED).
    if (g_wmi.runtime == wmi_runtime::failed)
        return nullptr;
    note_call();
    if (g_wmi.locator_fails)
        return nullptr;
    ++g_wmi.live_handles;
    return new wmi_locator{};
}

wmi_services *wmi_connect(wmi_locator *locator, const wmi_string *name_space) {
    note_call();
    if (locator == nullptr || name_space == nullptr)
        return nullptr;
    // The namespace is recorded before connect_fails is checked, so a refused connect still shows
    // in namespaces.
    g_wmi.namespaces.push_back(name_space->text);
    if (g_wmi.connect_fails)
        return nullptr;
    ++g_wmi.live_handles;
    return new wmi_services{};
}

wmi_enumerator *wmi_exec_query(wmi_services *services, const wmi_string *language,
                               const wmi_string *query) {
    note_call();
    if (services == nullptr || language == nullptr || query == nullptr)
        return nullptr;
    g_wmi.languages.push_back(language->text);
    g_wmi.queries_run.push_back(query->text);
    // The query text is already in queries_run; an unknown query or exec_fails returns null
    // without counting a handle.
    auto found = g_wmi.queries.find(query->text);
    if (found == g_wmi.queries.end() || found->second.exec_fails)
        return nullptr;
    ++g_wmi.live_handles;
    return new wmi_enumerator{&found->second, 0};
}

// The out pointer is cleared first, so on done or failed the caller holds no object; each object
// returned is a new counted handle.
wmi_next_result wmi_next(wmi_enumerator *enumerator, wmi_object **object) {
    note_call();
    *object = nullptr;
    if (enumerator == nullptr)
        return wmi_next_result::failed;
    if (enumerator->next >= enumerator->query->objects.size())
        return enumerator->query->next_fails_after_objects ? wmi_next_result::failed
                                                           : wmi_next_result::done;
    ++g_wmi.live_handles;
    *object = new wmi_object{&enumerator->query->objects[enumerator->next++]};
    return wmi_next_result::object;
}

// Copies at most capacity units and writes no terminator, while value_units gets the full length
// so the caller can see a cut: 300 units into capacity 256 copy 256 and report 300. A missing
// property still lands in properties_asked.
wmi_get_result wmi_get_text(wmi_object *object, const char16_t *property, char16_t *out,
                            size_t capacity, size_t *value_units) {
    note_call();
    *value_units = 0;
    if (object == nullptr)
        return wmi_get_result::failed;
    g_wmi.properties_asked.emplace_back(property);
    auto found = object->object->properties.find(property);
    if (found == object->object->properties.end())
        return wmi_get_result::failed;
    switch (found->second.what) {
    case fake_value::kind::null:
        return wmi_get_result::null;
    case fake_value::kind::get_fails:
        return wmi_get_result::failed;
    case fake_value::kind::text:
        break;
    }
    const std::u16string &text = found->second.text;
    std::copy_n(text.data(), std::min(capacity, text.size()), out);
    *value_units = text.size();
    return wmi_get_result::text;
}

// A null object is neither counted as a call nor as a release; the other release functions follow
// the same rule.
void wmi_release_object(wmi_object *object) {
    if (object != nullptr) {
        note_call();
        --g_wmi.live_handles;
    }
    delete object;
}

void wmi_release_enumerator(wmi_enumerator *enumerator) {
    if (enumerator != nullptr) {
        note_call();
        --g_wmi.live_handles;
    }
    delete enumerator;
}

void wmi_release_services(wmi_services *services) {
    if (services != nullptr) {
        note_call();
        --g_wmi.live_handles;
    }
    delete services;
}

void wmi_release_locator(wmi_locator *locator) {
    if (locator != nullptr) {
        note_call();
        --g_wmi.live_handles;
    }
    delete locator;
}
