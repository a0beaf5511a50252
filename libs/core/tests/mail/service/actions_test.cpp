// Mailbox actions and the sender clean-up against the scripted fake server, for what Dovecot cannot
// show: servers without MOVE or without UIDPLUS, refusals and time-outs of single commands, and Gmail's
// X-GM-* items. Each case checks the commands sent, the server's mailboxes and the store's rows.

#include "fake_account.hpp"
#include "pelso/mail/service.hpp"
#include "support/async_run.hpp"
#include "support/fake_imap_server.hpp"
#include "support/temp_dir.hpp"
#include "storage/store_internal.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <tuple>

using namespace pelso;
using pelso::test::FakeCommand;
using pelso::test::FakeImapServer;
using pelso::test::FakeImapSession;
using pelso::test::FakeMailbox;
using pelso::test::FakeMessage;
using pelso::test::run;
using pelso::test::run_error;
using ::testing::ElementsAre;
using imap::MailboxAction;

namespace {

// Tests the mailbox actions and the sender clean-up of MailService against a scripted
// FakeImapServer; each test sets its capabilities, mailboxes and per-command interceptor.
// ActionFixture seeds the server with INBOX, Archive, Trash and Junk, and can give the store an
// INBOX catalogue. act() runs an action the way the programs do: first on the server through
// apply_action, then on the store through move_message, so a server error leaves the store
// untouched. Helpers read back the commands the fake received, the UIDs in each server mailbox,
// the UIDs in the store and the count of tombstone rows. SenderCleanupFixture adds clean_up, which
// runs discovery and the trash moves on one opened session.
constexpr std::string_view kWithMove = "IMAP4rev1 UIDPLUS MOVE";
constexpr std::string_view kWithoutMove = "IMAP4rev1 UIDPLUS";
constexpr std::string_view kWithoutUidplus = "IMAP4rev1 MOVE";
constexpr std::string_view kNeither = "IMAP4rev1";

// Each header carries the given From, a Subject 'message <uid>' and a Message-ID built from the
// uid, so messages differ by uid and sender.
FakeMessage message(std::uint32_t uid, std::string from, std::vector<std::string> flags = {}) {
    FakeMessage m;
    m.uid = uid;
    m.flags = std::move(flags);
    m.header = "From: " + from + "\r\nSubject: message " + std::to_string(uid) + "\r\nMessage-ID: <m" +
               std::to_string(uid) + "@example.com>\r\n\r\n";
    m.body = "body\r\n";
    return m;
}

FakeMailbox mailbox(std::string name, std::uint32_t uid_validity, std::vector<FakeMessage> messages = {},
                    std::vector<std::string> attributes = {}) {
    FakeMailbox box;
    box.name = std::move(name);
    box.uid_validity = uid_validity;
    box.messages = std::move(messages);
    box.attributes = std::move(attributes);
    return box;
}

struct ActionFixture : pelso::test::FakeServerServiceFixture {
    ActionFixture() {
        service.credentials().set_password(account, "secret");
        // 43 was flagged \Deleted by another client and must survive every action on 42.
        fake.account().mailboxes = {
            mailbox("INBOX", 77,
                    {message(41, "a@example.com"), message(42, "b@example.com"),
                     message(43, "c@example.com", {"\\Deleted"})}),
            mailbox("Archive", 5, {message(6, "old@example.com")}), mailbox("Trash", 9), mailbox("Junk", 3)};
    }

    // Replaces the capability line the fake announces; tests set it before the action opens its
    // session.
    void capabilities(std::string_view caps) { fake.account().capabilities = std::string(caps); }

    // A catalogued INBOX holding rows for 41 and 42.
    void catalog_inbox(std::int64_t uid_validity = 77) {
        // The catalogue's UIDVALIDITY defaults to the server's 77; the changed-identity test
        // passes 76 to make the two disagree. UID 43 gets no row.
        store.save_mailbox_catalog_state(account.id, "INBOX", "INBOX", static_cast<std::uint32_t>(uid_validity), 3,
                                         true);
        store.upsert_catalog_messages({row("INBOX", 41), row("INBOX", 42)});
    }
    MailSummary row(const std::string& mailbox, std::uint32_t uid) {
        MailSummary m;
        // The id comes from stable_message_id over account, mailbox and uid, and the thread id
        // reuses it, so each row is a thread of its own.
        m.id = stable_message_id(account.id, mailbox, uid);
        m.account_id = account.id.to_string();
        m.mailbox = mailbox;
        m.uid = uid;
        m.thread_id = m.id;
        m.subject = "message " + std::to_string(uid);
        m.from_address = "b@example.com";
        m.received_at = now_utc();
        m.content_state = std::string(kContentHeadersOnly);
        return m;
    }

