// Feeds hostile bodies to the multipart form parser under a fixed boundary (and, when the
// first byte says so, a Content-Type taken from the input). Besides crashes and memory faults
// it checks what the intake page relies on: an accepted form keeps its limits (files, fields,
// sizes, no field name twice, every part named), and a refused one gives a reason and no parts.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "multipart_form.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0) {
        return 0;
    }
    std::string_view rest(reinterpret_cast<const char *>(data + 1), size - 1);
    std::string content_type = "multipart/form-data; boundary=B";
    if (data[0] & 1) {
        const size_t line = rest.find('\n');
        if (line == std::string_view::npos) {
            return 0;
        }
        content_type.assign(rest.substr(0, line));
        rest.remove_prefix(line + 1);
    }
    multipart_limits limits;
    limits.files = 3; // small, so that the fuzzer reaches the limits too
    limits.file_bytes = 64;
    limits.fields = 3;
    limits.field_bytes = 16;
    limits.header_lines = 3;
    limits.header_bytes = 128;
    std::vector<multipart_part> parts;
    std::string error;
    if (!parse_multipart_form(content_type, rest, limits, &parts, &error)) {
        if (error.empty() || !parts.empty()) {
            abort();
        }
        return 0;
    }
    size_t files = 0;
    size_t fields = 0;
    for (size_t i = 0; i < parts.size(); ++i) {
        const multipart_part &p = parts[i];
        if (p.name.empty() || p.content.size() > rest.size()) {
            abort();
        }
        if (p.filename.has_value()) {
            ++files;
            if (p.content.size() > limits.file_bytes) {
                abort();
            }
            continue;
        }
        ++fields;
        if (p.content.size() > limits.field_bytes) {
            abort();
        }
        for (size_t j = 0; j < parts.size(); ++j) {
            if (j != i && parts[j].name == p.name) {
                abort();
            }
        }
    }
    if (files > limits.files || fields > limits.fields ||
        rest.size() > multipart_body_bound(limits) * 64) {
        abort();
    }
    return 0;
}
