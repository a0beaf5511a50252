#include "pelso/support/tls.hpp"

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/pem.h>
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
