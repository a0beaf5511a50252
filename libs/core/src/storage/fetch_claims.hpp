#pragma once

// Internals of the body-fetch claims, shared with their tests.

#include "pelso/storage/store.hpp"

#include <chrono>
#include <optional>
#include <string_view>

namespace pelso::fetch_claims {

// A holder refreshes its claim this often; a claim whose last refresh is this old may be taken over.
inline constexpr std::chrono::seconds kHeartbeatPeriod{30};
inline constexpr std::chrono::seconds kTakeoverAge{90};

// Store::acquire_message_content_fetch with the heartbeat period given by the caller.
std::optional<MessageContentFetchClaim> acquire(const Store& store, std::string_view message_id,
                                                std::chrono::milliseconds heartbeat_period);

}  // namespace pelso::fetch_claims
