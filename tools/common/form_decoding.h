// The application/x-www-form-urlencoded decoding that the registration service's form parser and
// the HTTPS test peer share: the walk over the name=value pairs and the percent-decoding. Each
// caller keeps its own rules on top: the service takes five known fields once each and compares
// the names as sent, the peer records every field, names decoded, in the order sent.
// Header-only, so that the peer takes it without the tools' library.
#ifndef KV_TOOLS_FORM_DECODING_H
#define KV_TOOLS_FORM_DECODING_H

#include <algorithm>
#include <string>
#include <string_view>

#include "ascii_text.h"

// Percent-decodes text into *out ("%XX" with two hex digits), with "+" as a blank when
// plus_is_blank. False for a "%" without two hex digits after it.
inline bool percent_decode(std::string_view text, bool plus_is_blank, std::string *out) {
    out->clear();
    out->reserve(text.size());
    size_t i = 0;
    while (i < text.size()) {
        // Each run without an escape is copied whole (a form's Base64 values are one run).
        size_t run_end = i;
        while (run_end < text.size() && text[run_end] != '%' &&
               !(plus_is_blank && text[run_end] == '+')) {
            ++run_end;
        }
        out->append(text.data() + i, run_end - i);
        if (run_end == text.size()) {
            break;
        }
        if (text[run_end] == '+') {
            out->push_back(' ');
            i = run_end + 1;
            continue;
        }
        if (run_end + 2 >= text.size()) {
            return false;
        }
        const int high = hex_digit_value(text[run_end + 1]);
        const int low = hex_digit_value(text[run_end + 2]);
        if (high < 0 || low < 0) {
            return false;
        }
        out->push_back(static_cast<char>(high * 16 + low));
        i = run_end + 3;
    }
    return true;
}

enum class form_walk { done, pair_without_value, stopped };

// Hands each "&"-separated pair of body to on_pair(name, value), in order, both still encoded,
// until on_pair returns false (stopped). A pair without "=" ends the walk (pair_without_value);
// an empty body is one empty pair, and so is the piece after a trailing "&".
template <typename on_pair_fn>
form_walk walk_form_pairs(std::string_view body, on_pair_fn &&on_pair) {
    size_t start = 0;
    while (true) {
        const size_t end = std::min(body.find('&', start), body.size());
        const std::string_view pair = body.substr(start, end - start);
        const size_t equals = pair.find('=');
        if (equals == std::string_view::npos) {
            return form_walk::pair_without_value;
        }
        if (!on_pair(pair.substr(0, equals), pair.substr(equals + 1))) {
            return form_walk::stopped;
        }
        if (end == body.size()) {
            return form_walk::done;
        }
        start = end + 1;
    }
}

#endif
