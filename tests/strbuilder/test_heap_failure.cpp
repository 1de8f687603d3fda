// A heap that cannot supply a block: every operation that asks for one leaves the builder valid
// and unchanged. Linked with failing_heap.cpp in place of the real heap seam.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "failing_heap.h"
#include "sb_test_util.h"
#include "zk_str_builder.h"

namespace {

struct snapshot {
    const char *text;
    size_t capacity;
    size_t length;
    std::string bytes; // the text and its terminator
};

snapshot take(const zk_str_builder_t *sb) {
    return {sb->text, sb->capacity, sb->length, std::string(sb->text, sb->length + 1)};
}

::testing::AssertionResult unchanged(const snapshot &before, const zk_str_builder_t *sb) {
    const snapshot now = take(sb);
    if (now.text != before.text || now.capacity != before.capacity || now.length != before.length ||
        now.bytes != before.bytes) {
        return ::testing::AssertionFailure()
               << "builder changed: capacity " << before.capacity << " -> " << now.capacity
               << ", length " << before.length << " -> " << now.length << ", text '" << before.bytes
               << "' -> '" << now.bytes << "'";
    }
    return ::testing::AssertionSuccess();
}

class HeapFailure : public ::testing::Test {
  protected:
    void SetUp() override {
        heap_reset();
    }
    void TearDown() override {
        heap_reset();
    }
};

// A builder that is full (31 bytes in 32), or as given, then an operation that must grow it.
struct growing_case {
    const char *name;
    std::string start;
    std::function<void(zk_str_builder_t *)> op;
};

const std::string full(31, 'f');

std::string write_temp_file(const std::string &name, const std::string &content) {
    const std::string path =
        (std::filesystem::temp_directory_path() / ("strbuilder_heap_" + name + ".txt")).string();
    std::FILE *f = std::fopen(path.c_str(), "w");
    if (f != nullptr) {
        std::fwrite(content.data(), 1, content.size(), f);
        std::fclose(f);
    }
    return path;
}

TEST_F(HeapFailure, EveryGrowingCoreOperationLeavesTheBuilderUnchanged) {
    const growing_case cases[] = {
        {"add_str", full, [](auto *sb) { zk_str_builder_add_str(sb, "x", 0); }},
        {"add_str with a count", full, [](auto *sb) { zk_str_builder_add_str(sb, "xyz", 2); }},
        {"add_str of its own text", full,
         [](auto *sb) { zk_str_builder_add_str(sb, zk_str_builder_peek(sb), sb->length); }},
        {"add_char", full, [](auto *sb) { zk_str_builder_add_char(sb, 'x'); }},
        {"add_int", full, [](auto *sb) { zk_str_builder_add_int(sb, -12); }},
        {"add_line", full, [](auto *sb) { zk_str_builder_add_line(sb, "x"); }},
        // 'x' alone would fit; the line feed would not. No line is left without it.
        {"add_line whose line feed needs the room", std::string(30, 'f'),
         [](auto *sb) { zk_str_builder_add_line(sb, "x"); }},
        {"reserve", "", [](auto *sb) { zk_str_builder_reserve(sb, 33); }},
        {"ensure_space", full, [](auto *sb) { zk_str_builder_ensure_space(sb, 1); }},
        {"shrink", "abc", [](auto *sb) { zk_str_builder_shrink(sb); }},
    };
    for (const growing_case &c : cases) {
        SCOPED_TRACE(c.name);
        builder_ptr sb = make_builder(c.start);
        ASSERT_NE(sb, nullptr);
        const snapshot before = take(sb.get());
        heap_fail_from(0, true);
        c.op(sb.get());
        EXPECT_GE(heap.failures, 1u) << "the operation did not ask the heap";
        heap_reset();
        EXPECT_TRUE(unchanged(before, sb.get()));
        // Still usable: the next append with a working heap grows it as usual.
        zk_str_builder_add_char(sb.get(), '!');
        EXPECT_EQ(text_of(sb.get()), c.start + "!");
        EXPECT_TRUE(holds_invariants(sb.get()));
    }
}

TEST_F(HeapFailure, EveryGrowingTextOperationLeavesTheBuilderUnchanged) {
    const char *const items[] = {"0123456789", "0123456789", "0123456789", "0123456789"};
    const std::string file = write_temp_file("load", std::string(40, 'l') + "\n");
    const growing_case cases[] = {
        {"insert_line", full, [](auto *sb) { zk_str_builder_insert_line(sb, 0, "x"); }},
        {"insert_line of its own text", full,
         [](auto *sb) { zk_str_builder_insert_line(sb, 0, zk_str_builder_peek(sb) + 20); }},
        {"replace_line by a longer line", full,
         [](auto *sb) { zk_str_builder_replace_line(sb, 0, std::string(40, 'r').c_str()); }},
        {"pad_left", full, [](auto *sb) { zk_str_builder_pad_left(sb, 40, '0'); }},
        {"pad_right", full, [](auto *sb) { zk_str_builder_pad_right(sb, 40, '.'); }},
        {"join", full, [&](auto *sb) { zk_str_builder_join(sb, items, 4, ","); }},
        {"load_file", full, [&](auto *sb) { zk_str_builder_load_file(sb, file.c_str()); }},
    };
    for (const growing_case &c : cases) {
        SCOPED_TRACE(c.name);
        builder_ptr sb = make_builder(c.start);
        const snapshot before = take(sb.get());
        heap_fail_from(0, true);
        c.op(sb.get());
        EXPECT_GE(heap.failures, 1u) << "the operation did not ask the heap";
        heap_reset();
        EXPECT_TRUE(unchanged(before, sb.get()));
    }
    std::remove(file.c_str());
}

// A file of several pieces whose second growth fails: no half-loaded file is left behind.
TEST_F(HeapFailure, LoadFileThatRunsOutOfHeapPartWayKeepsTheOldText) {
    const std::string file = write_temp_file("pieces", std::string(3000, 'p'));
    builder_ptr sb = make_builder("held");
    heap_reset();
    heap_fail_from(1, true);
    zk_str_builder_load_file(sb.get(), file.c_str());
    EXPECT_EQ(heap.requests, 2u) << "first piece grows, second piece's growth fails";
    heap_reset();
    EXPECT_EQ(text_of(sb.get()), "held");
    EXPECT_TRUE(holds_invariants(sb.get()));
    std::remove(file.c_str());
}

TEST_F(HeapFailure, CopiesThatCannotBeHadGiveNullOrAreSkipped) {
    builder_ptr sb = make_builder("a,b\nc,d\n");
    const snapshot before = take(sb.get());

    heap_fail_from(0, true);
    EXPECT_EQ(zk_str_builder_get_line(sb.get(), 0), nullptr);
    EXPECT_EQ(zk_str_builder_substring(sb.get(), 1, 3), nullptr);
    heap_reset();

    // The array itself: null, and a count of 0.
    int32_t count = -1;
    heap_fail_from(0, false);
    EXPECT_EQ(zk_str_builder_split(sb.get(), ',', &count), nullptr);
    EXPECT_EQ(count, 0);
    heap_reset();

    // One piece: stored as null, the others and the count as usual. The array has exactly
    // count entries.
    heap_fail_from(2, false);
    char **pieces = zk_str_builder_split(sb.get(), ',', &count);
    ASSERT_NE(pieces, nullptr);
    ASSERT_EQ(count, 3);
    EXPECT_EQ(heap.sizes.front(), 3 * sizeof(char *));
    EXPECT_STREQ(pieces[0], "a");
    EXPECT_EQ(pieces[1], nullptr);
    EXPECT_STREQ(pieces[2], "d\n");
    for (int32_t i = 0; i < count; ++i) {
        std::free(pieces[i]);
    }
    std::free(pieces);
    heap_reset();

    // Iteration: the line whose copy cannot be had is skipped, the walk goes on.
    static std::vector<std::string> lines;
    lines.clear();
    heap_fail_from(0, false);
    zk_str_builder_iterate_lines(sb.get(), [](const char *line) { lines.emplace_back(line); });
    EXPECT_EQ(lines, (std::vector<std::string>{"c,d"}));
    EXPECT_TRUE(unchanged(before, sb.get()));
}

TEST_F(HeapFailure, NewGivesNullWhenRecordOrBlockCannotBeHad) {
    for (size_t failing_request : {0u, 1u}) {
        SCOPED_TRACE(failing_request == 0 ? "record" : "block");
        heap_reset();
        heap_fail_from(failing_request, false);
        EXPECT_EQ(zk_str_builder_new(), nullptr); // no leak of the record: the leak checker sees it
        EXPECT_EQ(heap.failures, 1u);
    }
}

TEST_F(HeapFailure, DumpGivesNullAndLeavesOutLengthAlone) {
    builder_ptr sb = make_builder("abc");
    const snapshot before = take(sb.get());
    size_t out_length = 99;
    heap_fail_from(0, true);
    EXPECT_EQ(zk_str_builder_dump(sb.get(), &out_length), nullptr);
    EXPECT_EQ(out_length, 99u);
    EXPECT_TRUE(unchanged(before, sb.get()));
}

// The doubling saturates at the largest 64-bit value; the request that no heap can meet then
// fails and the builder stays as it was.
TEST_F(HeapFailure, ReserveSaturatesAtTheLargestValueAndFailsCleanly) {
    constexpr size_t top = size_t{1} << 63;
    const struct {
        size_t n;
        size_t requested;
    } cases[] = {
        {(size_t{1} << 62), top}, // need 2^62 + 1: candidate 2^63
        {top - 1, top},           // need exactly 2^63
        {top, SIZE_MAX},          // need 2^63 + 1: 2^63 doubled wraps, saturate
        {SIZE_MAX - 1, SIZE_MAX}, // need SIZE_MAX
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.n);
        heap_reset();
        builder_ptr sb = make_builder("abc");
        const snapshot before = take(sb.get());
        zk_str_builder_reserve(sb.get(), c.n);
        EXPECT_EQ(heap.last_size, c.requested);
        EXPECT_EQ(heap.failures, 1u);
        EXPECT_TRUE(unchanged(before, sb.get()));
    }
}

TEST_F(HeapFailure, NeedThatWouldWrapAsksNothingOfTheHeap) {
    builder_ptr sb = make_builder("abc");
    heap_reset();
    zk_str_builder_reserve(sb.get(), SIZE_MAX);
    zk_str_builder_ensure_space(sb.get(), SIZE_MAX - 3);
    EXPECT_EQ(heap.requests, 0u);
    EXPECT_EQ(sb->capacity, 32u);
}

} // namespace
