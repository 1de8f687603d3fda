#include "enrol/registration.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <curl/curl.h>

#include "enrol/vendor_constants.h"
#include "platform/tls.h"
#include "zk_str_builder.h"

int32_t registration_status = KV_REGISTRATION_STATUS_AT_START;

namespace {

const char *target_url = kv_registration_endpoint;
const char *target_ca_file = kv_ca_bundle;
void *(*reply_realloc)(void *, size_t) = realloc;

// RFC 3986 section 2.3: the unreserved characters need no escaping.
bool is_unreserved(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_' || c == '~';
}

// A new heap text: value with every byte but the unreserved ones written as "%XX". Null when
// the heap has no room.
char *percent_encode(const char *value) {
    static constexpr char hex[] = "0123456789ABCDEF";
    const size_t n = strlen(value);
    if (n > (SIZE_MAX - 1) / 3) {
        return nullptr;
    }
    char *out = static_cast<char *>(malloc(3 * n + 1));
    if (out == nullptr) {
        return nullptr;
    }
    char *w = out;
    for (size_t i = 0; i < n; i++) {
        const auto c = static_cast<unsigned char>(value[i]);
        if (is_unreserved(c)) {
            *w++ = static_cast<char>(c);
        } else {
            *w++ = '%';
            *w++ = hex[c >> 4];
            *w++ = hex[c & 0x0F];
        }
    }
    *w = '\0';
    return out;
}

// Sets the status from the first one or two bytes of the body received so far.
void set_status_from_reply(const reply_buffer_t *reply) {
    if (reply->length == 0) {
        return;
    }
    if (reply->text[0] == '1') {
        registration_status = KV_VERDICT_ACCEPTED;
    } else if (reply->text[0] == '-') {
        const char second = reply->length >= 2 ? reply->text[1] : '\0';
        switch (second) {
        case '1':
            registration_status = KV_VERDICT_MALFORMED;
            break;
        case '2':
            registration_status = KV_VERDICT_FREE_MAIL;
            break;
        case '3':
            registration_status = KV_VERDICT_WAIT_FOR_EMAIL;
            break;
        default:
            registration_status = KV_VERDICT_OTHER_REFUSAL;
            break;
        }
    }
}

[[noreturn]] void reply_storage_failed() {
    fputs("realloc() failed\n", stderr);
    exit(1);
}

} // namespace

size_t collect_reply(char *data, size_t size, size_t count, void *user) {
    auto *reply = static_cast<reply_buffer_t *>(user);
    if (size != 0 && count > SIZE_MAX / size) {
        reply_storage_failed();
    }
    const size_t n = size * count;
    if (n > SIZE_MAX - 1 - reply->length) {
        reply_storage_failed();
    }
    char *grown = static_cast<char *>(reply_realloc(reply->text, reply->length + n + 1));
    if (grown == nullptr) {
        reply_storage_failed();
    }
    reply->text = grown;
    if (n != 0) {
        memcpy(reply->text + reply->length, data, n);
    }
    reply->length += n;
    reply->text[reply->length] = '\0';
    set_status_from_reply(reply);
    return n;
}

char *registration_form_body(const char *req, const char *email, const char *marketing,
                             const char *len_request, const char *len_marketing, size_t *length) {
    req = req != nullptr ? req : "";
    email = email != nullptr ? email : "";
    marketing = marketing != nullptr ? marketing : "";
    len_request = len_request != nullptr ? len_request : "";
    len_marketing = len_marketing != nullptr ? len_marketing : "";

    char *encoded_email = percent_encode(email);
    zk_str_builder_t *form = zk_str_builder_new();
    char *body = nullptr;
    size_t dumped = 0;
    if (encoded_email != nullptr && form != nullptr) {
        struct piece {
            const char *text;
            size_t length;
        };
        const piece pieces[] = {
            {"req=", 4},
            {req, strlen(req)},
            {"&email=", 7},
            {encoded_email, strlen(encoded_email)},
            {"&marketing=", 11},
            {marketing, strlen(marketing)},
            {"&len_request=", 13},
            {len_request, strlen(len_request)},
            {"&len_marketing=", 15},
            {len_marketing, strlen(len_marketing)},
        };
        size_t expected = 0;
        for (const piece &p : pieces) {
            // The builder measures a text given with length 0 itself, which for these
            // NUL-terminated texts is the same empty piece.
            zk_str_builder_add_str(form, p.text, p.length);
            expected += p.length;
        }
        body = zk_str_builder_dump(form, &dumped);
        // A builder that ran out of heap on the way holds a form with pieces missing; that
        // body is not sent.
        if (body != nullptr && dumped != expected) {
            free(body);
            body = nullptr;
        }
    }
    zk_str_builder_destroy(form);
    free(encoded_email);
    if (body != nullptr && length != nullptr) {
        *length = dumped;
    }
    return body;
}

int post_registration_form(const char *req, const char *email, const char *marketing,
                           const char *len_request, const char *len_marketing) {
    char *body = registration_form_body(req, email, marketing, len_request, len_marketing, nullptr);
    int result = 0;
    if (body != nullptr) {
        curl_global_init(CURL_GLOBAL_ALL);
        CURL *curl = curl_easy_init();
        if (curl != nullptr) {
            reply_buffer_t reply = {nullptr, 0};
            curl_easy_setopt(curl, CURLOPT_URL, target_url);
            curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect_reply);
            curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply);
            // libcurl reads the body in place until the transfer has ended.
            curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body);
            // Verification stays on: against the build's authority file when it has one,
            // else against the platform's own trust store.
            if (target_ca_file[0] != '\0') {
                curl_easy_setopt(curl, CURLOPT_CAINFO, target_ca_file);
            } else if (const long ssl_options = registration_ssl_options(tls_default_trust());
                       ssl_options != 0) {
                curl_easy_setopt(curl, CURLOPT_SSL_OPTIONS, ssl_options);
            }
            const CURLcode code = curl_easy_perform(curl);
            if (code != CURLE_OK) {
                fprintf(stderr, "XX Failed: %s\n", curl_easy_strerror(code));
            }
            result = registration_status;
            curl_easy_cleanup(curl);
            free(reply.text);
        }
        curl_global_cleanup();
    }
    free(body);
    return result;
}

long registration_ssl_options(kv_tls_default_trust trust) {
    // Our libcurl for Windows is built with no CA file: its OpenSSL back end reads the
    // authorities of the Windows certificate store when asked for the native store.
    return trust == KV_TLS_TRUST_WINDOWS_STORE ? CURLSSLOPT_NATIVE_CA : 0;
}

void registration_set_target(const char *url, const char *ca_file) {
    target_url = url != nullptr ? url : kv_registration_endpoint;
    target_ca_file = ca_file != nullptr ? ca_file : kv_ca_bundle;
}

void registration_set_reply_realloc(void *(*reallocate)(void *block, size_t size)) {
    reply_realloc = reallocate != nullptr ? reallocate : realloc;
}
