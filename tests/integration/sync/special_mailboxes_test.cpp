// The standard mailboxes where servers really keep them, against Dovecot laid out as the case needs:
// a provider's names (Junk marked \Junk and no "Spam", "Deleted Items" marked \Trash and no "Trash"), and
// Courier's personal namespace ("INBOX." with "." and no special-use attribute). Sync, every move and the
// sender clean-up name one mailbox alike, and a move to a mailbox the server does not have says which.

#include "sync_fixture.hpp"

#include "pelso/mail/imap/sender_cleanup.hpp"
#include "pelso/support/json.hpp"
#include "support/async_run.hpp"

#include <gmock/gmock.h>

#include <algorithm>
#include <functional>

using namespace pelso;
using namespace pelso::test;
using imap::MailboxAction;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

namespace {

DovecotOptions layout(DovecotMailboxes mailboxes) {
    DovecotOptions options;
    options.mailboxes = mailboxes;
    return options;
}

class LaidOutMailboxes : public SyncFixture {
protected:
    explicit LaidOutMailboxes(DovecotMailboxes mailboxes) : SyncFixture(layout(mailboxes)) {
        // The "Other IMAP / SMTP" preset's names.
        account_.archive_mailbox = "Archive";
        account_.spam_mailbox = "Spam";
        store_.save_account(account_);
    }
    // The action as the programs run it: the server first, then the store; the destination's key.
    std::string act(const std::string& mailbox, std::uint32_t uid, MailboxAction action) {
        auto outcome = run(service_.apply_action(account_, mailbox, uid, action));
        store_.move_message(account_.id, mailbox, uid, outcome.destination_mailbox, outcome.destination_uid);
        return outcome.destination_mailbox;
    }
    std::string act_error(const std::string& mailbox, std::uint32_t uid, MailboxAction action) {
        return run_error(service_.apply_action(account_, mailbox, uid, action));
    }
    // The Message-ID header of every message of a server mailbox, in UID order.
    std::vector<std::string> server_ids(const std::string& mailbox) {
        auto rows = json::parse_strict(server_.doveadm(
            {"-f", "json", "fetch", "-u", server_.user(), "uid hdr.message-id", "mailbox", mailbox, "all"}));
        std::vector<std::pair<std::uint64_t, std::string>> found;
        for (const auto& r : rows) {
            std::string id = r.at("hdr.message-id").get<std::string>();
            found.emplace_back(std::stoull(r.at("uid").get<std::string>()), id.substr(1, id.find('>') - 1));
        }
        std::sort(found.begin(), found.end());
        std::vector<std::string> out;
        for (auto& f : found) out.push_back(std::move(f.second));
        return out;
    }
    // The local mailbox keys holding a message of that Message-ID.
    std::vector<std::string> keys_of(const std::string& message_id) {
        std::vector<std::string> out;
        for (const auto& key : {"INBOX", "Spam", "Spam::Junk", "Trash", "Trash::Deleted Items", "Trash::INBOX.Trash",
                                "Sent::INBOX.Sent", "Drafts::INBOX.Drafts", "Archive"})
            for (auto uid : uids(key))
                if (row(key, uid)->message_id == "<" + message_id + ">") out.push_back(key);
        return out;
    }
    // Loads test messages into a mailbox, creating it first unless the server already has it.
    void load_into(const std::string& mailbox, std::size_t count, std::size_t first_index) {
        try {
            server_.mailbox_dir(mailbox);
        } catch (const Error&) {
            server_.create_mailbox(mailbox);  // listed by the configuration, not yet made
        }
        server_.load_messages(mailbox, count, first_index);
    }
    // The sender clean-up of `sender` as the programs run it; the messages moved.
    std::uint64_t clean_up(const std::string& sender) {
        auto work = [this, sender]() -> asio::awaitable<mail::SenderCleanupOutcome> {
            auto client = co_await service_.open_session(account_);
            auto normalized = imap::normalize_sender_address(sender);
            auto found = co_await service_.discover_sender_trash_candidates(client, account_, *normalized);
            co_return co_await service_.trash_messages_from_sender_with_client(client, account_, std::move(found));
        };
        auto outcome = run(work());
        EXPECT_EQ(outcome.failed, 0u);
        return outcome.moved;
    }
};

class ProviderNames : public LaidOutMailboxes {
protected:
    ProviderNames() : LaidOutMailboxes(DovecotMailboxes::ProviderNames) {}
};

class CourierNamespace : public LaidOutMailboxes {
protected:
    CourierNamespace() : LaidOutMailboxes(DovecotMailboxes::PersonalNamespace) {}
};

TEST_F(ProviderNames, MovesGoToTheMarkedMailboxesAndTheRowsAreKeyedAsSyncKeysThem) {
    server_.load_messages("INBOX", 4);
    sync();
    struct Case {
        std::string from;
        std::uint32_t uid;
        MailboxAction action;
        std::string server_mailbox;
        std::string key;
        std::string message;
    };
    const Case cases[] = {
        {"INBOX", 1, MailboxAction::Spam, "Junk", "Spam::Junk", "test-0@pelso.test"},
        {"INBOX", 2, MailboxAction::Trash, "Deleted Items", "Trash::Deleted Items", "test-1@pelso.test"},
        {"Spam::Junk", 1, MailboxAction::NotSpam, "INBOX", "INBOX", "test-0@pelso.test"},
        {"INBOX", 3, MailboxAction::Archive, "Archive", "Archive", "test-2@pelso.test"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(act(c.from, c.uid, c.action), c.key) << c.message;
        EXPECT_EQ(server_ids(c.server_mailbox).back(), c.message) << c.key;
        EXPECT_THAT(keys_of(c.message), ElementsAre(c.key));
    }
    // A sync finds each message where the move put its row: nothing doubled, nothing lost.
    const auto rows = count("SELECT COUNT(*) FROM messages");
    sync();
    EXPECT_EQ(count("SELECT COUNT(*) FROM messages"), rows);
    EXPECT_THAT(keys_of("test-0@pelso.test"), ElementsAre("INBOX"));
    EXPECT_THAT(keys_of("test-1@pelso.test"), ElementsAre("Trash::Deleted Items"));
    EXPECT_THAT(uids("Spam::Junk"), IsEmpty());
    EXPECT_THAT(uids("Spam"), IsEmpty());
}

TEST_F(ProviderNames, SenderCleanUpTrashesIntoTheMarkedTrash) {
    server_.load_messages("INBOX", 3);  // senders sender0..sender2
    sync();
    EXPECT_EQ(clean_up("sender1@example.com"), 1u);
    EXPECT_THAT(server_ids("Deleted Items"), ElementsAre("test-1@pelso.test"));
    EXPECT_THAT(keys_of("test-1@pelso.test"), ElementsAre("Trash::Deleted Items"));
    sync();
    EXPECT_THAT(keys_of("test-1@pelso.test"), ElementsAre("Trash::Deleted Items"));
}

TEST_F(CourierNamespace, StandardMailboxesInsideTheNamespaceAreSyncedAndMovedTo) {
    server_.load_messages("INBOX", 3);
    load_into("INBOX.Sent", 1, 100);
    load_into("INBOX.Drafts", 1, 200);
    load_into("INBOX.Trash", 1, 300);
    sync();
    EXPECT_THAT(keys_of("test-100@pelso.test"), ElementsAre("Sent::INBOX.Sent"));
    EXPECT_THAT(keys_of("test-200@pelso.test"), ElementsAre("Drafts::INBOX.Drafts"));
    EXPECT_THAT(keys_of("test-300@pelso.test"), ElementsAre("Trash::INBOX.Trash"));

    EXPECT_EQ(act("INBOX", 1, MailboxAction::Trash), "Trash::INBOX.Trash");
    EXPECT_THAT(server_ids("INBOX.Trash"), ElementsAre("test-300@pelso.test", "test-0@pelso.test"));
    EXPECT_EQ(clean_up("sender1@example.com"), 1u);
    EXPECT_THAT(server_ids("INBOX.Trash"),
                ElementsAre("test-300@pelso.test", "test-0@pelso.test", "test-1@pelso.test"));
    sync();
    EXPECT_THAT(keys_of("test-0@pelso.test"), ElementsAre("Trash::INBOX.Trash"));
    EXPECT_THAT(keys_of("test-1@pelso.test"), ElementsAre("Trash::INBOX.Trash"));

    // The server's Sent, as the copy of a sent message finds it.
    imap::MailboxListing listing = run([this]() -> asio::awaitable<imap::MailboxListing> {
        auto client = co_await service_.open_session(account_);
        std::function<asio::awaitable<imap::ImapClient>()> reopen = [this] { return service_.open_session(account_); };
        co_return co_await imap::mailbox_listing_or_reopen(client, imap::mailbox_plans(account_), reopen);
    }());
    EXPECT_THAT(listing.namespace_lines, ::testing::Not(IsEmpty()));
    EXPECT_EQ(imap::sent_mailbox(account_, listing), "INBOX.Sent");
    EXPECT_FALSE(imap::family_mailbox(account_, "Archive", listing));
}

TEST_F(CourierNamespace, AMoveToAMailboxTheServerLacksSaysWhichAndWhatChoosesIt) {
    server_.load_messages("INBOX", 2);
    sync();
    EXPECT_EQ(act_error("INBOX", 1, MailboxAction::Spam),
              "the spam mailbox \"Spam\" does not exist on the server; choose the spam mailbox in the account's "
              "settings");
    EXPECT_EQ(act_error("INBOX", 1, MailboxAction::Archive),
              "the archive mailbox \"Archive\" does not exist on the server; choose the archive mailbox in the "
              "account's settings");
    // Nothing moved, nothing selected for nothing.
    EXPECT_THAT(server_ids("INBOX"), ElementsAre("test-0@pelso.test", "test-1@pelso.test"));
    EXPECT_EQ(uids("INBOX"), (std::set<std::uint32_t>{1, 2}));

    // A setting that names a mailbox inside the namespace is found there.
    server_.create_mailbox("INBOX.Junk");
    account_.spam_mailbox = "Junk";
    store_.save_account(account_);
    EXPECT_EQ(act("INBOX", 1, MailboxAction::Spam), "Spam::INBOX.Junk");
    EXPECT_THAT(server_ids("INBOX.Junk"), ElementsAre("test-0@pelso.test"));
}

}  // namespace
