#pragma once

// The unsubscribe method of a whole raw message: one-click only when a passing DKIM signature covers
// both List-Unsubscribe headers.

#include "pelso/account/account.hpp"
#include "pelso/mail/dkim.hpp"
#include "pelso/mail/mime/parsed_message.hpp"

#include <asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace pelso::mime {

// How long the DKIM verification behind a one-click offer may take.
inline constexpr std::chrono::seconds kUnsubscribeDkimTimeout{5};

struct UnsubscribeAction {
    std::string kind;  // "one_click", "mailto" or "web"
    std::string url;   // serialised
    bool operator==(const UnsubscribeAction&) const = default;
};

// True when a passing signature of the sender's domain signs both List-Unsubscribe and
// List-Unsubscribe-Post. The signing domain must be the From address's domain or a parent of it: a
// signature of any other domain proves nothing about the sender.
bool dkim_covers_unsubscribe_headers(const std::vector<mail::DkimSignatureResult>& signatures,
                                     std::string_view from_domain);

// The unsubscribe method of a parsed message; never fails.
asio::awaitable<std::optional<UnsubscribeAction>> extract_unsubscribe(const ParsedMessage& message,
                                                                      std::optional<mail::DkimVerifier> authenticator);

}  // namespace pelso::mime
