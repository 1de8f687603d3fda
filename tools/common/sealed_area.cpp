#include "sealed_area.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <openssl/evp.h>

#include "identity/record_layout.h"
#include "seal/base64.h"
#include "seal/sealing.h"

// A block holds eight units, all of them the prefix's.
static_assert(request_record_prefix.size() >= 8, "the first block is the prefix's");

namespace {

// AES-256-ECB without padding over n bytes (a multiple of 16).
bool decrypt_blocks(const uint8_t *in, size_t n, const char *key, uint8_t *out) {
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    if (ctx == nullptr) {
        return false;
    }
    bool ok = EVP_DecryptInit_ex(ctx, EVP_aes_256_ecb(), nullptr,
                                 reinterpret_cast<const unsigned char *>(key), nullptr) == 1 &&
              EVP_CIPHER_CTX_set_padding(ctx, 0) == 1;
    int written = 0;
    int tail = 0;
    if (ok && n > 0) {
        ok = EVP_DecryptUpdate(ctx, out, &written, in, static_cast<int>(n)) == 1 &&
             EVP_DecryptFinal_ex(ctx, out + written, &tail) == 1 &&
             static_cast<size_t>(written + tail) == n;
    }
    EVP_CIPHER_CTX_free(ctx);
    return ok;
}

char16_t unit_at(const uint8_t *bytes, size_t index) {
    return static_cast<char16_t>(bytes[2 * index] | (bytes[2 * index + 1] << 8));
}

bool all_zero(const uint8_t *bytes, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        if (bytes[i] != 0) {
            return false;
        }
    }
    return true;
}

} // namespace

bool make_sealing_key_for(utc_date date, char key[KV_SEALING_KEY_CHARS + 1]) {
    // The program's own key code reads the date fields alone.
    struct tm broken {};
    broken.tm_year = date.year - 1900;
    broken.tm_mon = date.month - 1;
    broken.tm_mday = date.day;
    return make_sealing_key(&broken, key);
}

bool open_sealed_record(const uint8_t *sealed, size_t carried_bytes, size_t area_bytes,
                        uint32_t claimed_bytes, const char *key, opened_record *out) {
    out->units.clear();
    out->missing_units = 0;
    if (claimed_bytes % 2 != 0 || claimed_bytes > 2 * area_bytes - 2) {
        out->state = record_state::bad_length;
        return true;
    }
    const size_t blocks = (claimed_bytes + 15) / 16 + 1;
    const size_t sealed_bytes = std::min(blocks * 16, area_bytes);
    const size_t readable = std::min(sealed_bytes, carried_bytes);
    std::array<uint8_t, KV_REQUEST_AREA_BYTES> plain{};
    if (readable > plain.size() || !decrypt_blocks(sealed, readable, key, plain.data())) {
        return false;
    }
    const size_t present = std::min<size_t>(claimed_bytes, readable);
    out->state = record_state::whole;
    for (size_t i = 0; i < present / 2; ++i) {
        const char16_t u = unit_at(plain.data(), i);
        if (u == 0) {
            out->state = record_state::bad_content;
            out->units.clear();
            return true;
        }
        out->units.push_back(u);
    }
    if (!all_zero(plain.data() + present, readable - present) ||
        (sealed_bytes < carried_bytes &&
         !all_zero(sealed + sealed_bytes, carried_bytes - sealed_bytes))) {
        out->state = record_state::bad_content;
        out->units.clear();
        return true;
    }
    if (claimed_bytes > readable) {
        out->state = record_state::incomplete;
        out->missing_units = (claimed_bytes - readable) / 2;
    }
    return true;
}