    // The action as the programs run it: the server first, then the store.
    asio::awaitable<std::optional<std::uint32_t>> act(std::string box, std::uint32_t uid, MailboxAction action) {
        // If apply_action throws, the store step below never runs, so a failed action leaves the
        // local rows as they were.
        auto outcome = co_await service.apply_action(account, box, uid, action);
        // With an empty destination_uid the source row is removed and no destination row appears,
        // as the COPYUID and no-UIDPLUS tests show.
        store.move_message(account.id, box, uid, outcome.destination_mailbox, outcome.destination_uid);
        co_return outcome.destination_uid;
    }

    // The commands after sign-in, without tags and line ends.
    std::vector<std::string> commands() const {
        std::vector<std::string> out;
        for (const auto& line : fake.received()) {
            // Drops the tag up to the first space. A line with no space keeps its whole text,
            // since npos + 1 wraps to 0.
            std::string text = line.substr(line.find(' ') + 1);
            while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
            // LOGIN lines are left out, so the expected lists start after sign-in.
            if (!text.starts_with("LOGIN ")) out.push_back(text);
        }
        return out;
    }
    std::vector<std::uint32_t> server_uids(const std::string& name) {
        std::vector<std::uint32_t> out;
        for (const auto& m : fake.account().find(name)->messages) out.push_back(m.uid);
        return out;
    }
    std::set<std::uint32_t> local_uids(const std::string& box) { return store.mailbox_uids(account.id, box); }
    std::int64_t tombstones() {
        // -1 when the query yields no value, a count no test expects.
        return store_pool(store).acquire()->query_int64("SELECT COUNT(*) FROM mailbox_action_tombstones").value_or(-1);
    }
};

TEST_F(ActionFixture, WithoutMoveTheMessageIsCopiedFlaggedAndExpungedByItsUidAlone) {
    capabilities(kWithoutMove);
    catalog_inbox();
    // Archive holds UID 6, so the copy becomes 7 there. UID MOVE is tried first, and CAPABILITY is
    // asked only after the move is turned down. The store and the expunge name only 42, so 43,
    // already flagged \Deleted, stays.
    EXPECT_EQ(run(act("INBOX", 42, MailboxAction::Archive)), 7u);
    EXPECT_THAT(commands(), ElementsAre("LIST \"\" \"*\"", "SELECT \"INBOX\"", "UID MOVE 42 \"Archive\"", "CAPABILITY",
                                       "UID COPY 42 \"Archive\"", "UID STORE 42 +FLAGS.SILENT (\\Deleted)",
                                       "UID EXPUNGE 42", "LOGOUT"));
    EXPECT_THAT(server_uids("INBOX"), ElementsAre(41, 43));
    EXPECT_THAT(server_uids("Archive"), ElementsAre(6, 7));
    EXPECT_THAT(local_uids("INBOX"), ElementsAre(41));
    EXPECT_THAT(local_uids("Archive"), ElementsAre(7));
}

// A COPYUID answer for another mailbox (another UIDVALIDITY than the destination's catalogue), or for
// another message, does not re-key the local row to a UID the destination does not hold: the row goes,
// and the next sync brings the message back.
TEST_F(ActionFixture, ACopyUidForAnotherMailboxOrMessageIsNotTrusted) {
    // COPYUID gives the destination UIDVALIDITY, the source UID and the destination UID. The row
    // takes UID 70 only when the first matches the Archive's catalogued 5 and the second matches
    // the moved 42.
    struct Case {
        std::string copyuid;
        std::optional<std::uint32_t> kept;
    } cases[] = {
        {"[COPYUID 5 42 70]", 70u},   // the Archive's own UIDVALIDITY
        {"[COPYUID 999 42 70]", std::nullopt},  // another mailbox's
        {"[COPYUID 5 41 70]", std::nullopt},    // another message's
    };
    for (const auto& c : cases) {
        // Each case starts from the same store: no rows, no tombstones.
        store_pool(store).acquire()->exec("DELETE FROM mailbox_action_tombstones; DELETE FROM messages");
        catalog_inbox();
        store.save_mailbox_catalog_state(account.id, "Archive", "Archive", 5, 1, true);
        store.upsert_catalog_messages({row("Archive", 6)});
        // The interceptor answers OK with the case's COPYUID without moving anything on the fake,
        // so only the store's rows are checked.
        fake.set_interceptor([copyuid = c.copyuid](FakeImapSession& s, const FakeCommand& cmd) {
            if (cmd.verb != "UID MOVE") return false;
            s.send(cmd.tag + " OK " + copyuid + " Moved\r\n");
            return true;
        });
        EXPECT_EQ(run(act("INBOX", 42, MailboxAction::Archive)), c.kept) << c.copyuid;
        EXPECT_THAT(local_uids("INBOX"), ElementsAre(41)) << c.copyuid;
        std::set<std::uint32_t> archive{6};
        if (c.kept) archive.insert(*c.kept);
        EXPECT_EQ(local_uids("Archive"), archive) << c.copyuid;
    }
}

TEST_F(ActionFixture, ARefusedMoveFallsBackAndATimedOutMoveEndsTheAction) {
    catalog_inbox();
    bool answer_no = true;
    // answer_no is read at each call, so flipping it later changes how the next UID MOVE is
    // treated without a new interceptor.
    fake.set_interceptor([&answer_no](FakeImapSession& s, const FakeCommand& c) {
        if (c.verb != "UID MOVE") return false;
        // A refusal is answered; a time-out is a command left without any answer.
        if (answer_no) s.send(c.tag + " NO [CANNOT] Move refused\r\n");
        return true;
    });
    // Trash is empty, so the fallback copy lands as UID 1.
    EXPECT_EQ(run(act("INBOX", 42, MailboxAction::Trash)), 1u);
    EXPECT_THAT(server_uids("Trash"), ElementsAre(1));

    answer_no = false;
    // A 500 ms command time-out makes the unanswered move fail quickly.
    service.set_imap_options(fake.connect_options(std::chrono::milliseconds(500)));
    EXPECT_EQ(run_error(act("INBOX", 41, MailboxAction::Trash)), "IMAP command timed out");
    std::vector<std::string> sent = commands();
    EXPECT_EQ(sent.back(), "UID MOVE 41 \"Trash\"");
    // Neither side changed for 41: it stays on the server, and its row stays because act() threw
    // before the store step.
    EXPECT_THAT(server_uids("INBOX"), ElementsAre(41, 43));
    EXPECT_THAT(local_uids("INBOX"), ElementsAre(41));
    EXPECT_EQ(tombstones(), 1);
}

TEST_F(ActionFixture, WithoutUidplusNothingIsCopiedOrExpunged) {
    capabilities(kNeither);
    catalog_inbox();
    EXPECT_EQ(run_error(act("INBOX", 42, MailboxAction::Spam)),
              "moving this message requires IMAP UIDPLUS when UID MOVE is unavailable");
    // The failed UID MOVE and a CAPABILITY answer without UIDPLUS are the last commands; no COPY
    // follows.
    EXPECT_THAT(commands(), ElementsAre("LIST \"\" \"*\"", "SELECT \"INBOX\"", "UID MOVE 42 \"Junk\"", "CAPABILITY"));

    EXPECT_EQ(run_error(act("INBOX", 42, MailboxAction::Delete)), "permanent deletion requires IMAP UIDPLUS support");
    std::vector<std::string> sent = commands();
    // The four commands of the first action are skipped. The deletion only asks CAPABILITY and
    // logs out, so 42 is never flagged.
    EXPECT_THAT(std::vector<std::string>(sent.begin() + 4, sent.end()), ElementsAre("CAPABILITY", "LOGOUT"));
    EXPECT_THAT(server_uids("INBOX"), ElementsAre(41, 42, 43));
    // messages[1] is UID 42, still without \Deleted.
    EXPECT_TRUE(fake.account().find("INBOX")->messages[1].flags.empty());
    EXPECT_THAT(local_uids("INBOX"), ElementsAre(41, 42));
    EXPECT_EQ(tombstones(), 0);
}

TEST_F(ActionFixture, AMoveWithoutCopyUidRemovesTheRowAndTheNextSyncFindsItAtItsNewPlace) {
    // MOVE without UIDPLUS gives an answer with no COPYUID, so act() returns no UID.
    capabilities(kWithoutUidplus);
    catalog_inbox();
    EXPECT_EQ(run(act("INBOX", 42, MailboxAction::Archive)), std::nullopt);
    EXPECT_THAT(server_uids("Archive"), ElementsAre(6, 7));
    EXPECT_THAT(local_uids("INBOX"), ElementsAre(41));
    EXPECT_TRUE(local_uids("Archive").empty());
    // A synchronisation that still sees 42 in INBOX (an IDLE session's stale view) cannot bring it back.
    store.upsert_catalog_messages({row("INBOX", 42), row("Archive", 7)});
    EXPECT_THAT(local_uids("INBOX"), ElementsAre(41));
    EXPECT_THAT(local_uids("Archive"), ElementsAre(7));
}

TEST_F(ActionFixture, DeletionExpungesOnlyThatUidAndARefusedExpungeTakesTheFlagBack) {
    catalog_inbox();
    // Deletion asks CAPABILITY before SELECT, and the flag and the expunge name only 42, so 43
    // survives with its \Deleted from another client.
    EXPECT_EQ(run(act("INBOX", 42, MailboxAction::Delete)), std::nullopt);
    EXPECT_THAT(commands(), ElementsAre("CAPABILITY", "SELECT \"INBOX\"", "UID STORE 42 +FLAGS.SILENT (\\Deleted)",
                                       "UID EXPUNGE 42", "LOGOUT"));
    EXPECT_THAT(server_uids("INBOX"), ElementsAre(41, 43));
    EXPECT_THAT(local_uids("INBOX"), ElementsAre(41));

    fake.set_interceptor([](FakeImapSession& s, const FakeCommand& c) {
        if (c.verb != "UID EXPUNGE") return false;
        s.send(c.tag + " NO Expunge refused\r\n");
        return true;
    });
    // The refused expunge is followed by removing the \Deleted flag again, so 41 stays unflagged
    // on the server and stays in the store.
    std::string error = run_error(act("INBOX", 41, MailboxAction::Delete));
    EXPECT_THAT(error, ::testing::StartsWith("IMAP command failed: "));
    EXPECT_THAT(error, ::testing::HasSubstr("NO Expunge refused"));
    std::vector<std::string> sent = commands();
    EXPECT_THAT(std::vector<std::string>(sent.end() - 3, sent.end()),
                ElementsAre("UID EXPUNGE 41", "UID STORE 41 -FLAGS.SILENT (\\Deleted)", "LOGOUT"));
    EXPECT_TRUE(fake.account().find("INBOX")->messages[0].flags.empty());
    EXPECT_THAT(local_uids("INBOX"), ElementsAre(41));
}

TEST_F(ActionFixture, AChangedUidValidityStopsEveryActionBeforeItTouchesTheMessage) {
    // The catalogue says 76 while the server's INBOX has 77.
    catalog_inbox(76);
    const std::pair<MailboxAction, const char*> cases[] = {
        {MailboxAction::Archive, "mailbox identity changed; sync the account before moving this message"},
        {MailboxAction::Trash, "mailbox identity changed; sync the account before moving this message"},
        {MailboxAction::Delete, "mailbox identity changed; sync the account before permanently deleting this message"},
    };
    for (const auto& [action, text] : cases) EXPECT_EQ(run_error(act("INBOX", 42, action)), text);
    // None of the three actions sent a command starting with UID.
    for (const auto& c : commands())
        EXPECT_FALSE(c.starts_with("UID ")) << c;
    EXPECT_THAT(server_uids("INBOX"), ElementsAre(41, 42, 43));
    EXPECT_THAT(local_uids("INBOX"), ElementsAre(41, 42));
    EXPECT_EQ(tombstones(), 0);
}

TEST_F(ActionFixture, RefusalsBeforeAnyConnectionAndTheActionDestinations) {
    // With no catalogue at all, the deletion is refused before any connection is made.
    EXPECT_EQ(run_error(act("INBOX", 42, MailboxAction::Delete)), "mailbox catalogue is not initialized");
    EXPECT_EQ(fake.connections(), 0u);

    // Without a catalogue row a move runs as before, on the key's server name; names are quoted.
    fake.account().mailboxes.push_back(mailbox("we\"ird\\box", 1, {message(3, "x@example.com")}));
    account.archive_mailbox = "we\"ird\\box";
    // That mailbox held UID 3, so the moved message becomes 4.
    EXPECT_EQ(run(act("INBOX", 41, MailboxAction::Archive)), 4u);
    EXPECT_THAT(commands(), ElementsAre("LIST \"\" \"*\"", "SELECT \"INBOX\"", "UID MOVE 41 \"we\\\"ird\\\\box\"", "LOGOUT"));

    Account gmail = account;
    gmail.provider_id = "gmail";
    // Only the gmail provider changes the trash name. Delete has no destination, hence the empty
    // string.
    EXPECT_EQ(mail::server_destination(gmail, MailboxAction::Trash), "[Gmail]/Trash");
    EXPECT_EQ(mail::server_destination(account, MailboxAction::Trash), "Trash");
    EXPECT_EQ(mail::server_destination(account, MailboxAction::Spam), "Junk");
    EXPECT_EQ(mail::server_destination(account, MailboxAction::NotSpam), "INBOX");
    EXPECT_EQ(mail::server_destination(account, MailboxAction::Delete), "");
}

// --- sender clean-up

struct SenderCleanupFixture : ActionFixture {
    asio::awaitable<std::pair<std::size_t, mail::SenderCleanupOutcome>> clean_up(std::string sender) {
        auto client = co_await service.open_session(account);
        auto found = co_await service.discover_sender_trash_candidates(client, account, std::move(sender));
        // The candidates are counted before found is moved into the trash call below.
        std::size_t matched = imap::deduplicate_sender_trash_candidates(account, found).size();
        // Discovery and the moves both start on the client that open_session returned.
        auto outcome = co_await service.trash_messages_from_sender_with_client(client, account, std::move(found));
        co_return std::make_pair(matched, outcome);
    }
};

TEST_F(SenderCleanupFixture, GmailMessageSeenInInboxAndAllMailMovesOnceFromInbox) {
    account.provider_id = "gmail";
    store.save_account(account);
    capabilities(kWithMove);
    auto in_inbox = message(42, "b@example.com");
    in_inbox.gmail_message_id = "5551";
    in_inbox.gmail_labels = {"\\Inbox", "\\Important"};
    // This copy has the same Gmail message id as the INBOX copy, and its sender differs only in
    // case, so it matches but is counted once.
    auto in_all = message(900, "B@Example.com");
    in_all.gmail_message_id = "5551";
    in_all.gmail_labels = {"\\Inbox"};
    auto sent = message(901, "b@example.com");
    sent.gmail_labels = {"\\Sent"};
    // A longer address that contains the sender's address does not match it.
    auto longer = message(902, "bob.b@example.com");
    longer.gmail_labels = {};
    fake.account().mailboxes = {
        mailbox("INBOX", 77, {in_inbox}),
        mailbox("[Gmail]/All Mail", 12, {in_all, sent, longer}, {"\\All"}),
        mailbox("[Gmail]/Trash", 13, {}, {"\\Trash"}),
        mailbox("Label", 14, {message(5, "b@example.com")}),
    };
    store.save_mailbox_catalog_state(account.id, "INBOX", "INBOX", 77, 1, true);
    // The store's Archive key maps to the server's All Mail, with the same UIDVALIDITY 12.
    store.save_mailbox_catalog_state(account.id, "Archive", "[Gmail]/All Mail", 12, 3, true);
    store.upsert_catalog_messages({row("INBOX", 42), row("Archive", 900)});

    auto [matched, outcome] = run(clean_up("b@example.com"));
    // One candidate remains: 42 and 900 are one message, and neither 901 nor 902 is counted.
    EXPECT_EQ(matched, 1u);
    EXPECT_EQ(outcome.moved, 1u);
    EXPECT_EQ(outcome.failed, 0u);
    EXPECT_TRUE(server_uids("INBOX").empty());
    EXPECT_THAT(server_uids("[Gmail]/Trash"), ElementsAre(1));
    EXPECT_THAT(server_uids("Label"), ElementsAre(5));  // a label mailbox is not searched on Gmail
    EXPECT_TRUE(local_uids("INBOX").empty());
    EXPECT_TRUE(local_uids("Archive").empty());
    EXPECT_THAT(local_uids("Trash"), ElementsAre(1));
    EXPECT_EQ(tombstones(), 2);
    // The candidate's own mailbox is checked last, so it is the one selected for the move.
    std::vector<std::string> sent_commands = commands();
    auto move = std::find(sent_commands.begin(), sent_commands.end(), "UID MOVE 42 \"[Gmail]/Trash\"");
    ASSERT_NE(move, sent_commands.end());
    EXPECT_EQ(*(move - 1), "SELECT \"INBOX\"");
    EXPECT_EQ(*(move - 2), "SELECT \"[Gmail]/All Mail\"");
}

TEST_F(SenderCleanupFixture, EachFailedMoveIsCountedAndTheOthersStillMove) {
    // With neither MOVE nor UIDPLUS each move fails. Each failure is written to stderr and
    // counted, and it does not stop the next move.
    capabilities(kNeither);
    fake.account().mailboxes = {mailbox("INBOX", 77, {message(1, "b@example.com"), message(2, "b@example.com")}),
                                mailbox("Trash", 9), mailbox("Sent", 4, {message(3, "b@example.com")}, {"\\Sent"})};
    testing::internal::CaptureStderr();
    auto [matched, outcome] = run(clean_up("b@example.com"));
    std::string err = testing::internal::GetCapturedStderr();
    // Message 3 in the Sent mailbox is not a candidate.
    EXPECT_EQ(matched, 2u);
    EXPECT_EQ(outcome.moved, 0u);
    EXPECT_EQ(outcome.failed, 2u);
    EXPECT_THAT(err, ::testing::HasSubstr("Pelso could not move sender-cleanup UID 1 from INBOX: moving sender cleanup "
                                          "messages requires IMAP UIDPLUS when UID MOVE is unavailable\n"));
    EXPECT_THAT(err, ::testing::HasSubstr("Pelso could not move sender-cleanup UID 2 from INBOX: "));
    EXPECT_THAT(server_uids("INBOX"), ElementsAre(1, 2));
    EXPECT_EQ(commands().back(), "LOGOUT");

    // The same clean-up again, now with UIDPLUS, takes the copy route and moves both messages.
    capabilities(kWithoutMove);
    std::tie(matched, outcome) = run(clean_up("b@example.com"));
    EXPECT_EQ(outcome.moved, 2u);
    EXPECT_TRUE(server_uids("INBOX").empty());
    EXPECT_THAT(server_uids("Trash"), ElementsAre(1, 2));
    EXPECT_THAT(server_uids("Sent"), ElementsAre(3));
}

TEST_F(SenderCleanupFixture, AfterATimedOutMoveTheNextOneGetsASessionOfItsOwn) {
    capabilities(kWithMove);
    fake.account().mailboxes = {mailbox("INBOX", 77, {message(1, "b@example.com"), message(2, "b@example.com")}),
                                mailbox("Trash", 9)};
    service.set_imap_options(fake.connect_options(std::chrono::milliseconds(500)));
    // The first move is never answered in time; a late answer on that session would be taken for the
    // next command's.
    fake.set_interceptor([](FakeImapSession&, const FakeCommand& c) { return c.raw.find("UID MOVE 1 ") != std::string::npos; });
    testing::internal::CaptureStderr();
    auto [matched, outcome] = run(clean_up("b@example.com"));
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(matched, 2u);
    EXPECT_EQ(outcome.moved, 1u);
    EXPECT_EQ(outcome.failed, 1u);
    EXPECT_THAT(err, ::testing::HasSubstr("Pelso could not move sender-cleanup UID 1 from INBOX: IMAP command timed out"));
    // Two connections: the timed-out session was not reused for the move of UID 2.
    EXPECT_EQ(fake.connections(), 2u);
    EXPECT_THAT(server_uids("INBOX"), ElementsAre(1));
    // UID 2 landed in the empty Trash as UID 1, while UID 1 stays in INBOX.
    EXPECT_THAT(server_uids("Trash"), ElementsAre(1));
    EXPECT_EQ(commands().back(), "LOGOUT");
}

}  // namespace
