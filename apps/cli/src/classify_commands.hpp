#pragma once

#include "cli.hpp"

#include "pelso/classification/classifier.hpp"
#include "pelso/storage/store.hpp"

#include <asio/awaitable.hpp>

#include <cstdint>
#include <string>
#include <vector>

namespace pelso::cli {

// What the terminal's writer advises when a batch went stale under it.
inline constexpr std::string_view kTerminalStaleAdvice = "rerun after the active classifier finishes";

// One batch: refreshes the lease, classifies and writes back; returns the number of messages written.
std::size_t classify_batch(const Store& store, const classification::LocalEmailClassifier& classifier,
                           const std::string& owner, const std::vector<MailSummary>& messages);

// The run under `owner`: loads the model, claims the lease, classifies the pending messages (or, with
// --all, every one the model may write) in batches of 64; returns the total written.
std::uint64_t run_owned_classification(const Store& store, const ClassifyArgs& args, const std::string& owner);

// A run under a fresh owner id; the lease is released whatever the outcome.
std::uint64_t run_classification(const Store& store, const ClassifyArgs& args);

// "classified {n} messages with the local ONNX model", or {"classified": n} on one line.
asio::awaitable<void> classify(Store store, ClassifyArgs args, bool json);

// `sync --refresh-gmail-categories`: Gmail accounts only; prints one result per refreshed account.
asio::awaitable<void> refresh_gmail_categories(Store store, SyncArgs args, bool json);

}  // namespace pelso::cli
