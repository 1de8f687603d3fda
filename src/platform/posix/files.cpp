#include "platform/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

bool write_all(int fd, const unsigned char *bytes, size_t size) {
    while (size > 0) {
        const ssize_t written = write(fd, bytes, size);
        if (written < 0 && errno == EINTR) {
            continue;
        }
        if (written <= 0) {
            return false;
        }
        bytes += written;
        size -= static_cast<size_t>(written);
    }
    return true;
}

} // namespace

bool file_write_whole(const char *path, const void *bytes, size_t size) {
    if (path == nullptr || path[0] == '\0' || (bytes == nullptr && size > 0)) {
        return false;
    }
    // The temporary name is the target's with a unique ending, so it lies in the same folder
    // and the rename cannot cross file systems. mkstemp opens it with O_EXCL: nothing that
    // already stands there, a link included, is followed.
    constexpr char ending[] = ".XXXXXX";
    const size_t path_n = strlen(path);
    char *temporary = static_cast<char *>(malloc(path_n + sizeof ending));
    if (temporary == nullptr) {
        return false;
    }
    memcpy(temporary, path, path_n);
    memcpy(temporary + path_n, ending, sizeof ending);
    const int fd = mkstemp(temporary);
    if (fd < 0) {
        free(temporary);
        return false;
    }
    // mkstemp makes the file private (0600); the file gets what fopen would have given it.
    const mode_t mask = umask(0);
    umask(mask);
    bool done = fchmod(fd, 0666 & ~mask) == 0;
    done = done && write_all(fd, static_cast<const unsigned char *>(bytes), size);
    // A full disk may show only when the data reach it, at fsync or close.
    done = done && fsync(fd) == 0;
    done = close(fd) == 0 && done;
    done = done && rename(temporary, path) == 0;
    if (!done) {
        unlink(temporary);
    }
    free(temporary);
    return done;
}
