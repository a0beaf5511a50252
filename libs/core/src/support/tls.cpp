/*
 * Builds client TLS contexts and sets per-connection checks with OpenSSL through Asio.
 * make_client_context replaces the context's certificate store with one that holds either the
 * built-in roots or the caller's anchors instead; the built-in roots are parsed once from embedded
 * PEM text. set_server_name then sets, on each SSL object, the name or IP address the certificate
 * must match, plus SNI for names. describe_handshake_failure adds OpenSSL's verification reason to
 * a failed handshake's error.
 */
#include "pelso/support/tls.hpp"

#include "pelso/support/error.hpp"

#include <asio/ip/address.hpp>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>
#include <mutex>
#include <vector>

namespace pelso::tls {

namespace detail {
extern const std::size_t kBuiltinRootCount;
extern const char kBuiltinRootsPem[];
}  // namespace detail

namespace {

struct X509Free {
    void operator()(X509* x) const { X509_free(x); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;

std::vector<X509Ptr> parse_certificates(std::string_view pem) {
    std::vector<X509Ptr> out;
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())),
                                                  &BIO_free);
    if (!bio) throw Error("could not read trust anchors");
    while (X509* cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) out.emplace_back(cert);
    ERR_clear_error();
    return out;
}

// Parsed once; each new context adds references to the same certificates.
const std::vector<X509Ptr>& builtin_roots() {
    // As a function-local static, it is parsed by the first caller, and concurrent first calls
    // wait for that parse.
    static const std::vector<X509Ptr> roots = parse_certificates(detail::kBuiltinRootsPem);
    return roots;
}

}  // namespace

std::size_t builtin_root_count() { return builtin_roots().size(); }

asio::ssl::context make_client_context(const TlsOptions& options) {
    asio::ssl::context ctx(asio::ssl::context::tls_client);
    ctx.set_verify_mode(asio::ssl::verify_peer);
    X509_STORE* store = X509_STORE_new();
    if (!store) throw Error("could not create the TLS trust store");
    // The context takes ownership of the new store in place of its default one, so it trusts only
    // the certificates added here.
    SSL_CTX_set_cert_store(ctx.native_handle(), store);
    auto add = [store](X509* cert) {
        // The store takes its own reference to each certificate; a failed add is cleared from the
        // error queue and skipped.
        if (X509_STORE_add_cert(store, cert) != 1) ERR_clear_error();
    };
    // Caller anchors replace the built-in roots rather than adding to them.
    if (options.trust_anchors_pem.empty()) {
        for (const auto& cert : builtin_roots()) add(cert.get());
    } else {
        auto anchors = parse_certificates(options.trust_anchors_pem);
        if (anchors.empty()) throw Error("trust anchors hold no certificate");
        for (const auto& cert : anchors) add(cert.get());
    }
    return ctx;
}

void prepare_client_context(const TlsOptions& options) noexcept {
    try {
        // The first context of a process loads the library's providers and their algorithm tables, which
        // later contexts find ready; the anchors themselves are parsed again for each context.
        asio::ssl::context prepared = make_client_context(options);
    } catch (...) {
        // A library that cannot be opened or set up fails the connection that needs it, with its reason.
    }
}

bool is_valid_dns_name(std::string_view name) {
    if (!name.empty() && name.back() == '.') name.remove_suffix(1);
    // The limits apply after one trailing dot is removed: at most 253 characters, and each label 1
    // to 63 letters, digits, hyphens or underscores, neither starting nor ending with a hyphen.
    // "a..b" fails on its empty label.
    if (name.empty() || name.size() > 253) return false;
    std::size_t start = 0;
    while (start <= name.size()) {
        std::size_t dot = name.find('.', start);
        std::string_view label = name.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
        for (char c : label) {
            bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
            if (!ok) return false;
        }
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    return true;
}

void set_server_name(SSL* ssl, std::string_view host) {
    std::string name(host);
    std::error_code ec;
    // An IP literal is matched against the certificate's IP addresses in Asio's text form and gets
    // no SNI.
    auto address = asio::ip::make_address(name, ec);
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
    if (!ec) {
        if (X509_VERIFY_PARAM_set1_ip_asc(param, address.to_string().c_str()) != 1)
            throw Error("invalid IP address");
        return;
    }
    if (!is_valid_dns_name(name)) throw Error("invalid DNS name");
    // A wildcard in the certificate may stand only for a whole leftmost label, not for part of
    // one.
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    if (X509_VERIFY_PARAM_set1_host(param, name.c_str(), name.size()) != 1 ||
        SSL_set_tlsext_host_name(ssl, name.c_str()) != 1)
        throw Error("invalid DNS name");
}

std::string describe_handshake_failure(SSL* ssl, const std::error_code& ec) {
    std::string message = ec.message();
    // A verify result other than X509_V_OK means the chain or name check failed, and its reason is
    // appended.
    long verify = SSL_get_verify_result(ssl);
    if (verify != X509_V_OK) message += ": " + std::string(X509_verify_cert_error_string(verify));
    return message;
}

}  // namespace pelso::tls
