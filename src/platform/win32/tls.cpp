/*
 * Tells the registration exchange to trust the Windows certificate store's roots.
 */
#include "platform/tls.h"

kv_tls_default_trust tls_default_trust() {
    return KV_TLS_TRUST_WINDOWS_STORE;
}
