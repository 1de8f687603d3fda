// Loading from and saving to text files, on real files in the temporary directory.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "sb_test_util.h"
#include "zk_str_builder.h"

using namespace std::string_literals;

namespace {

// A file named after the running test, so that tests run in parallel do not share one.
class StrBuilderFiles : public ::testing::Test {
  protected:
    // The file name carries the running test's name, and any file left from an earlier run is
    // removed, so each test starts with no file at this path; the missing-file test depends on
    // that.
    void SetUp() override {
        const auto *info = ::testing::UnitTest::GetInstance()->current_test_info();
        path_ = (std::filesystem::temp_directory_path() /
                 ("strbuilder_" + std::string(info->name()) + ".txt"))
                    .string();
        std::remove(path_.c_str());
    }
    void TearDown() override {
        std::remove(path_.c_str());
    }
    // Overwrites the file with exactly the given bytes, zero bytes included, since fwrite takes an
    // explicit size; a failing ASSERT here ends only this helper, not the calling test.
    void write(const std::string &content) const {
        std::FILE *f = std::fopen(path_.c_str(), "w");
        ASSERT_NE(f, nullptr);
        ASSERT_EQ(std::fwrite(content.data(), 1, content.size(), f), content.size());
        std::fclose(f);
    }
    // Reads byte by byte with fgetc so zero bytes survive; a missing file yields '(no file)',
    // which differs from the empty string an existing empty file yields.
    std::string read() const {
        std::string out;
        std::FILE *f = std::fopen(path_.c_str(), "r");
        if (f == nullptr) {
            return "(no file)";
        }
        for (int c; (c = std::fgetc(f)) != EOF;) {
            out += static_cast<char>(c);
        }
        std::fclose(f);
        return out;
    }
    std::string path_;
};

TEST_F(StrBuilderFiles, LoadAppendsThePiecesOfTheFile) {
    // The 3000 bytes before the line feed arrive as 1023 + 1023 + 954, so an exact match shows the
    // pieces are joined with nothing lost or doubled.
    const std::string long_line(3000, 'L'); // three pieces of at most 1023 bytes
    const struct {
        const char *name;
        std::string held;
        std::string content;
        std::string expected;
    } cases[] = {
        {"appends to the text already held", "pre:", "one\ntwo\n", "pre:one\ntwo\n"},
        {"a line longer than 1023 bytes arrives whole", "", long_line + "\ntail",
         long_line + "\ntail"},
        {"a zero byte cuts off the rest of its piece", "", "ab\0cd\nef"s, "abef"},
        {"a zero byte cuts only its own 1023-byte piece", "",
         "x\0"s + std::string(1021, 'y') + "z\n", "xz\n"},
        {"an empty file adds nothing", "held", "", "held"},
    };
    // Every case rewrites the same file. The zero-byte cases show that a piece ends after its line
    // feed or after 1023 bytes: 'ab', zero, 'cd', line feed is one piece cut to 'ab' before 'ef';
    // 'x', zero and 1021 'y' fill one piece cut to 'x' before 'z' and its line feed.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        write(c.content);
        builder_ptr sb = make_builder(c.held);
        zk_str_builder_load_file(sb.get(), path_.c_str());
        EXPECT_EQ(text_of(sb.get()), c.expected);
        EXPECT_TRUE(holds_invariants(sb.get()));
    }
}

TEST_F(StrBuilderFiles, LoadOfAMissingFileOrNullPathChangesNothing) {
    builder_ptr sb = make_builder("held");
    zk_str_builder_load_file(sb.get(), path_.c_str()); // removed in SetUp
    zk_str_builder_load_file(sb.get(), nullptr);
    EXPECT_EQ(text_of(sb.get()), "held");
    // Capacity stays at the 32 this short text starts with, so neither the missing file nor the
    // null path asked for growth.
    EXPECT_EQ(sb->capacity, 32u);
}

TEST_F(StrBuilderFiles, SaveWritesAllBytesAndEmptiesAnOldFile) {
    // The s suffix keeps the embedded zero byte in the literal; the save must write that byte too.
    builder_ptr sb = make_builder("a\0b\nline two\n"s);
    zk_str_builder_save_to_file(sb.get(), path_.c_str());
    EXPECT_EQ(read(), "a\0b\nline two\n"s) << "zero bytes are written, the terminator not";

    // An empty builder saved over the existing file must leave the file present and empty, not
    // untouched.
    builder_ptr empty = make_builder();
    zk_str_builder_save_to_file(empty.get(), path_.c_str());
    EXPECT_TRUE(std::filesystem::exists(path_));
    EXPECT_EQ(read(), "") << "saving an empty builder empties the file";

    // With the file gone, saving even zero bytes must create it.
    std::remove(path_.c_str());
    zk_str_builder_save_to_file(empty.get(), path_.c_str());
    EXPECT_TRUE(std::filesystem::exists(path_)) << "saving creates the file";
}

TEST_F(StrBuilderFiles, SaveToAPathThatCannotBeOpenedDoesNothing) {
    builder_ptr sb = make_builder("text");
    const std::string directory = std::filesystem::temp_directory_path().string();
    // A directory cannot be opened as a file for writing, so this save fails like the null-path
    // one; the builder and the directory stay as they were.
    zk_str_builder_save_to_file(sb.get(), directory.c_str());
    zk_str_builder_save_to_file(sb.get(), nullptr);
    EXPECT_EQ(text_of(sb.get()), "text");
    EXPECT_TRUE(std::filesystem::is_directory(directory));
}

TEST_F(StrBuilderFiles, SavedTextLoadsBackUnchanged) {
    std::string text;
    // Each line mixes tab, carriage return and byte 0xe9 with 0 to 1800 'w' bytes (i % 7 times
    // 300), so many lines exceed one 1023-byte piece and the load must rejoin them.
    for (int i = 0; i < 500; ++i) {
        text += "line " + std::to_string(i) + " \t\xe9\r" +
                std::string(static_cast<size_t>(i % 7) * 300, 'w') + "\n";
    }
    builder_ptr sb = make_builder(text);
    zk_str_builder_save_to_file(sb.get(), path_.c_str());
    builder_ptr back = make_builder();
    zk_str_builder_load_file(back.get(), path_.c_str());
    EXPECT_EQ(text_of(back.get()), text);
}

} // namespace
