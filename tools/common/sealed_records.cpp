/*
 * Rebuilds a date's sealing key, decrypts sealed areas with OpenSSL AES-256-ECB, and takes the
 * opened records apart and checks them field by field. The usual path is parse_utc_date or
 * utc_date_of to get a date, make_sealing_key_for to get the key, then key_opens_request or
 * find_sealed_extent to test an area, and open_sealed_record to get its units.
 * split_request_record and split_marketing_record then cut the units into field views, which
 * check_request_fields and check_marketing_fields judge. The Base64 helpers check and decode the
 * text that carries an area, and the UTF-8 and JSON appenders write values into a
 * zk_str_builder_t. No function keeps state between calls.
 */
#include "sealed_records.h"
#include "utf8.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <openssl/evp.h>

#include "seal/base64.h"
#include "seal/calendar.h"
#include "sealing_key_format.h"

namespace {

// The record prefix. check_request_fields compares the first field with all of it, and
// key_opens_request compares at most its first eight units.
constexpr char16_t request_prefix[] = u"KESTRAVONIX/C";
constexpr size_t max_field_units = max_record_field_units;

// Reads count decimal digits at text[at]; false when any of them is not a digit.
bool read_digits(std::string_view text, size_t at, size_t count, int *value) {
    int v = 0;
    for (size_t i = 0; i < count; ++i) {
        const char c = text[at + i];
        if (c < '0' || c > '9') {
            return false;
        }
        v = v * 10 + (c - '0');
    }
    *value = v;
    return true;
}

// Years before 1970 are refused here, so utc_date values from parse_utc_date stay inside the range
// the header gives.
bool valid_date(int year, int month, int day) {
    return year >= 1970 && year <= 9999 && month >= 1 && month <= 12 && day >= 1 &&
           day <= days_in_month(year, month);
}

// AES-256-ECB without padding over n bytes (a multiple of 16).
bool decrypt_blocks(const uint8_t *in, size_t n, const char *key, uint8_t *out) {
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    if (ctx == nullptr) {
        return false;
    }
    bool ok = EVP_DecryptInit_ex(ctx, EVP_aes_256_ecb(), nullptr,
                                 reinterpret_cast<const unsigned char *>(key), nullptr) == 1 &&
              EVP_CIPHER_CTX_set_padding(ctx, 0) == 1;
    int written = 0;
    int tail = 0;
    if (ok && n > 0) {
        ok = EVP_DecryptUpdate(ctx, out, &written, in, static_cast<int>(n)) == 1 &&
             EVP_DecryptFinal_ex(ctx, out + written, &tail) == 1 &&
             static_cast<size_t>(written + tail) == n;
    }
    EVP_CIPHER_CTX_free(ctx);
    return ok;
}

// Units are read little-endian: bytes 0x41 0x00 give U+0041.
char16_t unit_at(const uint8_t *bytes, size_t index) {
    return static_cast<char16_t>(bytes[2 * index] | (bytes[2 * index + 1] << 8));
}

bool all_zero(const uint8_t *bytes, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        if (bytes[i] != 0) {
            return false;
        }
    }
    return true;
}

bool is_control(char32_t c) {
    return c < 0x20 || (c >= 0x7F && c <= 0x9F);
}

// A field value: at most 255 units, surrogates paired, no control character.
bool is_clean_value(std::u16string_view value) {
    return value.size() <= max_field_units && is_clean_text(value, false);
}

void append_utf8_code_point(zk_str_builder_t *sb, char32_t c) {
    std::string bytes;
    append_utf8(bytes, c);
    for (const char byte : bytes) {
        zk_str_builder_add_char(sb, byte);
    }
}

void append_u_escape(zk_str_builder_t *sb, unsigned value) {
    constexpr char hex[] = "0123456789abcdef";
    const char text[6] = {'\\',
                          'u',
                          hex[(value >> 12) & 15],
                          hex[(value >> 8) & 15],
                          hex[(value >> 4) & 15],
                          hex[value & 15]};
    zk_str_builder_add_str(sb, text, sizeof text);
}

} // namespace

