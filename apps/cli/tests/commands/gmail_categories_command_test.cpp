// `sync --refresh-gmail-categories` against a scripted server speaking Gmail's X-GM-LABELS: changed category
// lines are rewritten and their model results become pending, other accounts are skipped or refused, a
// refused mailbox is skipped, a failing FETCH writes nothing.

#include "classify_commands.hpp"
#include "connection_settings.hpp"

#include "pelso/async/runtime.hpp"
#include "pelso/mail/service.hpp"
#include "pelso/provider/provider.hpp"
#include "support/async_run.hpp"
#include "support/fake_imap_server.hpp"
#include "support/temp_dir.hpp"
#include "storage/store_internal.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <unistd.h>

using namespace pelso;
using namespace pelso::cli;
using namespace pelso::test;

namespace {

// A fake server message with a minimal header and body, carrying the given X-GM-LABELS list.
FakeMessage labelled(std::uint32_t uid, std::vector<std::string> labels) {
    FakeMessage m;
    m.uid = uid;
    m.header = "From: a@example.com\r\nSubject: m" + std::to_string(uid) + "\r\n\r\n";
    m.body = "x\r\n";
    m.gmail_labels = std::move(labels);
    return m;
}

// The fixture has a Gmail account with a stored password and a Fastmail account. Both point at the
// fake server through the process-wide IMAP options, and the destructor resets those options so
// later tests do not reach the stopped fake.
class GmailRefresh : public ::testing::Test {
protected:
    GmailRefresh() : store_(Store::open(dir_.path() / "pelso.db")) {
        gmail_ = account("ann@gmail.com", "gmail");
        other_ = account("bob@fastmail.com", "fastmail");
        mail::MailService(store_).credentials().set_password(gmail_, "secret");
        set_imap_connect_options(fake_.connect_options(std::chrono::seconds(5)));
        // Advertising X-GM-EXT-1 makes the fake answer like a Gmail server.
        fake_.account().capabilities += " X-GM-EXT-1";
        FakeMailbox inbox;
        inbox.name = "INBOX";
        // UID 2's category label is sent as a quoted string with an escaped backslash, so the
        // refresh must unquote it to find "Updates".
        inbox.messages = {labelled(1, {"\\Inbox", "\\Category_Promotions"}),
                          labelled(2, {"\\Inbox", "\"\\\\Category_Updates\""}), labelled(3, {"\\Inbox"}),
                          labelled(4, {"\\Inbox", "\\Category_Social"})};
        fake_.account().mailboxes = {inbox};
        // Stored as an earlier sync left them: 1 and 2 classified by the model, 4 already up to date.
        add(1, "Reply-To header present\nGmail category: Updates", "model");
        add(2, "", "model");
        add(3, "Gmail category: Personal", "user");
        add(4, "Gmail category: Social", "model");
    }
    ~GmailRefresh() override { set_imap_connect_options({}); }

