// Remote search against a private Dovecot (text search of bodies the catalogue does not index, storing
// of new hits, limits and families) and the Gmail X-GM-RAW path against the scripted fake server.

#include "sync_fixture.hpp"

#include "pelso/provider/provider.hpp"
#include "support/async_run.hpp"
#include "support/fake_imap_server.hpp"
#include "support/temp_dir.hpp"
#include "storage/store_internal.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <memory>

using namespace pelso;
using pelso::test::run;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

namespace {

// Replaces everything from the first "Body of test message" to the end of the generated message
// with the given body and a CRLF, so the made message must contain that phrase; otherwise find
// yields npos and replace throws std::out_of_range.
std::string message_with_body(std::size_t index, const std::string& body) {
    std::string raw = test::make_test_message(index);
    raw.replace(raw.find("Body of test message"), std::string::npos, body + "\r\n");
    return raw;
}

// Helpers over the fixture's service_ and account_; hits are stored by the search itself, so row()
// can check afterwards what a search wrote.
class RemoteSearch : public test::SyncFixture {
protected:
    // With no family and the default limit, search_remote reaches every mailbox: one INBOX hit
    // plus five Archive hits give six, as the limit test shows.
    std::vector<MailSummary> search(std::string query, std::optional<std::string> family = std::nullopt,
                                    std::size_t limit = 50) {
        return run(service_.search_remote(account_, std::move(query), std::move(family), limit));
    }
    // Keeps the order of the hits, so ElementsAre checks the highest-UID-first ordering as well as
    // membership.
    std::vector<std::string> ids(const std::vector<MailSummary>& messages) {
        std::vector<std::string> out;
        for (const auto& m : messages) out.push_back(m.id);
        return out;
    }
    // The same key that search hits carry in MailSummary::id and that row() and store_.message()
    // look up.
    std::string id(const std::string& mailbox, std::uint32_t uid) { return stable_message_id(account_.id, mailbox, uid); }
};

// load("INBOX", 3) takes UIDs 1 to 3, so the appended newsletter is UID 4; about 400 lines of
// filler, roughly 19 KB, put the word far past any snippet.
TEST_F(RemoteSearch, ABodyWordTheCatalogDoesNotIndexIsFoundOnTheServerAndTheHitIsStored) {
    load("INBOX", 3);
    // Far past the first bytes a snippet is made of.
    std::string filler;
    for (int i = 0; i < 400; ++i) filler += "Nothing to see in this line of the newsletter.\r\n";
    server_.append_message("INBOX", message_with_body(40, filler + "Your parcel zanzibarquill is on its way."));
    sync();
    // The catalogue keeps headers and snippets only: the body word is not found locally.
    SearchQuery local;
    local.text = "zanzibarquill";
    EXPECT_TRUE(store_.search(local).empty());

    // Appended after the sync, so only the remote search can bring this row into the store.
    std::uint32_t fresh = server_.append_message("INBOX", message_with_body(41, "Second zanzibarquill notice."));
    ASSERT_FALSE(row("INBOX", fresh));

    // The surrounding spaces do not stop the match, so the query reaches the server trimmed or at
    // least still matching.
    auto hits = search("  zanzibarquill ");
    ASSERT_EQ(hits.size(), 2u);
    EXPECT_EQ(hits[0].id, id("INBOX", fresh));  // highest UID first
    EXPECT_EQ(hits[1].id, id("INBOX", 4));
    EXPECT_EQ(hits[0].subject, "Test message 41");
    // A hit that was not in the store is written from its headers, not its full content.
    EXPECT_EQ(hits[0].content_state, "headers_only");
    EXPECT_THAT(hits[0].snippet, HasSubstr("Second zanzibarquill notice."));
    // UID 4's snippet comes from the start of its filler, so the word is not in it.
    EXPECT_EQ(hits[1].snippet.find("zanzibarquill"), std::string::npos);

    auto stored = row("INBOX", fresh);
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->subject, "Test message 41");

    // A stored hit comes back as it is stored.
    store_pool(store_).acquire()->exec("UPDATE messages SET snippet = 'kept as stored' WHERE id = '" + id("INBOX", fresh) + "'");
    // After the snippet is rewritten in the database, the hit is returned from the stored row
    // rather than rebuilt from the server.
    auto again = search("zanzibarquill");
    ASSERT_EQ(again.size(), 2u);
    EXPECT_EQ(again[0].snippet, "kept as stored");
}

