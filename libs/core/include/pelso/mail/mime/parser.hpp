#pragma once

#include "pelso/mail/mime/parsed_message.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pelso::mime {

// Parses a whole raw message within the size and shape budgets. Throws the budget's code, or
// "message parser could not find RFC 5322 headers".
ParsedMessage parse_complete_message(std::string_view raw);

// The same for a message of one text/plain or text/html part with plain headers (no disposition, no
// Content-Type parameters but charset, format and delsp, each a token or a simple quoted string), read
// without the MIME library: what parse_complete_message gives for it. Nothing for any other shape, which
// parse_complete_message must read. Throws the same budget codes.
std::optional<ParsedMessage> parse_plain_text_message(std::string_view raw);

// Parses a header block alone (anything after its blank line is ignored), with the same budgets.
ParsedMessage parse_header_block(std::string_view bytes);

// The shape check after parsing: header bytes of all parts, part count and multipart nesting.
// Throws the budget's code.
void validate_message_budget(const ParsedMessage& message);

// The same for a plain header block (lines of `Name: value` and their continuations, each ending in CR LF,
// up to a blank line, and no Content- header), read without the MIME library: the header fields
// parse_header_block gives it. Nothing for any other block, which parse_header_block must read.
std::optional<ParsedMessage> parse_plain_header_block(std::string_view bytes);

// The first occurrence of the top-level header that has text, RFC 2047 decoded and unfolded; "" if none.
std::string decoded_header(const ParsedMessage& message, std::string_view name);

// A raw header value as unstructured text: unfolded, RFC 2047 decoded, trimmed.
std::string unstructured_header_text(std::string_view raw_value);

// The raw value of the first top-level header with that name (ASCII case ignored).
const HeaderField* first_header(const ParsedMessage& message, std::string_view name);

// Every UTF-8 raw value of the top-level header, line breaks turned into spaces, trimmed.
std::vector<std::string> header_values(const ParsedMessage& message, std::string_view name);

// The part's type/subtype, made safe; by classification when the Content-Type lacks either.
std::string mime_type(const ParsedPart& part);

// The value of the first attribute with that name, ignoring ASCII case.
const std::string* mime_attribute(const MimeHeaderValue& value, std::string_view name);

bool has_supported_transfer_encoding(const ParsedPart& part);

// The part's body with its transfer encoding undone; nothing when the encoding is unsupported or the
// body offsets do not fit the bytes.
std::optional<std::string> decoded_part_bytes(std::string_view raw, const ParsedPart& part);

// The same decoding for a body that arrives in pieces: feeding them in order, then finishing, gives what
// decoded_part_bytes gives for their concatenation.
class PartBodyDecoder {
public:
    // Nothing when the part's transfer encoding is unsupported.
    static std::optional<PartBodyDecoder> for_part(const ParsedPart& part);
    // The most bytes feeding `input_bytes` more can give.
    std::size_t max_output(std::size_t input_bytes) const;
    // Writes the decoded bytes of `in` to `out` (room for max_output(in.size()) bytes); their count.
    std::size_t feed(std::string_view in, char* out);
    // What the decoder still holds (room for max_output(0) bytes); the count.
    std::size_t finish(char* out);

private:
    int encoding_ = 0;  // the MIME library's content encoding
    bool transforms_ = false;
    // The library's decoder state (GMimeEncoding), kept opaque here.
    alignas(8) unsigned char state_[128] = {};
};

// A lower-case type/subtype of safe characters, else "application/octet-stream".
std::string safe_mime_type(std::string_view type);

// Whether the MIME parser's charset table can decode this charset name.
bool is_known_charset(std::string_view charset);

// Bytes in a known charset turned into UTF-8; invalid sequences become U+FFFD.
std::string decode_charset(std::string_view bytes, std::string_view charset);

}  // namespace pelso::mime
