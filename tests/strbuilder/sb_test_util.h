// Small helpers shared by the string builder's tests.
#ifndef SB_TEST_UTIL_H
#define SB_TEST_UTIL_H

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "zk_str_builder.h"

struct builder_deleter {
    void operator()(zk_str_builder_t *sb) const {
        zk_str_builder_destroy(sb);
    }
};
using builder_ptr = std::unique_ptr<zk_str_builder_t, builder_deleter>;

// A new builder holding bytes (zero bytes included), grown as appending them grows it.
inline builder_ptr make_builder(std::string_view bytes = {}) {
    builder_ptr sb(zk_str_builder_new());
    if (sb && !bytes.empty()) {
        zk_str_builder_add_str(sb.get(), bytes.data(), bytes.size());
    }
    return sb;
}

// All length bytes of the text, zero bytes included.
inline std::string text_of(const zk_str_builder_t *sb) {
    return std::string(sb->text, sb->length);
}

inline ::testing::AssertionResult holds_invariants(const zk_str_builder_t *sb) {
    if (sb->text == nullptr) {
        return ::testing::AssertionFailure() << "text is null";
    }
    if (sb->capacity < sb->length + 1) {
        return ::testing::AssertionFailure()
               << "capacity " << sb->capacity << " < length " << sb->length << " + 1";
    }
    if (sb->text[sb->length] != '\0') {
        return ::testing::AssertionFailure()
               << "byte at length " << sb->length << " is "
               << static_cast<int>(static_cast<unsigned char>(sb->text[sb->length]));
    }
    return ::testing::AssertionSuccess();
}

// A heap text returned by the family, freed with free().
struct free_deleter {
    void operator()(void *p) const {
        std::free(p);
    }
};
using heap_text = std::unique_ptr<char, free_deleter>;

#endif
