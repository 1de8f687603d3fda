// kv-key-fixture: issues keys with the vendor's issuer for the tests that check them elsewhere
// (the independent signature check, the Wine tests), from a signing key's seed given in hex.
//   kv-key-fixture public SEED_HEX
//       prints the verifying key, 64 hex digits
//   kv-key-fixture issue SEED_HEX product|evaluation ISSUED LAST_DAY|- ADDRESS [FEATURE...]
//       reads a request record (UTF-8) on standard input and prints the key's text; the
//       dates are YYYY-MM-DD, "-" for no last day
// Exit code 0, or 1 with a line on standard error.
#include <cstdio>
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

int main(int argc, char **argv) {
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
