#include "platform/tls.h"

#include <curl/curl.h>

long tls_default_ssl_options() {
    // The program carries no authority file of its own: libcurl's OpenSSL back end then reads
    // the authorities of the Windows certificate store.
    return CURLSSLOPT_NATIVE_CA;
}
