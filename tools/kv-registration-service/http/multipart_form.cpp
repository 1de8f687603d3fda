/*
 * Splits a multipart/form-data body into named parts, checking the limits in multipart_limits as
 * it goes. boundary_of takes the boundary from the Content-Type. split_form then walks the body
 * from one delimiter to the next. parse_part_head reads each part's Content-Disposition through
 * parse_parameters for its name and optional filename. Parts with a filename count as files and
 * the rest as fields, and a field's name may appear only once. parse_multipart_form leaves out
 * empty on any failure, and multipart_body_bound gives an upper size for a body these limits
 * accept.
 */
#include "multipart_form.h"

#include <algorithm>

#include "ascii_text.h"

namespace {

// Longest boundary accepted; multipart_body_bound also sizes each delimiter with it.
constexpr size_t max_boundary = 70;

// Strips only spaces and tabs from both ends; other whitespace stays.
std::string_view trimmed(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) {
        s.remove_prefix(1);
    }
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) {
        s.remove_suffix(1);
    }
    return s;
}

// One "; key=value" list after a field's first token: each parameter's lowercase key and its
// value (unquoted; a backslash escapes the next character in a quoted one). False when the
// list is not well formed or a key appears twice.
bool parse_parameters(std::string_view rest,
                      std::vector<std::pair<std::string, std::string>> *out) {
    // For ; Name="a\"b" ; filename=x.txt the result is (name, a"b) and (filename, x.txt). A key
    // ends at =, ; or a space, so a blank before = fails the list. An unquoted value must be
    // non-empty and hold no quote.
    size_t i = 0;
    while (true) {
        while (i < rest.size() && (rest[i] == ' ' || rest[i] == '\t')) {
            ++i;
        }
        // An empty or all-blank list is well formed, as is the end after the last parameter.
        if (i == rest.size()) {
            return true;
        }
        if (rest[i] != ';') {
            return false;
        }
        ++i;
        while (i < rest.size() && (rest[i] == ' ' || rest[i] == '\t')) {
            ++i;
        }
        const size_t key_start = i;
        while (i < rest.size() && rest[i] != '=' && rest[i] != ';' && rest[i] != ' ') {
            ++i;
        }
        if (i == key_start || i == rest.size() || rest[i] != '=') {
            return false;
        }
        std::string key;
        for (size_t k = key_start; k < i; ++k) {
            key.push_back(ascii_lower(rest[k]));
        }
        ++i;
        std::string value;
        if (i < rest.size() && rest[i] == '"') {
            ++i;
            bool closed = false;
            while (i < rest.size()) {
                const char c = rest[i++];
                if (c == '"') {
                    closed = true;
                    break;
                }
                // A backslash as the very last character is kept, and the missing closing quote
                // then fails the list.
                if (c == '\\' && i < rest.size()) {
                    value.push_back(rest[i++]);
                } else {
                    value.push_back(c);
                }
            }
            if (!closed) {
                return false;
            }
        } else {
            const size_t start = i;
            while (i < rest.size() && rest[i] != ';' && rest[i] != ' ' && rest[i] != '\t') {
                ++i;
            }
            value.assign(rest.substr(start, i - start));
            if (value.empty() || value.find('"') != std::string::npos) {
                return false;
            }
        }
        if (std::any_of(out->begin(), out->end(), [&](const auto &p) { return p.first == key; })) {
            return false;
        }
        out->emplace_back(std::move(key), std::move(value));
    }
}

