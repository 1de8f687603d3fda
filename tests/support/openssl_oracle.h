// OpenSSL's AES in ECB mode without padding and its Base64 codec: the implementations that share
// no code with the program, against which the tests check its cipher, its sealing, its encoded
// areas and what the tools open.
#ifndef KV_TESTS_SUPPORT_OPENSSL_ORACLE_H
#define KV_TESTS_SUPPORT_OPENSSL_ORACLE_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <openssl/evp.h>

// Encrypts (encrypt true) or decrypts size bytes of in, a multiple of 16, into out (size bytes)
// with a 16-, 24- or 32-byte key. False when the key size is another or OpenSSL refuses a step
// or gives other than size bytes.
inline bool openssl_aes_ecb(bool encrypt, const uint8_t *key, size_t key_size, const uint8_t *in,
                            size_t size, uint8_t *out) {
    const EVP_CIPHER *cipher = key_size == 16   ? EVP_aes_128_ecb()
                               : key_size == 24 ? EVP_aes_192_ecb()
                               : key_size == 32 ? EVP_aes_256_ecb()
                                                : nullptr;
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    int written = 0;
    int final_written = 0;
    const bool ok = cipher != nullptr && ctx != nullptr &&
                    EVP_CipherInit_ex(ctx, cipher, nullptr, key, nullptr, encrypt ? 1 : 0) == 1 &&
                    EVP_CIPHER_CTX_set_padding(ctx, 0) == 1 &&
                    EVP_CipherUpdate(ctx, out, &written, in, static_cast<int>(size)) == 1 &&
                    EVP_CipherFinal_ex(ctx, out + written, &final_written) == 1 &&
                    static_cast<size_t>(written + final_written) == size;
    EVP_CIPHER_CTX_free(ctx);
    return ok;
}

// URL-safe Base64 with padding (RFC 4648 section 5): OpenSSL's standard-alphabet encoder, with
// "+" and "/" turned into "-" and "_". One line, no line ends.
inline std::string openssl_base64url_encode(const uint8_t *bytes, size_t n) {
    std::string text(4 * ((n + 2) / 3) + 1, '\0');
    const int written =
        EVP_EncodeBlock(reinterpret_cast<unsigned char *>(text.data()), bytes, static_cast<int>(n));
    text.resize(static_cast<size_t>(written));
    for (char &c : text) {
        c = c == '+' ? '-' : c == '/' ? '_' : c;
    }
    return text;
}

// The bytes of URL-safe Base64 with padding, through OpenSSL's decoder. False for text that is
// not whole groups of four characters or that OpenSSL refuses (*out then empty).
inline bool openssl_base64url_decode(std::string_view text, std::vector<uint8_t> *out) {
    out->clear();
    if (text.size() % 4 != 0) {
        return false;
    }
    std::string standard(text);
    for (char &c : standard) {
        c = c == '-' ? '+' : c == '_' ? '/' : c;
    }
    out->resize(standard.size() / 4 * 3);
    const int n =
        EVP_DecodeBlock(out->data(), reinterpret_cast<const unsigned char *>(standard.data()),
                        static_cast<int>(standard.size()));
    if (n < 0 || static_cast<size_t>(n) != out->size()) {
        out->clear();
        return false;
    }
    // EVP_DecodeBlock gives a zero byte for each padding character: drop them.
    size_t padding = 0;
    while (padding < 2 && padding < standard.size() &&
           standard[standard.size() - 1 - padding] == '=') {
        ++padding;
    }
    out->resize(out->size() - padding);
    return true;
}

#endif
