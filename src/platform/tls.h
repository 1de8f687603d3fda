// Which authorities the platform trusts for the registration exchange when the program is built
// without an authority file of its own (an empty kv_ca_bundle). The exchange
// (src/enrol/registration.cpp) turns the answer into its transfer library's options; this layer
// names only the platform's store. Certificate and host name verification stay on either way.
#ifndef KV_PLATFORM_TLS_H
#define KV_PLATFORM_TLS_H

enum kv_tls_default_trust {
    // The authority bundle that the transfer library was built with: the system bundle of
    // the Linux stand-in.
    KV_TLS_TRUST_LIBRARY_BUNDLE = 0,
    // The trusted roots of the Windows certificate store (the current user's and the
    // machine's); the Windows program carries no authority file.
    KV_TLS_TRUST_WINDOWS_STORE = 1
};

kv_tls_default_trust tls_default_trust();

#endif
