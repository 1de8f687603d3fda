// Linux stand-ins only: the directory that stands for "/" when they read /sys and /proc
// (posix/hardware.cpp reads /sys/class/net, posix/wmi.cpp /sys/class/dmi/id and /proc/cpuinfo),
// so that tests can point them at a fixture tree. Defined in posix/file_root.cpp.
#ifndef KV_PLATFORM_POSIX_FILE_ROOT_H
#define KV_PLATFORM_POSIX_FILE_ROOT_H

#include <string>

// Sets the root for every reader; root is copied, and null or "" restores the real root. When
// the copy cannot be made, the root stays as it was. Not thread-safe; for tests.
void posix_set_file_root(const char *root);

// The root to put before "/sys/..." and "/proc/...": "" for the real root.
const std::string &posix_file_root();

#endif
