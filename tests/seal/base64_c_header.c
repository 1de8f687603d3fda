// Compiled as C: the exported header must stand on its own in a C translation unit.
#include "base64.h"

#include <stdlib.h>
#include <string.h>

int base64_c_round_trip(void) {
    static const unsigned char data[] = {0x64, 0x65, 0x66, 0x67};
    uint64_t text_length = 0;
    uint64_t byte_length = 0;
    char *text = base64_encode(data, sizeof data, &text_length, 2147483647);
    if (text == NULL) {
        return 0;
    }
    unsigned char *bytes = base64_decode(text, text_length, &byte_length);
    const int same = bytes != NULL && strcmp(text, "ZGVmZw==") == 0 && byte_length == sizeof data &&
                     memcmp(bytes, data, sizeof data) == 0;
    free(bytes);
    free(text);
    return same;
}
