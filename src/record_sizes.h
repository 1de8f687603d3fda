// The sizes of the two identity records and of everything that carries them: the driver's
// record buffers, the sealed areas, their Base64 texts in the registration form and the shares
// of those texts that the offline request file holds. The program and the vendor's tools take
// them from here, so that the service and the file reader size what the program writes.
// A C header: the exported record builder's header includes it.
#ifndef KV_RECORD_SIZES_H
#define KV_RECORD_SIZES_H

// The driver's zero-filled record buffers, in UTF-16 units (terminator included).
#define KV_REQUEST_BUFFER_UNITS 1024
#define KV_MARKETING_BUFFER_UNITS 512

// The sealed areas, in bytes: a multiple of the cipher's 16-byte block.
#define KV_REQUEST_AREA_BYTES 1024
#define KV_MARKETING_AREA_BYTES 512

// Base64 of a whole area on one line, padding included: 4 characters for every 3 bytes begun.
#define KV_BASE64_CHARS_OF(bytes) (((bytes) + 2) / 3 * 4)
#define KV_REQUEST_BASE64_CHARS 1368
#define KV_MARKETING_BASE64_CHARS 684

// The offline request file holds the first characters of each Base64 text, and so the first
// bytes of each area.
#define KV_REQUEST_FILE_CHARS 1024
#define KV_MARKETING_FILE_CHARS 512
#define KV_REQUEST_FILE_BYTES 768
#define KV_MARKETING_FILE_BYTES 384

// The sealing key: 32 characters, the AES-256 key.
#define KV_SEALING_KEY_CHARS 32

#ifdef __cplusplus
#define KV_SIZES_AGREE(condition, why) static_assert(condition, why)
#else
#define KV_SIZES_AGREE(condition, why) _Static_assert(condition, why)
#endif

// Sealing reads as many units of a record buffer as its area has bytes.
KV_SIZES_AGREE(KV_REQUEST_BUFFER_UNITS >= KV_REQUEST_AREA_BYTES, "request buffer too short");
KV_SIZES_AGREE(KV_MARKETING_BUFFER_UNITS >= KV_MARKETING_AREA_BYTES, "marketing buffer too short");
KV_SIZES_AGREE(KV_REQUEST_AREA_BYTES % 16 == 0 && KV_MARKETING_AREA_BYTES % 16 == 0,
               "areas hold whole cipher blocks");
KV_SIZES_AGREE(KV_REQUEST_BASE64_CHARS == KV_BASE64_CHARS_OF(KV_REQUEST_AREA_BYTES),
               "request Base64 length");
KV_SIZES_AGREE(KV_MARKETING_BASE64_CHARS == KV_BASE64_CHARS_OF(KV_MARKETING_AREA_BYTES),
               "marketing Base64 length");
// A file share is whole groups of four characters, so it decodes to whole bytes on its own.
KV_SIZES_AGREE(KV_REQUEST_FILE_CHARS % 4 == 0 &&
                   KV_REQUEST_FILE_BYTES == KV_REQUEST_FILE_CHARS / 4 * 3 &&
                   KV_REQUEST_FILE_CHARS < KV_REQUEST_BASE64_CHARS,
               "request file share");
KV_SIZES_AGREE(KV_MARKETING_FILE_CHARS % 4 == 0 &&
                   KV_MARKETING_FILE_BYTES == KV_MARKETING_FILE_CHARS / 4 * 3 &&
                   KV_MARKETING_FILE_CHARS < KV_MARKETING_BASE64_CHARS,
               "marketing file share");

#undef KV_SIZES_AGREE

#endif
