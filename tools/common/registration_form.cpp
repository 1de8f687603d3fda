/*
 * Judges one registration POST body by running a fixed pipeline. The pipeline parses the form
 * strictly, decodes both Base64 areas, picks the sealing key of today or the day before by testing
 * the request's first block, opens both records, checks their state, splits and checks their
 * fields, and finally classifies the e-mail address. Every failed check goes through reject(),
 * which marks the judgement malformed and empties its content, so records_valid and the strings
 * always agree. A false return is kept for failures of OpenSSL, key making, decryption or
 * conversion; every rejection returns true with a verdict.
 */
#include "registration_form.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include "ascii_text.h"
#include "enrol/verdict_names.h"
#include "form_decoding.h"
#include "seal/base64.h"
#include "text_output.h"

namespace {

constexpr std::string_view pending_email = KV_PENDING_EMAIL;
// The order here is the order of the values arrays in parse_registration_form and sha256_of_form:
// name i is stored in values[i], so reordering one list without the others stores fields in the
// wrong member and changes the digest.
constexpr const char *field_names[5] = {"req", "email", "marketing", "len_request",
                                        "len_marketing"};
// Index into request_fields of the digest field, which is copied out as the judgement's
// hardware_digest.
constexpr size_t hardware_digest_field = find_record_field("hardware_digest")->index;

// The program's free-mail domain list ("@domain" entries), from the same build setting.
constexpr const char *free_mail_domains[] = {
#include "free_mail_domains.inc"
};

bool is_atext(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
           strchr("!#$%&'*+/=?^_`{|}~-", c) != nullptr;
}

bool is_letter(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

// Decodes exactly want bytes of canonical URL-safe Base64 with the program's decoder.
bool decode_area(const std::string &text, size_t want, uint8_t *out) {
    // The canonical test runs first, so padding, length and unused trailing bits are fixed before
    // the decoder runs. For 1024 bytes: 342 groups, so 1368 characters, the last two being "=".
    return is_canonical_base64url(text, want) && decode_base64_area(text, out, want);
}

bool sha256_of_form(const registration_form &form, uint8_t digest[32]) {
    EVP_MD_CTX *ctx = EVP_MD_CTX_new();
    if (ctx == nullptr) {
        return false;
    }
    const std::string *values[5] = {&form.req, &form.email, &form.marketing, &form.len_request,
                                    &form.len_marketing};
    bool ok = EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) == 1;
    // Hashing the terminating NUL keeps boundaries: req "ab", email "c" hashes "ab\0c\0…", unlike
    // req "a", email "bc", which hashes "a\0bc\0…".
    for (const std::string *value : values) {
        // Each value with its terminator, so that no two forms hash the same text.
        ok = ok && EVP_DigestUpdate(ctx, value->c_str(), value->size() + 1) == 1;
    }
    unsigned int n = 0;
    // The chained ok skips later steps after any failure, and the context is freed on every path
    // once created.
    ok = ok && EVP_DigestFinal_ex(ctx, digest, &n) == 1 && n == 32;
    EVP_MD_CTX_free(ctx);
    return ok;
}

const char *state_reason(record_state state, bool request) {
    switch (state) {
    case record_state::whole:
        return nullptr;
    case record_state::incomplete:
        return request ? "request record longer than its area"
                       : "marketing record longer than its area";
    case record_state::bad_length:
        return request ? "request length" : "marketing length";
    case record_state::bad_content:
        return request ? "request record does not match its length"
                       : "marketing record does not match its length";
    }
    // Reached only for a value outside the enumeration.
    return "record";
}

// Leaves sealing_date and content_digest alone; judge_registration resets those itself before its
// first reject.
void reject(registration_judgement *out, const char *reason) {
    out->verdict = KV_VERDICT_MALFORMED;
    out->reason = reason;
    out->records_valid = false;
    out->email.clear();
    out->hardware_digest.clear();
    out->request_utf8.clear();
    out->marketing_utf8.clear();
}

} // namespace

const char *verdict_text(int verdict) {
    const verdict_names *names = find_verdict_names(verdict);
    // A verdict with no entry falls back to the malformed verdict's reply.
    return (names != nullptr ? names : find_verdict_names(KV_VERDICT_MALFORMED))->reply;
}

