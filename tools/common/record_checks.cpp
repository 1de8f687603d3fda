/*
 * Checks opened request and marketing records against the layout that fields_of gives for each. A
 * whole record that splits is checked field by field. A record that does not split, or is cut off,
 * is checked on what can still be placed: the fixed prefix and digest of a request, the trailing
 * time of a marketing record, the separator counts, and the text rules of is_clean_text. Each
 * check returns null when it passes, or the static reason of the first fault it finds.
 */
#include "record_checks.h"

#include <algorithm>
#include <string>

namespace {

constexpr std::span<const record_field> request_layout = fields_of(identity_record::request);
constexpr std::span<const record_field> marketing_layout = fields_of(identity_record::marketing);

// The places that no value can move: the prefix, its separator, the digest and its separator.
constexpr size_t digest_at = request_record_prefix.size() + 1;
// digest_at and the checks of unsplit request records rely on the prefix being field 0 and the
// digest field 1.
static_assert(request_layout[0].source == field_source::prefix &&
                  request_layout[1].source == field_source::digest,
              "the fixed places lie before any value");
// The marketing record ends with the time and its separator, behind the separator of the
// field before.
constexpr size_t marketing_tail_units = 1 + utc_time_chars + 1;

bool is_control(char32_t c) {
    // The C0 controls, DEL and the C1 range all count as control characters.
    return c < 0x20 || (c >= 0x7F && c <= 0x9F);
}

bool is_lower_hex(char16_t u) {
    return (u >= u'0' && u <= u'9') || (u >= u'a' && u <= u'f');
}

// A field value: at most 255 units, surrogates paired, no control character.
bool is_clean_value(std::u16string_view value) {
    // The bound counts UTF-16 units, so a character beyond the BMP takes two of them.
    return value.size() <= max_field_value_units && is_clean_text(value, false);
}

// The time field: "YYYY-MM-DDThh:mm:ss", a real time, on the key's date or the day before.
const char *check_time(std::u16string_view time, utc_date key_date) {
    if (time.size() != utc_time_chars) {
        return "marketing time";
    }
    std::string ascii(utc_time_chars, '\0');
    for (size_t i = 0; i < utc_time_chars; ++i) {
        // A unit above 0x7F fails here, so the narrowing below keeps each unit's value.
        if (time[i] > 0x7F) {
            return "marketing time";
        }
        ascii[i] = static_cast<char>(time[i]);
    }
    utc_date date{};
    int hour = 0;
    int minute = 0;
    int second = 0;
    // Positions 10, 13 and 16 hold the "T" and the colons of "YYYY-MM-DDThh:mm:ss". A second of 60
    // is let through.
    if (ascii[10] != 'T' || ascii[13] != ':' || ascii[16] != ':' ||
        !parse_utc_date(std::string_view(ascii).substr(0, 10), true, &date) ||
        !read_decimal_digits(ascii, 11, 2, &hour) || !read_decimal_digits(ascii, 14, 2, &minute) ||
        !read_decimal_digits(ascii, 17, 2, &second) || hour > 23 || minute > 59 || second > 60) {
        return "marketing time";
    }
    // A time on the day before the key's date also passes: 23:59:59 on the 15th is accepted with
    // the key of the 16th.
    if (!same_utc_date(date, key_date) && !same_utc_date(date, previous_utc_date(key_date))) {
        return "marketing time not on the sealing date";
    }
    return nullptr;
}

size_t count_of(std::u16string_view units, char16_t c) {
    return static_cast<size_t>(std::count(units.begin(), units.end(), c));
}

} // namespace

// cut says the text was cut off. Then a high surrogate as the last unit passes, because its pair
// may lie past the cut. An unpaired low surrogate or a control character fails either way.
bool is_clean_text(std::u16string_view text, bool cut) {
    for (size_t i = 0; i < text.size(); ++i) {
        const char16_t u = text[i];
        if (u >= 0xD800 && u <= 0xDBFF) {
            if (i + 1 >= text.size()) {
                return cut;
            }
            if (text[i + 1] < 0xDC00 || text[i + 1] > 0xDFFF) {
                return false;
            }
            ++i;
        } else if ((u >= 0xDC00 && u <= 0xDFFF) || is_control(u)) {
            return false;
        }
    }
    return true;
}

bool split_request_record(std::u16string_view record, request_fields *out) {
    return split_record_fields(record, identity_record::request, out->field);
}

bool split_marketing_record(std::u16string_view record, marketing_fields *out) {
    return split_record_fields(record, identity_record::marketing, out->field);
}

const char *check_request_fields(const request_fields &fields) {
    for (const record_field &row : request_layout) {
        const std::u16string_view value = fields.field[row.index];
        // Wmi and clock values get only the text check that follows the loop.
        switch (row.source) {
        case field_source::prefix:
            if (value != request_record_prefix) {
                return "request record prefix";
            }
            break;
        case field_source::digest:
            if (value.size() != hardware_digest_chars) {
                return "hardware digest length";
            }
            if (!std::all_of(value.begin(), value.end(), is_lower_hex)) {
                return "hardware digest digits";
            }
            break;
        case field_source::argument:
            if (value.empty()) {
                return "empty product name";
            }
            break;
        case field_source::wmi:
        case field_source::clock:
            break;
        }
    }
    // The text check runs after the checks by source, so a wrong prefix is reported as the prefix
    // rather than as text.
    if (!std::all_of(std::begin(fields.field), std::end(fields.field), is_clean_value)) {
        return "request field text";
    }
    return nullptr;
}

