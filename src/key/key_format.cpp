/*
 * Converts a machine-bound key between its fields, its binary payload and its armoured text.
 * encode_key_payload and decode_key_payload write and read the fixed 63-byte head and the
 * length-prefixed items after it, and both apply the same ranges and the same kind and date rules.
 * The small writer and reader structs carry the cursor and refuse any step past the end.
 * format_key_text decodes the payload of a signed blob only to choose the first line and the
 * notes, then wraps the whole blob in Base64url lines. read_key_text reverses the armour and
 * leaves payload decoding and signature checks to its caller.
 */
#include "key/key_format.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <string_view>

#include "seal/calendar.h"

namespace {

// Byte offsets in the fixed part; the 3-byte magic at 0 and the version byte at 3 are written
// without named offsets. The length takes 2 bytes, the kind 1, the key id 16 and each date 4, so
// the digest starts at 31 and ends at 31 + 32 = 63.
constexpr size_t offset_length = 4;
constexpr size_t offset_kind = 6;
constexpr size_t offset_key_id = 7;
constexpr size_t offset_issued = 23;
constexpr size_t offset_last_day = 27;
constexpr size_t offset_digest = 31;
static_assert(offset_digest + key_digest_bytes == key_fixed_bytes, "the fixed part's layout");

// A key's first and last lines. read_key_text uses whichever first line it finds to demand the
// matching last line and the matching payload kind.
constexpr std::string_view begin_product = "-----BEGIN PRODUCT KEY-----";
constexpr std::string_view end_product = "-----END PRODUCT KEY-----";
constexpr std::string_view begin_evaluation = "-----BEGIN EVALUATION KEY-----";
constexpr std::string_view end_evaluation = "-----END EVALUATION KEY-----";

// RFC 4648 section 5.
constexpr char base64url_alphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Gives the index of c in the Base64url alphabet, 0..63, or -1 for any other character, '='
// padding included, so both the text reader and the feature-name check reject it.
int base64url_value(char c) {
    if (c >= 'A' && c <= 'Z') {
        return c - 'A';
    }
    if (c >= 'a' && c <= 'z') {
        return c - 'a' + 26;
    }
    if (c >= '0' && c <= '9') {
        return c - '0' + 52;
    }
    if (c == '-') {
        return 62;
    }
    return c == '_' ? 63 : -1;
}

// Each date takes four bytes: the year big-endian, then the month and the day. A year of 0x07B2
// becomes 0x07, 0xB2, and load_date reverses this exactly.
void store_date(kv_key_date date, uint8_t *out) {
    out[0] = static_cast<uint8_t>(date.year >> 8);
    out[1] = static_cast<uint8_t>(date.year & 0xFF);
    out[2] = date.month;
    out[3] = date.day;
}

kv_key_date load_date(const uint8_t *in) {
    return {static_cast<uint16_t>((in[0] << 8) | in[1]), in[2], in[3]};
}

// A product key must carry this all-zero last day; kind_and_days_agree refuses any other value for
// that kind.
bool is_zero_date(kv_key_date date) {
    return date.year == 0 && date.month == 0 && date.day == 0;
}

// The payload's writer, bounded by its capacity.
struct writer {
    uint8_t *out;
    size_t capacity;
    // Next byte to write. It starts at key_fixed_bytes and never passes capacity, so capacity - at
    // cannot wrap.
    size_t at;
};

bool put(writer *w, const void *bytes, size_t n) {
    // Compares the remaining room rather than at + n, which could overflow for a huge n.
    if (w->capacity - w->at < n) {
        return false;
    }
    memcpy(w->out + w->at, bytes, n);
    w->at += n;
    return true;
}

bool put_byte(writer *w, uint8_t b) {
    return put(w, &b, 1);
}

// Checks that the length lies in low..high and that data is present, then writes a one-byte length
// and the bytes. Every caller passes a high of at most 255, so the length byte holds it, and a
// failed range check writes nothing.
bool put_item(writer *w, key_bytes item, size_t low, size_t high) {
    return item.length >= low && item.length <= high && (item.data != nullptr) &&
           put_byte(w, static_cast<uint8_t>(item.length)) && put(w, item.data, item.length);
}

// The payload's reader; every step checks what is left.
struct reader {
    const uint8_t *in;
    size_t length;
    // Next byte to read. It stays at or below length, so length - at is what remains.
    size_t at;
};

bool take_byte(reader *r, uint8_t *b) {
    if (r->at >= r->length) {
        return false;
    }
    *b = r->in[r->at++];
    return true;
}

// Reads a length byte in low..high and returns a view of that many following bytes without
// copying, so the view lives only as long as the input. For example, bytes 03 'a' 'b' 'c' give a
// view of "abc" and advance at by 4.
bool take_item(reader *r, size_t low, size_t high, key_bytes *item) {
    uint8_t n = 0;
    if (!take_byte(r, &n) || n < low || n > high || r->length - r->at < n) {
        return false;
    }
    *item = {r->in + r->at, n};
    r->at += n;
    return true;
}

bool address_is_valid(key_bytes address) {
    // UTF-8 is the issuer's to check; no control character may reach a notice or a log.
    for (size_t i = 0; i < address.length; ++i) {
        // Bytes 0x80 and above pass, so multi-byte UTF-8 sequences are kept; only C0 controls and
        // DEL are refused.
        if (address.data[i] < 0x20 || address.data[i] == 0x7F) {
            return false;
        }
    }
    return true;
}

// The issue date must be valid. A product key needs an all-zero last day; an evaluation key needs
// a valid last day on or after the issue date, so a one-day key has a last day equal to its issue
// date. Any other kind byte fails, which is how both encode and decode refuse unknown kinds.
bool kind_and_days_agree(uint8_t kind, kv_key_date issued, kv_key_date last_day) {
    if (!key_date_is_valid(issued)) {
        return false;
    }
    if (kind == KV_KEY_KIND_PRODUCT) {
        return is_zero_date(last_day);
    }
    return kind == KV_KEY_KIND_EVALUATION && key_date_is_valid(last_day) &&
           compare_key_dates(last_day, issued) >= 0;
}

// Counts the identifiers of non-zero length, which are the held ones. encode writes this value as
// the identifier count, and format_key_text uses it to choose the Machine note.
size_t identifiers_held(const key_payload &fields) {
    return static_cast<size_t>(std::count_if(std::begin(fields.identifiers),
                                             std::end(fields.identifiers),
                                             [](const key_bytes &id) { return id.length > 0; }));
}

// One line of text without its line end and the blanks around it.
std::string_view trimmed(std::string_view line) {
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) {
        line.remove_prefix(1);
    }
    // CR is stripped only at the end, where a CRLF line end leaves it after the text is split on
    // LF.
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r')) {
        line.remove_suffix(1);
    }
    return line;
}

} // namespace

