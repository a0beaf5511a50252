#pragma once

// Gmail's own category of a message, kept as one "Gmail category: " line among its classification signals.

#include "pelso/account/account.hpp"

#include <asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace pelso::mail {

class MailService;

// The signals text without its Gmail category lines, with `line` appended when given; lines are joined
// with "\n" (a CR before a line end is dropped, a final line end leaves no empty last line).
std::string merge_gmail_category_signal(std::string_view signals, const std::optional<std::string>& line);

// Re-reads the X-GM-LABELS of every stored message in the account's standard mailboxes and rewrites the
// signals whose category line changed, all in one transaction at the end. Returns how many changed.
asio::awaitable<std::uint64_t> refresh_gmail_categories(const MailService& service, Account account);

}  // namespace pelso::mail
