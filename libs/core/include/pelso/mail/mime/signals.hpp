#pragma once

#include "pelso/mail/mime/parsed_message.hpp"

#include <optional>
#include <span>
#include <string>

namespace pelso::mime {

// The structural hints of a message's top-level headers and of the FETCH response lines that
// delivered it, one fixed line each, joined with "\n"; "" when there is none.
std::string classification_signals(const ParsedMessage& message, std::span<const std::string> lines);

// The Gmail category named by an X-GM-LABELS label anywhere in the lines.
std::optional<std::string> gmail_category_signal(std::span<const std::string> lines);

// The response lines joined with one space.
std::string join_response_lines(std::span<const std::string> lines);

}  // namespace pelso::mime
