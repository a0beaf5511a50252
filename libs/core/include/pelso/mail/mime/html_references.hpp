#pragma once

// The small HTML scanner that finds resource references (src, href, data, poster, background attributes
// and url() values inside style attributes) without building a document tree, and the rewriter that
// replaces them. Comments and raw-text elements (script, style, title, ...) are skipped. Both walk the
// HTML with the same rules, so what one finds the other rewrites.

#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace pelso::mime {

// The rewritten HTML may not grow beyond this.
inline constexpr std::size_t kMaxResolvedHtmlBytes = 52'428'800;

// Calls `visit` with every reference value exactly as written (not trimmed, entities not decoded), in
// document order.
void for_each_html_resource_reference(std::string_view html, const std::function<void(std::string_view)>& visit);

// Every reference value, lower-cased in ASCII.
std::set<std::string> html_resource_references(std::string_view html);

// Replaces every reference whose ASCII lower-cased value is a key of `replacements` by the key's text,
// leaving quotes and everything else as written. Fails with "mime_resolved_html_too_large" when the
// result would exceed kMaxResolvedHtmlBytes; an empty map returns the HTML unchanged.
std::string rewrite_html_resource_references(std::string_view html,
                                             const std::map<std::string, std::string>& replacements);

// Where scanning resumes when the tag at [tag_start, tag_end) opens a raw-text element: just after its
// closing tag, or the end of the text; nothing for any other tag.
std::optional<std::size_t> raw_text_element_end(std::string_view html, std::size_t tag_start, std::size_t tag_end);

}  // namespace pelso::mime
