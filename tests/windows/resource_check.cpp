// kv-resource-check EXE MANIFEST_OUT: reads the version resource and the manifest of a program
// file the way Windows does (GetFileVersionInfo and VerQueryValue; FindResource on a file
// mapped as image resources) and prints them on standard output, texts in UTF-8:
//   translation LANG CODEPAGE                 the first \VarFileInfo\Translation entry (hex)
//   fixed FILE_VERSION PRODUCT_VERSION OS TYPE   VS_FIXEDFILEINFO (versions as a.b.c.d, hex)
//   string NAME TEXT                          each of the StringFileInfo values named below
// and writes the manifest's bytes, unchanged, to MANIFEST_OUT.
//
// kv-resource-check --window CAPTION [TIMEOUT_MS]: waits for a visible top-level window with
// exactly this caption and prints "module PATH" for each module loaded in its process: a
// manifest that depends on Common Controls 6 has its controls drawn by the comctl32.dll of
// WinSxS. (The DPI awareness is not read back: Wine 8 reports per-monitor awareness for every
// process, with or without a manifest.)
// Exit code 1 when something cannot be read.
#include <windows.h>

#include <psapi.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

std::string utf8(const wchar_t *text, int units = -1) {
    const int bytes = WideCharToMultiByte(CP_UTF8, 0, text, units, nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<size_t>(bytes > 0 ? bytes : 0), '\0');
    if (bytes > 0) {
        WideCharToMultiByte(CP_UTF8, 0, text, units, out.data(), bytes, nullptr, nullptr);
    }
    if (units == -1 && !out.empty()) {
        out.pop_back(); // the terminator
    }
    return out;
}

// An argument, in the ANSI code page as Windows hands it over.
std::wstring wide(const char *text) {
    const int units = MultiByteToWideChar(CP_ACP, 0, text, -1, nullptr, 0);
    std::wstring out(static_cast<size_t>(units > 0 ? units : 1), L'\0');
    MultiByteToWideChar(CP_ACP, 0, text, -1, out.data(), units);
    out.pop_back();
    return out;
}

void print_version(DWORD ms, DWORD ls) {
    printf(" %u.%u.%u.%u", static_cast<unsigned>(HIWORD(ms)), static_cast<unsigned>(LOWORD(ms)),
           static_cast<unsigned>(HIWORD(ls)), static_cast<unsigned>(LOWORD(ls)));
}

int print_version_resource(const std::wstring &path) {
    DWORD handle = 0;
    const DWORD size = GetFileVersionInfoSizeW(path.c_str(), &handle);
    if (size == 0) {
        printf("no version resource (error %lu)\n", GetLastError());
        return 1;
    }
    std::string block(size, '\0');
    if (!GetFileVersionInfoW(path.c_str(), 0, size, block.data())) {
        printf("GetFileVersionInfoW failed (error %lu)\n", GetLastError());
        return 1;
    }
    void *value = nullptr;
    UINT length = 0;
    if (!VerQueryValueW(block.data(), L"\\", &value, &length) ||
        length < sizeof(VS_FIXEDFILEINFO)) {
        puts("no VS_FIXEDFILEINFO");
        return 1;
    }
    const auto *fixed = static_cast<const VS_FIXEDFILEINFO *>(value);
    printf("fixed");
    print_version(fixed->dwFileVersionMS, fixed->dwFileVersionLS);
    print_version(fixed->dwProductVersionMS, fixed->dwProductVersionLS);
    printf(" %lx %lx\n", fixed->dwFileOS, fixed->dwFileType);

    if (!VerQueryValueW(block.data(), L"\\VarFileInfo\\Translation", &value, &length) ||
        length < 4) {
        puts("no translation");
        return 1;
    }
    const auto *translation = static_cast<const WORD *>(value);
    printf("translation %04x %04x\n", translation[0], translation[1]);
    // The string table is found through the translation, as Explorer finds it.
    wchar_t table[64];
    swprintf(table, 64, L"\\StringFileInfo\\%04x%04x\\", translation[0], translation[1]);
    for (const wchar_t *name :
         {L"CompanyName", L"FileDescription", L"FileVersion", L"InternalName", L"LegalCopyright",
          L"OriginalFilename", L"ProductName", L"ProductVersion"}) {
        const std::wstring query = std::wstring(table) + name;
        if (VerQueryValueW(block.data(), query.c_str(), &value, &length) && length > 0) {
            // length counts the units of the text with its terminator.
            printf("string %s %s\n", utf8(name).c_str(),
                   utf8(static_cast<const wchar_t *>(value)).c_str());
        } else {
            printf("string %s (missing)\n", utf8(name).c_str());
        }
    }
    return 0;
}

