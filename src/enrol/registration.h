// The registration exchange: the one conversation with the vendor's registration service. It
// posts the five-field form over HTTPS to the registration endpoint and turns the first bytes
// of the reply body into the registration status. Everything runs on the process's one thread;
// nothing here is reentrant.
#ifndef KV_ENROL_REGISTRATION_H
#define KV_ENROL_REGISTRATION_H

#include <stddef.h>
#include <stdint.h>

#include "enrol/registration_verdict.h"
#include "platform/tls.h"

// The registration status before any reply.
enum { KV_REGISTRATION_STATUS_AT_START = -1 };

// The service's verdict, process-wide: KV_REGISTRATION_STATUS_AT_START at start, then a
// kv_registration_verdict: KV_VERDICT_ACCEPTED for "accepted", -1 to -4 for "not accepted".
// Only replies change it (by the table at collect_reply); it is never reset, so a verdict
// stands until a later reply brings one of its own.
extern int32_t registration_status;

// The reply body of one request. Starts as {nullptr, 0}; once a piece has arrived, text is a
// heap block of length + 1 bytes holding the body so far and a NUL. The request frees it.
struct reply_buffer_t {
    char *text;
    size_t length;
};

// libcurl's write callback. Appends size * count bytes of data to the reply_buffer_t behind
// user, keeps it NUL-terminated, and sets registration_status from the first bytes of the
// whole body received so far:
//   "1..." -> 1 (KV_VERDICT_ACCEPTED); "-1..." -> -1; "-2..." -> -2; "-3..." -> -3; "-" with
//   any other second byte or none yet -> -4 (KV_VERDICT_OTHER_REFUSAL); any other first byte ->
//   unchanged.
// Returns size * count. When the reply cannot be stored (no heap, or a size that does not fit
// in size_t) it writes "realloc() failed\n" to standard error and ends the process with exit
// code 1.
size_t collect_reply(char *data, size_t size, size_t count, void *user);

// The body of the registration form
//   req=<req>&email=<email, percent-encoded>&marketing=<marketing>
//   &len_request=<len_request>&len_marketing=<len_marketing>
// The five texts stay the caller's and are placed as given (a null counts as empty); only the
// e-mail value is percent-encoded: ASCII letters, digits and "-._~" stand, every other byte
// becomes "%XX" (upper-case hex). Returns a NUL-terminated heap text for the caller to free(),
// with its length in *length when length is not null; null when the heap has no room for it
// (*length is then left as it was).
char *registration_form_body(const char *req, const char *email, const char *marketing,
                             const char *len_request, const char *len_marketing, size_t *length);

// Posts the form of registration_form_body to the registration endpoint with one HTTPS POST,
// trusting the authorities of kv_ca_bundle (libcurl's own store when it is empty), certificate
// and host name verification on. A failed transfer writes "XX Failed: <libcurl's text>\n" to
// standard error and leaves registration_status as it was; there is no retry.
// Returns registration_status as it stands when the transfer has ended, or 0 when nothing was
// sent (no transfer handle, or no heap to build the body).
int post_registration_form(const char *req, const char *email, const char *marketing,
                           const char *len_request, const char *len_marketing);

// The CURLOPT_SSL_OPTIONS value for the platform's default trust (tls_default_trust), used when
// the build has no authority file: CURLSSLOPT_NATIVE_CA for the Windows certificate store, 0
// (libcurl's own defaults) for the bundle libcurl was built with.
long registration_ssl_options(kv_tls_default_trust trust);

// Test seams: internal, never called by shipped code.

// Points the exchange at url and trusts the authorities in ca_file instead of the built-in
// endpoint and kv_ca_bundle; a null argument restores that built-in value. The texts must
// outlive their use.
void registration_set_target(const char *url, const char *ca_file);

// Replaces the reallocation with which collect_reply grows the reply text (realloc's
// contract); null restores realloc.
void registration_set_reply_realloc(void *(*reallocate)(void *block, size_t size));

#endif
