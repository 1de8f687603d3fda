// The line and text operations: edits, queries, iteration, splitting and the null builder.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "sb_test_util.h"
#include "zk_str_builder.h"

using namespace std::string_literals;

namespace {

// One table row: the starting text, the operation on it and the whole text expected afterwards;
// name labels failures through SCOPED_TRACE.
struct edit_case {
    const char *name;
    std::string start;
    std::function<void(zk_str_builder_t *)> op;
    std::string expected;
};

// Each case gets a fresh builder, so no case sees another's text, and the builder must keep its
// invariants after every edit, not only produce the right text.
void run_edits(const std::vector<edit_case> &cases) {
    for (const edit_case &c : cases) {
        SCOPED_TRACE(c.name);
        builder_ptr sb = make_builder(c.start);
        c.op(sb.get());
        EXPECT_EQ(text_of(sb.get()), c.expected);
        EXPECT_TRUE(holds_invariants(sb.get()));
    }
}

TEST(StrBuilderText, LineEditsTable) {
    using B = zk_str_builder_t;
    run_edits({
        {"insert at line 0 of the empty text", "",
         [](B *sb) { zk_str_builder_insert_line(sb, 0, "x"); }, "x\n"},
        {"insert in front of line 0", "a\nb", [](B *sb) { zk_str_builder_insert_line(sb, 0, "x"); },
         "x\na\nb"},
        {"insert at the empty last line", "a\n",
         [](B *sb) { zk_str_builder_insert_line(sb, 1, "x"); }, "a\nx\n"},
        {"insert in front of a last line without line feed", "a\nb",
         [](B *sb) { zk_str_builder_insert_line(sb, 1, "x"); }, "a\nx\nb"},
        {"insert behind a last line without line feed: nothing", "a",
         [](B *sb) { zk_str_builder_insert_line(sb, 1, "x"); }, "a"},
        {"insert an empty line", "a", [](B *sb) { zk_str_builder_insert_line(sb, 0, ""); }, "\na"},
        {"insert at a negative index", "a\n",
         [](B *sb) { zk_str_builder_insert_line(sb, -1, "x"); }, "a\n"},
        {"insert a null line", "a\n", [](B *sb) { zk_str_builder_insert_line(sb, 0, nullptr); },
         "a\n"},
        {"the walk stops at a zero byte", "a\0\nb"s,
         [](B *sb) { zk_str_builder_insert_line(sb, 1, "x"); }, "a\0\nb"s},
        {"insert moves the bytes behind a zero byte too", "a\0b"s,
         [](B *sb) { zk_str_builder_insert_line(sb, 0, "x"); }, "x\na\0b"s},
        {"remove line 1 of 'a\\nb'", "a\nb", [](B *sb) { zk_str_builder_remove_line(sb, 1); },
         "a\n"},
        {"remove line 0 of 'a\\nb'", "a\nb", [](B *sb) { zk_str_builder_remove_line(sb, 0); }, "b"},
        {"remove a middle line", "a\nb\nc", [](B *sb) { zk_str_builder_remove_line(sb, 1); },
         "a\nc"},
        {"remove an empty middle line", "a\n\nc", [](B *sb) { zk_str_builder_remove_line(sb, 1); },
         "a\nc"},
        {"remove the empty last line: nothing", "a\n",
         [](B *sb) { zk_str_builder_remove_line(sb, 1); }, "a\n"},
        {"remove a missing line", "a\nb", [](B *sb) { zk_str_builder_remove_line(sb, 2); }, "a\nb"},
        {"remove at a negative index", "a\nb", [](B *sb) { zk_str_builder_remove_line(sb, -1); },
         "a\nb"},
        {"remove a line ended by a zero byte keeps what follows it", "a\nb\0c"s,
         [](B *sb) { zk_str_builder_remove_line(sb, 1); }, "a\n\0c"s},
        {"replace line 0 by a longer text", "a\nb",
         [](B *sb) { zk_str_builder_replace_line(sb, 0, "xyz"); }, "xyz\nb"},
        {"replace line 0 by the empty text", "a\nb",
         [](B *sb) { zk_str_builder_replace_line(sb, 0, ""); }, "\nb"},
        {"replace line 0 of the empty text", "",
         [](B *sb) { zk_str_builder_replace_line(sb, 0, "q"); }, "q"},
        {"replace by a shorter text", "abc\nd",
         [](B *sb) { zk_str_builder_replace_line(sb, 0, "x"); }, "x\nd"},
        {"replace the last line", "a\nbc", [](B *sb) { zk_str_builder_replace_line(sb, 1, "z"); },
         "a\nz"},
        {"a line feed in the new line splits it", "a\nb",
         [](B *sb) { zk_str_builder_replace_line(sb, 1, "c\nd"); }, "a\nc\nd"},
        {"replace a missing line", "a", [](B *sb) { zk_str_builder_replace_line(sb, 1, "x"); },
         "a"},
        {"replace by a null line", "a", [](B *sb) { zk_str_builder_replace_line(sb, 0, nullptr); },
         "a"},
    });
}

// Padding fills up to a width counted in bytes, zero bytes included: 'a' plus a zero byte is 2
// long, so pad_left to 4 adds 2 dashes. A width of SIZE_MAX would need SIZE_MAX + 1 bytes with the
// terminator, which wraps, so nothing is added. remove_whitespace removes space, tab, line feed,
// \v, \f and \r but keeps 0xa0 and 0x85, and drops everything after a zero byte.
TEST(StrBuilderText, FillWrapWhitespaceJoinTable) {
    using B = zk_str_builder_t;
    // Wrapping turns a space into a line feed once the bytes since the last break reach the width,
    // and never splits a word: 'hi there you' at 5 keeps the space after 'hi' (2 bytes) and breaks
    // after 'there' (8). Every byte counts, so in "ab\ncd ef" at 4 the line feed does not reset
    // the count and the space comes after 5 bytes; a width of 0 or below leaves the text alone.
    run_edits({
        {"pad_left '42' to 5 with '0'", "42", [](B *sb) { zk_str_builder_pad_left(sb, 5, '0'); },
         "00042"},
        {"pad_right '42' to 5 with '.'", "42", [](B *sb) { zk_str_builder_pad_right(sb, 5, '.'); },
         "42..."},
        {"pad_left to the length", "42", [](B *sb) { zk_str_builder_pad_left(sb, 2, '0'); }, "42"},
        {"pad_right below the length", "42", [](B *sb) { zk_str_builder_pad_right(sb, 1, '.'); },
         "42"},
        {"pad_left counts a zero byte", "a\0"s, [](B *sb) { zk_str_builder_pad_left(sb, 4, '-'); },
         "--a\0"s},
        {"pad_right to a width whose need does not fit in 64 bits", "42",
         [](B *sb) { zk_str_builder_pad_right(sb, SIZE_MAX, '.'); }, "42"},
        {"pad_left to such a width", "42",
         [](B *sb) { zk_str_builder_pad_left(sb, SIZE_MAX, '0'); }, "42"},
        {"remove_whitespace of ' a b\\tc\\n'", " a b\tc\n",
         [](B *sb) { zk_str_builder_remove_whitespace(sb); }, "abc"},
        {"remove_whitespace of every kind", "\v1\f2\r3 \t\n",
         [](B *sb) { zk_str_builder_remove_whitespace(sb); }, "123"},
        {"remove_whitespace keeps bytes above 0x7f", "\xa0x\x85",
         [](B *sb) { zk_str_builder_remove_whitespace(sb); }, "\xa0x\x85"},
        {"remove_whitespace drops what follows a zero byte", "a b\0c d"s,
         [](B *sb) { zk_str_builder_remove_whitespace(sb); }, "ab"},
        {"wrap 'hello world foo' at 5", "hello world foo",
         [](B *sb) { zk_str_builder_wrap_text(sb, 5); }, "hello\nworld\nfoo"},
        {"wrap 'hi there you' at 5", "hi there you", [](B *sb) { zk_str_builder_wrap_text(sb, 5); },
         "hi there\nyou"},
        {"a word longer than the width is not split", "abcdefgh",
         [](B *sb) { zk_str_builder_wrap_text(sb, 3); }, "abcdefgh"},
        {"wrap at width 1 breaks at every space", "a b c",
         [](B *sb) { zk_str_builder_wrap_text(sb, 1); }, "a\nb\nc"},
        {"a line feed in the text does not reset the column", "ab\ncd ef",
         [](B *sb) { zk_str_builder_wrap_text(sb, 4); }, "ab\ncd\nef"},
        {"wrapping counts bytes behind a zero byte", "ab\0 cd"s,
         [](B *sb) { zk_str_builder_wrap_text(sb, 2); }, "ab\0\ncd"s},
        {"wrap at width 0", "a b c", [](B *sb) { zk_str_builder_wrap_text(sb, 0); }, "a b c"},
        {"wrap at a negative width", "a b c", [](B *sb) { zk_str_builder_wrap_text(sb, -4); },
         "a b c"},
    });
    // A null item joins as an empty text between its separators. join replaces the old text, a
    // count of 0 or below leaves it empty, and a null separator or item array leaves it untouched.
    const char *const a_null_b[] = {"a", nullptr, "b"};
    const char *const one[] = {"solo"};
    run_edits({
        {"join 'a', null, 'b' with ','", "old",
         [&](B *sb) { zk_str_builder_join(sb, a_null_b, 3, ","); }, "a,,b"},
        {"join with a longer separator", "",
         [&](B *sb) { zk_str_builder_join(sb, a_null_b, 3, " | "); }, "a |  | b"},
        {"join one item: no separator", "old", [&](B *sb) { zk_str_builder_join(sb, one, 1, ","); },
         "solo"},
        {"join zero items empties the text", "old",
         [&](B *sb) { zk_str_builder_join(sb, one, 0, ","); }, ""},
        {"join a negative count empties the text", "old",
         [&](B *sb) { zk_str_builder_join(sb, one, -3, ","); }, ""},
        {"join with a null separator leaves the text", "old",
         [&](B *sb) { zk_str_builder_join(sb, one, 1, nullptr); }, "old"},
        {"join null items leaves the text", "old",
         [&](B *sb) { zk_str_builder_join(sb, nullptr, 1, ","); }, "old"},
    });
}

// Lines land at the right place when the block grows, and so moves, under the edit.
TEST(StrBuilderText, EditsThatGrowTheBlock) {
    const std::string start = "0123456789\nabcdefghij\nklmnopq\n"; // 30 bytes in 32
    builder_ptr sb = make_builder(start);
    zk_str_builder_insert_line(sb.get(), 1, "inserted line");
    EXPECT_EQ(text_of(sb.get()), "0123456789\ninserted line\nabcdefghij\nklmnopq\n");
    EXPECT_EQ(sb->capacity, 64u);

    zk_str_builder_replace_line(sb.get(), 3, std::string(40, 'r').c_str());
    EXPECT_EQ(text_of(sb.get()),
              "0123456789\ninserted line\nabcdefghij\n" + std::string(40, 'r') + "\n");
    EXPECT_EQ(sb->capacity, 128u);

    // The builder's own text as the new line: it stays intact while the text moves around it.
    zk_str_builder_insert_line(sb.get(), 0, zk_str_builder_peek(sb.get()) + 11);
    EXPECT_EQ(text_of(sb.get()).substr(0, 24), "inserted line\nabcdefghij");
    EXPECT_TRUE(holds_invariants(sb.get()));
}

// Join takes items and separator from the builder's own text: with growth (the block moves
// under them) and without (the result overlaps them).
TEST(StrBuilderText, JoinOfTheBuildersOwnText) {
    // The items are the tails at 5, 0 and 2 and the whole text, and the separator is the ',' at
    // offset 10: 6 + 1 + 11 + 1 + 9 + 1 + 11 = 40 bytes, which with the terminator exceed 32 and
    // move the block out from under these pointers.
    builder_ptr sb = make_builder("abcdefghij,"); // 11 bytes in 32
    const char *text = zk_str_builder_peek(sb.get());
    const char *const grows[] = {text + 5, text, text + 2, text};
    zk_str_builder_join(sb.get(), grows, 4, text + 10);
    EXPECT_EQ(text_of(sb.get()), "fghij,,abcdefghij,,cdefghij,,abcdefghij,");
    EXPECT_EQ(sb->capacity, 64u);

    // The block moved, so the pointer is fetched again. Offset 37 is 'ij,' and offset 1 is the
    // 39-byte rest, 42 bytes in all, which fit in 64, so the result is written over the very bytes
    // it reads.
    text = zk_str_builder_peek(sb.get());
    const char *const overlaps[] = {text + 37, text + 1};
    zk_str_builder_join(sb.get(), overlaps, 2, "");
    EXPECT_EQ(text_of(sb.get()), "ij,ghij,,abcdefghij,,cdefghij,,abcdefghij,");
    EXPECT_EQ(sb->capacity, 64u);
    EXPECT_TRUE(holds_invariants(sb.get()));
}

TEST(StrBuilderText, GetLineAndLineCount) {
    const struct {
        std::string text;
        int32_t line_count;
        std::vector<const char *> lines; // lines 0.. until the first missing one (null)
    } cases[] = {
        {"a\nb\n", 3, {"a", "b", "", nullptr}},
        {"", 0, {"", nullptr}},
        {"a", 1, {"a", nullptr}},
        {"\n\n", 3, {"", "", "", nullptr}},
        {"x\r\ny", 2, {"x\r", "y", nullptr}},
        // line count works by length, the line walk stops at the zero byte
        {"a\0\nb"s, 2, {"a", nullptr}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        builder_ptr sb = make_builder(c.text);
        EXPECT_EQ(zk_str_builder_line_count(sb.get()), c.line_count);
        EXPECT_EQ(zk_str_builder_get_line(sb.get(), -1), nullptr);
        for (size_t i = 0; i < c.lines.size(); ++i) {
            heap_text line(zk_str_builder_get_line(sb.get(), static_cast<int32_t>(i)));
            if (c.lines[i] == nullptr) {
                EXPECT_EQ(line, nullptr) << "line " << i;
            } else {
                ASSERT_NE(line, nullptr) << "line " << i;
                EXPECT_STREQ(line.get(), c.lines[i]) << "line " << i;
            }
        }
    }
}

// The word-at-a-time count against a byte-by-byte count, over lengths and alignments that cross
// the word boundaries and the 255-word blocks in which the counts pile up.
TEST(StrBuilderText, LineCountAgreesWithByteCount) {
    // A fixed seed makes every run draw the same bytes. The lengths sit around 8 bytes and around
    // 2040 and 4080, which are 255 and 510 times 8, where the word blocks end.
    std::mt19937 engine(7);
    // Line feed is 5 of the 11 choices. The others are 'a', 0x8a, 0x0b and 0x09 (each one or two
    // bits away from it), 0xff and the zero byte, none of which may be counted as a line feed.
    const std::string bytes_of = "\n\n\n\na\x0a\x8a\x0b\x09\xff\x00"s;
    for (size_t n : {1u, 7u, 8u, 9u, 63u, 2039u, 2040u, 2041u, 4089u, 5000u}) {
        for (size_t offset = 0; offset < 3; ++offset) {
            std::string text(n, 'x');
            for (char &b : text) {
                b = bytes_of[engine() % bytes_of.size()];
            }
            // The counted text starts after 0, 1 or 2 leading 'p' bytes are dropped, so the same
            // kind of random text is counted from different starting offsets.
            builder_ptr sb = make_builder(std::string(offset, 'p') + text);
            zk_str_builder_drop(sb.get(), offset);
            // The expected count is line feeds plus 1 over the whole text, zero bytes included,
            // because the line count works by length.
            const auto expected = std::count(text.begin(), text.end(), '\n') + 1;
            EXPECT_EQ(zk_str_builder_line_count(sb.get()), expected) << "n " << n;
        }
    }
}

// Records each line the callback receives both as copied text and as the address it was given, so
// a copy can be told from a pointer into the builder's block.
struct seen_line {
    std::string text;
    const char *address;
};
// A global, because iterate_lines calls a function that cannot capture a local.
std::vector<seen_line> seen;
void collect(const char *line) {
    seen.push_back({line, line});
}

// A line ended by a line feed reaches the callback as a copy outside the block. The last line
// without one is passed in place at its offset, and an empty rest after a final line feed produces
// no call.
TEST(StrBuilderText, IterationCopiesEndedLinesAndPassesTheLastInPlace) {
    const struct {
        std::string text;
        std::vector<std::string> lines;
        bool last_in_place;
    } cases[] = {
        {"a\nb\n", {"a", "b"}, false}, // no call for the empty rest
        {"", {}, false},
        {"a\n\nb", {"a", "", "b"}, true},
        {"solo", {"solo"}, true},
        {"\n", {""}, false},
        {"x\0\ny"s, {"x"}, true}, // the walk ends at the zero byte
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        builder_ptr sb = make_builder(c.text);
        seen.clear();
        zk_str_builder_iterate_lines(sb.get(), collect);
        ASSERT_EQ(seen.size(), c.lines.size());
        size_t offset = 0;
        for (size_t i = 0; i < seen.size(); ++i) {
            EXPECT_EQ(seen[i].text, c.lines[i]) << "call " << i;
            const bool last = i + 1 == seen.size();
            if (last && c.last_in_place) {
                EXPECT_EQ(seen[i].address, sb->text + offset) << "call " << i;
            } else {
                EXPECT_TRUE(seen[i].address < sb->text ||
                            seen[i].address >= sb->text + sb->capacity)
                    << "call " << i << " was not a copy";
            }
            // Each line plus its line feed advances the offset to the next line's first byte.
            offset += c.lines[i].size() + 1;
        }
    }
    seen.clear();
    // A null callback must just return; the test only checks that this call completes.
    zk_str_builder_iterate_lines(make_builder("a").get(), nullptr); // no function: nothing
}

// The sample callback prints its line and a line feed, so the empty line gives a lone line feed
// and null prints nothing; the iteration then adds 'x' and 'y'.
TEST(StrBuilderText, SamplePrintCallbackPrintsTheLineAndALineFeed) {
    ::testing::internal::CaptureStdout();
    zk_str_builder_sample_print_line_callback("line 1");
    zk_str_builder_sample_print_line_callback("");
    zk_str_builder_sample_print_line_callback(nullptr);
    zk_str_builder_iterate_lines(make_builder("x\ny").get(),
                                 zk_str_builder_sample_print_line_callback);
    // Flushes buffered output so it lands in the capture before the capture ends.
    std::fflush(stdout);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "line 1\n\nx\ny\n");
}

// Every delimiter cuts, so there are delimiters + 1 pieces, and a trailing delimiter leaves an
// empty last piece. Each piece and the array are heap blocks the caller releases with free.
TEST(StrBuilderText, SplitGivesExactlyCountPieces) {
    const struct {
        std::string text;
        char delimiter;
        std::vector<std::string> pieces;
    } cases[] = {
        {"a,b,", ',', {"a", "b", ""}},
        {"abc", ',', {"abc"}},
        {"", ',', {""}},
        {",", ',', {"", ""}},
        {"a\nb", '\n', {"a", "b"}},
        {"a,b\0,c"s, ',', {"a", "b"}}, // cut only in front of the zero byte
        {"a,b", '\0', {"a,b"}},        // the terminator never occurs in the text: one piece
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        builder_ptr sb = make_builder(c.text);
        // Preset to -1 so the test can see that split wrote the count.
        int32_t count = -1;
        char **pieces = zk_str_builder_split(sb.get(), c.delimiter, &count);
        ASSERT_NE(pieces, nullptr);
        ASSERT_EQ(count, static_cast<int32_t>(c.pieces.size()));
        for (int32_t i = 0; i < count; ++i) {
            ASSERT_NE(pieces[i], nullptr);
            EXPECT_EQ(pieces[i], c.pieces[static_cast<size_t>(i)]) << "piece " << i;
            std::free(pieces[i]);
        }
        std::free(pieces);
    }
}

// A start at or past the length gives null, and n is cut to what remains, so even n = SIZE_MAX
// from 1 gives 'ello'. The copy stops at a zero byte and fills the rest with zeros: 'ab', zero,
// 'cd' from 0 for 5 gives 'ab' and three zeros.
TEST(StrBuilderText, SubstringCutsRangesAndZeroFills) {
    const struct {
        std::string text;
        size_t start, n;
        const char *expected; // null: no result
        size_t expected_n;    // bytes of the result in front of its terminator
    } cases[] = {
        {"hello", 1, 100, "ello", 4},
        {"hello", 5, 1, nullptr, 0},
        {"hello", 9, 1, nullptr, 0},
        {"hello", 0, 0, "", 0},
        {"hello", 4, 1, "o", 1},
        {"hello", 1, SIZE_MAX, "ello", 4}, // cut down like any other
        {"hello", 0, SIZE_MAX - 1, "hello", 5},
        {"ab\0cd"s, 0, 5, "ab\0\0\0", 5}, // stops at the zero byte, zeros behind it
        {"ab\0cd"s, 3, 2, "cd", 2},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.text << " from " << c.start << " n " << c.n);
        builder_ptr sb = make_builder(c.text);
        heap_text copy(zk_str_builder_substring(sb.get(), c.start, c.n));
        if (c.expected == nullptr) {
            EXPECT_EQ(copy, nullptr);
        } else {
            ASSERT_NE(copy, nullptr);
            // Compares expected_n bytes plus the terminator, so both the zero fill and the closing
            // zero are checked.
            EXPECT_EQ(std::string(copy.get(), c.expected_n + 1),
                      std::string(c.expected, c.expected_n) + '\0');
        }
    }
}

