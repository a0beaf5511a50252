#pragma once

// The resource references of an HTML body (cid: URLs and Content-Location values in reference
// attributes and style url()s), found by one linear tag scan without a document tree, and their
// replacement, so images a message carries can be shown as data: URLs.

#include "pelso/mail/mime/parsed_message.hpp"

#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace pelso::mime {

// The rewritten HTML may not grow beyond this.
inline constexpr std::size_t max_resolved_html_bytes = 52'428'800;

// Calls `visit` with every reference value exactly as written (not trimmed, entities not decoded), in
// document order.
void for_each_html_resource_reference(std::string_view html, const std::function<void(std::string_view)>& visit);

// Every reference value, ASCII lower-cased, otherwise as written.
std::set<std::string> html_resource_references(std::string_view html);

// Replaces each reference found in `replacements` (keys lower-cased) by its value; throws
// "mime_resolved_html_too_large" when the result would exceed 50 MiB. An empty map returns the text.
std::string rewrite_html_resource_references(std::string_view html,
                                             const std::map<std::string, std::string>& replacements);

// Where scanning resumes after the tag [tag_start, tag_end) when it opens a raw-text element.
std::optional<std::size_t> raw_text_element_end(std::string_view html, std::size_t tag_start, std::size_t tag_end);

// The HTML with the message's referenced inline images as data: URLs.
std::string resolve_inline_images_from_raw(std::string html, const ParsedMessage& message, std::string_view raw);

}  // namespace pelso::mime
