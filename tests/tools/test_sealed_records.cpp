// The vendor side's reading of sealed records and offline request files, against records
// sealed independently with OpenSSL (sealing_fixture.h).
#include <gtest/gtest.h>

#include <cstring>

#include "offline_request_file.h"
#include "record_checks.h"
#include "record_length_cases.h"
#include "sealed_area.h"
#include "sealing_fixture.h"
#include "text_output.h"

namespace {

// The one date every test seals and opens with; the key of previous_utc_date(day) serves as the
// wrong key throughout, so a wrong-key result always means a key just one day off.
constexpr utc_date day{2026, 12, 16};

// Each row gives the text, whether the dashed form or the compact eight-digit form is asked for,
// and the expected verdict; the leap rows follow the Gregorian rule, for example 2000 is accepted
// because it is divisible by 400, and 2100 is refused because it is divisible by 100 but not by
// 400.
TEST(UtcDate, ParsesOnlyRealDates) {
    struct row {
        const char *text;
        bool dashes;
        bool ok;
        const char *why;
    };
    const row rows[] = {
        {"2026-12-16", true, true, "plain date"},
        {"20261216", false, true, "compact form of a file name"},
        {"2024-02-29", true, true, "leap day"},
        {"2000-02-29", true, true, "leap day of a year divisible by 400"},
        {"2100-02-29", true, false, "2100 is no leap year"},
        {"2026-02-29", true, false, "no leap year"},
        {"2026-04-31", true, false, "April has 30 days"},
        {"2026-13-01", true, false, "month 13"},
        {"2026-00-10", true, false, "month 0"},
        {"2026-12-00", true, false, "day 0"},
        {"1969-12-31", true, false, "before 1970"},
        {"2026-1-16", true, false, "one-digit month"},
        {"2026/12/16", true, false, "wrong separators"},
        {"2026-12-16 ", true, false, "trailing blank"},
        {"2026121", false, false, "seven digits"},
        {"2026121x", false, false, "a letter"},
        {"2026-12-16", false, false, "dashes where none are wanted"},
    };
    for (const row &r : rows) {
        // The sentinel year 1 can never come out of a successful parse, because dates before 1970
        // are refused, so a year still equal to 1 after a failure shows the parser wrote nothing
        // into d.
        utc_date d{1, 1, 1};
        EXPECT_EQ(parse_utc_date(r.text, r.dashes, &d), r.ok) << r.text << ": " << r.why;
        if (!r.ok) {
            EXPECT_EQ(d.year, 1) << "untouched on failure: " << r.text;
        }
    }
}

// The rows cover an ordinary day, the end of February in a common year and in a leap year, the
// turn of the year, and the end of a 30-day month, so every carry in previous_utc_date is
// exercised once.
TEST(UtcDate, PreviousDateCrossesMonthAndYearEnds) {
    struct row {
        utc_date date;
        utc_date before;
    };
    const row rows[] = {
        {{2026, 12, 16}, {2026, 12, 15}}, {{2026, 3, 1}, {2026, 2, 28}},
        {{2024, 3, 1}, {2024, 2, 29}},    {{2026, 1, 1}, {2025, 12, 31}},
        {{2026, 5, 1}, {2026, 4, 30}},
    };
    for (const row &r : rows) {
        const utc_date got = previous_utc_date(r.date);
        // The three fields are compared one by one, and on a mismatch both dates are printed in
        // year-month-day order.
        EXPECT_TRUE(got.year == r.before.year && got.month == r.before.month &&
                    got.day == r.before.day)
            << r.date.year << "-" << r.date.month << "-" << r.date.day << " gave " << got.year
            << "-" << got.month << "-" << got.day;
    }
}

TEST(SealingKey, IsThirtyTwoCharactersAndDiffersFromDayToDay) {
    // Each buffer holds the 32 key characters plus the terminating zero, so 33 bytes.
    char a[33];
    char b[33];
    ASSERT_TRUE(make_sealing_key_for(day, a));
    ASSERT_TRUE(make_sealing_key_for(previous_utc_date(day), b));
    // The lengths are checked with strlen, so the key must be zero-terminated inside the buffer,
    // and the keys of two consecutive dates must differ.
    EXPECT_EQ(strlen(a), 32u);
    EXPECT_STRNE(a, b);
    // The key is made from the date alone: the key of a reading at 23:59:59 is the key of
    // that date.
    const time_t late = 1797465599; // 2026-12-16T23:59:59Z
    // utc_date_of maps a time to its UTC calendar date, so the last second of the day still yields
    // day, and the key made from it must equal a.
    const utc_date late_day = utc_date_of(late);
    char c[33];
    ASSERT_TRUE(make_sealing_key_for(late_day, c));
    EXPECT_STREQ(a, c);
}

// Each record length of the shared table, opened from what reaches the reader: whole, or
// incomplete with the units beyond the carried bytes counted.
TEST(OpenSealedRecord, WholeOrIncompleteByLengthAndCarriedPart) {
    // The fixture seals with its own OpenSSL code, so a match here shows the reader and the
    // independent sealer agree on the key and the layout.
    const std::string key = fixture::key_of(day);
    for (const record_length_case &r : record_length_cases) {
        std::u16string record(r.units, u'x');
        // The record cycles A to Z (unit 0 is 'A', unit 27 is 'B'), so a dropped, doubled or
        // shifted unit changes the prefix compared below.
        for (size_t i = 0; i < record.size(); ++i) {
            record[i] = static_cast<char16_t>(u'A' + i % 26);
        }
        // The fixture seals the whole record into an area of r.area_bytes, but the reader only
        // gets the first r.carried_bytes of it, together with the record's true byte count at two
        // bytes per UTF-16 unit.
        const auto area = fixture::seal_area(record, r.area_bytes, key);
        opened_record out{};
        ASSERT_TRUE(open_sealed_record(area.data(), r.carried_bytes, r.area_bytes,
                                       static_cast<uint32_t>(2 * r.units), key.c_str(), &out));
        // Any missing unit makes the expected state incomplete, and otherwise it is whole; either
        // way out.units must be exactly the units that were carried.
        const record_state state =
            r.missing_units > 0 ? record_state::incomplete : record_state::whole;
        EXPECT_EQ(static_cast<int>(out.state), static_cast<int>(state)) << r.why;
        EXPECT_EQ(out.missing_units, r.missing_units) << r.why;
        const size_t present = r.units - r.missing_units;
        EXPECT_EQ(out.units, record.substr(0, present)) << r.why;
    }
}

TEST(OpenSealedRecord, RefusesWhatSealingCannotHaveMade) {
    const std::string key = fixture::key_of(day);
    const std::u16string record = fixture::request_record();
    const auto bytes = static_cast<uint32_t>(2 * record.size());
    // Each row below starts from this correctly sealed area of the request size, so every row
    // differs from a genuine record in only one respect.
    const auto good = fixture::seal_area(record, KV_REQUEST_AREA_BYTES, key);

    struct row {
        uint32_t claimed;
        size_t flip; // area byte to change; SIZE_MAX for none
        record_state state;
        const char *why;
    };
    // The record's bytes are rounded up to whole 16-byte blocks, plus one closing block; for
    // example, 100 bytes give ((100 + 15) / 16 + 1) * 16 = 128, so byte 127 is the last byte of
    // the closing block and byte 128 is the first byte behind it.
    const size_t blocks_end = ((bytes + 15) / 16 + 1) * 16;
    // An odd byte count, or a count beyond the record buffer, is refused as bad_length before
    // anything is decrypted; a count that is one unit off in either direction only shows up as
    // bad_content once the blocks are read.
    const row rows[] = {
        {bytes, SIZE_MAX, record_state::whole, "the record as sealed"},
        {bytes + 1, SIZE_MAX, record_state::bad_length, "odd byte count"},
        {2048, SIZE_MAX, record_state::bad_length, "more units than the record buffer has"},
        {bytes - 2, SIZE_MAX, record_state::bad_content, "length one unit short"},
        {bytes + 2, SIZE_MAX, record_state::bad_content, "length one unit long: a zero unit"},
        {bytes, blocks_end - 1, record_state::bad_content, "closing zero block altered"},
        {bytes, blocks_end, record_state::bad_content, "non-zero byte behind the blocks"},
    };
    for (const row &r : rows) {
        // Each row works on its own copy of the good area, so the changes never pile up; XOR with
        // a non-zero mask always changes the byte.
        auto area = good;
        if (r.flip != SIZE_MAX) {
            area[r.flip] ^= 0x5A;
        }
        opened_record out{};
        // The whole area is passed both as the carried part and as the area size, so nothing
        // counts as missing, and the call succeeds for every row, leaving its verdict in
        // out.state.
        ASSERT_TRUE(open_sealed_record(area.data(), area.size(), area.size(), r.claimed,
                                       key.c_str(), &out));
        EXPECT_EQ(static_cast<int>(out.state), static_cast<int>(r.state)) << r.why;
    }
}

// key_opens_request gets only the area, the record's byte count and a key, and answers whether
// that key decrypts a record the program could have written.
TEST(KeyOpensRequest, OnlyTheKeyOfTheSealingDate) {
    const std::string key = fixture::key_of(day);
    const std::string other = fixture::key_of(previous_utc_date(day));
    const std::u16string record = fixture::request_record();
    const auto area = fixture::seal_area(record, KV_REQUEST_AREA_BYTES, key);
    const auto bytes = static_cast<uint32_t>(2 * record.size());
    EXPECT_TRUE(key_opens_request(area.data(), bytes, key.c_str()));
    EXPECT_FALSE(key_opens_request(area.data(), bytes, other.c_str()));
    // The empty record with a byte count of zero still tells the right key from the wrong one.
    const auto empty = fixture::seal_area(u"", KV_REQUEST_AREA_BYTES, key);
    EXPECT_TRUE(key_opens_request(empty.data(), 0, key.c_str()));
    EXPECT_FALSE(key_opens_request(empty.data(), 0, other.c_str()));
    // Changing byte 3, which lies inside the first block, is enough to make the right key fail.
    auto altered = area;
    altered[3] ^= 0x01;
    EXPECT_FALSE(key_opens_request(altered.data(), bytes, key.c_str())) << "first block altered";
    // Sealed with the right key, a record that does not begin with the program's prefix is still
    // refused; 26 bytes are the 13 units of "SOMEONE/ELSE#".
    const auto foreign = fixture::seal_area(u"SOMEONE/ELSE#", KV_REQUEST_AREA_BYTES, key);
    EXPECT_FALSE(key_opens_request(foreign.data(), 26, key.c_str()));
}

// A request record is 13 fields, each closed by a '#' or '&' in one fixed order, so the last
// separator ends the record.
TEST(SplitRecords, RequestNeedsTheThirteenSeparatorsInOrder) {
    request_fields f{};
    const std::u16string good = fixture::request_record();
    // field[9] and field[12] show that the fields land at their layout positions after splitting.
    ASSERT_TRUE(split_request_record(good, &f));
    EXPECT_EQ(f.field[0], u"KESTRAVONIX/C");
    EXPECT_EQ(f.field[9], u"Board Works Ltd.");
    EXPECT_EQ(f.field[12], u"7R2MLN2");
    EXPECT_EQ(check_request_fields(f), nullptr);

    struct row {
        std::u16string record;
        const char *why;
    };
    // Because separators are counted and checked in order, an '&' inside a value shifts every
    // later field and the split fails; these rows are about shape, not about values.
    const row bad_shapes[] = {
        {fixture::request_record(u"AT&T"), "a value holding '&' adds a separator"},
        {good.substr(0, good.size() - 1), "last separator missing"},
        {good + u"x", "text behind the last separator"},
        {u"", "empty"},
        {u"KESTRAVONIX/C&#####&#&##&#&#", "separators out of order"},
    };
    for (const row &r : bad_shapes) {
        EXPECT_FALSE(split_request_record(r.record, &f)) << r.why;
    }
    // This record has the prefix, a 64-character digest and a product name, followed by ten empty
    // fields: 3 + 10 = 13 separators, matching the layout.
    const std::u16string empty_fields =
        u"KESTRAVONIX/C#" + std::u16string(64, u'a') + u"#KESTRA/VONIX##&#&##&#&#";
    ASSERT_TRUE(split_request_record(empty_fields, &f)) << "empty WMI values are fields too";
    EXPECT_EQ(check_request_fields(f), nullptr);
}

// A record as the service stores it (UTF-8) splits by the same layout, and its fields are found
// by their stable names.
TEST(SplitRecords, StoredUtf8RecordsSplitByTheLayout) {
    // The UTF-16 record is converted to UTF-8 first, the form the service stores, and the layout
    // split then works on UTF-8 bytes.
    std::string request;
    ASSERT_TRUE(utf8_of_utf16(fixture::request_record(u"Gr\u00fcnwerk \U0001F600"), &request));
    // The fields are string_views into request, so they stay valid only while request lives and is
    // left unchanged.
    std::string_view fields[request_field_count];
    ASSERT_TRUE(split_record_fields(std::string_view(request), identity_record::request, fields));
    // find_record_field looks a field up by its stable name and returns its entry, whose index is
    // the field's position in the split array.
    EXPECT_EQ(fields[find_record_field("board_maker")->index], "Gr\xc3\xbcnwerk \xf0\x9f\x98\x80");
    EXPECT_EQ(fields[find_record_field("firmware_serial_number")->index], "7R2MLN2");
    std::string marketing;
    // marketing_record builds an owner#host#time# record, with the time written in the
    // second-resolution ISO form and no zone letter, as the utc_time check below shows.
    ASSERT_TRUE(utf8_of_utf16(fixture::marketing_record(1797408000, u"\u00c5sa"), &marketing));
    std::string_view parts[marketing_field_count];
    ASSERT_TRUE(
        split_record_fields(std::string_view(marketing), identity_record::marketing, parts));
    EXPECT_EQ(parts[find_record_field("owner_name")->index], "\xc3\x85sa");
    EXPECT_EQ(parts[find_record_field("utc_time")->index], "2026-12-16T08:00:00");
    // A marketing record has far fewer separators than the 13 of a request, so splitting it as a
    // request fails; the second text fails because its owner holds a fourth '#'.
    EXPECT_FALSE(split_record_fields(std::string_view(marketing), identity_record::request, fields))
        << "a marketing record is not a request record";
    EXPECT_FALSE(split_record_fields(std::string_view("own#er#host#2026-12-16T08:00:00#"),
                                     identity_record::marketing, parts));

    // The machine is joined on the product UUID and the board and firmware serial numbers.
    std::vector<std::string_view> identifying;
    // record_fields is one table covering both record kinds; the test fixes which of its rows
    // identify a machine and in which order they appear.
    for (const record_field &row : record_fields) {
        if (row.identifies_machine) {
            identifying.push_back(row.name);
        }
    }
    EXPECT_EQ(identifying,
              (std::vector<std::string_view>{"system_product_uuid", "board_serial_number",
                                             "firmware_serial_number"}));
}

// For check_request_fields, a null result means accepted; field 0 must be exactly the prefix,
// field 1 must be 64 lower-case hex digits, and field 2 must not be empty.
TEST(CheckFields, RequestValues) {
    struct row {
        std::u16string prefix;
        std::u16string digest;
        std::u16string product;
        std::u16string value;
        bool ok;
        const char *why;
    };
    // A digest of 64 lower-case 'e' characters passes the hex check, so the rows that use it fail
    // only on another field.
    const std::u16string digest(64, u'e');
    const row rows[] = {
        {u"KESTRAVONIX/C", digest, u"KESTRA/VONIX", u"N/A", true, "plain"},
        {u"KESTRAVONIX/C", digest, u"KESTRA/VONIX", u"Gr\u00fcn \U0001F600", true, "non-ASCII"},
        {u"KESTRAVONIX/C:", digest, u"KESTRA/VONIX", u"x", false, "prefix with a colon"},
        {u"kestravonix/c", digest, u"KESTRA/VONIX", u"x", false, "prefix in lower case"},
        {u"KESTRAVONIX/C", std::u16string(64, u'E'), u"P", u"x", false, "upper-case digest"},
        {u"KESTRAVONIX/C", std::u16string(63, u'e'), u"P", u"x", false, "63 digest digits"},
        {u"KESTRAVONIX/C", std::u16string(64, u'g'), u"P", u"x", false, "not hex"},
        {u"KESTRAVONIX/C", digest, u"", u"x", false, "empty product name"},
        {u"KESTRAVONIX/C", digest, u"P", u"a\x1b[2Jb", false, "terminal escape in a value"},
        {u"KESTRAVONIX/C", digest, u"P", std::u16string(1, u'\xD800'), false, "lone surrogate"},
        {u"KESTRAVONIX/C", digest, u"P", std::u16string(256, u'v'), false, "256 units"},
        {u"KESTRAVONIX/C", digest, u"P", std::u16string(255, u'v'), true, "255 units"},
    };
    for (const row &r : rows) {
        request_fields f{};
        f.field[0] = r.prefix;
        f.field[1] = r.digest;
        f.field[2] = r.product;
        // Fields 3 to 12 all get the row's value, so a bad value is tested in all ten free-text
        // positions; the 255/256 rows pin the upper length limit in UTF-16 units.
        for (int i = 3; i < 13; ++i) {
            f.field[i] = r.value;
        }
        EXPECT_EQ(check_request_fields(f) == nullptr, r.ok) << r.why;
    }
}

// The time field is checked against the key's date: it must fall on that date or the day before,
// and be in the exact YYYY-MM-DDTHH:MM:SS form.
TEST(CheckFields, MarketingTimeMustBeOnTheKeyDateOrTheDayBefore) {
    struct row {
        const char16_t *time;
        bool ok;
        const char *why;
    };
    const row rows[] = {
        {u"2026-12-16T08:15:00", true, "on the key's date"},
        {u"2026-12-15T23:59:59", true, "just before midnight of the day before"},
        {u"2026-12-14T12:00:00", false, "two days before"},
        {u"2026-12-17T00:00:00", false, "after the key's date"},
        {u"2026-12-16 08:15:00", false, "blank in place of T"},
        {u"2026-12-16T24:00:00", false, "hour 24"},
        {u"2026-12-16T08:15:00Z", false, "zone letter"},
        {u"2026-12-16T8:15:00", false, "one-digit hour"},
    };
    for (const row &r : rows) {
        marketing_fields f{};
        f.field[0] = u"M. Keller";
        f.field[1] = u"ws-0042";
        f.field[2] = r.time;
        // Only the time varies from row to row; owner and host are fixed values that pass.
        EXPECT_EQ(check_marketing_fields(f, day) == nullptr, r.ok) << r.why;
    }
    marketing_fields f{};
    // split_marketing_record wants exactly three '#' with the last one at the very end; an empty
    // owner field is still a field.
    EXPECT_FALSE(split_marketing_record(u"owner#host#2026-12-16T08:15:00", &f)) << "no last #";
    EXPECT_FALSE(split_marketing_record(u"own#er#host#2026-12-16T08:15:00#", &f)) << "four #";
    ASSERT_TRUE(split_marketing_record(u"#host#2026-12-16T08:15:00#", &f)) << "empty owner";
    EXPECT_EQ(f.field[0], u"");
}

// is_canonical_base64url accepts only the URL-safe alphabet at one exact length for the given area
// size, with padding, and with zero bits after the data.
TEST(Base64Form, CanonicalUrlSafeOfExactlyTheAreaSize) {
    const std::string key = fixture::key_of(day);
    const std::string req =
        fixture::base64url(fixture::seal_area(u"KESTRAVONIX/C#", KV_REQUEST_AREA_BYTES, key));
    // The sealed request area must encode to exactly KV_REQUEST_BASE64_CHARS characters; the rows
    // below then show that 1367 and 1369 characters fail.
    ASSERT_EQ(req.size(), KV_REQUEST_BASE64_CHARS);
    EXPECT_TRUE(is_canonical_base64url(req, KV_REQUEST_AREA_BYTES));
    struct row {
        std::string text;
        const char *why;
    };
    std::string std_alphabet = req;
    // '+' belongs to the standard alphabet, whose URL-safe counterpart is '-', so this text is
    // refused even though it decodes.
    std_alphabet[5] = '+';
    std::string inner_pad = req;
    // '=' is allowed only as the trailing padding, never at position 100 inside the data.
    inner_pad[100] = '=';
    std::string loose_bits = req;
    loose_bits[1365] = 'B'; // the last data character before "==" may carry no set low bits
    // Replacing the "==" with "AA" keeps the length but drops the padding, so it is refused as
    // well.
    const row bad[] = {
        {req.substr(0, 1367), "one character short"},   {req + "A", "one character long"},
        {std_alphabet, "'+' of the standard alphabet"}, {inner_pad, "'=' inside"},
        {loose_bits, "non-zero bits behind the data"},  {req.substr(0, 1366) + "AA", "no padding"},
    };
    for (const row &r : bad) {
        EXPECT_FALSE(is_canonical_base64url(r.text, KV_REQUEST_AREA_BYTES)) << r.why;
    }
    // 512 bytes are 170 groups of three plus 2 bytes, so the final group encodes two bytes and
    // ends in a single '='.
    const std::string marketing = fixture::base64url(std::vector<uint8_t>(512, 0));
    EXPECT_TRUE(is_canonical_base64url(marketing, KV_MARKETING_AREA_BYTES));
    EXPECT_EQ(marketing.back(), '=');
}

// The one escaping of the tools' output, from UTF-16 (records as opened) and from UTF-8 (rows as
// stored): what could steer a terminal, or hide or reorder text on the line, is written as
// \uXXXX, the backslash as \\, and everything else as UTF-8.
TEST(TextOutput, EscapesControlsBidiSeparatorsAndZeroWidthCharacters) {
    struct row {
        std::u16string units;
        const char *text;
        const char *why;
    };
    const row rows[] = {
        {u"Gr\u00fc\u20ac \U0001F600", "Gr\xc3\xbc\xe2\x82\xac \xf0\x9f\x98\x80", "plain UTF-8"},
        {std::u16string(1, u'\xDC00') + u"a",
         "\xef\xbf\xbd"
         "a",
         "an unpaired surrogate is U+FFFD"},
        {u"a\x1b[2J\x85z", "a\\u001b[2J\\u0085z", "ESC (C0) and NEL (C1)"},
        {std::u16string(u"\t\n\r\x7f") + u'\0', "\\u0009\\u000a\\u000d\\u007f\\u0000",
         "tab, line feed, carriage return, DEL, zero"},
        {u"\x80\x9f\xa0", "\\u0080\\u009f\xc2\xa0", "C1 ends at U+009F; U+00A0 prints"},
        {u"abc\u202edcba", "abc\\u202edcba", "right-to-left override"},
        {u"\u202a\u202b\u202c\u202d", "\\u202a\\u202b\\u202c\\u202d", "embeddings and pop"},
        {u"\u2066\u2067\u2068\u2069", "\\u2066\\u2067\\u2068\\u2069", "isolates"},
        {u"\u061c\u200e\u200f", "\\u061c\\u200e\\u200f", "letter marks"},
        {u"a\u2028b\u2029c", "a\\u2028b\\u2029c", "line and paragraph separators"},
        {u"\u200b\u200c\u200d\u2060\ufeff", "\\u200b\\u200c\\u200d\\u2060\\ufeff",
         "zero-width characters"},
        {u"\u200a\u2010\u2027\u202f\u205f\u2070\ufefe",
         "\xe2\x80\x8a\xe2\x80\x90\xe2\x80\xa7\xe2\x80\xaf\xe2\x81\x9f\xe2\x81\xb0\xef\xbb\xbe",
         "the neighbours of the escaped ranges print"},
        {u"\u00ad\u034f\u180e\u2061\u2065\u206a\u3164\ufe0f\uffa0",
         "\\u00ad\\u034f\\u180e\\u2061\\u2065\\u206a\\u3164\\ufe0f\\uffa0",
         "soft hyphen, grapheme joiner, vowel separator, invisible operators, fillers, "
         "variation selector: default-ignorable or format characters"},
        {u"\u0600\u06dd\u08e2\ufff9\ufffb", "\\u0600\\u06dd\\u08e2\\ufff9\\ufffb",
         "format characters that show nothing of their own here"},
        {u"a\U000E0001\U000E0041\U000E007Fb\U0001D173\U000E01EF",
         "a\\udb40\\udc01\\udb40\\udc41\\udb40\\udc7fb\\ud834\\udd73\\udb40\\uddef",
         "tag characters and others above U+FFFF: as surrogate pairs, as JSON writes them"},
        {u"\U000E1000\U0001BCA4", "\xf3\xa1\x80\x80\xf0\x9b\xb2\xa4",
         "past the supplementary ignorables and the shorthand controls: printed"},
        {u"C:\\Users\\u202e", "C:\\\\Users\\\\u202e",
         "a backslash is doubled, so text that "
         "looks like an escape stays apart"},
        {u"say \"hi\"", "say \"hi\"", "quotes print in plain text"},
    };
    for (const row &r : rows) {
        std::string text;
        // printable_form::text selects the plain-text form; append_printable_utf16 appends to text
        // rather than replacing it.
        append_printable_utf16(text, r.units, printable_form::text);
        EXPECT_EQ(text, r.text) << r.why;
        // The same text, once as UTF-8 (as the service stores it), prints the same.
        std::string utf8;
        // Only rows that convert cleanly are checked from UTF-8; utf8_of_utf16 refuses a lone
        // surrogate, so the unpaired-surrogate row skips this check.
        if (utf8_of_utf16(r.units, &utf8)) {
            std::string from_utf8;
            append_printable_utf8(from_utf8, utf8, printable_form::text);
            EXPECT_EQ(from_utf8, r.text) << r.why << " (from UTF-8)";
        }
        // In JSON the escapes are the same, and a quote is escaped too.
        std::string json;
        // The JSON form is built from the same input, so the two forms share one set of escapes.
        append_json_string(json, std::u16string_view(r.units));
        // The expected JSON is the text form with each '"' turned into \" and quotes placed around
        // it; for example, say "hi" becomes "say \"hi\"" inside the quotes.
        std::string want = "\"";
        for (const char c : std::string_view(r.text)) {
            want += c == '"' ? std::string("\\\"") : std::string(1, c);
        }
        EXPECT_EQ(json, want + "\"") << r.why << " (JSON)";
    }
}

// Stored text that is not well-formed UTF-8 prints its bad bytes as U+FFFD, one each, and then
// goes on (RFC 3629: no overlong forms, no surrogates, nothing above U+10FFFF).
TEST(TextOutput, MalformedUtf8PrintsAsReplacementCharacters) {
    struct row {
        std::string bytes;
        const char *text;
        const char *why;
    };
    // Each byte that cannot start or continue a well-formed sequence becomes one U+FFFD; the
    // overlong 0xC0 0xAF therefore gives two, and a sequence cut off after two bytes gives two.
    const row rows[] = {
        {"\xe2\x80\xae", "\\u202e", "a right-to-left override in UTF-8"},
        {"\xc2\x85", "\\u0085", "NEL in UTF-8"},
        {"a\x80z", "a\xef\xbf\xbdz", "a lone continuation byte"},
        {"\xc0\xaf", "\xef\xbf\xbd\xef\xbf\xbd", "an overlong '/'"},
        {"\xe0\x80\xae", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd", "an overlong U+002E"},
        {"\xed\xa0\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd", "a surrogate"},
        {"\xf4\x90\x80\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd", "above U+10FFFF"},
        {"\xe2\x80", "\xef\xbf\xbd\xef\xbf\xbd", "cut off at the end"},
        {"\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80", "U+1F600, well-formed"},
    };
    for (const row &c : rows) {
        std::string text;
        append_printable_utf8(text, c.bytes, printable_form::text);
        EXPECT_EQ(text, c.text) << c.why;
    }
    std::string out = "unchanged";
    // A lone high surrogate cannot be stored as UTF-8, so the conversion fails.
    EXPECT_FALSE(utf8_of_utf16(std::u16string(1, u'\xD800'), &out)) << "stored text is strict";
    // On failure the output is cleared, not left with its old contents.
    EXPECT_EQ(out, "");
}

// Offline request files.

std::string file_for(std::u16string_view request, std::u16string_view marketing, time_t when) {
    // Both records are sealed at the given time and written in the offline file's line form.
    return fixture::offline_file(fixture::seal(request, marketing, when));
}

// The sealing time falls on day, so the key of day is the one that opens files sealed at
// sealed_at.
constexpr time_t sealed_at = 1797408000 + 3600; // 2026-12-16T09:00:00Z

// open_offline_request returns true and reports what it found through status; reason explains any
// status other than opened.
TEST(OfflineRequestFile, OpensWithTheKeyOfItsDate) {
    const std::u16string request = fixture::request_record();
    const std::u16string marketing = fixture::marketing_record(sealed_at);
    const std::string content = file_for(request, marketing, sealed_at);
    // The file's size is a fixed count plus the digits of the two length lines, so the Base64
    // lines have fixed widths whatever the records hold.
    ASSERT_EQ(content.size(),
              1539 + fixture::seal(request, marketing, sealed_at).len_request.size() +
                  fixture::seal(request, marketing, sealed_at).len_marketing.size());
    offline_request out{};
    offline_status status{};
    const char *reason = nullptr;
    ASSERT_TRUE(open_offline_request(content, day, &out, &status, &reason));
    ASSERT_EQ(static_cast<int>(status), static_cast<int>(offline_status::opened)) << reason;
    EXPECT_EQ(out.request.units, request);
    EXPECT_EQ(out.marketing.units, marketing);

    // The same file read with the key of the day before is not malformed; it is reported as
    // wrong_key.
    ASSERT_TRUE(open_offline_request(content, previous_utc_date(day), &out, &status, &reason));
    EXPECT_EQ(static_cast<int>(status), static_cast<int>(offline_status::wrong_key));
}

TEST(OfflineRequestFile, RecordsLongerThanTheCarriedPartCountTheirMissingUnits) {
    // The 130-unit values push the request past the 384 units (768 bytes) a file carries, and the
    // marketing record past its 192 units.
    const std::u16string request = fixture::request_record(std::u16string(130, u'B'));
    const std::u16string marketing =
        fixture::marketing_record(sealed_at, std::u16string(200, u'O'));
    // Without this precondition the request would fit, and the incomplete case would not be
    // tested.
    ASSERT_GT(request.size(), 384u);
    offline_request out{};
    offline_status status{};
    const char *reason = nullptr;
    ASSERT_TRUE(
        open_offline_request(file_for(request, marketing, sealed_at), day, &out, &status, &reason));
    ASSERT_EQ(static_cast<int>(status), static_cast<int>(offline_status::opened)) << reason;
    EXPECT_EQ(static_cast<int>(out.request.state), static_cast<int>(record_state::incomplete));
    // The reader counts the units it could not read from the record's byte count: size minus the
    // 384 units it carried.
    EXPECT_EQ(out.request.missing_units, request.size() - 384);
    EXPECT_EQ(out.request.units, request.substr(0, 384));
    EXPECT_EQ(out.marketing.missing_units, marketing.size() - 192);

    // A file that carries the whole Base64 texts holds both records whole.
    const auto v = fixture::seal(request, marketing, sealed_at);
    const std::string whole =
        v.req + "\n" + v.len_request + "\n" + v.marketing + "\n" + v.len_marketing;
    ASSERT_TRUE(open_offline_request(whole, day, &out, &status, &reason));
    ASSERT_EQ(static_cast<int>(status), static_cast<int>(offline_status::opened)) << reason;
    EXPECT_EQ(out.request.units, request);
    EXPECT_EQ(out.marketing.units, marketing);
    EXPECT_EQ(static_cast<int>(out.request.state), static_cast<int>(record_state::whole));
}

TEST(OfflineRequestFile, MalformedForms) {
    const std::string good =
        file_for(fixture::request_record(), fixture::marketing_record(sealed_at), sealed_at);
    const size_t lf1 = good.find('\n');
    const size_t lf2 = good.find('\n', lf1 + 1);
    const size_t lf3 = good.find('\n', lf2 + 1);
    struct row {
        std::string content;
        offline_status status;
        const char *why;
    };
    // Put together by appending: GCC 12 at -O3 raises a false -Wrestrict on insert.
    const std::string inner_cr = good.substr(0, lf1 - 5) + '\r' + good.substr(lf1 - 5);
    std::string bad_char = good;
    bad_char[10] = '+';
    // The '0' goes in front of the line-2 length, so the number's value is unchanged but its form
    // is refused.
    const std::string leading_zero = good.substr(0, lf1 + 1) + '0' + good.substr(lf1 + 1);
    std::string wrong_length = good;
    wrong_length.replace(lf1 + 1, lf2 - lf1 - 1, "302");
    const row rows[] = {
        {"", offline_status::malformed, "empty file"},
        {good + "\n\n", offline_status::malformed, "an empty fifth line"},
        {good.substr(0, lf3), offline_status::malformed, "the last line missing"},
        {inner_cr, offline_status::malformed, "a carriage return inside a line"},
        {bad_char, offline_status::malformed, "a character of the standard alphabet"},
        {good.substr(1), offline_status::malformed, "first line one character short"},
        {leading_zero, offline_status::malformed, "length with a leading zero"},
        {good + std::string(2000, '7'), offline_status::malformed, "far too long"},
        {wrong_length, offline_status::wrong_length, "length that does not fit the record"},
    };
    for (const row &r : rows) {
        offline_request out{};
        offline_status status{};
        const char *reason = nullptr;
        ASSERT_TRUE(open_offline_request(r.content, day, &out, &status, &reason)) << r.why;
        EXPECT_EQ(static_cast<int>(status), static_cast<int>(r.status)) << r.why;
        // Every refusal comes with a non-empty reason, even for the empty file.
        EXPECT_NE(reason[0], '\0') << r.why;
    }
}

// What mail and editors make of the program's file: CR LF line ends, a line end at the end.
TEST(OfflineRequestFile, AcceptsCrLfLineEndsAndAFinalLineEnd) {
    const std::u16string request = fixture::request_record();
    const std::u16string marketing = fixture::marketing_record(sealed_at);
    const std::string good = file_for(request, marketing, sealed_at);
    std::string crlf;
    // Every LF is turned into CR LF, so each line end of the file becomes two bytes.
    for (const char c : good) {
        crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
    }
    std::string mixed = good;
    // Only the first line end gets a CR, which gives a file that mixes both kinds of line end.
    mixed.insert(good.find('\n'), "\r");
    const std::string variants[] = {good + "\n", crlf, crlf + "\r\n", mixed + "\n"};
    for (const std::string &content : variants) {
        // Each variant must stay within max_offline_file_bytes, or the reader would refuse it on
        // size before looking at its lines.
        ASSERT_LE(content.size(), max_offline_file_bytes);
        offline_request out{};
        offline_status status{};
        const char *reason = nullptr;
        ASSERT_TRUE(open_offline_request(content, day, &out, &status, &reason));
        ASSERT_EQ(static_cast<int>(status), static_cast<int>(offline_status::opened))
            << reason << " in a file of " << content.size() << " bytes";
        EXPECT_EQ(out.request.units, request);
        EXPECT_EQ(out.marketing.units, marketing);
    }
    // The whole Base64 texts with CR LF everywhere: the longest file there is.
    const auto v = fixture::seal(fixture::request_record(std::u16string(130, u'B')),
                                 fixture::marketing_record(sealed_at), sealed_at);
    // Whole Base64 texts of the longer request, CR LF line ends and a final line end together make
    // the upper bound that the size limit has to admit.
    const std::string longest =
        v.req + "\r\n" + v.len_request + "\r\n" + v.marketing + "\r\n" + v.len_marketing + "\r\n";
    offline_request out{};
    offline_status status{};
    const char *reason = nullptr;
    ASSERT_TRUE(open_offline_request(longest, day, &out, &status, &reason));
    EXPECT_EQ(static_cast<int>(status), static_cast<int>(offline_status::opened)) << reason;
}

// Lengths that cannot be right are told apart from a wrong date, and the file shows how long
// the sealed records really are.
TEST(OfflineRequestFile, WrongLengthsAreNotAWrongKey) {
    const std::u16string request = fixture::request_record();
    const std::u16string marketing = fixture::marketing_record(sealed_at);
    // v holds the full Base64 texts and length lines; the files below keep the Base64 prefixes of
    // the normal file width and vary only the two length lines.
    const auto v = fixture::seal(request, marketing, sealed_at);
    const uint32_t request_bytes = 2 * static_cast<uint32_t>(request.size());
    const uint32_t marketing_bytes = 2 * static_cast<uint32_t>(marketing.size());
    // with_lengths builds the four lines from those fixed prefixes and the given length texts.
    const auto with_lengths = [&](const std::string &req, const std::string &mkt) {
        return v.req.substr(0, KV_REQUEST_FILE_CHARS) + "\n" + req + "\n" +
               v.marketing.substr(0, KV_MARKETING_FILE_CHARS) + "\n" + mkt;
    };
    const std::string right_req = v.len_request;
    const std::string right_mkt = v.len_marketing;
    struct row {
        std::string req;
        std::string mkt;
        const char *reason; // null: opens
    };
    const row rows[] = {
        {"0", "0", "line 2"},
        {right_req, "0", "line 4"},
        {"2", right_mkt, "line 2"},
        {std::to_string(request_bytes + 16), right_mkt, "line 2"},
        {std::to_string(request_bytes - 32), right_mkt, "line 2"},
        {std::to_string(request_bytes + 1), right_mkt, "line 2"},
        {"9998", right_mkt, "line 2"},
        {"1000", right_mkt, "line 2"},
        {right_req, std::to_string(marketing_bytes + 300), "line 4"},
        {right_req, right_mkt, nullptr},
    };
    for (const row &r : rows) {
        const std::string what = "lengths " + r.req + " and " + r.mkt;
        offline_request out{};
        offline_status status{};
        const char *reason = nullptr;
        ASSERT_TRUE(open_offline_request(with_lengths(r.req, r.mkt), day, &out, &status, &reason));
        EXPECT_EQ(static_cast<int>(status), static_cast<int>(r.reason ? offline_status::wrong_length
                                                                      : offline_status::opened))
            << what << ": " << reason;
        if (r.reason != nullptr) {
            EXPECT_NE(std::string(reason).find(r.reason), std::string::npos)
                << what << ": " << reason;
        }
        // Even when the stated lengths are wrong, the reader finds where the request really ends,
        // with min and max both equal to its true byte count, and where the marketing record ends.
        EXPECT_TRUE(out.request_extent.found && out.request_extent.min_bytes == request_bytes &&
                    out.request_extent.max_bytes == request_bytes)
            << what << ": " << out.request_extent.min_bytes << ".." << out.request_extent.max_bytes;
        EXPECT_TRUE(out.marketing_extent.found && out.marketing_extent.max_bytes == marketing_bytes)
            << what;
    }
    // The key of another date finds neither the prefix nor where a record ends.
    offline_request out{};
    offline_status status{};
    const char *reason = nullptr;
    // With the wrong key the reader finds neither the prefix nor a record end, so the status is
    // wrong_key and not wrong_length.
    ASSERT_TRUE(open_offline_request(with_lengths("0", "0"), previous_utc_date(day), &out, &status,
                                     &reason));
    EXPECT_EQ(static_cast<int>(status), static_cast<int>(offline_status::wrong_key));
}

// One changed Base64 character garbles one block (two when its bits straddle a boundary). At
// every place of both areas the change is never taken for a wrong date, and whatever opens
// still has the program's prefix and hardware digest: those blocks cannot be garbled unseen.
TEST(OfflineRequestFile, OneChangedCharacterIsDamageNotAnIntactRecord) {
    const std::u16string request = fixture::request_record();
    const std::u16string marketing = fixture::marketing_record(sealed_at);
    const std::string good = file_for(request, marketing, sealed_at);
    // line3 is the offset just past the second line feed, where the marketing Base64 line begins.
    const size_t line3 = good.find('\n', good.find('\n') + 1) + 1;
    constexpr std::string_view alphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    size_t damaged = 0;
    size_t opened = 0;
    for (size_t at = 0; at < good.size(); ++at) {
        const bool in_request = at < KV_REQUEST_FILE_CHARS;
        if (!in_request && (at < line3 || at >= line3 + KV_MARKETING_FILE_CHARS)) {
            continue;
        }
        std::string changed = good;
        // The shift 1 + at % 63 always lies between 1 and 63, so the character is never replaced
        // by itself; for example, at 62 the shift is 63, and at 63 it is 1 again.
        changed[at] = alphabet[(alphabet.find(good[at]) + 1 + at % 63) % 64];
        offline_request out{};
        offline_status status{};
        const char *reason = nullptr;
        ASSERT_TRUE(open_offline_request(changed, day, &out, &status, &reason));
        // A single changed character may only give opened or damaged, never wrong_key or
        // malformed.
        ASSERT_TRUE(status == offline_status::opened || status == offline_status::damaged)
            << "character " << at << ": status " << static_cast<int>(status) << ", " << reason;
        if (status == offline_status::damaged) {
            ++damaged;
            continue;
        }
        ++opened;
        request_fields f{};
        // Whatever opens must still split as a request record.
        ASSERT_TRUE(split_request_record(out.request.units, &f)) << "character " << at;
        EXPECT_EQ(std::u16string(f.field[0]), u"KESTRAVONIX/C") << "character " << at;
        // The digest starts at unit 14, after the 13-unit prefix and its '#', and runs for 64
        // units.
        EXPECT_EQ(std::u16string(f.field[1]), request.substr(14, 64)) << "character " << at;
    }
    // Most changes land in free-text values or in the zero bytes behind the records; the
    // garbled text of a value can pass for text, so some of them open (reported, not asserted
    // beyond the fields above).
    EXPECT_GT(damaged, 0u);
    // The counts are printed, not checked, since how many changes still open depends on the
    // record's free text.
    std::printf("one changed character: %zu damaged, %zu opened\n", damaged, opened);
}

TEST(OfflineRequestFile, RecordChecksAllowSeparatorsInValuesButNotMissingOnes) {
    // opened builds a record with the given state and units and zero missing units, the form
    // check_request_record takes.
    const auto opened = [](std::u16string units, record_state state = record_state::whole) {
        return opened_record{state, std::move(units), 0};
    };
    const std::u16string good = fixture::request_record();
    std::u16string one_less = good;
    // Removing the first '&' leaves one separator fewer than the layout has.
    one_less.erase(one_less.find(u'&'), 1);
    std::u16string bad_digest = good;
    // Unit 20 falls inside the digest (units 14 to 77), and 'G' is not a hex digit.
    bad_digest[20] = u'G';
    std::u16string control = fixture::request_record(u"Board\x01Works");
    struct row {
        opened_record record;
        bool ok;
        const char *why;
    };
    // Unlike split_request_record, check_request_record accepts values that hold '&' and '#', but
    // refuses a record with too few separators.
    const row rows[] = {
        {opened(good), true, "the program's record"},
        {opened(fixture::request_record(u"AT&T #1")), true, "a value holding both separators"},
        {opened(one_less), false, "a separator fewer than the program writes"},
        {opened(bad_digest), false, "a digest that is not hex"},
        {opened(control), false, "a control character"},
        {opened(good.substr(0, 300) + u"\xD800", record_state::incomplete), true,
         "a part cut inside a surrogate pair"},
        {opened(bad_digest.substr(0, 300), record_state::incomplete), false,
         "a part with a bad digest"},
    };
    for (const row &r : rows) {
        EXPECT_EQ(check_request_record(r.record) == nullptr, r.ok) << r.why;
    }
    // The marketing record made three days after when carries a time of another date, which the
    // check against day must refuse.
    const time_t when = 1797408000;
    const std::u16string hash_host = fixture::marketing_record(when, u"Keller #2");
    std::u16string late = fixture::marketing_record(when + 3 * 86400, u"Keller #2");
    EXPECT_EQ(check_marketing_record(opened(fixture::marketing_record(when)), day), nullptr);
    EXPECT_EQ(check_marketing_record(opened(hash_host), day), nullptr) << "owner with a #";
    EXPECT_NE(check_marketing_record(opened(late), day), nullptr) << "time of another date";
    // A record with only two fields, owner and time, is refused as a field missing.
    EXPECT_NE(check_marketing_record(opened(u"M. Keller#2026-12-16T09:00:00#"), day), nullptr)
        << "a field missing";
}

TEST(OfflineRequestFile, DateFromTheFileName) {
    utc_date d{};
    // The date comes from the last path part, in the form UCID_ followed by eight digits in the
    // compact form.
    EXPECT_TRUE(date_from_offline_file_name("/tmp/in/UCID_20261216.txt", &d));
    EXPECT_EQ(d.day, 16);
    // Text after the digits, such as a copy suffix " (1)", is allowed.
    EXPECT_TRUE(date_from_offline_file_name("UCID_20261216 (1).txt", &d));
    EXPECT_FALSE(date_from_offline_file_name("request.txt", &d));
    // The digits must form a real date; month 13 and day 32 are refused.
    EXPECT_FALSE(date_from_offline_file_name("UCID_20261332.txt", &d));
    // The digits sit in a directory part here, not in the file name itself, so no date is taken
    // from them.
    EXPECT_FALSE(date_from_offline_file_name("UCID_20261216/other.txt", &d));
}

} // namespace
