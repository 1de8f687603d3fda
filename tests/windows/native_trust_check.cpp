// kv-native-trust-check URL: the trust that the Windows program gets from tls_default_trust,
// as the registration exchange maps it to libcurl's options, with our static libcurl and OpenSSL,
// against a peer whose authority is new for this run and so in no store: with the option (the
// Windows certificate store) and without it (libcurl is built with no CA file of its own) the
// transfer fails verification, so verification stays on either way. The accepting side, an
// authority added to the store, is shown with the whole program by the default-trust test of
// wine_tests.py (kv-root-store adds it).
// curl.h brings winsock2.h, which must come before windows.h.
#include <winsock2.h>

#include <windows.h>

#include <cstdio>

#include <curl/curl.h>

#include "enrol/registration.h"
#include "platform/tls.h"
#include "wine_check.h"

namespace {

size_t discard(char *, size_t size, size_t count, void *) {
    return size * count;
}

CURLcode post(const char *url, long ssl_options) {
    CURL *curl = curl_easy_init();
    if (curl == nullptr) {
        return CURLE_FAILED_INIT;
    }
    curl_easy_setopt(curl, CURLOPT_URL, url);
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, "check=native-trust");
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, discard);
    curl_easy_setopt(curl, CURLOPT_SSL_OPTIONS, ssl_options);
    const CURLcode code = curl_easy_perform(curl);
    curl_easy_cleanup(curl);
    printf("POST with CURLOPT_SSL_OPTIONS %ld: %s\n", ssl_options, curl_easy_strerror(code));
    return code;
}

} // namespace

int main(int argc, char **argv) {
    if (argc != 2) {
        fputs("usage: kv-native-trust-check URL\n", stderr);
        return 2;
    }
    const char *url = argv[1];
    curl_global_init(CURL_GLOBAL_ALL);
    wine_check_number(tls_default_trust(), KV_TLS_TRUST_WINDOWS_STORE,
                      "tls_default_trust on Windows");
    const long native = registration_ssl_options(tls_default_trust());
    wine_check_number(native, CURLSSLOPT_NATIVE_CA, "the exchange's options for the Windows store");
    wine_check_number(post(url, native), CURLE_PEER_FAILED_VERIFICATION,
                      "the Windows store does not vouch for an unknown authority");
    wine_check_number(post(url, 0), CURLE_PEER_FAILED_VERIFICATION,
                      "libcurl without the option trusts nobody");
    curl_global_cleanup();
    return wine_check_finish("kv-native-trust-check");
}
