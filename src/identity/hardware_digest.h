// The hardware digest: the machine's identity towards the registration service, SHA-256 of a
// fixed-form fingerprint text of four hardware values. The same machine gives the same text on
// every run, so each value is formed bit for bit as below. Nothing here keeps state; every
// function may be called from any thread.
#ifndef KV_IDENTITY_HARDWARE_DIGEST_H
#define KV_IDENTITY_HARDWARE_DIGEST_H

#include <cstddef>
#include <cstdint>

struct hardware_info {
    uint64_t cpu_features;      // combine_cpu_features of CPUID function 1
    uint32_t volume_serial;     // serial of the system volume; 0 when it cannot be read
    uint8_t adapter_address[6]; // first adapter's hardware address; zeros when there is none
    uint64_t total_memory;      // physical memory in bytes; 0 when it cannot be read
};

// ECX in the upper 32 bits, ORed with EDX widened as a signed 32-bit number: when bit 31 of EDX
// is set, the upper half is all ones and ECX does not show. Deployed digests depend on this.
uint64_t combine_cpu_features(uint32_t ecx, uint32_t edx);

// Fills *info (not null) from the platform: the fields other than cpu_features start at zero,
// so a source that fails leaves only its own field at zero. The adapter list is asked for its
// size first; only an answer of "buffer overflow" with a nonzero size leads to a block of that
// size and a second call, and only a second call that succeeds sets the address. Reports
// nothing.
void read_hardware_info(hardware_info *info);

// "CPU:%016llX|VOL:%08X|MAC:%02X%02X%02X%02X%02X%02X|MEM:%016llX": always this many characters.
constexpr size_t hardware_fingerprint_length = 71;

// Writes the fingerprint text of *info and a NUL into out (72 bytes). Neither may be null.
void format_hardware_fingerprint(const hardware_info *info,
                                 char out[hardware_fingerprint_length + 1]);

// SHA-256 of the length bytes at text as 64 lowercase hexadecimal digits and a NUL, in a new
// 65-byte heap block that the caller releases with free; null when the block cannot be
// allocated. text may be null only when length is 0.
char *digest_hardware_fingerprint(const char *text, size_t length);

// Reads the hardware afresh and returns the digest of its fingerprint text, as
// digest_hardware_fingerprint does (a 65-byte block to free, or null when out of memory).
char *compute_hardware_digest();

#endif
