// `pelso-desktop` for the end-to-end tests: the program's own entry, with one addition: when
// PELSO_TEST_TRUST_ANCHORS names a PEM file, its certificates replace the built-in trust anchors, so the
// application reaches local servers certified by a test CA; PELSO_TEST_UPDATE_ENDPOINT,
// PELSO_TEST_UPDATE_PUBLIC_KEY and PELSO_TEST_USAGE_REPORT_ORIGIN point the updater and the usage report at
// local servers and a test signing key, and PELSO_TEST_PAGE_CERTIFICATE names the certificate of the local
// usage-report stand-in, which the pages accept from 127.0.0.1. This build is never installed.

#include "shell/context.hpp"
#include "shell/run.hpp"
#include "state/connection_settings.hpp"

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
        pelso::desktop::set_test_trust_anchors(pem.str());
    }
    auto& endpoints = pelso::desktop::service_endpoints();
    if (const char* v = std::getenv("PELSO_TEST_UPDATE_ENDPOINT"); v && *v) endpoints.update_endpoint = v;
    if (const char* v = std::getenv("PELSO_TEST_UPDATE_PUBLIC_KEY"); v && *v) endpoints.update_public_key = v;
    if (const char* v = std::getenv("PELSO_TEST_USAGE_REPORT_ORIGIN"); v && *v) endpoints.usage_report_origin = v;
    if (const char* path = std::getenv("PELSO_TEST_PAGE_CERTIFICATE"); path && *path) {
        std::ifstream in(path, std::ios::binary);
        std::stringstream pem;
        pem << in.rdbuf();
        pelso::desktop::set_test_page_certificate(pem.str());
    }
    return pelso::desktop::run(argc, argv);
}
