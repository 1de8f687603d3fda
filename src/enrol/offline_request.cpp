#include "enrol/offline_request.h"

#include <cstdio>
#include <cstring>

namespace {

// Writes at most limit bytes of text, stopping at its terminator: the values are cut to their
// share of the file, and a short one must not be read past its end.
void write_bounded(FILE *file, const char *text, size_t limit) {
    if (text) {
        fwrite(text, 1, strnlen(text, limit), file);
    }
}

} // namespace

void write_offline_request_file(const char *file_name, const sealed_form_values *values) {
    if (!file_name || !values) {
        return;
    }
    FILE *file = fopen(file_name, "wb");
    if (!file) {
        return;
    }
    // The file holds fixed shares of the encoded values, the layout that the vendor's reader of
    // offline requests expects: the first 1024 of req's 1368 characters (768 of the request
    // area's 1024 bytes) and the first 512 of marketing's 684 (384 of 512 bytes).
    write_bounded(file, values->req, KV_REQUEST_FILE_CHARS);
    fputc('\n', file);
    write_bounded(file, values->len_request, 32);
    fputc('\n', file);
    write_bounded(file, values->marketing, KV_MARKETING_FILE_CHARS);
    fputc('\n', file);
    write_bounded(file, values->len_marketing, 32);
    fclose(file);
}
