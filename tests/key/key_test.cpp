// The machine-bound key end to end on Linux: keys issued by the vendor's issuer (libsodium) and
// checked by the product's kv_key (OpenSSL), on request records made for the cases.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "enrol/vendor_constants.h"
#include "hex.h"
#include "key/key_format.h"
#include "key/kv_key.h"
#include "key_issue.h"
#include "record_sizes.h"

// Defined in a C translation unit; it calls the key check through the C header and returns the
// verdict.
extern "C" int kv_key_c_header_status(void);

namespace {

// Two hardware digests of 64 hex digits that differ only in their last digit, so a test can move
// the digest without changing its length.
const std::string digest_a(64, 'a');
const std::string digest_b = std::string(63, 'a') + "b";

// The values that go into a request record; the defaults are the machine every key in these tests
// is issued for.
struct machine {
    std::string digest = digest_a;
    std::string uuid = "4C4C4544-0042-3510-8051-B2C04F395A31";
    std::string board = "/7XQ2F32/CN1296353A0123/";
    std::string firmware = "7XQ2F32";
    std::string memory = "17179869184";
};

// A request record of the layout, UTF-8 as the service stores it.
std::string record_of(const machine &m) {
    // Fields are joined by '#' with one at the end, and the identifiers sit behind '&' after the
    // model, the processor, and the board and firmware makers. The prefix "KESTRAVONIX/C#" is 14
    // characters, so the digest starts at offset 14, as the order test relies on.
    return "KESTRAVONIX/C#" + m.digest + "#KESTRA/VONIX#x64-based PC#OptiPlex 7050&" + m.uuid +
           "#Intel(R) Core(TM) i5-7500 CPU @ 3.40GHz&BFEBFBFF000906E9#" + m.memory + "#Dell Inc.&" +
           m.board + "#Dell Inc.&" + m.firmware + "#";
}

// The same record as the UTF-16 units that read_uid_from_wmi writes (ASCII and the few
// non-ASCII values of these cases, all in the basic plane).
std::vector<uint16_t> units_of(const std::string &utf8) {
    // Decodes one-, two- and three-byte UTF-8 sequences into single units. For example, "ü" as C3
    // BC gives (0x03 << 6) | 0x3C = 0xFC, and "€" as E2 82 AC gives (0x2 << 12) | (0x02 << 6) |
    // 0x2C = 0x20AC.
    std::vector<uint16_t> out;
    for (size_t i = 0; i < utf8.size(); ++i) {
        const auto c = static_cast<unsigned char>(utf8[i]);
        if (c < 0x80) {
            out.push_back(c);
        } else if ((c & 0xE0) == 0xC0) {
            out.push_back(static_cast<uint16_t>(((c & 0x1F) << 6) | (utf8[++i] & 0x3F)));
        } else {
            const auto b = static_cast<unsigned char>(utf8[++i]);
            const auto d = static_cast<unsigned char>(utf8[++i]);
            out.push_back(
                static_cast<uint16_t>(((c & 0x0F) << 12) | ((b & 0x3F) << 6) | (d & 0x3F)));
        }
    }
    return out;
}

// A fixed seed, so every test signs with the same key and checks against its public half.
const uint8_t seed[32] = {1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15, 16,
                          17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32};

// Each test gets a signing key made from the seed; issue and check pair it with its own public
// key.
struct issuer : ::testing::Test {
    void SetUp() override {
        // An ASSERT in SetUp ends the test before its body runs, so no test runs without a key.
        ASSERT_TRUE(signing_key_from_seed(seed, &key));
    }

    // Every key issued here carries the same two features, address and issue day, 1 December 2026.
    // Only the kind and the last day vary, and out hands the caller the whole issued_key when it
    // needs more than the text.
    std::string issue(const machine &m, kv_key_kind kind = KV_KEY_KIND_PRODUCT,
                      std::optional<utc_date> last_day = std::nullopt, issued_key *out = nullptr) {
        key_order order;
        order.kind = kind;
        order.features = {"designer", "export.pdf"};
        order.request_record = record_of(m);
        order.address = "anna.berg@example.com";
        order.issued = {2026, 12, 1};
        order.last_day = last_day;
        issued_key issued;
        std::string error;
        EXPECT_TRUE(issue_key(order, key, &issued, &error)) << error;
        if (out != nullptr) {
            *out = issued;
        }
        return issued.text;
    }

