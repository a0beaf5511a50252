/*
 * Implements `search`: a store query built from the arguments, optionally merged with server
 * searches of the chosen accounts. search wraps a MailService in a RemoteSearch closure and hands
 * it to search_with, which either runs the store query on a blocking thread or calls
 * search_local_and_remote. That coroutine reads local hits and accounts off the runtime thread,
 * fans the server searches out through run_bounded_ordered, filters, merges and cuts the hits, and
 * returns per-account failures beside them. Results print as a JSON array or as tab-separated,
 * terminal-safe lines in a single write.
 */
#include "search_commands.hpp"

#include "app.hpp"
#include "connection_settings.hpp"
#include "output.hpp"

#include "pelso/async/runtime.hpp"
#include "pelso/async/task.hpp"
#include "pelso/mail/service.hpp"
#include "pelso/support/text.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <set>
#include <stdexcept>

namespace pelso::cli {

// Every field is copied unchanged; nothing is trimmed or clamped here.
SearchQuery search_query_from(const SearchArgs& args) {
    SearchQuery query;
    query.text = args.query;
    query.account_ids = args.account;
    query.mailbox = args.mailbox;
    query.from = args.from;
    query.unread_only = args.unread;
    query.limit = args.limit;
    return query;
}

std::string search_result_line(const MailSummary& message) {
    // floor rounds down to the day even before the epoch, where a plain truncating cast would move
    // the date to the following day.
    const std::chrono::year_month_day date{std::chrono::floor<std::chrono::days>(message.received_at)};
    // Sender and subject go through terminal_safe without tabs, so a tab inside them becomes
    // U+FFFD and cannot add a column.
    return fmt::format("{}\t{:04}-{:02}-{:02}\t{}\t{}", message.id, static_cast<int>(date.year()),
                       static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                       terminal_safe(message.from_address), terminal_safe(message.subject));
}

void print_search_results(const std::vector<MailSummary>& messages, bool json) {
    if (json) {
        auto list = json::Json::array();
        for (const auto& m : messages) list.push_back(to_json(m));
        print_value(list, true);
        return;
    }
    // One write for the whole page: a write per line cost a long result more than the query did.
    std::string text;
    for (const auto& m : messages) {
        // The whole line is filtered again with tabs kept: the id and date are checked too, while
        // the three column separators survive.
        text += terminal_safe(search_result_line(m), true);
        text += '\n';
    }
    // An empty page writes nothing at all, not even a newline.
    if (!text.empty()) write_stdout(text);
}

void search_local(const Store& store, const SearchArgs& args, bool json) {
    // Runs on the calling thread; no runtime is involved.
    print_search_results(store.search(search_query_from(args)), json);
}

namespace {

// One account's outcome: its hits, or its failure with the account's context.
struct AccountHits {
    // Left empty when `error` is set.
    std::vector<MailSummary> messages;
    std::optional<Error> error;
};

// Newest first; used with stable_sort, so equal timestamps keep their earlier order.
bool newer(const MailSummary& a, const MailSummary& b) { return a.received_at > b.received_at; }

}  // namespace

asio::awaitable<RemoteSearchOutcome> search_local_and_remote(Store store, SearchQuery query, RemoteSearch remote) {
    auto run_search = [&] { return store.search(query); };
    // The local ids seed `seen`, so a server hit already in the catalogue is not listed twice.
    std::vector<MailSummary> local = co_await async::run_blocking(run_search);
    std::set<std::string> seen;
    for (const auto& m : local) seen.insert(m.id);
    // Whitespace-only text is rejected after the local query but before any account is read or
    // server contacted.
    if (text::trim(query.text).empty()) throw Error("remote search requires a non-empty query");

    auto read_accounts = [&] { return store.accounts(); };
    std::vector<Account> accounts = co_await async::run_blocking(read_accounts);
    // An empty account list means every stored account; otherwise unnamed accounts are dropped and
    // stored order is kept.
    if (!query.account_ids.empty())
        std::erase_if(accounts, [&](const Account& a) {
            return std::find(query.account_ids.begin(), query.account_ids.end(), a.id) == query.account_ids.end();
        });
    // Unset gives 100, 800 gives 500, 0 stays 0; this one value bounds each server search, the
    // remote hits and the merged list.
    const std::size_t remote_limit = std::min<std::uint32_t>(query.limit.value_or(100), kMaxRemoteSearchResults);

    // Every exception is caught here, so one account's failure becomes data; run_bounded_ordered
    // aborts the process if an operation throws.
    std::function<asio::awaitable<AccountHits>(Account)> one = [&](Account account) -> asio::awaitable<AccountHits> {
        AccountHits hits;
        // Copied before `account` is moved into the call, so the error context can still name it.
        std::string email = account.email;
        try {
            hits.messages = co_await remote(std::move(account), query.text, query.mailbox, remote_limit);
        } catch (...) {
            hits.error = current_exception_as_error().with_context("remote search failed for " + email);
        }
        co_return hits;
    };
    // At most four accounts run at once; results come back in account order, which is the order of
    // `failures`.
    std::vector<AccountHits> per_account = co_await run_bounded_ordered(std::move(accounts), kRemoteSearchFanOut, one);

    RemoteSearchOutcome outcome;
    // Counts failed accounts too; search_with compares this with the failure count.
    outcome.accounts = per_account.size();
    std::vector<MailSummary> remote_hits;
    for (auto& hits : per_account) {
        if (hits.error) {
            outcome.failures.push_back(std::move(*hits.error));
            continue;
        }
        for (auto& m : hits.messages) {
            // The server search gets only text, mailbox and limit, so the unread and sender
            // filters are applied here; the sender match is a case-sensitive substring and an
            // empty sender filters nothing.
            if (query.unread_only && m.is_read) continue;
            if (query.from && !query.from->empty() && m.from_address.find(*query.from) == std::string::npos) continue;
            remote_hits.push_back(std::move(m));
        }
    }
    std::stable_sort(remote_hits.begin(), remote_hits.end(), newer);
    // E.g. four accounts each returning 500 hits at limit 500: the 2000 are sorted and the newest
    // 500 kept.
    if (remote_hits.size() > remote_limit) remote_hits.resize(remote_limit);

    std::vector<MailSummary> merged = std::move(local);
    for (auto& m : remote_hits)
        if (seen.insert(m.id).second) merged.push_back(std::move(m));
    std::stable_sort(merged.begin(), merged.end(), newer);
    // Local hits compete too: 100 local plus 30 new remote at limit 100 leaves the 100 newest of
    // the 130.
    if (merged.size() > remote_limit) merged.resize(remote_limit);
    outcome.messages = std::move(merged);
    co_return outcome;
}

asio::awaitable<void> search_with(Store store, SearchArgs args, bool json, RemoteSearch remote) {
    auto query = search_query_from(args);
    if (!args.remote) {
        auto run_search_2 = [&] { return store.search(query); };
        print_search_results(co_await async::run_blocking(run_search_2), json);
        co_return;
    }
    auto outcome = co_await search_local_and_remote(store, std::move(query), std::move(remote));
    // When no server answered there is nothing to add to the error. Otherwise the hits of the accounts that
    // answered are printed; a failed account is named on standard error and fails the command, so a partial
    // answer is never taken for a whole one.
    if (!outcome.failures.empty() && outcome.failures.size() == outcome.accounts) throw outcome.failures.front();
    print_search_results(outcome.messages, json);
    if (outcome.failures.empty()) co_return;
    // Flushes the printed results before any report reaches standard error.
    std::fflush(stdout);
    // Starts at 1 because the first failure is the one thrown below.
    for (std::size_t i = 1; i < outcome.failures.size(); ++i) {
        std::string report = error_report(outcome.failures[i]);
        std::fwrite(report.data(), 1, report.size(), stderr);
    }
    throw outcome.failures.front();
}

asio::awaitable<void> search(Store store, SearchArgs args, bool json) {
    // Captures the store by value, and each call builds its own service with the current IMAP
    // options.
    RemoteSearch remote = [store](Account account, std::string text, std::optional<std::string> mailbox,
                                  std::size_t limit) -> asio::awaitable<std::vector<MailSummary>> {
        mail::MailService service(store);
        service.set_imap_options(imap_connect_options());
        co_return co_await service.search_remote(std::move(account), std::move(text), std::move(mailbox), limit);
    };
    co_await search_with(std::move(store), std::move(args), json, std::move(remote));
}

}  // namespace pelso::cli