const char *parse_registration_form(std::string_view body, registration_form *out) {
    std::string *values[5] = {&out->req, &out->email, &out->marketing, &out->len_request,
                              &out->len_marketing};
    bool seen[5] = {};
    int fields = 0;
    const char *refusal = nullptr;
    // Each pair is matched to its slot; the lambda records why it refuses and returns false.
    const form_walk walk =
        walk_form_pairs(body, [&](std::string_view name, std::string_view value) {
            int index = -1;
            for (int i = 0; i < 5; ++i) {
                if (name == field_names[i]) {
                    index = i;
                }
            }
            if (index < 0) {
                refusal = "unknown form field";
                return false;
            }
            // Because repeats are refused, fields counts distinct names, so fields == 5 means
            // every name arrived exactly once.
            if (seen[index]) {
                refusal = "repeated form field";
                return false;
            }
            seen[index] = true;
            if (!percent_decode(value, true, values[index])) {
                refusal = "bad percent-encoding";
                return false;
            }
            ++fields;
            return true;
        });
    // A valueless pair is reported before any refusal the lambda recorded.
    if (walk == form_walk::pair_without_value) {
        return "form field without a value";
    }
    if (refusal != nullptr) {
        return refusal;
    }
    if (fields != 5) {
        return "missing form field";
    }
    // The other values are bounded later by the Base64 and length checks; only the e-mail is
    // copied out as sent.
    if (out->email.size() > form_email_max_bytes || out->email.find('\0') != std::string::npos) {
        return "email value";
    }
    return nullptr;
}

bool is_plausible_business_address(std::string_view address) {
    if (address.size() > 254) {
        return false;
    }
    const size_t at = address.find('@');
    if (at == std::string_view::npos || address.find('@', at + 1) != std::string_view::npos) {
        return false;
    }
    const std::string_view local = address.substr(0, at);
    const std::string_view domain = address.substr(at + 1);
    if (local.empty() || local.size() > 64 || local.front() == '.' || local.back() == '.' ||
        local.find("..") != std::string_view::npos) {
        return false;
    }
    // atext and the label characters are ASCII, so any byte of 128 or more fails here or in the
    // label loop.
    if (!std::all_of(local.begin(), local.end(), [](char c) { return c == '.' || is_atext(c); })) {
        return false;
    }
    if (domain.empty() || domain.size() > 253) {
        return false;
    }
    size_t labels = 0;
    size_t start = 0;
    std::string_view last;
    // Using <= lets a trailing dot yield a last empty label: "a.b." gives "a", "b", "" and fails.
    // The loop ends when end reaches the size and start becomes size + 1.
    while (start <= domain.size()) {
        size_t end = domain.find('.', start);
        if (end == std::string_view::npos) {
            end = domain.size();
        }
        const std::string_view label = domain.substr(start, end - start);
        if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') {
            return false;
        }
        if (!std::all_of(label.begin(), label.end(), [](char c) {
                return is_letter(c) || (c >= '0' && c <= '9') || c == '-';
            })) {
            return false;
        }
        ++labels;
        last = label;
        start = end + 1;
    }
    if (labels < 2 || last.size() < 2) {
        return false;
    }
    return std::all_of(last.begin(), last.end(), is_letter);
}

bool is_free_mail_domain(std::string_view address) {
    const size_t at = address.rfind('@');
    if (at == std::string_view::npos) {
        return false;
    }
    const std::string_view domain = address.substr(at);
    for (const char *entry : free_mail_domains) {
        const std::string_view listed = entry;
        if (listed.size() != domain.size()) {
            continue;
        }
        bool same = true;
        for (size_t i = 0; i < listed.size(); ++i) {
            same = same && ascii_lower(listed[i]) == ascii_lower(domain[i]);
        }
        if (same) {
            return true;
        }
    }
    return false;
}

