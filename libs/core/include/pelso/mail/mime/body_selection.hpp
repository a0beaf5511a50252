#pragma once

#include "pelso/mail/mime/parsed_message.hpp"

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace pelso::mime {

// The bodies found below one part.
struct BodySelection {
    std::vector<std::string> text_segments;
    std::vector<std::string> html_segments;
    std::size_t decoded_count = 0;
    std::size_t undecodable_count = 0;
};

struct SelectedBodies {
    std::string text;
    std::optional<std::string> html;
};

// The displayable plain-text and HTML bodies of a parsed message. Throws "mime_content_undecodable"
// when it has body candidates and none of them decodes.
SelectedBodies select_bodies(const ParsedMessage& message);

BodySelection select_body_part(const ParsedMessage& message, PartIndex index);

// The start part of a multipart/related (by its "start" parameter, else the first child).
BodySelection select_related(const ParsedMessage& message, const ParsedPart& part,
                             const std::vector<PartIndex>& children);

// The non-blank segments joined with "\n"; nothing when none is left.
std::optional<std::string> join_visible_html_segments(std::vector<std::string> segments);

// The text of a text or HTML part with its transfer encoding and charset undone, if it decodes.
std::optional<std::string> decode_text_candidate(const ParsedMessage& message, const ParsedPart& part);

// format=flowed decoding when the part's Content-Type asks for it; the text unchanged otherwise.
std::string flowed_text(const ParsedPart& part, std::string text);

}  // namespace pelso::mime
