// The service's TLS profile: TLS 1.2 and 1.3 only; in TLS 1.2 only forward-secret AEAD suites
// (ECDHE with AES-GCM or ChaCha20-Poly1305), the server's order first; the groups X25519,
// P-256 and P-384; no session tickets or cache (no client of this service resumes a session, and
// each ticket is one more record before the reply). One certificate per key type may be given (an
// RSA and an ECDSA one together), and OpenSSL picks per client.
#ifndef KV_TOOLS_TLS_PROFILE_H
#define KV_TOOLS_TLS_PROFILE_H

#include <openssl/ssl.h>

#include <string>
#include <vector>

struct certificate_files {
    std::string cert; // PEM chain, leaf first
    std::string key;  // PEM private key, unencrypted
};

// Applies the profile to ctx and loads every pair. A key file that group or others can read
// gives a warning line on standard error; an encrypted key is refused (never a passphrase
// prompt). False with the reason in *error when a pair cannot be used.
bool apply_tls_profile(SSL_CTX *ctx, const std::vector<certificate_files> &pairs,
                       std::string *error);

#endif
