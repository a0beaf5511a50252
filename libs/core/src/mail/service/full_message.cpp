// Whole messages from the server: parsed with every attachment's bytes (saving all, forwarding), or the
// bytes exactly as stored (export).

#include "pelso/mail/imap/fetch.hpp"
#include "pelso/mail/service.hpp"
#include "pelso/mail/sync/catalog_rows.hpp"

namespace pelso::mail {

namespace {

// BODY[] of one message, whole.
constexpr std::uint64_t kWholeMessageLiteralBudget = 100ull * 1024 * 1024;

}  // namespace

// Selects the catalogued mailbox, fetches with `hydration_fetch_command` under the 100 MiB budget,
// takes the whole-body literal (empty section) for this UID, and parses it together with the
// response lines into a summary that includes attachment bytes.
asio::awaitable<MailSummary> MailService::fetch_full_message(Account account, std::string mailbox,
                                                             std::uint32_t uid) const {
    auto session = co_await select_catalogued_mailbox(account, mailbox, "opening");
    imap::ImapClient& client = session.first;
    imap::ImapResponse response = co_await client.command_with_literal_limited(
        imap::hydration_fetch_command(account, uid), kWholeMessageLiteralBudget);
    std::optional<imap::ImapLiteral> literal = response.take_body_literal_for(uid, "");
    // An OK answer that carries no body literal for this UID is read as an expunged message and
    // reported as `not_found`.
    if (!literal) throw Error("message is no longer available", ErrorKind::not_found);
    MailSummary message = co_await parse_message(account, mailbox, uid, std::move(response.lines),
                                                 std::move(literal->data), authenticator());
    co_await logout_ignoring_outcome(client);
    co_return message;
}

// Uses the same selection and budget as `fetch_full_message`, but returns the literal's bytes
// without parsing them; "exporting" names the operation for the catalogue check.
asio::awaitable<std::string> MailService::fetch_raw_message(Account account, std::string mailbox,
                                                            std::uint32_t uid) const {
    auto session = co_await select_catalogued_mailbox(account, mailbox, "exporting");
    imap::ImapClient& client = session.first;
    imap::ImapResponse response =
        co_await client.command_with_literal_limited(imap::raw_message_fetch_command(uid), kWholeMessageLiteralBudget);
    std::optional<imap::ImapLiteral> literal = response.take_body_literal_for(uid, "");
    if (!literal) throw Error("message is no longer available", ErrorKind::not_found);
    co_await logout_ignoring_outcome(client);
    co_return std::move(literal->data);
}

}  // namespace pelso::mail
