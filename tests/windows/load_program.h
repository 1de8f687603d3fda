// Loading the program file as a library, as code that uses its exports does, with the program
// placed and fixed up as Windows places and fixes it up at every start.
#ifndef KV_TESTS_WINDOWS_LOAD_PROGRAM_H
#define KV_TESTS_WINDOWS_LOAD_PROGRAM_H

#include <windows.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

namespace load_program_detail {

// The program file's bytes; empty when it cannot be read.
inline std::vector<unsigned char> file_bytes(const char *path) {
    std::vector<unsigned char> bytes;
    FILE *file = fopen(path, "rb");
    if (file == nullptr) {
        return bytes;
    }
    unsigned char buffer[65536];
    size_t n = 0;
    while ((n = fread(buffer, 1, sizeof buffer, file)) > 0) {
        bytes.insert(bytes.end(), buffer, buffer + n);
    }
    fclose(file);
    return bytes;
}

// The NT headers of the file's bytes, or null when they are not those of a 64-bit image.
inline const IMAGE_NT_HEADERS64 *file_headers(const std::vector<unsigned char> &file) {
    if (file.size() < sizeof(IMAGE_DOS_HEADER)) {
        return nullptr;
    }
    const auto *dos = reinterpret_cast<const IMAGE_DOS_HEADER *>(file.data());
    if (dos->e_magic != IMAGE_DOS_SIGNATURE || dos->e_lfanew < 0 ||
        file.size() - sizeof(IMAGE_NT_HEADERS64) < static_cast<size_t>(dos->e_lfanew)) {
        return nullptr;
    }
    const auto *nt = reinterpret_cast<const IMAGE_NT_HEADERS64 *>(file.data() + dos->e_lfanew);
    return nt->Signature == IMAGE_NT_SIGNATURE &&
                   nt->OptionalHeader.Magic == IMAGE_NT_OPTIONAL_HDR64_MAGIC
               ? nt
               : nullptr;
}

// The RVAs of the 64-bit slots that the base relocation table names, sorted. False, with a
// line, for an entry of another type than DIR64 (or the padding entry).
inline bool relocation_slots(const unsigned char *base, const IMAGE_NT_HEADERS64 *nt,
                             std::vector<uint32_t> *slots) {
    const IMAGE_DATA_DIRECTORY &table =
        nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_BASERELOC];
    uint32_t at = 0;
    while (at + sizeof(IMAGE_BASE_RELOCATION) <= table.Size) {
        const auto *block =
            reinterpret_cast<const IMAGE_BASE_RELOCATION *>(base + table.VirtualAddress + at);
        if (block->SizeOfBlock < sizeof(IMAGE_BASE_RELOCATION) ||
            block->SizeOfBlock > table.Size - at) {
            printf("FAIL relocation block at +%u of the table has size %lu\n", at,
                   static_cast<unsigned long>(block->SizeOfBlock));
            return false;
        }
        const auto *entries = reinterpret_cast<const uint16_t *>(block + 1);
        const size_t count = (block->SizeOfBlock - sizeof(IMAGE_BASE_RELOCATION)) / 2;
        for (size_t i = 0; i < count; ++i) {
            const unsigned type = entries[i] >> 12;
            const uint32_t rva = block->VirtualAddress + (entries[i] & 0xFFFu);
            if (type == IMAGE_REL_BASED_DIR64) {
                slots->push_back(rva);
            } else if (type != IMAGE_REL_BASED_ABSOLUTE) {
                printf("FAIL relocation of type %u at RVA 0x%x\n", type, rva);
                return false;
            }
        }
        at += block->SizeOfBlock;
    }
    std::sort(slots->begin(), slots->end());
    return true;
}

inline uint64_t read64(const unsigned char *at) {
    uint64_t value = 0;
    memcpy(&value, at, sizeof value);
    return value;
}

