#pragma once

#include <filesystem>

namespace pelso::test {

// Which certificate a test server presents; both are issued by the test CA.
enum class ServerCertificate {
    Localhost,  // DNS:localhost and IP:127.0.0.1
    WrongHost,  // DNS:wrong.example only: host name verification against 127.0.0.1 or localhost fails
};

// PEM files of a certificate authority made for this test process.
struct TestCertificates {
    std::filesystem::path ca_cert;
    std::filesystem::path ca_key;
    std::filesystem::path server_cert;  // localhost, 127.0.0.1
    std::filesystem::path server_key;
    std::filesystem::path wrong_host_cert;  // wrong.example only
    std::filesystem::path wrong_host_key;

    const std::filesystem::path& cert(ServerCertificate which) const {
        return which == ServerCertificate::Localhost ? server_cert : wrong_host_cert;
    }
    const std::filesystem::path& key(ServerCertificate which) const {
        return which == ServerCertificate::Localhost ? server_key : wrong_host_key;
    }
};

// Made on first use (tests/support/make-test-ca.sh) into a temporary folder removed at exit.
// Thread-safe; throws pelso::Error when the certificates cannot be made.
const TestCertificates& test_certificates();

}  // namespace pelso::test
