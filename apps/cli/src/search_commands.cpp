#include "search_commands.hpp"

#include "output.hpp"

#include "pelso/async/runtime.hpp"

#include <fmt/format.h>

#include <chrono>

namespace pelso::cli {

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
    const std::chrono::year_month_day date{std::chrono::floor<std::chrono::days>(message.received_at)};
    return fmt::format("{}\t{:04}-{:02}-{:02}\t{}\t{}", message.id, static_cast<int>(date.year()),
                       static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()), message.from_address,
                       message.subject);
}

void print_search_results(const std::vector<MailSummary>& messages, bool json) {
    if (json) {
        auto list = json::Json::array();
        for (const auto& m : messages) list.push_back(to_json(m));
        print_value(list, true);
        return;
    }
    for (const auto& m : messages) print_line(search_result_line(m));
}

asio::awaitable<void> search(Store store, SearchArgs args, bool json) {
    // Searching the servers as well comes with the remote search.
    if (args.remote) throw Error("search --remote is not available yet");
    auto query = search_query_from(args);
    auto results = co_await async::run_blocking([&] { return store.search(query); });
    print_search_results(results, json);
}

}  // namespace pelso::cli