// A low surrogate with no high surrogate before it fails. A high surrogate fails unless a low one
// follows, except as the last unit when cut is true.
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

const char *const request_field_names[13] = {
    "prefix",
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
};

const char *const marketing_field_names[3] = {"owner_name", "host_name", "utc_time"};

// read_digits checks no bounds, so the exact size test must come before every read. Out is written
// only after the calendar check passes.
bool parse_utc_date(std::string_view text, bool dashes, utc_date *out) {
    int year = 0;
    int month = 0;
    int day = 0;
    if (dashes) {
        if (text.size() != 10 || text[4] != '-' || text[7] != '-' ||
            !read_digits(text, 0, 4, &year) || !read_digits(text, 5, 2, &month) ||
            !read_digits(text, 8, 2, &day)) {
            return false;
        }
    } else if (text.size() != 8 || !read_digits(text, 0, 4, &year) ||
               !read_digits(text, 4, 2, &month) || !read_digits(text, 6, 2, &day)) {
        return false;
    }
    if (!valid_date(year, month, day)) {
        return false;
    }
    *out = {year, month, day};
    return true;
}

utc_date utc_date_of(time_t when) {
    struct tm broken {};
    gmtime_r(&when, &broken);
    return {broken.tm_year + 1900, broken.tm_mon + 1, broken.tm_mday};
}

// The first of January goes to the 31st of December of the year before. The first of March goes to
// the last day of February, found through days_in_month, so leap years are covered.
utc_date previous_utc_date(utc_date date) {
    if (date.day > 1) {
        return {date.year, date.month, date.day - 1};
    }
    if (date.month > 1) {
        return {date.year, date.month - 1, days_in_month(date.year, date.month - 1)};
    }
    return {date.year - 1, 12, 31};
}

void format_utc_date(utc_date date, char out[11]) {
    snprintf(out, 11, "%04d-%02d-%02d", date.year, date.month, date.day);
}

// timegm gives the date's midnight, and gmtime_r fills tm_wday and tm_yday before strftime runs.
bool make_sealing_key_for(utc_date date, char key[KV_SEALING_KEY_CHARS + 1]) {
    struct tm broken {};
    broken.tm_year = date.year - 1900;
    broken.tm_mon = date.month - 1;
    broken.tm_mday = date.day;
    // The program formats a broken-down UTC time; the fields it may use beyond the date
    // (weekday, day of the year) must hold what gmtime would give for that day.
    const time_t midnight = timegm(&broken);
    gmtime_r(&midnight, &broken);
    char text[64] = {};
    const size_t n = strftime(text, sizeof text, KV_SEALING_KEY_FORMAT, &broken);
    // Any other length, or any character outside printable ASCII, gives false with key left
    // unwritten. Text is zero-filled, so the memcpy below also copies a NUL terminator.
    if (n != KV_SEALING_KEY_CHARS) {
        return false;
    }
    for (size_t i = 0; i < n; ++i) {
        if (text[i] < 0x20 || text[i] > 0x7E) {
            return false;
        }
    }
    memcpy(key, text, KV_SEALING_KEY_CHARS + 1);
    return true;
}

