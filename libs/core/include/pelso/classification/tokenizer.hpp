#pragma once

// A reader of tokenizer.json descriptions for the components the classifier's model uses: BertNormalizer,
// a Sequence of Split (Oniguruma regex) and BertPreTokenizer, WordPiece, TemplateProcessing, truncation
// and padding. Any other component or option is refused when the file is loaded, so a description this
// reader does not fully understand never tokenizes differently from the reference implementation.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pelso::classification {

struct Encoding {
    std::vector<std::uint32_t> ids;
    std::vector<std::uint32_t> type_ids;
    std::vector<std::uint32_t> attention_mask;
};

struct TruncationSettings {
    std::size_t max_length = 512;
};

struct PaddingSettings {
    // Pads to the longest encoding of the batch when absent.
    std::optional<std::size_t> fixed_length;
    std::uint32_t pad_id = 0;
    std::uint32_t pad_type_id = 0;
};

class Tokenizer {
public:
    // Fails (ErrorKind::invalid_input) on malformed JSON and on every component or option not implemented.
    static Tokenizer from_json(std::string_view json);

    Tokenizer(Tokenizer&&) noexcept;
    Tokenizer& operator=(Tokenizer&&) noexcept;
    ~Tokenizer();

    void set_truncation(std::optional<TruncationSettings> truncation);
    void set_padding(std::optional<PaddingSettings> padding);

    // Encodes each text on its own, adds the template's special tokens when asked, then truncates and pads.
    // Text that is not valid UTF-8 has its ill-formed bytes read as U+FFFD.
    std::vector<Encoding> encode_batch(const std::vector<std::string>& texts, bool add_special_tokens) const;
    Encoding encode(std::string_view text, bool add_special_tokens) const;

    // The words the model sees before WordPiece: normalized and pre-tokenized, added tokens left out.
    std::vector<std::string> words(std::string_view text) const;

    std::size_t vocab_size() const;
    std::optional<std::uint32_t> token_to_id(std::string_view token) const;

    struct Impl;

private:
    explicit Tokenizer(std::unique_ptr<Impl> impl);
    Encoding encode_unpadded(std::string_view text, bool add_special_tokens) const;
    std::unique_ptr<Impl> impl_;
};

}  // namespace pelso::classification
