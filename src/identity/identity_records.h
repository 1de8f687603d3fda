// The two identity records, exported from the program file under a plain C name.
//
// Text units are uint16_t: a UTF-16 code unit with the size and representation of Windows'
// WCHAR. wchar_t is 32 bits on Linux, and char16_t is a distinct type in C++ but only a typedef
// in C, so uint16_t is the one type that is the same in both languages on every platform.
#ifndef KV_IDENTITY_IDENTITY_RECORDS_H
#define KV_IDENTITY_IDENTITY_RECORDS_H

#include <stdint.h>

#include "record_sizes.h"
#include "zk_export.h"

#ifdef __cplusplus
extern "C" {
#endif

// Appends the request record to the NUL-terminated text in request_buffer (1024 units) and
// the marketing record to the text in marketing_buffer (512 units); callers zero-fill both
// first. product_name is the NUL-terminated product display name for the third field.
//
// The rows of both records are in record_layout.h. Request record: "KESTRAVONIX/C#", the hardware
// digest, "#", product_name, "#", then ten property reads, each followed by its separator:
// SystemType "#", product Name "&", UUID "#", processor Name "&", ProcessorID "#",
// TotalPhysicalMemory "#", board Manufacturer "&", SerialNumber "#", firmware Manufacturer "&",
// SerialNumber "#". Marketing record: PrimaryOwnerName "#", DNSHostName "#", the UTC time now as
// "YYYY-MM-DDThh:mm:ss" "#". Values are copied as they are, unescaped: "N/A" stands for a null
// value, the empty text for a class without objects or a failed read; a digest that cannot be made
// leaves its field empty.
//
// Each property value is cut at 255 units. No record ever grows past 1023 units (request) or
// 511 units (marketing), and the terminator stays in place: the first piece that does not fit
// is cut at the room that is left, never between the two units of a surrogate pair, and
// nothing goes in behind it. The digest stops where the record reaches 1022 units. A buffer
// that holds no terminator within its size is left as it is. A null buffer makes the call do
// nothing; a null product_name counts as the empty text.
// Not reentrant: it uses process-wide buffers and the calling thread's COM apartment.
ZK_EXPORT void read_uid_from_wmi(uint16_t *request_buffer, uint16_t *marketing_buffer,
                                 const uint16_t *product_name);

#ifdef __cplusplus
}
#endif

#endif