// compare gives exactly -1, 0 or 1, orders bytes as unsigned, stops at the builder's first zero
// byte and gives -1 for a null other. contains finds the empty needle even in the empty text,
// never finds a null needle and does not search past a zero byte.
TEST(StrBuilderText, CompareAndContains) {
    const struct {
        std::string text;
        const char *other;
        int32_t order;
    } compares[] = {
        {"abc", "abc", 0},    {"abc", "abd", -1}, {"abc", "ab", 1}, {"ab", "abc", -1},
        {"", "", 0},          {"", "a", -1},      {"\xe9", "e", 1}, // 233 is above 'e' unsigned
        {"ab\0c"s, "ab", 0},                                        // compared as a C string
        {"abc", nullptr, -1},
    };
    for (const auto &c : compares) {
        EXPECT_EQ(zk_str_builder_compare(make_builder(c.text).get(), c.other), c.order)
            << c.text << " vs " << (c.other ? c.other : "(null)");
    }
    const struct {
        std::string text;
        const char *needle;
        bool found;
    } searches[] = {
        {"", "", true},           {"abc", "", true},       {"abc", "bc", true},
        {"abc", "cd", false},     {"abc", nullptr, false}, {"ab\0cd"s, "cd", false},
        {"a\xe9z", "\xe9", true},
    };
    for (const auto &c : searches) {
        EXPECT_EQ(zk_str_builder_contains(make_builder(c.text).get(), c.needle), c.found)
            << c.text << " / " << (c.needle ? c.needle : "(null)");
    }
}

