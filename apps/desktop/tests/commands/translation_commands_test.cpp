// Language packs: the catalogue and its reader, verification of installed packs, downloads from a local
// HTTPS server serving generated packs (progress, cancel, digests, sizes, redirects, one install per pack),
// removal, and language detection.

#include "state/app_state.hpp"
#include "translation/catalogue.hpp"
#include "translation/detect.hpp"
#include "translation/install.hpp"

#include "pelso/support/sha256.hpp"
#include "support/https_stub_server.hpp"
#include "support/temp_dir.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <set>
#include <future>
#include <random>
#include <thread>

namespace pelso::desktop::translation {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::HttpsStubServer;
using test::StubReply;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// The same seed and length always give the same bytes, because std::mt19937 is fully specified by
// the standard. Each byte is the low eight bits of one generator draw, so packs are reproducible
// from run to run, and different seeds give files with different contents and digests.
std::string random_bytes(std::size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    std::string out(n, '\0');
    for (auto& c : out) c = static_cast<char>(gen() & 0xff);
    return out;
}

// Creates the parent directories first, so a pack directory that does not exist yet can be written
// into. The explicit size and binary mode keep embedded zero bytes. The ofstream truncates any
// existing file, which also gives the file a fresh modification time.
void write_file(const fs::path& path, std::string_view bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Returns the caught Error's message. When the work does not throw, it returns the "(no failure)"
// marker, so an expected failure that never happens shows up as a readable mismatch in EXPECT_EQ.
// Exceptions of any other type pass straight through and fail the test.
std::string message_of(const std::function<void()>& work) {
    try {
        work();
    } catch (const Error& e) {
        return e.message();
    }
    return "(no failure)";
}

// A generated pack: three files of random bytes, served under /packs/<source>/<name>.
struct GeneratedPack {
    std::string source = "de";
    // The sizes 300,000 + 60,000 + 9,000 add up to the 369,000 that the JSON expectations below
    // give as downloadBytes and totalBytes. Seeds 1, 2 and 3 keep the three files distinct.
    std::string model = random_bytes(300'000, 1);
    std::string shortlist = random_bytes(60'000, 2);
    std::string vocab = random_bytes(9'000, 3);

    // Builds a catalogue entry whose sizes and SHA-256 digests are computed from the generated
    // bytes, so a faithful download verifies. The URLs point under base_url with served names
    // (model.bin, lex.bin, vocab.spm). These differ from the installed names used by
    // install_by_hand, which shows that installed files are named by their role and not by their
    // URL. Config is an empty object; tests that need it absent set it to null.
    ModelManifest manifest(const std::string& base_url) const {
        ModelManifest m;
        m.source = source;
        m.source_name = "German";
        m.target = "en";
        m.registry_source = source;
        m.version = "2.0";
        m.files.model = {base_url + "/packs/" + source + "/model.bin", model.size(), sha256_hex(model)};
        m.files.shortlist = {base_url + "/packs/" + source + "/lex.bin", shortlist.size(), sha256_hex(shortlist)};
        m.files.vocabs = {{base_url + "/packs/" + source + "/vocab.spm", vocab.size(), sha256_hex(vocab)}};
        m.config = json::Json::object();
        return m;
    }
    // Puts the exact bytes straight into the pack's installed location under the names
    // verification looks for. This sets up an already-installed pack without any download.
    void install_by_hand(const fs::path& base) const {
        write_file(model_dir(base, source) / "model.bin", model);
        write_file(model_dir(base, source) / "shortlist.bin", shortlist);
        write_file(model_dir(base, source) / "vocab-0.spm", vocab);
    }
};

// Only status, reason and body are set; every other reply field keeps its StubReply default.
StubReply reply(std::string body, int status = 200, std::string reason = "OK") {
    StubReply r;
    r.status = status;
    r.reason = std::move(reason);
    r.body = std::move(body);
    return r;
}

// Serialises manifests into the document shape parse_manifest reads. Each artifact is a
// three-element array of URL, size and digest. A null config is left out entirely, so the
// absent-config case can be produced. The excludedModels list is always written, because the
// parser refuses a document without it, as the malformed-document test shows.
std::string catalogue_json(const std::vector<ModelManifest>& models) {
    json::Json doc = json::Json::object();
    doc["registryUrl"] = "https://registry.test/v1/buckets/main/collections/translations-models/records";
    doc["registryLastModified"] = 1;
    doc["models"] = json::Json::array();
    for (const auto& m : models) {
        auto art = [](const Artifact& a) { return json::Json::array({a.url, a.bytes, a.sha256}); };
        json::Json entry = {{"source", m.source},           {"sourceName", m.source_name}, {"target", m.target},
                            {"registrySource", m.registry_source}, {"version", m.version}};
        entry["files"] = {{"model", art(m.files.model)}, {"shortlist", art(m.files.shortlist)}};
        entry["files"]["vocabs"] = json::Json::array();
        for (const auto& v : m.files.vocabs) entry["files"]["vocabs"].push_back(art(v));
        if (!m.config.is_null()) entry["config"] = m.config;
        doc["models"].push_back(std::move(entry));
    }
    doc["excludedModels"] = json::Json::array();
    return json::dump(doc);
}

// --- the built-in catalogue and its reader

TEST(TranslationCatalogue, OffersFortyThreePacksIntoEnglishAndLooksThemUpExactly) {
    // Drops any catalogue a fixture may have set, so manifest() reads the built-in one.
    clear_test_catalogue();
    const Manifest m = manifest();
    ASSERT_EQ(m.models.size(), 43u);
    EXPECT_EQ(m.excluded_models.size(), 11u);
    EXPECT_EQ(m.models.front().source, "ar");
    EXPECT_EQ(m.models.back().source, "zh");
    for (const auto& model : m.models) {
        EXPECT_EQ(model.target, "en") << model.source;
        EXPECT_EQ(model.config, json::Json::object()) << model.source;
        ASSERT_EQ(model.files.vocabs.size(), 1u) << model.source;
        // rfind with position 0 only looks for a match at the very start, so comparing its result
        // with 0 is a starts-with check.
        EXPECT_EQ(model.files.model.url.rfind("https://" + trusted_host() + "/main-workspace/translations-models/", 0), 0u);
    }
    const ModelManifest zh = model_for("zh");
    EXPECT_EQ(zh.registry_source, "zh-Hans");
    // download_bytes is the sum of the model, shortlist and vocabulary sizes, the same three
    // figures that appear in the zh row of the next test.
    EXPECT_EQ(zh.download_bytes(), 59504955u + 9220016u + 1359697u);
    EXPECT_EQ(model_for("nb").source_name, "Norwegian Bokmål");
    // Covers a registry-style variant code, an excluded code, an upper-case code and the empty
    // string. Lookup is exact: there is no case folding, and registry_source values are not
    // accepted as aliases.
    for (std::string code : {"zh-Hant", "nn", "DE", ""})
        EXPECT_EQ(message_of([&] { model_for(code); }),
                  "No offline English translation model is available for " + code + ".");
    // Paths do not depend on the URLs. Each pack lives in <base>/translation-models/<source>-en/
    // with fixed role-based file names, and the vocabulary is numbered from 0.
    const auto files = artifact_paths("/data", zh);
    EXPECT_EQ(files.model_path, fs::path("/data/translation-models/zh-en/model.bin"));
    EXPECT_EQ(files.shortlist_path, fs::path("/data/translation-models/zh-en/shortlist.bin"));
    EXPECT_EQ(files.vocab_paths, std::vector<fs::path>{"/data/translation-models/zh-en/vocab-0.spm"});
    EXPECT_EQ(to_json(files)["config"], json::Json::object());
}

// The registry's own figures for the built-in catalogue: its order and versions, the rows that tell the
// packs apart, the smallest and largest packs, and where every file lies.
TEST(TranslationCatalogue, HoldsTheRegistrysFilesSizesAndDigestsForEveryPack) {
    clear_test_catalogue();
    const Manifest m = manifest();
    EXPECT_THAT(m.registry_url, StartsWith("https://"));
    EXPECT_THAT(m.registry_url, ::testing::EndsWith("/v1/buckets/main/collections/translations-models/records"));
    EXPECT_EQ(m.registry_last_modified, 1784133232620u);

    const std::vector<std::pair<std::string, std::string>> order = {
        {"ar", "2.2"}, {"bg", "2.0"}, {"bn", "1.0"}, {"ca", "2.0"}, {"cs", "2.0"}, {"da", "1.0"}, {"de", "2.0"},
        {"el", "1.1"}, {"es", "2.0"}, {"et", "2.0"}, {"fa", "1.0"}, {"fi", "2.0"}, {"fr", "2.0"}, {"gu", "1.0"},
        {"he", "1.0"}, {"hi", "1.0"}, {"hr", "1.0"}, {"hu", "1.0"}, {"id", "1.0"}, {"it", "2.0"}, {"ja", "2.0"},
        {"kn", "1.0"}, {"ko", "2.0"}, {"lt", "1.0"}, {"lv", "1.0"}, {"ml", "1.0"}, {"nb", "2.0"}, {"nl", "2.0"},
        {"pl", "2.0"}, {"pt", "2.0"}, {"ro", "1.0"}, {"ru", "1.1"}, {"sk", "1.0"}, {"sl", "2.1"}, {"sr", "1.0"},
        {"sv", "1.0"}, {"ta", "2.0"}, {"te", "1.0"}, {"th", "2.0"}, {"tr", "1.0"}, {"uk", "1.1"}, {"vi", "1.0"},
        {"zh", "2.0"}};
    // ASSERT rather than EXPECT, so the indexed loop below never reads past the end of either
    // vector.
    ASSERT_EQ(m.models.size(), order.size());
    for (std::size_t i = 0; i < order.size(); ++i) {
        EXPECT_EQ(m.models[i].source, order[i].first) << i;
        EXPECT_EQ(m.models[i].version, order[i].second) << order[i].first;
        // zh is the only pack whose registry_source differs from its source code.
        EXPECT_EQ(m.models[i].registry_source, m.models[i].source == "zh" ? "zh-Hans" : m.models[i].source);
    }

    struct Row {
        std::string source, name, registry_source, version;
        std::uint64_t model, shortlist, vocab;
    };
    for (const Row& row : std::vector<Row>{{"ar", "Arabic", "ar", "2.2", 31561787, 4627200, 860035},
                                           {"da", "Danish", "da", "1.0", 17141051, 4489412, 796018},
                                           {"nb", "Norwegian Bokmål", "nb", "2.0", 17141051, 4517876, 802367},
                                           {"zh", "Chinese", "zh-Hans", "2.0", 59504955, 9220016, 1359697}}) {
        const ModelManifest pack = model_for(row.source);
        EXPECT_EQ(pack.source_name, row.name);
        EXPECT_EQ(pack.registry_source, row.registry_source);
        EXPECT_EQ(pack.version, row.version);
        EXPECT_EQ(pack.files.model.bytes, row.model) << row.source;
        EXPECT_EQ(pack.files.shortlist.bytes, row.shortlist) << row.source;
        ASSERT_EQ(pack.files.vocabs.size(), 1u);
        EXPECT_EQ(pack.files.vocabs[0].bytes, row.vocab) << row.source;
    }

    // The comparator is a strict less-than on total download size, so first is the smallest pack
    // and second is the largest.
    const auto by_size = std::minmax_element(m.models.begin(), m.models.end(), [](const auto& a, const auto& b) {
        return a.download_bytes() < b.download_bytes();
    });
    EXPECT_EQ(by_size.first->source, "hr");
    EXPECT_EQ(by_size.first->download_bytes(), 21'797'290u);
    EXPECT_EQ(by_size.second->source, "ja");
    EXPECT_EQ(by_size.second->download_bytes(), 70'294'993u);

    // Every file on the one host downloads may reach, under the collection's path, named by its attachment
    // identifier; every digest in the form verification compares against.
    const std::string host = trusted_host();
    // An empty host would make the prefix below match far more than one host, so the test stops
    // here rather than passing vacuously.
    ASSERT_FALSE(host.empty());
    EXPECT_EQ(application_download_settings().trusted_host, host);
    // The application settings carry no custom root certificates, unlike the fixture below, which
    // trusts the stub server's CA.
    EXPECT_FALSE(application_download_settings().trusted_roots_pem);
    const std::string prefix = "https://" + host + "/main-workspace/translations-models/";
    // An attachment identifier: one path segment of hex digits and hyphens, holding at least one UUID.
    // GoogleTest's own matcher: std::regex trips g++ 12's uninitialised-use warning in the sanitizer build.
    const std::string identifier = "[0-9a-f-]*[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}";
    const std::string digest = "[0-9a-f]{64}";
    std::set<std::string> urls, digests;
    for (const auto& pack : m.models) {
        ASSERT_EQ(pack.files.vocabs.size(), 1u) << pack.source;
        // The model and shortlist must end in .bin and the vocabulary in .spm. The extension is
        // stripped before the identifier check.
        for (const auto& [artifact, extension] : std::vector<std::pair<Artifact, std::string>>{
                 {pack.files.model, ".bin"}, {pack.files.shortlist, ".bin"}, {pack.files.vocabs[0], ".spm"}}) {
            ASSERT_THAT(artifact.url, StartsWith(prefix)) << pack.source;
            const std::string name = artifact.url.substr(prefix.size());
            EXPECT_THAT(name, ::testing::EndsWith(extension)) << artifact.url;
            EXPECT_THAT(name.substr(0, name.size() - extension.size()), ::testing::MatchesRegex(identifier)) << artifact.url;
            EXPECT_THAT(artifact.sha256, ::testing::MatchesRegex(digest)) << pack.source;
            EXPECT_GT(artifact.bytes, 0u) << artifact.url;
            // insert returns false in second for a URL already seen, so any URL shared between
            // files or packs is reported.
            EXPECT_TRUE(urls.insert(artifact.url).second) << "named twice: " << artifact.url;
            // Each file has content of its own, so a repeated digest is a copying slip.
            EXPECT_TRUE(digests.insert(artifact.sha256).second) << "digest repeated: " << artifact.url;
        }
    }

    // The excluded codes are compared in catalogue order, not as a sorted set.
    std::vector<std::string> excluded;
    for (const auto& e : m.excluded_models) {
        excluded.push_back(e.source);
        EXPECT_FALSE(e.reason.empty()) << e.source;
    }
    EXPECT_EQ(excluded, (std::vector<std::string>{"az", "be", "mt", "nn", "bs", "eu", "gl", "is", "ms", "sq", "zh-Hant"}));
    EXPECT_EQ(m.excluded_models[0].reason,
              "Mozilla has a model record for this language, but it is not enabled for Desktop Release.");
}

TEST(TranslationCatalogue, RefusesMalformedDocumentsAndKeepsAnAbsentConfigNull) {
    // The URL built here is never fetched; the pack only supplies well-formed sizes and digests to
    // parse.
    const GeneratedPack pack;
    const std::string good = catalogue_json({pack.manifest("https://127.0.0.1")});
    ModelManifest bare = pack.manifest("https://127.0.0.1");
    // With config null, catalogue_json leaves the key out, and the parser must keep it null rather
    // than substituting an empty object.
    bare.config = nullptr;
    EXPECT_TRUE(parse_manifest(catalogue_json({bare})).models.at(0).config.is_null());
    EXPECT_EQ(parse_manifest(good).models.at(0).files.model.bytes, pack.model.size());

    // Parses the valid document strictly, applies one edit and serialises it again, so each broken
    // case differs from a valid document in exactly one respect.
    auto with = [&](auto change) {
        json::Json doc = json::parse_strict(good);
        change(doc);
        return json::dump(doc);
    };
    const std::vector<std::pair<std::string, std::string>> broken = {
        {"a missing key", with([](json::Json& d) { d["models"][0].erase("sourceName"); })},
        {"a wrong type", with([](json::Json& d) { d["models"][0]["version"] = 2; })},
        {"a short artifact", with([](json::Json& d) { d["models"][0]["files"]["model"].erase(2); })},
        {"a long artifact", with([](json::Json& d) { d["models"][0]["files"]["model"].push_back("x"); })},
        {"a negative size", with([](json::Json& d) { d["models"][0]["files"]["model"][1] = -1; })},
        {"no excluded list", with([](json::Json& d) { d.erase("excludedModels"); })},
        {"a duplicated key", R"({"registryUrl":"a","registryUrl":"b","registryLastModified":1,"models":[],"excludedModels":[]})"},
        {"not JSON", "{"},
    };
    // Only the shared prefix is checked, so the detail after it may differ from case to case.
    for (const auto& [what, text] : broken)
        EXPECT_THAT(message_of([&] { parse_manifest(text); }), StartsWith("Translation model manifest is invalid: "))
            << what;
    // Unknown keys are ignored.
    EXPECT_NO_THROW(parse_manifest(with([](json::Json& d) { d["models"][0]["extra"] = true; })));
}

// --- verification

class TranslationPacks : public ::testing::Test {
protected:
    TranslationPacks() {
        state_ = std::make_shared<AppState>(Store::open(dir_.path() / "pelso.db"), dir_.path(), dir_.path());
        settings_.trusted_host = "127.0.0.1";
        settings_.trusted_roots_pem = server_.ca_pem();
        settings_.stall_timeout = 20s;
        settings_.request_timeout = 60s;
        settings_.connect_timeout = 5s;
    }
    // Removes any catalogue set through use_catalogue, so later tests see the built-in one again.
    ~TranslationPacks() override { clear_test_catalogue(); }

    fs::path base() const { return dir_.path(); }
    ModelManifest manifest() const { return pack_.manifest(server_.url("")); }
    // Queues three replies in the order the install asks for the files: model, shortlist,
    // vocabulary. The stub answers requests in the order replies were pushed. With trickle set,
    // each body goes out in pieces of that many bytes with 15 ms between them; with zero it goes
    // out at once.
    void serve_pack(std::size_t trickle = 0) {
        for (const std::string* body : {&pack_.model, &pack_.shortlist, &pack_.vocab}) {
            StubReply r;
            r.body = *body;
            r.trickle_bytes = trickle;
            r.trickle_pause = trickle ? 15ms : 0ms;
            server_.push_reply(std::move(r));
        }
    }
    // Needed by the calls that look a pack up by source code, such as model_statuses and
    // install_registered, instead of taking a manifest.
    void use_catalogue(const std::vector<ModelManifest>& models) {
        set_test_catalogue(catalogue_json(models), "127.0.0.1", server_.ca_pem());
    }
    // Records every progress payload. Given a failure pointer, a thrown Error's message is stored
    // there and the payloads seen so far are returned; without one, the Error is rethrown so an
    // unexpected failure fails the test. The string is written only when an Error is caught, so it
    // keeps its earlier value after a successful call.
    std::vector<InstallProgress> install(const ModelManifest& model, std::string* failure = nullptr,
                                         const CancelFlag& cancel = nullptr) {
        std::vector<InstallProgress> seen;
        try {
            install_model(base(), model, [&](const InstallProgress& p) { seen.push_back(p); }, cancel, settings_);
        } catch (const Error& e) {
            if (!failure) throw;
            *failure = e.message();
        }
        return seen;
    }

    // Members are built in declaration order and destroyed in reverse, so the temporary directory
    // outlives the store opened inside it.
    test::TempDir dir_;
    HttpsStubServer server_;
    GeneratedPack pack_;
    std::shared_ptr<AppState> state_;
    DownloadSettings settings_;
};

TEST_F(TranslationPacks, VerificationChecksSizesFirstThenDigestsAndRemembersUnchangedFiles) {
    const ModelManifest model = manifest();
    EXPECT_FALSE(verified(base(), model));
    pack_.install_by_hand(base());
    write_file(model_dir(base(), "de") / "notes.txt", "an extra file is ignored");
    // files_hashed counts files read for a digest; one full check of an intact pack adds three.
    const auto before = files_hashed();
    EXPECT_TRUE(verified(base(), model));
    EXPECT_EQ(files_hashed(), before + 3);
    // Asked again, an unchanged pack is not read again.
    EXPECT_TRUE(verified(base(), model));
    EXPECT_EQ(files_hashed(), before + 3);

    // One byte changed, same size: a new modification time makes it read again, and it fails.
    std::string altered = pack_.model;
    // Flipping one bit at offset 1000 keeps the size the same, so only the digest pass can catch
    // the change.
    altered[1000] ^= 0x01;
    // The pause lets the rewritten file get a modification time different from the one remembered
    // for the intact file.
    std::this_thread::sleep_for(10ms);
    write_file(model_dir(base(), "de") / "model.bin", altered);
    EXPECT_FALSE(verified(base(), model));

    // A missing vocabulary is found by the size pass alone.
    pack_.install_by_hand(base());
    fs::remove(model_dir(base(), "de") / "vocab-0.spm");
    // An unchanged counter after the failed check shows that the size pass rejected the pack
    // before any file was hashed.
    const auto hashed = files_hashed();
    EXPECT_FALSE(verified(base(), model));
    EXPECT_EQ(files_hashed(), hashed);
    // So is a directory where a file belongs.
    fs::create_directory(model_dir(base(), "de") / "vocab-0.spm");
    EXPECT_FALSE(verified(base(), model));
}

TEST_F(TranslationPacks, ListingShowsEveryPackWithItsSizeAndInstalledOnlyWhenIntact) {
    GeneratedPack ja;
    ja.source = "ja";
    // A 5,000-byte model, so cutting it to 4,000 bytes below leaves it shorter than its catalogue
    // size.
    ja.model = random_bytes(5'000, 9);
    use_catalogue({manifest(), ja.manifest(server_.url(""))});
    auto statuses = model_statuses(base());
    ASSERT_EQ(statuses.size(), 2u);
    EXPECT_FALSE(statuses[0].installed);
    EXPECT_EQ(statuses[0].download_bytes, pack_.model.size() + pack_.shortlist.size() + pack_.vocab.size());
    // 369,000 = 300,000 + 60,000 + 9,000. The expected text also fixes the key order: source,
    // sourceName, target, downloadBytes, installed.
    EXPECT_EQ(to_json(statuses[0]).dump(), R"({"source":"de","sourceName":"German","target":"en","downloadBytes":369000,"installed":false})");

    pack_.install_by_hand(base());
    ja.install_by_hand(base());
    // A truncated model file.
    fs::resize_file(model_dir(base(), "ja") / "model.bin", 4'000);
    statuses = model_statuses(base());
    EXPECT_TRUE(statuses[0].installed);
    EXPECT_FALSE(statuses[1].installed);
    // Paths are returned only for an intact pack. The failure message names the source code, not
    // the language name. A code outside the catalogue fails with the catalogue's own message
    // instead.
    EXPECT_EQ(installed_model_files(base(), "de").model_path, model_dir(base(), "de") / "model.bin");
    EXPECT_EQ(message_of([&] { installed_model_files(base(), "ja"); }),
              "The offline ja to English language pack is missing or failed its integrity check.");
    EXPECT_EQ(message_of([&] { installed_model_files(base(), "zh-Hant"); }),
              "No offline English translation model is available for zh-Hant.");
}

// --- downloads

TEST_F(TranslationPacks, InstallReportsProgressOnItsTickAndInstallsTheVerifiedPack) {
    // In 20,000-byte pieces the model goes out as 15 pieces, the shortlist as 3 and the 9,000-byte
    // vocabulary as 1: 19 in all, each followed by a 15 ms pause.
    serve_pack(/*trickle=*/20'000);
    const ModelManifest model = manifest();
    const auto progress = install(model);

    const std::uint64_t total = model.download_bytes();
    ASSERT_GE(progress.size(), 3u);
    // Throttled to the tick: far fewer payloads than pieces sent (about 20 for these files).
    EXPECT_LT(progress.size(), 40u);
    // Strictly growing byte counts mean no payload repeats an earlier one, and the file index
    // never moves backwards.
    for (std::size_t i = 1; i < progress.size(); ++i) {
        EXPECT_GT(progress[i].downloaded_bytes, progress[i - 1].downloaded_bytes);
        EXPECT_GE(progress[i].file_index, progress[i - 1].file_index);
    }
    EXPECT_EQ(progress.back().downloaded_bytes, total);
    EXPECT_EQ(progress.back().file_index, 3u);
    EXPECT_EQ(progress.back().file_count, 3u);
    EXPECT_EQ(progress.back().total_bytes, total);
    EXPECT_EQ(to_json(progress.back()).dump(),
              R"({"source":"de","downloadedBytes":369000,"totalBytes":369000,"fileIndex":3,"fileCount":3})");
    EXPECT_TRUE(verified(base(), model));
    // A successful install leaves no staging directory behind.
    EXPECT_FALSE(fs::exists(staging_dir(base(), "de")));
    const auto requests = server_.requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[0].target, "/packs/de/model.bin");

    // Installed and intact: returned at once, nothing asked of the server, no progress.
    EXPECT_TRUE(install(model).empty());
    EXPECT_EQ(server_.requests().size(), 3u);
}

TEST_F(TranslationPacks, AWrongDigestIsRefusedAndADamagedPackStaysAsItWas) {
    ModelManifest model = manifest();
    // The model downloads and checks out, then the shortlist fails against a digest that cannot
    // match.
    model.files.shortlist.sha256 = sha256_hex("something else");
    // A damaged earlier pack: its model is cut short.
    pack_.install_by_hand(base());
    // The pack already present is damaged: its model is cut to 10 bytes. The failed install must
    // leave it exactly so, neither replaced nor deleted.
    fs::resize_file(model_dir(base(), "de") / "model.bin", 10);
    serve_pack();
    std::string failure;
    install(model, &failure);
    EXPECT_EQ(failure, "The language pack failed its integrity check.");
    EXPECT_FALSE(fs::exists(staging_dir(base(), "de")));
    EXPECT_EQ(fs::file_size(model_dir(base(), "de") / "model.bin"), 10u);
    // No partial file is left in the installed pack's directory.
    EXPECT_FALSE(fs::exists(model_dir(base(), "de") / "shortlist.bin.part"));
    EXPECT_FALSE(verified(base(), model));
}

TEST_F(TranslationPacks, AFileLargerThanItsCatalogueSizeIsCutOffOneBytePastIt) {
    ModelManifest model = manifest();
    StubReply big;
    // The served body is the real model followed by 2,000,000 extra bytes, sent in 100,000-byte
    // pieces. Only one reply is queued, because the install stops at the first file.
    big.body = pack_.model + random_bytes(2'000'000, 7);
    big.trickle_bytes = 100'000;
    big.trickle_pause = 5ms;
    server_.push_reply(big);
    std::string failure;
    const auto progress = install(model, &failure);
    EXPECT_EQ(failure, "The language pack failed its integrity check.");
    ASSERT_FALSE(progress.empty());
    // The last payload reports 300,001 bytes, the catalogue size plus one: reading stops as soon
    // as the file proves too long, not at the end of the body.
    EXPECT_EQ(progress.back().downloaded_bytes, pack_.model.size() + 1);
    EXPECT_FALSE(fs::exists(model_dir(base(), "de")));
    EXPECT_FALSE(fs::exists(staging_dir(base(), "de")));
}

TEST_F(TranslationPacks, RedirectsAreFollowedOnlyToHttps) {
    // A second stub speaking plain HTTP, the target of the redirect. Its empty request list below
    // shows it was never contacted.
    HttpsStubServer plain(HttpsStubServer::Mode::Plain);
    StubReply to_http;
    to_http.status = 302;
    to_http.reason = "Found";
    to_http.headers = {{"Location", plain.url("/packs/de/model.bin")}};
    server_.push_reply(to_http);
    std::string failure;
    install(manifest(), &failure);
    EXPECT_THAT(failure, StartsWith("Could not download the language pack: "));
    EXPECT_EQ(plain.requests().size(), 0u);
    EXPECT_FALSE(fs::exists(staging_dir(base(), "de")));

    // The same hop over https is taken.
    StubReply to_https = to_http;
    to_https.headers = {{"Location", server_.url("/mirror/model.bin")}};
    server_.push_reply(to_https);
    serve_pack();
    install(manifest());
    EXPECT_TRUE(verified(base(), manifest()));
    EXPECT_EQ(server_.requests().at(2).target, "/mirror/model.bin");
}

TEST_F(TranslationPacks, AddressesOffTheTrustedHostAndFailedRepliesEndTheInstall) {
    ModelManifest model = manifest();
    model.files.shortlist.url = "https://localhost:1/packs/de/lex.bin";
    server_.push_reply(reply(pack_.model));
    std::string failure;
    install(model, &failure);
    EXPECT_EQ(failure, "The translation model source is not trusted.");
    EXPECT_EQ(server_.requests().size(), 1u);  // the model only
    EXPECT_FALSE(fs::exists(staging_dir(base(), "de")));

    model = manifest();
    // The trusted host with the http scheme is refused with the same sentence as an untrusted
    // host.
    model.files.model.url = "http://127.0.0.1/packs/de/model.bin";
    install(model, &failure);
    EXPECT_EQ(failure, "The translation model source is not trusted.");

    model.files.model.url = "not a url";
    install(model, &failure);
    EXPECT_THAT(failure, StartsWith("Invalid model URL: "));

    // A non-success status ends the install. Both the code and the reason phrase appear in the
    // message, and no pack directory is created.
    server_.push_reply(reply("gone", 404, "Not Found"));
    install(manifest(), &failure);
    EXPECT_THAT(failure, StartsWith("The language pack download failed: "));
    EXPECT_THAT(failure, HasSubstr("404 Not Found"));
    EXPECT_FALSE(fs::exists(model_dir(base(), "de")));
}

TEST_F(TranslationPacks, ASilentServerStallsTheInstall) {
    // Shortened so the test finishes quickly. The stub sends 1,000 body bytes and then goes quiet
    // without closing the connection.
    settings_.stall_timeout = 1s;
    StubReply silent = reply(pack_.model);
    silent.stall_after_body_bytes = 1000;
    server_.push_reply(silent);
    std::string failure;
    install(manifest(), &failure);
    EXPECT_EQ(failure, "The language pack download stalled without receiving data.");
    EXPECT_FALSE(fs::exists(staging_dir(base(), "de")));
}

TEST_F(TranslationPacks, CancelStopsAWaitingInstallAndASecondInstallOfThePackIsRefused) {
    // install_registered looks the pack up by source, so the test catalogue must hold it. The
    // stalled reply never answers, which keeps the first install waiting.
    use_catalogue({manifest()});
    StubReply silent;
    silent.stall = true;
    server_.push_reply(silent);
    std::vector<InstallProgress> progress;
    // Runs on another thread. progress is read only after get(), once that thread has finished.
    auto first = std::async(std::launch::async, [&] {
        return message_of([&] {
            install_registered(*state_, "de", [&](const InstallProgress& p) { progress.push_back(p); }, settings_);
        });
    });
    // Wait until the first install is in the registry and has asked the server.
    for (int i = 0; i < 200 && server_.requests().empty(); ++i) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(server_.requests().size(), 1u);

    // The second install for the same source is refused before sending anything, as the unchanged
    // request count shows.
    EXPECT_EQ(message_of([&] { install_registered(*state_, "de", nullptr, settings_); }),
              "This language pack is already being downloaded.");
    EXPECT_EQ(server_.requests().size(), 1u);
    EXPECT_TRUE(fs::exists(staging_dir(base(), "de")));  // the refusal left the first one's folder alone

    // Cancelling a source with no running install does nothing and does not throw.
    cancel_install(*state_, "fr");  // nothing runs for it
    const auto asked = std::chrono::steady_clock::now();
    cancel_install(*state_, "de");
    ASSERT_EQ(first.wait_for(5s), std::future_status::ready);
    // Finishing within 2 s, against a 20 s stall limit, shows the cancel ended the wait and not
    // the stall timeout.
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 2s);  // far within the stall limit of 20 s
    EXPECT_EQ(first.get(), "Language pack download cancelled.");
    EXPECT_TRUE(progress.empty());
    EXPECT_FALSE(fs::exists(staging_dir(base(), "de")));
    // The finished install's entry is gone from the registry, so another install of the pack is
    // allowed.
    EXPECT_TRUE(state_->translation_installs.empty());

    // Quitting stops a running install the same way.
    StubReply silent_again;
    silent_again.stall = true;
    server_.push_reply(silent_again);
    auto second = std::async(std::launch::async, [&] {
        return message_of([&] { install_registered(*state_, "de", nullptr, settings_); });
    });
    // Waits for the second request, the one from this new install, before cancelling.
    for (int i = 0; i < 200 && server_.requests().size() < 2; ++i) std::this_thread::sleep_for(10ms);
    cancel_all_installs(*state_);
    ASSERT_EQ(second.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(second.get(), "Language pack download cancelled.");

    // The pack can be installed afterwards.
    serve_pack();
    install_registered(*state_, "de", nullptr, settings_);
    EXPECT_TRUE(verified(base(), manifest()));
}

// A machine whose network does not reach the registry's host: the built-in catalogue's own pack fails with
// the download sentence, and nothing of it is left on disk or in the cancel list.
TEST_F(TranslationPacks, WithoutANetworkARealPackFailsAndNothingIsHalfInstalled) {
    // Uses the built-in catalogue and the application's real trusted host. Only the address is
    // pinned, so name lookup plays no part, and connect_timeout bounds the wait.
    clear_test_catalogue();
    DownloadSettings offline = application_download_settings();
    offline.pinned_addresses = {trusted_host() + ":443:127.0.0.1"};  // nothing answers there for that host
    offline.connect_timeout = 5s;
    std::vector<InstallProgress> seen;
    const std::string failure = message_of([&] {
        install_registered(*state_, "hr", [&](const InstallProgress& p) { seen.push_back(p); }, offline);
    });
    EXPECT_THAT(failure, StartsWith("Could not download the language pack: "));
    EXPECT_TRUE(seen.empty());
    EXPECT_FALSE(fs::exists(staging_dir(base(), "hr")));
    EXPECT_FALSE(fs::exists(model_dir(base(), "hr")));
    EXPECT_TRUE(state_->translation_installs.empty());
    const auto statuses = model_statuses(base());
    ASSERT_EQ(statuses.size(), 43u);
    // hr is at index 16 of the catalogue order, and its size is the smallest-pack total checked
    // earlier.
    EXPECT_EQ(statuses[16].source, "hr");
    EXPECT_EQ(statuses[16].download_bytes, 21'797'290u);
    EXPECT_TRUE(std::none_of(statuses.begin(), statuses.end(), [](const auto& s) { return s.installed; }));
    EXPECT_EQ(message_of([&] { installed_model_files(base(), "hr"); }),
              "The offline hr to English language pack is missing or failed its integrity check.");
}

TEST_F(TranslationPacks, RemovalDeletesThePackAndNothingElse) {
    use_catalogue({manifest()});
    // Removing a pack that is not installed succeeds quietly.
    remove_model(base(), "de");  // not installed: nothing to do
    pack_.install_by_hand(base());
    // A partial download in the staging directory. Removal leaves it alone and deletes only the
    // installed pack.
    write_file(staging_dir(base(), "de") / "model.bin", "partial");
    remove_model(base(), "de");
    EXPECT_FALSE(fs::exists(model_dir(base(), "de")));
    EXPECT_TRUE(fs::exists(staging_dir(base(), "de")));
    // An unknown source fails with the catalogue's lookup message, even though there is nothing to
    // remove.
    EXPECT_EQ(message_of([&] { remove_model(base(), "xx"); }), "No offline English translation model is available for xx.");
}

// --- detection

TEST(TranslationDetection, ReadsTheTextWithoutQuotesAndNamesTheLanguage) {
    const std::string german =
        "Hallo Anna,\r\nvielen Dank für deine Nachricht. Wir treffen uns am Montag im Büro und besprechen den Plan "
        "für das nächste Jahr.\r\n\r\n";
    // Both lines are quoted, the second behind leading spaces. Added twice, the English is longer
    // than the German, so German can only win if quoted lines are skipped.
    const std::string quoted_english =
        "> On Friday you wrote:\n  > Thank you for the meeting yesterday, it was really helpful and we should meet "
        "again next week to discuss the budget and the schedule for the whole team.\n";
    const Detection de = detect_language(german + quoted_english + quoted_english);
    EXPECT_EQ(de.language, "de");
    EXPECT_EQ(de.language_name, "German");
    EXPECT_TRUE(de.reliable);

    const Detection zh = detect_language("我们明天下午三点在会议室开会，请大家准时参加，并带上上周的销售报告和明年的预算计划。");
    EXPECT_EQ(zh.language, "zh");
    EXPECT_EQ(zh.language_name, "Chinese");

    const Detection he = detect_language("שלום לכולם, הפגישה של מחר תתקיים בשעה עשר בבוקר בחדר הישיבות הגדול בקומה השנייה.");
    EXPECT_EQ(he.language, "he");

    // Empty text, whitespace only, and text made only of quoted lines all give "und", an unknown
    // name and an unreliable result.
    for (std::string nothing : {"", "   \n\t ", "> only a quoted line in English that should not count at all\n> and more"}) {
        const Detection d = detect_language(nothing);
        EXPECT_EQ(d.language, "und") << nothing;
        EXPECT_EQ(d.language_name, "Unknown language");
        EXPECT_FALSE(d.reliable);
    }
}

TEST(TranslationDetection, OnlyTheFirstTenThousandCharactersCount) {
    std::string english;
    while (english.size() < 10'000) english += "The quarterly report shows that our sales grew steadily this year. ";
    // Exactly 10,000 ASCII characters, so the French that follows lies wholly past the limit.
    english.resize(10'000);
    std::string french;
    while (french.size() < 40'000) french += "Le rapport trimestriel montre que nos ventes ont augmenté cette année. ";
    const std::string sample = detection_text(english + french);
    EXPECT_EQ(sample.size(), 10'000u);
    EXPECT_EQ(detect_language(english + french).language, "en");
    // Characters, not bytes: each of these is two bytes long.
    EXPECT_EQ(detection_text(std::string(12'000 * 2, '\0').replace(0, std::string::npos, [] {
                  std::string s;
                  for (int i = 0; i < 12'000; ++i) s += "é";
                  return s;
              }())).size(),
              20'000u);
    // Tabs, CR LF and the no-break space each collapse to a single space, the ends are trimmed,
    // and the quoted line is dropped entirely.
    EXPECT_EQ(detection_text("  one\ttwo\r\n  > quoted\nthree\u00a0four  "), "one two three four");
}

}  // namespace
}  // namespace pelso::desktop::translation
