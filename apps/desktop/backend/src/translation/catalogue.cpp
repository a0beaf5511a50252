/*
 * Reads the translation model catalogue into manifests with strict field checks; the catalogue is
 * either the embedded one or a test replacement. Each model maps to fixed file paths under a base
 * directory. A model counts as installed only when every file exists, has the listed size and
 * matches its SHA-256. Digests are cached by path together with the file's size and modification
 * time, so repeated status listings do not rehash unchanged files; remember_digest seeds that
 * cache. A test source, guarded by its own mutex, replaces the catalogue, the host and the roots
 * together.
 */
#include "translation/catalogue.hpp"

#include "translation/catalogue_data.hpp"

#include "pelso/support/error.hpp"
#include "pelso/support/sha256.hpp"
#include "pelso/support/text.hpp"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>

namespace pelso::desktop::translation {

namespace fs = std::filesystem;

namespace {

// Host returned by trusted_host while no test source is set.
constexpr std::string_view kAttachmentsHost = "firefox-settings-attachments.cdn.mozilla.net";
// Read size for hashing: a 150 KiB file takes three reads of 64, 64 and 22 KiB.
constexpr std::size_t kDigestBlock = 64 * 1024;

// Set and cleared as one unit, so the catalogue, host and roots never come from different sources.
struct TestSource {
    std::string catalogue;
    std::string host;
    std::string roots;
};

// Function-local statics are initialised on first use, so they are ready whenever another
// translation unit first calls in.
std::mutex& test_source_lock() {
    static std::mutex lock;
    return lock;
}
std::optional<TestSource>& test_source() {
    static std::optional<TestSource> source;
    return source;
}

// --- reading the document: every listed key required (config excepted), types exact

const json::Json& member(const json::Json& object, std::string_view record, std::string_view key) {
    // Takes a record name only to name the expected struct in the type error. A key that is
    // present with a null value still counts as present, and the caller's read_as then rejects it.
    if (!object.is_object()) throw json::invalid_type(object, "struct " + std::string(record));
    auto it = object.find(std::string(key));
    if (it == object.end()) throw json::missing_field(key);
    return *it;
}

std::string text_of(const json::Json& object, std::string_view record, std::string_view key) {
    return json::read_as<std::string>(member(object, record, key));
}

Artifact artifact_of(const json::Json& v) {
    // An artifact is a 3-element array [url, bytes, sha256]. An object fails with invalid_type; a
    // 4-element array fails with invalid_value.
    if (!v.is_array()) throw json::invalid_type(v, "a tuple of size 3");
    if (v.size() != 3)
        throw json::invalid_value(v, "a tuple of size 3");  // the length, not the content, is wrong
    Artifact a;
    a.url = json::read_as<std::string>(v[0]);
    a.bytes = json::read_as<std::uint64_t>(v[1]);
    a.sha256 = json::read_as<std::string>(v[2]);
    return a;
}

// Every key except config is required. A missing config is stored as JSON null, which to_json
// later writes out as it stands.
ModelManifest model_of(const json::Json& v) {
    ModelManifest m;
    m.source = text_of(v, "ModelManifest", "source");
    m.source_name = text_of(v, "ModelManifest", "sourceName");
    m.target = text_of(v, "ModelManifest", "target");
    m.registry_source = text_of(v, "ModelManifest", "registrySource");
    m.version = text_of(v, "ModelManifest", "version");
    const json::Json& files = member(v, "ModelManifest", "files");
    m.files.model = artifact_of(member(files, "ModelFiles", "model"));
    m.files.shortlist = artifact_of(member(files, "ModelFiles", "shortlist"));
    const json::Json& vocabs = member(files, "ModelFiles", "vocabs");
    if (!vocabs.is_array()) throw json::invalid_type(vocabs, "a sequence");
    for (const auto& vocab : vocabs) m.files.vocabs.push_back(artifact_of(vocab));
    auto config = v.find("config");
    m.config = config == v.end() ? json::Json(nullptr) : *config;
    return m;
}

// --- verification

std::atomic<std::uint64_t> hashed_files{0};

std::string sha256_of_file(const fs::path& path) {
    auto fail = [](int error) {
        return Error("Could not verify the language pack: " + std::string(std::strerror(error)), ErrorKind::io);
    };
    // errno is cleared first, so a stale value from an earlier call is not reported; EIO stands in
    // whenever the stream fails without setting errno.
    errno = 0;
    std::ifstream in(path, std::ios::binary);
    if (!in) throw fail(errno ? errno : EIO);
    Sha256 digest;
    std::vector<char> block(kDigestBlock);
    // At end of file, read sets failbit but gcount still holds the final partial block; that block
    // is hashed before the loop ends.
    while (in) {
        in.read(block.data(), static_cast<std::streamsize>(block.size()));
        if (in.bad()) throw fail(errno ? errno : EIO);
        if (in.gcount() > 0) digest.add(std::string_view(block.data(), static_cast<size_t>(in.gcount())));
    }
    // Counted only for a hash that ran to completion; files_hashed reads this counter.
    hashed_files.fetch_add(1, std::memory_order_relaxed);
    return digest.hex();
}

// Digests already computed, by path, for the size and modification time the file had then: listing the
// packs again (each visit of the settings section) reads nothing of an unchanged pack.
struct KnownDigest {
    std::uintmax_t size = 0;
    fs::file_time_type modified;
    std::string sha256;
};
std::mutex known_lock;
std::map<fs::path, KnownDigest> known_digests;

// A cache hit needs both the size and the modification time to match. If either stat fails, the
// file is hashed directly and sha256_of_file throws when the file cannot be opened.
std::string digest_of(const fs::path& path) {
    std::error_code ec;
    const auto size = fs::file_size(path, ec);
    // The modification time is read only when the size succeeded, so ec ends up holding whichever
    // of the two calls failed.
    const auto before = ec ? fs::file_time_type{} : fs::last_write_time(path, ec);
    if (!ec) {
        std::lock_guard guard(known_lock);
        auto it = known_digests.find(path);
        if (it != known_digests.end() && it->second.size == size && it->second.modified == before)
            return it->second.sha256;
    }
    std::string digest = sha256_of_file(path);
    std::error_code after_ec;
    const auto after = fs::last_write_time(path, after_ec);
    // Kept only when the file did not change while it was read.
    if (!ec && !after_ec && after == before) {
        std::lock_guard guard(known_lock);
        known_digests[path] = KnownDigest{size, before, digest};
    }
    return digest;
}

}  // namespace

// Sum of every artifact's listed size: a model of 40, a shortlist of 5 and two vocabularies of 1
// each give 47.
std::uint64_t ModelManifest::download_bytes() const {
    std::uint64_t total = files.model.bytes + files.shortlist.bytes;
    for (const auto& v : files.vocabs) total += v.bytes;
    return total;
}

json::Json to_json(const TranslationModelFiles& files) {
    auto path_text = [](const fs::path& p) {
        std::string text = p.string();
        // Paths that are not valid UTF-8 are refused, and the error message shows a lossy form of
        // them.
        if (!text::is_valid_utf8(text)) throw Error("path is not valid unicode: " + text::utf8_lossy(text));
        return text;
    };
    json::Json out = json::Json::object();
    out["source"] = files.source;
    out["target"] = files.target;
    out["modelPath"] = path_text(files.model_path);
    out["shortlistPath"] = path_text(files.shortlist_path);
    json::Json vocabs = json::Json::array();
    for (const auto& p : files.vocab_paths) vocabs.push_back(path_text(p));
    out["vocabPaths"] = std::move(vocabs);
    out["config"] = files.config;
    return out;
}

// Any failure, whether in parsing or in a field, is rethrown as one invalid_input Error that
// carries the original message. Each exclusion needs source, sourceName and reason as strings.
Manifest parse_manifest(std::string_view text) {
    try {
        json::Json doc = json::parse_strict(text);
        Manifest m;
        m.registry_url = text_of(doc, "Manifest", "registryUrl");
        m.registry_last_modified = json::read_as<std::uint64_t>(member(doc, "Manifest", "registryLastModified"));
        const json::Json& models = member(doc, "Manifest", "models");
        if (!models.is_array()) throw json::invalid_type(models, "a sequence");
        for (const auto& model : models) m.models.push_back(model_of(model));
        const json::Json& excluded = member(doc, "Manifest", "excludedModels");
        if (!excluded.is_array()) throw json::invalid_type(excluded, "a sequence");
        for (const auto& e : excluded)
            m.excluded_models.push_back({text_of(e, "ModelExclusion", "source"),
                                         text_of(e, "ModelExclusion", "sourceName"),
                                         text_of(e, "ModelExclusion", "reason")});
        return m;
    } catch (...) {
        throw Error("Translation model manifest is invalid: " + current_exception_as_error().full_message(),
                    ErrorKind::invalid_input);
    }
}

// Reparses on every call. A test catalogue is parsed while its lock is held; the embedded
// catalogue is parsed after the lock is released.
Manifest manifest() {
    {
        std::lock_guard guard(test_source_lock());
        if (test_source()) return parse_manifest(test_source()->catalogue);
    }
    return parse_manifest(embedded_catalogue());
}

// Returns the first model whose source matches and whose target is en, moved out of the local
// manifest copy; otherwise it throws not_found.
ModelManifest model_for(const std::string& source) {
    Manifest m = manifest();
    for (auto& model : m.models)
        if (model.source == source && model.target == "en") return std::move(model);
    throw Error("No offline English translation model is available for " + source + ".", ErrorKind::not_found);
}

std::string trusted_host() {
    std::lock_guard guard(test_source_lock());
    if (test_source()) return test_source()->host;
    return std::string(kAttachmentsHost);
}

void set_test_catalogue(std::string catalogue_json, std::string host, std::string trusted_roots_pem) {
    std::lock_guard guard(test_source_lock());
    test_source() = TestSource{std::move(catalogue_json), std::move(host), std::move(trusted_roots_pem)};
}

void clear_test_catalogue() {
    std::lock_guard guard(test_source_lock());
    test_source().reset();
}

// Returns the roots only while a test source is set, and nullopt otherwise.
std::optional<std::string> test_trusted_roots() {
    std::lock_guard guard(test_source_lock());
    if (test_source()) return test_source()->roots;
    return std::nullopt;
}

// Stores the caller's digest for the file's current size and modification time without reading the
// file's contents. Does nothing when either stat fails.
void remember_digest(const fs::path& path, std::string sha256) {
    std::error_code ec;
    const auto size = fs::file_size(path, ec);
    if (ec) return;
    const auto modified = fs::last_write_time(path, ec);
    if (ec) return;
    std::lock_guard guard(known_lock);
    known_digests[path] = KnownDigest{size, modified, std::move(sha256)};
}

fs::path models_root(const fs::path& base) { return base / "translation-models"; }

fs::path model_dir(const fs::path& base, const std::string& source) { return models_root(base) / (source + "-en"); }

// Hidden sibling of the model directory: source de gives translation-models/.de-en.download beside
// translation-models/de-en.
fs::path staging_dir(const fs::path& base, const std::string& source) {
    return models_root(base) / ("." + source + "-en.download");
}

// File names are fixed, and vocabularies are named by index: two vocabs give vocab-0.spm and
// vocab-1.spm.
TranslationModelFiles artifact_paths(const fs::path& base, const ModelManifest& model) {
    const fs::path dir = model_dir(base, model.source);
    TranslationModelFiles files;
    files.source = model.source;
    files.target = model.target;
    files.model_path = dir / "model.bin";
    files.shortlist_path = dir / "shortlist.bin";
    for (std::size_t i = 0; i < model.files.vocabs.size(); ++i)
        files.vocab_paths.push_back(dir / ("vocab-" + std::to_string(i) + ".spm"));
    files.config = model.config;
    return files;
}

// Pairs each manifest artifact with its path in the same order that artifact_paths builds them:
// model, shortlist, then vocabs.
std::vector<std::pair<Artifact, fs::path>> expected_files(const fs::path& base, const ModelManifest& model) {
    const TranslationModelFiles paths = artifact_paths(base, model);
    std::vector<std::pair<Artifact, fs::path>> out;
    out.emplace_back(model.files.model, paths.model_path);
    out.emplace_back(model.files.shortlist, paths.shortlist_path);
    for (std::size_t i = 0; i < model.files.vocabs.size(); ++i) out.emplace_back(model.files.vocabs[i], paths.vocab_paths[i]);
    return out;
}

// Works in two passes. The first runs cheap stat checks on every file, so a missing or wrongly
// sized file returns false before anything is hashed; only then are the digests compared, as exact
// strings.
bool verified(const fs::path& base, const ModelManifest& model) {
    const auto files = expected_files(base, model);
    for (const auto& [artifact, path] : files) {
        std::error_code ec;
        const auto status = fs::status(path, ec);
        if (ec || !fs::is_regular_file(status)) return false;
        const auto size = fs::file_size(path, ec);
        if (ec || size != artifact.bytes) return false;
    }
    for (const auto& [artifact, path] : files)
        if (digest_of(path) != artifact.sha256) return false;
    return true;
}

json::Json to_json(const TranslationModelStatus& status) {
    json::Json out = json::Json::object();
    out["source"] = status.source;
    out["sourceName"] = status.source_name;
    out["target"] = status.target;
    out["downloadBytes"] = status.download_bytes;
    out["installed"] = status.installed;
    return out;
}

// The manifest is read outside the try block, so a catalogue error propagates. Exceptions derived
// from std::exception while verifying one model mark only that model as not installed.
std::vector<TranslationModelStatus> model_statuses(const fs::path& base) {
    std::vector<TranslationModelStatus> out;
    for (const auto& model : manifest().models) {
        bool installed = false;
        try {
            installed = verified(base, model);
        } catch (const std::exception&) {
            installed = false;
        }
        out.push_back({model.source, model.source_name, model.target, model.download_bytes(), installed});
    }
    return out;
}

// Throws not_found both when no model exists for the source and when verification fails; paths are
// returned only after a full check.
TranslationModelFiles installed_model_files(const fs::path& base, const std::string& source) {
    const ModelManifest model = model_for(source);
    if (!verified(base, model))
        throw Error("The offline " + source + " to English language pack is missing or failed its integrity check.",
                    ErrorKind::not_found);
    return artifact_paths(base, model);
}

// Number of files fully hashed in this process. Relaxed ordering is enough because nothing else is
// ordered by this counter.
std::uint64_t files_hashed() { return hashed_files.load(std::memory_order_relaxed); }

}  // namespace pelso::desktop::translation
