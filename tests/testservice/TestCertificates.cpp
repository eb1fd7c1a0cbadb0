/*
 * Makes the test CA and server certificates in memory with OpenSSL. make generates a fresh P-256
 * key and fills in a version 3 certificate: a serial, a validity window in days relative to now, a
 * subject CN, and either CA or server extensions. It then signs the certificate with SHA-256,
 * using the issuer's key or its own, and returns certificate and key as PEM text. TestCA keeps
 * only its own PEM text, so each issue call parses the CA certificate and key back into OpenSSL
 * objects before signing a leaf. Each OpenSSL object is held in Owned, so it is freed on every
 * path, including when ok throws.
 */
#include "tests/testservice/TestCertificates.h"

#include <memory>
#include <stdexcept>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace corvantile::testing {

namespace {

// One deleter with an overload per OpenSSL type, so a single Owned alias covers keys,
// certificates, BIOs and extensions.
struct Free {
    void operator()(EVP_PKEY* key) const noexcept { EVP_PKEY_free(key); }
    void operator()(X509* cert) const noexcept { X509_free(cert); }
    void operator()(BIO* bio) const noexcept { BIO_free(bio); }
    void operator()(X509_EXTENSION* ext) const noexcept { X509_EXTENSION_free(ext); }
};
template <typename T>
using Owned = std::unique_ptr<T, Free>;

void ok(int result, const char* what)
{
    // Zero or a negative value counts as failure. Calls that return pointers are first turned into
    // 1 or 0.
    if (result <= 0) {
        throw std::runtime_error(std::string("test certificate: ") + what + " failed");
    }
}

Owned<EVP_PKEY> newKey()
{
    Owned<EVP_PKEY> key(EVP_EC_gen("P-256"));
    if (!key) {
        throw std::runtime_error("test certificate: key generation failed");
    }
    return key;
}

Owned<EVP_PKEY> readKey(const std::string& pem)
{
    Owned<BIO> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    Owned<EVP_PKEY> key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
    if (!key) {
        throw std::runtime_error("test certificate: cannot read key");
    }
    return key;
}

Owned<X509> readCertificate(const std::string& pem)
{
    Owned<BIO> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    Owned<X509> cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
    if (!cert) {
        throw std::runtime_error("test certificate: cannot read certificate");
    }
    return cert;
}

std::string memoryText(BIO* bio)
{
    // The returned pointer points into the BIO's buffer, so the text is copied while the BIO is
    // still alive.
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio, &data);
    return std::string(data, static_cast<size_t>(size));
}

void addExtension(X509* cert, X509* issuer, int nid, const char* value)
{
    X509V3_CTX context;
    // With no configuration database, extension values can only come from the inline text. The
    // issuer is set so that values such as "hash" can be worked out.
    X509V3_set_ctx_nodb(&context);
    X509V3_set_ctx(&context, issuer, cert, nullptr, nullptr, 0);
    Owned<X509_EXTENSION> ext(X509V3_EXT_conf_nid(nullptr, &context, nid, value));
    if (!ext) {
        throw std::runtime_error("test certificate: bad extension");
    }
    ok(X509_add_ext(cert, ext.get(), -1), "X509_add_ext");
}

// Builds and signs one certificate. Without an issuer it signs itself.
PemIdentity make(const std::string& commonName, bool authority, const std::string& dnsName, long fromDays,
                 long toDays, X509* issuer, EVP_PKEY* issuerKey)
{
    // Shared across calls and incremented before use, so certificates made in one process get
    // distinct serials starting at 2.
    static long serial = 1;
    Owned<EVP_PKEY> key = newKey();
    Owned<X509> cert(X509_new());
    ok(X509_set_version(cert.get(), 2), "X509_set_version");
    ok(ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), ++serial), "serial");
    // Offsets are in seconds from now. For example, fromDays -1 starts the certificate 86400
    // seconds ago.
    ok(X509_gmtime_adj(X509_getm_notBefore(cert.get()), fromDays * 86400L) ? 1 : 0, "notBefore");
    ok(X509_gmtime_adj(X509_getm_notAfter(cert.get()), toDays * 86400L) ? 1 : 0, "notAfter");
    ok(X509_set_pubkey(cert.get(), key.get()), "X509_set_pubkey");
    X509_NAME* name = X509_get_subject_name(cert.get());
    ok(X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                  reinterpret_cast<const unsigned char*>(commonName.c_str()), -1, -1, 0),
       "subject");
    // With no issuer, the certificate names itself as issuer, which makes it self-signed.
    X509* signer = issuer ? issuer : cert.get();
    ok(X509_set_issuer_name(cert.get(), X509_get_subject_name(signer)), "issuer");
    // A CA gets CA:TRUE, certificate and CRL signing, and a subject key identifier. A leaf gets
    // CA:FALSE, server authentication, and the host as its DNS subjectAltName.
    if (authority) {
        addExtension(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
        addExtension(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
        addExtension(cert.get(), signer, NID_subject_key_identifier, "hash");
    } else {
        addExtension(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
        addExtension(cert.get(), signer, NID_ext_key_usage, "serverAuth");
        addExtension(cert.get(), signer, NID_subject_alt_name, ("DNS:" + dnsName).c_str());
    }
    // issuer and issuerKey are given together or not at all, so the signing key matches the issuer
    // name set above.
    ok(X509_sign(cert.get(), issuerKey ? issuerKey : key.get(), EVP_sha256()), "X509_sign");

    Owned<BIO> certOut(BIO_new(BIO_s_mem()));
    Owned<BIO> keyOut(BIO_new(BIO_s_mem()));
    ok(PEM_write_bio_X509(certOut.get(), cert.get()), "PEM_write_bio_X509");
    ok(PEM_write_bio_PrivateKey(keyOut.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr),
       "PEM_write_bio_PrivateKey");
    return PemIdentity{memoryText(certOut.get()), memoryText(keyOut.get())};
}

} // namespace

TestCA::TestCA(const std::string& commonName)
    : m_ca(make(commonName, true, "", -1, 10, nullptr, nullptr))
{
}

PemIdentity TestCA::issue(const std::string& host, bool expired) const
{
    // The stored PEM text is parsed again on every call; these objects are freed when the call
    // returns.
    Owned<X509> ca = readCertificate(m_ca.certificate);
    Owned<EVP_PKEY> caKey = readKey(m_ca.key);
    // An expired one ended yesterday, so only its dates make it unacceptable.
    return expired ? make(host, false, host, -3, -1, ca.get(), caKey.get())
                   : make(host, false, host, -1, 9, ca.get(), caKey.get());
}

PemIdentity selfSignedIdentity(const std::string& host)
{
    // Valid from a day ago for nine days ahead, the same window as a current issued certificate.
    return make(host, false, host, -1, 9, nullptr, nullptr);
}

} // namespace corvantile::testing