// days_in_month bounds the day for that year and month, so day 31 in a 30-day month is refused.
bool key_date_is_valid(kv_key_date date) {
    return date.year >= 1970 && date.year <= 9999 && date.month >= 1 && date.month <= 12 &&
           date.day >= 1 && date.day <= days_in_month(date.year, date.month);
}

// Packs each date as year*10000 + month*100 + day, so year 12, month 3, day 5 becomes 120305. For
// valid dates, whose month and day stay below 100, numeric order equals calendar order.
int compare_key_dates(kv_key_date a, kv_key_date b) {
    const long x = a.year * 10000L + a.month * 100L + a.day;
    const long y = b.year * 10000L + b.month * 100L + b.day;
    return x < y ? -1 : (x > y ? 1 : 0);
}

// Accepts the Base64url characters plus '.', so a valid feature name is always ASCII. A null view
// or a length outside 1..KV_KEY_MAX_NAME_BYTES fails before any byte is read.
bool key_feature_name_is_valid(key_bytes name) {
    if (name.data == nullptr || name.length < 1 || name.length > KV_KEY_MAX_NAME_BYTES) {
        return false;
    }
    for (size_t i = 0; i < name.length; ++i) {
        const char c = static_cast<char>(name.data[i]);
        if (base64url_value(c) < 0 && c != '.') {
            return false;
        }
    }
    return true;
}

