// Scripted stand-ins for the hardware, WMI and clock seams, linked into test_identity in place
// of the platform library. Each test sets a script with fake_platform_reset() and the fields
// below; the fakes also count what the code under test did with them.
#ifndef KV_TESTS_IDENTITY_FAKE_PLATFORM_H
#define KV_TESTS_IDENTITY_FAKE_PLATFORM_H

#include "platform/clock.h"
#include "platform/hardware.h"
#include "platform/wmi.h"

#include <cstdint>
#include <map>
#include <string>
#include <vector>

struct fake_hardware {
    hw_cpuid_result cpuid{};
    bool volume_ok = true;
    uint32_t volume_serial = 0;
    uint32_t sizing_answer = hw_adapters_buffer_overflow; // answer of the call without buffer
    uint32_t sizing_size = 8;                             // size that call reports
    uint32_t filling_answer = hw_adapters_ok;             // answer of the call with the buffer
    std::vector<uint8_t> list; // bytes the filling call writes; an entry is 8 bytes
    bool memory_ok = true;
    uint64_t memory = 0;

    // What the code did.
    std::vector<std::pair<uint32_t, uint32_t>> cpuid_calls; // function, subfunction
    std::vector<uint32_t> adapter_call_sizes;               // *size at each adapter list call
    std::vector<bool> adapter_call_had_buffer;
};

struct fake_value {
    enum class kind { text, null, get_fails } what = kind::text;
    std::u16string text;
};

struct fake_object {
    std::map<std::u16string, fake_value> properties; // a missing property: Get fails
};

struct fake_query {
    bool exec_fails = false;
    std::vector<fake_object> objects;
    bool next_fails_after_objects = false; // Next fails instead of answering "done"
};

struct fake_wmi {
    wmi_runtime runtime = wmi_runtime::entered; // what each wmi_initialize finds
    bool locator_fails = false;
    bool connect_fails = false;
    std::map<std::u16string, fake_query> queries; // an unknown query fails in ExecQuery

    // What the code did.
    int initialize = 0, initialize_security = 0, uninitialize = 0;
    int live_strings = 0, live_handles = 0;
    bool call_outside_session = false;  // a locator, query or Get while not initialised
    bool uninitialize_not_owed = false; // an uninitialize with no start of ours to end
    std::vector<std::u16string> queries_run;
    std::vector<std::u16string> properties_asked;
    std::vector<std::u16string> namespaces, languages;
};

fake_hardware &hardware_script();
fake_wmi &wmi_script();
clock_utc_time &clock_script();

// Back to a machine with nothing: no WMI answers, zero hardware, the clock at 2026-01-02T03:04:05.
void fake_platform_reset();

// A fake_value holding text.
fake_value text_value(std::u16string text);

#endif
