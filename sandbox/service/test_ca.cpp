/*
 * Builds X.509 certificates and an X25519 key pair with OpenSSL, entirely in memory. TestPki::make
 * creates a self-signed CA first, because the server certificate takes its issuer name and
 * signature from it; both go through newCert. Results passed to check raise std::runtime_error on
 * failure, and the smart pointers then free what was already built.
 */
#include "sandbox/service/test_ca.h"

#include <openssl/bio.h>
#include <openssl/ec.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>

#include <stdexcept>

namespace sandbox {

namespace {

void check(bool ok, const char* what) {
    if (!ok) throw std::runtime_error(std::string("OpenSSL: ") + what);
}

KeyPtr newEcKey() {
    KeyPtr key(EVP_EC_gen("prime256v1"));
    check(key != nullptr, "key generation");
    return key;
}

// The issuer in the context is the signing certificate, or the certificate itself when
// self-signed. X509_add_ext stores a copy, so the extension made here must still be freed.
void addExt(X509* cert, X509* issuer, int nid, const std::string& value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
    check(ext != nullptr, "extension");
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
}

CertPtr newCert(EVP_PKEY* key, const std::string& cn, X509* issuer, EVP_PKEY* issuerKey, bool ca,
                const std::vector<std::string>& altNames) {
    CertPtr cert(X509_new());
    check(cert != nullptr, "certificate");
    // The version field counts from zero, so 2 means X.509 v3, which extensions require.
    X509_set_version(cert.get(), 2);
    unsigned char serial[16];
    RAND_bytes(serial, sizeof serial);
    // Clearing the top bit avoids a leading zero byte in the DER integer: a first byte of 0x9c
    // becomes 0x1c, and the serial fits in 16 bytes.
    serial[0] &= 0x7f;
    BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
    BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
    BN_free(bn);
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 7L * 24 * 3600);
    X509_set_pubkey(cert.get(), key);
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("KORUvpn sandbox"), -1, -1, 0);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
    // Without an issuer the certificate names itself, so its subject must be filled in before this
    // point.
    X509* signer = issuer ? issuer : cert.get();
    X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
    if (ca) {
        // A path length of 0 lets this CA sign server certificates but no further CA below it.
        addExt(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE,pathlen:0");
        addExt(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
    } else {
        addExt(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
        addExt(cert.get(), signer, NID_key_usage, "critical,digitalSignature,keyEncipherment");
        addExt(cert.get(), signer, NID_ext_key_usage, "serverAuth");
        std::string san;
        for (const auto& a : altNames) san += (san.empty() ? "" : ",") + a;
        if (!san.empty()) addExt(cert.get(), signer, NID_subject_alt_name, san);
    }
    // The identifier is a hash of the public key, which must therefore be set already.
    addExt(cert.get(), signer, NID_subject_key_identifier, "hash");
    // Signing comes last because the signature covers every field and extension above.
    check(X509_sign(cert.get(), issuerKey ? issuerKey : key, EVP_sha256()) > 0, "signing");
    return cert;
}

std::string base64(const unsigned char* data, size_t n) {
    // The extra byte holds the NUL that EVP_EncodeBlock appends: 32 input bytes need 44 characters
    // plus 1, and the resize drops it.
    std::string out(4 * ((n + 2) / 3) + 1, '\0');
    const int len = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, int(n));
    out.resize(size_t(len));
    return out;
}

}  // namespace

TestPki TestPki::make(const std::string& commonName, const std::vector<std::string>& altNames) {
    TestPki p;
    p.caKey = newEcKey();
    p.caCert = newCert(p.caKey.get(), "KORUvpn sandbox test CA", nullptr, nullptr, true, {});
    p.serverKey = newEcKey();
    p.serverCert = newCert(p.serverKey.get(), commonName, p.caCert.get(), p.caKey.get(), false, altNames);
    return p;
}

std::string TestPki::caPem() const {
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(bio, caCert.get());
    char* data = nullptr;
    // The data pointer refers to the BIO's own buffer, so the text is copied before the BIO is
    // freed.
    const long n = BIO_get_mem_data(bio, &data);
    std::string out(data, size_t(n));
    BIO_free(bio);
    return out;
}

WgKeyPair makeWgKeyPair() {
    KeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "X25519"));
    check(key != nullptr, "X25519 key generation");
    unsigned char priv[32], pub[32];
    size_t privLen = sizeof priv, pubLen = sizeof pub;
    check(EVP_PKEY_get_raw_private_key(key.get(), priv, &privLen) == 1, "raw private key");
    check(EVP_PKEY_get_raw_public_key(key.get(), pub, &pubLen) == 1, "raw public key");
    // WireGuard clamps the scalar; X25519 does the same when computing, so the
    // public key above already matches the clamped private key.
    priv[0] &= 248;
    // Clears the top bit and sets the next one, so 0x85 becomes 0x45.
    priv[31] = (priv[31] & 127) | 64;
    WgKeyPair out{base64(priv, privLen), base64(pub, pubLen)};
    OPENSSL_cleanse(priv, sizeof priv);
    return out;
}

}  // namespace sandbox
