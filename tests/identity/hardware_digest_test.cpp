/*
 * Tests the hardware fingerprint and its digest: how CPUID's ECX and EDX become one 64-bit value,
 * the fixed 71-character text of the four hardware values, the SHA-256 hex digest of that text,
 * and how read_hardware_info reads each value from the scripted hardware, leaving only a failed
 * source at zero. Machine rows start from one ordinary script and change one source each. The
 * adapter test checks that the list is sized first and then filled, and the last test compares
 * compute_hardware_digest with OpenSSL's SHA-256 of the expected fingerprint and checks that it
 * repeats.
 */
#include "fake_platform.h"
#include "identity/hardware_digest.h"
#include "test_helpers.h"

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace {

std::string fingerprint_of(const hardware_info &info) {
    char text[hardware_fingerprint_length + 1];
    // Prefilling with '?' makes any position the formatter leaves unwritten show up in the
    // comparison.
    memset(text, '?', sizeof text);
    format_hardware_fingerprint(&info, text);
    return text;
}

// An independent SHA-256 from OpenSSL, turned to hex, to check the digest code against.
std::string openssl_hex(const std::string &text) {
    uint8_t digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const uint8_t *>(text.data()), text.size(), digest);
    return to_hex(digest, sizeof digest);
}

TEST(HardwareDigest, CpuFeaturesWidenEdxAsSigned) {
    struct row {
        const char *why;
        uint32_t ecx, edx;
        uint64_t expected;
    } rows[] = {
        {"bit 31 clear: ECX shows in the upper half", 1, 0x7FFFFFFF, 0x000000017FFFFFFFull},
        {"bit 31 set: the upper half is all ones", 1, 0x80000001, 0xFFFFFFFF80000001ull},
        {"bit 31 set hides any ECX", 0x12345678, 0xBFEBFBFF, 0xFFFFFFFFBFEBFBFFull},
        {"a typical x86-64 pair with bit 31 clear", 0x7FFAFBFF, 0x078BFBFF, 0x7FFAFBFF078BFBFFull},
        {"all zero", 0, 0, 0},
    };
    // EDX is sign-extended to 64 bits and ECX sits in the upper half, so bit 31 of EDX fills the
    // upper half with ones: ECX 1 and EDX 0x80000001 give 0xFFFFFFFF80000001.
    for (const row &r : rows)
        EXPECT_EQ(combine_cpu_features(r.ecx, r.edx), r.expected)
            << r.why << std::hex << " got 0x" << combine_cpu_features(r.ecx, r.edx);
}

TEST(HardwareDigest, FingerprintTextHasItsFixedForm) {
    struct row {
        hardware_info info;
        const char *text;
    } rows[] = {
        {{0, 0, {0, 0, 0, 0, 0, 0}, 0},
         "CPU:0000000000000000|VOL:00000000|MAC:000000000000|MEM:0000000000000000"},
        {{0xFFFFFFFF80000001ull, 0x1234ABCD, {0x02, 0xFC, 0x00, 0x00, 0x00, 0x01}, 16000000000ull},
         "CPU:FFFFFFFF80000001|VOL:1234ABCD|MAC:02FC00000001|MEM:00000003B9ACA000"},
        {{UINT64_MAX, UINT32_MAX, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, UINT64_MAX},
         "CPU:FFFFFFFFFFFFFFFF|VOL:FFFFFFFF|MAC:FFFFFFFFFFFF|MEM:FFFFFFFFFFFFFFFF"},
        {{0xab, 0xc, {0xa, 0xb, 0xc, 0xd, 0xe, 0xf}, 0xdef},
         "CPU:00000000000000AB|VOL:0000000C|MAC:0A0B0C0D0E0F|MEM:0000000000000DEF"},
    };
    // Each field is upper-case hex padded with zeros: 16 digits for CPU, 8 for VOL, 12 for MAC and
    // 16 for MEM, so 16000000000 prints as 00000003B9ACA000 and the text is always 71 characters.
    for (const row &r : rows) {
        std::string text = fingerprint_of(r.info);
        EXPECT_EQ(text, r.text);
        EXPECT_EQ(text.size(), hardware_fingerprint_length);
    }
}