// Each operation here accepts a null builder: edits do nothing, and queries give null, 0, -1 or
// false. split also sets a given count to 0 and accepts a null count pointer.
TEST(StrBuilderText, NullBuilderIsANoOpWithNeutralResults) {
    const char *const items[] = {"a"};
    EXPECT_EQ(zk_str_builder_get_line(nullptr, 0), nullptr);
    zk_str_builder_insert_line(nullptr, 0, "x");
    zk_str_builder_remove_line(nullptr, 0);
    zk_str_builder_replace_line(nullptr, 0, "x");
    EXPECT_EQ(zk_str_builder_line_count(nullptr), 0);
    zk_str_builder_iterate_lines(nullptr, collect);
    int32_t count = 5;
    EXPECT_EQ(zk_str_builder_split(nullptr, ',', &count), nullptr);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(zk_str_builder_split(nullptr, ',', nullptr), nullptr);
    zk_str_builder_join(nullptr, items, 1, ",");
    EXPECT_EQ(zk_str_builder_substring(nullptr, 0, 1), nullptr);
    zk_str_builder_pad_left(nullptr, 5, '0');
    zk_str_builder_pad_right(nullptr, 5, '0');
    zk_str_builder_remove_whitespace(nullptr);
    zk_str_builder_wrap_text(nullptr, 5);
    EXPECT_EQ(zk_str_builder_compare(nullptr, "a"), -1);
    EXPECT_FALSE(zk_str_builder_contains(nullptr, ""));
    zk_str_builder_load_file(nullptr, "/dev/null");
    zk_str_builder_save_to_file(nullptr, "unused-path");

    builder_ptr sb = make_builder("a,b");
    // With a real builder but no count pointer, split still returns null.
    EXPECT_EQ(zk_str_builder_split(sb.get(), ',', nullptr), nullptr);
}

} // namespace
