// What adding, re-indexing and removing an account rests on in the core, against the private Dovecot
// and SMTP sink: the sign-in check before anything is stored, the account saved with its reset job,
// the removal transaction, and a re-index that resumes what an interrupted run staged.

#include "pelso/mail/operations/account_sign_in.hpp"
#include "pelso/mail/service.hpp"
#include "pelso/provider/provider.hpp"
#include "pelso/storage/store.hpp"

#include "support/async_run.hpp"
#include "support/dovecot_server.hpp"
#include "support/error_of.hpp"
#include "support/send_account.hpp"
#include "support/smtp_sink.hpp"
#include "support/temp_dir.hpp"
#include "support/test_ca.hpp"
#include "storage/store_internal.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace pelso::test {
namespace {

std::string ca_pem() {
    std::ifstream in(test_certificates().ca_cert, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

mail::MailService service_for(const Store& store) {
    mail::MailService service(store);
    imap::ImapConnectOptions imap;
    imap.tls.trust_anchors_pem = ca_pem();
    service.set_imap_options(imap);
    mail::SmtpOptions smtp;
    smtp.tls.trust_anchors_pem = ca_pem();
    smtp.timeout = std::chrono::seconds(10);
    service.set_smtp_options(smtp);
    return service;
}

std::int64_t count(const Store& store, const std::string& sql) {
    auto conn = StoreInternals::pool(store).acquire();
    auto stmt = conn->prepare(sql);
    stmt.step();
    return stmt.get<std::int64_t>(0);
}

struct AccountLifecycle : testing::Test {
    DovecotServer dovecot;
    TempDir dir;
    Store store = Store::open(dir / "pelso.db");
    mail::MailService service = service_for(store);
};

TEST_F(AccountLifecycle, SignInIsCheckedAtBothServersAndARefusalCarriesTheServersReason) {
    SmtpSink sink;
    const Account account = sending_account(dovecot, sink);
    EXPECT_EQ(run_error(mail::verify_account_sign_in(service, account, dovecot.password())), "");
    // The check ends its SMTP session with QUIT, not by dropping the connection after AUTH.
    EXPECT_EQ(sink.quit_count(), 1u);

    struct Case {
        const char* what;
        Account account;
        std::string password;
        std::string starts_with;
    };
    Account unreachable_smtp = account;
    unreachable_smtp.smtp_port = dovecot.imap_port();  // an IMAP greeting is no SMTP server
    SmtpSinkOptions oauth_only;
    oauth_only.auth_mechanisms = {"XOAUTH2"};
    oauth_only.oauth_token = "token";
    SmtpSink refusing(oauth_only);
    const std::vector<Case> cases = {
        {"wrong password", account, "wrong", "IMAP authentication rejected: "},
        {"SMTP without a usable mechanism", sending_account(dovecot, refusing), dovecot.password(),
         "SMTP authentication rejected: No compatible authentication mechanism was found"},
        {"SMTP port that is no SMTP server", unreachable_smtp, dovecot.password(), "SMTP"},
    };
    for (const auto& c : cases) {
        std::string error;
        try {
            run(mail::verify_account_sign_in(service, c.account, c.password));
        } catch (const Error& e) {
            error = e.message();  // the outermost message: what a command shows
        }
        EXPECT_TRUE(error.starts_with(c.starts_with)) << c.what << ": " << error;
        EXPECT_EQ(error.find(c.password == "wrong" ? "wrong" : "\x01"), std::string::npos) << c.what;
    }
    // Dovecot's own reason follows the context.
    EXPECT_NE(run_error(mail::verify_account_sign_in(service, account, "wrong")).find("AUTHENTICATIONFAILED"),
              std::string::npos);
    EXPECT_EQ(count(store, "SELECT count(*) FROM accounts"), 0);
    EXPECT_EQ(count(store, "SELECT count(*) FROM credentials"), 0);
}

MailRebuildJob reset_job(const Account& account) { return {account.id, "connecting", 0, std::nullopt, true}; }

TEST_F(AccountLifecycle, AccountAndResetJobAreSavedTogetherOrNotAtAll) {
    SmtpSink sink;
    Account first = sending_account(dovecot, sink);
    store.save_mail_rebuild_job({first.id, "downloading", 40, 90, false});
    store.save_account_with_reset_mail_rebuild_job(first, reset_job(first), true);
    auto jobs = store.mail_rebuild_jobs();
    ASSERT_EQ(jobs.size(), 1u);
    EXPECT_EQ(jobs[0], reset_job(first));  // the earlier job starts again from scratch

    // The same address in other case and spacing: refused under the write lock, nothing written.
    Account twin = sending_account(dovecot, sink);
    twin.email = "  TEST@Localhost.localdomain ";
    EXPECT_EQ(error_of([&] { store.save_account_with_reset_mail_rebuild_job(twin, reset_job(twin), true); }),
              std::string(kAccountAlreadyConnected));
    EXPECT_FALSE(store.account(twin.id));
    EXPECT_EQ(store.mail_rebuild_jobs().size(), 1u);

    // A removed id: nothing of the account or the job comes back.
    service.credentials().set_password(first, "secret");
    store.delete_account(first.id, service.credentials().credential_name(first));
    EXPECT_EQ(error_of([&] { store.save_account_with_reset_mail_rebuild_job(first, reset_job(first)); }),
              "account was removed");
    EXPECT_FALSE(store.account(first.id));
    EXPECT_TRUE(store.mail_rebuild_jobs().empty());
    EXPECT_EQ(error_of([&] { store.save_account_with_secret(first, "name", "secret"); }), "account was removed");
    EXPECT_EQ(count(store, "SELECT count(*) FROM credentials"), 0);
}

TEST_F(AccountLifecycle, AnInterruptedResetReindexResumesWhatItWroteAndRemovalLeavesNothing) {
    SmtpSink sink;
    const Account account = sending_account(dovecot, sink);
    dovecot.load_messages("INBOX", 400);
    store.save_account_with_reset_mail_rebuild_job(account, reset_job(account));
    service.credentials().set_password(account, dovecot.password());

    // The first run stops after four batches, as a killed process would.
    int batches = 0;
    mail::SyncBatchGate stop_after_four = [&batches]() -> asio::awaitable<void> {
        if (++batches > 4) throw Error("interrupted");
        co_return;
    };
    EXPECT_EQ(run_error(service.rebuild_all_with_progress(account, true, {}, stop_after_four)), "interrupted");
    // A new account's mailbox has nothing to replace: its rows are written as they come, nothing is staged.
    EXPECT_EQ(count(store, "SELECT count(*) FROM messages WHERE mailbox = 'INBOX'"), 200);
    EXPECT_EQ(count(store, "SELECT count(*) FROM mailbox_snapshot_messages"), 0);

    std::vector<mail::SyncProgress> reports;
    int gates = 0;
    mail::SyncBatchGate counting = [&gates]() -> asio::awaitable<void> {
        ++gates;
        co_return;
    };
    auto result = run(service.rebuild_all_with_progress(
        account, true, [&](const mail::SyncProgress& p) { reports.push_back(p); }, counting));
    ASSERT_FALSE(reports.empty());
    EXPECT_EQ(reports.front().phase, "connecting");
    std::optional<std::uint64_t> downloading;
    for (const auto& p : reports)
        if (p.phase == "downloading" && p.total) downloading = p.total;
    EXPECT_EQ(downloading, 200u);  // only what the interrupted run had not staged
    EXPECT_EQ(gates, 4);
    EXPECT_EQ(store.mailbox_uids(account.id, "INBOX").size(), 400u);
    EXPECT_EQ(reports.back().phase, "complete");
    (void)result;

    // Removal: secret, rows, cached bodies (through the cascade) and job go in one transaction.
    std::string message;
    {
        auto conn = StoreInternals::pool(store).acquire();
        auto stmt = conn->prepare("SELECT id FROM messages LIMIT 1");
        ASSERT_TRUE(stmt.step());
        message = stmt.get<std::string>(0);
    }
    store.cache_message_content(message, CachedMessageContent{"body", std::nullopt, std::nullopt, {}}, false);
    ASSERT_TRUE(store.cached_message_content(message));
    store.delete_account(account.id, service.credentials().credential_name(account));
    for (const char* table : {"messages", "mailbox_catalog_state", "mailbox_snapshot_generations",
                              "mailbox_snapshot_messages", "mailbox_sync_state", "mail_rebuild_jobs",
                              "message_content_cache", "credentials", "accounts"})
        EXPECT_EQ(count(store, std::string("SELECT count(*) FROM ") + table), 0) << table;
    EXPECT_EQ(count(store, "SELECT count(*) FROM deleted_account_tombstones"), 1);
}

}  // namespace
}  // namespace pelso::test
