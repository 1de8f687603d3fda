// Fuzzes the record builder with hostile property values from the scripted WMI fake: any
// number of objects, null values, failing calls, arbitrary UTF-16 units (lone surrogates
// included), any clock reading and text already in the buffers. Checks that no record passes its
// buffer, that the terminator and the untouched tail stay zero, that values are cut at 255 units
// and that every object obtained is released.
#include "fake_platform.h"
#include "identity/identity_records.h"
#include "identity/record_builder.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace {

struct input {
    const uint8_t *data;
    size_t size;
    uint8_t byte() {
        if (size == 0)
            return 0;
        --size;
        return *data++;
    }
    uint16_t unit() {
        uint16_t lo = byte();
        return static_cast<uint16_t>(lo | (byte() << 8));
    }
};

void check(bool ok) {
    if (!ok)
        __builtin_trap();
}

const char16_t *const kQueries[] = {u"SELECT * FROM Win32_ComputerSystem",
                                    u"SELECT * FROM Win32_ComputerSystemProduct",
                                    u"SELECT * FROM Win32_Processor",
                                    u"SELECT * FROM Win32_BaseBoard", u"SELECT * FROM Win32_BIOS"};
const char16_t *const kProperties[] = {
    u"SystemType", u"TotalPhysicalMemory", u"PrimaryOwnerName", u"DNSHostName", u"Name",
    u"UUID",       u"ProcessorID",         u"Manufacturer",     u"SerialNumber"};

fake_value value_from(input &in) {
    uint8_t kind = in.byte();
    if (kind % 8 == 0)
        return fake_value{fake_value::kind::null, {}};
    if (kind % 8 == 1)
        return fake_value{fake_value::kind::get_fails, {}};
    // Mostly short values, sometimes well past the 255-unit limit.
    size_t n = kind & 0x80 ? 200 + in.byte() : in.byte() % 24;
    std::u16string text;
    for (size_t i = 0; i < n; ++i) {
        uint16_t u = in.size > 0 ? in.unit() : u'z';
        text.push_back(static_cast<char16_t>(u == 0 ? u'0' : u));
    }
    return text_value(text);
}

size_t length_of(const uint16_t *units, size_t capacity) {
    size_t n = 0;
    while (n < capacity && units[n] != 0)
        ++n;
    return n;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    input in{data, size};
    fake_platform_reset();
    fake_wmi &w = wmi_script();
    uint8_t flags = in.byte();
    w.locator_fails = flags == 0xFF;
    w.runtime = flags % 8 == 5   ? wmi_runtime::callers
                : flags % 8 == 6 ? wmi_runtime::failed
                                 : wmi_runtime::entered;
    for (const char16_t *query : kQueries) {
        uint8_t shape = in.byte();
        fake_query &q = w.queries[query];
        q.exec_fails = shape % 16 == 15;
        q.next_fails_after_objects = shape & 0x10;
        for (int k = shape % 4; k > 0; --k) {
            fake_object o;
            for (const char16_t *p : kProperties)
                o.properties[p] = value_from(in);
            q.objects.push_back(o);
        }
    }
    // Any clock reading, fields out of their ranges included.
    clock_script() =
        clock_utc_time{in.unit(), in.unit(), in.unit(), in.unit(), in.unit(), in.unit()};
    std::vector<uint16_t> product;
    for (size_t n = in.byte() * 2u; n > 0; --n)
        product.push_back(static_cast<uint16_t>(in.unit() | 1u));
    product.push_back(0);

    std::array<uint16_t, KV_REQUEST_BUFFER_UNITS> request{};
    std::array<uint16_t, KV_MARKETING_BUFFER_UNITS> marketing{};
    size_t request_prefill = (flags & 0x01) ? in.unit() % KV_REQUEST_BUFFER_UNITS : 0;
    size_t marketing_prefill = (flags & 0x02) ? in.unit() % KV_MARKETING_BUFFER_UNITS : 0;
    for (size_t i = 0; i < request_prefill; ++i)
        request[i] = u'r';
    for (size_t i = 0; i < marketing_prefill; ++i)
        marketing[i] = u'm';

    build_identity_records(
        request.data(), marketing.data(), product.data(),
        [](void *, const identity_field *f) {
            if (f->layout->source == field_source::wmi)
                check(f->length <= 255);
            if (f->layout->source ==
                field_source::clock) // six fields of at most five digits, five signs
                check(f->length <= 35);
        },
        nullptr);

    size_t rn = length_of(request.data(), request.size());
    size_t mn = length_of(marketing.data(), marketing.size());
    check(rn <= KV_REQUEST_BUFFER_UNITS - 1 && rn >= request_prefill);
    check(mn <= KV_MARKETING_BUFFER_UNITS - 1 && mn >= marketing_prefill);
    for (size_t i = rn; i < request.size(); ++i)
        check(request[i] == 0);
    for (size_t i = mn; i < marketing.size(); ++i)
        check(marketing[i] == 0);
    for (size_t i = 0; i < request_prefill; ++i)
        check(request[i] == u'r');
    for (size_t i = 0; i < marketing_prefill; ++i)
        check(marketing[i] == u'm');
    check(w.live_handles == 0 && w.live_strings == 0);
    check(w.uninitialize == (w.runtime == wmi_runtime::entered ? w.initialize : 0));
    check(!w.uninitialize_not_owed && !w.call_outside_session);
    return 0;
}
