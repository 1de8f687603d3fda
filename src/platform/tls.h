// Which authorities the registration exchange trusts when the program is built without an
// authority file of its own (an empty kv_ca_bundle). Certificate and host name verification
// stay on either way.
#ifndef KV_PLATFORM_TLS_H
#define KV_PLATFORM_TLS_H

// The value for CURLOPT_SSL_OPTIONS in that case. Windows: CURLSSLOPT_NATIVE_CA, the
// Windows certificate store (our libcurl for Windows is built with no CA file). Linux: 0,
// libcurl's defaults, i.e. the system bundle it was built with.
long tls_default_ssl_options();

#endif
