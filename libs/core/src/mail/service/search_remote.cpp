#include "mail/sync/sync_run.hpp"
#include "pelso/mail/imap/fetch.hpp"
#include "pelso/mail/imap/parsers.hpp"
#include "pelso/mail/sync/catalog_rows.hpp"
#include "pelso/mail/mime/snippet.hpp"
#include "pelso/mail/service.hpp"
#include "pelso/support/text.hpp"

#include <algorithm>
#include <cstdio>
#include <functional>

namespace pelso::mail {

namespace {

// The header and structure items of one hit; a hostile message cannot make the answer larger.
constexpr std::uint64_t kSearchMetadataLiteralLimit = 1024 * 1024;
// The first bytes of a hit, enough for its snippet.
constexpr std::uint32_t kSearchSnippetBytes = 8192;

// The UID SEARCH of one selected mailbox: Gmail's own syntax first, plain TEXT when it is refused.
asio::awaitable<std::vector<std::uint32_t>> search_selected_mailbox(imap::ImapClient& client, const Account& account,
                                                                    const std::string& query) {
    std::string text_criterion = "TEXT " + imap::quote_imap(query);
    std::vector<std::string> lines;
    bool searched = false;
    if (imap::is_gmail(account)) {
        try {
            lines = co_await client.command("UID SEARCH X-GM-RAW " + imap::quote_imap(query));
            searched = true;
        } catch (const Error&) {
            // A server without X-GM-RAW still answers the plain text search.
        }
    }
    if (!searched) lines = co_await client.command("UID SEARCH " + text_criterion);
    std::vector<std::uint32_t> uids = imap::parse_search_uids(lines);
    std::sort(uids.begin(), uids.end(), std::greater<>());
    co_return uids;
}

// A hit or a mailbox left out of a remote search, named on standard error as the synchronisation names
// the messages it rejects.
void report_search_skip(std::string_view what, std::string_view why) {
    std::string line = "Pelso remote search skipped " + std::string(what) + ": " + std::string(why) + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

asio::awaitable<std::string> fetch_snippet(imap::ImapClient& client, std::uint32_t uid) {
    try {
        imap::ImapResponse response = co_await client.command_with_literal(
            "UID FETCH " + std::to_string(uid) + " (BODY.PEEK[]<0." + std::to_string(kSearchSnippetBytes) + ">)");
        auto literal = response.take_body_literal_for(uid, "");
        if (!literal) co_return std::string();
        co_return mime::snippet_from_partial(literal->data);
    } catch (const Error&) {
        // A hit without snippet is still a hit.
        co_return std::string();
    }
}

}  // namespace

asio::awaitable<std::vector<MailSummary>> MailService::search_remote(Account account, std::string query,
                                                                     std::optional<std::string> family,
                                                                     std::size_t limit) const {
    std::vector<MailSummary> results;
    std::string trimmed(text::trim(query));
    if (trimmed.empty() || limit == 0) co_return results;

    imap::ImapClient client = co_await open_session(account);

    // Without LIST the configured mailbox names are searched.
    std::function<asio::awaitable<imap::ImapClient>()> reopen = [this, &account] { return open_session(account); };
    imap::MailboxListing listing = co_await imap::mailbox_listing_or_reopen(client, imap::mailbox_plans(account), reopen);
    std::vector<imap::MailboxPlan> plans = imap::resolve_mailbox_plans(imap::mailbox_plans(account), listing);
    const std::string fetch_fields = imap::catalogue_sync_fetch_fields(account);

    for (const auto& plan : plans) {
        if (results.size() >= limit) break;
        if (family && plan.family != *family) continue;
        const std::string select = "SELECT " + imap::quote_imap(plan.remote_name);
        std::vector<std::string> selected;
        try {
            selected = co_await client.command(select);
        } catch (const Error&) {
            continue;
        }
        // Stored rows of a renumbered mailbox are other messages than the server's hits of the same UIDs.
        auto mailbox_catalog_state = [&] { return store_.mailbox_catalog_state(account.id, plan.mailbox); };
        auto catalogued = co_await sync_detail::on_store(mailbox_catalog_state);
        if (catalogued) {
            auto validity = imap::parse_uid_validity(selected);
            if (!validity || catalogued->uid_validity != static_cast<std::int64_t>(*validity)) {
                report_search_skip(plan.mailbox, "its UIDVALIDITY changed; sync the account");
                continue;
            }
        }
        std::vector<std::uint32_t> uids = co_await search_selected_mailbox(client, account, trimmed);
        // Only as many hits as the limit can still take are looked at.
        if (uids.size() > limit - results.size()) uids.resize(limit - results.size());
        for (std::uint32_t uid : uids) {
            if (results.size() >= limit) break;
            auto message_by_uid = [&] { return store_.message_by_uid(account.id, plan.mailbox, uid); };
            auto stored = co_await sync_detail::on_store(message_by_uid);
            if (stored) {
                results.push_back(std::move(*stored));
                continue;
            }
            imap::ImapResponse metadata;
            std::optional<Error> refused;
            try {
                metadata = co_await client.command_with_literal_limited(
                    "UID FETCH " + std::to_string(uid) + " (" + fetch_fields + ")", kSearchMetadataLiteralLimit);
            } catch (const Error& e) {
                if (!sync_detail::is_response_budget_error(e)) throw;
                refused = e;
            }
            if (refused) {
                // The connection stopped inside the answer: the search goes on over a new one.
                report_search_skip(plan.mailbox + " UID " + std::to_string(uid), refused->full_message());
                client = co_await open_session(account);
                co_await client.command(select);
                continue;
            }
            auto header = metadata.take_header_literal_for(uid);
            if (!header) continue;
            if (plan.archive_is_all_mail && !imap::gmail_all_mail_is_archive(sync_detail::gmail_labels(metadata.lines))) continue;
            std::string snippet = co_await fetch_snippet(client, uid);
            MailSummary record;
            try {
                record = mail::parse_catalog_message(account.id, plan.mailbox, uid, metadata.lines, header->data,
                                                     std::move(snippet));
            } catch (const Error& e) {
                report_search_skip(plan.mailbox + " UID " + std::to_string(uid), e.message());
                continue;
            }
            auto upsert_catalog_messages = [&] { store_.upsert_catalog_messages({record}); };
            co_await sync_detail::on_store(upsert_catalog_messages);
            results.push_back(std::move(record));
        }
    }
    co_await logout_ignoring_outcome(client);
    co_return results;
}

}  // namespace pelso::mail
