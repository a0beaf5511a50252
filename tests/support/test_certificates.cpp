/*
 * Builds a throwaway certificate authority and one server certificate it signs, in memory with
 * OpenSSL, and returns them as PEM text with the server key. Each certificate gets its own P-256
 * key, a base from make_cert, extensions from add_extension and a SHA-256 signature. The CA is
 * signed first because the server's issuer name and authority key identifier are read from it.
 */
#include "support/test_certificates.hpp"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>
#include <stdexcept>

namespace pelso::test {

namespace {

// Adapts an OpenSSL free function into a unique_ptr deleter, so keys and certificates are freed on
// every path, including throws.
template <class T, void (*F)(T*)>
struct Deleter {
    void operator()(T* p) const { F(p); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using CertPtr = std::unique_ptr<X509, Deleter<X509, X509_free>>;

void check(bool ok, const char* what) {
    if (!ok) throw std::runtime_error(std::string("test certificate: ") + what);
}

KeyPtr make_key() {
    KeyPtr key(EVP_EC_gen("P-256"));
    check(key != nullptr, "key generation");
    return key;
}

void add_extension(X509* cert, X509* issuer, int nid, const std::string& value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    // The issuer is passed so extensions such as authorityKeyIdentifier can read its subject key
    // identifier.
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
    check(ext != nullptr, "extension");
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
}

CertPtr make_cert(EVP_PKEY* key, const std::string& common_name, X509* issuer, EVP_PKEY* issuer_key) {
    CertPtr cert(X509_new());
    X509_set_version(cert.get(), 2);
    unsigned char serial[16];
    RAND_bytes(serial, sizeof serial);
    // Clearing the top bit keeps the 16-byte serial a positive ASN.1 integer.
    serial[0] &= 0x7F;
    BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
    BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
    BN_free(bn);
    // Valid from one hour ago to thirty days ahead, so small clock differences between machines do
    // not reject it.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3600L * 24 * 30);
    X509_set_pubkey(cert.get(), key);
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(common_name.c_str()), -1, -1, 0);
    // With no issuer the certificate names itself as issuer, which makes the CA self-signed.
    X509_set_issuer_name(cert.get(), issuer ? X509_get_subject_name(issuer) : name);
    (void)issuer_key;
    return cert;
}

std::string to_pem(X509* cert) {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), &BIO_free);
    PEM_write_bio_X509(bio.get(), cert);
    char* data = nullptr;
    long n = BIO_get_mem_data(bio.get(), &data);
    // The memory BIO owns data, so the string copies it before the BIO is freed.
    return std::string(data, static_cast<std::size_t>(n));
}

std::string key_to_pem(EVP_PKEY* key) {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), &BIO_free);
    PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr);
    char* data = nullptr;
    long n = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<std::size_t>(n));
}

}  // namespace

TestCertificates TestCertificates::make(const std::vector<std::string>& dns_names,
                                        const std::vector<std::string>& ip_addresses) {
    KeyPtr ca_key = make_key();
    CertPtr ca = make_cert(ca_key.get(), "Pelso Test CA", nullptr, nullptr);
    add_extension(ca.get(), ca.get(), NID_basic_constraints, "critical,CA:TRUE");
    add_extension(ca.get(), ca.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
    add_extension(ca.get(), ca.get(), NID_subject_key_identifier, "hash");
    check(X509_sign(ca.get(), ca_key.get(), EVP_sha256()) > 0, "CA signature");

    KeyPtr server_key = make_key();
    // The first DNS name, else the first IP address, becomes the common name; at() throws
    // std::out_of_range when both lists are empty.
    std::string cn = dns_names.empty() ? ip_addresses.at(0) : dns_names.front();
    CertPtr server = make_cert(server_key.get(), cn, ca.get(), ca_key.get());
    std::string san;
    for (const auto& d : dns_names) san += (san.empty() ? "" : ",") + std::string("DNS:") + d;
    for (const auto& ip : ip_addresses) san += (san.empty() ? "" : ",") + std::string("IP:") + ip;
    add_extension(server.get(), ca.get(), NID_subject_alt_name, san);
    add_extension(server.get(), ca.get(), NID_basic_constraints, "CA:FALSE");
    add_extension(server.get(), ca.get(), NID_key_usage, "critical,digitalSignature,keyEncipherment");
    add_extension(server.get(), ca.get(), NID_ext_key_usage, "serverAuth");
    add_extension(server.get(), ca.get(), NID_authority_key_identifier, "keyid:always");
    check(X509_sign(server.get(), ca_key.get(), EVP_sha256()) > 0, "server signature");

    // The CA key is not exported and is freed on return, so this CA cannot sign any further
    // certificates.
    return {to_pem(ca.get()), to_pem(server.get()), key_to_pem(server_key.get())};
}

}  // namespace pelso::test