TEST_F(RemoteSearch, TheLimitStopsTheSearchAndAFamilyChoosesTheMailboxes) {
    // No sync runs in this test: the five INBOX messages are UIDs 1 to 5 and are known only to the
    // server until a search stores them.
    for (std::size_t i = 0; i < 5; ++i) server_.append_message("INBOX", message_with_body(i, "quorvex item"));
    server_.create_mailbox("Archive");
    std::uint32_t archived = server_.append_message("Archive", message_with_body(9, "archived quorvex"));

    // With a limit of 3 the search takes INBOX's three highest UIDs and stops before it reaches
    // Archive.
    EXPECT_THAT(ids(search("quorvex", std::nullopt, 3)), ElementsAre(id("INBOX", 5), id("INBOX", 4), id("INBOX", 3)));
    EXPECT_FALSE(row("Archive", archived));  // the Archive was never searched

    EXPECT_THAT(ids(search("quorvex", "Archive")), ElementsAre(id("Archive", archived)));
    // Drafts holds no matching mail, so that family returns nothing.
    EXPECT_TRUE(search("quorvex", "Drafts").empty());
    EXPECT_EQ(search("quorvex").size(), 6u);
}

TEST_F(RemoteSearch, QuotesAndBackslashesReachTheServerInsideOneString) {
    // Only this body holds the quotes and the backslash; if the query were split or unescaped,
    // message 2's plain "yes" could match too.
    server_.append_message("INBOX", message_with_body(1, R"(he said "yes\no" twice)"));
    server_.append_message("INBOX", message_with_body(2, "he said yes"));
    auto hits = search(R"("yes\no")");
    ASSERT_EQ(hits.size(), 1u);
    EXPECT_EQ(hits[0].subject, "Test message 1");
}

// One hit too large for its budget is skipped and named; the search goes on over a new session.
TEST_F(RemoteSearch, AHitTooLargeForItsBudgetIsSkippedAndNamed) {
    // The hits skip the middle UID while the search still returns the UIDs on both sides of it.
    const auto before = server_.append_message("INBOX", message_with_body(1, "quokkaparcel one"));
    const auto huge = server_.append_message("INBOX", test::message_with_huge_header(2));
    const auto after = server_.append_message("INBOX", message_with_body(3, "quokkaparcel three"));
    // The huge message matches through its header text.
    ::testing::internal::CaptureStderr();
    auto hits = search("example.com");
    const std::string err = ::testing::internal::GetCapturedStderr();
    // The huge message is dropped from the results, and the UIDs that follow and precede it still
    // come back, highest first.
    EXPECT_THAT(ids(hits), ElementsAre(id("INBOX", after), id("INBOX", before)));
    EXPECT_EQ(err, "Pelso remote search skipped INBOX UID " + std::to_string(huge) +
                       ": IMAP response literals exceed the 1 MiB safety limit at UID " + std::to_string(huge) + "\n");
}

// A mailbox renumbered since its sync holds other messages under the stored UIDs: it is skipped, with a
// warning, rather than answered with the stale rows.
TEST_F(RemoteSearch, AMailboxWhoseUidValidityChangedIsSkippedWithAWarning) {
    server_.append_message("INBOX", message_with_body(1, "wombatledger first"));
    // Archive ends up with the loaded message and the appended one; only the appended one holds
    // the word, so the first search finds one hit per mailbox.
    load("Archive", 1);
    server_.append_message("Archive", message_with_body(5, "wombatledger archived"));
    sync();
    ASSERT_EQ(search("wombatledger").size(), 2u);

    server_.change_uid_validity("INBOX");
    ::testing::internal::CaptureStderr();
    auto hits = search("wombatledger");
    const std::string err = ::testing::internal::GetCapturedStderr();
    // INBOX's hit goes once its UIDVALIDITY differs from the stored one, and Archive is still
    // searched.
    ASSERT_EQ(hits.size(), 1u);
    EXPECT_EQ(hits[0].mailbox, "Archive");
    EXPECT_EQ(err, "Pelso remote search skipped INBOX: its UIDVALIDITY changed; sync the account\n");
}

