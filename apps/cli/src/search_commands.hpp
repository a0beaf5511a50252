#pragma once

#include "cli.hpp"

#include "pelso/storage/mail_summary.hpp"
#include "pelso/storage/search.hpp"
#include "pelso/storage/store.hpp"

#include <asio/awaitable.hpp>

#include <string>
#include <vector>

namespace pelso::cli {

// The local query of `search`: the text unchanged, the chosen accounts, mailbox, sender and unread
// filter, and the limit (the store still clamps it to 1..500).
SearchQuery search_query_from(const SearchArgs& args);

// One result line: id, the UTC date of received_at as %Y-%m-%d, the sender address and the subject,
// tab-separated and written as stored.
std::string search_result_line(const MailSummary& message);

// Prints the results: a pretty JSON array in JSON mode, else one line per message (nothing when empty).
void print_search_results(const std::vector<MailSummary>& messages, bool json);

// `search`: the local catalogue, newest first.
asio::awaitable<void> search(Store store, SearchArgs args, bool json);

}  // namespace pelso::cli
