// Flags the user changes on one message, and the re-fetch that keeps a starred message readable offline.

#include "mail/service/server_moves.hpp"
#include "pelso/mail/imap/fetch.hpp"
#include "pelso/mail/imap/parsers.hpp"
#include "pelso/mail/service.hpp"

namespace pelso::mail {

namespace {

constexpr std::string_view kFlagVerb = "flagging";

// Reads the mailbox's catalogue state on a blocking thread, opens a session, and SELECTs the
// remote mailbox. When a catalogue state exists, the server's UIDVALIDITY must match the stored
// one before `command` is sent; a mailbox with no catalogue state gets the command without that
// check.
asio::awaitable<void> store_flag(const MailService& service, const Store& store, Account account,
                                 std::string mailbox, std::string command) {
    auto read_state = [&store, &account, &mailbox] { return store.mailbox_catalog_state(account.id, mailbox); };
    std::optional<MailboxCatalogState> catalogue = co_await async::run_blocking(read_state);
    const std::string source = imap::remote_mailbox(account, mailbox);
    imap::ImapClient client = co_await service.open_session(account);
    std::vector<std::string> selected = co_await client.command("SELECT " + imap::quote_imap(source));
    if (catalogue) {
        std::optional<Error> refusal;
        std::optional<std::uint32_t> current = imap::parse_uid_validity(selected);
        try {
            if (!current) throw Error("IMAP server omitted UIDVALIDITY after SELECT", ErrorKind::protocol);
            verify_stored_uid_validity(catalogue->uid_validity, *current, kFlagVerb);
        } catch (const Error& e) {
            // The error is kept and thrown after the handler, because `co_await` is not allowed
            // inside a catch block and the session must be logged out first.
            refusal = e;
        }
        if (refusal) {
            co_await logout_ignoring_outcome(client);
            throw *refusal;
        }
    }
    co_await client.command(std::move(command));
    co_await logout_ignoring_outcome(client);
}

}  // namespace

asio::awaitable<void> MailService::set_flagged(Account account, std::string mailbox, std::uint32_t uid,
                                               bool flagged) const {
    // For example, uid 42 with `flagged` true gives UID STORE 42 +FLAGS.SILENT (\Flagged); SILENT
    // asks the server not to send the new flags back.
    std::string command =
        "UID STORE " + std::to_string(uid) + (flagged ? " +FLAGS.SILENT" : " -FLAGS.SILENT") + " (\\Flagged)";
    co_await store_flag(*this, store_, std::move(account), std::move(mailbox), std::move(command));
}

asio::awaitable<void> MailService::set_read(Account account, std::string mailbox, std::uint32_t uid, bool read) const {
    co_await store_flag(*this, store_, std::move(account), std::move(mailbox), imap::set_read_command(uid, read));
}

asio::awaitable<MailSummary> MailService::hydrate_message(Account account, std::string mailbox,
                                                          std::uint32_t uid) const {
    MailSummary fetched = co_await fetch_message(account, std::move(mailbox), uid);
    // The row is upserted before the threads are rebuilt from it, and both run in one blocking
    // job.
    auto write = [this, &fetched] {
        store_.upsert_catalog_messages({fetched});
        store_.rebuild_threads_for_messages({fetched});
    };
    co_await async::run_blocking(write);
    co_return fetched;
}

}  // namespace pelso::mail
