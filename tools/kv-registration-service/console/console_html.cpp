/*
 * Turns console values into output text: HTML-escaped text, optionally cut to a byte budget,
 * digest links, counts, memory sizes, verdict names, an SVG day chart and CSV fields. Text
 * escaping decodes UTF-8 one character at a time. The five markup characters become references,
 * characters that hide or reorder text and malformed bytes become visible escapes in a marked
 * span, and every other character is copied as its own bytes. The chart is one string built from
 * fixed layout constants, with every coordinate printed to one decimal.
 */
#include "console_html.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <iterator>
#include <numeric>

#include "text_output.h"

namespace {

// The text goes in as it is, not escaped; the callers here pass only escape sequences they format
// themselves.
void append_escaped_marker(std::string *out, std::string_view text) {
    *out += "<span class=\"escaped\">";
    *out += text;
    *out += "</span>";
}

// The chart's colours, by place in console_verdicts.
constexpr const char *verdict_colours[] = {"#2e7d32", "#c62828", "#ef6c00", "#546e7a"};
static_assert(std::size(verdict_colours) == service_verdict_count, "a colour for each verdict");

// One decimal for every chart coordinate: 760 becomes "760.0" and 18.346 becomes "18.3".
std::string number(double v) {
    char text[32];
    snprintf(text, sizeof text, "%.1f", v);
    return text;
}

// The smallest of 1, 2, 5 times a power of ten that is at least v (v >= 1).
int64_t nice_ceiling(int64_t v) {
    // Tries 1, 2 and 5 times step, then multiplies step by ten. For v = 37, step 1 finds nothing
    // and step 10 gives 50; v = 200 gives 200 exactly.
    int64_t step = 1;
    while (true) {
        const int64_t steps[] = {1, 2, 5};
        const auto *fits = std::find_if(std::begin(steps), std::end(steps),
                                        [&](int64_t m) { return m * step >= v; });
        if (fits != std::end(steps)) {
            return *fits * step;
        }
        step *= 10;
    }
}

// Appends one well-formed character, cp, whose UTF-8 form is bytes.
void append_html_character(std::string *out, char32_t cp, std::string_view bytes) {
    switch (cp) {
    case '&':
        *out += "&amp;";
        break;
    case '<':
        *out += "&lt;";
        break;
    case '>':
        *out += "&gt;";
        break;
    case '"':
        *out += "&quot;";
        break;
    case '\'':
        *out += "&#39;";
        break;
    default:
        if (is_escaped_in_output(cp)) {
            // The tools' one escaping of what could hide or reorder text.
            std::string escape;
            append_code_point_escape(escape, cp);
            append_escaped_marker(out, escape);
        } else {
            out->append(bytes);
        }
    }
}

// Appends text as append_html_text does while the HTML of the next character still fits in
// max_bytes of out's growth; the bytes of text written.
size_t append_html_text_within(std::string *out, std::string_view text, size_t max_bytes) {
    // max_bytes counts only what this call adds, measured from base, not the whole length of out.
    const size_t base = out->size();
    constexpr std::string_view replacement = "\xEF\xBF\xBD";
    for (size_t i = 0; i < text.size();) {
        const size_t start = i;
        const size_t before = out->size();
        const char32_t cp = next_utf8_code_point(text, &i);
        // The decoder returns U+FFFD both for a real, encoded U+FFFD and for malformed input. Only
        // when the bytes it consumed differ from that encoding is the input malformed; the byte at
        // start is then shown as \xNN.
        if (cp == 0xFFFD && text.substr(start, i - start) != replacement) {
            char byte[8];
            snprintf(byte, sizeof byte, "\\x%02X", static_cast<unsigned char>(text[start]));
            append_escaped_marker(out, byte);
        } else {
            append_html_character(out, cp, text.substr(start, i - start));
        }
        // The check runs after each character, so the character that overflows is removed again,
        // and start is returned as the count of text bytes written in full. For max_bytes 5 and
        // "a&b": "a" adds 1 and "&amp;" brings the total to 6, so out is cut back to "a" and 1 is
        // returned.
        if (out->size() - base > max_bytes) {
            out->resize(before);
            return start;
        }
    }
    return text.size();
}
} // namespace

void append_html_text(std::string *out, std::string_view text) {
    append_html_text_within(out, text, SIZE_MAX);
}

void append_html_text_bounded(std::string *out, std::string_view text, size_t max_bytes) {
    const size_t written = append_html_text_within(out, text, max_bytes);
    // The marker goes beyond max_bytes and counts the source bytes left out; "a&b" cut after "a"
    // reports 2.
    if (written < text.size()) {
        *out += "<span class=\"escaped\">&#8230; (" + std::to_string(text.size() - written) +
                " bytes more)</span>";
    }
}

std::string html_text(std::string_view text) {
    std::string out;
    append_html_text(&out, text);
    return out;
}