int write_manifest(const std::wstring &path, const char *out_path) {
    HMODULE module = LoadLibraryExW(path.c_str(), nullptr,
                                    LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
    if (module == nullptr) {
        printf("cannot map the file as resources (error %lu)\n", GetLastError());
        return 1;
    }
    int status = 1;
    // CREATEPROCESS_MANIFEST_RESOURCE_ID: the manifest that the loader reads for a program.
    HRSRC found = FindResourceW(module, MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(24));
    HGLOBAL loaded = found != nullptr ? LoadResource(module, found) : nullptr;
    const void *bytes = loaded != nullptr ? LockResource(loaded) : nullptr;
    if (bytes == nullptr) {
        printf("no manifest resource 1 (error %lu)\n", GetLastError());
    } else {
        const DWORD size = SizeofResource(module, found);
        FILE *out = fopen(out_path, "wb");
        if (out != nullptr && fwrite(bytes, 1, size, out) == size && fclose(out) == 0) {
            printf("manifest %lu bytes\n", size);
            status = 0;
        } else {
            printf("cannot write %s\n", out_path);
        }
    }
    FreeLibrary(module);
    return status;
}

int print_window(const char *caption, DWORD timeout) {
    const DWORD start = GetTickCount();
    HWND window = nullptr;
    while ((window = FindWindowA(nullptr, caption)) == nullptr || !IsWindowVisible(window)) {
        if (GetTickCount() - start > timeout) {
            printf("no window \"%s\"\n", caption);
            return 1;
        }
        Sleep(100);
    }
    DWORD process_id = 0;
    GetWindowThreadProcessId(window, &process_id);
    HANDLE target_process =
        OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, FALSE, process_id);
    if (target_process == nullptr) {
        printf("cannot open the window's process (error %lu)\n", GetLastError());
        return 1;
    }
    HMODULE modules[512];
    DWORD bytes = 0;
    if (EnumProcessModules(target_process, modules, sizeof modules, &bytes)) {
        for (DWORD i = 0; i < bytes / sizeof modules[0] && i < 512; ++i) {
            wchar_t path[MAX_PATH] = {};
            if (GetModuleFileNameExW(target_process, modules[i], path, MAX_PATH) != 0) {
                printf("module %s\n", utf8(path).c_str());
            }
        }
    }
    CloseHandle(target_process);
    return bytes != 0 ? 0 : 1;
}

} // namespace

int main(int argc, char **argv) {
    if (argc >= 3 && argc <= 4 && strcmp(argv[1], "--window") == 0) {
        return print_window(argv[2], argc == 4 ? strtoul(argv[3], nullptr, 10) : 20000);
    }
    if (argc != 3) {
        fputs("usage: kv-resource-check EXE MANIFEST_OUT | --window CAPTION [TIMEOUT_MS]\n",
              stderr);
        return 2;
    }
    const std::wstring path = wide(argv[1]);
    const int version = print_version_resource(path);
    const int manifest = write_manifest(path, argv[2]);
    return version != 0 || manifest != 0 ? 1 : 0;
}