TEST(HardwareDigest, DigestOfKnownFingerprints) {
    // Digests computed with `openssl dgst -sha256` over the 71 characters.
    struct row {
        const char *text;
        const char *digest;
    } rows[] = {
        {"CPU:FFFFFFFF80000001|VOL:1234ABCD|MAC:02FC00000001|MEM:00000003E8000000",
         "a2875beb67abdf550afe01cde2e9bd16f9e56b7bb98952779522b3bcd26a88ec"},
        {"CPU:0000000000000000|VOL:00000000|MAC:000000000000|MEM:0000000000000000",
         "b37ca0ed080ce8b95c49527c8f1fd38903d37a087c29fa7cc6b97bc0d9059f7e"},
    };
    for (const row &r : rows) {
        // The digest comes back as a malloc'd string of lowercase hex, which the caller frees.
        char *digest = digest_hardware_fingerprint(r.text, strlen(r.text));
        ASSERT_NE(digest, nullptr);
        EXPECT_STREQ(digest, r.digest);
        free(digest);
    }
}

// A scripted machine for read_hardware_info; each row changes one source.
struct machine_row {
    const char *why;
    void (*script)(fake_hardware &);
    const char *fingerprint;
};

// Only the last two cpuid values reach the CPU field, ECX above EDX; the 16-byte list holds two
// 8-byte entries, and the MAC is the first six bytes of the first.
void ordinary(fake_hardware &h) {
    h.cpuid = {0x11111111, 0x22222222, 0x7FFAFBFF, 0x078BFBFF};
    h.volume_serial = 0xC0FFEE42;
    h.sizing_size = 16;
    h.list = {0x02, 0xFC, 0x00, 0x00, 0x00, 0x01, 0xAA, 0xBB, 9, 9, 9, 9, 9, 9, 9, 9};
    h.memory = 0x3E8000000;
}

TEST(HardwareDigest, ReadHardwareInfoLeavesOnlyAFailedSourceAtZero) {
    // Every adapter failure leaves the MAC at zero: a sizing call that answers success, an
    // overflow with size 0, a filling call that fails, or a list shorter than the eight bytes of
    // one entry.
    const machine_row rows[] = {
        {"every source answers", [](fake_hardware &) {},
         "CPU:7FFAFBFF078BFBFF|VOL:C0FFEE42|MAC:02FC00000001|MEM:00000003E8000000"},
        {"EDX bit 31 set", [](fake_hardware &h) { h.cpuid.edx = 0x80000001; },
         "CPU:FFFFFFFF80000001|VOL:C0FFEE42|MAC:02FC00000001|MEM:00000003E8000000"},
        {"volume unreadable", [](fake_hardware &h) { h.volume_ok = false; },
         "CPU:7FFAFBFF078BFBFF|VOL:00000000|MAC:02FC00000001|MEM:00000003E8000000"},
        {"memory status unreadable", [](fake_hardware &h) { h.memory_ok = false; },
         "CPU:7FFAFBFF078BFBFF|VOL:C0FFEE42|MAC:02FC00000001|MEM:0000000000000000"},
        {"no adapter", [](fake_hardware &h) { h.sizing_answer = hw_adapters_no_data; },
         "CPU:7FFAFBFF078BFBFF|VOL:C0FFEE42|MAC:000000000000|MEM:00000003E8000000"},
        {"sizing call answers success: no second call",
         [](fake_hardware &h) { h.sizing_answer = hw_adapters_ok; },
         "CPU:7FFAFBFF078BFBFF|VOL:C0FFEE42|MAC:000000000000|MEM:00000003E8000000"},
        {"overflow with a size of 0", [](fake_hardware &h) { h.sizing_size = 0; },
         "CPU:7FFAFBFF078BFBFF|VOL:C0FFEE42|MAC:000000000000|MEM:00000003E8000000"},
        {"the list grew between the calls",
         [](fake_hardware &h) { h.filling_answer = hw_adapters_buffer_overflow; },
         "CPU:7FFAFBFF078BFBFF|VOL:C0FFEE42|MAC:000000000000|MEM:00000003E8000000"},
        {"filling call fails otherwise", [](fake_hardware &h) { h.filling_answer = 31; },
         "CPU:7FFAFBFF078BFBFF|VOL:C0FFEE42|MAC:000000000000|MEM:00000003E8000000"},
        {"list too short for one entry",
         [](fake_hardware &h) {
             h.sizing_size = 4;
             h.list.resize(4);
         },
         "CPU:7FFAFBFF078BFBFF|VOL:C0FFEE42|MAC:000000000000|MEM:00000003E8000000"},
        {"every source fails",
         [](fake_hardware &h) {
             h.cpuid = {};
             h.volume_ok = false;
             h.sizing_answer = 87;
             h.memory_ok = false;
         },
         "CPU:0000000000000000|VOL:00000000|MAC:000000000000|MEM:0000000000000000"},
    };
    for (const machine_row &r : rows) {
        fake_platform_reset();
        ordinary(hardware_script());
        r.script(hardware_script());
        hardware_info info;
        memset(&info, 0xA5, sizeof info); // stale bytes must not survive a failed source
        read_hardware_info(&info);
        EXPECT_EQ(fingerprint_of(info), r.fingerprint) << r.why;
    }
}

