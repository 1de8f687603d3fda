// kv-key-check SETUP_EXE record
//     prints "request " and this machine's request record (UTF-8), built by the program
//     file's exported read_uid_from_wmi, for the harness to issue keys for
// kv-key-check SETUP_EXE check VERIFYING_HEX YYYY-MM-DD [--record RECORD_FILE] FILE...
//     checks each key file with kv_key against the record that the exported builder makes
//     now (or the UTF-8 record in RECORD_FILE, for identifiers that Wine's machine lacks), on
//     that date, and prints one line each:
//     "<file>: <verdict> bound=0x.. agreeing=0x.. differing=0x.. digest_only=N"
// The library runs here as the product runs it: built by mingw-w64 over the static OpenSSL,
// on the machine's own records read through the program's export.
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "identity/identity_records.h"
#include "key/kv_key.h"
#include "load_program.h"
#include "record_sizes.h"
#include "wine_check.h"

namespace {

using read_uid_function = decltype(read_uid_from_wmi);

std::string utf8(const uint16_t *units) {
    const auto *wide = reinterpret_cast<const wchar_t *>(units);
    const int n = WideCharToMultiByte(CP_UTF8, 0, wide, -1, nullptr, 0, nullptr, nullptr);
    if (n <= 1) {
        return {};
    }
    std::string out(static_cast<size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, wide, -1, out.data(), n, nullptr, nullptr);
    out.resize(static_cast<size_t>(n - 1));
    return out;
}

void build_request(read_uid_function *read_uid, uint16_t *request) {
    static uint16_t marketing[KV_MARKETING_BUFFER_UNITS];
    memset(request, 0, KV_REQUEST_BUFFER_UNITS * sizeof request[0]);
    memset(marketing, 0, sizeof marketing);
    const uint16_t product[] = {'K', 'E', 'S', 'T', 'R', 'A', '/', 'V', 'O', 'N', 'I', 'X', 0};
    read_uid(request, marketing, product);
}

bool parse_hex(const char *hex, uint8_t *out) {
    if (strlen(hex) != 2 * KV_KEY_VERIFYING_KEY_BYTES) {
        return false;
    }
    for (size_t i = 0; i < KV_KEY_VERIFYING_KEY_BYTES; ++i) {
        unsigned value = 0;
        if (sscanf(hex + 2 * i, "%2x", &value) != 1) {
            return false;
        }
        out[i] = static_cast<uint8_t>(value);
    }
    return true;
}

std::string read_file(const char *path) {
    std::string text;
    FILE *file = fopen(path, "rb");
    if (file == nullptr) {
        return text;
    }
    char buffer[4096];
    size_t n = 0;
    while ((n = fread(buffer, 1, sizeof buffer, file)) > 0) {
        text.append(buffer, n);
    }
    fclose(file);
    return text;
}

} // namespace

int main(int argc, char **argv) {
    setvbuf(stdout, nullptr, _IONBF, 0);
    const bool record_mode = argc == 3 && strcmp(argv[2], "record") == 0;
    const bool check_mode = argc >= 6 && strcmp(argv[2], "check") == 0;
    if (!record_mode && !check_mode) {
        fputs("usage: kv-key-check SETUP_EXE record | check VERIFYING_HEX YYYY-MM-DD FILE...\n",
              stderr);
        return 2;
    }
    HMODULE program = load_program(argv[1]);
    if (program == nullptr) {
        return 1;
    }
    auto *read_uid = reinterpret_cast<read_uid_function *>(
        reinterpret_cast<void *>(GetProcAddress(program, "read_uid_from_wmi")));
    if (read_uid == nullptr) {
        wine_check(false, "read_uid_from_wmi is exported");
        return wine_check_finish("kv-key-check");
    }
    static uint16_t request[KV_REQUEST_BUFFER_UNITS];
    if (record_mode) {
        build_request(read_uid, request);
        printf("request %s\n", utf8(request).c_str());
        return wine_check_finish("kv-key-check");
    }

    uint8_t verifying_key[KV_KEY_VERIFYING_KEY_BYTES];
    unsigned year = 0, month = 0, day = 0;
    if (!parse_hex(argv[3], verifying_key) ||
        sscanf(argv[4], "%4u-%2u-%2u", &year, &month, &day) != 3) {
        fputs("kv-key-check: a verifying key of 64 hex digits and a date YYYY-MM-DD\n", stderr);
        return 2;
    }
    const kv_key_date today{static_cast<uint16_t>(year), static_cast<uint8_t>(month),
                            static_cast<uint8_t>(day)};
    int first_key = 5;
    std::string given_record;
    if (argc > 7 && strcmp(argv[5], "--record") == 0) {
        given_record = read_file(argv[6]);
        wine_check(!given_record.empty(), "the record file reads");
        first_key = 7;
    }
    for (int i = first_key; i < argc; ++i) {
        const std::string text = read_file(argv[i]);
        wine_check(!text.empty(), "the key file reads");
        if (given_record.empty()) {
            build_request(read_uid, request);
        } else {
            memset(request, 0, sizeof request);
            MultiByteToWideChar(CP_UTF8, 0, given_record.data(),
                                static_cast<int>(given_record.size()),
                                reinterpret_cast<wchar_t *>(request), KV_REQUEST_BUFFER_UNITS - 1);
        }
        kv_key_result result;
        const int status = kv_key_check(text.data(), text.size(), request, KV_REQUEST_BUFFER_UNITS,
                                        verifying_key, today, &result);
        wine_check_number(result.status, status, "the result holds the status returned");
        printf("%s: %s bound=0x%x agreeing=0x%x differing=0x%x digest_only=%d\n", argv[i],
               kv_key_status_name(status), result.bound_fields, result.agreeing_fields,
               result.differing_fields, result.digest_only);
    }
    return wine_check_finish("kv-key-check");
}
