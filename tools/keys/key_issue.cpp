/*
 * Creates and loads the Ed25519 signing key file, writes the product's verifying-key header, and
 * builds signed keys from stored request records. A signing_key is filled only through
 * signing_key_from_seed, which new_signing_key_file and load_signing_key_file both call with the
 * 32-byte seed; its memory is wiped on destruction. issue_key_with_id splits the request record
 * and fills a key_payload from the order and the record's digest and identifiers. It then encodes
 * the payload, appends the signature from sign_payload and turns the whole into text. The seed and
 * the file text are zeroed once used.
 */
#include "key_issue.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "ascii_text.h"
#include "enrol/vendor_constants.h"
#include "identity/machine_identifiers.h"
#include "identity/record_layout.h"
#include "key/key_format.h"
#include "seal/calendar.h"

// Ties libsodium's sizes to the key format at compile time, so the fixed arrays below can be
// passed to crypto_sign_* directly; any mismatch stops the build.
static_assert(crypto_sign_PUBLICKEYBYTES == KV_KEY_VERIFYING_KEY_BYTES &&
                  crypto_sign_BYTES == key_signature_bytes && crypto_sign_SEEDBYTES == 32 &&
                  crypto_sign_SECRETKEYBYTES == 64,
              "libsodium's Ed25519 sizes are the key format's");

namespace {

constexpr std::string_view key_file_head = "kv-signing-key-1 ";
constexpr size_t seed_bytes = crypto_sign_SEEDBYTES;
// 17 bytes of head, 64 hex digits of the 32-byte seed and a newline make 82 bytes, the one size
// load_signing_key_file accepts.
constexpr size_t key_file_bytes = key_file_head.size() + 2 * seed_bytes + 1;

// The key file's and the request record's digits are lower-case only (bytes_of_hex of
// ascii_text.h takes both cases).
bool bytes_of_lower_hex(std::string_view hex, uint8_t *out, size_t n) {
    return hex.find_first_of("ABCDEF") == std::string_view::npos && bytes_of_hex(hex, out, n);
}

std::string system_error(const std::string &what, const std::string &path) {
    return what + " " + path + ": " + strerror(errno);
}

// The file descriptor, closed when it goes.
struct file_closer {
    // -1 means nothing to close, which is what is left when open fails; every early return in the
    // file functions closes the descriptor through the destructor.
    int fd = -1;
    ~file_closer() {
        if (fd >= 0) {
            close(fd);
        }
    }
};

kv_key_date key_date_of(utc_date date) {
    // The casts keep every value for a date within utc_date's ranges: a year of 1970..9999 fits 16
    // bits, and a month or day fits 8.
    return {static_cast<uint16_t>(date.year), static_cast<uint8_t>(date.month),
            static_cast<uint8_t>(date.day)};
}

utc_date next_utc_date(utc_date date) {
    // This mirrors previous_utc_date. The last day of month 12 rolls to day 1 of month 1 of the
    // next year, and days_in_month supplies the end of each other month.
    if (date.day < days_in_month(date.year, date.month)) {
        return {date.year, date.month, date.day + 1};
    }
    if (date.month < 12) {
        return {date.year, date.month + 1, 1};
    }
    return {date.year + 1, 1, 1};
}

key_bytes bytes_of(std::string_view text) {
    return {reinterpret_cast<const uint8_t *>(text.data()), text.size()};
}

} // namespace

signing_key::~signing_key() {
    // The secret is wiped whether or not a key was ever loaded.
    sodium_memzero(secret_.data(), secret_.size());
}

bool signing_key_from_seed(const uint8_t *seed, signing_key *out) {
    // Starting libsodium here lets this be a program's first libsodium call; on failure out stays
    // not loaded.
    if (sodium_init() < 0) {
        return false;
    }
    crypto_sign_seed_keypair(out->public_.data(), out->secret_.data(), seed);
    out->loaded_ = true;
    return true;
}