    // The machine is turned into a record through units_of, as a caller on the machine would pass
    // it. The default day, 17 December 2026, lies after the issue day, and the returned status
    // must equal the one stored in the result.
    kv_key_result check(const std::string &text, const machine &m,
                        kv_key_date today = {2026, 12, 17}) {
        const std::vector<uint16_t> record = units_of(record_of(m));
        kv_key_result result;
        const int status = kv_key_check(text.data(), text.size(), record.data(), record.size(),
                                        key.public_key().data(), today, &result);
        EXPECT_EQ(status, result.status);
        return result;
    }

    signing_key key;
};

// The text form: what an e-mail and a sheet of paper carry.
TEST_F(issuer, text_form_is_a_few_hundred_bytes_in_lines_of_64) {
    issued_key issued;
    const std::string text = issue(machine{}, KV_KEY_KIND_PRODUCT, std::nullopt, &issued);
    // Small enough for an e-mail or a printed page.
    EXPECT_LT(text.size(), 700u);
    EXPECT_EQ(text.rfind("-----BEGIN PRODUCT KEY-----\nKey: " + issued.key_id_hex + "\n", 0), 0u)
        << text;
    EXPECT_NE(text.find("\nMachine: hardware digest, or 2 of the identifiers it holds\n"),
              std::string::npos);
    EXPECT_TRUE(text.ends_with("\n-----END PRODUCT KEY-----\n")) << text;
    // The text ends in '\n' (checked above), so find always returns a position and the loop stops
    // after the last line.
    size_t start = 0;
    while (start < text.size()) {
        const size_t end = text.find('\n', start);
        EXPECT_LE(end - start, key_line_chars) << text.substr(start, end - start);
        start = end + 1;
    }
    // All four identifiers are real, so the key is not bound by the digest alone.
    EXPECT_FALSE(issued.digest_only);
}

// The verdicts, each from one change to the machine or the day.
TEST_F(issuer, verdicts_on_machines_and_days) {
    // Each machine builds on the one before it: first the digest moves, then the firmware serial,
    // then the board serial, until only the UUID agrees.
    machine moved_memory;
    moved_memory.digest = digest_b;
    moved_memory.memory = "34359738368";
    machine new_firmware = moved_memory;
    new_firmware.firmware = "8YR3G43";
    machine new_board = new_firmware;
    new_board.board = "/8YR3G43/CN1296353B0456/";
    machine other;
    other.digest = digest_b;
    other.uuid = "4C4C4544-0042-3510-8051-B2C04F395A32";
    other.board = "/9ZS4H54/CN7/";
    other.firmware = "9ZS4H54";
    machine same_digest_all_else_new = other;
    same_digest_all_else_new.digest = digest_a;

    // The rows' rule: a machine passes while the digest agrees or at least two of the three
    // identifiers agree.
    constexpr uint32_t digest = KV_KEY_FIELD_DIGEST;
    constexpr uint32_t uuid = KV_KEY_FIELD_PRODUCT_UUID;
    constexpr uint32_t board = KV_KEY_FIELD_BOARD_SERIAL;
    constexpr uint32_t firmware = KV_KEY_FIELD_FIRMWARE_SERIAL;
    struct row {
        const char *why;
        machine checked_on;
        int status;
        uint32_t differing;
    } rows[] = {
        {"the machine it was issued for", machine{}, KV_KEY_VALID, 0},
        {"memory upgrade: the digest differs, three identifiers agree", moved_memory, KV_KEY_VALID,
         digest},
        {"and the firmware serial too: two identifiers still agree", new_firmware, KV_KEY_VALID,
         digest | firmware},
        {"one identifier left: another machine", new_board, KV_KEY_OTHER_MACHINE,
         digest | board | firmware},
        {"another machine with the same processor", other, KV_KEY_OTHER_MACHINE,
         digest | uuid | board | firmware},
        {"the digest alone suffices", same_digest_all_else_new, KV_KEY_VALID,
         uuid | board | firmware},
    };
    const std::string text = issue(machine{});
    for (const row &r : rows) {
        const kv_key_result result = check(text, r.checked_on);
        EXPECT_EQ(result.status, r.status) << r.why << ": " << kv_key_status_name(result.status);
        EXPECT_EQ(result.differing_fields, r.differing) << r.why;
        EXPECT_EQ(result.bound_fields, digest | uuid | board | firmware) << r.why;
        // differing is a subset of bound_fields, so XOR gives the bound fields that agree; for
        // example, bound 1111 with differing 0011 gives agreeing 1100.
        EXPECT_EQ(result.agreeing_fields, r.differing ^ result.bound_fields) << r.why;
        EXPECT_EQ(result.digest_only, 0) << r.why;
    }
}

TEST_F(issuer, a_valid_key_shows_what_it_grants) {
    const kv_key_result r = check(issue(machine{}), machine{});
    ASSERT_EQ(r.status, KV_KEY_VALID);
    EXPECT_EQ(r.kind, KV_KEY_KIND_PRODUCT);
    ASSERT_EQ(r.feature_count, 2u);
    EXPECT_STREQ(r.features[0], "designer");
    EXPECT_STREQ(r.features[1], "export.pdf");
    EXPECT_STREQ(r.product, kv_product_name);
    EXPECT_STREQ(r.edition, kv_edition_name);
    EXPECT_STREQ(r.address, "anna.berg@example.com");
    EXPECT_EQ(r.issued.year, 2026);
    EXPECT_EQ(r.issued.month, 12);
    EXPECT_EQ(r.issued.day, 1);
    // A product key has no last day, shown as year 0.
    EXPECT_EQ(r.last_day.year, 0);
    // Slot 0 holds the product UUID and slot 2 the firmware serial; the board serial sits in slot
    // 1 between them.
    EXPECT_STREQ(r.key_identifiers[0], "4C4C4544-0042-3510-8051-B2C04F395A31");
    EXPECT_STREQ(r.key_identifiers[2], "7XQ2F32");
}

// Placeholders say nothing about the machine: a request with fewer than two real identifiers
// gives a key bound by the digest alone, and its text says so.
TEST_F(issuer, placeholders_leave_a_key_bound_by_the_digest_alone) {
    // Both placeholders count as no value, the firmware's even with blanks around it, which leaves
    // only the UUID as a real identifier.
    machine m;
    m.board = "To be filled by O.E.M.";
    m.firmware = "  default STRING ";
    issued_key issued;
    const std::string text = issue(m, KV_KEY_KIND_PRODUCT, std::nullopt, &issued);
    EXPECT_TRUE(issued.digest_only);
    EXPECT_NE(text.find("\nMachine: hardware digest alone"), std::string::npos) << text;

    kv_key_result r = check(text, m);
    EXPECT_EQ(r.status, KV_KEY_VALID);
    EXPECT_EQ(r.digest_only, 1);
    // Only the digest and the one real identifier are bound, and the placeholder's slot stays
    // empty.
    EXPECT_EQ(r.bound_fields, KV_KEY_FIELD_DIGEST | KV_KEY_FIELD_PRODUCT_UUID);
    EXPECT_STREQ(r.key_identifiers[1], "");

    // The UUID and the same placeholders agree, the digest does not: not enough.
    machine moved = m;
    // A digest-only key needs its digest to agree; the agreeing UUID cannot stand in for it.
    moved.digest = digest_b;
    r = check(text, moved);
    EXPECT_EQ(r.status, KV_KEY_OTHER_MACHINE);
    EXPECT_EQ(r.differing_fields, KV_KEY_FIELD_DIGEST);
}

TEST_F(issuer, an_evaluation_key_ends_after_its_last_day) {
    issued_key issued;
    const std::string text = issue(machine{}, KV_KEY_KIND_EVALUATION, std::nullopt, &issued);
    EXPECT_EQ(text.rfind("-----BEGIN EVALUATION KEY-----\n", 0), 0u);
    // Thirty days, the issue day (1 December) the first.
    EXPECT_EQ(issued.last_day.year, 2026);
    EXPECT_EQ(issued.last_day.month, 12);
    EXPECT_EQ(issued.last_day.day, 30);
    struct {
        kv_key_date today;
        int status;
    } rows[] = {
        {{2026, 12, 30}, KV_KEY_VALID},
        {{2026, 12, 31}, KV_KEY_EXPIRED},
        {{2027, 1, 1}, KV_KEY_EXPIRED},
        // The user's clock is believed: a date before the issue day is not refused.
        {{2026, 11, 1}, KV_KEY_VALID},
    };
    // The last day stays in the result whatever the verdict, even when the key has expired.
    for (const auto &r : rows) {
        const kv_key_result result = check(text, machine{}, r.today);
        EXPECT_EQ(result.status, r.status)
            << r.today.year << "-" << int(r.today.month) << "-" << int(r.today.day);
        EXPECT_EQ(result.last_day.day, 30);
    }
    // A chosen last day across the year's end.
    const std::string chosen = issue(machine{}, KV_KEY_KIND_EVALUATION, utc_date{2027, 1, 15});
    EXPECT_EQ(check(chosen, machine{}, {2027, 1, 15}).status, KV_KEY_VALID);
    EXPECT_EQ(check(chosen, machine{}, {2027, 1, 16}).status, KV_KEY_EXPIRED);
}

// Signed payloads that the issuer would not make: another product or edition.
TEST_F(issuer, another_product_or_edition_is_named) {
    struct {
        const char *product;
        const char *edition;
        int status;
    } rows[] = {
        {kv_product_name, kv_edition_name, KV_KEY_VALID},
        {"OTHERPRODUCT", kv_edition_name, KV_KEY_OTHER_PRODUCT},
        {kv_product_name, "TALIX8", KV_KEY_OTHER_EDITION},
        {"KESTRAVONIX ", kv_edition_name, KV_KEY_OTHER_PRODUCT},
    };
    for (const auto &r : rows) {
        // A hand-built payload with a fixed digest, signed by the test's key, so the signature
        // holds and only the names decide. The verdict comes before any machine match, since 0xAA
        // bytes match no record.
        key_payload p{};
        p.kind = KV_KEY_KIND_PRODUCT;
        p.issued = {2026, 12, 1};
        memset(p.digest, 0xAA, sizeof p.digest);
        p.product = {reinterpret_cast<const uint8_t *>(r.product), strlen(r.product)};
        p.edition = {reinterpret_cast<const uint8_t *>(r.edition), strlen(r.edition)};
        p.address = {reinterpret_cast<const uint8_t *>("a@b.example"), 11};
        uint8_t blob[key_max_blob_bytes];
        size_t n = 0;
        ASSERT_TRUE(encode_key_payload(&p, blob, sizeof blob, &n));
        ASSERT_TRUE(sign_payload(key, blob, n, blob + n));
        char text[key_max_text_bytes];
        size_t text_length = 0;
        ASSERT_TRUE(
            format_key_text(blob, n + key_signature_bytes, text, sizeof text, &text_length));
        const kv_key_result result = check(std::string(text, text_length), machine{});
        EXPECT_EQ(result.status, r.status) << r.product << "/" << r.edition;
        // The product name is reported even when the verdict refuses it; the row with a trailing
        // blank shows that names are compared exactly.
        EXPECT_STREQ(result.product, r.product);
    }
}

// A key's text with one change, and what the checker calls it.
TEST_F(issuer, altered_texts) {
    const std::string text = issue(machine{});
    // Start of the Base64 body: the character after the line that follows the "Machine: " note.
    const size_t body = text.find('\n', text.find("\nMachine: ") + 1) + 1;
    const size_t footer = text.find("-----END");
    // Works on a copy each time, so every row changes the issued text in only one place.
    auto replaced = [&](size_t at, size_t n, const std::string &with) {
        std::string t = text;
        return t.replace(at, n, with);
    };
    // The payload's bytes with the address's first letter changed, written as a good text.
    uint8_t blob[key_max_blob_bytes];
    size_t n = 0;
    // blob receives the payload followed by its signature, so blob[n - 1] is the signature's last
    // byte.
    ASSERT_EQ(read_key_text(text.data(), text.size(), blob, sizeof blob, &n), KV_KEY_VALID);
    const std::string blob_text(reinterpret_cast<char *>(blob), n);
    // The address's offset in the raw payload bytes, which rewritten flips with XOR.
    const size_t address = blob_text.find("anna.berg");
    ASSERT_NE(address, std::string::npos);
    // Written here, not by format_key_text, which refuses a payload it cannot read.
    auto rewritten = [&](size_t at, uint8_t x) {
        // Re-encodes the changed bytes without padding, k bytes to k + 1 characters (3 to 4, 2 to
        // 3, 1 to 2), all on one line. The rows expect the checker to read this far and give bad
        // signature or damaged.
        uint8_t copy[key_max_blob_bytes];
        memcpy(copy, blob, n);
        copy[at] ^= x;
        static constexpr char alphabet[] =
            "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
        std::string b64;
        for (size_t i = 0; i < n; i += 3) {
            const size_t k = std::min<size_t>(3, n - i);
            uint32_t g = copy[i] << 16 | (k > 1 ? copy[i + 1] << 8 : 0) | (k > 2 ? copy[i + 2] : 0);
            for (size_t c = 0; c <= k; ++c) {
                b64 += alphabet[(g >> (18 - 6 * c)) & 63];
            }
        }
        return text.substr(0, body) + b64 + "\n" + text.substr(footer);
    };
    // Some character that differs from the one at body + 10, whatever that happens to be.
    const char body_char = text[body + 10];
    const std::string other_char(1, body_char == 'A' ? 'B' : 'A');
    std::string crlf;
    // Every '\n', the last one included, becomes CR LF.
    for (const char c : text) {
        crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
    }
    std::string indented;
    // Four blanks before each line, as a mail client puts in front of quoted text.
    for (size_t i = 0; i < text.size(); ++i) {
        indented += (i == 0 || text[i - 1] == '\n') && i < text.size() ? "    " : "";
        indented += text[i];
    }
    // The end of the body's first line, so the "line left out" row drops exactly that line and its
    // newline.
    const size_t second_line_end = text.find('\n', body + 1);

    struct {
        const char *why;
        std::string text;
        int status;
    } rows[] = {
        {"as issued", text, KV_KEY_VALID},
        {"inside an e-mail", "Dear customer,\n\nyour key:\n\n" + text + "\nRegards\n",
         KV_KEY_VALID},
        {"CR LF line ends", crlf, KV_KEY_VALID},
        {"indented, as a mail client quotes", indented, KV_KEY_VALID},
        {"without its notes", replaced(text.find("\nKey: "), body - 1 - text.find("\nKey: "), ""),
         KV_KEY_VALID},
        {"an address letter changed, text rewritten", rewritten(address, 0x01),
         KV_KEY_BAD_SIGNATURE},
        {"a signature bit flipped", rewritten(n - 1, 0x80), KV_KEY_BAD_SIGNATURE},
        {"one Base64 character changed", replaced(body + 10, 1, other_char), KV_KEY_BAD_SIGNATURE},
        {"the payload length changed", rewritten(5, 0x01), KV_KEY_DAMAGED},
        {"the format version changed", rewritten(3, 0x02), KV_KEY_DAMAGED},
        {"a character outside the alphabet", replaced(body + 3, 1, "+"), KV_KEY_DAMAGED},
        {"a line left out", replaced(body, second_line_end + 1 - body, ""), KV_KEY_DAMAGED},
        {"no last line", text.substr(0, footer), KV_KEY_DAMAGED},
        {"the last line of the other kind",
         replaced(footer, std::string("-----END PRODUCT KEY-----").size(),
                  "-----END EVALUATION KEY-----"),
         KV_KEY_DAMAGED},
        {"the first line of the other kind",
         replaced(0, std::string("-----BEGIN PRODUCT KEY-----").size(),
                  "-----BEGIN EVALUATION KEY-----")
             .replace(text.find("-----END") + 3, std::string("-----END PRODUCT KEY-----").size(),
                      "-----END EVALUATION KEY-----"),
         KV_KEY_DAMAGED},
        {"one character more (a length no bytes have)", replaced(footer - 1, 0, "A"),
         KV_KEY_DAMAGED},
        {"nothing between the lines", "-----BEGIN PRODUCT KEY-----\n-----END PRODUCT KEY-----\n",
         KV_KEY_DAMAGED},
        {"no first line", text.substr(text.find('\n') + 1), KV_KEY_NOT_A_KEY},
        {"a mail without a key", "Dear customer,\nthe key follows.\n", KV_KEY_NOT_A_KEY},
        {"a first line with something in front", "> " + text, KV_KEY_NOT_A_KEY},
    };
    // The rows show that the checker tolerates mail around the key, CR LF line ends, indentation
    // and missing notes, but gives bad signature for changed bytes and damaged for structure it
    // cannot read. Without a first line it reports not a key. "The first line of the other kind"
    // finds END three characters later than in the original, because "EVALUATION" is three letters
    // longer than "PRODUCT".
    for (const auto &r : rows) {
        const kv_key_result result = check(r.text, machine{});
        EXPECT_EQ(result.status, r.status)
            << r.why << ": " << kv_key_status_name(result.status) << "\n"
            << r.text;
        // A refused key shows none of its features.
        if (r.status != KV_KEY_VALID) {
            EXPECT_EQ(result.feature_count, 0u) << r.why << ": nothing of the key is shown";
        }
    }
}

TEST_F(issuer, another_verifying_key_is_a_bad_signature) {
    // Only the first byte is 9 and the rest are zero: a different signing key whose public half
    // cannot verify the test key's signature.
    const uint8_t other_seed[32] = {9};
    signing_key other;
    ASSERT_TRUE(signing_key_from_seed(other_seed, &other));
    const std::string text = issue(machine{});
    const std::vector<uint16_t> record = units_of(record_of(machine{}));
    kv_key_result r;
    EXPECT_EQ(kv_key_check(text.data(), text.size(), record.data(), record.size(),
                           other.public_key().data(), {2026, 12, 17}, &r),
              KV_KEY_BAD_SIGNATURE);
}

// Inputs the call refuses before reading them, each length at its bound.
TEST_F(issuer, arguments_out_of_range) {
    const std::string text = issue(machine{});
    std::vector<uint16_t> record = units_of(record_of(machine{}));
    // The record is padded with zeros past the buffer size, so the same data can be passed at the
    // limit and one unit over it.
    record.resize(KV_REQUEST_BUFFER_UNITS + 1, 0);
    const uint8_t *pk = key.public_key().data();
    const kv_key_date today{2026, 12, 17};
    // Newlines pad the mail to exactly KV_KEY_MAX_TEXT_BYTES; too_long is one byte more.
    const std::string long_mail = text + std::string(KV_KEY_MAX_TEXT_BYTES - text.size(), '\n');
    const std::string too_long = long_mail + "\n";
    struct {
        const char *why;
        const char *text;
        size_t text_length;
        const uint16_t *record;
        size_t units;
        const uint8_t *key;
        kv_key_date today;
        int status;
    } rows[] = {
        {"all good, the record with its zero fill", text.data(), text.size(), record.data(),
         KV_REQUEST_BUFFER_UNITS, pk, today, KV_KEY_VALID},
        {"a text of the longest length", long_mail.data(), long_mail.size(), record.data(),
         KV_REQUEST_BUFFER_UNITS, pk, today, KV_KEY_VALID},
        {"a text one byte longer", too_long.data(), too_long.size(), record.data(),
         KV_REQUEST_BUFFER_UNITS, pk, today, KV_KEY_BAD_ARGUMENT},
        {"no text", nullptr, 10, record.data(), 100, pk, today, KV_KEY_BAD_ARGUMENT},
        {"an empty text", text.data(), 0, record.data(), 100, pk, today, KV_KEY_BAD_ARGUMENT},
        {"no record", text.data(), text.size(), nullptr, 100, pk, today, KV_KEY_BAD_ARGUMENT},
        {"an empty record", text.data(), text.size(), record.data(), 0, pk, today,
         KV_KEY_BAD_ARGUMENT},
        {"a record longer than its buffer", text.data(), text.size(), record.data(),
         KV_REQUEST_BUFFER_UNITS + 1, pk, today, KV_KEY_BAD_ARGUMENT},
        {"no verifying key", text.data(), text.size(), record.data(), 100, nullptr, today,
         KV_KEY_BAD_ARGUMENT},
        {"30 February",
         text.data(),
         text.size(),
         record.data(),
         100,
         pk,
         {2026, 2, 30},
         KV_KEY_BAD_ARGUMENT},
        {"month 0",
         text.data(),
         text.size(),
         record.data(),
         100,
         pk,
         {2026, 0, 1},
         KV_KEY_BAD_ARGUMENT},
        {"1969",
         text.data(),
         text.size(),
         record.data(),
         100,
         pk,
         {1969, 12, 31},
         KV_KEY_BAD_ARGUMENT},
        {"a record cut short matches nothing", text.data(), text.size(), record.data(), 100, pk,
         today, KV_KEY_OTHER_MACHINE},
    };
    // In each row only the argument under test is wrong; the others stay within range. Passing 100
    // units is a valid length that cuts the record short, which is why the last row reaches a
    // verdict, other machine, instead of a refusal.
    for (const auto &r : rows) {
        kv_key_result result;
        EXPECT_EQ(kv_key_check(r.text, r.text_length, r.record, r.units, r.key, r.today, &result),
                  r.status)
            << r.why;
    }
    // A null result pointer is refused as well.
    EXPECT_EQ(kv_key_check(text.data(), text.size(), record.data(), 100, pk, today, nullptr),
              KV_KEY_BAD_ARGUMENT);
}

// What the issuer refuses to put in a key.
TEST_F(issuer, orders_a_key_cannot_hold) {
    // This order is issued first to show it is good, so each row's refusal comes from its one
    // change alone.
    key_order good;
    good.request_record = record_of(machine{});
    good.address = "anna.berg@example.com";
    good.issued = {2026, 12, 1};
    struct {
        const char *why;
        void (*change)(key_order *);
    } rows[] = {
        {"a record that does not split", [](key_order *o) { o->request_record += "#"; }},
        {"a record without a digest",
         [](key_order *o) { o->request_record.replace(14, 64, std::string(64, 'g')); }},
        {"a feature name with a blank", [](key_order *o) { o->features = {"two words"}; }},
        {"a feature name of 33 letters",
         [](key_order *o) { o->features = {std::string(33, 'f')}; }},
        {"17 features", [](key_order *o) { o->features.assign(17, "f"); }},
        {"no address", [](key_order *o) { o->address.clear(); }},
        {"an address of 255 bytes", [](key_order *o) { o->address.assign(255, 'a'); }},
        {"a line feed in the address", [](key_order *o) { o->address = "a@b.example\nBcc: x"; }},
        {"a product key with a last day",
         [](key_order *o) {
             // A product key may not carry a last day.
             o->last_day = utc_date{2027, 1, 1};
         }},
        {"an evaluation key ending before its issue",
         [](key_order *o) {
             o->kind = KV_KEY_KIND_EVALUATION;
             // A last day that falls before the issue day, 1 December, is refused.
             o->last_day = utc_date{2026, 11, 30};
         }},
    };
    issued_key out;
    std::string error;
    // The same key and output are reused; error is cleared before each row so that each refusal
    // must write its own message.
    ASSERT_TRUE(issue_key(good, key, &out, &error)) << error;
    for (const auto &r : rows) {
        key_order order = good;
        r.change(&order);
        error.clear();
        EXPECT_FALSE(issue_key(order, key, &out, &error)) << r.why;
        EXPECT_FALSE(error.empty()) << r.why;
    }
    // The longest address and feature list that fit.
    good.address.assign(KV_KEY_MAX_ADDRESS_BYTES, 'a');
    good.features.assign(KV_KEY_MAX_FEATURES, std::string(KV_KEY_MAX_NAME_BYTES, 'f'));
    ASSERT_TRUE(issue_key(good, key, &out, &error)) << error;
    EXPECT_EQ(check(out.text, machine{}).status, KV_KEY_VALID);
}

// Non-ASCII identifiers are compared as the UTF-8 the service stores.
TEST_F(issuer, identifiers_compare_as_stored_text) {
    machine m;
    // Two- and three-byte UTF-8 in the board serial, which units_of turns into 0xFC and 0x20AC.
    m.board = "Gr\xc3\xbcn-\xe2\x82\xac-42"; // "Grün-€-42"
    m.digest = digest_a;
    const std::string text = issue(m);
    machine moved = m;
    moved.digest = digest_b;
    EXPECT_EQ(check(text, moved).status, KV_KEY_VALID);
    // "Grun" no longer matches "Grün": identifiers are compared as stored text, with no folding of
    // letters. Only the UUID still agrees.
    moved.board = "Grun-\xe2\x82\xac-42";
    moved.firmware = "X";
    const kv_key_result r = check(text, moved);
    EXPECT_EQ(r.status, KV_KEY_OTHER_MACHINE);
    EXPECT_EQ(r.differing_fields,
              KV_KEY_FIELD_DIGEST | KV_KEY_FIELD_BOARD_SERIAL | KV_KEY_FIELD_FIRMWARE_SERIAL);
}

// The call as a C caller makes it (kv_key_c_header.c): a text without a key.
TEST(key_format, called_from_c) {
    // The C caller passes a text without a key and gets not a key.
    EXPECT_EQ(kv_key_c_header_status(), KV_KEY_NOT_A_KEY);
}

// Pins the encoded payload byte by byte, then checks that decoding round-trips and that cut,
// lengthened and reordered encodings are refused.
TEST(key_format, payload_round_trip_and_layout) {
    key_payload p{};
    p.kind = KV_KEY_KIND_EVALUATION;
    for (size_t i = 0; i < KV_KEY_ID_BYTES; ++i) {
        // Key identifier bytes 0xF0 to 0xFF, easy to spot in the hex.
        p.key_id[i] = static_cast<uint8_t>(0xF0 + i);
    }
    p.issued = {2026, 2, 28};
    p.last_day = {2028, 2, 29};
    memset(p.digest, 0x5A, sizeof p.digest);
    const std::string product = "P", edition = "E", address = "x@y", feature = "f";
    const std::string board = "B", firmware = "FW";
    p.product = {reinterpret_cast<const uint8_t *>(product.data()), product.size()};
    p.edition = {reinterpret_cast<const uint8_t *>(edition.data()), edition.size()};
    p.address = {reinterpret_cast<const uint8_t *>(address.data()), address.size()};
    p.feature_count = 1;
    p.features[0] = {reinterpret_cast<const uint8_t *>(feature.data()), feature.size()};
    // Only slots 1 and 2 are set, so slot 0 must come back empty.
    p.identifiers[1] = {reinterpret_cast<const uint8_t *>(board.data()), board.size()};
    p.identifiers[2] = {reinterpret_cast<const uint8_t *>(firmware.data()), firmware.size()};
    uint8_t out[key_max_payload_bytes];
    size_t n = 0;
    ASSERT_TRUE(encode_key_payload(&p, out, sizeof out, &n));
    // The layout of key_format.h, byte by byte.
    std::string digest_hex;
    for (int i = 0; i < 32; ++i) {
        digest_hex += "5a";
    }
    // The groups follow the fields in the order set above. First come four leading bytes, the
    // fourth being the format version. Next are the payload's length in two bytes (0x0052 = 82,
    // the whole encoding), the kind, the 16-byte identifier, and each date as a two-byte year,
    // then month and day (0x07EA 02 1C is 2026-02-28). Then the digest, the length-prefixed
    // product, edition and address, the feature count and feature, and finally an identifier count
    // of 2 followed by tag, length and bytes per set slot, with tags 2 and 3 for slots 1 and 2.
    const std::string expected = "4b564b01"
                                 "0052"
                                 "02"
                                 "f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff"
                                 "07ea021c"
                                 "07ec021d" +
                                 digest_hex +
                                 "0150"
                                 "0145"
                                 "03784079"
                                 "01"
                                 "0166"
                                 "02"
                                 "020142"
                                 "03024657";
    EXPECT_EQ(to_hex(out, n), expected);
    key_payload back{};
    ASSERT_TRUE(decode_key_payload(out, n, &back));
    EXPECT_EQ(back.kind, p.kind);
    EXPECT_EQ(back.last_day.day, 29);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(back.identifiers[2].data),
                          back.identifiers[2].length),
              "FW");
    EXPECT_EQ(back.identifiers[0].length, 0u);
    // Every shorter prefix, and one byte more, fail.
    for (size_t k = 0; k < n; ++k) {
        EXPECT_FALSE(decode_key_payload(out, k, &back)) << k;
    }
    // One trailing byte makes the input longer than its length field says, so decoding fails.
    out[n] = 0;
    EXPECT_FALSE(decode_key_payload(out, n + 1, &back));
    // Identifiers out of order.
    out[n - 7] = 3;
    out[n - 4] = 2;
    EXPECT_FALSE(decode_key_payload(out, n, &back));
}

} // namespace