bool open_sealed_record(const uint8_t *sealed, size_t carried_bytes, size_t area_bytes,
                        uint32_t claimed_bytes, const char *key, opened_record *out) {
    out->units.clear();
    out->missing_units = 0;
    // Odd lengths, and lengths above this bound, are rejected before any decryption is done.
    if (claimed_bytes % 2 != 0 || claimed_bytes > 2 * area_bytes - 2) {
        out->state = record_state::bad_length;
        return true;
    }
    // For 40 claimed bytes: (40 + 15) / 16 + 1 = 4 blocks, which is 64 sealed bytes. If only 32
    // bytes are carried, readable is 32, present is 32, and the 16 units found there are kept.
    const size_t blocks = (claimed_bytes + 15) / 16 + 1;
    const size_t sealed_bytes = std::min(blocks * 16, area_bytes);
    const size_t readable = std::min(sealed_bytes, carried_bytes);
    std::array<uint8_t, KV_REQUEST_AREA_BYTES> plain{};
    if (readable > plain.size() || !decrypt_blocks(sealed, readable, key, plain.data())) {
        return false;
    }
    const size_t present = std::min<size_t>(claimed_bytes, readable);
    out->state = record_state::whole;
    // A zero unit ends the check at once with bad_content. That test comes before the zero-tail
    // test and before the incomplete case.
    for (size_t i = 0; i < present / 2; ++i) {
        const char16_t u = unit_at(plain.data(), i);
        if (u == 0) {
            out->state = record_state::bad_content;
            out->units.clear();
            return true;
        }
        out->units.push_back(u);
    }
    // The first test covers the decrypted bytes between the record and the end of what was read.
    // The second covers the carried ciphertext after the last sealed block, which sealing leaves
    // zero.
    if (!all_zero(plain.data() + present, readable - present) ||
        (sealed_bytes < carried_bytes &&
         !all_zero(sealed + sealed_bytes, carried_bytes - sealed_bytes))) {
        out->state = record_state::bad_content;
        out->units.clear();
        return true;
    }
    // This is reached only after both content checks pass. In the 40-byte example, (40 - 32) / 2 =
    // 4 units are missing.
    if (claimed_bytes > readable) {
        out->state = record_state::incomplete;
        out->missing_units = (claimed_bytes - readable) / 2;
    }
    return true;
}

bool find_sealed_extent(const uint8_t *sealed, size_t carried_bytes, const char *key,
                        sealed_extent *out) {
    *out = sealed_extent{};
    std::array<uint8_t, KV_REQUEST_AREA_BYTES> plain{};
    // Only whole carried blocks are decrypted, and never more than the plain buffer holds.
    const size_t n = std::min(carried_bytes / 16 * 16, plain.size());
    if (!decrypt_blocks(sealed, n, key, plain.data())) {
        return false;
    }
    // A record has no zero unit, so the first block that decrypts to zeros is the one that
    // sealing puts behind it (any other key gives such a block once in 2^128).
    for (size_t block = 0; block < n / 16; ++block) {
        if (!all_zero(plain.data() + 16 * block, 16)) {
            continue;
        }
        out->found = true;
        if (block == 0) {
            return true; // an empty record: only the zero block is sealed
        }
        // The record ends in the block before: at its first zero unit, when all behind that
        // is zero (else that block is not what sealing made, and only the range is known).
        const size_t last = 16 * (block - 1);
        out->min_bytes = static_cast<uint32_t>(last + 2);
        out->max_bytes = static_cast<uint32_t>(last + 16);
        for (size_t at = last; at < last + 16; at += 2) {
            if (unit_at(plain.data(), at / 2) == 0) {
                // A zero unit at the start of the block means this block is not what sealing
                // makes, so only the range is kept. For example, a zero unit at byte 26 with bytes
                // 26 to 31 all zero gives exactly 26.
                if (at > last && all_zero(plain.data() + at, last + 16 - at)) {
                    out->min_bytes = out->max_bytes = static_cast<uint32_t>(at);
                }
                return true;
            }
        }
        // No zero unit was found, so the record fills this block to its end, which is last + 16.
        out->min_bytes = out->max_bytes;
        return true;
    }
    return true;
}

bool key_opens_request(const uint8_t *sealed, uint32_t claimed_bytes, const char *key) {
    uint8_t block[16];
    if (!decrypt_blocks(sealed, 16, key, block)) {
        return false;
    }
    // For claimed_bytes 6, three prefix units must be present and the other five units must be
    // zero. A claimed length of 16 or more compares all eight prefix units.
    const size_t units = std::min<size_t>(claimed_bytes / 2, 8);
    for (size_t i = 0; i < 8; ++i) {
        const char16_t want = i < units ? request_prefix[i] : u'\0';
        if (unit_at(block, i) != want) {
            return false;
        }
    }
    return true;
}