TEST_F(RemoteSearch, ABlankQueryOrALimitOfZeroContactsNoServer) {
    // A wrong password would fail any session that was opened.
    service_.credentials().set_password(account_, "wrong");
    EXPECT_TRUE(search("   ").empty());
    EXPECT_TRUE(search("invoice", std::nullopt, 0).empty());
    try {
        search("invoice");
        FAIL() << "a session was expected to fail";
    } catch (const Error& e) {
        EXPECT_TRUE(e.chain_contains("IMAP authentication rejected")) << e.full_message();
    }
}

// Gmail: X-GM-RAW, falling back to TEXT when the server refuses it.
class GmailRemoteSearch : public ::testing::Test {
protected:
    // store_ reads dir_.path() in its initializer, so dir_ must stay declared before store_;
    // members start in declaration order, not in the order of this list.
    GmailRemoteSearch() : store_(Store::open(dir_.path() / "pelso.db")), service_(store_) {
        AccountDraft draft;
        draft.email = "someone@gmail.com";
        draft.username = "user";
        draft.imap_host = "127.0.0.1";
        draft.imap_port = fake_.port();
        draft.imap_security = Security::Tls;
        account_ = std::move(draft).into_account(*provider::by_id("gmail"));
        store_.save_account(account_);
        service_.credentials().set_password(account_, "secret");
        service_.set_imap_options(fake_.connect_options());

        test::FakeMailbox inbox;
        inbox.name = "INBOX";
        // Three messages, UIDs 1 to 3, whose subjects carry the UID so tests can tell which hit is
        // which.
        for (std::uint32_t uid = 1; uid <= 3; ++uid) {
            test::FakeMessage m;
            m.uid = uid;
            m.header = "From: Shop <shop@example.com>\r\nSubject: Order " + std::to_string(uid) +
                       "\r\nDate: Mon, 1 Jan 2024 10:00:0" + std::to_string(uid) + " +0000\r\n\r\n";
            m.body = "order body " + std::to_string(uid) + "\r\n";
            m.gmail_labels = {"\\Inbox"};
            inbox.messages.push_back(m);
        }
        fake_.account().mailboxes.push_back(inbox);
    }

    // Drops everything up to the first space (the tag), so each entry starts with "UID SEARCH" and
    // keeps its CRLF.
    std::vector<std::string> searches() const {
        std::vector<std::string> out;
        for (const auto& line : fake_.received())
            if (line.find("SEARCH") != std::string::npos) out.push_back(line.substr(line.find(' ') + 1));
        return out;
    }

    test::FakeImapServer fake_;
    test::TempDir dir_{"pelso-gmail-search"};
    Store store_;
    Account account_;
    mail::MailService service_;
};

TEST_F(GmailRemoteSearch, GmailSearchesWithItsOwnSyntax) {
    // Returning false hands every other command to the fake's own handling; anything but X-GM-RAW
    // gets BAD here, so a TEXT fallback would fail the search.
    fake_.set_interceptor([](test::FakeImapSession& s, const test::FakeCommand& c) {
        if (c.verb != "UID SEARCH") return false;
        if (c.args.starts_with("X-GM-RAW ")) s.send("* SEARCH 1 3\r\n" + c.tag + " OK SEARCH completed\r\n");
        else s.send(c.tag + " BAD unexpected\r\n");
        return true;
    });
    auto hits = run(service_.search_remote(account_, "from:shop has:attachment", std::nullopt, 10));
    ASSERT_EQ(hits.size(), 2u);
    // UIDs 3 and 1 are returned highest first.
    EXPECT_EQ(hits[0].subject, "Order 3");
    EXPECT_EQ(hits[1].subject, "Order 1");
    EXPECT_THAT(searches(), ElementsAre("UID SEARCH X-GM-RAW \"from:shop has:attachment\"\r\n"));
    EXPECT_TRUE(store_.message(stable_message_id(account_.id, "INBOX", 3)));
}

