/*
 * Binds the server-side mail commands, all as coroutines. search_remote fans a query out to each
 * listed account, at most four at a time under the shared operation limiter. Each account's
 * failure is turned into text so that every search finishes; the command then fails on the first
 * failure in account order, or merges the rows up to the limit. The unsubscribe and sender-cleanup
 * commands pass their arguments, the app state's locks and its mail service to the mail
 * operations, and return the result as JSON.
 */
#include "commands/families.hpp"

#include "shell/shell_operations.hpp"
#include "state/app_state.hpp"

#include "pelso/async/bounded_ordered.hpp"
#include "pelso/async/runtime.hpp"
#include "pelso/mail/operations/message_content.hpp"
#include "pelso/support/error.hpp"
#include "pelso/support/text.hpp"
#include "pelso/mail/operations/message_locator.hpp"
#include "pelso/mail/operations/server_operations.hpp"

#include <variant>

namespace pelso::desktop::commands {

namespace {

// Accounts searched on their servers at once, each also holding a permit of the shared operation limiter.
constexpr std::size_t kRemoteSearchWidth = 4;

// One account's server search: its rows, or the text of its failure (the first failure in the query's
// account order fails the command once every search has ended).
using RemoteSearchOutcome = std::variant<std::vector<MailSummary>, std::string>;

// The account is read from the store on the blocking pool; a missing account and any thrown
// failure both come back as text rather than as an exception.
asio::awaitable<RemoteSearchOutcome> search_one_account(std::shared_ptr<AppState> state, SearchQuery query,
                                                        std::size_t limit, Uuid account_id) {
    try {
        Store store = state->store;
        auto read = [&store, &account_id] { return store.account(account_id); };
        auto account = co_await async::run_blocking(read);
        if (!account) co_return RemoteSearchOutcome(std::string("Account not found"));
        co_return RemoteSearchOutcome(
            co_await state->mail_service().search_remote(std::move(*account), query.text, query.mailbox, limit));
    } catch (const std::exception& e) {
        co_return RemoteSearchOutcome(error_text(e));
    }
}

asio::awaitable<json::Json> search_remote(Shell& shell, CommandArgs args, std::string) {
    auto state = shell.state();
    auto query = args.required<SearchQuery>("query");
    json::Json out = json::Json::array();
    // A blank query or an empty account list answers an empty array without any server being
    // asked.
    if (text::trim(query.text).empty() || query.account_ids.empty()) co_return out;
    // The requested limit goes through mail::remote_search_limit, and the result bounds both each
    // account's search and the merged list.
    const std::size_t limit = mail::remote_search_limit(query.limit);
    auto search = [state, query, limit](Uuid id) { return search_one_account(state, query, limit, id); };
    // Outcomes come back in query.account_ids order, and that order decides which failure is
    // reported.
    auto outcomes = co_await async::run_bounded_ordered(state->operation_limiter, query.account_ids,
                                                        kRemoteSearchWidth, std::move(search));
    std::vector<std::vector<MailSummary>> per_account;
    for (auto& outcome : outcomes) {
        // With accounts A, B and C where B and C fail, the command rejects with B's text and A's
        // rows are discarded.
        if (auto* failure = std::get_if<std::string>(&outcome)) throw Error(*failure);
        per_account.push_back(std::move(std::get<std::vector<MailSummary>>(outcome)));
    }
    // Each account's rows are merged according to the query and cut to the same limit before being
    // converted to JSON.
    for (const auto& row : mail::merge_remote_search_results(std::move(per_account), query, limit))
        out.push_back(to_json(row));
    co_return out;
}

asio::awaitable<json::Json> unsubscribe_message(Shell& shell, CommandArgs args, std::string) {
    auto state = shell.state();
    // Callbacks for the unsubscribe operation: one opens a URL externally, the other fetches a
    // stored message from the server by its id.
    mail::OpenWebPage open = [](const std::string& url) { open_external_url(url); };
    mail::FetchStoredMessage fetch = [state](std::string message_id) {
        return mail::fetch_remote_message(state->store, state->mail_service(), std::move(message_id));
    };
    mail::UnsubscribeResult result =
        co_await mail::unsubscribe_message(state->operation_locks, state->mail_service(),
                                           args.required<std::string>("messageId"), std::move(open), std::move(fetch));
    co_return mail::to_json(result);
}

asio::awaitable<json::Json> trash_messages_from_sender(Shell& shell, CommandArgs args, std::string) {
    auto state = shell.state();
    mail::SenderCleanupCounts counts = co_await mail::trash_messages_from_sender(
        state->operation_locks, state->mail_service(), args.required<Uuid>("accountId"),
        args.required<std::string>("senderAddress"));
    co_return mail::to_json(counts);
}

}  // namespace

std::span<const Binding> server_commands() {
    static const Binding bindings[] = {
        {"search_remote", nullptr, search_remote},
        {"unsubscribe_message", nullptr, unsubscribe_message},
        {"trash_messages_from_sender", nullptr, trash_messages_from_sender},
    };
    return bindings;
}

}  // namespace pelso::desktop::commands
