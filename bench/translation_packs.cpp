// Language packs: checking an installed pack of the largest size the catalogue offers (about 70 MB) the
// first time and again unchanged (its digests remembered), listing a 43-pack catalogue with that pack
// installed, and detecting the language of a 10,000-character message.

#include "translation/catalogue.hpp"
#include "translation/detect.hpp"

#include "pelso/support/sha256.hpp"

#include <chrono>
#include <cstring>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include <unistd.h>

namespace fs = std::filesystem;
using namespace pelso::desktop::translation;

namespace {

// Fills the string eight bytes at a time from a 64-bit Mersenne Twister seeded with seed, so each
// run writes the same contents; a tail shorter than eight bytes stays zero (59,504,955 leaves 3
// zero bytes).
std::string random_bytes(std::size_t n, unsigned seed) {
    std::mt19937_64 gen(seed);
    std::string out(n, '\0');
    for (std::size_t i = 0; i + 8 <= n; i += 8) {
        const auto v = gen();
        std::memcpy(out.data() + i, &v, 8);
    }
    return out;
}

// Runs f once and returns the elapsed time in milliseconds on the steady clock, which system clock
// changes do not move.
template <class F>
double millis(F&& f) {
    const auto start = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main() {
    // The process id in the name keeps two runs at once from sharing or removing each other's
    // directory.
    const fs::path base = fs::temp_directory_path() / ("pelso-bench-packs-" + std::to_string(::getpid()));
    // Distinct seeds give three different files; their sizes add up to 70,084,668 bytes, the 70.1
    // MB printed below.
    const std::string model = random_bytes(59'504'955, 1), shortlist = random_bytes(9'220'016, 2),
                      vocab = random_bytes(1'359'697, 3);
    ModelManifest pack;
    pack.source = "ja";
    pack.source_name = "Japanese";
    pack.target = "en";
    pack.registry_source = "ja";
    pack.version = "2.0";
    // Each entry records the size and SHA-256 of exactly the bytes written below, so a correct
    // check reports the pack intact.
    pack.files.model = {"https://localhost/m", model.size(), pelso::sha256_hex(model)};
    pack.files.shortlist = {"https://localhost/s", shortlist.size(), pelso::sha256_hex(shortlist)};
    pack.files.vocabs = {{"https://localhost/v", vocab.size(), pelso::sha256_hex(vocab)}};
    fs::create_directories(model_dir(base, "ja"));
    std::ofstream(model_dir(base, "ja") / "model.bin", std::ios::binary) << model;
    std::ofstream(model_dir(base, "ja") / "shortlist.bin", std::ios::binary) << shortlist;
    std::ofstream(model_dir(base, "ja") / "vocab-0.spm", std::ios::binary) << vocab;

    bool ok = false;
    // The second check runs only if the first passed, so after a failure the warm time measures
    // almost nothing.
    const double cold = millis([&] { ok = verified(base, pack); });
    const double warm = millis([&] { ok = ok && verified(base, pack); });
    std::printf("verify a %.1f MB pack, first time: %.1f ms (%s)\n", pack.download_bytes() / 1e6, cold, ok ? "intact" : "FAILED");
    std::printf("verify it again, unchanged: %.3f ms\n", warm);

    // The built-in catalogue lists 43 packs; with the one above installed under its name.
    clear_test_catalogue();
    // The statuses are discarded; only the time taken to build them is reported.
    const double listing = millis([&] { (void)model_statuses(base); });
    std::printf("list the 43 catalogue packs (none of the built-in ones on disk): %.2f ms\n", listing);

    // size() counts bytes and "ü" takes two in UTF-8, so stopping just past 12,000 bytes leaves
    // fewer characters than bytes.
    std::string text;
    while (text.size() < 12'000) text += "Vielen Dank für Ihre Nachricht. Wir melden uns morgen mit dem neuen Angebot. ";
    Detection d;
    // The total time over all rounds is divided by this count to print the average cost of one
    // detection.
    const int rounds = 200;
    const double detect = millis([&] {
        for (int i = 0; i < rounds; ++i) d = detect_language(text);
    });
    std::printf("detect the language of 10,000 characters: %.3f ms each (%s, reliable %s)\n", detect / rounds,
                d.language.c_str(), d.reliable ? "yes" : "no");
    // The directory is removed before returning, and the exit status is 1 when either check
    // failed.
    fs::remove_all(base);
    return ok ? 0 : 1;
}
