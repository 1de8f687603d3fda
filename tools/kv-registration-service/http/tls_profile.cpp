/*
 * Sets up an OpenSSL server context: TLS 1.2 and 1.3 only, a fixed TLS 1.2 cipher list and
 * key-exchange groups, no session cache or tickets, no renegotiation or compression. It then loads
 * each certificate chain with its private key. Each file is first opened with stdio so that a
 * failure can carry the system's reason. A key file that group or others can read draws a warning
 * on stderr. An encrypted key fails through a passphrase callback that never supplies one. Every
 * failure returns false with a sentence in *error.
 */
#include "tls_profile.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

constexpr const char *tls12_ciphers = "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
                                      "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305:"
                                      "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384";
constexpr const char *groups = "X25519:P-256:P-384";

// Every error in OpenSSL's queue, oldest first (the last alone often says no more than
// "system lib"); the queue is left empty.
std::string openssl_reason() {
    std::string reason;
    // ERR_get_error returns 0 once the queue is empty, which ends the loop.
    while (const unsigned long code = ERR_get_error()) {
        char text[256];
        ERR_error_string_n(code, text, sizeof text);
        reason += (reason.empty() ? "" : "; ") + std::string(text);
    }
    return reason.empty() ? "unknown OpenSSL error" : reason;
}

// Whether path can be opened and read; if not, the system's reason in *reason ("No such file
// or directory", "Permission denied", "Is a directory"), which OpenSSL's errors do not carry.
bool readable(const std::string &path, std::string *reason) {
    FILE *file = fopen(path.c_str(), "r");
    if (file == nullptr) {
        *reason = strerror(errno);
        return false;
    }
    errno = 0;
    // Reading one byte catches what opening alone does not, such as a directory. An empty file
    // reaches EOF without an error and still counts as readable.
    const bool read = fgetc(file) != EOF || !ferror(file);
    if (!read) {
        *reason = strerror(errno != 0 ? errno : EIO);
    }
    fclose(file);
    return read;
}

// The passphrase callback: records that a passphrase was asked for and gives none, so an
// encrypted key fails at once instead of prompting on a terminal.
extern "C" int refuse_passphrase(char * /*buffer*/, int /*size*/, int /*rwflag*/, void *asked) {
    *static_cast<bool *>(asked) = true;
    // Returning -1 gives no passphrase, so PEM_read_bio_PrivateKey fails instead of decrypting.
    return -1;
}

EVP_PKEY *load_key(const std::string &path, std::string *error) {
    struct stat info {};
    // A failed stat only skips the warning. readable below reports why the file cannot be used.
    if (stat(path.c_str(), &info) == 0 && (info.st_mode & (S_IRGRP | S_IROTH)) != 0) {
        fprintf(stderr,
                "kv-registration-service: warning: key file %s can be read by group or others"
                " (chmod 600 it)\n",
                path.c_str());
    }
    std::string reason;
    if (!readable(path, &reason)) {
        *error = "cannot read key " + path + ": " + reason;
        return nullptr;
    }
    BIO *bio = BIO_new_file(path.c_str(), "r");
    if (bio == nullptr) {
        *error = "cannot read key " + path + ": " + openssl_reason();
        return nullptr;
    }
    bool asked = false;
    EVP_PKEY *key = PEM_read_bio_PrivateKey(bio, nullptr, refuse_passphrase, &asked);
    BIO_free(bio);
    if (key == nullptr) {
        *error = asked ? "key " + path +
                             " is encrypted; give the service an unencrypted key (readable by"
                             " its account only)"
                       : "cannot read key " + path + ": " + openssl_reason();
        // Empties whatever openssl_reason did not consume, so the next caller starts with a clear
        // queue.
        ERR_clear_error();
    }
    return key;
}

} // namespace

bool apply_tls_profile(SSL_CTX *ctx, const std::vector<certificate_files> &pairs,
                       std::string *error) {
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION);
    SSL_CTX_set_options(ctx, SSL_OP_CIPHER_SERVER_PREFERENCE | SSL_OP_NO_TICKET |
                                 SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_COMPRESSION);
    SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
    SSL_CTX_set_num_tickets(ctx, 0);
    SSL_CTX_set_mode(ctx, SSL_MODE_RELEASE_BUFFERS);
    // The cipher list governs TLS 1.2 only. TLS 1.3 suites keep OpenSSL's defaults.
    if (SSL_CTX_set_cipher_list(ctx, tls12_ciphers) != 1 ||
        SSL_CTX_set1_groups_list(ctx, groups) != 1) {
        *error = "cannot set the TLS profile: " + openssl_reason();
        return false;
    }
    if (pairs.empty()) {
        *error = "no certificate given";
        return false;
    }
    // Each chain goes in before its key, because SSL_CTX_check_private_key matches the key against
    // the certificate just set.
    for (const certificate_files &pair : pairs) {
        std::string reason;
        if (!readable(pair.cert, &reason)) {
            *error = "cannot read certificate " + pair.cert + ": " + reason;
            return false;
        }
        if (SSL_CTX_use_certificate_chain_file(ctx, pair.cert.c_str()) != 1) {
            *error = "cannot use certificate " + pair.cert + ": " + openssl_reason();
            return false;
        }
        EVP_PKEY *key = load_key(pair.key, error);
        if (key == nullptr) {
            return false;
        }
        // SSL_CTX_use_PrivateKey takes its own reference to the key, so it can be freed right
        // after.
        const bool used =
            SSL_CTX_use_PrivateKey(ctx, key) == 1 && SSL_CTX_check_private_key(ctx) == 1;
        EVP_PKEY_free(key);
        if (!used) {
            *error = "certificate " + pair.cert + " does not belong to key " + pair.key + ": " +
                     openssl_reason();
            return false;
        }
    }
    return true;
}
