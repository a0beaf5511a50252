/*
 * Rewrites the Gmail category line in each stored message's classification signals from the labels
 * the server reports now. refresh_gmail_categories selects each planned mailbox in one IMAP
 * session and fetches X-GM-LABELS for each message the store lists there. It merges the category
 * line through merge_gmail_category_signal and writes all changed rows in one blocking store
 * update. It returns how many rows changed.
 */
#include "pelso/mail/gmail_categories.hpp"

#include "pelso/async/runtime.hpp"
#include "pelso/mail/imap/mailboxes.hpp"
#include "pelso/mail/imap/parsers.hpp"
#include "pelso/mail/mime/signals.hpp"
#include "pelso/mail/service.hpp"

namespace pelso::mail {

namespace {

constexpr std::string_view kGmailCategoryPrefix = "Gmail category: ";

}  // namespace

// Keeps each line that does not start with the category prefix, with any trailing CR removed, and
// appends line if one is given, joining with LF. For example, "a\r\nGmail category: x\nb" with
// "Gmail category: y" gives "a\nb\nGmail category: y". A final LF is dropped, and empty input with
// no line gives an empty string.
std::string merge_gmail_category_signal(std::string_view signals, const std::optional<std::string>& line) {
    std::string out;
    bool first = true;
    auto add = [&](std::string_view l) {
        if (!first) out += '\n';
        out += l;
        first = false;
    };
    while (!signals.empty()) {
        auto nl = signals.find('\n');
        std::string_view current = signals.substr(0, nl);
        signals = nl == std::string_view::npos ? std::string_view() : signals.substr(nl + 1);
        if (current.ends_with('\r')) current.remove_suffix(1);
        if (!current.starts_with(kGmailCategoryPrefix)) add(current);
    }
    if (line) add(*line);
    return out;
}

asio::awaitable<std::uint64_t> refresh_gmail_categories(const MailService& service, Account account) {
    if (account.provider_id != "gmail")
        throw Error("Gmail category metadata is only available for Gmail accounts", ErrorKind::invalid_input);
    const Store& store = service.store();
    const std::string account_id = account.id.to_string();
    const auto plans = imap::mailbox_plans(account);
    // Captures store, plans and account_id by reference; they outlive the session because this
    // coroutine awaits with_session before it returns.
    auto work = [&](imap::ImapClient& client) -> asio::awaitable<std::uint64_t> {
        std::vector<std::pair<std::string, std::string>> changes;
        for (const auto& plan : plans) {
            try {
                co_await client.command("SELECT " + imap::quote_imap(plan.remote_name));
            } catch (const Error& e) {
                // A mailbox the server lacks (or refuses) has nothing to refresh; a dead connection or a
                // time-out is a failure of the refresh.
                if (!imap::is_command_refusal(e)) throw;
                continue;
            }
            const std::string key = plan.mailbox;
            auto mail_signal_metadata = [&] { return store.mail_signal_metadata(account_id, key); };
            auto rows = co_await async::run_blocking(mail_signal_metadata);
            for (const auto& row : rows) {
                // One UID FETCH is sent per stored row, so the cost grows with the number of
                // messages in the mailbox.
                auto lines = co_await client.command("UID FETCH " + std::to_string(row.uid) + " (X-GM-LABELS)");
                auto merged = merge_gmail_category_signal(row.classification_signals, mime::gmail_category_signal(lines));
                // Only rows whose text actually changes are written and counted.
                if (merged != row.classification_signals) changes.emplace_back(row.id, std::move(merged));
            }
        }
        auto update_classification_signals = [&] { store.update_classification_signals(changes); };
        // Runs only after every mailbox is done. A refused SELECT loses nothing, but any failure
        // thrown earlier means no changes are written.
        co_await async::run_blocking(update_classification_signals);
        co_return static_cast<std::uint64_t>(changes.size());
    };
    co_return co_await service.with_session(std::move(account), work);
}

}  // namespace pelso::mail
