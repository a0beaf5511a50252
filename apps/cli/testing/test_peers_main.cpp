// `pelso` for the end-to-end tests and the sync and send benchmarks: the program's own entry, with one addition:
// when PELSO_TEST_TRUST_ANCHORS names a PEM file, its certificates replace the built-in trust anchors, so
// the program reaches local servers certified by a test CA. This build is never shipped.

#include "app.hpp"
#include "connection_settings.hpp"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

int main(int argc, char** argv) {
    if (const char* path = std::getenv("PELSO_TEST_TRUST_ANCHORS"); path && *path) {
        std::ifstream in(path, std::ios::binary);
        if (!in) {
            std::fprintf(stderr, "cannot read the test trust anchors\n");
            return 1;
        }
        std::stringstream pem;
        pem << in.rdbuf();
        pelso::imap::ImapConnectOptions options;
        options.tls.trust_anchors_pem = pem.str();
        pelso::cli::set_imap_connect_options(std::move(options));
        pelso::mail::SmtpOptions smtp;
        smtp.tls.trust_anchors_pem = pem.str();
        pelso::cli::set_smtp_connect_options(std::move(smtp));
    }
    return pelso::cli::main_entry(argc, argv);
}
