#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>
#include <string>
#include <vector>

namespace sandbox {

struct EvpKeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct X509Free {
    void operator()(X509* c) const { X509_free(c); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, EvpKeyFree>;
using CertPtr = std::unique_ptr<X509, X509Free>;

// A throw-away certificate authority and one server certificate signed by
// it, made in memory at start. Only the CA certificate ever leaves the
// process (as PEM, for clients to trust); the keys die with it.
struct TestPki {
    KeyPtr caKey;
    CertPtr caCert;
    KeyPtr serverKey;
    CertPtr serverCert;

    // `altNames` are "IP:127.0.0.1" / "DNS:localhost" entries.
    static TestPki make(const std::string& commonName, const std::vector<std::string>& altNames);
    std::string caPem() const;
};

// A WireGuard key pair (Curve25519), base64 as `wg` prints it.
struct WgKeyPair {
    std::string privateKey;
    std::string publicKey;
};
WgKeyPair makeWgKeyPair();

}  // namespace sandbox