// Needs the media type multipart/form-data, compared without case, followed by a parameter list.
// The boundary must be 1 to 70 characters with no CR or LF and no trailing space; only a quoted
// value can end in a space. For example, multipart/form-data; boundary="ab c" gives ab c.
bool boundary_of(std::string_view content_type, std::string *boundary) {
    const size_t semi = content_type.find(';');
    if (!equals_ignoring_case(trimmed(content_type.substr(0, semi)), "multipart/form-data") ||
        semi == std::string_view::npos) {
        return false;
    }
    std::vector<std::pair<std::string, std::string>> params;
    if (!parse_parameters(content_type.substr(semi), &params)) {
        return false;
    }
    const auto it = std::find_if(params.begin(), params.end(),
                                 [](const auto &p) { return p.first == "boundary"; });
    if (it == params.end()) {
        return false;
    }
    *boundary = it->second;
    return !boundary->empty() && boundary->size() <= max_boundary &&
           boundary->find_first_of("\r\n") == std::string::npos && boundary->back() != ' ';
}

// One part's header lines (head ends with CR LF): its name and filename; false with *error.
bool parse_part_head(std::string_view head, const multipart_limits &limits, multipart_part *part,
                     std::string *error) {
    // The size counts every CR LF too, and it is checked before any line is read.
    if (head.size() > limits.header_bytes) {
        *error = "A part of the form has headers that are too long.";
        return false;
    }
    bool disposition = false;
    size_t lines = 0;
    while (!head.empty()) {
        // split_form passes a head that ends with CR LF, so end is always found and the prefix
        // removal stays in range.
        const size_t end = head.find("\r\n");
        const std::string_view line = head.substr(0, end);
        head.remove_prefix(end + 2);
        if (++lines > limits.header_lines) {
            *error = "A part of the form has too many header lines.";
            return false;
        }
        const size_t colon = line.find(':');
        // Rejects empty lines, folded lines that start with a blank, lines with no name before a
        // colon, and a stray CR, LF or NUL inside a line.
        if (line.empty() || line[0] == ' ' || line[0] == '\t' || colon == std::string_view::npos ||
            colon == 0 ||
            line.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos) {
            *error = "A part of the form has a malformed header line.";
            return false;
        }
        const std::string_view field_name = line.substr(0, colon);
        if (!equals_ignoring_case(field_name, "content-disposition")) {
            continue; // Content-Type and the like: the content is taken as bytes whatever it says
        }
        if (disposition) {
            *error = "A part of the form has two Content-Disposition lines.";
            return false;
        }
        disposition = true;
        const std::string_view value = line.substr(colon + 1);
        const size_t semi = value.find(';');
        std::vector<std::pair<std::string, std::string>> params;
        if (!equals_ignoring_case(trimmed(value.substr(0, semi)), "form-data") ||
            (semi != std::string_view::npos && !parse_parameters(value.substr(semi), &params))) {
            *error = "A part of the form has a malformed Content-Disposition line.";
            return false;
        }
        // A name parameter must be present and non-empty; filename is optional, and even an empty
        // one marks the part as a file.
        bool named = false;
        for (auto &p : params) {
            if (p.first == "name") {
                part->name = std::move(p.second);
                named = true;
            } else if (p.first == "filename") {
                part->filename = std::move(p.second);
            }
        }
        if (!named || part->name.empty()) {
            *error = "A part of the form has no name.";
            return false;
        }
    }
    // A part with no header lines, one that begins with the blank line, fails here.
    if (!disposition) {
        *error = "A part of the form has no Content-Disposition line.";
        return false;
    }
    return true;
}

