// Compiled as C: the header must be valid C, and C must see the record as C++ does.
#include <stddef.h>

#include "zk_str_builder.h"

size_t c_offset_of_text(void) {
    return offsetof(zk_str_builder_t, text);
}

size_t c_offset_of_capacity(void) {
    return offsetof(zk_str_builder_t, capacity);
}

size_t c_offset_of_length(void) {
    return offsetof(zk_str_builder_t, length);
}

size_t c_size_of_builder(void) {
    return sizeof(zk_str_builder_t);
}

// Builds "ab7" through the C view and reads the fields directly; 0 when all agree, else the
// number of the first check that failed.
int c_use_builder_fields(void) {
    zk_str_builder_t *sb = zk_str_builder_new();
    int failed = 0;
    if (sb == NULL) {
        return 1;
    }
    zk_str_builder_add_str(sb, "ab", 0);
    zk_str_builder_add_int(sb, 7);
    if (sb->length != 3) {
        failed = 2;
    } else if (sb->capacity != 32) {
        failed = 3;
    } else if (sb->text[0] != 'a' || sb->text[2] != '7' || sb->text[3] != '\0') {
        failed = 4;
    }
    zk_str_builder_destroy(sb);
    return failed;
}
