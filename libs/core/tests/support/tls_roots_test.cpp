#include "pelso/support/tls.hpp"

#include "pelso/support/error.hpp"

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

namespace pelso::tls::detail {
extern const char kBuiltinRootsPem[];
}

namespace {

// SHA-256 fingerprints of every certificate in a PEM text.
std::set<std::string> fingerprints(const std::string& pem) {
    std::set<std::string> out;
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
        unsigned char md[EVP_MAX_MD_SIZE];
        unsigned int n = 0;
        X509_digest(cert, EVP_sha256(), md, &n);
        out.emplace(reinterpret_cast<const char*>(md), n);
        X509_free(cert);
    }
    ERR_clear_error();
    BIO_free(bio);
    return out;
}

}  // namespace

// The built-in roots are Debian's Mozilla set and nothing else: a certificate authority installed on the
// build machine (in /etc/ssl/certs, /usr/local/share/ca-certificates) must not ship as trusted.
TEST(TlsRoots, BuiltInRootsAreExactlyTheMozillaSet) {
    std::string mozilla;
    for (const auto& entry : std::filesystem::directory_iterator("/usr/share/ca-certificates/mozilla")) {
        if (entry.path().extension() != ".crt") continue;
        std::ifstream in(entry.path());
        std::stringstream text;
        text << in.rdbuf();
        mozilla += text.str() + "\n";
    }
    std::set<std::string> expected = fingerprints(mozilla);
    ASSERT_GT(expected.size(), 100u);
    EXPECT_EQ(fingerprints(pelso::tls::detail::kBuiltinRootsPem), expected);
    EXPECT_EQ(pelso::tls::builtin_root_count(), expected.size());
}

// A sync readies the TLS library ahead of its connection. Whatever anchors it was readied with, each
// context made afterwards still trusts exactly the anchors it is given, and unusable anchors are still
// refused by the context itself, not swallowed by the preparation.
TEST(TlsRoots, PreparingAheadLeavesEachContextItsOwnAnchors) {
    const std::string builtin = pelso::tls::detail::kBuiltinRootsPem;
    const std::string end_marker = "-----END CERTIFICATE-----";
    const std::string one_root = builtin.substr(0, builtin.find(end_marker) + end_marker.size()) + "\n";
    struct Case {
        const char* name;
        std::string anchors;
        std::size_t trusted;  // 0: the context is refused
    } cases[] = {
        {"anchors that hold no certificate", "not a certificate", 0},
        {"one anchor of the caller's", one_root, 1},
        {"the built-in roots", "", pelso::tls::builtin_root_count()},
    };
    for (const auto& prepared : cases) {
        pelso::tls::prepare_client_context({prepared.anchors});
        for (const auto& c : cases) {
            if (c.trusted == 0) {
                EXPECT_THROW(pelso::tls::make_client_context({c.anchors}), pelso::Error)
                    << prepared.name << " / " << c.name;
                continue;
            }
            auto ctx = pelso::tls::make_client_context({c.anchors});
            const auto* objects = X509_STORE_get0_objects(SSL_CTX_get_cert_store(ctx.native_handle()));
            EXPECT_EQ(static_cast<std::size_t>(sk_X509_OBJECT_num(objects)), c.trusted)
                << prepared.name << " / " << c.name;
        }
    }
}