bool split_form(std::string_view content_type, std::string_view body,
                const multipart_limits &limits, std::vector<multipart_part> *out,
                std::string *error) {
    std::string boundary;
    if (!boundary_of(content_type, &boundary)) {
        *error = "The form is not sent as multipart/form-data with a boundary.";
        return false;
    }
    // opening has no leading CR LF because the body must start with it, so no preamble is taken.
    // Every later boundary is found as delimiter, which includes the CR LF that ends the previous
    // content.
    const std::string opening = "--" + boundary + "\r\n";
    const std::string delimiter = "\r\n--" + boundary;
    if (body.substr(0, opening.size()) != opening) {
        *error = "The form does not begin with its boundary.";
        return false;
    }
    size_t at = opening.size();
    size_t files = 0;
    size_t fields = 0;
    while (true) {
        // From the CR LF that ends the boundary line, so that a part with no header lines
        // (a blank line right after the boundary) is found as an empty head.
        const size_t head_end = body.find("\r\n\r\n", at - 2);
        const size_t next = body.find(delimiter, at);
        multipart_part part;
        // With boundary B and body --B CR LF CR LF x CR LF --B--, at is 5, head_end is 3 and next
        // is 8. Since 3 + 4 <= 8, the head is empty (and is then rejected) and the content is x. A
        // blank line found beyond next would belong to a later part.
        if (head_end == std::string_view::npos || next == std::string_view::npos ||
            head_end + 4 > next) {
            // A part with no blank line after its headers, or no boundary after it.
            *error = next == std::string_view::npos ? "The form ends before its closing boundary."
                                                    : "A part of the form has no end of headers.";
            return false;
        }
        const std::string_view head =
            head_end + 2 > at ? body.substr(at, head_end + 2 - at) : std::string_view();
        if (!parse_part_head(head, limits, &part, error)) {
            return false;
        }
        const std::string_view content = body.substr(head_end + 4, next - head_end - 4);
        if (part.filename.has_value()) {
            // A file part with an empty filename and no content is skipped without counting toward
            // files.
            if (!(part.filename->empty() && content.empty())) {
                if (++files > limits.files) {
                    *error =
                        "Too many files: at most " + std::to_string(limits.files) + " at a time.";
                    return false;
                }
                if (content.size() > limits.file_bytes) {
                    *error =
                        "A file is larger than " + std::to_string(limits.file_bytes) + " bytes.";
                    return false;
                }
                part.content.assign(content);
                out->push_back(std::move(part));
            }
        } else {
            if (++fields > limits.fields) {
                *error = "The form has too many fields.";
                return false;
            }
            if (content.size() > limits.field_bytes) {
                *error = "A field of the form is too long.";
                return false;
            }
            // A field may not share a name with any part kept before it, file or field; files are
            // not checked against each other.
            const bool twice = std::any_of(out->begin(), out->end(), [&](const multipart_part &p) {
                return p.name == part.name;
            });
            if (twice) {
                *error = "The form gives the field \"" + part.name + "\" twice.";
                return false;
            }
            part.content.assign(content);
            out->push_back(std::move(part));
        }
        // After the delimiter comes CR LF, which starts the next part and leaves at - 2 on that CR
        // LF again, or the closing -- with at most one CR LF and nothing after it.
        at = next + delimiter.size();
        const std::string_view after = body.substr(at);
        if (after.substr(0, 2) == "\r\n") {
            at += 2;
            continue;
        }
        if (after == "--" || after == "--\r\n") {
            return true;
        }
        *error = "A boundary in the form is followed by something other than CR LF.";
        return false;
    }
}

} // namespace

bool parse_multipart_form(std::string_view content_type, std::string_view body,
                          const multipart_limits &limits, std::vector<multipart_part> *out,
                          std::string *error) {
    // out is cleared both before parsing and after a failure, so the caller sees every part or
    // none.
    out->clear();
    if (split_form(content_type, body, limits, out, error)) {
        return true;
    }
    out->clear();
    return false;
}

size_t multipart_body_bound(const multipart_limits &limits) {
    // Take header_bytes 1024, one file of 1000 bytes and two fields of 100. Then part is 76 + 1024
    // + 2 = 1102, files give 2 × 2102 = 4204, fields give 2 × 1202 = 2404, and the bound is 6610.
    const size_t delimiter = 2 + max_boundary + 2 + 2; // CR LF -- boundary, then CR LF or --
    const size_t part = delimiter + limits.header_bytes + 2;
    return (limits.files + 1) * (part + limits.file_bytes) +
           limits.fields * (part + limits.field_bytes) + 2;
}
