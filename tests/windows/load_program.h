// Loading the program file as a library, as code that uses its exports does.
#ifndef KV_TESTS_WINDOWS_LOAD_PROGRAM_H
#define KV_TESTS_WINDOWS_LOAD_PROGRAM_H

#include <windows.h>

#include <cstdio>

// LoadLibrary maps an EXE and applies its relocations but calls no entry point, and Wine's
// loader resolves the imports only of a DLL (it checks IMAGE_FILE_DLL): the program's exported
// code would jump through an unbound import table. So the imports are bound here, by name or
// ordinal, each slot only while it still holds its name entry (where a loader did bind them,
// nothing is left to do). Null, with a line on standard output, when the file cannot be
// loaded or an import cannot be found.
inline HMODULE load_program(const char *path) {
    HMODULE program = LoadLibraryA(path);
    if (program == nullptr) {
        printf("FAIL LoadLibrary(%s): error %lu\n", path, GetLastError());
        return nullptr;
    }
    auto *base = reinterpret_cast<unsigned char *>(program);
    const auto *dos = reinterpret_cast<const IMAGE_DOS_HEADER *>(base);
    const auto *nt = reinterpret_cast<const IMAGE_NT_HEADERS64 *>(base + dos->e_lfanew);
    const IMAGE_DATA_DIRECTORY &imports =
        nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
    if (imports.Size == 0) {
        return program;
    }
    for (auto *entry =
             reinterpret_cast<const IMAGE_IMPORT_DESCRIPTOR *>(base + imports.VirtualAddress);
         entry->Name != 0; ++entry) {
        const char *dll_name = reinterpret_cast<const char *>(base + entry->Name);
        HMODULE dll = LoadLibraryA(dll_name);
        if (dll == nullptr || entry->OriginalFirstThunk == 0) {
            printf("FAIL imports of %s from %s cannot be bound\n", path, dll_name);
            return nullptr;
        }
        auto *names =
            reinterpret_cast<const IMAGE_THUNK_DATA64 *>(base + entry->OriginalFirstThunk);
        auto *slots = reinterpret_cast<IMAGE_THUNK_DATA64 *>(base + entry->FirstThunk);
        for (; names->u1.AddressOfData != 0; ++names, ++slots) {
            if (slots->u1.Function != names->u1.AddressOfData) {
                continue; // already bound
            }
            FARPROC target = nullptr;
            if (IMAGE_SNAP_BY_ORDINAL64(names->u1.Ordinal)) {
                target = GetProcAddress(
                    dll, reinterpret_cast<LPCSTR>(IMAGE_ORDINAL64(names->u1.Ordinal)));
            } else {
                const auto *by_name =
                    reinterpret_cast<const IMAGE_IMPORT_BY_NAME *>(base + names->u1.AddressOfData);
                target = GetProcAddress(dll, reinterpret_cast<const char *>(by_name->Name));
            }
            if (target == nullptr) {
                printf("FAIL an import of %s from %s is missing\n", path, dll_name);
                return nullptr;
            }
            DWORD protection = 0;
            VirtualProtect(&slots->u1.Function, sizeof slots->u1.Function, PAGE_READWRITE,
                           &protection);
            slots->u1.Function = reinterpret_cast<ULONGLONG>(target);
            VirtualProtect(&slots->u1.Function, sizeof slots->u1.Function, protection, &protection);
        }
    }
    return program;
}

#endif
