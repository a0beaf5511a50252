// Mailbox actions and the sender clean-up against a real Dovecot (MOVE and UIDPLUS): each action moves
// exactly one message on the server and re-keys or removes exactly one row, a recreated mailbox stops the
// action, a synchronisation right after it does not bring the message back, and a re-keyed row never
// shows what was cached for the row that stood at its new place.

#include "sync_fixture.hpp"

#include "pelso/support/json.hpp"
#include "support/async_run.hpp"
#include "storage/store_internal.hpp"

#include <algorithm>

#include <gmock/gmock.h>

using namespace pelso;
using namespace pelso::test;
using imap::MailboxAction;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

namespace {

using Uids = std::set<std::uint32_t>;

class MailboxActions : public SyncFixture {
protected:
    // The action as the programs run it: the server first, then the store.
    std::optional<std::uint32_t> act(const std::string& mailbox, std::uint32_t uid, MailboxAction action) {
        // apply_action works on the server; its outcome's destination goes to move_message, which
        // re-keys the local row, or removes it when destination_uid is empty, as after a Delete.
        auto outcome = run(service_.apply_action(account_, mailbox, uid, action));
        store_.move_message(account_.id, mailbox, uid, outcome.destination_mailbox, outcome.destination_uid);
        return outcome.destination_uid;
    }
    // Returns the error run_error captures from apply_action; unlike act, it has no store step.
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
        // Sorting the (UID, id) pairs puts the ids in UID order, which the tests read with
        // ElementsAre and back().
        std::sort(found.begin(), found.end());
        std::vector<std::string> out;
        for (auto& f : found) out.push_back(std::move(f.second));
        return out;
    }
    // Counts rows across every mailbox, so a move that re-keys a row leaves it unchanged.
    std::int64_t rows() { return count("SELECT COUNT(*) FROM messages"); }
};

TEST_F(MailboxActions, ArchivingMovesOneMessageAndASyncRightAfterKeepsItThere) {
    load("INBOX", 3);
    load("Archive", 1, 100);
    sync();
    ASSERT_EQ(rows(), 4);

    // INBOX holds test-0 to test-2 at UIDs 1 to 3, and Archive holds test-100 at UID 1, so the
    // archived test-1 becomes Archive UID 2.
    auto archived = act("INBOX", 2, MailboxAction::Archive);
    ASSERT_EQ(archived, 2u);  // Dovecot reports COPYUID after UID MOVE

    EXPECT_THAT(server_ids("INBOX"), ElementsAre("test-0@pelso.test", "test-2@pelso.test"));
    EXPECT_THAT(server_ids("Archive"), ElementsAre("test-100@pelso.test", "test-1@pelso.test"));
    EXPECT_EQ(rows(), 4);
    EXPECT_EQ(uids("INBOX"), (Uids{1, 3}));
    EXPECT_EQ(uids("Archive"), (Uids{1, 2}));
    EXPECT_EQ(row("Archive", 2)->subject, "Test message 1");

    // The sync right after the move must neither bring back INBOX UID 2 nor add a second Archive
    // row; the tombstone for the old place is still there afterwards.
    sync();
    EXPECT_EQ(rows(), 4);
    EXPECT_EQ(uids("INBOX"), (Uids{1, 3}));
    EXPECT_EQ(uids("Archive"), (Uids{1, 2}));
    EXPECT_EQ(row("Archive", 2)->subject, "Test message 1");
    EXPECT_EQ(count("SELECT COUNT(*) FROM mailbox_action_tombstones WHERE mailbox = 'INBOX' AND uid = 2"), 1);
}

