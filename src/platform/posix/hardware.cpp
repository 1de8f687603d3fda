#include "platform/hardware.h"

#include "platform/failure_notes.h"
#include "platform/posix/file_root.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/statvfs.h>
#include <sys/sysinfo.h>
#include <unistd.h>
#include <vector>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

namespace {

// One entry of our adapter list; the list is an array of these.
struct adapter_entry {
    uint32_t index;
    uint32_t address_length;
    uint8_t address[8];
};

constexpr uint32_t error_gen_failure = 31;      // ERROR_GEN_FAILURE
constexpr uint32_t error_not_enough_memory = 8; // ERROR_NOT_ENOUGH_MEMORY
constexpr int arphrd_loopback = 772;            // <linux/if_arp.h>
constexpr long net_addr_random = 1;             // <linux/netdevice.h> addr_assign_type
constexpr size_t max_adapters = 4096;

// Reads up to cap - 1 bytes of a small file and terminates them; -1 when it cannot be read.
long read_small_file(const std::string &path, char *buf, size_t cap) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    size_t used = 0;
    while (used + 1 < cap) {
        ssize_t got = read(fd, buf + used, cap - 1 - used);
        if (got < 0) {
            close(fd);
            return -1;
        }
        if (got == 0)
            break;
        used += static_cast<size_t>(got);
    }
    close(fd);
    buf[used] = '\0';
    return static_cast<long>(used);
}

bool read_number(const std::string &path, long *value) {
    char text[32];
    if (read_small_file(path, text, sizeof text) <= 0)
        return false;
    char *end = nullptr;
    long v = strtol(text, &end, 10);
    if (end == text || (*end != '\n' && *end != '\0'))
        return false;
    *value = v;
    return true;
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// "02:fc:00:00:00:01" as /sys/class/net/<if>/address writes it.
bool parse_mac(const char *text, uint8_t out[6]) {
    for (int i = 0; i < 6; ++i) {
        int hi = hex_digit(text[0]);
        int lo = hi < 0 ? -1 : hex_digit(text[1]);
        if (lo < 0)
            return false;
        out[i] = static_cast<uint8_t>(hi * 16 + lo);
        char next = text[2];
        if (i < 5 ? next != ':' : (next != '\n' && next != '\0'))
            return false;
        text += 3;
    }
    return true;
}

// The interfaces of the listing d of dir that count as adapters.
void collect_adapters(DIR *d, const std::string &dir, std::vector<adapter_entry> *out) {
    while (const dirent *e = readdir(d)) {
        if (e->d_name[0] == '.')
            continue;
        std::string base = dir + "/" + e->d_name + "/";
        long type = 0, addr_len = 0, index = 0;
        if (!read_number(base + "type", &type) || type == arphrd_loopback)
            continue;
        if (!read_number(base + "addr_len", &addr_len) || addr_len != 6)
            continue;
        if (!read_number(base + "ifindex", &index) || index < 0 || index > UINT32_MAX)
            continue;
        // A random address (NET_ADDR_RANDOM, as virtual devices such as ifb get) is made anew
        // at every boot and would change the digest of an unchanged machine.
        long assign_type = 0;
        if (read_number(base + "addr_assign_type", &assign_type) && assign_type == net_addr_random)
            continue;
        char text[64];
        adapter_entry entry{static_cast<uint32_t>(index), 6, {}};
        if (read_small_file(base + "address", text, sizeof text) <= 0 ||
            !parse_mac(text, entry.address))
            continue;
        if (out->size() < max_adapters)
            out->push_back(entry);
    }
}

// The interfaces that count as adapters; false when /sys/class/net cannot be listed.
bool list_adapters(std::vector<adapter_entry> *out) {
    std::string dir = posix_file_root() + "/sys/class/net";
    DIR *d = opendir(dir.c_str());
    if (d == nullptr)
        return false;
    // The listing is closed also when the heap fails while it is read.
    try {
        collect_adapters(d, dir, out);
    } catch (...) {
        closedir(d);
        throw;
    }
    closedir(d);
    std::sort(out->begin(), out->end(),
              [](const adapter_entry &a, const adapter_entry &b) { return a.index < b.index; });
    return true;
}

} // namespace

void hw_cpuid(uint32_t function, uint32_t subfunction, hw_cpuid_result *out) {
    *out = hw_cpuid_result{};
#if defined(__x86_64__) || defined(__i386__)
    unsigned a = 0, b = 0, c = 0, d = 0;
    __cpuid_count(function, subfunction, a, b, c, d);
    *out = hw_cpuid_result{a, b, c, d};
#else
    (void)function;
    (void)subfunction;
#endif
}

bool hw_system_volume_serial(uint32_t *serial) {
    struct statvfs st {};
    if (statvfs("/", &st) != 0) {
        platform_note_errno("statvfs /", errno);
        return false;
    }
    // glibc copies the two 32-bit words of statfs's fsid_t into this one 64-bit field.
    uint64_t fsid = static_cast<uint64_t>(st.f_fsid);
    *serial = static_cast<uint32_t>(fsid) ^ static_cast<uint32_t>(fsid >> 32);
    return true;
}

uint32_t hw_get_adapter_list(void *buffer, uint32_t *size) {
    // No exception leaves this layer (its callers are C functions): a list that cannot be made
    // in memory answers as GetAdaptersInfo does when it has no memory.
    std::vector<adapter_entry> adapters;
    try {
        if (!list_adapters(&adapters)) {
            platform_note_errno((posix_file_root() + "/sys/class/net").c_str(), errno);
            return error_gen_failure;
        }
    } catch (...) {
        return error_not_enough_memory;
    }
    if (adapters.empty()) {
        platform_note_code("/sys/class/net: no adapter with a fixed address; GetAdaptersInfo",
                           hw_adapters_no_data);
        return hw_adapters_no_data;
    }
    uint32_t need = static_cast<uint32_t>(adapters.size() * sizeof(adapter_entry));
    if (buffer == nullptr || *size < need) {
        *size = need;
        return hw_adapters_buffer_overflow;
    }
    memcpy(buffer, adapters.data(), need);
    *size = need;
    return hw_adapters_ok;
}

bool hw_first_adapter_address(const void *list, uint32_t size, uint8_t address[6]) {
    if (list == nullptr || size < sizeof(adapter_entry))
        return false;
    adapter_entry first;
    memcpy(&first, list, sizeof first);
    memcpy(address, first.address, 6);
    return true;
}

bool hw_total_physical_memory(uint64_t *total) {
    struct sysinfo info {};
    if (sysinfo(&info) != 0)
        return false;
    *total = static_cast<uint64_t>(info.totalram) * info.mem_unit;
    return true;
}
