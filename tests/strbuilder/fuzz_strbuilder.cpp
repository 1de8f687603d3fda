// libFuzzer target: the fuzz input chooses a sequence of string builder operations, which run on
// a real builder and on the std::string model of sb_model.h; any disagreement aborts.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <unistd.h>

#include "sb_model.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    // The printing callback writes to standard output; the fuzzer reports on standard error.
    if (std::freopen("/dev/null", "w", stdout) == nullptr) {
        std::abort();
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static const std::string path =
        "/tmp/fuzz_strbuilder_" + std::to_string(static_cast<long>(getpid())) + ".txt";
    sb_model::byte_source src{data, size};
    const std::string failure = sb_model::run_sequence(src, 200, sb_model::harness{path, nullptr});
    if (!failure.empty()) {
        std::fprintf(stderr, "string builder disagrees with the model: %s\n", failure.c_str());
        std::abort();
    }
    return 0;
}
