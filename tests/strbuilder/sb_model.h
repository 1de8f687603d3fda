// A reference model of the string builder on std::string, and a driver that applies random
// sequences of all 33 operations to a real builder and to the model alike, comparing text, length,
// capacity and the invariants after every step. The model test feeds the driver from a seeded
// generator, fuzz_strbuilder from the fuzzer's input.
#ifndef SB_MODEL_H
#define SB_MODEL_H

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "zk_str_builder.h"

namespace sb_model {

// The model: the text with its zero bytes, and the capacity that the growth rule gives.
struct model {
    std::string text;
    size_t capacity = 32;
};

// The growth rule for k bytes about to be added, written out from its definition.
inline void grow(model &m, size_t k) {
    if (k == 0) {
        return;
    }
    const size_t need = m.text.size() + k + 1;
    size_t candidate = m.capacity;
    while (candidate < need) {
        candidate *= 2;
        if (candidate == 0) {
            candidate = SIZE_MAX;
        }
    }
    m.capacity = candidate;
}

inline std::string cstring_view(const std::string &bytes, size_t from = 0) {
    const size_t zero = bytes.find('\0', from);
    return bytes.substr(from, zero == std::string::npos ? std::string::npos : zero - from);
}

// Lines of the text in front of its first zero byte: {start, length}, one more than line feeds.
inline std::vector<std::pair<size_t, size_t>> lines_of(const std::string &text) {
    const std::string c = cstring_view(text);
    std::vector<std::pair<size_t, size_t>> lines;
    size_t start = 0;
    for (;;) {
        const size_t line_feed = c.find('\n', start);
        if (line_feed == std::string::npos) {
            lines.emplace_back(start, c.size() - start);
            return lines;
        }
        lines.emplace_back(start, line_feed - start);
        start = line_feed + 1;
    }
}

inline std::vector<std::string> cut(const std::string &c, char delimiter) {
    std::vector<std::string> pieces;
    size_t start = 0;
    for (;;) {
        const size_t at = delimiter == '\0' ? std::string::npos : c.find(delimiter, start);
        if (at == std::string::npos) {
            pieces.push_back(c.substr(start));
            return pieces;
        }
        pieces.push_back(c.substr(start, at - start));
        start = at + 1;
    }
}

inline bool is_space(unsigned char b) {
    return b == ' ' || b == '\t' || b == '\n' || b == '\v' || b == '\f' || b == '\r';
}

inline std::string show(std::string_view bytes) {
    std::string out = "'";
    for (const unsigned char b : bytes) {
        if (b >= 0x20 && b < 0x7f && b != '\\' && b != '\'') {
            out += static_cast<char>(b);
        } else {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02x", b);
            out += hex;
        }
    }
    return out + "'";
}

// What the driver needs of its harness: a file it may write and read, and optionally a way to
// capture standard output (without one, printed lines go unchecked).
struct harness {
    std::string path;
    std::function<std::string(const std::function<void()> &)> capture_stdout;
};

// Choices from a seeded generator.
struct random_source {
    std::mt19937_64 engine;
    explicit random_source(uint64_t seed) : engine(seed) {}
    uint64_t pick(uint64_t bound) {
        return bound <= 1 ? 0 : std::uniform_int_distribution<uint64_t>(0, bound - 1)(engine);
    }
    bool done() const {
        return false;
    }
};

// Choices read from fuzz input, a byte or more at a time; zero once the input is used up.
struct byte_source {
    const uint8_t *data;
    size_t size;
    size_t used = 0;
    uint64_t pick(uint64_t bound) {
        if (bound <= 1) {
            return 0;
        }
        uint64_t value = 0;
        for (uint64_t span = bound - 1; span != 0; span >>= 8) {
            value = (value << 8) | (used < size ? data[used] : 0);
            ++used;
        }
        return value % bound;
    }
    bool done() const {
        return used >= size;
    }
};

namespace detail {

// Lines seen by the iteration callback, and whether each lay inside the builder's block.
struct seen_line {
    std::string text;
    bool in_place;
};
inline std::vector<seen_line> *seen = nullptr;
inline const zk_str_builder_t *iterated = nullptr;

// A valid array for a join of no items (count 0 or negative): never read.
inline const char *const *texts_none() {
    static const char *const none[1] = {nullptr};
    return none;
}

inline void collect(const char *line) {
    const auto at = reinterpret_cast<uintptr_t>(line);
    const auto begin = reinterpret_cast<uintptr_t>(iterated->text);
    seen->push_back({line, at >= begin && at - begin < iterated->capacity});
}

// Bytes the fuzzer and the generator draw texts from: line feeds, the split and join
// delimiters, white space of every kind, a zero byte, and bytes above 0x7f (233 compares above
// 'e' only as an unsigned value). 0x1a is left out: Windows text mode reads it as end of file.
constexpr char alphabet[] = {'a',  'b',  'e',  'x',  ' ',  ',',    '\n',   '\n',
                             '\t', '\r', '\v', '\f', '\0', '\xe9', '\xff', '0'};

template <class Source>
std::string bytes(Source &src, bool zero_allowed) {
    size_t n = static_cast<size_t>(src.pick(8) == 0 ? src.pick(1500) : src.pick(13));
    std::string out;
    out.reserve(n);
    while (n-- > 0) {
        char b = src.pick(6) == 0 ? static_cast<char>(src.pick(256))
                                  : alphabet[src.pick(sizeof alphabet)];
        if (b == '\x1a' || (!zero_allowed && b == '\0')) {
            b = 'z';
        }
        out += b;
    }
    return out;
}

inline std::string check_state(const zk_str_builder_t *sb, const model &m) {
    std::ostringstream why;
    if (sb->text == nullptr) {
        return "text is null";
    }
    if (sb->length != m.text.size()) {
        why << "length " << sb->length << ", model " << m.text.size() << "; ";
    } else if (std::memcmp(sb->text, m.text.data(), sb->length) != 0) {
        why << "text " << show(std::string_view(sb->text, sb->length)) << ", model " << show(m.text)
            << "; ";
    }
    if (sb->capacity != m.capacity) {
        why << "capacity " << sb->capacity << ", model " << m.capacity << "; ";
    }
    if (sb->capacity < sb->length + 1) {
        why << "capacity " << sb->capacity << " below length + 1; ";
    } else if (sb->text[sb->length] != '\0') {
        why << "no terminator at length; ";
    }
    return why.str();
}

inline std::string read_file(const std::string &path) {
    std::string out;
    if (std::FILE *f = std::fopen(path.c_str(), "r")) {
        char chunk[4096];
        size_t n;
        while ((n = std::fread(chunk, 1, sizeof chunk, f)) > 0) {
            out.append(chunk, n);
        }
        std::fclose(f);
    }
    return out;
}

inline void write_file(const std::string &path, const std::string &content) {
    if (std::FILE *f = std::fopen(path.c_str(), "w")) {
        std::fwrite(content.data(), 1, content.size(), f);
        std::fclose(f);
    }
}

// The pieces that a line reader with a 1024-byte buffer yields, each cut at its first zero byte.
inline std::vector<std::string> file_pieces(const std::string &content) {
    std::vector<std::string> pieces;
    for (size_t at = 0; at < content.size();) {
        size_t take = std::min<size_t>(1023, content.size() - at);
        const size_t line_feed = content.find('\n', at);
        if (line_feed != std::string::npos && line_feed - at + 1 < take) {
            take = line_feed - at + 1;
        }
        pieces.push_back(cstring_view(content.substr(at, take)));
        at += take;
    }
    return pieces;
}

} // namespace detail

// Runs up to max_steps operations chosen by src on one builder (re-created by the "new" step),
// checking after every step; "" when all agree, else what differed and the steps that led there.
template <class Source>
std::string run_sequence(Source &src, size_t max_steps, const harness &h) {
    using namespace detail;
    zk_str_builder_t *sb = zk_str_builder_new();
    model m;
    std::string failure;
    std::ostringstream trail;
    auto fail = [&](const std::string &what) {
        if (failure.empty()) {
            failure = what;
        }
    };
    auto c_text = [&] { return bytes(src, false); };
    constexpr size_t size_bound = size_t{1} << 15;

    for (size_t step = 0; step < max_steps && failure.empty() && !src.done(); ++step) {
        if (sb == nullptr) {
            return "zk_str_builder_new gave null";
        }
        unsigned op = static_cast<unsigned>(src.pick(33));
        if ((op == 20 || op == 30 || op == 31) && src.pick(4) != 0) {
            op = 8; // the steps that touch files are slow: take them a quarter as often
        }
        if (m.text.size() > size_bound) {
            op = 6; // keep the sequence small: truncate
        }
        trail << op << ' ';
        const size_t length = m.text.size();
        switch (op) {
        case 0: { // destroy and new
            zk_str_builder_destroy(sb);
            sb = zk_str_builder_new();
            m = model{};
            break;
        }
        case 1: { // add_str: explicit count (zero bytes included), measured, or null
            const std::string piece = bytes(src, true);
            const uint64_t form = src.pick(4);
            if (form == 0) {
                zk_str_builder_add_str(sb, nullptr, piece.size());
            } else if (form == 1) {
                zk_str_builder_add_str(sb, piece.c_str(), 0);
                const std::string measured = cstring_view(piece);
                grow(m, measured.size());
                m.text += measured;
            } else {
                zk_str_builder_add_str(sb, piece.data(), piece.size());
                grow(m, piece.size());
                m.text += piece;
            }
            break;
        }
        case 2: {
            char ch = static_cast<char>(src.pick(256));
            if (ch == '\x1a') {
                ch = 'z'; // see alphabet: the text may go through a file
            }
            zk_str_builder_add_char(sb, ch);
            grow(m, 1);
            m.text += ch;
            break;
        }
        case 3: {
            const auto value = static_cast<int32_t>(static_cast<uint32_t>(src.pick(1ull << 32)));
            zk_str_builder_add_int(sb, value);
            const std::string digits = std::to_string(value);
            grow(m, digits.size());
            m.text += digits;
            break;
        }
        case 4: {
            const std::string line = c_text();
            if (src.pick(8) == 0) {
                zk_str_builder_add_line(sb, nullptr);
            } else {
                zk_str_builder_add_line(sb, line.c_str());
                if (!line.empty()) {
                    grow(m, line.size());
                    m.text += line;
                    grow(m, 1);
                    m.text += '\n';
                }
            }
            break;
        }
        case 5:
            zk_str_builder_clear(sb);
            m.text.clear();
            break;
        case 6: {
            const size_t n = static_cast<size_t>(src.pick(length + 3));
            zk_str_builder_truncate(sb, n);
            if (n < length) {
                m.text.resize(n);
            }
            break;
        }
        case 7: {
            const size_t n = static_cast<size_t>(src.pick(length + 3));
            zk_str_builder_drop(sb, n);
            m.text.erase(0, n);
            break;
        }
        case 8:
            if (zk_str_builder_len(sb) != length) {
                fail("len " + std::to_string(zk_str_builder_len(sb)));
            }
            break;
        case 9:
            if (zk_str_builder_peek(sb) != sb->text) {
                fail("peek is not the builder's block");
            }
            break;
        case 10: {
            size_t out_length = 12345;
            const bool want_length = src.pick(2) == 0;
            char *copy = zk_str_builder_dump(sb, want_length ? &out_length : nullptr);
            if (copy == nullptr) {
                fail("dump gave null");
            } else if (std::string(copy, length + 1) != m.text + '\0') {
                fail("dump " + show(std::string(copy, length + 1)));
            } else if (want_length && out_length != length) {
                fail("dump length " + std::to_string(out_length));
            }
            std::free(copy);
            break;
        }
        case 11: {
            const size_t n = static_cast<size_t>(src.pick(2 * m.capacity + 64));
            zk_str_builder_reserve(sb, n);
            if (n > m.capacity) {
                grow(m, n - length);
            }
            break;
        }
        case 12: {
            const size_t n = static_cast<size_t>(src.pick(300));
            zk_str_builder_ensure_space(sb, n);
            grow(m, n);
            break;
        }
        case 13:
            zk_str_builder_shrink(sb);
            m.capacity = length + 1;
            break;
        case 14: { // get_line
            const auto lines = lines_of(m.text);
            const auto index = static_cast<int32_t>(src.pick(lines.size() + 3)) - 1;
            char *line = zk_str_builder_get_line(sb, index);
            const bool exists = index >= 0 && static_cast<size_t>(index) < lines.size();
            if (exists != (line != nullptr)) {
                fail("get_line " + std::to_string(index) + (exists ? " gave null" : " gave text"));
            } else if (exists) {
                const auto [start, n] = lines[static_cast<size_t>(index)];
                if (line != m.text.substr(start, n)) {
                    fail("get_line " + std::to_string(index) + " " + show(line));
                }
            }
            std::free(line);
            break;
        }
        case 15:
        case 17: { // insert_line, replace_line: a new text, its own text, or null
            const auto lines = lines_of(m.text);
            const auto index = static_cast<int32_t>(src.pick(lines.size() + 3)) - 1;
            const uint64_t form = src.pick(8);
            std::string line;
            const char *arg = nullptr;
            if (form == 0) {
                arg = nullptr;
            } else if (form == 1) {
                const size_t from = static_cast<size_t>(src.pick(length + 1));
                arg = sb->text + from;
                line = cstring_view(m.text, from);
            } else {
                line = c_text();
                arg = line.c_str();
            }
            if (op == 15) {
                zk_str_builder_insert_line(sb, index, arg);
            } else {
                zk_str_builder_replace_line(sb, index, arg);
            }
            if (arg != nullptr && index >= 0 && static_cast<size_t>(index) < lines.size()) {
                const auto [start, n] = lines[static_cast<size_t>(index)];
                if (op == 15) {
                    grow(m, line.size() + 1);
                    m.text.insert(start, line + '\n');
                } else {
                    if (line.size() > n) {
                        grow(m, line.size() - n);
                    }
                    m.text.replace(start, n, line);
                }
            }
            break;
        }
        case 16: { // remove_line
            const auto lines = lines_of(m.text);
            const auto index = static_cast<int32_t>(src.pick(lines.size() + 3)) - 1;
            zk_str_builder_remove_line(sb, index);
            if (index >= 0 && static_cast<size_t>(index) < lines.size()) {
                const auto [start, n] = lines[static_cast<size_t>(index)];
                const bool line_feed_behind =
                    start + n < m.text.size() && m.text[start + n] == '\n';
                m.text.erase(start, n + (line_feed_behind ? 1 : 0));
            }
            break;
        }
        case 18: {
            size_t line_feeds = 0;
            for (const char b : m.text) {
                line_feeds += b == '\n';
            }
            const auto expected = static_cast<int32_t>(length == 0 ? 0 : line_feeds + 1);
            if (zk_str_builder_line_count(sb) != expected) {
                fail("line_count " + std::to_string(zk_str_builder_line_count(sb)));
            }
            break;
        }
        case 19: { // iterate_lines: the lines of the C string, no call for an empty rest
            std::vector<seen_line> got;
            seen = &got;
            iterated = sb;
            const bool no_function = src.pick(8) == 0;
            zk_str_builder_iterate_lines(sb, no_function ? nullptr : collect);
            const std::string c = cstring_view(m.text);
            std::vector<std::string> expected;
            if (!no_function && !c.empty()) {
                expected = cut(c, '\n');
                if (c.back() == '\n') {
                    expected.pop_back();
                }
            }
            if (got.size() != expected.size()) {
                fail("iterate_lines made " + std::to_string(got.size()) + " calls, model " +
                     std::to_string(expected.size()));
            }
            for (size_t i = 0; i < got.size() && i < expected.size(); ++i) {
                // Only the last line, when no line feed follows it, is passed in place.
                const bool in_place = i + 1 == expected.size() && c.back() != '\n';
                if (got[i].text != expected[i] || got[i].in_place != in_place) {
                    fail("iterate_lines call " + std::to_string(i) + " " + show(got[i].text) +
                         (got[i].in_place ? " in place" : " copied") + ", model " +
                         show(expected[i]));
                }
            }
            break;
        }
        case 20: { // sample_print_line_callback, through the iteration
            const std::string c = cstring_view(m.text);
            std::string expected;
            if (!c.empty()) {
                for (const std::string &line : cut(c, '\n')) {
                    expected += line + '\n';
                }
                if (c.back() == '\n') {
                    expected.pop_back(); // no call for the empty rest behind the last line feed
                }
            }
            const auto print = [&] {
                zk_str_builder_iterate_lines(sb, zk_str_builder_sample_print_line_callback);
                std::fflush(stdout);
            };
            if (h.capture_stdout) {
                const std::string printed = h.capture_stdout(print);
                if (printed != expected) {
                    fail("printed " + show(printed) + ", model " + show(expected));
                }
            } else {
                print();
            }
            break;
        }
        case 21: { // split
            const char delimiter = src.pick(10) == 0 ? '\0' : alphabet[src.pick(sizeof alphabet)];
            int32_t count = -7;
            char **pieces = zk_str_builder_split(sb, delimiter, &count);
            const std::vector<std::string> expected = cut(cstring_view(m.text), delimiter);
            if (pieces == nullptr || count != static_cast<int32_t>(expected.size())) {
                fail("split count " + std::to_string(count) + ", model " +
                     std::to_string(expected.size()));
            }
            for (int32_t i = 0; pieces != nullptr && i < count; ++i) {
                if (static_cast<size_t>(i) < expected.size() &&
                    (pieces[i] == nullptr || pieces[i] != expected[static_cast<size_t>(i)])) {
                    fail("split piece " + std::to_string(i) + " at " +
                         show(std::string(1, delimiter)));
                }
                std::free(pieces[i]);
            }
            std::free(pieces);
            if (zk_str_builder_split(sb, ',', nullptr) != nullptr) {
                fail("split with a null count gave an array");
            }
            break;
        }
        case 22: { // join: items and separator new texts, null, or the builder's own text
            const auto count = static_cast<int32_t>(src.pick(6)) - 1;
            std::vector<std::string> texts;
            std::vector<const char *> items;
            auto own_text = [&](std::string *model_text) {
                const size_t from = static_cast<size_t>(src.pick(length + 1));
                *model_text = cstring_view(m.text, from);
                return static_cast<const char *>(sb->text + from);
            };
            for (int32_t i = 0; i < count; ++i) {
                texts.push_back(c_text());
            }
            for (int32_t i = 0; i < count; ++i) {
                const uint64_t item_form = src.pick(8);
                std::string &text = texts[static_cast<size_t>(i)];
                items.push_back(item_form == 0   ? nullptr
                                : item_form == 1 ? own_text(&text)
                                                 : text.c_str());
            }
            std::string separator = src.pick(3) == 0 ? "" : std::string(1, ",; \n"[src.pick(4)]);
            const char *separator_arg = separator.c_str();
            if (src.pick(8) == 0) {
                separator_arg = own_text(&separator);
            }
            const char *const *item_array = items.empty() ? texts_none() : items.data();
            const uint64_t form = src.pick(10);
            if (form == 0) {
                zk_str_builder_join(sb, item_array, count, nullptr);
            } else if (form == 1) {
                zk_str_builder_join(sb, nullptr, count, separator_arg);
            } else {
                zk_str_builder_join(sb, item_array, count, separator_arg);
                m.text.clear();
                for (int32_t i = 0; i < count; ++i) {
                    if (items[static_cast<size_t>(i)] != nullptr) {
                        grow(m, texts[static_cast<size_t>(i)].size());
                        m.text += texts[static_cast<size_t>(i)];
                    }
                    if (i + 1 < count) {
                        grow(m, separator.size());
                        m.text += separator;
                    }
                }
            }
            break;
        }
        case 23: { // substring
            const size_t start = static_cast<size_t>(src.pick(length + 2));
            const size_t n = src.pick(6) == 0 ? SIZE_MAX - static_cast<size_t>(src.pick(3))
                                              : static_cast<size_t>(src.pick(length + 4));
            char *copy = zk_str_builder_substring(sb, start, n);
            if (start >= length) {
                if (copy != nullptr) {
                    fail("substring from " + std::to_string(start) + " gave text");
                }
            } else {
                const size_t kept = std::min(n, length - start);
                std::string expected = cstring_view(m.text.substr(start, kept));
                expected.resize(kept + 1, '\0');
                if (copy == nullptr || std::string(copy, kept + 1) != expected) {
                    fail("substring " + std::to_string(start) + "," + std::to_string(n) + " " +
                         (copy == nullptr ? "null" : show(std::string(copy, kept + 1))));
                }
            }
            std::free(copy);
            break;
        }
        case 24:
        case 25: { // pad_left, pad_right
            const size_t width = static_cast<size_t>(src.pick(length + 40));
            const char fill = alphabet[src.pick(sizeof alphabet)];
            if (op == 24) {
                zk_str_builder_pad_left(sb, width, fill);
            } else {
                zk_str_builder_pad_right(sb, width, fill);
            }
            if (width > length) {
                grow(m, width - length);
                const std::string pad(width - length, fill);
                m.text = op == 24 ? pad + m.text : m.text + pad;
            }
            break;
        }
        case 26: {
            zk_str_builder_remove_whitespace(sb);
            std::string kept;
            for (const char b : cstring_view(m.text)) {
                if (!is_space(static_cast<unsigned char>(b))) {
                    kept += b;
                }
            }
            m.text = kept;
            break;
        }
        case 27: {
            const auto width = static_cast<int32_t>(src.pick(24)) - 3;
            zk_str_builder_wrap_text(sb, width);
            if (width > 0) {
                size_t column = 0;
                for (char &b : m.text) {
                    if (column >= static_cast<size_t>(width) && b == ' ') {
                        b = '\n';
                        column = 0;
                    } else {
                        ++column;
                    }
                }
            }
            break;
        }
        case 28: { // compare: the text itself, a prefix, an extension, another text, or null
            const std::string c = cstring_view(m.text);
            const uint64_t form = src.pick(5);
            const std::string other = form == 0 ? c
                                      : form == 1
                                          ? c.substr(0, static_cast<size_t>(src.pick(c.size() + 1)))
                                      : form == 2 ? c + c_text()
                                                  : cstring_view(c_text());
            const bool null_other = src.pick(10) == 0;
            int32_t expected = -1;
            if (!null_other) {
                expected = 0;
                for (size_t i = 0; i <= c.size() && i <= other.size(); ++i) {
                    const auto a = static_cast<unsigned char>(i < c.size() ? c[i] : 0);
                    const auto b = static_cast<unsigned char>(i < other.size() ? other[i] : 0);
                    if (a != b) {
                        expected = a < b ? -1 : 1;
                        break;
                    }
                }
            }
            const int32_t got = zk_str_builder_compare(sb, null_other ? nullptr : other.c_str());
            if (got != expected) {
                fail("compare with " + show(other) + " gave " + std::to_string(got));
            }
            break;
        }
        case 29: { // contains: a piece of the text, another text, the empty text, or null
            const std::string c = cstring_view(m.text);
            const uint64_t form = src.pick(6);
            std::string needle;
            if (form <= 1 && !c.empty()) {
                const size_t from = static_cast<size_t>(src.pick(c.size()));
                needle = c.substr(from, static_cast<size_t>(src.pick(c.size() - from + 1)));
            } else if (form == 2) {
                needle = "";
            } else {
                needle = cstring_view(c_text()).substr(0, 3);
            }
            const bool null_needle = form == 5;
            const bool expected = !null_needle && c.find(needle) != std::string::npos;
            if (zk_str_builder_contains(sb, null_needle ? nullptr : needle.c_str()) != expected) {
                fail("contains " + show(needle) + (null_needle ? " (null)" : ""));
            }
            break;
        }
        case 30: { // load_file: a file of random bytes, a missing file, or a null path
            const uint64_t form = src.pick(8);
            if (form == 0) {
                zk_str_builder_load_file(sb, nullptr);
            } else if (form == 1) {
                std::remove(h.path.c_str());
                zk_str_builder_load_file(sb, h.path.c_str());
            } else {
                std::string content = bytes(src, true);
                if (src.pick(4) == 0) {
                    content += std::string(static_cast<size_t>(src.pick(2100)), 'L');
                }
                write_file(h.path, content);
                zk_str_builder_load_file(sb, h.path.c_str());
                for (const std::string &piece : file_pieces(content)) {
                    grow(m, piece.size());
                    m.text += piece;
                }
            }
            break;
        }
        case 31: { // save_to_file, read back
            if (src.pick(8) == 0) {
                zk_str_builder_save_to_file(sb, nullptr);
                break;
            }
            write_file(h.path, "old contents");
            zk_str_builder_save_to_file(sb, h.path.c_str());
            const std::string saved = read_file(h.path);
            if (saved != m.text) {
                fail("saved " + show(saved));
            }
            break;
        }
        case 32: { // add_str of the builder's own text, which may move while it is read
            const size_t from = static_cast<size_t>(src.pick(length + 1));
            const size_t n = static_cast<size_t>(src.pick(length - from + 1));
            zk_str_builder_add_str(sb, sb->text + from, n);
            const std::string piece = n == 0 ? cstring_view(m.text, from) : m.text.substr(from, n);
            grow(m, piece.size());
            m.text += piece;
            break;
        }
        default:
            break;
        }
        if (failure.empty()) {
            fail(check_state(sb, m));
        }
    }
    if (!failure.empty()) {
        failure += " (steps: " + trail.str() + ")";
    }
    zk_str_builder_destroy(sb);
    return failure;
}

} // namespace sb_model

#endif
