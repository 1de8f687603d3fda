// Linux stand-ins only: tests point the readers of /sys and /proc at a fixture tree.
#ifndef KV_PLATFORM_POSIX_FILE_ROOT_H
#define KV_PLATFORM_POSIX_FILE_ROOT_H

// The directory that stands for "/" when posix/hardware.cpp reads /sys/class/net. root is
// copied; null or "" restores the real root. Not thread-safe; for tests.
void posix_hardware_set_root(const char *root);

// The same for posix/wmi.cpp, which reads /sys/class/dmi/id and /proc/cpuinfo.
void posix_wmi_set_root(const char *root);

#endif
