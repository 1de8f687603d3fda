// Compiled as C: the exported header must stand on its own in a C program.
#include "identity/identity_records.h"

typedef void (*read_uid_fn)(uint16_t *, uint16_t *, const uint16_t *);

read_uid_fn identity_records_c_entry(void);

read_uid_fn identity_records_c_entry(void) {
    return &read_uid_from_wmi;
}