// The sizing call has no buffer and a size of 0, the filling call gets a block of the 16 bytes
// reported, and CPUID is asked once for function 1, subfunction 0.
TEST(HardwareDigest, AdapterListIsSizedThenFilledIntoABlockOfThatSize) {
    fake_platform_reset();
    ordinary(hardware_script());
    hardware_info info{};
    read_hardware_info(&info);
    const fake_hardware &h = hardware_script();
    ASSERT_EQ(h.adapter_call_sizes.size(), 2u);
    EXPECT_FALSE(h.adapter_call_had_buffer[0]);
    EXPECT_EQ(h.adapter_call_sizes[0], 0u);
    EXPECT_TRUE(h.adapter_call_had_buffer[1]);
    EXPECT_EQ(h.adapter_call_sizes[1], 16u);
    ASSERT_EQ(h.cpuid_calls.size(), 1u);
    EXPECT_EQ(h.cpuid_calls[0], std::make_pair(1u, 0u));

    fake_platform_reset();
    ordinary(hardware_script());
    hardware_script().sizing_answer = hw_adapters_no_data;
    read_hardware_info(&info);
    // When sizing finds no adapter, no filling call follows.
    EXPECT_EQ(hardware_script().adapter_call_sizes.size(), 1u);
}

TEST(HardwareDigest, ComputeHardwareDigestIsSha256OfTheFingerprint) {
    fake_platform_reset();
    ordinary(hardware_script());
    // With EDX bit 31 set and this volume serial, the fingerprint is the first row of the known
    // digests.
    hardware_script().cpuid.edx = 0x80000001;
    hardware_script().volume_serial = 0x1234ABCD;
    char *first = compute_hardware_digest();
    char *second = compute_hardware_digest();
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    EXPECT_STREQ(first, "a2875beb67abdf550afe01cde2e9bd16f9e56b7bb98952779522b3bcd26a88ec");
    EXPECT_EQ(first, openssl_hex("CPU:FFFFFFFF80000001|VOL:1234ABCD|MAC:02FC00000001|MEM:"
                                 "00000003E8000000"));
    // Two calls give equal texts in separate blocks, and each is freed.
    EXPECT_STREQ(first, second);
    EXPECT_EQ(strlen(first), 64u);
    free(first);
    free(second);
}

} // namespace
