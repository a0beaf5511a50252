/*
 * Runs make-test-ca.sh once into a temporary directory and returns paths to the PEM files it
 * writes; the directory lives in a function-local static, so it is removed at static destruction.
 */
#include "support/test_ca.hpp"

#include "pelso/support/error.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace pelso::test {
namespace {

struct CaHolder {
    TempDir dir{"pelso-test-ca"};
    TestCertificates certs;

    CaHolder() {
        const auto out = dir.path();
        with_context("cannot make the test certificates", [&] {
            run_checked({std::string(PELSO_TEST_SCRIPTS_DIR) + "/make-test-ca.sh", out.string()});
        });
        certs.ca_cert = out / "ca.crt";
        certs.ca_key = out / "ca.key";
        certs.server_cert = out / "server.crt";
        certs.server_key = out / "server.key";
        certs.wrong_host_cert = out / "wrong-host.crt";
        certs.wrong_host_key = out / "wrong-host.key";
    }
};

}  // namespace

const TestCertificates& test_certificates() {
    // A throwing initialisation leaves the static unset, so the next call retries.
    static const CaHolder holder;
    return holder.certs;
}

}  // namespace pelso::test