// Adds delta to each slot that still holds an address of the preferred image (Windows' loader
// does this for a DYNAMIC_BASE program at every start; Wine's LoadLibrary does not for an EXE
// mapped away from its preferred base). Each slot must then hold an address inside the loaded
// image (its end included), and either all slots or none must have been fixed up by the loader.
inline bool apply_relocations(unsigned char *base, uint64_t preferred, uint64_t image_size,
                              const std::vector<uint32_t> &slots, size_t *applied_here) {
    const uint64_t loaded = reinterpret_cast<uintptr_t>(base);
    const uint64_t delta = loaded - preferred;
    const auto inside = [image_size](uint64_t value, uint64_t start) {
        return value >= start && value - start <= image_size;
    };
    size_t by_loader = 0;
    for (const uint32_t rva : slots) {
        unsigned char *slot = base + rva;
        const uint64_t value = read64(slot);
        if (delta != 0 && inside(value, preferred) && !inside(value, loaded)) {
            const uint64_t moved = value + delta;
            DWORD protection = 0;
            VirtualProtect(slot, sizeof moved, PAGE_EXECUTE_READWRITE, &protection);
            memcpy(slot, &moved, sizeof moved);
            VirtualProtect(slot, sizeof moved, protection, &protection);
            ++*applied_here;
        } else if (inside(value, loaded)) {
            ++by_loader;
        } else {
            printf("FAIL the relocated slot at RVA 0x%x holds 0x%llx, outside the image\n", rva,
                   static_cast<unsigned long long>(value));
            return false;
        }
    }
    if (delta != 0 && *applied_here != 0 && by_loader != 0) {
        printf("FAIL the loader fixed up %zu of %zu relocated slots\n", by_loader, slots.size());
        return false;
    }
    return true;
}

// Whether the 8 bytes at offset of a code section are an instruction's 64-bit operand: x86-64
// code holds an absolute address only as the immediate of MOVABS (REX.W B8+r) or the offset of
// MOV to or from the accumulator (REX.W A0..A3); everything else is RIP-relative. (Stack
// displacements such as 0x140 followed by zero bytes read like the preferred base otherwise.)
inline bool is_address_operand(const unsigned char *raw, size_t offset) {
    if (offset < 2 || (raw[offset - 2] & 0xF8) != 0x48) {
        return false;
    }
    const unsigned char opcode = raw[offset - 1];
    return (opcode >= 0xB8 && opcode <= 0xBF) || (opcode >= 0xA0 && opcode <= 0xA3);
}

// Every 8 bytes of the file's loaded sections (not the discardable ones: the relocation table,
// debug information) that hold an address inside the image at its preferred base must be a
// relocated slot: an absolute address without a relocation would still point into the
// preferred image wherever Windows places the program. Data sections are read at every offset,
// code sections at the operands of the instructions that take a 64-bit address. The file is
// read, not the mapped image, because the preferred base lies above 4 GiB, where bytes almost
// never look like an address by chance. Gives the number of such addresses.
inline bool every_absolute_address_relocated(const std::vector<unsigned char> &file,
                                             const IMAGE_NT_HEADERS64 *nt,
                                             const std::vector<uint32_t> &slots, size_t *found) {
    const uint64_t preferred = nt->OptionalHeader.ImageBase;
    const uint64_t image_size = nt->OptionalHeader.SizeOfImage;
    const auto *section = IMAGE_FIRST_SECTION(nt);
    size_t missing = 0;
    for (unsigned s = 0; s < nt->FileHeader.NumberOfSections; ++s, ++section) {
        if ((section->Characteristics & IMAGE_SCN_MEM_DISCARDABLE) != 0 ||
            section->PointerToRawData > file.size()) {
            continue;
        }
        const size_t size = std::min<size_t>({section->Misc.VirtualSize, section->SizeOfRawData,
                                              file.size() - section->PointerToRawData});
        const unsigned char *raw = file.data() + section->PointerToRawData;
        const bool code = (section->Characteristics & IMAGE_SCN_CNT_CODE) != 0;
        for (size_t offset = 0; offset + 8 <= size; ++offset) {
            const uint64_t value = read64(raw + offset);
            if (value < preferred || value - preferred > image_size ||
                (code && !is_address_operand(raw, offset))) {
                continue;
            }
            ++*found;
            const auto rva = static_cast<uint32_t>(section->VirtualAddress + offset);
            if (!std::binary_search(slots.begin(), slots.end(), rva) && ++missing <= 10) {
                printf("FAIL absolute address 0x%llx at RVA 0x%x (%.8s) has no relocation\n",
                       static_cast<unsigned long long>(value), rva,
                       reinterpret_cast<const char *>(section->Name));
            }
        }
    }
    if (missing > 10) {
        printf("FAIL %zu absolute addresses without a relocation in all\n", missing);
    }
    return missing == 0;
}

