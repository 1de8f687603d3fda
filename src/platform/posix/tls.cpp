/*
 * Answers zero when asked for the default TLS option flags.
 */
#include "platform/tls.h"

long tls_default_ssl_options() {
    return 0;
}
