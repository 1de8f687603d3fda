// kv-com-apartment-check SETUP_EXE MODE: calls the program file's exported read_uid_from_wmi
// from a caller that holds COM in its own way, and checks that the caller's COM is as it was
// afterwards. Prints the request record and the owner and host fields of the marketing record
// (the time differs from run to run), for the harness to compare with a plain run's.
//   plain     no COM on the thread; afterwards the thread can start COM afresh (S_OK): the
//             reads left nothing started
//   mta       the caller is in the multithreaded apartment before the call (the reads cannot
//             enter a single-threaded one there) and still in it afterwards: a second
//             CoInitializeEx gives S_FALSE, not S_OK
//   sta       the same in a single-threaded apartment
//   security  an MTA caller that set the process's security itself: the reads' own
//             CoInitializeSecurity gives RPC_E_TOO_LATE, and they read all the same
// Each mode runs in a process of its own: the process's security can be set only once.
#include <windows.h>

#include <objbase.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "identity/identity_records.h"
#include "load_program.h"
#include "wine_check.h"

namespace {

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

void check_hresult(HRESULT got, HRESULT want, const char *what) {
    if (got != want) {
        ++wine_check_failures;
        printf("FAIL %s\n  got  0x%08lX\n  want 0x%08lX\n", what, static_cast<unsigned long>(got),
               static_cast<unsigned long>(want));
    }
}

// The thread's apartment type, or -1 when COM is not started on it.
int apartment_type() {
    APTTYPE type{};
    APTTYPEQUALIFIER qualifier{};
    return SUCCEEDED(CoGetApartmentType(&type, &qualifier)) ? static_cast<int>(type) : -1;
}

} // namespace

int main(int argc, char **argv) {
    setvbuf(stdout, nullptr, _IONBF, 0);
    if (argc != 3) {
        fputs("usage: kv-com-apartment-check SETUP_EXE plain|mta|sta|security\n", stderr);
        return 2;
    }
    const std::string mode = argv[2];
    HMODULE program = load_program(argv[1]);
    if (program == nullptr) {
        return 1;
    }
    auto read_uid = reinterpret_cast<decltype(read_uid_from_wmi) *>(
        reinterpret_cast<void *>(GetProcAddress(program, "read_uid_from_wmi")));
    if (read_uid == nullptr) {
        wine_check(false, "read_uid_from_wmi is exported");
        return wine_check_finish("kv-com-apartment-check");
    }

    DWORD model = COINIT_MULTITHREADED;
    int want_type = APTTYPE_MTA;
    if (mode == "sta") {
        model = COINIT_APARTMENTTHREADED;
        want_type = APTTYPE_MAINSTA; // the first single-threaded apartment of the process
    }
    const bool holds_com = mode != "plain";
    if (holds_com) {
        check_hresult(CoInitializeEx(nullptr, model), S_OK, "the caller starts COM");
    }
    if (mode == "security") {
        check_hresult(CoInitializeSecurity(nullptr, -1, nullptr, nullptr, RPC_C_AUTHN_LEVEL_DEFAULT,
                                           RPC_C_IMP_LEVEL_IMPERSONATE, nullptr, EOAC_NONE,
                                           nullptr),
                      S_OK, "the caller sets the process's security");
    }
    const int type_before = apartment_type();
    if (holds_com) {
        // Wine reports the first single-threaded apartment as APTTYPE_STA or APTTYPE_MAINSTA.
        wine_check(type_before == want_type || (mode == "sta" && type_before == APTTYPE_STA),
                   "the caller's apartment before the call");
    } else {
        wine_check_number(type_before, -1, "no COM on the thread before the call");
    }

    static uint16_t request[1024];
    static uint16_t marketing[512];
    const uint16_t product[] = {'K', 'E', 'S', 'T', 'R', 'A', '/', 'V', 'O', 'N', 'I', 'X', 0};
    read_uid(request, marketing, product);

    wine_check_number(apartment_type(), type_before, "the thread's apartment after the call");
    if (holds_com) {
        // Still started: the reads took none of the caller's references away.
        check_hresult(CoInitializeEx(nullptr, model), S_FALSE, "COM is still the caller's");
        CoUninitialize();
        CoUninitialize();
        wine_check_number(apartment_type(), -1, "the caller's own end ends COM on the thread");
    } else {
        check_hresult(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK,
                      "the reads left no COM started on the thread");
        CoUninitialize();
    }

    const std::string request_text = utf8(request);
    std::string marketing_text = utf8(marketing);
    // Owner and host: everything in front of the time, the last field.
    const size_t time_field = marketing_text.rfind('#', marketing_text.size() - 2);
    marketing_text.resize(time_field == std::string::npos ? 0 : time_field + 1);
    wine_check(request_text.rfind("KESTRAVONIX/C#", 0) == 0, "the request record's prefix");
    printf("request %s\nmarketing %s\n", request_text.c_str(), marketing_text.c_str());
    return wine_check_finish("kv-com-apartment-check");
}
