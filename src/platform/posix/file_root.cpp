#include "platform/posix/file_root.h"

namespace {

std::string g_root;

} // namespace

void posix_set_file_root(const char *root) {
    try {
        g_root = root == nullptr ? "" : root;
    } catch (...) {
        // The root stays as it was.
    }
}

const std::string &posix_file_root() {
    return g_root;
}
