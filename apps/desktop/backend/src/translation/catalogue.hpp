#pragma once

// The language packs the application offers (each translates one language into English), where an
// installed pack lives under the data directory, and whether it is complete and intact.

#include "pelso/support/json.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace pelso::desktop::translation {

// One downloadable file: its HTTPS address, exact size and SHA-256 digest (64 lowercase hex digits).
struct Artifact {
    std::string url;
    std::uint64_t bytes = 0;
    std::string sha256;
};

struct ModelFiles {
    Artifact model;
    Artifact shortlist;
    std::vector<Artifact> vocabs;
};

struct ModelManifest {
    std::string source;
    std::string source_name;
    std::string target;
    std::string registry_source;
    std::string version;
    ModelFiles files;
    json::Json config;  // null when the catalogue gives none

    std::uint64_t download_bytes() const;
    std::size_t file_count() const { return 2 + files.vocabs.size(); }
};

struct ModelExclusion {
    std::string source;
    std::string source_name;
    std::string reason;
};

struct Manifest {
    std::string registry_url;
    std::uint64_t registry_last_modified = 0;
    std::vector<ModelManifest> models;
    std::vector<ModelExclusion> excluded_models;
};

// The located files of one pack, as the web application loads them.
struct TranslationModelFiles {
    std::string source;
    std::string target;
    std::filesystem::path model_path;
    std::filesystem::path shortlist_path;
    std::vector<std::filesystem::path> vocab_paths;
    json::Json config;
};
// Fails when a path is not valid UTF-8.
json::Json to_json(const TranslationModelFiles& files);

// Reads a catalogue document; fails with "Translation model manifest is invalid: " and the reader's text.
Manifest parse_manifest(std::string_view text);

// The built-in catalogue, parsed anew on every call.
Manifest manifest();
// The catalogue's pack for `source` into English, or "No offline English translation model is available
// for <source>."
ModelManifest model_for(const std::string& source);

// The host every catalogue file lies on; downloads go nowhere else.
std::string trusted_host();

// The test build's own catalogue, download host and trust anchors (PEM), to reach a local server of
// generated packs. Never called by the program itself.
void set_test_catalogue(std::string catalogue_json, std::string host, std::string trusted_roots_pem);
void clear_test_catalogue();
// The test build's trust anchors for downloads; nothing in the program, which trusts the system's roots.
std::optional<std::string> test_trusted_roots();

std::filesystem::path models_root(const std::filesystem::path& base);
std::filesystem::path model_dir(const std::filesystem::path& base, const std::string& source);
std::filesystem::path staging_dir(const std::filesystem::path& base, const std::string& source);
TranslationModelFiles artifact_paths(const std::filesystem::path& base, const ModelManifest& model);
// Model, shortlist, then each vocabulary: the files and where they belong.
std::vector<std::pair<Artifact, std::filesystem::path>> expected_files(const std::filesystem::path& base,
                                                                       const ModelManifest& model);

// True when every file of the pack is there with its catalogue size and digest, false when one is
// missing, short, long or altered; throws "Could not verify the language pack: ..." when a file of the
// right size cannot be read. Sizes are checked for all files before any is hashed. A file's digest is
// remembered by path, size and modification time, so an unchanged pack is not read again.
bool verified(const std::filesystem::path& base, const ModelManifest& model);

// Records the digest of a file just written whole (an install computes it while the file arrives), so
// that the next verification need not read it again.
void remember_digest(const std::filesystem::path& path, std::string sha256);

// One catalogue pack as the settings and the reader list it.
struct TranslationModelStatus {
    std::string source;
    std::string source_name;
    std::string target;
    std::uint64_t download_bytes = 0;
    bool installed = false;
};
json::Json to_json(const TranslationModelStatus& status);

// Every catalogue pack, in catalogue order; a pack whose files cannot be read is listed as not installed.
std::vector<TranslationModelStatus> model_statuses(const std::filesystem::path& base);
// The files of an installed, intact pack; fails with "The offline <source> to English language pack is
// missing or failed its integrity check." otherwise.
TranslationModelFiles installed_model_files(const std::filesystem::path& base, const std::string& source);

// How many files verification has hashed since the process started (the remembered digests spare
// the rest).
std::uint64_t files_hashed();

}  // namespace pelso::desktop::translation