bool split_request_record(std::u16string_view record, request_fields *out) {
    // A field ends at the separator that follows it, and the kind of each separator must match
    // this sequence in order. A fourteenth separator fails at once.
    constexpr char16_t pattern[13] = {u'#', u'#', u'#', u'#', u'&', u'#', u'&',
                                      u'#', u'#', u'&', u'#', u'&', u'#'};
    size_t start = 0;
    size_t field = 0;
    for (size_t i = 0; i < record.size(); ++i) {
        const char16_t u = record[i];
        if (u != u'#' && u != u'&') {
            continue;
        }
        if (field == 13 || u != pattern[field]) {
            return false;
        }
        out->field[field++] = record.substr(start, i - start);
        start = i + 1;
    }
    // The start == size test requires the thirteenth separator to be the record's last unit, so
    // trailing text after it fails.
    return field == 13 && start == record.size();
}

bool split_marketing_record(std::u16string_view record, marketing_fields *out) {
    size_t start = 0;
    size_t field = 0;
    for (size_t i = 0; i < record.size(); ++i) {
        if (record[i] != u'#') {
            continue;
        }
        if (field == 3) {
            return false;
        }
        out->field[field++] = record.substr(start, i - start);
        start = i + 1;
    }
    return field == 3 && start == record.size();
}

const char *check_request_fields(const request_fields &fields) {
    // The prefix must match exactly, with no extra units.
    if (fields.field[0] != request_prefix) {
        return "request record prefix";
    }
    const std::u16string_view digest = fields.field[1];
    if (digest.size() != 64) {
        return "hardware digest length";
    }
    if (!std::all_of(digest.begin(), digest.end(), [](char16_t u) {
            return (u >= u'0' && u <= u'9') || (u >= u'a' && u <= u'f');
        })) {
        return "hardware digest digits";
    }
    if (fields.field[2].empty()) {
        return "empty product name";
    }
    // Every field passes through is_clean_value, including the prefix and the digest that were
    // already checked above.
    if (!std::all_of(std::begin(fields.field), std::end(fields.field), is_clean_value)) {
        return "request field text";
    }
    return nullptr;
}

const char *check_marketing_fields(const marketing_fields &fields, utc_date key_date) {
    if (!is_clean_value(fields.field[0]) || !is_clean_value(fields.field[1])) {
        return "marketing field text";
    }
    const std::u16string_view time = fields.field[2];
    if (time.size() != 19) {
        return "marketing time";
    }
    // The time is copied into a narrow string so that parse_utc_date and read_digits can read it.
    // Any unit above 0x7F is refused first.
    std::string ascii(19, '\0');
    for (size_t i = 0; i < 19; ++i) {
        if (time[i] > 0x7F) {
            return "marketing time";
        }
        ascii[i] = static_cast<char>(time[i]);
    }
    utc_date date{};
    int hour = 0;
    int minute = 0;
    int second = 0;
    if (ascii[10] != 'T' || ascii[13] != ':' || ascii[16] != ':' ||
        !parse_utc_date(std::string_view(ascii).substr(0, 10), true, &date) ||
        !read_digits(ascii, 11, 2, &hour) || !read_digits(ascii, 14, 2, &minute) ||
        !read_digits(ascii, 17, 2, &second) || hour > 23 || minute > 59 || second > 60) {
        return "marketing time";
    }
    // The date must equal the key date or the day before it. For key date 2024-03-01, only
    // 2024-03-01 and 2024-02-29 pass.
    const utc_date before = previous_utc_date(key_date);
    const bool on_key_date =
        date.year == key_date.year && date.month == key_date.month && date.day == key_date.day;
    const bool day_before =
        date.year == before.year && date.month == before.month && date.day == before.day;
    if (!on_key_date && !day_before) {
        return "marketing time not on the sealing date";
    }
    return nullptr;
}

bool parse_length_value(std::string_view digits, uint32_t *value) {
    // With at most four digits the value stays at or below 9999, so it fits the int. The single
    // character "0" passes, and "07" fails.
    if (digits.empty() || digits.size() > 4 || (digits.size() > 1 && digits[0] == '0')) {
        return false;
    }
    int v = 0;
    if (!read_digits(digits, 0, digits.size(), &v)) {
        return false;
    }
    *value = static_cast<uint32_t>(v);
    return true;
}

