/*
 * Derives the machine's identity text. read_hardware_info gathers four hardware values,
 * format_hardware_fingerprint writes them as fixed-width hexadecimal text, and
 * digest_hardware_fingerprint hashes that text with SHA-256 into lowercase hex.
 * compute_hardware_digest runs the three in that order and hands back the heap text.
 */
#include "identity/hardware_digest.h"

#include "identity/sha256.h"
#include "platform/hardware.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

uint64_t combine_cpu_features(uint32_t ecx, uint32_t edx) {
    // The sign extension of EDX is part of the deployed fingerprint, not an accident to fix.
    auto widened_edx = static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(edx)));
    // For example, ecx 0x00000001 and edx 0x80000000 give a widened EDX of 0xFFFFFFFF80000000, and
    // the OR with 0x0000000100000000 leaves 0xFFFFFFFF80000000.
    return (uint64_t{ecx} << 32) | widened_edx;
}

void read_hardware_info(hardware_info *info) {
    *info = hardware_info{};

    hw_cpuid_result r{};
    hw_cpuid(1, 0, &r);
    info->cpu_features = combine_cpu_features(r.ecx, r.edx);

    uint32_t serial = 0;
    if (hw_system_volume_serial(&serial))
        info->volume_serial = serial;

    uint32_t size = 0;
    if (hw_get_adapter_list(nullptr, &size) == hw_adapters_buffer_overflow && size != 0) {
        void *list = malloc(size);
        uint8_t address[6] = {};
        uint32_t filled = size;
        // The check filled <= size keeps hw_first_adapter_address from reading past the block when
        // the second answer reports more bytes than the first size.
        if (list != nullptr && hw_get_adapter_list(list, &filled) == hw_adapters_ok &&
            filled <= size && hw_first_adapter_address(list, filled, address))
            memcpy(info->adapter_address, address, sizeof address);
        free(list);
    }

    uint64_t total = 0;
    if (hw_total_physical_memory(&total))
        info->total_memory = total;
}

void format_hardware_fingerprint(const hardware_info *info,
                                 char out[hardware_fingerprint_length + 1]) {
    const uint8_t *mac = info->adapter_address;
    // Every field is padded to its full width, so the text is 4+16+5+8+5+12+5+16 = 71 characters.
    snprintf(out, hardware_fingerprint_length + 1,
             "CPU:%016llX|VOL:%08X|MAC:%02X%02X%02X%02X%02X%02X|MEM:%016llX",
             static_cast<unsigned long long>(info->cpu_features),
             static_cast<unsigned>(info->volume_serial), mac[0], mac[1], mac[2], mac[3], mac[4],
             mac[5], static_cast<unsigned long long>(info->total_memory));
}

char *digest_hardware_fingerprint(const char *text, size_t length) {
    uint8_t digest[sha256_digest_size];
    sha256_digest(reinterpret_cast<const uint8_t *>(text), length, digest);
    auto *hex = static_cast<char *>(malloc(2 * sha256_digest_size + 1));
    if (hex == nullptr)
        return nullptr;
    static constexpr char digits[] = "0123456789abcdef";
    for (size_t i = 0; i < sha256_digest_size; ++i) {
        // High nibble first, so the byte 0x3A becomes "3a".
        hex[2 * i] = digits[digest[i] >> 4];
        hex[2 * i + 1] = digits[digest[i] & 0x0F];
    }
    hex[2 * sha256_digest_size] = '\0';
    return hex;
}

char *compute_hardware_digest() {
    hardware_info info{};
    read_hardware_info(&info);
    char text[hardware_fingerprint_length + 1];
    format_hardware_fingerprint(&info, text);
    // The fixed length stands in for strlen, because the format fills all 71 characters.
    return digest_hardware_fingerprint(text, hardware_fingerprint_length);
}
