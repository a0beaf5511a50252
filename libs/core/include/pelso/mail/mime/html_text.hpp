#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace pelso::mime {

// Deeper tag nesting than this is not built into a tree: the HTML parser's cost grows with the square
// of the depth, so such documents are read by a linear tag scan instead.
inline constexpr std::size_t max_html_tree_nesting = 256;

// An estimate of the element nesting the HTML parser builds from the document: exact for well-formed
// markup apart from elements the parser adds itself (tbody), never lowered by end tags that close
// nothing. html_to_text compares it with max_html_tree_nesting.
std::size_t estimated_html_nesting(std::string_view html);

// The readable text of an HTML document: scripts, styles and the head left out, block elements and
// line breaks turned into line breaks, runs of white space collapsed.
std::string html_to_text(std::string_view html);

}  // namespace pelso::mime
