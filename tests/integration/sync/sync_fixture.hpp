#pragma once

// An account on a private Dovecot, a store in a fresh directory, and the mail service that connects the
// two through the test CA.

#include "pelso/mail/imap/mailboxes.hpp"
#include "pelso/mail/service.hpp"
#include "pelso/mail/sync/progress.hpp"
#include "pelso/storage/store.hpp"
#include "support/dovecot_server.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace pelso::test {

// The account a test server hands out: user "test" on the implicit-TLS port, Archive and Junk.
Account dovecot_account(const DovecotServer& server);
// Connect options that trust the test CA.
imap::ImapConnectOptions dovecot_connect_options();
// A test message with `attachments` small attachments whose names are raw UTF-8 in both Content-Type
// and Content-Disposition, as many mailers write them ("Überweisung 1.txt", ...).
std::string message_with_utf8_attachments(std::size_t index, std::size_t attachments);
// A test message whose References header alone is larger than the 1 MiB header budget.
std::string message_with_huge_header(std::size_t index);
// The name of its attachment `n` (from 1).
std::string utf8_attachment_name(std::size_t n);

// A message that is nothing but one file, as scanners and scripts send it: the file is the message's root
// part. `size` is the file's own; `exact` when its encoding tells it to the byte (base64 leaves one byte
// open, which its padding hides).
struct SingleFileMessage {
    std::string filename;
    std::string raw;
    std::size_t size = 0;
    bool exact = false;
};
// An image, a CSV file and a binary file in base64 (687, 10 and 67 bytes) and a text file in
// quoted-printable.
std::vector<SingleFileMessage> single_file_messages();
// Checks `single` as it opened: its one file, listed under its name with its own size, and the bytes a
// download of it gives (`download` takes the attachment's id).
void expect_single_file(const SingleFileMessage& single, const MailSummary& opened,
                        const std::function<AttachmentData(const std::string&)>& download);

class SyncFixture : public ::testing::Test {
protected:
    explicit SyncFixture(DovecotOptions options = {});

    // Loads `count` test messages into `mailbox`, creating it first when the server has not yet (the
    // special-use mailboxes appear at the first login otherwise).
    void load(const std::string& mailbox, std::size_t count, std::size_t first_index = 0);

    // One full synchronisation of the account's standard mailboxes on a new session.
    mail::SyncResult sync(bool rebuild = false, std::uint32_t batch_size = 50);
    // The same, failing: the error's full message.
    std::string sync_error(bool rebuild = false);
    // New INBOX headers on a new signed-in session.
    std::vector<MailSummary> inbox_headers(std::uint32_t limit);
    std::string inbox_headers_error(std::uint32_t limit);

    std::set<std::uint32_t> uids(const std::string& mailbox) { return store_.mailbox_uids(account_.id, mailbox); }
    std::optional<MailSummary> row(const std::string& mailbox, std::uint32_t uid) {
        return store_.message(stable_message_id(account_.id, mailbox, uid));
    }
    std::int64_t count(const std::string& sql);
    std::optional<std::string> text(const std::string& sql);

    DovecotServer server_;
    TempDir dir_{"pelso-sync-it"};
    Store store_;
    Account account_;
    mail::MailService service_;
    std::vector<mail::SyncProgress> reports_;
    // Called with each progress report as it is made, on the sync's thread.
    std::function<void(const mail::SyncProgress&)> on_report_;
};

}  // namespace pelso::test