// Validates the header fields first, fills the fixed part, then appends items through a writer
// that fails rather than overrun out. The check against key_fixed_bytes ensures that the fixed
// writes fit and that the writer starts inside the buffer.
bool encode_key_payload(const key_payload *fields, uint8_t *out, size_t capacity, size_t *length) {
    if (fields == nullptr || out == nullptr || length == nullptr || capacity < key_fixed_bytes ||
        !kind_and_days_agree(fields->kind, fields->issued, fields->last_day) ||
        fields->feature_count > KV_KEY_MAX_FEATURES || !address_is_valid(fields->address)) {
        return false;
    }
    memcpy(out, key_magic, sizeof key_magic);
    // Bytes 4 and 5 stay unwritten until the end, when the total length is known.
    out[3] = key_format_version;
    out[offset_kind] = fields->kind;
    memcpy(out + offset_key_id, fields->key_id, KV_KEY_ID_BYTES);
    store_date(fields->issued, out + offset_issued);
    store_date(fields->last_day, out + offset_last_day);
    memcpy(out + offset_digest, fields->digest, key_digest_bytes);
    writer w{out, capacity, key_fixed_bytes};
    // Product, edition and address each need at least one byte, and the feature count byte follows
    // them. feature_count was already checked against KV_KEY_MAX_FEATURES, so the cast keeps it
    // whole.
    if (!put_item(&w, fields->product, 1, KV_KEY_MAX_NAME_BYTES) ||
        !put_item(&w, fields->edition, 1, KV_KEY_MAX_NAME_BYTES) ||
        !put_item(&w, fields->address, 1, KV_KEY_MAX_ADDRESS_BYTES) ||
        !put_byte(&w, static_cast<uint8_t>(fields->feature_count))) {
        return false;
    }
    for (size_t i = 0; i < fields->feature_count; ++i) {
        // Each feature name's characters are checked before it is written, and the first bad name
        // ends the encoding.
        if (!key_feature_name_is_valid(fields->features[i]) ||
            !put_item(&w, fields->features[i], 1, KV_KEY_MAX_NAME_BYTES)) {
            return false;
        }
    }
    if (!put_byte(&w, static_cast<uint8_t>(identifiers_held(*fields)))) {
        return false;
    }
    // Only held identifiers are written, each preceded by its field number i + 1, so the numbers
    // rise as decode_key_payload requires. For example, a held product UUID and firmware serial
    // give count 2, then field 1 and field 3.
    for (size_t i = 0; i < KV_KEY_IDENTIFIER_COUNT; ++i) {
        if (fields->identifiers[i].length > 0 &&
            (!put_byte(&w, static_cast<uint8_t>(i + 1)) ||
             !put_item(&w, fields->identifiers[i], 1, KV_KEY_MAX_IDENTIFIER_BYTES))) {
            return false;
        }
    }
    // The total length goes big-endian into bytes 4 and 5. Every item is bounded, so w.at stays
    // within key_max_payload_bytes, which the header asserts fits in 16 bits.
    out[offset_length] = static_cast<uint8_t>(w.at >> 8);
    out[offset_length + 1] = static_cast<uint8_t>(w.at & 0xFF);
    *length = w.at;
    return true;
}

bool decode_key_payload(const uint8_t *payload, size_t length, key_payload *fields) {
    // The stored length must equal the length passed in, so a payload cut short or extended is
    // refused before any field is read.
    if (payload == nullptr || fields == nullptr || length < key_fixed_bytes ||
        length > key_max_payload_bytes || memcmp(payload, key_magic, sizeof key_magic) != 0 ||
        payload[3] != key_format_version ||
        static_cast<size_t>((payload[offset_length] << 8) | payload[offset_length + 1]) != length) {
        return false;
    }
    *fields = {};
    // The zeroing above leaves each identifier the payload lacks at length 0 with null data, which
    // marks it as not held.
    fields->kind = payload[offset_kind];
    memcpy(fields->key_id, payload + offset_key_id, KV_KEY_ID_BYTES);
    fields->issued = load_date(payload + offset_issued);
    fields->last_day = load_date(payload + offset_last_day);
    memcpy(fields->digest, payload + offset_digest, key_digest_bytes);
    if (!kind_and_days_agree(fields->kind, fields->issued, fields->last_day)) {
        return false;
    }
    // count holds the feature count first and is then reused for the identifier count.
    reader r{payload, length, key_fixed_bytes};
    uint8_t count = 0;
    // The address is checked right after it is read, so control bytes are refused here just as
    // encode refuses them.
    if (!take_item(&r, 1, KV_KEY_MAX_NAME_BYTES, &fields->product) ||
        !take_item(&r, 1, KV_KEY_MAX_NAME_BYTES, &fields->edition) ||
        !take_item(&r, 1, KV_KEY_MAX_ADDRESS_BYTES, &fields->address) ||
        !address_is_valid(fields->address) || !take_byte(&r, &count) ||
        count > KV_KEY_MAX_FEATURES) {
        return false;
    }
    fields->feature_count = count;
    for (size_t i = 0; i < count; ++i) {
        if (!take_item(&r, 1, KV_KEY_MAX_NAME_BYTES, &fields->features[i]) ||
            !key_feature_name_is_valid(fields->features[i])) {
            return false;
        }
    }
    // At most one entry is allowed for each identifier field.
    if (!take_byte(&r, &count) || count > KV_KEY_IDENTIFIER_COUNT) {
        return false;
    }
    // Field numbers must rise strictly within 1..KV_KEY_IDENTIFIER_COUNT. A repeat, a zero or a
    // descent is refused, which also keeps field - 1 a valid index: 1, 3 pass, while 2, 2 or 3, 1
    // fail.
    uint8_t previous = 0;
    for (size_t i = 0; i < count; ++i) {
        uint8_t field = 0;
        if (!take_byte(&r, &field) || field <= previous || field > KV_KEY_IDENTIFIER_COUNT ||
            !take_item(&r, 1, KV_KEY_MAX_IDENTIFIER_BYTES, &fields->identifiers[field - 1])) {
            return false;
        }
        previous = field;
    }
    // Every byte must be consumed; a trailing byte makes the payload one that encode_key_payload
    // would not write.
    return r.at == length;
}

