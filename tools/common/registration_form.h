// The registration service's judgement of one POST body: parses the five-field form strictly,
// opens both sealed records under the key of the request's UTC date or of the day before,
// checks every field, and gives the verdict of the reply table. Pure: no clock, no storage,
// no output; the service adds those.
#ifndef KV_TOOLS_REGISTRATION_FORM_H
#define KV_TOOLS_REGISTRATION_FORM_H

#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>

#include "enrol/registration_verdict.h"
#include "record_checks.h"
#include "sealed_area.h"
#include "utc_dates.h"

// The reply body for a verdict (the program's kv_registration_verdict): its text in
// enrol/verdict_names.h, "-1" for a verdict the service does not answer.
const char *verdict_text(int verdict);

// The five form values after percent-decoding.
struct registration_form {
    std::string req;
    std::string email;
    std::string marketing;
    std::string len_request;
    std::string len_marketing;
};

// The longest e-mail value taken, in bytes after decoding.
constexpr size_t form_email_max_bytes = 255;

// The largest body the program sends: both Base64 texts whole, the longest address with every
// byte percent-encoded, and the two length values at their longest.
constexpr size_t form_largest_body_bytes = (sizeof "req=" - 1) + KV_REQUEST_BASE64_CHARS +
                                           (sizeof "&email=" - 1) + 3 * form_email_max_bytes +
                                           (sizeof "&marketing=" - 1) + KV_MARKETING_BASE64_CHARS +
                                           (sizeof "&len_request=" - 1) + length_value_max_digits +
                                           (sizeof "&len_marketing=" - 1) + length_value_max_digits;

// Parses an application/x-www-form-urlencoded body that holds exactly the fields "req",
// "email", "marketing", "len_request" and "len_marketing", each once, in any order, and nothing
// else. Values are percent-decoded ("%XX" with two hex digits; "+" is a blank). Returns null on
// success, or a short static reason.
const char *parse_registration_form(std::string_view body, registration_form *out);

// Whether address is one a business can be reached at: one "@", a local part of 1 to 64
// characters of RFC 5322 atext and single inner dots, and a domain of at least two labels of
// letters, digits and inner hyphens (1 to 63 each, 253 in all) whose last label is letters.
// The whole address is 254 bytes at most and ASCII only.
bool is_plausible_business_address(std::string_view address);

// Whether the address's domain is one of the build's free-mail domains (the program's list),
// compared whole and without regard to case (domains are case-insensitive, so "@GMAIL.COM"
// is the same service as "@gmail.com").
bool is_free_mail_domain(std::string_view address);

// What the service makes of one body.
struct registration_judgement {
    int verdict;
    const char *reason;    // static; null for verdicts 1 and -3
    bool records_valid;    // both records opened and checked (the content below is set)
    utc_date sealing_date; // the date whose key opened the records
    std::string email;     // as sent (only set when records_valid)
    std::string hardware_digest;
    std::string request_utf8;   // the request record as UTF-8
    std::string marketing_utf8; // the marketing record as UTF-8
    uint8_t content_digest[32]; // SHA-256 of the five decoded values: the same request again
                                // (a replay) has the same digest
};

// Judges body as received at the clock reading now. Returns false only when OpenSSL or the
// heap fails (then no verdict can be given); *out is set otherwise.
bool judge_registration(std::string_view body, time_t now, registration_judgement *out);

#endif