    // Host, port and security are set again on the built account. This way the saved account
    // targets the fake server whatever `into_account` filled in from the provider.
    Account account(std::string email, std::string provider) {
        AccountDraft draft;
        draft.email = email;
        draft.username = "user";
        draft.imap_host = fake_.server().host;
        draft.imap_port = fake_.port();
        draft.imap_security = Security::Tls;
        auto a = std::move(draft).into_account(*provider::by_id(provider));
        a.imap_host = fake_.server().host;
        a.imap_port = fake_.port();
        a.imap_security = Security::Tls;
        store_.save_account(a);
        return a;
    }
    // Catalogs one INBOX message with the given signal lines, then sets its category and
    // classification source in SQL.
    void add(std::uint32_t uid, std::string signals, std::string source) {
        MailSummary m;
        m.account_id = gmail_.id.to_string();
        m.mailbox = "INBOX";
        m.uid = uid;
        m.id = stable_message_id(gmail_.id, "INBOX", uid);
        m.thread_id = m.id;
        m.subject = "m";
        m.from_address = "a@example.com";
        m.received_at = from_unix_seconds(1'700'000'000);
        m.content_state = "complete";
        m.classification_signals = std::move(signals);
        store_.upsert_catalog_messages({m});
        auto lease = store_pool(store_).acquire();
        lease->prepare_uncached("UPDATE messages SET category = 'newsletters', classification_source = ? WHERE id = ?")
            .bind_all(source, m.id)
            .run();
    }
    std::pair<std::string, std::optional<std::string>> row(std::uint32_t uid) {
        auto m = *store_.message(stable_message_id(gmail_.id, "INBOX", uid));
        return {m.classification_signals, m.classification_source};
    }
    // Runs the command with standard output captured.
    std::string refresh(SyncArgs args, bool json) {
        // Flushes stdout first so buffered earlier output is not captured. On an exception the
        // capture is ended before rethrowing, so the next capture can start.
        std::fflush(stdout);
        ::testing::internal::CaptureStdout();
        try {
            test::run(refresh_gmail_categories(store_, args, json));
        } catch (...) {
            ::testing::internal::GetCapturedStdout();
            throw;
        }
        return ::testing::internal::GetCapturedStdout();
    }

    FakeImapServer fake_;
    test::TempDir dir_{"pelso-gmail-refresh"};
    Store store_;
    Account gmail_, other_;
};

TEST_F(GmailRefresh, RewritesChangedCategoryLinesAndSkipsOtherAccounts) {
    SyncArgs args;
    args.refresh_gmail_categories = true;
    // Three rows change. UID 1 goes from Updates to Promotions and keeps its Reply-To line. UID 2
    // gains an Updates line. UID 3 loses its line because it has no category label. UID 4 already
    // matches. Changed model results become pending, while the user's choice on UID 3 keeps its
    // source.
    EXPECT_EQ(refresh(args, false), "ann@gmail.com: refreshed Gmail category labels for 3 messages\n");
    EXPECT_EQ(row(1), std::make_pair(std::string("Reply-To header present\nGmail category: Promotions"),
                                     std::optional<std::string>()));
    EXPECT_EQ(row(2), std::make_pair(std::string("Gmail category: Updates"), std::optional<std::string>()));
    EXPECT_EQ(row(3), std::make_pair(std::string(""), std::optional<std::string>("user")));
    EXPECT_EQ(row(4), std::make_pair(std::string("Gmail category: Social"), std::optional<std::string>("model")));
    // Nothing changed since: the second run rewrites nothing; JSON keys come out sorted.
    args.account = gmail_.id;
    EXPECT_EQ(refresh(args, true), "{\n  \"account_id\": \"" + gmail_.id.to_string() +
                                       "\",\n  \"refreshed_category_labels\": 0\n}\n");
    // Only stored UIDs were asked for, one at a time.
    std::size_t fetches = 0;
    for (const auto& line : fake_.received())
        if (line.find("UID FETCH") != std::string::npos) {
            EXPECT_THAT(line, ::testing::EndsWith(" (X-GM-LABELS)\r\n"));
            ++fetches;
        }
    // 8 FETCHes are 4 stored UIDs times two runs, each asking for X-GM-LABELS alone.
    EXPECT_EQ(fetches, 8u);
}

TEST_F(GmailRefresh, ANamedOtherAccountIsRefused) {
    SyncArgs args;
    args.refresh_gmail_categories = true;
    args.account = other_.id;
    try {
        refresh(args, false);
        FAIL() << "accepted";
    } catch (const Error& e) {
        EXPECT_EQ(e.full_message(), "Gmail category refresh requires a Gmail account");
    }
    // The refusal comes before any connection to the server.
    EXPECT_EQ(fake_.connections(), 0u);
}

TEST_F(GmailRefresh, AFailingFetchWritesNothingWhileARefusedSelectIsSkipped) {
    // SELECTs of any mailbox other than INBOX are refused with NONEXISTENT and skipped, while the
    // FETCH of UID 3 is refused. UID 1, fetched before that failure, keeps its old line and its
    // model source, so nothing was written.
    fake_.set_interceptor([](FakeImapSession& s, const FakeCommand& c) {
        if (c.verb == "SELECT" && c.args.find("INBOX") == std::string::npos) {
            s.send(c.tag + " NO [NONEXISTENT] no such mailbox\r\n");
            return true;
        }
        if (c.verb == "UID FETCH" && c.args.starts_with("3 ")) {
            s.send(c.tag + " NO fetch refused\r\n");
            return true;
        }
        return false;
    });
    SyncArgs args;
    args.refresh_gmail_categories = true;
    try {
        refresh(args, false);
        FAIL() << "accepted";
    } catch (const Error& e) {
        EXPECT_THAT(e.full_message(), ::testing::StartsWith("Gmail category refresh failed for ann@gmail.com: "));
    }
    EXPECT_EQ(row(1).first, "Reply-To header present\nGmail category: Updates");
    EXPECT_EQ(row(1).second, "model");
}

// Only the server's own refusal of a SELECT skips the mailbox: a connection that breaks there fails the
// refresh instead of reporting 0 messages refreshed.
TEST_F(GmailRefresh, ASelectThatLosesTheConnectionFailsTheRefresh) {
    // Every SELECT is answered with BYE and the connection is closed, which is a lost connection
    // rather than a refusal.
    fake_.set_interceptor([](FakeImapSession& s, const FakeCommand& c) {
        if (c.verb != "SELECT") return false;
        s.send("* BYE going away\r\n");
        s.close();
        return true;
    });
    SyncArgs args;
    args.refresh_gmail_categories = true;
    try {
        refresh(args, false);
        FAIL() << "accepted";
    } catch (const Error& e) {
        EXPECT_THAT(e.full_message(), ::testing::StartsWith("Gmail category refresh failed for ann@gmail.com: "));
        EXPECT_THAT(e.full_message(), ::testing::HasSubstr("IMAP server closed the connection"));
    }
}

}  // namespace
