// The hardware values behind the machine's hardware digest. Each function carries the meaning
// of the Win32 call named beside it; win32/hardware.cpp is a plain translation to those calls,
// posix/hardware.cpp reads the nearest Linux equivalents (described at each function).
// None of them allocates or reports anything; a failure is noted only in the support tool's
// failure notes (failure_notes.h), which the program leaves off. With the notes off they keep
// no state and may be called from any thread.
#ifndef KV_PLATFORM_HARDWARE_H
#define KV_PLATFORM_HARDWARE_H

#include <cstddef>
#include <cstdint>

// The four 32-bit results of the processor identification instruction.
struct hw_cpuid_result {
    uint32_t eax;
    uint32_t ebx;
    uint32_t ecx;
    uint32_t edx;
};

// Win32: __cpuidex(regs, function, subfunction). Runs CPUID on the calling processor and
// stores the four results in *out (out must not be null). Cannot fail; on a processor without
// the instruction (only non-x86 Linux builds) all four results are 0.
void hw_cpuid(uint32_t function, uint32_t subfunction, hw_cpuid_result *out);

// Win32: GetVolumeInformationA("C:\\", nullptr, 0, &serial, nullptr, nullptr, nullptr, 0).
// On success stores the 32-bit serial number of the system volume in *serial and returns true;
// on failure returns false and leaves *serial alone. serial must not be null.
// Linux: the file system mounted at "/" stands for "C:\"; its serial is the statvfs f_fsid of
// "/", its two 32-bit words combined by XOR. ext4, XFS and btrfs derive f_fsid from the file
// system UUID that is written when the file system is made, so, like the Windows serial that
// formatting writes, it stays the same across reboots and remounts and changes only when the
// file system is made anew. (File systems without a UUID derive it from the device number.)
bool hw_system_volume_serial(uint32_t *serial);

// Result codes of hw_get_adapter_list, with the values of their Win32 namesakes.
enum : uint32_t {
    hw_adapters_ok = 0,                // ERROR_SUCCESS: the list is in the buffer
    hw_adapters_buffer_overflow = 111, // ERROR_BUFFER_OVERFLOW: *size now holds the size needed
    hw_adapters_no_data = 232,         // ERROR_NO_DATA: the machine has no adapter
};

// Win32: GetAdaptersInfo(static_cast<IP_ADAPTER_INFO *>(buffer), size). Writes the system's
// list of network adapters into buffer, which holds *size bytes (buffer may be null when *size
// is 0). When the list does not fit, returns hw_adapters_buffer_overflow and sets *size to the
// number of bytes it needs; when there is no adapter, hw_adapters_no_data; any other failure
// gives another nonzero code. size must not be null. The list's layout belongs to the
// platform: read it only through hw_first_adapter_address.
// Linux: the list holds the non-loopback interfaces of /sys/class/net that have a hardware
// address of 6 bytes that the kernel did not make up at random (addr_assign_type 1, new at
// every boot), in increasing order of their interface index.
uint32_t hw_get_adapter_list(void *buffer, uint32_t *size);

// Win32: memcpy(address, static_cast<const IP_ADAPTER_INFO *>(list)->Address, 6).
// Copies the first six bytes of the hardware address field of the first entry of a list that
// hw_get_adapter_list filled (size: the bytes it filled), whatever the entry's address length
// says, and returns true; returns false and leaves address alone when size is too small for
// one entry or list is null.
bool hw_first_adapter_address(const void *list, uint32_t size, uint8_t address[6]);

// Win32: GlobalMemoryStatusEx with dwLength = sizeof(MEMORYSTATUSEX) (64), then ullTotalPhys.
// On success stores the total physical memory in bytes in *total and returns true; on failure
// returns false and leaves *total alone. total must not be null.
// Linux: sysinfo's totalram times mem_unit (the MemTotal of /proc/meminfo, in bytes).
bool hw_total_physical_memory(uint64_t *total);

#endif
