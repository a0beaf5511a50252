#pragma once

#include "cli.hpp"

#include "pelso/account/account.hpp"
#include "pelso/async/task.hpp"
#include "pelso/storage/mail_summary.hpp"
#include "pelso/storage/search.hpp"
#include "pelso/storage/store.hpp"

#include <asio/awaitable.hpp>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <cstdint>
#include <functional>
#include <optional>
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

// `search` without --remote, on the calling thread: the local catalogue's hits, printed.
void search_local(const Store& store, const SearchArgs& args, bool json);

// The remote limit of `search --remote`: the query's limit capped at 500 (0 stays 0).
inline constexpr std::uint32_t kMaxRemoteSearchResults = 500;
// Accounts searched on their servers at the same time.
inline constexpr std::size_t kRemoteSearchFanOut = 4;

// One account's server search: (account, text, mailbox family, limit) -> the hits as messages.
using RemoteSearch = std::function<asio::awaitable<std::vector<MailSummary>>(
    Account account, std::string text, std::optional<std::string> mailbox, std::size_t limit)>;

// Runs `operation` over the inputs with at most `bound` running at a time and returns the results in
// input order. A bound of 0 is a programming error.
template <class In, class Out>
asio::awaitable<std::vector<Out>> run_bounded_ordered(std::vector<In> inputs, std::size_t bound,
                                                      std::function<asio::awaitable<Out>(In)> operation) {
    if (bound == 0) throw std::logic_error("bounded work requires a non-zero limit");
    // `bound` workers take the next input in turn, so at most that many operations run at once; each
    // result lands in its input's slot.
    std::vector<std::optional<Out>> slots(inputs.size());
    auto next = std::make_shared<std::atomic<std::size_t>>(0);
    auto worker = [&inputs, &slots, &operation, next]() -> asio::awaitable<void> {
        for (std::size_t i = next->fetch_add(1); i < inputs.size(); i = next->fetch_add(1))
            slots[i] = co_await operation(inputs[i]);
    };
    auto executor = co_await asio::this_coro::executor;
    std::vector<async::Task<void>> workers;
    for (std::size_t w = 0; w < std::min(bound, inputs.size()); ++w)
        workers.push_back(async::spawn(executor, worker()));
    for (auto& w : workers) {
        try {
            co_await w.join();
        } catch (...) {
            std::fputs("bounded task must not panic\n", stderr);
            std::abort();
        }
    }
    std::vector<Out> results;
    results.reserve(slots.size());
    for (auto& slot : slots) results.push_back(std::move(*slot));
    co_return results;
}


// What a search over the store and the servers found, and the accounts whose servers failed.
struct RemoteSearchOutcome {
    std::vector<MailSummary> messages;
    // In stored account order, each with the account's context ("remote search failed for {email}").
    std::vector<Error> failures;
    // How many accounts were searched.
    std::size_t accounts = 0;
};

// The local results, then the server hits of every chosen account that pass the query's unread and
// sender filters and are not listed yet, newest first and cut to the remote limit. Every account is
// searched before any result is used; a failing account leaves out only its own hits.
asio::awaitable<RemoteSearchOutcome> search_local_and_remote(Store store, SearchQuery query, RemoteSearch remote);

// `search`: the local catalogue, newest first; with --remote the servers as well.
asio::awaitable<void> search(Store store, SearchArgs args, bool json);
// `search` over a given server search (the program passes the mail service's).
asio::awaitable<void> search_with(Store store, SearchArgs args, bool json, RemoteSearch remote);

}  // namespace pelso::cli