TEST_F(MailboxActions, EachMoveReachesItsDestination) {
    load("INBOX", 2);
    load("Junk", 1, 300);
    sync();
    struct Case {
        std::string from;
        std::uint32_t uid;
        MailboxAction action;
        std::string server_mailbox;
        std::string key;
        std::string message;
    };
    // Spam is the local key for the server's Junk. Traced: INBOX 1 goes to Junk as UID 2, then the
    // Junk message test-300 returns to INBOX as UID 3, then INBOX 2 goes to Trash as UID 1, which
    // gives the final UID sets below.
    const Case cases[] = {
        {"INBOX", 1, MailboxAction::Spam, "Junk", "Spam", "test-0@pelso.test"},
        {"Spam", 1, MailboxAction::NotSpam, "INBOX", "INBOX", "test-300@pelso.test"},
        {"INBOX", 2, MailboxAction::Trash, "Trash", "Trash", "test-1@pelso.test"},
    };
    for (const auto& c : cases) {
        auto before = server_ids(c.server_mailbox).size();
        auto destination_uid = act(c.from, c.uid, c.action);
        ASSERT_TRUE(destination_uid) << c.key;
        EXPECT_EQ(server_ids(c.server_mailbox).size(), before + 1) << c.key;
        // back() is the message with the highest UID on the server, so the moved message must be
        // the newest one in its destination.
        EXPECT_EQ(server_ids(c.server_mailbox).back(), c.message) << c.key;
        auto moved = row(c.key, *destination_uid);
        ASSERT_TRUE(moved) << c.key;
        // The re-keyed row takes the stable id of its new mailbox and UID.
        EXPECT_EQ(moved->id, stable_message_id(account_.id, c.key, *destination_uid));
        EXPECT_FALSE(row(c.from, c.uid)) << c.key;
    }
    EXPECT_EQ(rows(), 3);
    sync();
    EXPECT_EQ(rows(), 3);
    EXPECT_EQ(uids("INBOX"), (Uids{3}));
    EXPECT_EQ(uids("Spam"), (Uids{2}));
    EXPECT_EQ(uids("Trash"), (Uids{1}));
}

TEST_F(MailboxActions, DeletionExpungesOnlyThatMessage) {
    load("INBOX", 3);
    sync();
    // Another client flagged 3 for deletion; it is not this action's to expunge.
    server_.add_flags("INBOX", "3", {"\\Deleted"});

    // Delete has no destination, so act returns nullopt and the local row goes; INBOX still shows
    // test-2 because UID 3's \Deleted mark was not expunged, and nothing reaches Trash.
    EXPECT_EQ(act("INBOX", 2, MailboxAction::Delete), std::nullopt);
    EXPECT_THAT(server_ids("INBOX"), ElementsAre("test-0@pelso.test", "test-2@pelso.test"));
    EXPECT_EQ(uids("INBOX"), (Uids{1, 3}));
    EXPECT_TRUE(uids("Trash").empty());
    sync();
    EXPECT_EQ(uids("INBOX"), (Uids{1, 3}));
}

TEST_F(MailboxActions, ARecreatedMailboxStopsTheActionBeforeItTouchesAnyMessage) {
    load("Archive", 2, 100);
    sync();
    auto old_validity = server_.status("Archive").uid_validity;
    server_.delete_mailbox("Archive");
    server_.create_mailbox("Archive");
    server_.load_messages("Archive", 2, 200);
    // A recreated mailbox can receive the same UIDVALIDITY again; forcing a change makes the new
    // identity certain.
    if (server_.status("Archive").uid_validity == old_validity) server_.change_uid_validity("Archive");

    // Both the move and the permanent delete are refused, each with its own message; the checks
    // below show that nothing changed: two server messages, an empty Trash, the old local rows and
    // no tombstones.
    EXPECT_EQ(act_error("Archive", 1, MailboxAction::Trash),
              "mailbox identity changed; sync the account before moving this message");
    EXPECT_EQ(act_error("Archive", 1, MailboxAction::Delete),
              "mailbox identity changed; sync the account before permanently deleting this message");
    EXPECT_EQ(server_ids("Archive").size(), 2u);
    EXPECT_TRUE(server_ids("Trash").empty());
    EXPECT_EQ(uids("Archive"), (Uids{1, 2}));
    EXPECT_EQ(row("Archive", 1)->subject, "Test message 100");
    EXPECT_EQ(count("SELECT COUNT(*) FROM mailbox_action_tombstones"), 0);
}