// LoadLibrary maps an EXE but calls no entry point, and Wine's loader resolves the imports only
// of a DLL (it checks IMAGE_FILE_DLL): the program's exported code would jump through an
// unbound import table. So the imports are bound here, by name or ordinal, each slot only while
// it still holds its name entry (where a loader did bind them, nothing is left to do).
inline bool bind_imports(const char *path, unsigned char *base, const IMAGE_NT_HEADERS64 *nt) {
    const IMAGE_DATA_DIRECTORY &imports =
        nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
    if (imports.Size == 0) {
        return true;
    }
    for (auto *entry =
             reinterpret_cast<const IMAGE_IMPORT_DESCRIPTOR *>(base + imports.VirtualAddress);
         entry->Name != 0; ++entry) {
        const char *dll_name = reinterpret_cast<const char *>(base + entry->Name);
        HMODULE dll = LoadLibraryA(dll_name);
        if (dll == nullptr || entry->OriginalFirstThunk == 0) {
            printf("FAIL imports of %s from %s cannot be bound\n", path, dll_name);
            return false;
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
                return false;
            }
            DWORD protection = 0;
            VirtualProtect(&slots->u1.Function, sizeof slots->u1.Function, PAGE_READWRITE,
                           &protection);
            slots->u1.Function = reinterpret_cast<ULONGLONG>(target);
            VirtualProtect(&slots->u1.Function, sizeof slots->u1.Function, protection, &protection);
        }
    }
    return true;
}

} // namespace load_program_detail

// Loads the program file at path: maps it with LoadLibrary, applies its base relocations where
// the loader has not, checks that every absolute address in its loaded sections is relocated,
// and binds its imports. Prints one line "program loaded at 0xBASE, preferred base 0xBASE:
// N relocated slots, M applied here, K absolute addresses, all relocated", so that a caller can
// see where it went. Null, with a line that starts with FAIL, when the file cannot be loaded,
// a relocation or an import cannot be resolved, or an absolute address has no relocation.
inline HMODULE load_program(const char *path) {
    namespace d = load_program_detail;
    const std::vector<unsigned char> file = d::file_bytes(path);
    const IMAGE_NT_HEADERS64 *file_nt = d::file_headers(file);
    if (file_nt == nullptr) {
        printf("FAIL %s is not a 64-bit program file\n", path);
        return nullptr;
    }
    const uint64_t preferred = file_nt->OptionalHeader.ImageBase;
    HMODULE program = LoadLibraryA(path);
    if (program == nullptr) {
        printf("FAIL LoadLibrary(%s): error %lu\n", path, GetLastError());
        return nullptr;
    }
    auto *base = reinterpret_cast<unsigned char *>(program);
    const auto *dos = reinterpret_cast<const IMAGE_DOS_HEADER *>(base);
    const auto *nt = reinterpret_cast<const IMAGE_NT_HEADERS64 *>(base + dos->e_lfanew);
    std::vector<uint32_t> slots;
    size_t applied_here = 0;
    size_t addresses = 0;
    if (!d::relocation_slots(base, nt, &slots) ||
        !d::apply_relocations(base, preferred, nt->OptionalHeader.SizeOfImage, slots,
                              &applied_here) ||
        !d::every_absolute_address_relocated(file, file_nt, slots, &addresses)) {
        return nullptr;
    }
    printf("program loaded at 0x%llx, preferred base 0x%llx: %zu relocated slots, %zu applied "
           "here, %zu absolute addresses, all relocated\n",
           static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(base)),
           static_cast<unsigned long long>(preferred), slots.size(), applied_here, addresses);
    return d::bind_imports(path, base, nt) ? program : nullptr;
}

#endif
