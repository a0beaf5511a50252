#pragma once

#include "pelso/mail/mime/parsed_message.hpp"
#include "pelso/support/time.hpp"

#include <optional>

namespace pelso::mime {

// The instant of the first Date header GMime reads as a date-time; none when no Date header parses,
// and none when the first one that does names an instant a Timestamp cannot hold (the caller then
// falls back to the server's INTERNALDATE, not to a later header).
std::optional<Timestamp> date_header_instant(const ParsedMessage& message);

}  // namespace pelso::mime