bool find_sealed_extent(const uint8_t *sealed, size_t carried_bytes, const char *key,
                        sealed_extent *out) {
    *out = sealed_extent{};
    std::array<uint8_t, KV_REQUEST_AREA_BYTES> plain{};
    const size_t n = std::min(carried_bytes / 16 * 16, plain.size());
    if (!decrypt_blocks(sealed, n, key, plain.data())) {
        return false;
    }
    // A record has no zero unit, so the first block that decrypts to zeros is the one that
    // sealing puts behind it (any other key gives such a block once in 2^128).
    for (size_t block = 0; block < n / 16; ++block) {
        if (!all_zero(plain.data() + 16 * block, 16)) {
            continue;
        }
        out->found = true;
        if (block == 0) {
            return true; // an empty record: only the zero block is sealed
        }
        // The record ends in the block before: at its first zero unit, when all behind that
        // is zero (else that block is not what sealing made, and only the range is known).
        const size_t last = 16 * (block - 1);
        out->min_bytes = static_cast<uint32_t>(last + 2);
        out->max_bytes = static_cast<uint32_t>(last + 16);
        for (size_t at = last; at < last + 16; at += 2) {
            if (unit_at(plain.data(), at / 2) == 0) {
                if (at > last && all_zero(plain.data() + at, last + 16 - at)) {
                    out->min_bytes = out->max_bytes = static_cast<uint32_t>(at);
                }
                return true;
            }
        }
        out->min_bytes = out->max_bytes;
        return true;
    }
    return true;
}

bool key_opens_request(const uint8_t *sealed, uint32_t claimed_bytes, const char *key) {
    uint8_t block[16];
    if (!decrypt_blocks(sealed, 16, key, block)) {
        return false;
    }
    const size_t units = std::min<size_t>(claimed_bytes / 2, 8);
    for (size_t i = 0; i < 8; ++i) {
        const char16_t want = i < units ? request_record_prefix[i] : u'\0';
        if (unit_at(block, i) != want) {
            return false;
        }
    }
    return true;
}

bool parse_length_value(std::string_view digits, uint32_t *value) {
    if (digits.empty() || digits.size() > length_value_max_digits ||
        (digits.size() > 1 && digits[0] == '0')) {
        return false;
    }
    int v = 0;
    if (!read_decimal_digits(digits, 0, digits.size(), &v)) {
        return false;
    }
    *value = static_cast<uint32_t>(v);
    return true;
}

bool decode_base64_area(std::string_view text, uint8_t *out, size_t out_size) {
    uint64_t n = 0;
    unsigned char *bytes = base64_decode(text.data(), text.size(), &n);
    const bool ok = bytes != nullptr && n == out_size;
    if (ok) {
        memcpy(out, bytes, out_size);
    }
    free(bytes);
    return ok;
}

namespace {

// The value of each URL-safe Base64 character, -1 for every other byte.
constexpr std::array<int8_t, 256> base64url_table() {
    std::array<int8_t, 256> values{};
    std::fill(values.begin(), values.end(), int8_t{-1});
    const char *alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    for (int8_t i = 0; i < 64; ++i) {
        values[static_cast<unsigned char>(alphabet[i])] = i;
    }
    return values;
}
constexpr std::array<int8_t, 256> base64url_values = base64url_table();

} // namespace

bool is_canonical_base64url(std::string_view text, size_t n_bytes) {
    const size_t groups = (n_bytes + 2) / 3;
    const size_t tail = n_bytes % 3; // bytes in the last group: 0 means a full group
    const size_t padding = tail == 0 ? 0 : 3 - tail;
    if (text.size() != 4 * groups) {
        return false;
    }
    const size_t data_chars = text.size() - padding;
    int last_value = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        const int v = base64url_values[static_cast<unsigned char>(c)];
        if (i < data_chars ? v < 0 : c != '=') {
            return false;
        }
        if (i + 1 == data_chars) {
            last_value = v;
        }
    }
    // RFC 4648 section 3.5: the bits that the last data character carries beyond the data
    // must be zero (4 of them before "==", 2 before "=").
    const int unused_mask = padding == 2 ? 0x0F : padding == 1 ? 0x03 : 0;
    return (last_value & unused_mask) == 0;
}
