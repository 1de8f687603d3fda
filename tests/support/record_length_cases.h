// Record lengths around the edges of the sealed areas (1024 bytes hold 504 units sealed whole,
// 512 bytes 248) and of the share of the request area that an offline file carries (768 bytes:
// 384 units), with what sealing writes and what the vendor's side reads back. The sealing tests
// seal each length; the tools' tests open it.
#ifndef KV_TESTS_SUPPORT_RECORD_LENGTH_CASES_H
#define KV_TESTS_SUPPORT_RECORD_LENGTH_CASES_H

#include <cstddef>

struct record_length_case {
    const char *why;
    size_t units;          // the record's units
    size_t area_bytes;     // 1024 (request) or 512 (marketing)
    size_t carried_bytes;  // of the area, what reaches the reader: all of it, or a file's share
    size_t blocks_written; // ceil(2 * units / 16) + 1 blocks, as many as fit wholly in the area
    size_t missing_units;  // units of the record beyond the carried bytes
};

inline constexpr record_length_case record_length_cases[] = {
    {"empty record: one block of zeros", 0, 1024, 1024, 1, 0},
    {"7 units, 14 bytes: 2 blocks", 7, 1024, 1024, 2, 0},
    {"8 units, 16 bytes: 2 blocks, the second all zero", 8, 1024, 1024, 2, 0},
    {"9 units: 3 blocks", 9, 512, 512, 3, 0},
    {"300 units: 39 blocks, 624 bytes", 300, 1024, 1024, 39, 0},
    {"504 units fill the request area exactly", 504, 1024, 1024, 64, 0},
    {"505 units: 64 of 65 blocks, the closing zero block is cut off", 505, 1024, 1024, 64, 0},
    {"511 units: whole, without the closing block", 511, 1024, 1024, 64, 0},
    {"600 units: longer than the area", 600, 1024, 1024, 64, 88},
    {"1023 units: the longest request record", 1023, 1024, 1024, 64, 511},
    {"248 units fill the marketing area exactly", 248, 512, 512, 32, 0},
    {"249 units: 32 of 33 blocks", 249, 512, 512, 32, 0},
    {"511 units: the longest marketing record", 511, 512, 512, 32, 255},
    {"376 units: 48 blocks, all in an offline file's share", 376, 1024, 768, 48, 0},
    {"383 units: the terminator is the file's last unit", 383, 1024, 768, 49, 0},
    {"384 units: the record's units fill the file's share", 384, 1024, 768, 49, 0},
    {"385 units: one unit beyond the file's share", 385, 1024, 768, 50, 1},
    {"420 units: 36 units beyond the file's share", 420, 1024, 768, 54, 36},
};

#endif