std::string short_digest_link(std::string_view digest) {
    if (digest.empty()) {
        return "";
    }
    std::string href;
    for (const char c : digest) {
        // A stored digest is lower-case hex; anything else is percent-encoded.
        if (isalnum(static_cast<unsigned char>(c)) != 0) {
            href.push_back(c);
        } else {
            char hex[4];
            snprintf(hex, sizeof hex, "%%%02X", static_cast<unsigned char>(c));
            href += hex;
        }
    }
    // The title carries the whole digest and the visible text its first short_digest_chars bytes,
    // both escaped; the href carries the percent-encoded form.
    return "<a class=\"digest\" href=\"/machine?digest=" + href + "\" title=\"" +
           html_text(digest) + "\">" + html_text(digest.substr(0, short_digest_chars)) + "</a>";
}

std::string count_of(int64_t n, std::string_view singular, std::string_view plural) {
    return std::to_string(n) + " " + std::string(n == 1 ? singular : plural);
}

std::string memory_html(std::string_view bytes) {
    // Only a non-empty run of at most 19 ASCII digits reaches stod, so the conversion always has a
    // plain number to read.
    if (bytes.empty() || bytes.size() > 19 ||
        bytes.find_first_not_of("0123456789") != std::string_view::npos) {
        return html_text(bytes);
    }
    // Divided by 2^30: 17045651456 bytes is 15.875 GiB, printed as "15.9 GiB".
    const double gib = std::stod(std::string(bytes)) / (1024.0 * 1024.0 * 1024.0);
    char text[64];
    snprintf(text, sizeof text, "%.1f GiB", gib);
    return std::string(text) + " <span class=\"note\">(" + std::string(bytes) + " bytes)</span>";
}

std::string verdict_name(int verdict) {
    const verdict_names *names = find_verdict_names(verdict);
    return names != nullptr ? names->label : std::to_string(verdict);
}

