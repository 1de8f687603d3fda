// Random sequences of all 33 operations against the std::string model of sb_model.h.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>

#include "sb_model.h"

namespace {

// Runs the printing step with standard output captured and returns what it wrote, so the harness
// can compare printed text as well as builder contents.
std::string captured(const std::function<void()> &print) {
    ::testing::internal::CaptureStdout();
    print();
    return ::testing::internal::GetCapturedStdout();
}

TEST(StrBuilderModel, RandomSequencesAgreeWithTheModel) {
    const std::string path =
        (std::filesystem::temp_directory_path() / "strbuilder_model_test.txt").string();
    const sb_model::harness h{path, captured};
    constexpr uint64_t first_seed = 20261216;
    constexpr int sequences = 3000;
    // Each 60-operation sequence has its own seed, first_seed + i, so a failure reports a seed
    // that replays it alone; an empty string from run_sequence means the builder and the model
    // agreed.
    for (int i = 0; i < sequences; ++i) {
        sb_model::random_source src(first_seed + static_cast<uint64_t>(i));
        const std::string failure = sb_model::run_sequence(src, 60, h);
        ASSERT_EQ(failure, "") << "seed " << first_seed + static_cast<uint64_t>(i);
    }
    std::remove(path.c_str());
}

} // namespace
