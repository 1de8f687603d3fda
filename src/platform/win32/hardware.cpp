#include "platform/hardware.h"

#include "platform/failure_notes.h"

// Windows headers depend on their order: winsock2.h before windows.h, and both before
// iphlpapi.h.
#include <winsock2.h>

#include <windows.h>

#include <intrin.h>
#include <iphlpapi.h>

#include <cstring>

void hw_cpuid(uint32_t function, uint32_t subfunction, hw_cpuid_result *out) {
    int regs[4] = {0, 0, 0, 0};
    __cpuidex(regs, static_cast<int>(function), static_cast<int>(subfunction));
    *out = hw_cpuid_result{static_cast<uint32_t>(regs[0]), static_cast<uint32_t>(regs[1]),
                           static_cast<uint32_t>(regs[2]), static_cast<uint32_t>(regs[3])};
}

bool hw_system_volume_serial(uint32_t *serial) {
    DWORD value = 0;
    if (!GetVolumeInformationA("C:\\", nullptr, 0, &value, nullptr, nullptr, nullptr, 0)) {
        platform_note_code("GetVolumeInformationA", GetLastError());
        return false;
    }
    *serial = value;
    return true;
}

uint32_t hw_get_adapter_list(void *buffer, uint32_t *size) {
    // ULONG is 32 bits on Windows but a distinct type from uint32_t.
    ULONG length = *size;
    const DWORD result = GetAdaptersInfo(static_cast<IP_ADAPTER_INFO *>(buffer), &length);
    *size = length;
    // Too small a buffer is the first half of the usual two calls, not a failure.
    if (result != ERROR_SUCCESS && result != ERROR_BUFFER_OVERFLOW) {
        platform_note_code("GetAdaptersInfo", result);
    }
    return result;
}

bool hw_first_adapter_address(const void *list, uint32_t size, uint8_t address[6]) {
    if (list == nullptr || size < sizeof(IP_ADAPTER_INFO)) {
        return false;
    }
    memcpy(address, static_cast<const IP_ADAPTER_INFO *>(list)->Address, 6);
    return true;
}

bool hw_total_physical_memory(uint64_t *total) {
    MEMORYSTATUSEX status{};
    status.dwLength = sizeof(status);
    if (!GlobalMemoryStatusEx(&status)) {
        platform_note_code("GlobalMemoryStatusEx", GetLastError());
        return false;
    }
    *total = status.ullTotalPhys;
    return true;
}