bool new_signing_key_file(const std::string &path, std::string *public_hex, std::string *error) {
    if (sodium_init() < 0) {
        *error = "libsodium cannot start";
        return false;
    }
    uint8_t seed[seed_bytes];
    // The seed is drawn only after sodium_init has succeeded.
    randombytes_buf(seed, sizeof seed);
    signing_key key;
    signing_key_from_seed(seed, &key);
    std::string text = std::string(key_file_head) + hex_of(seed, sizeof seed) + "\n";
    // After this the seed lives on only in text and key. text is wiped after the write, whatever
    // its outcome, and key when it goes out of scope.
    sodium_memzero(seed, sizeof seed);

    file_closer file;
    // O_EXCL refuses an existing file and O_NOFOLLOW a symbolic link at path, so no earlier file
    // is replaced or written through.
    file.fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    bool written = file.fd >= 0;
    if (!written) {
        *error = system_error("cannot create", path);
    } else if (fchmod(file.fd, 0600) != 0 || // whatever the umask left
               write(file.fd, text.data(), text.size()) != static_cast<ssize_t>(text.size()) ||
               fsync(file.fd) != 0) {
        *error = system_error("cannot write", path);
        // A partly written key file is removed so that a retry can create the path again under
        // O_EXCL.
        unlink(path.c_str());
        written = false;
    }
    sodium_memzero(text.data(), text.size());
    // The public half is handed out only for a file that was fully written and synced.
    if (written) {
        *public_hex = verifying_key_hex(key.public_key());
    }
    return written;
}