TEST_F(MailboxActions, ARekeyedRowNeverShowsTheCachedBodyOfTheRowThatStoodAtItsNewPlace) {
    load("INBOX", 1);
    sync();
    // A stale row at the place the message is about to take, with a cached body and a starred copy.
    std::uint32_t next = server_.status("Trash").uid_next;
    MailSummary stale = *row("INBOX", 1);
    stale.id = stable_message_id(account_.id, "Trash", next);
    stale.mailbox = "Trash";
    stale.uid = next;
    stale.subject = "stale occupant";
    store_.upsert_catalog_messages({stale});
    CachedMessageContent content;
    content.body_text = "the stale occupant's body";
    store_.cache_message_content(stale.id, content, false);
    // Written with raw SQL, so a starred body exists at that id beside the cached content.
    store_pool(store_).acquire()->exec(
        "INSERT INTO starred_message_bodies(message_id, body_text, attachment_presentation_version, cached_at) "
        "VALUES ('" + stale.id + "', 'the stale starred body', 3, '2024-01-01T00:00:00+00:00')");
    ASSERT_TRUE(store_.cached_message_content(stale.id));

    ASSERT_EQ(act("INBOX", 1, MailboxAction::Trash), next);

    // The stale row's id now finds the moved message: the move replaced the occupant instead of
    // adding a second Trash row, and neither stale body shows through.
    auto moved = store_.message(stale.id);
    ASSERT_TRUE(moved);
    EXPECT_EQ(moved->subject, "Test message 0");
    EXPECT_THAT(moved->body_text, ::testing::Not(HasSubstr("stale")));
    EXPECT_FALSE(store_.cached_message_content(stale.id));
    EXPECT_EQ(count("SELECT COUNT(*) FROM messages WHERE mailbox = 'Trash'"), 1);
}

TEST_F(MailboxActions, SenderCleanupMovesEveryReceivedMessageOfTheSenderOnce) {
    // sender1 sent test messages 1 and 51 (INBOX) and 101 (Archive); 201 is in Sent and stays.
    load("INBOX", 60);
    load("Archive", 2, 100);
    load("Sent", 2, 200);
    server_.append_message("INBOX",
                           "From: xsender1@example.com\r\nTo: test@localhost\r\nSubject: lookalike\r\n"
                           "Message-ID: <lookalike@pelso.test>\r\n\r\nnot the same sender\r\n");
    sync();
    const auto rows_before = rows();

    auto clean_up = [this]() -> asio::awaitable<std::pair<std::size_t, mail::SenderCleanupOutcome>> {
        auto client = co_await service_.open_session(account_);
        auto sender = imap::normalize_sender_address(" Sender1@Example.com ");
        auto found = co_await service_.discover_sender_trash_candidates(client, account_, *sender);
        // The count is taken after duplicates are removed and before found is moved into the
        // trashing call.
        std::size_t matched = imap::deduplicate_sender_trash_candidates(account_, found).size();
        auto outcome = co_await service_.trash_messages_from_sender_with_client(client, account_, std::move(found));
        co_return std::make_pair(matched, outcome);
    };
    auto [matched, outcome] = run(clean_up());
    EXPECT_EQ(matched, 3u);
    EXPECT_EQ(outcome.moved, 3u);
    EXPECT_EQ(outcome.failed, 0u);

    auto trashed = server_ids("Trash");
    EXPECT_THAT(trashed, ::testing::UnorderedElementsAre("test-1@pelso.test", "test-51@pelso.test",
                                                         "test-101@pelso.test"));
    // INBOX held 60 messages plus the lookalike; two were trashed, so 59 remain, the lookalike
    // among them.
    EXPECT_EQ(server_ids("INBOX").size(), 59u);
    EXPECT_EQ(server_ids("Sent").size(), 2u);
    EXPECT_EQ(uids("Trash"), (Uids{1, 2, 3}));
    // Rows were re-keyed into Trash UIDs 1 to 3 rather than added, so the total is unchanged and
    // the old places are empty.
    EXPECT_EQ(rows(), rows_before);
    EXPECT_FALSE(row("INBOX", 2));
    EXPECT_FALSE(row("Archive", 2));

    // After the sync, no row from sender1 remains outside Trash and Sent.
    sync();
    EXPECT_EQ(rows(), rows_before);
    EXPECT_EQ(uids("Trash"), (Uids{1, 2, 3}));
    EXPECT_EQ(count("SELECT COUNT(*) FROM messages WHERE from_address = 'sender1@example.com' AND mailbox <> "
                    "'Trash' AND mailbox <> 'Sent'"),
              0);
}

}  // namespace
