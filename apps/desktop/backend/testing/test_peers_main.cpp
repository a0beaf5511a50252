// `pelso-desktop` for the end-to-end tests: the program's own entry, with one addition: when
// PELSO_TEST_TRUST_ANCHORS names a PEM file, its certificates replace the built-in trust anchors, so the
// application reaches local servers certified by a test CA. This build is never installed.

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
    return pelso::desktop::run(argc, argv);
}