const char *check_marketing_fields(const marketing_fields &fields, utc_date key_date) {
    // Text is checked before the time. The clock field is left out here because check_time holds
    // it to a stricter form.
    if (std::any_of(marketing_layout.begin(), marketing_layout.end(), [&](const record_field &row) {
            return row.source != field_source::clock && !is_clean_value(fields.field[row.index]);
        })) {
        return "marketing field text";
    }
    for (const record_field &row : marketing_layout) {
        if (row.source == field_source::clock) {
            if (const char *problem = check_time(fields.field[row.index], key_date)) {
                return problem;
            }
        }
    }
    return nullptr;
}

const char *check_request_record(const opened_record &record) {
    const bool whole = record.state == record_state::whole;
    const std::u16string_view units = record.units;
    request_fields fields{};
    if (whole && split_request_record(units, &fields)) {
        return check_request_fields(fields);
    }
    // A value may hold a separator, but the prefix and the digest before any value have their
    // places, and values only ever add separators.
    const std::u16string_view prefix = units.substr(0, std::min(units.size(), digest_at));
    // The prefix is compared only over the units present: a record cut after 3 units is held to
    // the prefix's first 3. The separator after the prefix is checked only when it is there.
    if (prefix.substr(0, request_record_prefix.size()) !=
            request_record_prefix.substr(0, prefix.size()) ||
        (prefix.size() == digest_at && prefix.back() != char16_t(request_layout[0].separator))) {
        return "request record prefix";
    }
    // The min keeps substr in range when the record ends before the digest; a partial or empty
    // digest then has only its digits checked.
    const std::u16string_view digest =
        units.substr(std::min(units.size(), digest_at), hardware_digest_chars);
    if (!std::all_of(digest.begin(), digest.end(), is_lower_hex)) {
        return "hardware digest digits";
    }
    const size_t digest_end = digest_at + hardware_digest_chars;
    // Any unit after the digest other than its separator means the digest runs too long.
    if (units.size() > digest_end && units[digest_end] != char16_t(request_layout[1].separator)) {
        return "hardware digest length";
    }
    // A whole record that did not split may have values that hold separators, so it must have at
    // least the layout's count of each and end with the last field's separator.
    if (whole && (count_of(units, u'#') < separators_in(identity_record::request, '#') ||
                  count_of(units, u'&') < separators_in(identity_record::request, '&') ||
                  units.back() != char16_t(request_layout.back().separator))) {
        return "request record separators";
    }
    if (!whole) {
        // The values before the cut are whole, and checked as the service checks them: a value
        // that holds a separator only splits into shorter pieces, never into longer ones.
        if (units.size() > digest_end + 1 &&
            units[digest_end + 1] == char16_t(request_layout[2].separator)) {
            // The third field's separator right after the digest's separator means that field is
            // empty, and this is reported as the empty product name.
            return "empty product name";
        }
        // Each run between separators must stay within max_field_value_units. The last run, which
        // the cut may have shortened, is not measured.
        size_t start = 0;
        for (size_t i = 0; i < units.size(); ++i) {
            if (units[i] == u'#' || units[i] == u'&') {
                if (i - start > max_field_value_units) {
                    return "request field text";
                }
                start = i + 1;
            }
        }
    }
    // For an incomplete record cut is true, so a lone high surrogate at the cut passes.
    if (!is_clean_text(units, !whole)) {
        return "request field text";
    }
    return nullptr;
}

const char *check_marketing_record(const opened_record &record, utc_date key_date) {
    const bool whole = record.state == record_state::whole;
    const std::u16string_view units = record.units;
    marketing_fields fields{};
    if (whole && split_marketing_record(units, &fields)) {
        return check_marketing_fields(fields, key_date);
    }
    if (!whole) {
        // The time, the last field of a marketing record, lies past the cut, so only the text is
        // checked.
        return is_clean_text(units, true) ? nullptr : "marketing field text";
    }
    // Owner or host holds a "#": the time is still the last field.
    static_assert(marketing_layout.back().source == field_source::clock);
    // A "#" inside owner or host makes the split fail, so only the tail is trusted. With the
    // 19-character time, the "#" before it must be 1 + 19 + 1 = 21 units from the end.
    if (count_of(units, u'#') < separators_in(identity_record::marketing, '#') ||
        units.size() < marketing_tail_units || units[units.size() - marketing_tail_units] != u'#') {
        return "marketing record separators";
    }
    if (!is_clean_text(units, false)) {
        return "marketing field text";
    }
    // Only the time is known: the other fields count as empty.
    fields = marketing_fields{};
    // The time goes in the last field. The empty fields pass the text check, so only the time can
    // fail.
    fields.field[marketing_layout.size() - 1] =
        units.substr(units.size() - marketing_tail_units + 1, utc_time_chars);
    return check_marketing_fields(fields, key_date);
}
