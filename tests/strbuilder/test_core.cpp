// The core operations: growth rule, appending, cutting, dumping, null builders, C layout.
#include <gtest/gtest.h>

#include <climits>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "sb_test_util.h"
#include "zk_sb_internal.h"
#include "zk_str_builder.h"

using namespace std::string_literals;

extern "C" {
// Declared with C linkage so the test can call helpers built as C; each returns what the C side
// reports for the builder record, and c_use_builder_fields returns 0 or the number of the C-side
// check that failed.
size_t c_offset_of_text(void);
size_t c_offset_of_capacity(void);
size_t c_offset_of_length(void);
size_t c_size_of_builder(void);
int c_use_builder_fields(void);
}

namespace {

TEST(StrBuilderCore, NewBuilderIsEmptyWithCapacity32) {
    builder_ptr sb = make_builder();
    ASSERT_NE(sb, nullptr);
    EXPECT_EQ(sb->capacity, 32u);
    EXPECT_EQ(zk_str_builder_len(sb.get()), 0u);
    EXPECT_STREQ(zk_str_builder_peek(sb.get()), "");
    EXPECT_TRUE(holds_invariants(sb.get()));

    // Preset to 99 so the test can tell that dump really writes 0 rather than leaving the variable
    // alone.
    size_t out_length = 99;
    heap_text copy(zk_str_builder_dump(sb.get(), &out_length));
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(out_length, 0u);
    EXPECT_EQ(copy.get()[0], '\0');
    // The dump is freed with free() through heap_text while the builder frees its own block on
    // destroy, so the two pointers must differ or the same block would be freed twice.
    EXPECT_NE(copy.get(), sb->text) << "the dump must be a separate block";
}

// The capacity after a sequence of operations on a new builder. Capacity only doubles from 32
// (or from a shrunk size), and a text of L bytes lands in the first such capacity >= L + 1.
struct capacity_case {
    // Passed to SCOPED_TRACE so a failing row names itself.
    const char *name;
    // Run once on a fresh builder from make_builder().
    std::function<void(zk_str_builder_t *)> steps;
    // Expected length and capacity after the steps.
    size_t length;
    size_t capacity;
};

TEST(StrBuilderCore, GrowthRuleTable) {
    // Passing n 0 makes add_str measure the text up to its zero byte, so this adds 31 bytes and
    // needs 32 including the terminator.
    const std::string s31(31, 'x');
    const capacity_case cases[] = {
        {"31 bytes fit in 32", [&](auto *sb) { zk_str_builder_add_str(sb, s31.c_str(), 0); }, 31,
         32},
        {"the 32nd byte, by add_char, doubles to 64",
         [&](auto *sb) {
             // 31 bytes plus one more need 33 bytes with the terminator, one over 32, so the
             // capacity doubles once to 64.
             zk_str_builder_add_str(sb, s31.c_str(), 31);
             zk_str_builder_add_char(sb, 'y');
         },
         32, 64},
        {"1023 bytes in one append land in 1024",
         [](auto *sb) { zk_str_builder_add_str(sb, std::string(1023, 'a').c_str(), 0); }, 1023,
         1024},
        {"1024 bytes in one append need 2048",
         [](auto *sb) { zk_str_builder_add_str(sb, std::string(1024, 'a').c_str(), 0); }, 1024,
         2048},
        {"reserve 32 keeps 32", [](auto *sb) { zk_str_builder_reserve(sb, 32); }, 0, 32},
        {"reserve 33 gives 64", [](auto *sb) { zk_str_builder_reserve(sb, 33); }, 0, 64},
        {"reserve 64 gives 128 (need 65)", [](auto *sb) { zk_str_builder_reserve(sb, 64); }, 0,
         128},
        {"reserve below the capacity does nothing",
         [](auto *sb) {
             // Reserve 100 needs 101 bytes: 32 doubles to 64, then 128; the later reserve 40 is
             // below 128 and must not shrink it.
             zk_str_builder_reserve(sb, 100);
             zk_str_builder_reserve(sb, 40);
         },
         0, 128},
        {"ensure_space 31 keeps 32", [](auto *sb) { zk_str_builder_ensure_space(sb, 31); }, 0, 32},
        {"ensure_space 32 gives 64", [](auto *sb) { zk_str_builder_ensure_space(sb, 32); }, 0, 64},
        {"ensure_space 0 never changes anything",
         [&](auto *sb) {
             // With n 0, ensure_space needs only length + 1 = 32, which the current capacity
             // already holds.
             zk_str_builder_add_str(sb, s31.c_str(), 0);
             zk_str_builder_ensure_space(sb, 0);
         },
         31, 32},
        {"ensure_space counts from the length",
         [](auto *sb) {
             // Ten bytes plus room for 22 more plus the terminator need 33, one over 32, so it
             // becomes 64.
             zk_str_builder_add_str(sb, "abcdefghij", 0);
             zk_str_builder_ensure_space(sb, 22);
         },
         10, 64},
        {"shrinking 'abc' gives 4",
         [](auto *sb) {
             zk_str_builder_add_str(sb, "abc", 0);
             // Shrink sets the capacity to exactly length + 1, here 3 + 1 = 4.
             zk_str_builder_shrink(sb);
         },
         3, 4},
        {"after shrinking, growth doubles from 4",
         [](auto *sb) {
             zk_str_builder_add_str(sb, "abc", 0);
             zk_str_builder_shrink(sb);
             // Four bytes need 5 bytes, one over 4, and doubling from 4 gives 8, not a jump back
             // to 32.
             zk_str_builder_add_char(sb, 'd');
         },
         4, 8},
        {"after shrinking, reserve doubles from the shrunk size",
         [](auto *sb) {
             zk_str_builder_add_str(sb, "abcde", 0);
             zk_str_builder_shrink(sb);
             // Shrinking 'abcde' gives 6; reserve 7 needs 8, and doubling 6 gives 12, so growth
             // doubles the current size rather than rounding to a power of two.
             zk_str_builder_reserve(sb, 7);
         },
         5, 12},
        {"shrinking an empty builder gives 1", [](auto *sb) { zk_str_builder_shrink(sb); }, 0, 1},
        {"clear keeps a capacity of 128",
         [](auto *sb) {
             zk_str_builder_add_str(sb, std::string(100, 'z').c_str(), 0);
             // 100 bytes need 101, giving 128; clear resets only the length.
             zk_str_builder_clear(sb);
         },
         0, 128},
        {"truncate and drop give no memory back",
         [](auto *sb) {
             zk_str_builder_add_str(sb, std::string(100, 'z').c_str(), 0);
             zk_str_builder_truncate(sb, 50);
             // 100 bytes truncated to 50, then 10 dropped from the front, leave 40, still in 128
             // bytes.
             zk_str_builder_drop(sb, 10);
         },
         40, 128},
    };
    for (const capacity_case &c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh builder per row keeps one row's steps from affecting the next.
        builder_ptr sb = make_builder();
        c.steps(sb.get());
        EXPECT_EQ(sb->length, c.length);
        EXPECT_EQ(sb->capacity, c.capacity);
        EXPECT_TRUE(holds_invariants(sb.get()));
    }
}

// The capacity the growth rule picks, at the boundaries that no real heap lets a test reach.
TEST(StrBuilderCore, NextCapacitySaturatesAtLargest64BitValue) {
    // 2^63, the largest power of two that fits in a 64-bit size_t.
    constexpr size_t top = size_t{1} << 63;
    const struct {
        size_t capacity, need, expected;
    } cases[] = {
        {32, 32, 32},                        // enough already
        {32, 33, 64},                        // one doubling
        {32, 1000, 1024},                    // several
        {5, 6, 10},                          // from a shrunk size
        {32, top, top},                      // the largest power of two that is reachable
        {32, top + 1, SIZE_MAX},             // 2^63 doubled wraps to 0: saturate
        {top, SIZE_MAX, SIZE_MAX},           // saturation reaches even the largest need
        {3 * (top / 2), top, 3 * (top / 2)}, // a capacity above need is kept
    };
    // zk_sb_next_capacity is called directly with made-up capacities, so rows can use sizes that
    // no allocation could ever hold.
    for (const auto &c : cases) {
        EXPECT_EQ(zk_sb_next_capacity(c.capacity, c.need), c.expected)
            << "capacity " << c.capacity << ", need " << c.need;
    }
}

// The text after operations on a builder that starts with the given bytes.
struct text_case {
    const char *name;
    // Bytes the builder starts with; rows that contain zero bytes build it with the s suffix,
    // because a plain literal would stop at the first zero.
    std::string start;
    std::function<void(zk_str_builder_t *)> op;
    // Compared with all length bytes, so zero bytes in the text are checked too.
    std::string expected;
};

TEST(StrBuilderCore, TextOperationsTable) {
    const text_case cases[] = {
        {"add_str with n 0 measures the text", "",
         [](auto *sb) { zk_str_builder_add_str(sb, "abc", 0); }, "abc"},
        {"add_str with n 2 takes 2 bytes", "",
         [](auto *sb) { zk_str_builder_add_str(sb, "abc", 2); }, "ab"},
        {"add_str of an empty text changes nothing", "q",
         [](auto *sb) { zk_str_builder_add_str(sb, "", 0); }, "q"},
        {"add_str of a null text changes nothing", "q",
         [](auto *sb) { zk_str_builder_add_str(sb, nullptr, 5); }, "q"},
        {"an explicit count copies a zero byte", "q",
         [](auto *sb) { zk_str_builder_add_str(sb, "a\0b", 3); }, "qa\0b"s},
        {"measuring stops at a zero byte", "",
         [](auto *sb) { zk_str_builder_add_str(sb, "a\0b", 0); }, "a"},
        {"add_char appends behind the text", "ab",
         [](auto *sb) { zk_str_builder_add_char(sb, 'c'); }, "abc"},
        {"add_char 0 is stored like any byte", "ab",
         [](auto *sb) { zk_str_builder_add_char(sb, '\0'); }, "ab\0"s},
        {"add_int of the most negative value: eleven characters", "",
         [](auto *sb) { zk_str_builder_add_int(sb, INT32_MIN); }, "-2147483648"},
        {"add_int of the largest value", "",
         [](auto *sb) { zk_str_builder_add_int(sb, INT32_MAX); }, "2147483647"},
        {"add_int of 0", "n=", [](auto *sb) { zk_str_builder_add_int(sb, 0); }, "n=0"},
        {"add_int of -1", "", [](auto *sb) { zk_str_builder_add_int(sb, -1); }, "-1"},
        {"add_line of 'x'", "", [](auto *sb) { zk_str_builder_add_line(sb, "x"); }, "x\n"},
        {"add_line of an empty text adds no line feed", "a",
         [](auto *sb) { zk_str_builder_add_line(sb, ""); }, "a"},
        {"add_line of a null text", "a", [](auto *sb) { zk_str_builder_add_line(sb, nullptr); },
         "a"},
        {"clear", "hello", [](auto *sb) { zk_str_builder_clear(sb); }, ""},
        {"truncate to 3", "hello", [](auto *sb) { zk_str_builder_truncate(sb, 3); }, "hel"},
        {"truncate to the length", "hello", [](auto *sb) { zk_str_builder_truncate(sb, 5); },
         "hello"},
        {"truncate beyond the length", "hello", [](auto *sb) { zk_str_builder_truncate(sb, 9); },
         "hello"},
        {"truncate to 0", "hello", [](auto *sb) { zk_str_builder_truncate(sb, 0); }, ""},
        {"truncate keeps a zero byte in front of n", "a\0bc"s,
         [](auto *sb) { zk_str_builder_truncate(sb, 3); }, "a\0b"s},
        {"drop 2", "hello", [](auto *sb) { zk_str_builder_drop(sb, 2); }, "llo"},
        {"drop all but one", "hello", [](auto *sb) { zk_str_builder_drop(sb, 4); }, "o"},
        {"drop the length", "hello", [](auto *sb) { zk_str_builder_drop(sb, 5); }, ""},
        {"drop more than the length", "hello", [](auto *sb) { zk_str_builder_drop(sb, 50); }, ""},
        {"drop 0", "hello", [](auto *sb) { zk_str_builder_drop(sb, 0); }, "hello"},
        {"drop moves zero bytes too", "ab\0c\0"s, [](auto *sb) { zk_str_builder_drop(sb, 1); },
         "b\0c\0"s},
    };
    for (const text_case &c : cases) {
        SCOPED_TRACE(c.name);
        // make_builder takes a string_view with its size, so zero bytes in start are copied as
        // well.
        builder_ptr sb = make_builder(c.start);
        c.op(sb.get());
        EXPECT_EQ(text_of(sb.get()), c.expected);
        EXPECT_TRUE(holds_invariants(sb.get()));
    }
}

TEST(StrBuilderCore, InnerZeroByteCountsForLengthButNotForTheCString) {
    builder_ptr sb = make_builder("ab");
    // A zero byte appended by add_char raises the length like any other byte.
    zk_str_builder_add_char(sb.get(), '\0');
    zk_str_builder_add_str(sb.get(), "cd", 0);
    EXPECT_EQ(zk_str_builder_len(sb.get()), 5u);
    // strlen stops at the inner zero, so the C-string view sees only 'ab' while the length is 5.
    EXPECT_EQ(std::strlen(zk_str_builder_peek(sb.get())), 2u);

    size_t out_length = 0;
    heap_text copy(zk_str_builder_dump(sb.get(), &out_length));
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(out_length, 5u);
    // Reading out_length + 1 bytes checks that the dump also ends with a terminating zero after
    // the five text bytes.
    EXPECT_EQ(std::string(copy.get(), out_length + 1), "ab\0cd\0"s);
    EXPECT_EQ(text_of(sb.get()), "ab\0cd"s) << "dump must leave the builder unchanged";
}

TEST(StrBuilderCore, DumpWithoutOutLength) {
    builder_ptr sb = make_builder("form=1");
    // A null out_length only skips reporting the length; the copy is still made.
    heap_text copy(zk_str_builder_dump(sb.get(), nullptr));
    ASSERT_NE(copy, nullptr);
    EXPECT_STREQ(copy.get(), "form=1");
}

// Text taken from the builder itself and appended back, across a move of the block.
TEST(StrBuilderCore, AppendingOwnTextAcrossGrowth) {
    // 30 bytes plus the terminator fit in the starting 32.
    const std::string start = "abcdefghijklmnopqrstuvwxyz0123"; // 30 bytes, capacity 32
    builder_ptr sb = make_builder(start);
    // The source points into the builder's own block; appending 30 more bytes needs 61, so the
    // block grows to 64 while the bytes to copy still lie in the old one.
    zk_str_builder_add_str(sb.get(), zk_str_builder_peek(sb.get()), sb->length);
    EXPECT_EQ(text_of(sb.get()), start + start);
    EXPECT_EQ(sb->capacity, 64u);

    // peek() + 50 is the last 10 bytes; adding them and a line feed makes 71 bytes, which needs
    // 72, so the block grows again while the source points into it.
    zk_str_builder_add_line(sb.get(), zk_str_builder_peek(sb.get()) + 50);
    EXPECT_EQ(text_of(sb.get()), start + start + "uvwxyz0123\n");
    EXPECT_TRUE(holds_invariants(sb.get()));
}

// length + n + 1 that does not fit in 64 bits must not pass the capacity check.
TEST(StrBuilderCore, RoomBeyondTheLargestSizeIsRefused) {
    builder_ptr sb = make_builder("abc");
    // 3 + SIZE_MAX + 1 wraps round to 3 in size_t arithmetic, which would look like far less than
    // the capacity.
    zk_str_builder_ensure_space(sb.get(), SIZE_MAX);
    // 3 + (SIZE_MAX - 3) + 1 wraps to exactly 0.
    zk_str_builder_ensure_space(sb.get(), SIZE_MAX - 3);
    // reserve asks for n + 1, and SIZE_MAX + 1 wraps to 0.
    zk_str_builder_reserve(sb.get(), SIZE_MAX);
    // Each of the three requests must leave the capacity and the text as they were.
    EXPECT_EQ(sb->capacity, 32u);
    EXPECT_EQ(text_of(sb.get()), "abc");
}

TEST(StrBuilderCore, NullBuilderIsANoOpWithNeutralResults) {
    // Each call gets a null builder and must return without touching memory.
    zk_str_builder_destroy(nullptr);
    zk_str_builder_add_str(nullptr, "abc", 0);
    zk_str_builder_add_char(nullptr, 'a');
    zk_str_builder_add_int(nullptr, 5);
    zk_str_builder_add_line(nullptr, "x");
    zk_str_builder_clear(nullptr);
    zk_str_builder_truncate(nullptr, 0);
    zk_str_builder_drop(nullptr, 1);
    zk_str_builder_reserve(nullptr, 100);
    zk_str_builder_ensure_space(nullptr, 100);
    zk_str_builder_shrink(nullptr);
    EXPECT_EQ(zk_str_builder_len(nullptr), 0u);
    EXPECT_EQ(zk_str_builder_peek(nullptr), nullptr);
    // Preset to 77 to show that dump on a null builder leaves out_length alone.
    size_t out_length = 77;
    EXPECT_EQ(zk_str_builder_dump(nullptr, &out_length), nullptr);
    EXPECT_EQ(out_length, 77u) << "out_length must stay untouched";
}

// Callers rely on the layout text, capacity, length; C and C++ must agree on it.
TEST(StrBuilderCore, RecordLayoutIsTheSameInCAndCxx) {
    // The expected offsets assume 8-byte pointers and 8-byte size_t with no padding, as on common
    // 64-bit targets.
    EXPECT_EQ(offsetof(zk_str_builder_t, text), 0u);
    EXPECT_EQ(offsetof(zk_str_builder_t, capacity), 8u);
    EXPECT_EQ(offsetof(zk_str_builder_t, length), 16u);
    EXPECT_EQ(sizeof(zk_str_builder_t), 24u);
    // Checks the C compiler's view of the same record against the C++ one, so a difference in
    // either compiler's layout shows up here.
    EXPECT_EQ(c_offset_of_text(), offsetof(zk_str_builder_t, text));
    EXPECT_EQ(c_offset_of_capacity(), offsetof(zk_str_builder_t, capacity));
    EXPECT_EQ(c_offset_of_length(), offsetof(zk_str_builder_t, length));
    EXPECT_EQ(c_size_of_builder(), sizeof(zk_str_builder_t));
    EXPECT_EQ(c_use_builder_fields(), 0) << "number of the C-side check that failed";
}

} // namespace
