// The vendor's side of the machine-bound key: the signing key file, and a key built from a
// stored request record, signed (Ed25519, libsodium) and written in its text form
// (src/key/key_format.h). The registration service's console issues keys through this; the
// product checks them with kv_key (src/key/kv_key.h).
//
// The signing key never leaves this library's types: nothing here prints it or puts it in an
// error text, and its memory is wiped when it goes.
#ifndef KV_TOOLS_KEYS_KEY_ISSUE_H
#define KV_TOOLS_KEYS_KEY_ISSUE_H

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "key/kv_key.h"
#include "utc_dates.h"

// An Ed25519 key pair from its 32-byte seed. Not copyable: one copy of the secret, wiped on
// destruction.
class signing_key {
  public:
    signing_key() = default;
    ~signing_key();
    signing_key(const signing_key &) = delete;
    signing_key &operator=(const signing_key &) = delete;

    // Whether a key is loaded.
    bool loaded() const {
        return loaded_;
    }
    // The public half (the product's verifying key).
    const std::array<uint8_t, KV_KEY_VERIFYING_KEY_BYTES> &public_key() const {
        return public_;
    }

  private:
    friend bool load_signing_key_file(const std::string &path, signing_key *out,
                                      std::string *error);
    friend bool signing_key_from_seed(const uint8_t *seed, signing_key *out);
    friend bool sign_payload(const signing_key &key, const uint8_t *payload, size_t length,
                             uint8_t *signature);
    std::array<uint8_t, 64> secret_{};
    std::array<uint8_t, KV_KEY_VERIFYING_KEY_BYTES> public_{};
    bool loaded_ = false;
};

// Makes a new signing key and writes it to path: created there (never over an existing file)
// with mode 0600, as the line "kv-signing-key-1 " and the seed's 64 hex digits. *public_hex
// receives the public half as 64 lowercase hex digits. False with *error (the path and the
// system's reason, never key material) when the file cannot be made.
bool new_signing_key_file(const std::string &path, std::string *public_hex, std::string *error);

// Reads a signing key file. Refused (false, *error says why) when it is not a regular file of
// ours, when its group or others have any access to it, or when its text is not what
// new_signing_key_file writes.
bool load_signing_key_file(const std::string &path, signing_key *out, std::string *error);

// The key pair of a 32-byte seed (tests); false when libsodium cannot start.
bool signing_key_from_seed(const uint8_t *seed, signing_key *out);

// Signs length bytes; signature receives 64 bytes. False for a key that is not loaded.
bool sign_payload(const signing_key &key, const uint8_t *payload, size_t length,
                  uint8_t *signature);

// The public key as 64 lowercase hex digits, and as a C header for the product's build that
// defines KV_VERIFYING_KEY_HEX (the digits) and KV_VERIFYING_KEY_INITIALIZER (the braced
// initializer of a uint8_t[KV_KEY_VERIFYING_KEY_BYTES]).
std::string verifying_key_hex(const std::array<uint8_t, KV_KEY_VERIFYING_KEY_BYTES> &key);
std::string verifying_key_c_header(const std::array<uint8_t, KV_KEY_VERIFYING_KEY_BYTES> &key);

// kv-registration-service --new-signing-key FILE: makes FILE (new_signing_key_file) and the
// C header FILE.verifying-key.h (verifying_key_c_header, mode 0644, never over an existing
// file), and prints "verifying key: HEX" and "header: PATH". Exit code 0, or 1 with a line on
// standard error.
int run_new_signing_key_command(const std::string &path);

// What a key is made of. The machine binding comes from request_record, a stored request
// record (UTF-8, the layout of record_layout.h): its hardware digest and the identifying
// fields that are not placeholders (machine_identifiers.h) and fit a key (at most
// KV_KEY_MAX_IDENTIFIER_BYTES bytes).
struct key_order {
    kv_key_kind kind = KV_KEY_KIND_PRODUCT;
    std::vector<std::string> features;
    std::string request_record;
    std::string address;
    utc_date issued{};
    // Evaluation keys: the last valid day; unset: evaluation_days after the issue day counted
    // as the first. Product keys: must be unset.
    std::optional<utc_date> last_day;
};

// The days of an evaluation key when its order names no last day.
inline constexpr int evaluation_days = 30;

struct issued_key {
    std::string text; // the key's text form, ready for an e-mail
    std::array<uint8_t, KV_KEY_ID_BYTES> key_id{};
    std::string key_id_hex;
    utc_date last_day{}; // evaluation keys
    // The request held fewer than two usable identifiers: the key binds by the digest alone
    // (its text says so too), so a new disk or network adapter loses it.
    bool digest_only = false;
};

// Builds, signs and writes a key with a new random id. False with *error (which field is
// wrong) for a record that does not split or has no digest, a feature name or address that a
// key cannot hold, or days that do not fit the kind.
bool issue_key(const key_order &order, const signing_key &key, issued_key *out, std::string *error);

// The same with the key id given (tests; ids must otherwise never repeat).
bool issue_key_with_id(const key_order &order, const signing_key &key,
                       const std::array<uint8_t, KV_KEY_ID_BYTES> &key_id, issued_key *out,
                       std::string *error);

#endif
