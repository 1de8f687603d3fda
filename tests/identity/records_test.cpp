/*
 * Checks the identity-record builder and the single-property reader against a scripted fake of the
 * management-instrumentation layer and the clock. Each case resets the fake, scripts query results
 * (ordinary_machine gives the baseline), builds into zero-filled fixed buffers and captures each
 * field the sink reports. Expected records are rebuilt independently by request_of and by the cut
 * model of the bounds, never by the code under test. Beyond record text, the cases check which
 * queries and properties were asked, that runtime sessions open and close in pairs, and that no
 * handle or string is left live.
 */
#include "fake_platform.h"
#include "identity/identity_records.h"
#include "identity/record_builder.h"
#include "identity/wmi_property.h"
#include "test_helpers.h"

#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <string>
#include <vector>

namespace {

// The fake finds scripted objects by exact query text, so these strings must match what the
// builder sends.
constexpr char16_t kComputerSystem[] = u"SELECT * FROM Win32_ComputerSystem";
constexpr char16_t kProduct[] = u"SELECT * FROM Win32_ComputerSystemProduct";
constexpr char16_t kProcessor[] = u"SELECT * FROM Win32_Processor";
constexpr char16_t kBoard[] = u"SELECT * FROM Win32_BaseBoard";
constexpr char16_t kBios[] = u"SELECT * FROM Win32_BIOS";

// The digest of the all-zero fingerprint, which the reset fake hardware gives.
constexpr char16_t kZeroDigest[] =
    u"b37ca0ed080ce8b95c49527c8f1fd38903d37a087c29fa7cc6b97bc0d9059f7e";

// Wraps a property list so the scripts below can write object({...}).
fake_object object(std::initializer_list<std::pair<const std::u16string, fake_value>> props) {
    return fake_object{props};
}

// A machine on which every query delivers one object with a text value.
void ordinary_machine() {
    // Reset first so counts, scripted failures and leftovers from an earlier case or row do not
    // carry over.
    fake_platform_reset();
    fake_wmi &w = wmi_script();
    w.queries[kComputerSystem].objects = {
        object({{u"SystemType", text_value(u"x64-based PC")},
                {u"TotalPhysicalMemory", text_value(u"17179869184")},
                {u"PrimaryOwnerName", text_value(u"Ada Lovelace")},
                {u"DNSHostName", text_value(u"ws-042")}})};
    w.queries[kProduct].objects = {
        object({{u"Name", text_value(u"ThinkBox 7")},
                {u"UUID", text_value(u"4C4C4544-0042-3510-8054-B7C04F4A3232")}})};
    w.queries[kProcessor].objects = {object({{u"Name", text_value(u"Example CPU @ 3.0GHz")},
                                             {u"ProcessorID", text_value(u"078BFBFF00A50F00")}})};
    w.queries[kBoard].objects = {object(
        {{u"Manufacturer", text_value(u"Board Maker")}, {u"SerialNumber", text_value(u"BSN-1")}})};
    w.queries[kBios].objects = {object(
        {{u"Manufacturer", text_value(u"Firmware Co")}, {u"SerialNumber", text_value(u"SYS-9")}})};
}

// The ten property values of the request record in record order.
using ten_values = std::array<std::u16string, 10>;

const ten_values kOrdinaryValues = {u"x64-based PC",
                                    u"ThinkBox 7",
                                    u"4C4C4544-0042-3510-8054-B7C04F4A3232",
                                    u"Example CPU @ 3.0GHz",
                                    u"078BFBFF00A50F00",
                                    u"17179869184",
                                    u"Board Maker",
                                    u"BSN-1",
                                    u"Firmware Co",
                                    u"SYS-9"};

// One separator after each of the ten values, paired by index: value 0 gets '#', value 1 '&',
// value 5 '#'.
constexpr char16_t kSeparators[] = u"#&#&##&#&#";

// Where each of the ten values comes from.
const std::pair<const char16_t *, const char16_t *> kRequestSources[10] = {
    {kComputerSystem, u"SystemType"},
    {kProduct, u"Name"},
    {kProduct, u"UUID"},
    {kProcessor, u"Name"},
    {kProcessor, u"ProcessorID"},
    {kComputerSystem, u"TotalPhysicalMemory"},
    {kBoard, u"Manufacturer"},
    {kBoard, u"SerialNumber"},
    {kBios, u"Manufacturer"},
    {kBios, u"SerialNumber"}};

// Expected request record: prefix and '#', digest and '#', product and '#', then each value with
// its separator; defaults are the reset fake hardware's digest and the default product name.
std::u16string request_of(const ten_values &v, std::u16string_view digest = kZeroDigest,
                          std::u16string_view product = u"KESTRA/VONIX") {
    std::u16string r = u"KESTRAVONIX/C#";
    r += digest;
    r += u"#";
    r += product;
    r += u"#";
    for (size_t i = 0; i < v.size(); ++i) {
        r += v[i];
        r += kSeparators[i];
    }
    return r;
}

// Buffers value-initialised to zero, so each build starts from empty text unless a case fills
// units first.
struct records {
    std::array<uint16_t, KV_REQUEST_BUFFER_UNITS> request{};
    std::array<uint16_t, KV_MARKETING_BUFFER_UNITS> marketing{};
    std::vector<identity_field> fields;

