#include "enrol/offline_request.h"

#include <cstring>

#include "platform/files.h"

namespace {

// The file holds fixed shares of the encoded values, the layout that the vendor's reader of
// offline requests expects: the first 1024 of req's 1368 characters (768 of the request area's
// 1024 bytes) and the first 512 of marketing's 684 (384 of 512 bytes).
constexpr size_t req_share = KV_REQUEST_FILE_CHARS;
constexpr size_t marketing_share = KV_MARKETING_FILE_CHARS;
constexpr size_t largest_file = req_share + marketing_share + 3 +
                                sizeof sealed_form_values::len_request +
                                sizeof sealed_form_values::len_marketing;

// Appends at most limit bytes of text, stopping at its terminator: the values are cut to their
// share of the file, and a short one must not be read past its end.
size_t put_bounded(char *out, size_t at, const char *text, size_t limit) {
    if (text != nullptr) {
        const size_t n = strnlen(text, limit);
        memcpy(out + at, text, n);
        at += n;
    }
    return at;
}

} // namespace

bool write_offline_request_file(const char *file_name, const sealed_form_values *values) {
    if (file_name == nullptr || values == nullptr) {
        return false;
    }
    char bytes[largest_file];
    size_t n = put_bounded(bytes, 0, values->req, req_share);
    bytes[n++] = '\n';
    n = put_bounded(bytes, n, values->len_request, sizeof values->len_request);
    bytes[n++] = '\n';
    n = put_bounded(bytes, n, values->marketing, marketing_share);
    bytes[n++] = '\n';
    n = put_bounded(bytes, n, values->len_marketing, sizeof values->len_marketing);
    return file_write_whole(file_name, bytes, n);
}
