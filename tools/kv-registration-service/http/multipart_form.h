// A multipart/form-data body (an HTML form with files) split into its parts, as a pure
// function of the Content-Type field and the body, within limits that the caller sets.
//
// The rules are the strict ones that browsers keep: the boundary from the field's boundary
// parameter (1 to 70 characters, quoted or not); the body opens with "--" and the boundary
// and a CR LF, parts are separated by CR LF, "--", the boundary and CR LF, and the last one
// ends with CR LF, "--", the boundary and "--", followed by nothing or one CR LF. Each part's
// header lines end in CR LF (a bare CR or LF, a folded line, a line without a colon or a NUL
// is refused), and every part has one Content-Disposition of form-data with a name; a
// filename makes it a file. A file part with an empty filename and no content (what a
// browser sends for a file input left empty) is left out. Refused: more files or fields than
// allowed, a file or a field over its size, a field name given twice (files may share one).
#ifndef KV_TOOLS_MULTIPART_FORM_H
#define KV_TOOLS_MULTIPART_FORM_H

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct multipart_limits {
    size_t files = 20;
    size_t file_bytes = 16 * 1024;
    size_t fields = 8;
    size_t field_bytes = 1024;
    size_t header_lines = 4;    // per part
    size_t header_bytes = 1024; // per part, all its header lines together
};

struct multipart_part {
    std::string name;
    std::optional<std::string> filename; // set for a file
    std::string content;
};

// Splits body into out (cleared first). False with *error set (a sentence fit to show the
// user) when content_type is not multipart/form-data with a boundary, or the body breaks a
// rule or a limit above.
bool parse_multipart_form(std::string_view content_type, std::string_view body,
                          const multipart_limits &limits, std::vector<multipart_part> *out,
                          std::string *error);

// The body bytes that a form within limits may take at most, with headers of parts up to
// their limit and a boundary of 70 characters: what a listener's body limit must allow.
size_t multipart_body_bound(const multipart_limits &limits);

#endif