TEST_F(GmailRemoteSearch, ARefusedXGmRawFallsBackToTextSearch) {
    fake_.set_interceptor([](test::FakeImapSession& s, const test::FakeCommand& c) {
        if (c.verb != "UID SEARCH") return false;
        // BAD on X-GM-RAW must make the service retry the same query as a TEXT search, which then
        // answers UID 2.
        if (c.args.starts_with("X-GM-RAW ")) s.send(c.tag + " BAD Unknown search key\r\n");
        else s.send("* SEARCH 2\r\n" + c.tag + " OK SEARCH completed\r\n");
        return true;
    });
    auto hits = run(service_.search_remote(account_, "order", std::nullopt, 10));
    ASSERT_EQ(hits.size(), 1u);
    EXPECT_EQ(hits[0].subject, "Order 2");
    EXPECT_THAT(searches(), ElementsAre("UID SEARCH X-GM-RAW \"order\"\r\n", "UID SEARCH TEXT \"order\"\r\n"));
}

// A LIST reply the framing cannot read (a name that is not UTF-8) leaves its rest on the connection,
// where SELECT would take it for its own answer: the search goes on over a new session.
TEST_F(GmailRemoteSearch, AListTheFramingCannotReadIsFollowedByANewSession) {
    // The counter is shared by every copy of the interceptor, so only the first LIST gets the
    // reply whose name holds a byte that is not valid UTF-8 on its own; later LISTs are answered
    // by the fake.
    auto lists = std::make_shared<std::atomic<int>>(0);
    fake_.set_interceptor([lists](test::FakeImapSession& s, const test::FakeCommand& c) {
        if (c.verb == "LIST" && (*lists)++ == 0) {
            s.send("* LIST () \"/\" \"Caf\xe9\"\r\n* LIST (\\HasNoChildren) \"/\" INBOX\r\n" + c.tag +
                   " OK LIST completed\r\n");
            return true;
        }
        if (c.verb != "UID SEARCH") return false;
        s.send("* SEARCH 2\r\n" + c.tag + " OK SEARCH completed\r\n");
        return true;
    });
    auto hits = run(service_.search_remote(account_, "order", std::nullopt, 10));
    ASSERT_EQ(hits.size(), 1u);
    EXPECT_EQ(hits[0].subject, "Order 2");
    std::size_t logins = 0;
    // Two LOGIN commands show that a second session was opened after the unreadable LIST.
    for (const auto& line : fake_.received()) logins += line.find(" LOGIN ") != std::string::npos;
    EXPECT_EQ(logins, 2u);
}

// A server that lists far more hits than the limit takes costs no more commands than the limit needs.
TEST_F(GmailRemoteSearch, AHugeSearchAnswerFetchesOnlyWhatTheLimitNeeds) {
    fake_.set_interceptor([](test::FakeImapSession& s, const test::FakeCommand& c) {
        if (c.verb != "UID SEARCH") return false;
        std::string line = "* SEARCH";
        // One answer with 20000 UIDs; the fake holds only UIDs 1 to 3, so the five highest, 19996
        // to 20000, match no message.
        for (std::uint32_t uid = 1; uid <= 20000; ++uid) line += " " + std::to_string(uid);
        s.send(line + "\r\n" + c.tag + " OK SEARCH completed\r\n");
        return true;
    });
    auto hits = run(service_.search_remote(account_, "order", std::nullopt, 5));
    EXPECT_TRUE(hits.empty());  // none of the five highest UIDs exists
    std::size_t fetches = 0;
    for (const auto& line : fake_.received()) fetches += line.find("UID FETCH") != std::string::npos;
    // The fetches are bounded by the limit, not by the 20000 UIDs in the answer.
    EXPECT_LE(fetches, 10u);
}

TEST_F(GmailRemoteSearch, AMalformedSearchAnswerFailsTheSearch) {
    fake_.set_interceptor([](test::FakeImapSession& s, const test::FakeCommand& c) {
        if (c.verb != "UID SEARCH") return false;
        // The non-numeric token "x7" must fail the whole search rather than be skipped.
        s.send("* SEARCH 2 x7\r\n" + c.tag + " OK SEARCH completed\r\n");
        return true;
    });
    try {
        run(service_.search_remote(account_, "order", std::nullopt, 10));
        FAIL() << "a malformed answer must fail";
    } catch (const Error& e) {
        EXPECT_EQ(e.message(), "IMAP SEARCH returned malformed UID \"x7\"");
    }
}

}  // namespace