// Decodes the payload part first, both to refuse a blob that is not a valid payload and to learn
// the kind, key id and held identifiers for the text. The signature itself is not checked here.
bool format_key_text(const uint8_t *blob, size_t length, char *out, size_t capacity,
                     size_t *text_length) {
    key_payload fields;
    if (blob == nullptr || out == nullptr || text_length == nullptr ||
        length <= key_signature_bytes ||
        !decode_key_payload(blob, length - key_signature_bytes, &fields)) {
        return false;
    }
    const bool product = fields.kind == KV_KEY_KIND_PRODUCT;
    // The note depends only on how many identifiers the payload holds; two or more choose the
    // first wording.
    const std::string_view binding =
        identifiers_held(fields) >= 2
            ? "hardware digest, or 2 of the identifiers it holds"
            : "hardware digest alone (its request held fewer than 2 identifiers)";
    size_t at = 0;
    // Refuses text that would fill the buffer exactly, so one byte always stays free for the
    // terminating NUL.
    auto put_text = [&](std::string_view s) {
        if (capacity - at <= s.size()) {
            return false;
        }
        memcpy(out + at, s.data(), s.size());
        at += s.size();
        return true;
    };
    // Two lowercase hex digits per key id byte, high nibble first. The array has no terminator
    // because it is passed as a sized view.
    char id_hex[2 * KV_KEY_ID_BYTES];
    for (size_t i = 0; i < KV_KEY_ID_BYTES; ++i) {
        id_hex[2 * i] = "0123456789abcdef"[fields.key_id[i] >> 4];
        id_hex[2 * i + 1] = "0123456789abcdef"[fields.key_id[i] & 0xF];
    }
    if (!put_text(product ? begin_product : begin_evaluation) || !put_text("\nKey: ") ||
        !put_text({id_hex, sizeof id_hex}) || !put_text("\nMachine: ") || !put_text(binding) ||
        !put_text("\n")) {
        return false;
    }
    // Base64url without padding: each 3 bytes make 4 characters, a last 1 or 2 make 2 or 3.
    size_t on_line = 0;
    // For example, a last single byte 0xFF gives group 0xFF0000 and n + 1 = 2 characters: index
    // 63, '_', then index 48, 'w'.
    for (size_t i = 0; i < length; i += 3) {
        const size_t n = std::min<size_t>(length - i, 3);
        uint32_t group = static_cast<uint32_t>(blob[i]) << 16;
        for (size_t k = 1; k < n; ++k) {
            group |= static_cast<uint32_t>(blob[i + k]) << (16 - 8 * k);
        }
        // Character c takes the six bits starting at bit 18 - 6c, so a full group yields bits
        // 23..18, 17..12, 11..6 and 5..0.
        for (size_t c = 0; c < n + 1; ++c) {
            const char ch[1] = {base64url_alphabet[(group >> (18 - 6 * c)) & 0x3F]};
            if (!put_text({ch, 1})) {
                return false;
            }
            // A line feed follows every key_line_chars characters and the count wraps to 0, so no
            // body line holds more than 64 characters.
            if (++on_line == key_line_chars && !put_text("\n")) {
                return false;
            }
            on_line %= key_line_chars;
        }
    }
    // A body whose length is a multiple of 64 already ends with a line feed, so only a partial
    // last line needs one.
    if ((on_line > 0 && !put_text("\n")) || !put_text(product ? end_product : end_evaluation) ||
        !put_text("\n")) {
        return false;
    }
    // put_text always kept one byte free, so this terminator fits.
    out[at] = '\0';
    *text_length = at;
    return true;
}