    std::u16string request_text() const {
        return text_of(request.data(), request.size());
    }
    std::u16string marketing_text() const {
        return text_of(marketing.data(), marketing.size());
    }
    // Reads up to the first 0 unit or capacity units, so a buffer without a terminator gives all
    // its units.
    static std::u16string text_of(const uint16_t *units, size_t capacity) {
        std::u16string s;
        for (size_t i = 0; i < capacity && units[i] != 0; ++i)
            s.push_back(static_cast<char16_t>(units[i]));
        return s;
    }
};

const std::u16string kProductName = u"KESTRA/VONIX";

void build(records *r, const std::u16string &product = kProductName) {
    // The builder takes 0-terminated uint16_t units, so the product is copied and terminated here.
    std::vector<uint16_t> name(product.begin(), product.end());
    name.push_back(0);
    build_identity_records(
        r->request.data(), r->marketing.data(), name.data(),
        [](void *context, const identity_field *field) {
            // Each reported field struct is copied as it stands, in report order.
            static_cast<records *>(context)->fields.push_back(*field);
        },
        r);
}

// Every unit from the terminator to the end must still be 0, so nothing was written beyond the
// record's text.
void expect_no_units_after_terminator(const records &r) {
    size_t n = r.request_text().size();
    for (size_t i = n; i < r.request.size(); ++i)
        ASSERT_EQ(r.request[i], 0) << "request unit " << i;
    n = r.marketing_text().size();
    for (size_t i = n; i < r.marketing.size(); ++i)
        ASSERT_EQ(r.marketing[i], 0) << "marketing unit " << i;
}

TEST(IdentityRecords, OrdinaryMachineGivesBothRecordsExactly) {
    ordinary_machine();
    records r;
    build(&r);
    EXPECT_EQ(show(r.request_text()), show(request_of(kOrdinaryValues)));
    // Owner, host and the fake clock's time, each followed by '#'.
    EXPECT_EQ(show(r.marketing_text()), "Ada Lovelace#ws-042#2026-01-02T03:04:05#");
    expect_no_units_after_terminator(r);

    // Twelve independent reads, each in its own runtime session, nothing left unreleased.
    const fake_wmi &w = wmi_script();
    // Ten request reads in record order, then owner and host; the time comes from the clock, not a
    // query.
    const std::vector<std::u16string> queries = {
        kComputerSystem, kProduct, kProduct, kProcessor, kProcessor,      kComputerSystem,
        kBoard,          kBoard,   kBios,    kBios,      kComputerSystem, kComputerSystem};
    EXPECT_EQ(w.queries_run, queries);
    const std::vector<std::u16string> properties = {
        u"SystemType",          u"Name",         u"UUID",         u"Name",         u"ProcessorID",
        u"TotalPhysicalMemory", u"Manufacturer", u"SerialNumber", u"Manufacturer", u"SerialNumber",
        u"PrimaryOwnerName",    u"DNSHostName"};
    EXPECT_EQ(w.properties_asked, properties);
    // Each of the twelve reads opens and closes its own runtime session.
    EXPECT_EQ(w.initialize, 12);
    EXPECT_EQ(w.initialize_security, 12);
    EXPECT_EQ(w.uninitialize, 12);
    EXPECT_EQ(w.live_handles, 0);
    EXPECT_EQ(w.live_strings, 0);
    EXPECT_FALSE(w.call_outside_session);
    EXPECT_EQ(w.namespaces, std::vector<std::u16string>(12, u"ROOT\\CIMV2"));
    EXPECT_EQ(w.languages, std::vector<std::u16string>(12, u"WQL"));

    // The sink sees each field where it stands in its record, with its row of the layout.
    const char *names[] = {"prefix",
                           "hardware_digest",
                           "product",
                           "system_type",
                           "system_product_name",
                           "system_product_uuid",
                           "processor_name",
                           "processor_id",
                           "total_physical_memory",
                           "board_maker",
                           "board_serial_number",
                           "firmware_maker",
                           "firmware_serial_number",
                           "owner_name",
                           "host_name",
                           "utc_time"};
    std::vector<std::u16string> values = {u"KESTRAVONIX/C", kZeroDigest, kProductName};
    values.insert(values.end(), kOrdinaryValues.begin(), kOrdinaryValues.end());
    values.insert(values.end(), {u"Ada Lovelace", u"ws-042", u"2026-01-02T03:04:05"});
    ASSERT_EQ(r.fields.size(), 16u);
    for (size_t i = 0; i < r.fields.size(); ++i) {
        const identity_field &f = r.fields[i];
        // Each field must point at the matching row of record_fields, so the sink order follows
        // the layout table.
        ASSERT_EQ(f.layout, &record_fields[i]) << names[i];
        EXPECT_EQ(f.layout->name, names[i]);
        EXPECT_EQ(f.layout->record, i < 13 ? identity_record::request : identity_record::marketing);
        EXPECT_EQ(show(records::text_of(f.units, f.length)), show(values[i])) << names[i];
    }
}

// One change to the ordinary machine and the request values it should give.
struct variation {
    const char *why;
    // Applied to the freshly scripted ordinary machine before building.
    std::function<void(fake_wmi &)> change;
    // Turns a copy of kOrdinaryValues into what the request should then hold; an empty lambda
    // means the values are unchanged.
    std::function<void(ten_values &)> expect;
};

TEST(IdentityRecords, EachKindOfReadOutcomeLandsInItsField) {
    const variation rows[] = {
        {"two processor objects: the one delivered last",
         [](fake_wmi &w) {
             // Pushed after the first processor object, so it is delivered last and its values
             // win.
             w.queries[kProcessor].objects.push_back(
                 object({{u"Name", text_value(u"Second CPU")},
                         {u"ProcessorID", text_value(u"BFEBFBFF000906EA")}}));
         },
         [](ten_values &v) {
             v[3] = u"Second CPU";
             v[4] = u"BFEBFBFF000906EA";
         }},
        {"no board object: empty fields, '#' then '&'",
         [](fake_wmi &w) { w.queries[kBoard].objects.clear(); },
         [](ten_values &v) { v[6] = v[7] = u""; }},
        {"a null serial number reads N/A",
         [](fake_wmi &w) {
             w.queries[kBios].objects[0].properties[u"SerialNumber"] = {fake_value::kind::null, {}};
         },
         [](ten_values &v) { v[9] = u"N/A"; }},
        {"a query that fails gives empty fields",
         [](fake_wmi &w) { w.queries[kProduct].exec_fails = true; },
         [](ten_values &v) { v[1] = v[2] = u""; }},
        {"Get failing on the object gives N/A",
         [](fake_wmi &w) {
             w.queries[kBoard].objects[0].properties[u"SerialNumber"] = {
                 fake_value::kind::get_fails, {}};
         },
         [](ten_values &v) { v[7] = u"N/A"; }},
        {"a property the object lacks gives N/A",
         [](fake_wmi &w) { w.queries[kProcessor].objects[0].properties.erase(u"ProcessorID"); },
         [](ten_values &v) { v[4] = u"N/A"; }},
        {"a failing Next ends the walk; the last object delivered stands",
         [](fake_wmi &w) {
             w.queries[kProcessor].objects.push_back(
                 object({{u"Name", text_value(u"Late CPU")},
                         {u"ProcessorID", text_value(u"0000000000000001")}}));
             // The walk stops at the failing Next, after both objects were delivered, so the
             // second object's values stand.
             w.queries[kProcessor].next_fails_after_objects = true;
         },
         [](ten_values &v) {
             v[3] = u"Late CPU";
             v[4] = u"0000000000000001";
         }},
        {"separators inside values are copied unescaped",
         [](fake_wmi &w) {
             w.queries[kBoard].objects[0].properties[u"Manufacturer"] = text_value(u"A&B#C");
             w.queries[kProduct].objects[0].properties[u"Name"] = text_value(u"#&");
         },
         [](ten_values &v) {
             v[6] = u"A&B#C";
             v[1] = u"#&";
         }},
        {"text outside ASCII and the BMP is copied unit for unit",
         [](fake_wmi &w) {
             w.queries[kBios].objects[0].properties[u"Manufacturer"] =
                 text_value(u"Gr\u00fc\u00dfe \U0001F600 \u20ac");
         },
         [](ten_values &v) { v[8] = u"Gr\u00fc\u00dfe \U0001F600 \u20ac"; }},
        {"no locator: every field empty", [](fake_wmi &w) { w.locator_fails = true; },
         [](ten_values &v) { v.fill(u""); }},
        {"no connection: every field empty", [](fake_wmi &w) { w.connect_fails = true; },
         [](ten_values &v) { v.fill(u""); }},
        // A caller that keeps its thread in the multithreaded apartment: the reads run there,
        // and none of the caller's references is taken away.
        {"the caller's apartment: the same values, nothing uninitialised",
         [](fake_wmi &w) { w.runtime = wmi_runtime::callers; }, [](ten_values &) {}},
        {"no runtime: every field empty, nothing uninitialised",
         [](fake_wmi &w) { w.runtime = wmi_runtime::failed; }, [](ten_values &v) { v.fill(u""); }},
    };
    for (const variation &row : rows) {
        ordinary_machine();
        row.change(wmi_script());
        ten_values expected = kOrdinaryValues;
        row.expect(expected);
        records r;
        build(&r);
        EXPECT_EQ(show(r.request_text()), show(request_of(expected))) << row.why;
        EXPECT_EQ(wmi_script().live_handles, 0) << row.why;
        EXPECT_EQ(wmi_script().live_strings, 0) << row.why;
        // Twelve paired session ends only when the builder entered the runtime itself; with the
        // caller's apartment or a failed runtime, no uninitialise call may be made.
        EXPECT_EQ(wmi_script().uninitialize, wmi_script().runtime == wmi_runtime::entered ? 12 : 0)
            << row.why;
        // No uninitialise may be issued that the build did not open.
        EXPECT_FALSE(wmi_script().uninitialize_not_owed) << row.why;
        EXPECT_FALSE(wmi_script().call_outside_session) << row.why;
    }
}

TEST(IdentityRecords, MarketingRecordWithoutComputerSystemKeepsItsSeparators) {
    ordinary_machine();
    // Without the query, owner and host are empty, but their separators remain, giving "##" then
    // the time and '#'.
    wmi_script().queries.erase(kComputerSystem);
    const struct {
        clock_utc_time clock;
        const char *time;
    } rows[] = {
        {{1999, 12, 31, 23, 59, 7}, "1999-12-31T23:59:07"},
        // A clock layer that gives values out of their ranges, as wide as 16 bits print: the
        // field holds what was formatted, and nothing is read or written past it.
        {{65535, 65535, 65535, 65535, 65535, 65535}, "65535-65535-65535T65535:65535:65535"},
        {{0, 0, 0, 0, 0, 0}, "0000-00-00T00:00:00"},
    };
    for (const auto &row : rows) {
        clock_script() = row.clock;
        records r;
        build(&r);
        EXPECT_EQ(show(r.marketing_text()), std::string("##") + row.time + "#");
        // The time went through the property value buffer, like every marketing value.
        EXPECT_EQ(show(wmi_property_value()), row.time);
    }
}

// An independent model of the bounds: the whole record as it would be without limits, each
// value cut at 255 units (254 where a pair would part), then the record cut at its buffer's
// last usable unit (one less where a pair would part).
std::u16string cut(std::u16string s, size_t limit) {
    // Short enough values come back whole.
    if (s.size() <= limit)
        return s;
    size_t n = limit;
    // If the limit would separate a high surrogate from its low partner, one more unit is dropped:
    // limit 255 with a pair at units 254 and 255 returns 254 units.
    if (n > 0 && s[n - 1] >= 0xD800 && s[n - 1] <= 0xDBFF && s[n] >= 0xDC00 && s[n] <= 0xDFFF)
        --n;
    return s.substr(0, n);
}

// False for a high surrogate not followed by a low one, or a low surrogate not preceded by a high
// one.
bool pairs_intact(std::u16string_view s) {
    for (size_t i = 0; i < s.size(); ++i) {
        bool high = s[i] >= 0xD800 && s[i] <= 0xDBFF;
        bool low = s[i] >= 0xDC00 && s[i] <= 0xDFFF;
        if (high && (i + 1 >= s.size() || s[i + 1] < 0xDC00 || s[i + 1] > 0xDFFF))
            return false;
        if (low && (i == 0 || s[i - 1] < 0xD800 || s[i - 1] > 0xDBFF))
            return false;
    }
    return true;
}

// A hostile value of n units: separators, non-ASCII and a surrogate pair at units 254 and 255.
std::u16string hostile(size_t n, char16_t tag) {
    std::u16string s;
    while (s.size() < n) {
        s += tag;
        // Each round adds six units: the tag, two separators, one non-ASCII unit and a surrogate
        // pair.
        s += u"#&\u00e9\U0001F600";
    }
    s.resize(n);
    s[254] = 0xD83D; // a pair that a cut at 255 units would part
    s[255] = 0xDE00;
    return s;
}

TEST(IdentityRecords, HostileValuesNeverOverrunAndNeverPartAPair) {
    ordinary_machine();
    fake_wmi &w = wmi_script();
    const char16_t tags[] = u"ABCDEFGHIJKL";
    size_t k = 0;
    // Every property of every scripted object gets a distinct hostile 300-unit value, with tags
    // cycling through twelve letters.
    for (auto &[query, q] : w.queries)
        for (fake_object &o : q.objects)
            for (auto &[name, value] : o.properties)
                value = text_value(hostile(300, tags[k++ % 12]));
    std::u16string product = hostile(300, u'P');
    records r;
    build(&r, product);

    ten_values values;
    for (size_t i = 0; i < values.size(); ++i) {
        auto [query, property] = kRequestSources[i];
        // Each expected value comes from its own source property and is cut as the builder should
        // cut it, giving 254 units because of the pair.
        values[i] = cut(w.queries[query].objects[0].properties[property].text, 255);
    }
    std::u16string expected = cut(request_of(values, kZeroDigest, product), 1023);
    // The request record fills every unit up to index 1023, which stays the terminator.
    EXPECT_EQ(r.request_text().size(), 1023u);
    EXPECT_EQ(show(r.request_text()), show(expected));
    EXPECT_TRUE(pairs_intact(r.request_text()));

    std::u16string owner =
        cut(w.queries[kComputerSystem].objects[0].properties[u"PrimaryOwnerName"].text, 255);
    std::u16string host =
        cut(w.queries[kComputerSystem].objects[0].properties[u"DNSHostName"].text, 255);
    // 254, not 255, because the pair at units 254 and 255 is dropped whole.
    EXPECT_EQ(owner.size(), 254u);
    std::u16string marketing = cut(owner + u"#" + host + u"#2026-01-02T03:04:05#", 511);
    EXPECT_EQ(show(r.marketing_text()), show(marketing));
    EXPECT_LE(r.marketing_text().size(), 511u);
    EXPECT_TRUE(pairs_intact(r.marketing_text()));
    expect_no_units_after_terminator(r);

    for (const identity_field &f : r.fields) {
        // Only values read through the instrumentation layer are bound to 255 units.
        if (f.layout->source == field_source::wmi) {
            EXPECT_LE(f.length, 255u) << f.layout->name;
        }
    }
}

TEST(IdentityRecords, RecordsAreAppendedBehindTextAlreadyInTheBuffers) {
    ordinary_machine();
    records r;
    // Text already in the buffers stays in front; the records are appended after it.
    r.request[0] = u'Z';
    r.request[1] = u'0';
    r.marketing[0] = u'M';
    build(&r);
    EXPECT_EQ(show(r.request_text()), "Z0" + show(request_of(kOrdinaryValues)));
    EXPECT_EQ(show(r.marketing_text()), "MAda Lovelace#ws-042#2026-01-02T03:04:05#");
}

TEST(IdentityRecords, NearlyFullBufferCutsTheDigestOneUnitShortAndStops) {
    ordinary_machine();
    struct row {
        size_t prefilled;
        std::u16string tail; // what follows the prefilled units
    } rows[] = {
        // 1014 units after the prefix: 1022 - 1014 = 8 digits, "#" makes 1023, then full.
        {1000, u"KESTRAVONIX/C#b37ca0ed#"},
        // 1022 units after the prefix: no digit, "#" fits, then full.
        {1008, u"KESTRAVONIX/C##"},
        // The prefix itself is cut at 1023 units, and nothing goes in behind the cut.
        {1011, u"KESTRAVONIX/"},
        {1023, u""},
    };
    for (const row &c : rows) {
        records r;
        for (size_t i = 0; i < c.prefilled; ++i)
            r.request[i] = u'x';
        build(&r);
        EXPECT_EQ(show(r.request_text()), show(std::u16string(c.prefilled, u'x') + c.tail))
            << c.prefilled;
        // The last unit stays the terminator in every row.
        EXPECT_EQ(r.request[1023], 0) << c.prefilled;
    }

    // A pair that does not fit in the last unit is left out whole, and the record stays full:
    // the separator behind it does not slip into the unit that the pair left free.
    wmi_script().queries[kComputerSystem].objects[0].properties[u"SystemType"] =
        text_value(u"\U0001F600");
    records r;
    for (size_t i = 0; i < 930; ++i)
        r.request[i] = u'x';
    build(&r);
    std::u16string expected(930, u'x');
    expected += u"KESTRAVONIX/C#";
    expected += kZeroDigest;
    expected += u"#KESTRA/VONIX#";
    // 930 prefilled units plus 14 of prefix, 64 of digest and 14 of product with separators make
    // 1022, leaving one unit too few for the two-unit pair.
    EXPECT_EQ(expected.size(), 1022u);
    EXPECT_EQ(show(r.request_text()), show(expected));
}

TEST(IdentityRecords, UnterminatedBufferIsLeftAsItIs) {
    ordinary_machine();
    records r;
    // A request buffer with no 0 anywhere is left unchanged, while the marketing record is still
    // built.
    r.request.fill(u'q');
    build(&r);
    for (uint16_t u : r.request)
        ASSERT_EQ(u, u'q');
    EXPECT_EQ(show(r.marketing_text()), "Ada Lovelace#ws-042#2026-01-02T03:04:05#");
}

TEST(IdentityRecords, NullArguments) {
    ordinary_machine();
    std::array<uint16_t, KV_MARKETING_BUFFER_UNITS> marketing{};
    std::array<uint16_t, KV_REQUEST_BUFFER_UNITS> request{};
    // With either buffer null nothing is written and no query runs.
    read_uid_from_wmi(nullptr, marketing.data(), nullptr);
    read_uid_from_wmi(request.data(), nullptr, nullptr);
    EXPECT_EQ(marketing[0], 0);
    EXPECT_EQ(request[0], 0);
    EXPECT_TRUE(wmi_script().queries_run.empty());

    // With both buffers but no product name, the product field is empty and its separator remains.
    read_uid_from_wmi(request.data(), marketing.data(), nullptr);
    std::u16string text = records::text_of(request.data(), request.size());
    EXPECT_EQ(show(text), show(request_of(kOrdinaryValues, kZeroDigest, u"")));
}

// read_wmi_property on its own: one query in the fake, one property, many shapes of answer.
struct property_row {
    const char *why;
    std::vector<fake_value> objects; // one object per entry, property "P"
    std::u16string expected;
};

TEST(WmiProperty, ReadGivesLastValueNullOrEmptyAndCutsAt255) {
    std::u16string pair_at_limit(254, u'a');
    pair_at_limit += u"\U0001F600tail";
    std::u16string lone_high(254, u'a');
    lone_high += u"\xD83Dxyz";
    const property_row rows[] = {
        {"one object", {text_value(u"v")}, u"v"},
        {"the last of three objects", {text_value(u"1"), text_value(u"2"), text_value(u"3")}, u"3"},
        {"a null value", {fake_value{fake_value::kind::null, {}}}, u"N/A"},
        {"a text after a null", {fake_value{fake_value::kind::null, {}}, text_value(u"t")}, u"t"},
        {"a null after a text", {text_value(u"t"), fake_value{fake_value::kind::null, {}}}, u"N/A"},
        {"Get fails on the last object",
         {text_value(u"t"), {fake_value::kind::get_fails, {}}},
         u"N/A"},
        {"no object", {}, u""},
        {"the empty text", {text_value(u"")}, u""},
        {"255 units stay whole",
         {text_value(std::u16string(255, u'w'))},
         std::u16string(255, u'w')},
        {"256 units are cut at 255",
         {text_value(std::u16string(256, u'w'))},
         std::u16string(255, u'w')},
        {"a pair at units 254 and 255 is dropped whole",
         {text_value(pair_at_limit)},
         std::u16string(254, u'a')},
        {"a lone high surrogate at unit 254 is kept",
         {text_value(lone_high)},
         lone_high.substr(0, 255)},
    };
    for (const property_row &row : rows) {
        fake_platform_reset();
        // Every row scripts the same query, one object per entry, each with the single property P.
        fake_query &q = wmi_script().queries[u"SELECT P FROM C"];
        for (const fake_value &v : row.objects)
            q.objects.push_back(object({{u"P", v}}));
        // A value left by an earlier read must not show through.
        wmi_property_value()[0] = u'!';
        wmi_property_value()[1] = u'\0';
        // Narrow query and property names; the result is read back through wmi_property_value.
        read_wmi_property("SELECT P FROM C", "P");
        EXPECT_EQ(show(wmi_property_value()), show(row.expected)) << row.why;
        EXPECT_EQ(wmi_script().live_handles, 0) << row.why;
    }
}

TEST(WmiProperty, QueryAndNameAreWidenedByteForByteAndCutAt255) {
    fake_platform_reset();
    // The query is longer than 255 units, and the name holds byte 0xE9, which must widen to
    // U+00E9.
    std::string long_query = "SELECT * FROM " + std::string(300, 'Q');
    std::string name = "N\xe9";
    read_wmi_property(long_query.c_str(), name.c_str());
    ASSERT_EQ(wmi_script().queries_run.size(), 1u);
    std::u16string seen = wmi_script().queries_run[0];
    EXPECT_EQ(seen.size(), 255u);
    EXPECT_EQ(show(seen), show(std::u16string(long_query.begin(), long_query.begin() + 255)));

    wmi_script().queries[u"q"].objects = {object({{u"N\u00e9", text_value(u"found")}})};
    read_wmi_property("q", name.c_str());
    EXPECT_EQ(show(wmi_property_value()), "found");
    // Two reads, each in its own runtime session.
    EXPECT_EQ(wmi_script().initialize, 2);
    EXPECT_EQ(wmi_script().uninitialize, 2);
}

} // namespace

// The C file's function, declared with C linkage so its returned pointer can be compared here.
extern "C" void (*identity_records_c_entry(void))(uint16_t *, uint16_t *, const uint16_t *);

namespace {

TEST(IdentityRecords, CHeaderNamesTheSameFunction) {
    // The same address shows the header compiled as C declares this same function.
    EXPECT_EQ(identity_records_c_entry(), &read_uid_from_wmi);
}

} // namespace
