/*
 * Decodes the Brotli-compressed files compiled into the executable and answers lookups on their
 * table. get finds an entry by a linear scan for the exact key and inflates it whole on every
 * call. script_hashes_for collects the inline-script sources listed for one document, followed by
 * the global ones.
 */
#include "shell/assets.hpp"

#include <brotli/decode.h>

namespace pelso::desktop {

std::optional<std::string> decompress(std::span<const unsigned char> stored) {
    BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
    if (!state) return std::nullopt;
    // First sized to the stored length, grown as the stream needs.
    std::string out(stored.size() > 0 ? stored.size() : 64, '\0');
    size_t available_in = stored.size();
    const uint8_t* next_in = stored.data();
    size_t total = 0;
    BrotliDecoderResult result;
    do {
        // The decoder stops with NEEDS_MORE_OUTPUT when the free space is used up, so the buffer
        // doubles before the next call: a 1000-byte stream that inflates to 3000 bytes is decoded
        // into 1000, then 2000, then 4000 bytes.
        if (total == out.size()) out.resize(out.size() * 2);
        size_t available_out = out.size() - total;
        uint8_t* next_out = reinterpret_cast<uint8_t*>(out.data()) + total;
        result = BrotliDecoderDecompressStream(state, &available_in, &next_in, &available_out, &next_out, nullptr);
        total = out.size() - available_out;
    } while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT);
    BrotliDecoderDestroyInstance(state);
    // A stream cut short ends with NEEDS_MORE_INPUT and is refused like a corrupt one, and so is
    // an empty stored span.
    if (result != BROTLI_DECODER_RESULT_SUCCESS) return std::nullopt;
    out.resize(total);
    return out;
}

std::optional<std::span<const unsigned char>> EmbeddedAssetTable::lookup(std::string_view key) const {
    for (const auto& e : entries_)
        if (key == e.key) return e.stored;
    return std::nullopt;
}

std::optional<std::string> EmbeddedAssetTable::get(std::string_view key) const {
    auto stored = lookup(key);
    if (!stored) return std::nullopt;
    return decompress(*stored);
}

std::vector<std::string> EmbeddedAssetTable::script_hashes_for(std::string_view document_key) const {
    std::vector<std::string> out;
    for (const auto& d : documents_) {
        if (d.key && document_key == d.key)
            for (auto h = d.hashes; *h; ++h) out.emplace_back(*h);
    }
    for (const char* h : global_hashes_)
        if (h) out.emplace_back(h);
    return out;
}

}  // namespace pelso::desktop
