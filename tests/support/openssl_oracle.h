// OpenSSL's AES in ECB mode without padding: the implementation that shares no code with the
// program, against which the tests check its cipher, its sealing and what the tools open.
#ifndef KV_TESTS_SUPPORT_OPENSSL_ORACLE_H
#define KV_TESTS_SUPPORT_OPENSSL_ORACLE_H

#include <cstddef>
#include <cstdint>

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

#endif