bool judge_registration(std::string_view body, time_t now, registration_judgement *out) {
    // Every field gets a defined value before any early return.
    reject(out, nullptr);
    memset(out->content_digest, 0, sizeof out->content_digest);
    out->sealing_date = {};

    registration_form form;
    if (const char *problem = parse_registration_form(body, &form)) {
        reject(out, problem);
        return true;
    }
    uint32_t request_bytes = 0;
    uint32_t marketing_bytes = 0;
    // Both lengths must parse before either area is opened, since the claimed request length
    // decides which key opens it.
    if (!parse_length_value(form.len_request, &request_bytes) ||
        !parse_length_value(form.len_marketing, &marketing_bytes)) {
        reject(out, "length value");
        return true;
    }
    std::array<uint8_t, KV_REQUEST_AREA_BYTES> request{};
    std::array<uint8_t, KV_MARKETING_AREA_BYTES> marketing{};
    if (!decode_area(form.req, request.size(), request.data())) {
        reject(out, "req is not the Base64 of a 1024-byte area");
        return true;
    }
    if (!decode_area(form.marketing, marketing.size(), marketing.data())) {
        reject(out, "marketing is not the Base64 of a 512-byte area");
        return true;
    }

    // A run seals under the key of its start date; a request sealed just before midnight
    // arrives on the next date.
    const utc_date today = utc_date_of(now);
    // Today's key is tried before yesterday's; the first that opens the request fixes sealing_date
    // for both records.
    const utc_date dates[2] = {today, previous_utc_date(today)};
    char key[KV_SEALING_KEY_CHARS + 1] = {};
    bool opened = false;
    for (const utc_date date : dates) {
        // Failing to make a key is an internal failure, not a verdict.
        if (!make_sealing_key_for(date, key)) {
            return false;
        }
        if (key_opens_request(request.data(), request_bytes, key)) {
            out->sealing_date = date;
            opened = true;
            break;
        }
    }
    if (!opened) {
        // The key is cleared from the stack on both the rejection path and after opening.
        OPENSSL_cleanse(key, sizeof key);
        reject(out, "no key of the request's date or the day before opens it");
        return true;
    }
    opened_record request_record{};
    opened_record marketing_record{};
    // The whole area is carried, so carried and area sizes are equal; the marketing record is
    // opened only if the request opened. False here is a decryption failure, hence no verdict.
    const bool decrypted = open_sealed_record(request.data(), request.size(), request.size(),
                                              request_bytes, key, &request_record) &&
                           open_sealed_record(marketing.data(), marketing.size(), marketing.size(),
                                              marketing_bytes, key, &marketing_record);
    OPENSSL_cleanse(key, sizeof key);
    if (!decrypted) {
        return false;
    }
    // State is checked before splitting, so only whole records reach the field checks.
    if (const char *problem = state_reason(request_record.state, true)) {
        reject(out, problem);
        return true;
    }
    if (const char *problem = state_reason(marketing_record.state, false)) {
        reject(out, problem);
        return true;
    }
    request_fields request_parts{};
    marketing_fields marketing_parts{};
    if (!split_request_record(request_record.units, &request_parts)) {
        reject(out, "request record separators");
        return true;
    }
    if (!split_marketing_record(marketing_record.units, &marketing_parts)) {
        reject(out, "marketing record separators");
        return true;
    }
    if (const char *problem = check_request_fields(request_parts)) {
        reject(out, problem);
        return true;
    }
    if (const char *problem = check_marketing_fields(marketing_parts, out->sealing_date)) {
        reject(out, problem);
        return true;
    }

    // The pending value skips the address checks and leaves reason null; a free-mail address keeps
    // records_valid but gets its own verdict.
    if (form.email == pending_email) {
        out->verdict = KV_VERDICT_WAIT_FOR_EMAIL;
    } else if (!is_plausible_business_address(form.email)) {
        reject(out, "email address");
        return true;
    } else if (is_free_mail_domain(form.email)) {
        out->verdict = KV_VERDICT_FREE_MAIL;
        out->reason = "free-mail address";
    } else {
        out->verdict = KV_VERDICT_ACCEPTED;
    }
    // Conversions come last; on failure the function returns false with records_valid still false
    // from the opening reset.
    if (!utf8_of_utf16(request_record.units, &out->request_utf8) ||
        !utf8_of_utf16(marketing_record.units, &out->marketing_utf8) ||
        !utf8_of_utf16(request_parts.field[hardware_digest_field], &out->hardware_digest) ||
        !sha256_of_form(form, out->content_digest)) {
        return false;
    }
    // The e-mail is copied only here, so a rejected judgement never carries it.
    out->email = form.email;
    out->records_valid = true;
    return true;
}
