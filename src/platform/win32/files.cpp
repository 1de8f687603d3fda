#include "platform/files.h"

#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

bool write_all(HANDLE file, const unsigned char *bytes, size_t size) {
    while (size > 0) {
        const DWORD chunk = size > 0x10000000u ? 0x10000000u : static_cast<DWORD>(size);
        DWORD written = 0;
        if (!WriteFile(file, bytes, chunk, &written, nullptr) || written == 0) {
            return false;
        }
        bytes += written;
        size -= written;
    }
    return true;
}

} // namespace

bool file_write_whole(const char *path, const void *bytes, size_t size) {
    if (path == nullptr || path[0] == '\0' || (bytes == nullptr && size > 0)) {
        return false;
    }
    // The temporary name is the target's with an ending of this process and an attempt number:
    // the same folder, so that the move is a rename. CREATE_NEW never opens what stands there.
    const size_t room = strlen(path) + 32;
    char *temporary = static_cast<char *>(malloc(room));
    if (temporary == nullptr) {
        return false;
    }
    HANDLE file = INVALID_HANDLE_VALUE;
    for (unsigned attempt = 0; attempt < 100 && file == INVALID_HANDLE_VALUE; ++attempt) {
        snprintf(temporary, room, "%s.%lu-%u.tmp", path, GetCurrentProcessId(), attempt);
        file = CreateFileA(temporary, GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL,
                           nullptr);
        if (file == INVALID_HANDLE_VALUE && GetLastError() != ERROR_FILE_EXISTS &&
            GetLastError() != ERROR_ALREADY_EXISTS) {
            break;
        }
    }
    if (file == INVALID_HANDLE_VALUE) {
        free(temporary);
        return false;
    }
    bool done = write_all(file, static_cast<const unsigned char *>(bytes), size);
    // A full disk may show only when the data reach it.
    done = done && FlushFileBuffers(file);
    done = CloseHandle(file) && done;
    // MoveFileEx replaces a file of the name but not a folder; a link is replaced itself.
    done = done && MoveFileExA(temporary, path, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH);
    if (!done) {
        DeleteFileA(temporary);
    }
    free(temporary);
    return done;
}
