// kv-root-store add|has CERT.pem: the trusted root store of the current user ("ROOT", as
// CertOpenSystemStore names it), through the CryptoAPI, as a Windows administrator's tool
// would change it.
//   add  adds the certificate (replacing an equal one), then opens the store anew and finds it
//        there; exit code 0 when it is there
//   has  exit code 0 when the store holds the certificate, 1 when it does not
// Both print "in store" or "not in store". Exit code 2 for a file that holds no certificate.
#include <windows.h>

#include <wincrypt.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

std::vector<BYTE> read_der(const char *path) {
    std::string pem;
    if (FILE *f = fopen(path, "rb")) {
        char buffer[4096];
        size_t n = 0;
        while ((n = fread(buffer, 1, sizeof buffer, f)) > 0) {
            pem.append(buffer, n);
        }
        fclose(f);
    }
    DWORD size = 0;
    if (pem.empty() ||
        !CryptStringToBinaryA(pem.c_str(), static_cast<DWORD>(pem.size()),
                              CRYPT_STRING_BASE64HEADER, nullptr, &size, nullptr, nullptr)) {
        return {};
    }
    std::vector<BYTE> der(size);
    if (!CryptStringToBinaryA(pem.c_str(), static_cast<DWORD>(pem.size()),
                              CRYPT_STRING_BASE64HEADER, der.data(), &size, nullptr, nullptr)) {
        return {};
    }
    der.resize(size);
    return der;
}

bool in_store(PCCERT_CONTEXT certificate) {
    HCERTSTORE store = CertOpenSystemStoreA(0, "ROOT");
    if (store == nullptr) {
        printf("CertOpenSystemStore ROOT: error %lu\n", GetLastError());
        return false;
    }
    PCCERT_CONTEXT found = CertFindCertificateInStore(store, X509_ASN_ENCODING, 0,
                                                      CERT_FIND_EXISTING, certificate, nullptr);
    const bool there = found != nullptr;
    if (found != nullptr) {
        CertFreeCertificateContext(found);
    }
    CertCloseStore(store, 0);
    return there;
}

} // namespace

int main(int argc, char **argv) {
    if (argc != 3 || (strcmp(argv[1], "add") != 0 && strcmp(argv[1], "has") != 0)) {
        fputs("usage: kv-root-store add|has CERT.pem\n", stderr);
        return 2;
    }
    const std::vector<BYTE> der = read_der(argv[2]);
    PCCERT_CONTEXT certificate = der.empty()
                                     ? nullptr
                                     : CertCreateCertificateContext(X509_ASN_ENCODING, der.data(),
                                                                    static_cast<DWORD>(der.size()));
    if (certificate == nullptr) {
        printf("no certificate in %s\n", argv[2]);
        return 2;
    }
    if (strcmp(argv[1], "add") == 0) {
        HCERTSTORE store = CertOpenSystemStoreA(0, "ROOT");
        if (store == nullptr ||
            !CertAddEncodedCertificateToStore(store, X509_ASN_ENCODING, der.data(),
                                              static_cast<DWORD>(der.size()),
                                              CERT_STORE_ADD_REPLACE_EXISTING, nullptr)) {
            printf("adding to ROOT: error %lu\n", GetLastError());
        }
        if (store != nullptr) {
            CertCloseStore(store, 0);
        }
    }
    const bool there = in_store(certificate);
    CertFreeCertificateContext(certificate);
    printf("%s\n", there ? "in store" : "not in store");
    return there ? 0 : 1;
}