bool load_signing_key_file(const std::string &path, signing_key *out, std::string *error) {
    file_closer file;
    file.fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (file.fd < 0) {
        *error = system_error("cannot open the signing key", path);
        return false;
    }
    struct stat st {};
    if (fstat(file.fd, &st) != 0) {
        *error = system_error("cannot read the signing key", path);
        return false;
    }
    if (!S_ISREG(st.st_mode)) {
        *error = "the signing key " + path + " is not a regular file";
        return false;
    }
    // Any permission bit for group or others refuses the key, even read access alone as in mode
    // 0640.
    if ((st.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
        *error = "the signing key " + path +
                 " is open to its group or to others; make it mode 0600 (chmod 600)";
        return false;
    }
    // The file's owner must be the effective user this process runs as.
    if (st.st_uid != geteuid()) {
        *error = "the signing key " + path + " belongs to another user";
        return false;
    }
    char text[key_file_bytes + 1];
    // Asking for one byte more than the 82 expected lets a longer file show itself as n == 83 and
    // fail the size test.
    const ssize_t n = read(file.fd, text, sizeof text);
    uint8_t seed[seed_bytes];
    const bool good =
        n == static_cast<ssize_t>(key_file_bytes) &&
        std::string_view(text, key_file_head.size()) == key_file_head &&
        text[key_file_bytes - 1] == '\n' &&
        bytes_of_lower_hex(std::string_view(text + key_file_head.size(), 2 * seed_bytes), seed,
                           seed_bytes);
    // The text is wiped as soon as good holds the outcome; the seed is wiped on both the refusal
    // and the success path.
    sodium_memzero(text, sizeof text);
    if (!good) {
        *error = "the signing key " + path + " is not a signing key file";
        sodium_memzero(seed, sizeof seed);
        return false;
    }
    const bool made = signing_key_from_seed(seed, out);
    sodium_memzero(seed, sizeof seed);
    if (!made) {
        *error = "libsodium cannot start";
    }
    return made;
}

bool sign_payload(const signing_key &key, const uint8_t *payload, size_t length,
                  uint8_t *signature) {
    // A key that is not loaded signs nothing and leaves signature unwritten; the detached form
    // writes only the 64 signature bytes, not the message.
    return key.loaded_ &&
           crypto_sign_detached(signature, nullptr, payload, length, key.secret_.data()) == 0;
}

std::string verifying_key_hex(const std::array<uint8_t, KV_KEY_VERIFYING_KEY_BYTES> &key) {
    return hex_of(key.data(), key.size());
}

std::string verifying_key_c_header(const std::array<uint8_t, KV_KEY_VERIFYING_KEY_BYTES> &key) {
    // An initializer rather than an array, so that a C file that includes the header and does
    // not use it gets no unused-variable warning.
    std::string out =
        "// The vendor's key-verifying key: the public half of the signing key that issues the\n"
        "// product's keys (Ed25519), for kv_key_check (key/kv_key.h). Written by\n"
        "// kv-registration-service --new-signing-key. Use it as\n"
        "//   static const uint8_t verifying_key[KV_KEY_VERIFYING_KEY_BYTES] =\n"
        "//       KV_VERIFYING_KEY_INITIALIZER;\n"
        "#ifndef KV_VERIFYING_KEY_H\n#define KV_VERIFYING_KEY_H\n\n"
        "#include \"key/kv_key.h\"\n\n"
        "#define KV_VERIFYING_KEY_HEX \"" +
        verifying_key_hex(key) + "\"\n#define KV_VERIFYING_KEY_INITIALIZER \\\n    {";
    // Each of the 32 bytes becomes 0xNN. After the 8th, 16th and 24th the line breaks with a
    // backslash continuation, and the last byte closes the brace, giving four lines of eight.
    for (size_t i = 0; i < key.size(); ++i) {
        char byte[8];
        snprintf(byte, sizeof byte, "0x%02x", key[i]);
        out += byte;
        out += i + 1 == key.size() ? "}\n" : (i % 8 == 7 ? ", \\\n     " : ", ");
    }
    return out + "\n#endif\n";
}

int run_new_signing_key_command(const std::string &path) {
    std::string public_hex;
    std::string error;
    if (!new_signing_key_file(path, &public_hex, &error)) {
        fprintf(stderr, "kv-registration-service: %s\n", error.c_str());
        return 1;
    }
    std::array<uint8_t, KV_KEY_VERIFYING_KEY_BYTES> public_key{};
    // The public key is read back from the hex that new_signing_key_file returned.
    bytes_of_lower_hex(public_hex, public_key.data(), public_key.size());
    const std::string header_path = path + ".verifying-key.h";
    const std::string header = verifying_key_c_header(public_key);
    file_closer file;
    // The header is public and gets mode 0644, but like the key it is never written over an
    // existing file.
    file.fd = open(header_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (file.fd < 0 ||
        write(file.fd, header.data(), header.size()) != static_cast<ssize_t>(header.size())) {
        // The signing key file already exists at this point, so its verifying key is still printed
        // before exit code 1.
        fprintf(stderr, "kv-registration-service: %s (the signing key %s is made)\n",
                system_error("cannot write", header_path).c_str(), path.c_str());
        printf("verifying key: %s\n", public_hex.c_str());
        return 1;
    }
    printf("verifying key: %s\nheader: %s\n", public_hex.c_str(), header_path.c_str());
    // A failed flush of standard output turns an otherwise finished run into exit code 1.
    return fflush(stdout) == 0 ? 0 : 1;
}

bool issue_key(const key_order &order, const signing_key &key, issued_key *out,
               std::string *error) {
    // libsodium must be started before randombytes_buf draws the key id.
    if (sodium_init() < 0) {
        *error = "libsodium cannot start";
        return false;
    }
    std::array<uint8_t, KV_KEY_ID_BYTES> id{};
    randombytes_buf(id.data(), id.size());
    return issue_key_with_id(order, key, id, out, error);
}

bool issue_key_with_id(const key_order &order, const signing_key &key,
                       const std::array<uint8_t, KV_KEY_ID_BYTES> &key_id, issued_key *out,
                       std::string *error) {
    std::string_view fields[request_field_count];
    if (!split_record_fields(std::string_view(order.request_record), identity_record::request,
                             fields)) {
        *error = "the request record does not split into its fields";
        return false;
    }
    key_payload payload{};
    payload.kind = static_cast<uint8_t>(order.kind);
    memcpy(payload.key_id, key_id.data(), key_id.size());
    // The digest field must decode as lower-case hex into key_digest_bytes bytes; an upper-case
    // field refuses the order.
    if (!bytes_of_lower_hex(fields[find_record_field("hardware_digest")->index], payload.digest,
                            key_digest_bytes)) {
        *error = "the request record holds no hardware digest";
        return false;
    }
    payload.issued = key_date_of(order.issued);
    utc_date last_day{};
    if (order.kind == KV_KEY_KIND_EVALUATION) {
        last_day = order.issued;
        // With no last day given, the loop steps evaluation_days - 1 times, so the issue day
        // counts as the first. For example, a key issued on day 1 of a 31-day month has day 30 of
        // that month as its last day. A given last day skips the loop and wins through value_or.
        for (int day = 1; day < evaluation_days && !order.last_day.has_value(); ++day) {
            last_day = next_utc_date(last_day);
        }
        last_day = order.last_day.value_or(last_day);
        payload.last_day = key_date_of(last_day);
    } else if (order.last_day.has_value()) {
        *error = "a product key has no last day";
        return false;
    }
    payload.product = bytes_of(kv_product_name);
    payload.edition = bytes_of(kv_edition_name);
    payload.address = bytes_of(order.address);
    // This is checked before the copy loop, so payload.features is never indexed past
    // KV_KEY_MAX_FEATURES.
    if (order.features.size() > KV_KEY_MAX_FEATURES) {
        *error = "a key holds at most " + std::to_string(KV_KEY_MAX_FEATURES) + " features";
        return false;
    }
    payload.feature_count = order.features.size();
    for (size_t i = 0; i < order.features.size(); ++i) {
        payload.features[i] = bytes_of(order.features[i]);
        // The first invalid name refuses the whole order.
        if (!key_feature_name_is_valid(payload.features[i])) {
            *error = "a feature name is 1 to " + std::to_string(KV_KEY_MAX_NAME_BYTES) +
                     " letters, digits, '.', '-' or '_'";
            return false;
        }
    }
    size_t held = 0;
    // Identifier slots follow machine_identifier_places. A placeholder or an over-long value
    // leaves its slot as payload{} set it, and held counts only the filled slots.
    for (size_t i = 0; i < machine_identifier_count; ++i) {
        const std::string_view value = fields[machine_identifier_places[i]];
        if (!is_placeholder_identifier(value) && value.size() <= KV_KEY_MAX_IDENTIFIER_BYTES) {
            payload.identifiers[i] = bytes_of(value);
            ++held;
        }
    }
    uint8_t blob[key_max_blob_bytes];
    size_t length = 0;
    // A failed encode is told apart only by the address: an empty address, or one over
    // KV_KEY_MAX_ADDRESS_BYTES, names the address; any other failure names the fields together.
    if (!encode_key_payload(&payload, blob, sizeof blob, &length)) {
        *error = order.address.empty() || order.address.size() > KV_KEY_MAX_ADDRESS_BYTES
                     ? "the address is empty or too long for a key"
                     : "the key's fields do not fit a key (the address or the days)";
        return false;
    }
    // The signature is written right after the payload in blob, and format_key_text then takes
    // both together as length + key_signature_bytes.
    if (!sign_payload(key, blob, length, blob + length)) {
        *error = "no signing key loaded";
        return false;
    }
    char text[key_max_text_bytes];
    size_t text_length = 0;
    if (!format_key_text(blob, length + key_signature_bytes, text, sizeof text, &text_length)) {
        *error = "the key's text cannot be written";
        return false;
    }
    out->text.assign(text, text_length);
    out->key_id = key_id;
    out->key_id_hex = hex_of(key_id.data(), key_id.size());
    out->last_day = last_day;
    // For example, a record with one usable identifier gives held 1, so the key binds by the
    // digest alone.
    out->digest_only = held < 2;
    return true;
}