bool decode_base64_area(std::string_view text, uint8_t *out, size_t out_size) {
    uint64_t n = 0;
    unsigned char *bytes = base64_decode(text.data(), text.size(), &n);
    // The decoded length must equal out_size exactly. out is written only on success, and the
    // decoder's buffer is freed on every path.
    const bool ok = bytes != nullptr && n == out_size;
    if (ok) {
        memcpy(out, bytes, out_size);
    }
    free(bytes);
    return ok;
}

bool is_canonical_base64url(std::string_view text, size_t n_bytes) {
    // For 16 bytes: 6 groups make 24 characters. The tail is 1, so padding is 2 and data_chars is
    // 22, and the 22nd character must have its low 4 bits clear. For zero bytes, only empty text
    // passes.
    const size_t groups = (n_bytes + 2) / 3;
    const size_t tail = n_bytes % 3; // bytes in the last group: 0 means a full group
    const size_t padding = tail == 0 ? 0 : 3 - tail;
    if (text.size() != 4 * groups) {
        return false;
    }
    const size_t data_chars = text.size() - padding;
    int last_value = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        int v = -1;
        if (c >= 'A' && c <= 'Z') {
            v = c - 'A';
        } else if (c >= 'a' && c <= 'z') {
            v = c - 'a' + 26;
        } else if (c >= '0' && c <= '9') {
            v = c - '0' + 52;
        } else if (c == '-') {
            v = 62;
        } else if (c == '_') {
            v = 63;
        }
        // Data positions must hold one of the alphabet's characters, and each padding position
        // must hold "=".
        if (i < data_chars ? v < 0 : c != '=') {
            return false;
        }
        if (i + 1 == data_chars) {
            last_value = v;
        }
    }
    // RFC 4648 section 3.5: the bits that the last data character carries beyond the data
    // must be zero (4 of them before "==", 2 before "=").
    const int unused_mask = padding == 2 ? 0x0F : padding == 1 ? 0x03 : 0;
    return (last_value & unused_mask) == 0;
}

bool append_utf8(zk_str_builder_t *sb, std::u16string_view units, bool replace,
                 bool escape_controls) {
    // The starting length is recorded so that a failing call can truncate back, leaving sb as it
    // was.
    const size_t start = zk_str_builder_len(sb);
    for (size_t i = 0; i < units.size(); ++i) {
        char32_t c = units[i];
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < units.size() && units[i + 1] >= 0xDC00 &&
            units[i + 1] <= 0xDFFF) {
            // A high surrogate followed by a low one becomes one code point. For example, D83D
            // followed by DE00 gives U+1F600.
            c = 0x10000 + ((c - 0xD800) << 10) + (units[i + 1] - 0xDC00);
            ++i;
        } else if (c >= 0xD800 && c <= 0xDFFF) {
            if (!replace) {
                zk_str_builder_truncate(sb, start);
                return false;
            }
            c = 0xFFFD;
        }
        // Escaping applies after surrogate handling. A U+FFFD that stands in for an unpaired
        // surrogate is not a control, so it is written as UTF-8.
        if (escape_controls && is_control(c)) {
            append_u_escape(sb, static_cast<unsigned>(c));
        } else {
            append_utf8_code_point(sb, c);
        }
    }
    return true;
}

// Only the quote, the backslash, C0 controls and DEL are escaped here. Other bytes, including
// those at 0x80 and above, are copied unchanged, so the text must already be UTF-8.
void append_json_string(zk_str_builder_t *sb, std::string_view text) {
    zk_str_builder_add_char(sb, '"');
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (c == '"' || c == '\\') {
            zk_str_builder_add_char(sb, '\\');
            zk_str_builder_add_char(sb, ch);
        } else if (c < 0x20 || c == 0x7F) {
            append_u_escape(sb, c);
        } else {
            zk_str_builder_add_char(sb, ch);
        }
    }
    zk_str_builder_add_char(sb, '"');
}
