// The operations a user runs on one message, against a real Dovecot (and the SMTP sink for sending):
// what the server holds afterwards, checked with doveadm, and what the store holds.

#include "pelso/mail/operations/message_actions.hpp"

#include "storage/store_internal.hpp"
#include "support/async_run.hpp"
#include "support/error_of.hpp"
#include "support/smtp_sink.hpp"
#include "sync_fixture.hpp"

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include <algorithm>
#include <future>
#include <map>
#include <sstream>

namespace pelso::test {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;

// The outermost message, as the desktop shows it.
template <class T>
std::string outer_error(asio::awaitable<T> work) {
    try {
        run(std::move(work));
    } catch (const Error& e) {
        return e.message();
    }
    return "";
}

class MessageActions : public SyncFixture {
protected:
    mail::AccountOperationLocks locks;

    void ensure_mailbox(const std::string& name) {
        if (!std::filesystem::exists(server_.maildir() / name / "cur")) server_.create_mailbox(name);
    }
    void exec(const std::string& sql) { store_pool(store_).acquire()->prepare_uncached(sql).run(); }
    std::string id(const std::string& mailbox, std::uint32_t uid) { return stable_message_id(account_.id, mailbox, uid); }
    std::vector<std::string> server_flags(const std::string& mailbox, std::uint32_t uid) {
        for (const auto& m : server_.messages(mailbox))
            if (m.uid == uid) return m.flags;
        ADD_FAILURE() << "no UID " << uid << " in " << mailbox;
        return {};
    }
    // Starts `work` on the test runtime while the test still holds the account's lock.
    template <class T>
    std::future<T> start_behind_lock(asio::awaitable<T> work) {
        return asio::co_spawn(test_runtime().executor(), std::move(work), asio::use_future);
    }
};

// A batch of actions sent all at once, one per copy, as the windows send them: one sign-in for the batch
// on the account's kept session. A session the server ended while it was kept is replaced without a
// failure, a refusal drops the session, and an idle one is logged out.
TEST_F(MessageActions, ActionsShareTheAccountsKeptSession) {
    ensure_mailbox("Archive");
    load("INBOX", 6);
    sync();
    // Long enough that the checks between two actions (slow under the sanitizers) finish within it.
    mail::ActionSessions sessions(std::chrono::milliseconds(3000));
    auto log_size = [&] { return std::filesystem::file_size(server_.log_path()); };
    auto sign_ins_since = [&](std::uintmax_t from) {
        std::ifstream in(server_.log_path());
        in.seekg(static_cast<std::streamoff>(from));
        std::string line;
        int n = 0;
        while (std::getline(in, line)) n += line.find("imap-login: ") != std::string::npos && line.find("Login: ") != std::string::npos;
        return n;
    };
    auto archive = [&](std::uint32_t uid) {
        return mail::apply_mailbox_action(locks, service_, sessions, account_.id, "INBOX", uid,
                                          imap::MailboxAction::Archive);
    };

    auto before = log_size();
    std::vector<std::future<void>> batch;
    for (std::uint32_t uid : {1u, 2u, 3u, 4u}) batch.push_back(start_behind_lock(archive(uid)));
    for (auto& call : batch) call.get();
    EXPECT_EQ(sign_ins_since(before), 1);
    EXPECT_EQ(sessions.kept(), 1u);
    EXPECT_EQ(server_.messages("Archive").size(), 4u);
    EXPECT_EQ(server_.messages("INBOX").size(), 2u);
    EXPECT_EQ(count("SELECT COUNT(*) FROM messages WHERE mailbox = 'Archive'"), 4);
    EXPECT_FALSE(row("INBOX", 3));
    EXPECT_EQ(outer_error(mail::apply_mailbox_action(locks, service_, sessions, Uuid::new_v4(), "INBOX", 5,
                                                     imap::MailboxAction::Archive)),
              "Account not found");

    // The server went away and came back while the session was kept: the action signs in again and succeeds.
    server_.restart();
    before = log_size();
    run(archive(5));
    EXPECT_EQ(sessions.kept(), 1u);
    EXPECT_EQ(sign_ins_since(before), 1);
    EXPECT_EQ(server_.messages("Archive").size(), 5u);

    // A refusal ends the session; the next action signs in anew.
    server_.change_uid_validity("INBOX");
    EXPECT_THAT(outer_error(mail::apply_mailbox_action(locks, service_, sessions, account_.id, "INBOX", 6,
                                                       imap::MailboxAction::Delete)),
                HasSubstr("mailbox identity changed"));
    EXPECT_EQ(sessions.kept(), 0u);

    // Idle past its time, the kept session is logged out.
    load("INBOX", 1, 10);
    sync();
    run(archive(server_.messages("INBOX").back().uid));
    EXPECT_EQ(sessions.kept(), 1u);
    for (int i = 0; i < 200 && sessions.kept() != 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(sessions.kept(), 0u);
}

TEST_F(MessageActions, StarringFlagsTheServerAndKeepsAStarredCopyUnstarringDropsIt) {
    load("INBOX", 3);
    sync();
    const std::string star = id("INBOX", 2);
    store_.cache_message_content(star, CachedMessageContent{"cached body", std::nullopt, std::nullopt, {}}, false);
    ASSERT_EQ(count("SELECT COUNT(*) FROM message_content_cache"), 1);

    MailSummary starred = run(mail::set_message_starred(locks, service_, star, true));
    EXPECT_TRUE(starred.is_flagged);
    EXPECT_THAT(starred.body_text, HasSubstr("Body of test message 1"));
    EXPECT_THAT(server_flags("INBOX", 2), Contains("\\Flagged"));
    EXPECT_THAT(server_flags("INBOX", 1), Not(Contains("\\Flagged")));
    EXPECT_EQ(count("SELECT COUNT(*) FROM message_content_cache"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM starred_message_bodies WHERE message_id = '" + star + "'"), 1);
    // The store answers from the starred copy, with no server in reach.
    auto stored = store_.message(star);
    ASSERT_TRUE(stored);
    EXPECT_TRUE(stored->is_flagged);
    EXPECT_EQ(stored->content_state, kContentComplete);
    EXPECT_THAT(stored->body_text, HasSubstr("Body of test message 1"));

    MailSummary unstarred = run(mail::set_message_starred(locks, service_, star, false));
    EXPECT_FALSE(unstarred.is_flagged);
    EXPECT_THAT(server_flags("INBOX", 2), Not(Contains("\\Flagged")));
    EXPECT_EQ(count("SELECT COUNT(*) FROM starred_message_bodies"), 0);
    EXPECT_EQ(count("SELECT is_flagged FROM messages WHERE id = '" + star + "'"), 0);
}

TEST_F(MessageActions, StarringAMessageThatCannotBeFetchedAgainStillStarsIt) {
    load("INBOX", 2);
    sync();
    // Gone from the server after the sync: the flag store succeeds silently, the re-fetch fails.
    server_.expunge("INBOX", "2");
    MailSummary row = run(mail::set_message_starred(locks, service_, id("INBOX", 2), true));
    EXPECT_TRUE(row.is_flagged);
    EXPECT_EQ(row.content_state, kContentHeadersOnly);
    EXPECT_EQ(count("SELECT COUNT(*) FROM starred_message_bodies"), 0);
}

TEST_F(MessageActions, MarkingReadAndUnreadChangesServerAndRow) {
    load("INBOX", 1);
    sync();
    for (bool read : {true, false, true}) {
        run(mail::set_message_read(locks, service_, id("INBOX", 1), read));
        const std::vector<std::string> flags = server_flags("INBOX", 1);
        EXPECT_EQ(std::count(flags.begin(), flags.end(), "\\Seen"), read ? 1 : 0);
        EXPECT_EQ(row("INBOX", 1)->is_read, read);
    }
}

TEST_F(MessageActions, FlagChangesRefuseARecreatedMailboxAMovedRowAndADisabledAccount) {
    load("INBOX", 2);
    sync();

    // A recreated mailbox hands UID 2 to another message: nothing is flagged anywhere.
    server_.change_uid_validity("INBOX");
    EXPECT_EQ(outer_error(mail::set_message_starred(locks, service_, id("INBOX", 2), true)),
              "mailbox identity changed; sync the account before flagging this message");
    EXPECT_EQ(outer_error(mail::set_message_read(locks, service_, id("INBOX", 2), true)),
              "mailbox identity changed; sync the account before flagging this message");
    for (const auto& m : server_.messages("INBOX")) EXPECT_THAT(m.flags, Not(Contains("\\Flagged"))) << m.uid;
    EXPECT_FALSE(row("INBOX", 2)->is_flagged);
    EXPECT_FALSE(row("INBOX", 2)->is_read);
    sync();

    // Moved by another operation while this one waited for the lock: its old place is not touched.
    const auto current = *uids("INBOX").rbegin();
    auto guard = run(locks.acquire(account_.id));
    auto pending = start_behind_lock(mail::set_message_starred(locks, service_, id("INBOX", current), true));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    store_.move_message(account_.id, "INBOX", current, "Archive", 50);
    guard.unlock();
    EXPECT_THAT([&] { pending.get(); }, ::testing::ThrowsMessage<Error>(HasSubstr("Message not found")));
    for (const auto& m : server_.messages("INBOX")) EXPECT_THAT(m.flags, Not(Contains("\\Flagged"))) << m.uid;

    account_.enabled = false;
    store_.save_account(account_);
    const auto first = *uids("INBOX").begin();
    EXPECT_EQ(outer_error(mail::set_message_read(locks, service_, id("INBOX", first), true)), "Account is disabled");
    EXPECT_EQ(outer_error(mail::set_message_read(locks, service_, id("INBOX", 999), true)), "Message not found");
}

TEST_F(MessageActions, CategoryIsTheUsersOwnAndOnlyTheFiveNamesCount) {
    load("INBOX", 1);
    sync();
    const std::string message = id("INBOX", 1);
    for (std::string_view wrong : {"Newsletters", "spam", ""})
        EXPECT_EQ(error_of([&] { store_.set_message_category(message, wrong); }), "unknown mail category") << wrong;
    store_.set_message_category(message, "newsletters");
    EXPECT_EQ(text("SELECT category || ' ' || classification_confidence || ' ' || classification_source FROM messages"),
              "newsletters 1.0 user");
    EXPECT_NO_THROW(store_.set_message_category("no such message", "people"));
}

// The IMAP commands the client sent while alive, by verb ("UID MOVE", "SELECT", ...), from its debug log.
class CommandCount {
public:
    CommandCount() : previous_(spdlog::default_logger()) {
        auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(log_);
        sink->set_pattern("%v");
        auto logger = std::make_shared<spdlog::logger>("commands", sink);
        logger->set_level(spdlog::level::debug);
        spdlog::set_default_logger(logger);
    }
    ~CommandCount() { spdlog::set_default_logger(previous_); }
    std::map<std::string, int> verbs() {
        std::map<std::string, int> out;
        std::istringstream lines(log_.str());
        for (std::string line; std::getline(lines, line);) {
            // "IMAP D0004 UID MOVE"
            if (line.rfind("IMAP D", 0) != 0) continue;
            const auto verb = line.find(' ', 5);
            if (verb != std::string::npos) ++out[line.substr(verb + 1)];
        }
        return out;
    }

private:
    std::ostringstream log_;
    std::shared_ptr<spdlog::logger> previous_;
};

// What a batch on the kept session sends: the listing and the SELECT once, then only the moves.
TEST_F(MessageActions, AKeptSessionListsAndSelectsOncePerBatch) {
    ensure_mailbox("Archive");
    load("INBOX", 6);
    sync();
    mail::ActionSessions sessions(std::chrono::milliseconds(3000));
    auto act = [&](std::uint32_t uid, imap::MailboxAction action) {
        return mail::apply_mailbox_action(locks, service_, sessions, account_.id, "INBOX", uid, action);
    };
    {
        CommandCount commands;
        std::vector<std::future<void>> batch;
        for (std::uint32_t uid : {1u, 2u, 3u, 4u})
            batch.push_back(start_behind_lock(act(uid, imap::MailboxAction::Archive)));
        for (auto& call : batch) call.get();
        const std::map<std::string, int> expected{{"LOGIN", 1}, {"LIST", 1}, {"SELECT", 1}, {"UID MOVE", 4}};
        EXPECT_EQ(commands.verbs(), expected);
    }
    EXPECT_EQ(server_.messages("Archive").size(), 4u);
    EXPECT_EQ(uids("Archive").size(), 4u);

    // The listing serves the other special mailboxes too, and INBOX is still selected.
    {
        CommandCount commands;
        run(act(5, imap::MailboxAction::Spam));
        const std::map<std::string, int> expected{{"UID MOVE", 1}};
        EXPECT_EQ(commands.verbs(), expected);
    }
    EXPECT_EQ(server_.messages("Junk").size(), 1u);
    EXPECT_FALSE(row("INBOX", 5));
    EXPECT_EQ(sessions.kept(), 1u);
}

// A batch in which one copy is already gone from the server: that call alone fails, every other lands
// and is recorded, and the store matches the server afterwards. An operation that takes the whole lock
// behind the batch finds every move recorded, although each move let the next one at the server before
// writing its row.
TEST_F(MessageActions, ABatchWithAFailingMoveRecordsTheOthersBeforeTheNextOperation) {
    ensure_mailbox("Archive");
    load("INBOX", 6);
    sync();
    server_.expunge("INBOX", "3");
    mail::ActionSessions sessions(std::chrono::milliseconds(3000));

    std::optional<mail::AccountOperationLocks::Guard> held = run(locks.acquire(account_.id));
    std::map<std::uint32_t, std::future<void>> batch;
    for (std::uint32_t uid = 1; uid <= 6; ++uid)
        batch.emplace(uid, start_behind_lock(mail::apply_mailbox_action(locks, service_, sessions, account_.id,
                                                                        "INBOX", uid, imap::MailboxAction::Archive)));
    // Queued after every move of the batch (they wait for the lock the test holds).
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    auto behind = [this]() -> asio::awaitable<std::pair<std::set<std::uint32_t>, std::set<std::uint32_t>>> {
        auto guard = co_await locks.acquire(account_.id);
        co_return std::make_pair(uids("INBOX"), uids("Archive"));
    };
    std::future<std::pair<std::set<std::uint32_t>, std::set<std::uint32_t>>> seen = start_behind_lock(behind());
    held.reset();

    for (auto& [uid, call] : batch) {
        if (uid == 3)
            EXPECT_THROW(call.get(), Error) << "UID " << uid;
        else
            EXPECT_NO_THROW(call.get()) << "UID " << uid;
    }
    const auto [inbox_seen, archive_seen] = seen.get();
    EXPECT_EQ(inbox_seen, (std::set<std::uint32_t>{3}));
    EXPECT_EQ(archive_seen.size(), 5u);

    std::set<std::uint32_t> on_server;
    for (const auto& m : server_.messages("Archive")) on_server.insert(m.uid);
    EXPECT_EQ(uids("Archive"), on_server);
    EXPECT_EQ(on_server.size(), 5u);
    EXPECT_TRUE(server_.messages("INBOX").empty());
    // Each row kept its message: the subjects of the five moved copies, none twice.
    std::set<std::string> subjects;
    for (std::uint32_t uid : on_server) subjects.insert(row("Archive", uid)->subject);
    EXPECT_EQ(subjects.size(), 5u);
    EXPECT_EQ(count("SELECT COUNT(*) FROM mailbox_action_tombstones WHERE mailbox = 'INBOX'"), 5);
}

// A mailbox renumbered while the kept session has it selected from the previous action: the next move
// must not act on the old number, which now names another message, and fails as on a session of its own.
TEST_F(MessageActions, AKeptSessionDoesNotMoveByAStaleMailboxIdentity) {
    ensure_mailbox("Archive");
    load("INBOX", 3);
    sync();
    mail::ActionSessions sessions(std::chrono::milliseconds(3000));
    auto archive = [&](std::uint32_t uid) {
        return mail::apply_mailbox_action(locks, service_, sessions, account_.id, "INBOX", uid,
                                          imap::MailboxAction::Archive);
    };
    run(archive(1));
    ASSERT_EQ(sessions.kept(), 1u);
    server_.change_uid_validity("INBOX");
    EXPECT_THAT(outer_error(archive(2)), HasSubstr("mailbox identity changed"));
    EXPECT_EQ(sessions.kept(), 0u);
    EXPECT_EQ(server_.messages("Archive").size(), 1u);
    EXPECT_EQ(server_.messages("INBOX").size(), 2u);
    EXPECT_TRUE(row("INBOX", 2));
}

TEST_F(MessageActions, ArchiveFollowsTheServersUidAndDeleteNeedsAStoredMessage) {
    load("INBOX", 2);
    ensure_mailbox("Archive");
    load("Archive", 1, 100);
    sync();

    run(mail::apply_mailbox_action(locks, service_, account_.id, "INBOX", 1, imap::MailboxAction::Archive));
    EXPECT_EQ(uids("INBOX"), (std::set<std::uint32_t>{2}));
    EXPECT_EQ(uids("Archive"), (std::set<std::uint32_t>{1, 2}));
    EXPECT_EQ(row("Archive", 2)->subject, "Test message 0");
    EXPECT_EQ(server_.status("Archive").messages, 2u);

    EXPECT_EQ(outer_error(mail::apply_mailbox_action(locks, service_, account_.id, "INBOX", 77,
                                                     imap::MailboxAction::Delete)),
              "Message is no longer available in this mailbox");
    run(mail::apply_mailbox_action(locks, service_, account_.id, "INBOX", 2, imap::MailboxAction::Delete));
    EXPECT_EQ(server_.status("INBOX").messages, 0u);
    EXPECT_TRUE(uids("INBOX").empty());
    EXPECT_EQ(outer_error(mail::apply_mailbox_action(locks, service_, Uuid::new_v4(), "INBOX", 1,
                                                     imap::MailboxAction::Trash)),
              "Account not found");
}

// Dovecot answers a MOVE of a UID it no longer holds with OK: the action must still fail, and the row
// must not be filed in a mailbox that does not hold the message.
TEST_F(MessageActions, MovingAMessageTheServerNoLongerHoldsFailsAndFilesNothing) {
    load("INBOX", 2);
    ensure_mailbox("Archive");
    ensure_mailbox("Trash");
    sync();
    server_.expunge("INBOX", "1");

    for (auto action : {imap::MailboxAction::Archive, imap::MailboxAction::Trash})
        EXPECT_EQ(outer_error(mail::apply_mailbox_action(locks, service_, account_.id, "INBOX", 1, action)),
                  "Message is no longer available in this mailbox");
    EXPECT_EQ(uids("INBOX"), (std::set<std::uint32_t>{1, 2}));
    EXPECT_TRUE(uids("Archive").empty());
    EXPECT_TRUE(uids("Trash").empty());
    EXPECT_EQ(server_.status("Archive").messages, 0u);

    run(mail::apply_mailbox_action(locks, service_, account_.id, "INBOX", 2, imap::MailboxAction::Archive));
    EXPECT_EQ(uids("Archive").size(), 1u);
}

// A message expunged by another session after the kept session selected its mailbox, before that session
// heard of it: Dovecot refuses the move (NO [EXPUNGEISSUED]). The action fails as for any message the
// server no longer holds, files nothing, and is not retried as a copy (which copies nothing and would be
// taken for a move); the next action of the batch still moves its message.
TEST_F(MessageActions, AMessageExpungedElsewhereUnderAKeptSessionFailsAndFilesNothing) {
    ensure_mailbox("Archive");
    ensure_mailbox("Trash");
    load("INBOX", 6);
    sync();
    mail::ActionSessions sessions(std::chrono::milliseconds(3000));
    struct Case {
        imap::MailboxAction action;
        std::string destination;
        std::uint32_t selects, expunged, next;
    } cases[] = {
        {imap::MailboxAction::Archive, "Archive", 1, 2, 3},
        {imap::MailboxAction::Trash, "Trash", 4, 5, 6},
    };
    for (const auto& c : cases) {
        auto act = [&](std::uint32_t uid) {
            return mail::apply_mailbox_action(locks, service_, sessions, account_.id, "INBOX", uid, c.action);
        };
        // The kept session has INBOX selected from this action when the other session expunges.
        run(act(c.selects));
        ASSERT_EQ(sessions.kept(), 1u) << c.destination;
        server_.expunge("INBOX", std::to_string(c.expunged));
        {
            CommandCount commands;
            EXPECT_EQ(outer_error(act(c.expunged)), "Message is no longer available in this mailbox") << c.destination;
            EXPECT_FALSE(commands.verbs().contains("UID COPY")) << c.destination;
        }
        EXPECT_TRUE(row("INBOX", c.expunged)) << c.destination;
        EXPECT_EQ(uids(c.destination).size(), 1u) << c.destination;
        EXPECT_EQ(server_.messages(c.destination).size(), 1u) << c.destination;

        run(act(c.next));
        EXPECT_FALSE(row("INBOX", c.next)) << c.destination;
        EXPECT_EQ(uids(c.destination).size(), 2u) << c.destination;
        EXPECT_EQ(server_.messages(c.destination).size(), 2u) << c.destination;
    }
    EXPECT_TRUE(server_.messages("INBOX").empty());
}

TEST_F(MessageActions, SendDeliversAndFilesInSentAFailedSentCopyIsOnlyAWarning) {
    SmtpSink sink;
    account_.email = "test@localhost.localdomain";
    account_.smtp_host = sink.host();
    account_.smtp_port = sink.starttls_port();
    account_.smtp_security = Security::StartTls;
    store_.save_account(account_);
    mail::SmtpOptions smtp;
    smtp.tls = dovecot_connect_options().tls;
    service_.set_smtp_options(smtp);
    ensure_mailbox("Sent");
    sync();

    mime::ComposeMessage message;
    message.account_id = account_.id;
    message.to = {"friend@example.org"};
    message.subject = "Hello";
    message.body_text = "Hello there";
    mail::SentMessage sent = run(mail::send_message(locks, service_, message));
    EXPECT_FALSE(sent.warning);
    EXPECT_FALSE(sent.reply.empty());
    ASSERT_EQ(sink.received().size(), 1u);
    EXPECT_EQ(sink.received()[0].envelope.rcpt_tos, std::vector<std::string>{"friend@example.org"});
    EXPECT_EQ(server_.status("Sent").messages, 1u);

    // The IMAP server out of reach: the message still goes, and the caller is told it is not in Sent.
    account_.imap_port = 1;
    store_.save_account(account_);
    sent = run(mail::send_message(locks, service_, message));
    EXPECT_EQ(sent.warning, "message was sent, but it could not be saved in the account's Sent folder");
    EXPECT_EQ(sink.received().size(), 2u);
    EXPECT_EQ(server_.status("Sent").messages, 1u);

    account_.enabled = false;
    store_.save_account(account_);
    EXPECT_EQ(outer_error(mail::send_message(locks, service_, message)), "Account is disabled");
    EXPECT_EQ(sink.received().size(), 2u);
}

TEST_F(MessageActions, ExportSavesTheServersBytesUnlessTheRowChangedMeanwhile) {
    load("INBOX", 2);
    sync();
    std::string saved_subject, saved_bytes;
    mail::SaveRawMessage save = [&](const std::string& subject, std::string_view raw) {
        saved_subject = subject;
        saved_bytes = std::string(raw);
        return std::string("/saved/path");
    };
    EXPECT_EQ(run(mail::export_message(locks, service_, id("INBOX", 1), save)), "/saved/path");
    EXPECT_EQ(saved_subject, "Test message 0");
    EXPECT_EQ(saved_bytes, server_.fetch_raw("INBOX", 1));

    // Replaced by a copy of another received time while the export waited for the lock.
    saved_bytes.clear();
    auto guard = run(locks.acquire(account_.id));
    auto pending = start_behind_lock(mail::export_message(locks, service_, id("INBOX", 2), save));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    exec("UPDATE messages SET received_at = '2001' || substr(received_at, 5) WHERE uid = 2");
    guard.unlock();
    EXPECT_THAT([&] { pending.get(); },
                ::testing::ThrowsMessage<Error>(HasSubstr("Message changed while it was being exported")));
    EXPECT_TRUE(saved_bytes.empty());

    exec("UPDATE messages SET uid = 4294967296 WHERE uid = 2");
    EXPECT_EQ(outer_error(mail::export_message(locks, service_, id("INBOX", 2), save)), "Message UID is invalid");
}

TEST_F(MessageActions, WholeMessageComesWithItsAttachmentsBytes) {
    const std::string raw =
        "From: a@example.com\r\nSubject: files\r\nMessage-ID: <files@example.com>\r\nMIME-Version: 1.0\r\n"
        "Content-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\nContent-Type: text/plain\r\n\r\nsee attached\r\n"
        "--b\r\nContent-Type: application/octet-stream\r\nContent-Disposition: attachment; filename=\"a.bin\"\r\n"
        "Content-Transfer-Encoding: base64\r\n\r\nAAECAw==\r\n--b--\r\n";
    server_.append_message("INBOX", raw);
    sync();
    MailSummary message = run(mail::fetch_full_remote_message(service_, id("INBOX", 1)));
    auto files = mail::forwardable_attachments(std::move(message.attachments));
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files[0].attachment.filename, "a.bin");
    EXPECT_EQ(files[0].data, (std::vector<std::uint8_t>{0, 1, 2, 3}));

    EXPECT_EQ(outer_error(mail::fetch_full_remote_message(service_, id("INBOX", 9))), "Message not found");
    server_.expunge("INBOX", "1");
    EXPECT_EQ(outer_error(mail::fetch_full_remote_message(service_, id("INBOX", 1))), "message is no longer available");
}

AttachmentData attachment(std::size_t bytes, AttachmentPresentation presentation = AttachmentPresentation::Downloadable) {
    AttachmentData a;
    a.attachment.filename = "f";
    a.attachment.presentation = presentation;
    a.data.resize(bytes);
    return a;
}

TEST(ForwardableAttachments, TheLimitsOfAnOutgoingMessage) {
    constexpr std::size_t MiB = 1024 * 1024;
    struct Case {
        std::string name;
        std::vector<AttachmentData> attachments;
        std::string error;  // empty: accepted
    };
    std::vector<Case> cases;
    cases.push_back({"fifty", std::vector<AttachmentData>(50, attachment(1)), ""});
    cases.push_back({"fifty-one", std::vector<AttachmentData>(51, attachment(1)),
                     "This message has more than 50 attachments"});
    cases.push_back({"fifty-one with an inline image", std::vector<AttachmentData>(50, attachment(1)), ""});
    cases.back().attachments.push_back(attachment(1, AttachmentPresentation::Embedded));
    cases.push_back({"one of 25 MiB", {attachment(25 * MiB)}, ""});
    cases.push_back({"one above 25 MiB", {attachment(25 * MiB + 1)}, "The original attachments exceed the forwarding limit"});
    cases.push_back({"50 MiB in all", {attachment(25 * MiB), attachment(25 * MiB)}, ""});
    cases.push_back({"above 50 MiB in all", {attachment(25 * MiB), attachment(25 * MiB), attachment(1)},
                     "The original attachments exceed the forwarding limit"});
    for (auto& c : cases) {
        std::string error = error_of([&] { mail::forwardable_attachments(c.attachments); });
        EXPECT_EQ(error, c.error) << c.name;
    }
    std::vector<AttachmentData> mixed{attachment(1, AttachmentPresentation::Embedded), attachment(2),
                                      attachment(3, AttachmentPresentation::Both),
                                      attachment(4, AttachmentPresentation::Unknown)};
    auto kept = mail::downloadable_attachments(mixed);
    ASSERT_EQ(kept.size(), 2u);
    EXPECT_EQ(kept[0].data.size(), 2u);
    EXPECT_EQ(kept[1].data.size(), 3u);
}

}  // namespace
}  // namespace pelso::test
