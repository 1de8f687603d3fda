// The offline request file: what the user sends to the vendor when the registration service has
// not accepted the request.
#ifndef KV_ENROL_OFFLINE_REQUEST_H
#define KV_ENROL_OFFLINE_REQUEST_H

#include "seal/sealing.h"

// Writes the file file_name (relative to the current directory; it replaces a file of that
// name) with these bytes and nothing else:
//   the first 1024 characters of values->req, "\n", values->len_request, "\n",
//   the first 512 characters of values->marketing, "\n", values->len_marketing
// No line feed at the end, no carriage return anywhere: 1539 bytes plus the digits for values
// made by seal_records. A value shorter than its share, or null, is written as far as it goes.
// The bytes go to a temporary file that is put under file_name only when all of them are written
// and it is closed (platform/files.h). True when the file stands complete under its name; false
// when it could not be made (a read-only folder, a full disk, a folder of that name; a null
// name or values), and then nothing of it stands under the name.
bool write_offline_request_file(const char *file_name, const sealed_form_values *values);

#endif
