#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace pelso::desktop {

struct AssetEntry {
    const char* key;  // "/index.html": the path under the front-end directory with a leading "/"
    std::span<const unsigned char> stored;  // Brotli-compressed bytes
};

struct DocumentHashes {
    const char* key;
    const char* const* hashes;  // null-terminated list of CSP sources of the document's inline scripts
};

// The web application compiled into the executable; immutable, lookups are exact.
class EmbeddedAssetTable {
public:
    EmbeddedAssetTable(std::span<const AssetEntry> entries, std::span<const char* const> global_hashes,
                       std::span<const DocumentHashes> documents)
        : entries_(entries), global_hashes_(global_hashes), documents_(documents) {}

    // The stored bytes of the entry whose key equals `key` exactly.
    std::optional<std::span<const unsigned char>> lookup(std::string_view key) const;
    // The decompressed file, or nothing when the key is absent or the stream does not decode.
    std::optional<std::string> get(std::string_view key) const;
    // The document's own inline-script sources, then every script file's source.
    std::vector<std::string> script_hashes_for(std::string_view document_key) const;
    std::span<const AssetEntry> entries() const { return entries_; }
    std::span<const char* const> global_hashes() const { return global_hashes_; }

private:
    std::span<const AssetEntry> entries_;
    std::span<const char* const> global_hashes_;
    std::span<const DocumentHashes> documents_;
};

// Brotli stream to bytes; nothing when it does not decode.
std::optional<std::string> decompress(std::span<const unsigned char> stored);

namespace generated {
// Defined by the source the build generates from the web application's dist/ files.
EmbeddedAssetTable embedded_asset_table();
}  // namespace generated

}  // namespace pelso::desktop
