// File service: a whole file put in place at once.
//
// Windows meaning: CreateFileA (CREATE_NEW) of a temporary name in the folder of the target,
// WriteFile, FlushFileBuffers, CloseHandle, then MoveFileExA (MOVEFILE_REPLACE_EXISTING |
// MOVEFILE_WRITE_THROUGH). Linux: open (O_CREAT | O_EXCL), write, fsync, close, rename.
#ifndef KV_PLATFORM_FILES_H
#define KV_PLATFORM_FILES_H

#include <cstddef>

// Writes the size bytes to a new file under a temporary name in the folder of path, closes it,
// and only then renames it to path, replacing a file of that name (a link of that name is
// replaced itself, not followed). So a cut file never stands under path: true when every byte
// is written, the file closed and in place; false otherwise (a read-only folder, a full disk, a
// folder of that name), and then the temporary file is removed again and whatever stood under
// path is left as it was. False for a null or empty path, or null bytes with a size.
bool file_write_whole(const char *path, const void *bytes, size_t size);

#endif
