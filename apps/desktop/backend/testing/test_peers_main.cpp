// `pelso-desktop` for the end-to-end tests: the program's own entry, with these additions: when
// PELSO_TEST_TRUST_ANCHORS names a PEM file, its certificates replace the built-in trust anchors, so the
// application reaches local servers certified by a test CA; PELSO_TEST_UPDATE_ENDPOINT,
// PELSO_TEST_UPDATE_PUBLIC_KEY and PELSO_TEST_USAGE_REPORT_ORIGIN point the updater and the usage report at
// local servers and a test signing key, and PELSO_TEST_PAGE_CERTIFICATE names the certificate of the local
// usage-report stand-in, which the pages accept from 127.0.0.1; when PELSO_TEST_TRANSLATION_CATALOGUE
// names a catalogue file, language packs come from it, downloaded from PELSO_TEST_TRANSLATION_HOST
// (default "localhost") under those anchors. This build is never installed.

#include "shell/context.hpp"
#include "shell/run.hpp"
#include "state/connection_settings.hpp"
#include "translation/catalogue.hpp"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

namespace {

std::optional<std::string> read_file(const char* path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

}  // namespace

int main(int argc, char** argv) {
    std::string anchors;
    if (const char* path = std::getenv("PELSO_TEST_TRUST_ANCHORS"); path && *path) {
        auto pem = read_file(path);
        if (!pem) {
            std::fprintf(stderr, "cannot read the test trust anchors\n");
            return 1;
        }
        anchors = *pem;
        pelso::desktop::set_test_trust_anchors(*pem);
    }
    if (const char* path = std::getenv("PELSO_TEST_TRANSLATION_CATALOGUE"); path && *path) {
        auto catalogue = read_file(path);
        if (!catalogue) {
            std::fprintf(stderr, "cannot read the test translation catalogue\n");
            return 1;
        }
        const char* host = std::getenv("PELSO_TEST_TRANSLATION_HOST");
        pelso::desktop::translation::set_test_catalogue(*catalogue, host && *host ? host : "localhost", anchors);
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