// Finds the first line, then decodes Base64url four characters at a time into blob until the
// matching last line. It checks only the armour, the byte count and that the kind byte agrees with
// the first line.
int read_key_text(const char *text, size_t length, uint8_t *blob, size_t capacity,
                  size_t *blob_length) {
    if (text == nullptr || blob == nullptr || blob_length == nullptr) {
        return KV_KEY_NOT_A_KEY;
    }
    // A NUL within length ends the text early.
    const void *nul = memchr(text, '\0', length);
    const std::string_view all(
        text, nul == nullptr ? length : static_cast<size_t>(static_cast<const char *>(nul) - text));
    // The first line: the first line of the text that is one, blanks around it aside.
    std::string_view end_line;
    size_t at = 0;
    int kind = 0;
    // Lines before the first begin line, such as an e-mail's headers, are skipped. The first begin
    // line of either kind wins and fixes which last line ends the body.
    while (at < all.size() && kind == 0) {
        const size_t eol = all.find('\n', at);
        const std::string_view line = trimmed(
            all.substr(at, eol == std::string_view::npos ? std::string_view::npos : eol - at));
        at = eol == std::string_view::npos ? all.size() : eol + 1;
        if (line == begin_product) {
            kind = KV_KEY_KIND_PRODUCT;
            end_line = end_product;
        } else if (line == begin_evaluation) {
            kind = KV_KEY_KIND_EVALUATION;
            end_line = end_evaluation;
        }
    }
    if (kind == 0) {
        return KV_KEY_NOT_A_KEY;
    }
    uint32_t group = 0;
    size_t chars = 0;
    size_t out = 0;
    bool body_started = false;
    bool ended = false;
    while (at < all.size() && !ended) {
        const size_t eol = all.find('\n', at);
        const std::string_view line = trimmed(
            all.substr(at, eol == std::string_view::npos ? std::string_view::npos : eol - at));
        at = eol == std::string_view::npos ? all.size() : eol + 1;
        // Only the last line of the same kind ends the body. The other kind's last line contains a
        // space, which is not Base64url, so it makes the text damaged.
        if (line == end_line) {
            ended = true;
            break;
        }
        // A line with ": " counts as a note only before the first body line; after that, its space
        // makes the text damaged.
        if (!body_started && line.find(": ") != std::string_view::npos) {
            continue; // a note for people
        }
        body_started = true;
        for (const char c : line) {
            const int v = base64url_value(c);
            if (v < 0) {
                return KV_KEY_DAMAGED;
            }
            // Four characters fill 24 bits, which go out as three bytes, big-endian. group is then
            // cleared, so any remainder starts clean.
            group = (group << 6) | static_cast<uint32_t>(v);
            if (++chars % 4 == 0) {
                // out never passes capacity, so this room check cannot wrap.
                if (capacity - out < 3) {
                    return KV_KEY_DAMAGED;
                }
                blob[out++] = static_cast<uint8_t>(group >> 16);
                blob[out++] = static_cast<uint8_t>(group >> 8);
                blob[out++] = static_cast<uint8_t>(group);
                group = 0;
            }
        }
    }
    // A last group of 2 or 3 characters holds 1 or 2 bytes; its spare bits must be zero, so
    // that each key has one text.
    const size_t rest = chars % 4;
    // A single leftover character carries only 6 bits, less than a byte, so no blob encodes to it.
    if (!ended || rest == 1) {
        return KV_KEY_DAMAGED;
    }
    if (rest > 0) {
        const size_t bytes = rest - 1;
        // Two characters hold 12 bits, 8 of data and 4 spare; three hold 18 bits, 16 of data and 2
        // spare. For example, "_w" gives group 0xFF0 with spare 0, and shifting right by 4 yields
        // the byte 0xFF.
        const uint32_t spare = rest == 2 ? (group & 0xF) : (group & 0x3);
        if (spare != 0 || capacity - out < bytes) {
            return KV_KEY_DAMAGED;
        }
        group >>= rest == 2 ? 4 : 2;
        if (bytes == 2) {
            blob[out++] = static_cast<uint8_t>(group >> 8);
        }
        blob[out++] = static_cast<uint8_t>(group);
    }
    // The blob must be longer than a signature plus the bytes up to the kind. Subtracting
    // key_signature_bytes then leaves a payload that holds a kind byte, and that byte must name
    // the first line's kind.
    if (out <= key_signature_bytes + offset_kind || blob[offset_kind] != kind) {
        return KV_KEY_DAMAGED;
    }
    *blob_length = out;
    return KV_KEY_VALID;
}
