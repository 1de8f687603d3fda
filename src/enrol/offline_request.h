// The offline request file: what the user sends to the vendor when the registration service has
// not accepted the request.
#ifndef KV_ENROL_OFFLINE_REQUEST_H
#define KV_ENROL_OFFLINE_REQUEST_H

#include "seal/sealing.h"

// Writes the file file_name (relative to the current directory; created, or emptied when it
// exists) in binary mode, with these bytes and nothing else:
//   the first 1024 characters of values->req, "\n", values->len_request, "\n",
//   the first 512 characters of values->marketing, "\n", values->len_marketing
// No line feed at the end, no carriage return anywhere: 1539 bytes plus the digits for values
// made by seal_records. A value shorter than its share, or null, is written as far as it goes.
// Reports nothing: when the file cannot be created or written, it is simply missing or short.
void write_offline_request_file(const char *file_name, const sealed_form_values *values);

#endif
