// kv-key-fixture: issues keys with the vendor's issuer for the tests that check them elsewhere
// (the independent signature check, the Wine tests), from a signing key's seed given in hex.
//   kv-key-fixture public SEED_HEX
//       prints the verifying key, 64 hex digits
//   kv-key-fixture issue SEED_HEX product|evaluation ISSUED LAST_DAY|- ADDRESS [FEATURE...]
//       reads a request record (UTF-8) on standard input and prints the key's text; the
//       dates are YYYY-MM-DD, "-" for no last day
//   kv-key-fixture check VERIFYING_HEX TODAY KEY_FILE
//       checks the key in KEY_FILE with kv_key against the request record (UTF-8, ASCII) on
//       standard input, on the UTC date TODAY, and prints the verdict's name, then
//       "differing:" and "agreeing:" with the fields' names (digest, product_uuid,
//       board_serial, firmware_serial)
// Exit code 0, or 1 with a line on standard error.
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>

#include "hex.h"
#include "key_issue.h"

namespace {

int fail(const std::string &why) {
    fprintf(stderr, "kv-key-fixture: %s\n", why.c_str());
    return 1;
}

} // namespace

// The names of the bits of a field set.
std::string field_names(uint32_t fields) {
    const struct {
        uint32_t bit;
        const char *name;
    } names[] = {{KV_KEY_FIELD_DIGEST, "digest"},
                 {KV_KEY_FIELD_PRODUCT_UUID, "product_uuid"},
                 {KV_KEY_FIELD_BOARD_SERIAL, "board_serial"},
                 {KV_KEY_FIELD_FIRMWARE_SERIAL, "firmware_serial"}};
    std::string out;
    for (const auto &n : names) {
        if ((fields & n.bit) != 0) {
            out += std::string(" ") + n.name;
        }
    }
    return out;
}

int check(int argc, char **argv) {
    if (argc != 5) {
        return fail("usage: check VERIFYING_HEX TODAY KEY_FILE");
    }
    const std::vector<uint8_t> verifying = from_hex(argv[2]);
    utc_date today{};
    if (verifying.size() != KV_KEY_VERIFYING_KEY_BYTES || !parse_utc_date(argv[3], true, &today)) {
        return fail("the verifying key is 64 hex digits, the date YYYY-MM-DD");
    }
    std::ifstream file(argv[4], std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(file)),
                           std::istreambuf_iterator<char>());
    std::string record((std::istreambuf_iterator<char>(std::cin)),
                       std::istreambuf_iterator<char>());
    while (!record.empty() && (record.back() == '\n' || record.back() == '\r')) {
        record.pop_back();
    }
    if (!file || text.empty() || record.empty()) {
        return fail("no key in the file or no record on standard input");
    }
    std::vector<uint16_t> units;
    for (const char c : record) {
        if (static_cast<unsigned char>(c) > 0x7F) {
            return fail("the record is ASCII here");
        }
        units.push_back(static_cast<uint16_t>(c));
    }
    kv_key_result result{};
    kv_key_check(text.data(), text.size(), units.data(), units.size(), verifying.data(),
                 {static_cast<uint16_t>(today.year), static_cast<uint8_t>(today.month),
                  static_cast<uint8_t>(today.day)},
                 &result);
    printf("%s\ndiffering:%s\nagreeing:%s\n", kv_key_status_name(result.status),
           field_names(result.differing_fields).c_str(),
           field_names(result.agreeing_fields).c_str());
    return fflush(stdout) == 0 ? 0 : 1;
}

int main(int argc, char **argv) {
    if (argc >= 2 && std::string(argv[1]) == "check") {
        return check(argc, argv);
    }
    if (argc < 3) {
        return fail("usage: public SEED_HEX | issue SEED_HEX KIND ISSUED LAST_DAY ADDRESS [F...]");
    }
    const std::string mode = argv[1];
    const std::vector<uint8_t> seed = from_hex(argv[2]);
    signing_key key;
    if (seed.size() != 32 || !signing_key_from_seed(seed.data(), &key)) {
        return fail("the seed is 64 hex digits");
    }
    if (mode == "public") {
        printf("%s\n", verifying_key_hex(key.public_key()).c_str());
        return 0;
    }
    if (mode != "issue" || argc < 7) {
        return fail("unknown mode or too few arguments");
    }
    key_order order;
    const std::string kind = argv[3];
    order.kind = kind == "evaluation" ? KV_KEY_KIND_EVALUATION : KV_KEY_KIND_PRODUCT;
    if (kind != "evaluation" && kind != "product") {
        return fail("the kind is product or evaluation");
    }
    if (!parse_utc_date(argv[4], true, &order.issued)) {
        return fail("the issue date is YYYY-MM-DD");
    }
    if (std::string(argv[5]) != "-") {
        utc_date last{};
        if (!parse_utc_date(argv[5], true, &last)) {
            return fail("the last day is YYYY-MM-DD or -");
        }
        order.last_day = last;
    }
    order.address = argv[6];
    for (int i = 7; i < argc; ++i) {
        order.features.emplace_back(argv[i]);
    }
    order.request_record.assign(std::istreambuf_iterator<char>(std::cin),
                                std::istreambuf_iterator<char>());
    while (!order.request_record.empty() &&
           (order.request_record.back() == '\n' || order.request_record.back() == '\r')) {
        order.request_record.pop_back();
    }
    issued_key out;
    std::string error;
    if (!issue_key(order, key, &out, &error)) {
        return fail(error);
    }
    fputs(out.text.c_str(), stdout);
    return fflush(stdout) == 0 ? 0 : 1;
}
