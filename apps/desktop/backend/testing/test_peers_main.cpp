// `pelso-desktop` for the end-to-end tests: the program's own entry, with two additions: when
// PELSO_TEST_TRUST_ANCHORS names a PEM file, its certificates replace the built-in trust anchors, so the
// application reaches local servers certified by a test CA; and when PELSO_TEST_TRANSLATION_CATALOGUE
// names a catalogue file, language packs come from it, downloaded from PELSO_TEST_TRANSLATION_HOST
// (default "localhost") under those anchors. This build is never installed.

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
    return pelso::desktop::run(argc, argv);
}
