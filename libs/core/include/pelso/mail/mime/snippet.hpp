#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace pelso::mime {

inline constexpr std::size_t max_snippet_chars = 240;

// How a snippet's message or part is parsed: plain single text parts without the MIME library (most
// mail, and far cheaper), everything else with it; or everything with the library. Both give the same
// snippets: the second is the yardstick the first is checked against.
enum class SnippetParsing { plain_parts_directly, library_only };

// A snippet from the first bytes of a message: the first complete text/plain or text/html part found
// in them, decoded; "" when nothing readable is there.
std::string snippet_from_partial(std::string_view bytes,
                                 SnippetParsing parsing = SnippetParsing::plain_parts_directly);

// The text body of a message (or of one part with its headers), else its HTML body as text.
std::optional<std::string> parsed_snippet(std::string_view bytes,
                                          SnippetParsing parsing = SnippetParsing::plain_parts_directly);

// Text that is still MIME syntax: a boundary line, MIME headers, or undecoded quoted-printable.
bool looks_like_mime_artifact(std::string_view text);

// One line of at most 240 characters; HTML-looking text is converted to text first.
std::string clean_snippet(std::string_view text);

}  // namespace pelso::mime