std::string render_day_chart(const std::vector<console_day> &days) {
    constexpr double width = 760;
    constexpr double height = 280;
    constexpr double left = 56;
    constexpr double right = 16;
    constexpr double top = 36;
    constexpr double bottom = 64;
    constexpr double plot_w = width - left - right;
    constexpr double plot_h = height - top - bottom;
    // The scale has to fit both the tallest stack (a day's verdict counts added up) and the
    // digests line, so most is the larger of the two over all days.
    int64_t most = 0;
    for (const console_day &d : days) {
        const int64_t total =
            std::accumulate(std::begin(d.by_verdict), std::end(d.by_verdict), int64_t{0});
        most = std::max({most, total, d.digests});
    }
    // The scale is at least 1, so y_of never divides by zero. A most of 37 gives a scale of 50;
    // days without registrations give 1.
    const int64_t scale = nice_ceiling(std::max<int64_t>(most, 1));
    const double slot = days.empty() ? plot_w : plot_w / static_cast<double>(days.size());
    // Each day gets an equal slot, and its bar takes 80% of that slot, centred. 30 days give slots
    // of 22.9 and bars of 18.3; the 0.5 floor keeps bars drawable when the list is very long.
    const double bar = std::max(slot * 0.8, 0.5);
    // Maps a count to SVG y, which grows downwards: 0 lands on the plot's bottom at 216 and scale
    // on its top at 36. With a scale of 50, a count of 25 lands at 126.
    auto y_of = [&](int64_t v) { return top + plot_h - plot_h * static_cast<double>(v) / scale; };

    std::string svg = "<svg xmlns=\"http://www.w3.org/2000/svg\" class=\"chart\" viewBox=\"0 0 " +
                      number(width) + " " + number(height) +
                      "\" role=\"img\" aria-labelledby=\"chart-title\">";
    svg += "<title id=\"chart-title\">Registrations per UTC day, by verdict</title>";
    svg += "<text x=\"" + number(left) +
           "\" y=\"20\" font-size=\"14\" fill=\"#222\">"
           "Registrations per UTC day, by verdict</text>";
    // The scale: 0, half and the top, with faint lines across.
    for (int64_t v : {int64_t{0}, scale / 2, scale}) {
        const std::string y = number(y_of(v));
        svg += "<line class=\"grid\" x1=\"" + number(left) + "\" x2=\"" + number(left + plot_w) +
               "\" y1=\"" + y + "\" y2=\"" + y + "\" stroke=\"#ddd\"/>";
        svg += "<text class=\"y-label\" x=\"" + number(left - 6) + "\" y=\"" + y +
               "\" font-size=\"11\" text-anchor=\"end\" dominant-baseline=\"middle\" "
               "fill=\"#444\">" +
               std::to_string(v) + "</text>";
    }
    for (size_t i = 0; i < days.size(); ++i) {
        const double x = left + slot * static_cast<double>(i) + (slot - bar) / 2;
        int64_t below = 0;
        // Verdicts stack from the bottom up in console_verdicts order. Each rect spans y_of(below
        // + n) to y_of(below), and zero counts are skipped, so no empty rect is drawn.
        for (int place = 0; place < static_cast<int>(service_verdict_count); ++place) {
            const int64_t n = days[i].by_verdict[place];
            if (n == 0) {
                continue;
            }
            const double y = y_of(below + n);
            svg += "<rect class=\"bar\" x=\"" + number(x) + "\" y=\"" + number(y) + "\" width=\"" +
                   number(bar) + "\" height=\"" + number(y_of(below) - y) + "\" fill=\"" +
                   verdict_colours[place] + "\"><title>" + days[i].date + ": " + std::to_string(n) +
                   " " + verdict_name(console_verdicts[place]) + "</title></rect>";
            below += n;
        }
    }
    if (!days.empty()) {
        std::string points;
        for (size_t i = 0; i < days.size(); ++i) {
            points += (i > 0 ? " " : "") + number(left + slot * (static_cast<double>(i) + 0.5)) +
                      "," + number(y_of(days[i].digests));
        }
        svg += "<polyline class=\"digests\" points=\"" + points +
               "\" fill=\"none\" stroke=\"#1565c0\" stroke-width=\"1.5\"/>";
    }
    if (most == 0) {
        svg += "<text class=\"empty\" x=\"" + number(left + plot_w / 2) + "\" y=\"" +
               number(top + plot_h / 2) +
               "\" font-size=\"13\" text-anchor=\"middle\" fill=\"#666\">No registrations in "
               "this period</text>";
    }
    // The axes.
    svg += "<line class=\"axis\" x1=\"" + number(left) + "\" x2=\"" + number(left) + "\" y1=\"" +
           number(top) + "\" y2=\"" + number(top + plot_h) + "\" stroke=\"#222\"/>";
    svg += "<line class=\"axis\" x1=\"" + number(left) + "\" x2=\"" + number(left + plot_w) +
           "\" y1=\"" + number(top + plot_h) + "\" y2=\"" + number(top + plot_h) +
           "\" stroke=\"#222\"/>";
    // Day labels: at most seven, the last day always among them.
    const size_t every = std::max<size_t>(1, (days.size() + 6) / 7);
    // every is the number of days divided by seven, rounded up, and labels are counted back from
    // the last day. 30 days give every 5 and labels at 0, 5, 10, 15, 20 and 25 days before the
    // end, six in all.
    for (size_t i = 0; i < days.size(); ++i) {
        const size_t from_end = days.size() - 1 - i;
        if (from_end % every != 0) {
            continue;
        }
        // The last label ends at the plot's edge rather than running past the picture.
        const bool last = from_end == 0;
        svg += "<text class=\"x-label\" x=\"" +
               number(last ? left + plot_w : left + slot * (static_cast<double>(i) + 0.5)) +
               "\" y=\"" + number(top + plot_h + 16) + "\" font-size=\"11\" text-anchor=\"" +
               (last ? "end" : "middle") + "\" fill=\"#444\">" + days[i].date + "</text>";
    }
    // The legend.
    double x = left;
    const std::string legend_y = number(height - 18);
    constexpr int verdict_places = static_cast<int>(service_verdict_count);
    // The loop makes one pass more than there are verdicts. The last entry is the digests line,
    // drawn as a short stroke in its colour instead of a square.
    for (int place = 0; place <= verdict_places; ++place) {
        const bool line = place == verdict_places; // after the verdicts
        const std::string name = line ? "distinct digests" : verdict_name(console_verdicts[place]);
        svg += line ? "<line class=\"legend\" x1=\"" + number(x) + "\" x2=\"" + number(x + 12) +
                          "\" y1=\"" + number(height - 22) + "\" y2=\"" + number(height - 22) +
                          "\" stroke=\"#1565c0\" stroke-width=\"2\"/>"
                    : "<rect class=\"legend\" x=\"" + number(x) + "\" y=\"" + number(height - 28) +
                          "\" width=\"12\" height=\"12\" fill=\"" + verdict_colours[place] + "\"/>";
        svg += "<text x=\"" + number(x + 16) + "\" y=\"" + legend_y +
               "\" font-size=\"11\" fill=\"#222\">" + name + "</text>";
        // Estimates the name's width at 7 units per byte and adds the swatch and the gaps, to
        // place the next entry.
        x += 24 + 7 * static_cast<double>(name.size());
    }
    svg += "</svg>";
    return svg;
}

void append_csv_field(std::string *out, std::string_view value, bool from_client) {
    // Only values that came from a client get the formula guard; values the console builds itself
    // are written as they are.
    const bool formula = from_client && !value.empty() &&
                         std::string_view("=+-@\t\r").find(value.front()) != std::string_view::npos;
    // A guarded value is always quoted, so its leading quote mark stays inside the field. =1+1
    // from a client is written as "'=1+1", and a"b is written as "a""b".
    const bool quoted = formula || value.find_first_of(",\"\r\n") != std::string_view::npos;
    if (quoted) {
        out->push_back('"');
    }
    if (formula) {
        out->push_back('\'');
    }
    for (char c : value) {
        if (c == '"') {
            out->push_back('"');
        }
        out->push_back(c);
    }
    if (quoted) {
        out->push_back('"');
    }
}
