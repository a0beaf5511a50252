#pragma once

// SMTP replies: one or more lines sharing a three-digit code, "250-" on every line but the last.

#include "pelso/support/error.hpp"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pelso::smtp {

// Far above the 512 octets RFC 5321 asks servers to stay within.
inline constexpr std::size_t kMaxReplyLineBytes = 4096;
inline constexpr std::size_t kMaxReplyLines = 512;

struct SmtpReply {
    int code = 0;
    std::vector<std::string> lines;  // the text of each line, without code, separator or line end

    bool is_positive() const { return code >= 200 && code < 400; }
    // The lines joined with single spaces.
    std::string text() const;
};

// Collects the lines of one reply.
class SmtpReplyReader {
public:
    // One line with or without its line end; the whole reply once its last line arrived. Throws a
    // protocol error for a line that is not a reply line, a code that changes within the reply, or too
    // many lines.
    std::optional<SmtpReply> feed(std::string_view line);

private:
    SmtpReply partial_;
};

// The refusal that a 4xx or 5xx reply stands for: "permanent error (550): 5.1.1 ..." or "transient error
// (451): ...", of kind refused with the code as its response code.
Error reply_error(const SmtpReply& reply);

}  // namespace pelso::smtp
