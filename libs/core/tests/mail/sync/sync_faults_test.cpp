// Synchronisation against a scripted server, for what a real server will not do on demand: refused
// CONDSTORE SELECTs and CHANGEDSINCE fetches, a refused LIST, missing mailboxes, unreadable messages,
// time-outs, a mailbox that moves during the run, and Gmail's All Mail labels.

#include "pelso/mail/imap/mailboxes.hpp"
#include "pelso/mail/service.hpp"
#include "pelso/provider/provider.hpp"
#include "support/async_run.hpp"
#include "support/fake_imap_server.hpp"
#include "support/temp_dir.hpp"
#include "storage/store_internal.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

using namespace pelso;
using namespace pelso::test;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {

using Uids = std::set<std::uint32_t>;

FakeMessage message(std::uint32_t uid, std::vector<std::string> flags = {}, std::uint64_t modseq = 1) {
    FakeMessage m;
    m.uid = uid;
    m.flags = std::move(flags);
    m.modseq = modseq;
    m.header = "From: Ann <ann@example.com>\r\nTo: me@example.com\r\nSubject: Message " + std::to_string(uid) +
               "\r\nDate: Mon, 1 Jan 2024 10:00:00 +0000\r\nMessage-ID: <m" + std::to_string(uid) +
               "@example.com>\r\n\r\n";
    m.body = "Hello " + std::to_string(uid) + "\r\n";
    return m;
}

FakeMailbox mailbox(std::string name, std::vector<std::string> attributes, std::vector<FakeMessage> messages) {
    FakeMailbox box;
    box.name = std::move(name);
    box.attributes = std::move(attributes);
    box.messages = std::move(messages);
    box.highest_modseq = 1;
    for (const auto& m : box.messages) box.highest_modseq = std::max(*box.highest_modseq, m.modseq);
    return box;
}

asio::awaitable<mail::SyncResult> sync_session(mail::MailService service, Account account, bool rebuild,
                                               std::uint32_t batch_size) {
    auto client = co_await imap::ImapClient::connect(account, service.imap_options());
    co_return co_await service.sync_mailboxes_with_progress_on_client(client, account, imap::mailbox_plans(account),
                                                                      rebuild, batch_size, {});
}

asio::awaitable<std::vector<MailSummary>> headers_session(mail::MailService service, Account account,
                                                          std::uint32_t limit) {
    auto client = co_await service.open_session(account);
    co_return co_await service.fetch_new_inbox_headers(client, account, limit);
}

class SyncFaults : public ::testing::Test {
protected:
    explicit SyncFaults(std::string provider = "custom")
        : store_(Store::open(dir_.path() / "pelso.db")), account_(make_account(provider)), service_(store_) {
        store_.save_account(account_);
        service_.credentials().set_password(account_, "secret");
        service_.set_imap_options(fake_.connect_options(std::chrono::seconds(2)));
        fake_.account().username = "user";
        fake_.account().mailboxes = {mailbox("INBOX", {}, {message(1), message(2, {"\\Seen"})}),
                                     mailbox("Sent", {"\\Sent"}, {}),
                                     mailbox("Drafts", {"\\Drafts"}, {}),
                                     mailbox("Archive", {"\\Archive"}, {message(1)}),
                                     mailbox("Junk", {"\\Junk"}, {}),
                                     mailbox("Trash", {"\\Trash"}, {})};
    }

    Account make_account(const std::string& provider) {
        AccountDraft draft;
        draft.email = "user@example.com";
        draft.username = "user";
        draft.imap_host = fake_.server().host;
        draft.imap_port = fake_.port();
        draft.imap_security = Security::Tls;
        draft.archive_mailbox = provider == "gmail" ? "[Gmail]/All Mail" : "Archive";
        draft.spam_mailbox = provider == "gmail" ? "[Gmail]/Spam" : "Junk";
        return std::move(draft).into_account(*provider::by_id(provider));
    }

    mail::SyncResult sync(bool rebuild = false, std::uint32_t batch_size = 50) {
        return run(sync_session(service_, account_, rebuild, batch_size));
    }
    std::string sync_error(bool rebuild = false) { return run_error(sync_session(service_, account_, rebuild, 50)); }

    Uids uids(const std::string& mailbox) { return store_.mailbox_uids(account_.id, mailbox); }
    std::int64_t count(const std::string& sql) { return store_pool(store_).acquire()->query_int64(sql).value_or(-1); }
    std::vector<std::string> received_with(std::string_view text) {
        std::vector<std::string> out;
        for (const auto& line : fake_.received())
            if (line.find(text) != std::string::npos) {
                auto command = line.substr(line.find(' ') + 1);
                while (!command.empty() && (command.back() == '\n' || command.back() == '\r')) command.pop_back();
                out.push_back(command);
            }
        return out;
    }
    // A stored row under `mailbox`, as an earlier run would have left it.
    void stored_row(const std::string& mailbox, std::uint32_t uid) {
        MailSummary m;
        m.id = stable_message_id(account_.id, mailbox, uid);
        m.account_id = account_.id.to_string();
        m.mailbox = mailbox;
        m.uid = uid;
        m.thread_id = m.id;
        m.from_address = "old@example.com";
        m.content_state = "headers_only";
        store_.upsert_catalog_messages({m});
    }
    // The first LIST is answered with `untagged` and the tagged OK; later ones as the fake does.
    void answer_first_list_with(std::string untagged) {
        auto lists = std::make_shared<std::atomic<int>>(0);
        fake_.set_interceptor([lists, untagged](FakeImapSession& s, const FakeCommand& c) {
            if (c.verb != "LIST" || (*lists)++ > 0) return false;
            s.send(untagged + c.tag + " OK List completed\r\n");
            return true;
        });
    }
    // A store and service of their own on the same fake server, for one case of a table.
    struct OwnStore {
        TempDir dir{"pelso-sync-case"};
        Store store = Store::open(dir.path() / "pelso.db");
        mail::MailService service{store};
    };
    std::unique_ptr<OwnStore> own_store() {
        auto out = std::make_unique<OwnStore>();
        out->store.save_account(account_);
        out->service.credentials().set_password(account_, "secret");
        out->service.set_imap_options(fake_.connect_options(std::chrono::seconds(2)));
        return out;
    }
    void with_account(const std::function<void(FakeAccount&)>& change) {
        std::lock_guard lock(fake_.mutex());
        change(fake_.account());
    }

    FakeImapServer fake_;
    TempDir dir_{"pelso-sync-faults"};
    Store store_;
    Account account_;
    mail::MailService service_;
};

TEST_F(SyncFaults, ASelectRefusedWithCondstoreIsSentPlainlyOnceAndTheQuickPathIsNotTaken) {
    fake_.set_interceptor([](FakeImapSession& s, const FakeCommand& c) {
        if (c.verb != "SELECT" || c.args.find("(CONDSTORE)") == std::string::npos) return false;
        s.send(c.tag + " BAD CONDSTORE parameter not supported\r\n");
        return true;
    });
    auto result = sync();
    EXPECT_EQ(result.synced_count, 3u);
    EXPECT_EQ(uids("INBOX"), (Uids{1, 2}));
    auto inbox_selects = received_with("SELECT \"INBOX\"");
    EXPECT_THAT(inbox_selects, ElementsAre("SELECT \"INBOX\" (CONDSTORE)", "SELECT \"INBOX\"", "SELECT \"INBOX\"",
                                           "SELECT \"INBOX\""));

    // Unchanged since, but CONDSTORE is off for the mailbox: the snapshot path again, no CHANGEDSINCE.
    sync();
    EXPECT_TRUE(received_with("CHANGEDSINCE").empty());
}

TEST_F(SyncFaults, DownloadsSelectAMailboxAgainOnlyAfterAnotherOne) {
    with_account([](FakeAccount& a) {
        a.find("INBOX")->messages.push_back(message(3));
        a.find("INBOX")->messages.push_back(message(4));
        a.find("Archive")->messages.push_back(message(2));
    });
    auto result = sync(false, 1);
    EXPECT_EQ(result.synced_count, 6u);
    std::vector<std::string> selects;
    for (const auto& command : received_with("SELECT \""))
        selects.push_back(command.substr(0, command.find(" (")));
    ASSERT_EQ(selects.size(), 17u);
    // After the six of the selection pass: batches of one alternate INBOX and Archive while both have
    // UIDs left; the last two INBOX batches share one SELECT. Then the six of the finalisation.
    EXPECT_THAT(std::vector<std::string>(selects.begin() + 6, selects.begin() + 11),
                ElementsAre("SELECT \"INBOX\"", "SELECT \"Archive\"", "SELECT \"INBOX\"", "SELECT \"Archive\"",
                            "SELECT \"INBOX\""));
}

TEST_F(SyncFaults, WithoutCondstoreNoSelectCarriesTheParameter) {
    with_account([](FakeAccount& a) { a.capabilities = "IMAP4rev1 IDLE UIDPLUS MOVE SPECIAL-USE"; });
    sync();
    sync();
    EXPECT_TRUE(received_with("(CONDSTORE)").empty());
    EXPECT_TRUE(received_with("CHANGEDSINCE").empty());
    EXPECT_EQ(uids("INBOX"), (Uids{1, 2}));
}

TEST_F(SyncFaults, ARefusedChangedSinceFetchSendsTheMailboxToTheSnapshotPathInTheSameRun) {
    sync();
    with_account([](FakeAccount& a) {
        auto* inbox = a.find("INBOX");
        inbox->messages[0].flags = {"\\Flagged"};
        inbox->messages[0].modseq = 5;
        inbox->highest_modseq = 5;
    });
    fake_.set_interceptor([](FakeImapSession& s, const FakeCommand& c) {
        if (c.verb != "FETCH" || c.args.find("CHANGEDSINCE") == std::string::npos) return false;
        s.send(c.tag + " BAD CHANGEDSINCE not supported here\r\n");
        return true;
    });
    auto result = sync();
    EXPECT_EQ(result.synced_count, 0u);
    EXPECT_FALSE(received_with("CHANGEDSINCE").empty());
    EXPECT_TRUE(store_.message(stable_message_id(account_.id, "INBOX", 1))->is_flagged);
}

TEST_F(SyncFaults, TheQuickPathAppliesTheDeltaAndRecordsTheNewModseq) {
    sync();
    with_account([](FakeAccount& a) {
        auto* inbox = a.find("INBOX");
        inbox->messages[1].flags = {};
        inbox->messages[1].modseq = 9;
        inbox->highest_modseq = 9;
    });
    auto result = sync();
    EXPECT_EQ(result.synced_count, 0u);
    EXPECT_FALSE(store_.message(stable_message_id(account_.id, "INBOX", 2))->is_read);
    EXPECT_EQ(store_.mailbox_catalog_state(account_.id, "INBOX")->highest_modseq, "9");
    EXPECT_THAT(received_with("FETCH 1:2 "), ElementsAre("FETCH 1:2 (UID FLAGS)", "FETCH 1:2 (UID FLAGS MODSEQ) (CHANGEDSINCE 1)"));
}

TEST_F(SyncFaults, ARefusedListIsToleratedInASyncButFailsARebuild) {
    stored_row("Archive::Old", 4);
    fake_.set_interceptor([](FakeImapSession& s, const FakeCommand& c) {
        if (c.verb != "LIST") return false;
        s.send(c.tag + " NO LIST unavailable\r\n");
        return true;
    });
    sync();
    EXPECT_EQ(uids("Archive::Old"), (Uids{4}));  // nothing is pruned without a complete LIST
    EXPECT_EQ(uids("Archive"), (Uids{1}));

    auto error = sync_error(true);
    EXPECT_THAT(error, HasSubstr("cannot replace mailbox families because LIST discovery failed: IMAP command failed:"));

    fake_.set_interceptor({});
    sync();
    EXPECT_TRUE(uids("Archive::Old").empty());
}

// A LIST reply the framing cannot read (here a name that is not UTF-8; also a line over its budget)
// leaves its rest on the connection: the session is not reused, or SELECT INBOX would read that rest.
TEST_F(SyncFaults, AListTheFramingCannotReadIsFollowedByANewConnection) {
    answer_first_list_with("* LIST (\\HasNoChildren) \".\" INBOX\r\n* LIST () \".\" \"Caf\xe9\"\r\n"
                           "* LIST (\\Archive) \".\" Archive\r\n");
    sync();
    EXPECT_EQ(received_with("LOGIN").size(), 2u);
    EXPECT_EQ(uids("INBOX"), (Uids{1, 2}));
    EXPECT_EQ(uids("Archive"), (Uids{1}));
}

// Two names that are not UTF-8, one the first line of the reply and one after a special-use mailbox:
// the rest of the reply is never read as the answer to a later command.
TEST_F(SyncFaults, TwoMailboxNamesThatAreNotUtf8DoNotDesynchroniseTheSession) {
    answer_first_list_with("* LIST () \".\" \"Bo\xee" "te\"\r\n* LIST (\\HasNoChildren) \".\" INBOX\r\n"
                           "* LIST (\\Archive) \".\" Archive\r\n* LIST () \".\" \"Caf\xe9\"\r\n"
                           "* LIST (\\Sent) \".\" Sent\r\n");
    sync();
    EXPECT_EQ(received_with("LOGIN").size(), 2u);
    EXPECT_EQ(uids("INBOX"), (Uids{1, 2}));
    EXPECT_EQ(uids("Archive"), (Uids{1}));
    // The next run reads a well-formed LIST on one connection.
    sync();
    EXPECT_EQ(received_with("LOGIN").size(), 3u);
    EXPECT_EQ(uids("INBOX"), (Uids{1, 2}));
}

// 10,000 mailboxes make a reply far past an ordinary response's line and byte budgets; it is read
// whole on one connection, so special-use discovery and pruning work (a stored Archive key the server
// no longer lists is pruned only after a complete LIST).
TEST_F(SyncFaults, AListOfTenThousandMailboxesIsReadWhole) {
    fake_.set_interceptor([](FakeImapSession& s, const FakeCommand& c) {
        if (c.verb != "LIST") return false;
        std::string reply = "* LIST (\\HasNoChildren) \".\" INBOX\r\n";
        for (int i = 0; i < 10'000; ++i)
            reply += "* LIST (\\HasNoChildren) \".\" \"Customers.Correspondence with customer " +
                     std::to_string(100000 + i) + " about orders and deliveries\"\r\n";
        reply += "* LIST (\\Archive) \".\" Archive\r\n* LIST (\\Sent) \".\" Sent\r\n";
        s.send(reply + c.tag + " OK List completed\r\n");
        return true;
    });
    stored_row("Archive::Gone", 4);
    sync();
    EXPECT_EQ(received_with("LOGIN").size(), 1u);
    EXPECT_EQ(uids("INBOX"), (Uids{1, 2}));
    EXPECT_EQ(uids("Archive"), (Uids{1}));
    EXPECT_TRUE(uids("Archive::Gone").empty());
}

// A special-use name from LIST that no command can carry (NUL, CR, LF) skips that mailbox only.
TEST_F(SyncFaults, AMailboxNameNoCommandCanCarryIsSkipped) {
    fake_.set_interceptor([](FakeImapSession& s, const FakeCommand& c) {
        if (c.verb != "LIST") return false;
        s.send(std::string("* LIST () \".\" INBOX\r\n* LIST (\\Archive) \".\" \"Arch") + '\0' +
               "ive\"\r\n* LIST (\\Sent) \".\" Sent\r\n" + c.tag + " OK List completed\r\n");
        return true;
    });
    stored_row("Archive", 9);
    sync();
    EXPECT_EQ(uids("INBOX"), (Uids{1, 2}));
    EXPECT_EQ(uids("Archive"), (Uids{9}));  // not pruned: its family was not seen
    EXPECT_THAT(received_with("SELECT"), ::testing::Not(::testing::Contains(HasSubstr("Arch"))));
    EXPECT_THAT(sync_error(true), HasSubstr("cannot select mailbox Archive::Arch"));
}

// Another run of the same mailbox emptied the shared snapshot generation while this one read its
// pages: that is what the error says, not that the server repeated a UID.
TEST_F(SyncFaults, AGenerationEmptiedByAnotherRunIsNotBlamedOnTheServer) {
    with_account([](FakeAccount& a) {
        for (std::uint32_t uid = 3; uid <= 501; ++uid) a.mailboxes[0].messages.push_back(message(uid));
    });
    fake_.set_interceptor([this](FakeImapSession&, const FakeCommand& c) {
        if (c.raw.find("FETCH 1:1 (UID FLAGS)") == std::string::npos) return false;
        // The second page: the first is staged while it is fetched, so wait for that before emptying
        // this mailbox's generation (only INBOX's: other mailboxes may be mid-run on other sessions).
        const std::string inbox_items = "SELECT COUNT(*) FROM mailbox_snapshot_items WHERE mailbox = 'INBOX'";
        for (int i = 0; i < 500 && count(inbox_items) == 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        store_pool(store_).acquire()->exec("DELETE FROM mailbox_snapshot_items WHERE mailbox = 'INBOX'");
        return false;
    });
    auto error = sync_error();
    EXPECT_THAT(error, HasSubstr("another synchronisation of this mailbox is running"));
    EXPECT_THAT(error, ::testing::Not(HasSubstr("repeated a UID")));
}

// The inventory's fetches do not wait for the store: while the store is held by someone else, the next
// page is still asked for, and the pages gathered meanwhile are staged once it is free. The mailbox
// ends with every UID and the server's flags, and no staged row is left behind.
TEST_F(SyncFaults, InventoryPagesAreFetchedWhileTheStoreIsBusyAndStagedAfterIt) {
    with_account([](FakeAccount& a) {
        for (std::uint32_t uid = 3; uid <= 1701; ++uid)
            a.mailboxes[0].messages.push_back(message(uid, uid % 3 == 0 ? std::vector<std::string>{"\\Flagged"}
                                                                        : std::vector<std::string>{}));
    });
    struct Hold {
        std::mutex mutex;
        int pages = 0;
        std::optional<db::Pool::Lease> store;
        bool fetched_while_held = false;
    };
    auto hold = std::make_shared<Hold>();
    fake_.set_interceptor([this, hold](FakeImapSession&, const FakeCommand& c) {
        if (c.raw.find("(UID FLAGS)") == std::string::npos) return false;
        std::lock_guard lock(hold->mutex);
        // INBOX's four pages come first. The second is answered with the store held, so its staging
        // waits; the third and the fourth must be asked for all the same.
        const int page = ++hold->pages;
        if (page == 2) hold->store.emplace(store_pool(store_).acquire());
        if (page == 4) {
            hold->fetched_while_held = hold->store.has_value();
            hold->store.reset();
        }
        return false;
    });
    auto result = sync();
    {
        std::lock_guard lock(hold->mutex);
        hold->store.reset();
        EXPECT_TRUE(hold->fetched_while_held);
    }
    EXPECT_EQ(result.synced_count, 1702u);
    Uids expected;
    for (std::uint32_t uid = 1; uid <= 1701; ++uid) expected.insert(uid);
    EXPECT_EQ(uids("INBOX"), expected);
    EXPECT_EQ(count("SELECT COUNT(*) FROM messages WHERE mailbox = 'INBOX' AND is_flagged = 1"), 1701 / 3);
    EXPECT_EQ(count("SELECT COUNT(*) FROM messages WHERE mailbox = 'INBOX' AND is_read = 1"), 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM mailbox_snapshot_items"), 0);
}

TEST_F(SyncFaults, AnUnselectableInboxFailsTheRun) {
    with_account([](FakeAccount& a) { a.mailboxes.erase(a.mailboxes.begin()); });
    EXPECT_THAT(sync_error(), HasSubstr("IMAP server does not expose an inbox: IMAP command failed:"));
    EXPECT_THAT(sync_error(true), HasSubstr("IMAP server does not expose an inbox"));
}

TEST_F(SyncFaults, AMissingSpamMailboxIsLeftAloneInASyncAndPrunedInARebuild) {
    with_account([](FakeAccount& a) {
        a.mailboxes.erase(std::remove_if(a.mailboxes.begin(), a.mailboxes.end(),
                                         [](const FakeMailbox& b) { return b.name == "Junk"; }),
                          a.mailboxes.end());
    });
    stored_row("Spam", 7);
    sync();
    EXPECT_EQ(uids("Spam"), (Uids{7}));
    EXPECT_FALSE(store_.mailbox_catalog_state(account_.id, "Spam"));

    sync(true);  // [NONEXISTENT]: skipped, and the family is replaced by what exists of it: nothing
    EXPECT_TRUE(uids("Spam").empty());
}

// A spam mailbox the server does not mark, listed in another letter case than the settings' "Junk" or
// beside a name that is no mailbox: sync stores its mail and Mark as Spam moves into it, under the server's
// own name. The fake, like most servers, compares names with case and answers [TRYCREATE] to any other.
TEST_F(SyncFaults, AnUnmarkedSpamMailboxIsSyncedAndMovedIntoAsTheServerListsIt) {
    struct Case {
        const char* what;
        std::vector<FakeMailbox> spam;  // in place of the marked Junk
        std::string server_name;        // where the spam lives and a move must land
    };
    const Case cases[] = {
        {"listed only in capitals", {mailbox("JUNK", {}, {message(5)})}, "JUNK"},
        {"a parent of that name beside the real one inside INBOX",
         {mailbox("Junk", {"\\Noselect", "\\HasChildren"}, {}), mailbox("Junk/Old", {}, {}),
          mailbox("INBOX/Junk", {}, {message(5)})},
         "INBOX/Junk"},
        {"a name that is no mailbox beside a real Spam",
         {mailbox("Junk", {"\\NonExistent"}, {}), mailbox("Spam", {}, {message(5)})}, "Spam"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto own = own_store();
        Store& store = own->store;
        mail::MailService& service = own->service;
        with_account([&](FakeAccount& a) {
            a.mailboxes = {mailbox("INBOX", {}, {message(1), message(2)}), mailbox("Sent", {"\\Sent"}, {}),
                           mailbox("Drafts", {"\\Drafts"}, {}), mailbox("Archive", {"\\Archive"}, {}),
                           mailbox("Trash", {"\\Trash"}, {})};
            a.mailboxes.insert(a.mailboxes.end(), c.spam.begin(), c.spam.end());
        });
        run(sync_session(service, account_, false, 50));
        const std::string key = "Spam::" + c.server_name;
        EXPECT_EQ(store.mailbox_uids(account_.id, key), (Uids{5}));
        ASSERT_TRUE(store.mailbox_catalog_state(account_.id, key));
        EXPECT_EQ(store.mailbox_catalog_state(account_.id, key)->remote_name, c.server_name);

        const mail::MailboxActionOutcome moved = run(service.apply_action(account_, "INBOX", 2, imap::MailboxAction::Spam));
        EXPECT_EQ(moved.destination_mailbox, key);
        std::lock_guard lock(fake_.mutex());
        const FakeMailbox* spam = fake_.account().find(c.server_name);
        ASSERT_NE(spam, nullptr);
        EXPECT_EQ(spam->messages.size(), 2u);
        EXPECT_EQ(fake_.account().find("INBOX")->messages.size(), 1u);
    }
    EXPECT_THAT(received_with("UID MOVE"), ElementsAre("UID MOVE 2 \"JUNK\"", "UID MOVE 2 \"INBOX/Junk\"",
                                                       "UID MOVE 2 \"Spam\""));
}

TEST_F(SyncFaults, AnUnreadableMessageIsRecordedAndTheOrdinaryGenerationsDiscarded) {
    with_account([](FakeAccount& a) {
        auto broken = message(3);
        broken.header = "From: Ann <ann@example.com>\r\nSubject: no date\r\n\r\n";
        broken.internal_date = "not a date";
        a.find("INBOX")->messages.push_back(broken);
    });
    ::testing::internal::CaptureStderr();
    auto error = sync_error();
    auto err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(error, "IMAP metadata remained incomplete for UIDs [3]");
    EXPECT_THAT(err, HasSubstr("Pelso rejected INBOX UID 3 before persistence: message has no valid Date header"));
    EXPECT_EQ(uids("INBOX"), (Uids{1, 2}));  // the others were written
    EXPECT_EQ(count("SELECT COUNT(*) FROM mailbox_snapshot_generations"), 0);
    EXPECT_EQ(store_.mailbox_sync_failure_uids(account_.id, "INBOX"), std::vector<std::uint32_t>{3});
    EXPECT_FALSE(store_.mailbox_catalog_state(account_.id, "INBOX"));

    // Fixed on the server: retried alone, and its failure cleared.
    with_account([](FakeAccount& a) { a.find("INBOX")->messages[2].internal_date = "01-Jan-2024 10:00:00 +0000"; });
    auto result = sync();
    EXPECT_EQ(result.synced_count, 1u);
    EXPECT_TRUE(store_.mailbox_sync_failure_uids(account_.id, "INBOX").empty());
    // The first run fetched it in a batch with the others; the retry fetched it alone, its metadata and
    // first bytes in one command.
    EXPECT_THAT(received_with("UID FETCH 3 ("), ::testing::SizeIs(1));
}

TEST_F(SyncFaults, ARebuildFetchesARecordedFailureAlone) {
    with_account([](FakeAccount& a) {
        auto broken = message(3);
        broken.internal_date = "not a date";
        broken.header = "From: Ann <ann@example.com>\r\nSubject: no date\r\n\r\n";
        a.find("INBOX")->messages.push_back(broken);
    });
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(sync_error(), "IMAP metadata remained incomplete for UIDs [3]");
    ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(received_with("UID FETCH 3 (FLAGS").empty());  // fetched in one batch with 1 and 2

    with_account([](FakeAccount& a) { a.find("INBOX")->messages[2].internal_date = "01-Jan-2024 10:00:00 +0000"; });
    sync(true);
    EXPECT_THAT(received_with("UID FETCH 3 (FLAGS"), ::testing::SizeIs(1));
    EXPECT_EQ(uids("INBOX"), (Uids{1, 2, 3}));
    EXPECT_TRUE(store_.mailbox_sync_failure_uids(account_.id, "INBOX").empty());
}

TEST_F(SyncFaults, FailedUidsAreListedInTheOrderTheyFailed) {
    with_account([](FakeAccount& a) {
        a.find("Archive")->messages.clear();
        auto broken = message(3);
        broken.internal_date = "not a date";
        broken.header = "From: Ann <ann@example.com>\r\nSubject: no date\r\n\r\n";
        a.find("INBOX")->messages.push_back(broken);
    });
    fake_.set_interceptor([](FakeImapSession& s, const FakeCommand& c) {
        if (c.verb != "UID FETCH" || !c.args.starts_with("2 (FLAGS")) return false;
        s.send(c.tag + " NO message 2 is unavailable\r\n");
        return true;
    });
    // Batches of one, newest first: 3 is rejected by the parser before 2 is refused by the server.
    ::testing::internal::CaptureStderr();
    auto error = run_error(sync_session(service_, account_, false, 1));
    ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(error, "IMAP metadata remained incomplete for UIDs [3, 2]");
    EXPECT_EQ(uids("INBOX"), (Uids{1}));
}

// A message's metadata and first bytes come in one command. What that command cannot settle goes the
// separate way: a refusal is still recorded at the stage it belongs to, and a partial body longer than
// asked for still ends the run.
TEST_F(SyncFaults, WhatTheCombinedFetchCannotSettleIsFetchedTheSeparateWay) {
    // Message 2's first bytes are refused, whichever command asks for them.
    fake_.set_interceptor([](FakeImapSession& s, const FakeCommand& c) {
        if (c.verb != "UID FETCH" || c.args.find("BODY.PEEK[]<0.8192>") == std::string::npos) return false;
        auto uids = expand_set(c.args.substr(0, c.args.find(' ')), 0);
        if (std::find(uids.begin(), uids.end(), 2u) == uids.end()) return false;
        s.send(c.tag + " NO message 2 has no body\r\n");
        return true;
    });
    EXPECT_EQ(sync_error(), "IMAP metadata remained incomplete for UIDs [2]");
    EXPECT_EQ(uids("INBOX"), (Uids{1}));
    EXPECT_EQ(count("SELECT COUNT(*) FROM mailbox_sync_failures WHERE uid = 2 AND stage = 'snippet' AND "
                    "error LIKE 'IMAP command failed: % NO message 2 has no body'"),
              1);
    // Refused together, then alone; then its metadata alone, and its first bytes alone.
    EXPECT_THAT(received_with("UID FETCH 2 ("), ElementsAre(HasSubstr("BODY.PEEK[]<0.8192>"), Not(HasSubstr("<0.8192>")),
                                                            "UID FETCH 2 (BODY.PEEK[]<0.8192>)"));
}

// A server that answers a message's first 8 KiB with more (the fake sends the whole message, every time)
// gets that message kept with its headers and no preview; the rest of the batch and every later run go
// on, so a deletion on the server and new mail still arrive. Whichever fetch asks for the bytes: the one
// that comes with the metadata, or the one alone (after the combined command was refused).
TEST_F(SyncFaults, AnAnswerLongerThanAskedForKeepsItsMessageWithoutAPreview) {
    for (const bool combined : {true, false}) {
        SCOPED_TRACE(combined ? "fetched with the metadata" : "fetched alone");
        auto own = own_store();
        Store& store = own->store;
        mail::MailService& service = own->service;
        with_account([](FakeAccount& a) {
            auto inbox = a.find("INBOX");
            inbox->messages = {message(1), message(2), message(3)};
            inbox->messages[1].body = std::string(10000, 'x') + "\r\n";
        });
        fake_.set_interceptor([combined](FakeImapSession& s, const FakeCommand& c) {
            if (combined || c.verb != "UID FETCH" || c.args.find("BODY.PEEK[]<0.8192>") == std::string::npos ||
                c.args.find("FLAGS") == std::string::npos)
                return false;
            s.send(c.tag + " NO not together\r\n");
            return true;
        });
        run(sync_session(service, account_, false, 50));
        EXPECT_EQ(store.mailbox_uids(account_.id, "INBOX"), (Uids{1, 2, 3}));
        EXPECT_EQ(store.message(stable_message_id(account_.id, "INBOX", 2))->snippet, "");
        EXPECT_EQ(store.message(stable_message_id(account_.id, "INBOX", 3))->snippet, "Hello 3");
        EXPECT_TRUE(store.mailbox_sync_failure_uids(account_.id, "INBOX").empty());
        // Asked for alone, the answer breaks the budget before its bytes are read, and the message is
        // asked for once more on its own.
        EXPECT_EQ(received_with("UID FETCH 2 (BODY.PEEK[]<0.8192>)").size(), combined ? 0u : 1u);

        with_account([](FakeAccount& a) {
            auto inbox = a.find("INBOX");
            inbox->messages.erase(inbox->messages.begin());
            inbox->messages.push_back(message(4, {}, 2));
            inbox->highest_modseq = 2;
        });
        run(sync_session(service, account_, false, 50));
        EXPECT_EQ(store.mailbox_uids(account_.id, "INBOX"), (Uids{2, 3, 4}));
    }
}

TEST_F(SyncFaults, AMailboxThatChangesBeforeItsFinalizationIsDiscarded) {
    std::atomic<int> inbox_selects{0};
    fake_.set_interceptor([&](FakeImapSession& s, const FakeCommand& c) {
        if (c.verb != "SELECT" || c.args.find("INBOX") == std::string::npos) return false;
        // The download SELECT is the second; the third, at finalisation, finds a new UIDNEXT.
        if (++inbox_selects != 3) return false;
        s.send("* 2 EXISTS\r\n* OK [UIDVALIDITY 1] ok\r\n* OK [UIDNEXT 9] ok\r\n" + c.tag + " OK done\r\n");
        return true;
    });
    EXPECT_THAT(sync_error(), HasSubstr("IMAP mailbox membership was not stable at finalization: "));
    EXPECT_EQ(count("SELECT COUNT(*) FROM mailbox_snapshot_generations"), 0);
    EXPECT_FALSE(store_.mailbox_catalog_state(account_.id, "Archive"));  // later mailboxes were not applied
}

TEST_F(SyncFaults, InboxHeadersAbortOnATimedOutFetchAndKeepWhatWasParsed) {
    with_account([](FakeAccount& a) { a.find("INBOX")->messages.push_back(message(3)); });
    fake_.set_interceptor([](FakeImapSession&, const FakeCommand& c) {
        return c.verb == "UID FETCH" && c.args.starts_with("3 ");  // never answered
    });
    auto error = run_error(headers_session(service_, account_, 10));
    EXPECT_EQ(error, "could not fetch INBOX UID 3: IMAP command timed out");
    EXPECT_EQ(uids("INBOX"), (Uids{1, 2}));
    EXPECT_EQ(store_.mailbox_sync_failure_uids(account_.id, "INBOX"), std::vector<std::uint32_t>{3});
    EXPECT_EQ(count("SELECT COUNT(*) FROM mailbox_snapshot_generations"), 0);
}

TEST_F(SyncFaults, InboxHeadersFailWhenTheInboxMovesBetweenTheirSelects) {
    std::atomic<int> selects{0};
    fake_.set_interceptor([&](FakeImapSession& s, const FakeCommand& c) {
        if (c.verb != "SELECT" || ++selects != 2) return false;
        s.send("* 2 EXISTS\r\n* OK [UIDVALIDITY 1] ok\r\n* OK [UIDNEXT 7] ok\r\n" + c.tag + " OK done\r\n");
        return true;
    });
    auto error = run_error(headers_session(service_, account_, 10));
    EXPECT_THAT(error, HasSubstr("IMAP inbox membership was not stable: "));
    EXPECT_EQ(count("SELECT COUNT(*) FROM mailbox_snapshot_generations"), 0);
    EXPECT_EQ(uids("INBOX"), (Uids{1, 2}));  // saved before the check
}

class GmailSyncFaults : public SyncFaults {
protected:
    GmailSyncFaults() : SyncFaults("gmail") {
        auto labelled = [](std::uint32_t uid, std::vector<std::string> labels) {
            auto m = message(uid);
            m.gmail_labels = std::move(labels);
            return m;
        };
        fake_.account().capabilities += " X-GM-EXT-1";
        fake_.account().mailboxes = {
            mailbox("INBOX", {}, {message(1)}),
            mailbox("[Gmail]/All Mail", {"\\All"},
                    {labelled(1, {"\\Inbox"}), labelled(2, {"\\Important", "\"Work stuff\""}),
                     labelled(3, {"\"Receipts\""}), labelled(4, {"\\Sent"})}),
        };
    }
};

TEST_F(GmailSyncFaults, AllMailKeepsOnlyArchivedMessages) {
    sync();
    // 1 is still in the inbox and 4 is a sent message; 2 and 3 carry only other labels.
    EXPECT_EQ(uids("Archive"), (Uids{2, 3}));
    EXPECT_EQ(store_.mailbox_catalog_state(account_.id, "Archive")->remote_name, "[Gmail]/All Mail");
}

}  // namespace

// A batch larger than one parsing chunk is parsed by several tasks at once: every good message is stored,
// and the failures of different chunks are reported in the batch's own order, run after run.
TEST_F(SyncFaults, ABatchParsedInChunksStoresAndReportsAsOnePass) {
    constexpr std::uint32_t kMessages = 160;
    with_account([](FakeAccount& a) {
        auto& inbox = a.find("INBOX")->messages;
        inbox.clear();
        for (std::uint32_t uid = 1; uid <= kMessages; ++uid) {
            auto m = message(uid);
            if (uid == 7 || uid == 140) {
                m.header = "From: Ann <ann@example.com>\r\nSubject: no date\r\n\r\n";
                m.internal_date = "not a date";
            }
            inbox.push_back(m);
        }
    });
    ::testing::internal::CaptureStderr();
    auto error = run_error(sync_session(service_, account_, false, kMessages));
    ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(error, "IMAP metadata remained incomplete for UIDs [140, 7]");
    auto stored = uids("INBOX");
    EXPECT_EQ(stored.size(), kMessages - 2);
    EXPECT_FALSE(stored.contains(7));
    EXPECT_FALSE(stored.contains(140));
    EXPECT_EQ(store_.mailbox_sync_failure_uids(account_.id, "INBOX"), (std::vector<std::uint32_t>{140, 7}));
}
