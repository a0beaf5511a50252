#pragma once

#include <string>
#include <vector>

namespace pelso::test {

// A certificate authority made in-process for one test, and a server certificate it signed.
struct TestCertificates {
    std::string ca_pem;
    std::string server_cert_pem;
    std::string server_key_pem;

    // A server certificate for the given DNS names and IP addresses (at least one of them).
    static TestCertificates make(const std::vector<std::string>& dns_names,
                                 const std::vector<std::string>& ip_addresses);
    // For localhost and 127.0.0.1.
    static TestCertificates for_localhost() { return make({"localhost"}, {"127.0.0.1"}); }
};

}  // namespace pelso::test
