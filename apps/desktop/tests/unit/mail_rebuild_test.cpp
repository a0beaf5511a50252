// Re-index jobs against the private Dovecot: events and checkpoints of a success, the retain rules of
// failures, cancellation by an edit, and the reservation and cancellation bookkeeping.

#include "state/mail_rebuild.hpp"

#include "pelso/provider/provider.hpp"

#include "support/async_run.hpp"
#include "support/dovecot_server.hpp"
#include "support/imap_peer_server.hpp"
#include "support/temp_dir.hpp"
#include "support/test_ca.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace pelso::desktop {
namespace {

using test::run;
using Disposition = MailRebuildCancellationDisposition;

// Each row is failure, cancellation disposition, reset flag and expected retention, and the rows
// show that a cancellation's disposition outranks the failure. An auth failure is kept when
// superseded even without reset, and a timeout is dropped when abandoned even with reset. With no
// disposition, an auth failure is kept only with reset, a timeout is kept without it, and the
// stored-credential and OAuth failures are dropped.
TEST(MailRebuildRetain, FirstMatchingRuleDecides) {
    struct Case {
        Error failure;
        Disposition disposition;
        bool reset;
        bool retain;
    };
    // Built as message plus context, the same shape as the sign-in refusal the fixture's rebuild
    // reports, whose message() the later test reads as "IMAP authentication rejected".
    const Error auth = Error("[AUTHENTICATIONFAILED] Authentication failed.").with_context("IMAP authentication rejected");
    const Error timeout("IMAP command timed out");
    const std::vector<Case> cases = {
        {auth, Disposition::superseded, false, true},
        {timeout, Disposition::abandoned, true, false},
        {Error("mail rebuild cancelled"), Disposition::none, true, false},
        {auth, Disposition::none, true, true},
        {auth, Disposition::none, false, false},
        {Error("credentials are not stored for this account"), Disposition::none, false, false},
        {Error("OAuth authentication failed: invalid_grant").with_context("could not sign in"), Disposition::none,
         false, false},
        {Error("Stored OAuth credentials are invalid"), Disposition::none, false, false},
        {timeout, Disposition::none, false, true},
    };
    // The row index and the full message name the failing row, because the rows share errors and
    // differ only in disposition and reset.
    for (std::size_t i = 0; i < cases.size(); ++i)
        EXPECT_EQ(should_retain_mail_rebuild_job(cases[i].failure, cases[i].disposition, cases[i].reset),
                  cases[i].retain)
            << i << ": " << cases[i].failure.full_message();
}

// Reads the whole test CA certificate in binary so the IMAP client can trust the local servers'
// TLS certificates.
std::string ca_pem() {
    std::ifstream in(test::test_certificates().ca_cert, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Gives each test its own Dovecot server, an empty store in a fresh temporary directory, and an
// account pointed at the server's IMAPS port. The AppState's publish hook records every event in
// order.
struct Rebuilds : testing::Test {
    test::DovecotServer dovecot;
    test::TempDir dir;
    std::shared_ptr<AppState> state;
    // Guards events, because the spawned job and the watcher publish while the test body reads
    // through names().
    std::mutex events_lock;
    std::vector<std::pair<std::string, json::Json>> events;
    Account account;

    Rebuilds() {
        // The database and both directory arguments live in the temporary directory, so nothing
        // carries over between tests.
        state = std::make_shared<AppState>(Store::open(dir / "pelso.db"), dir.path(), dir.path());
        state->imap_options.tls.trust_anchors_pem = ca_pem();
        state->publish = [this](const std::string& name, const json::Json& payload) {
            std::lock_guard lock(events_lock);
            events.emplace_back(name, payload);
        };
        AccountDraft draft;
        draft.email = "test@localhost";
        draft.username = dovecot.user();
        draft.imap_host = dovecot.host();
        draft.imap_port = dovecot.imaps_port();
        draft.smtp_host = dovecot.host();
        // The draft sets no SMTP port, and the custom provider supplies whatever the account needs
        // beyond the draft.
        account = std::move(draft).into_account(*provider::by_id("custom"));
        // Gives INBOX 120 messages, which the success test expects to find indexed.
        dovecot.load_messages("INBOX", 120);
    }
    ~Rebuilds() override {
        // A scheduled retry keeps the state alive after the test: it must not reach this fixture.
        state->publish = [](const std::string&, const json::Json&) {};
        // Stopping every watcher a job started, before the members are destroyed, keeps them from
        // outliving the server and the directory.
        run(state->realtime.stop_all());
    }

    // with_job decides whether a rebuild job is saved with the account. The password is stored
    // separately, so a test can give a wrong one.
    void add(const std::string& password, bool with_job) {
        save_account_with_rebuild_intent(*state, account, with_job);
        state->mail_service().credentials().set_password(account, password);
    }
    // Reserves and runs the job; "" on success, else the failure's message.
    std::string rebuild(bool reset) {
        // Fails the test if the reservation is already held; a successful job releases it, as the
        // success test checks.
        EXPECT_TRUE(reserve_mail_rebuild(*state, account.id));
        try {
            run(run_mail_rebuild(state, account.id, reset));
            return "";
        } catch (const Error& e) {
            // message() rather than full_message(), so an authentication refusal compares as its
            // outer context alone.
            return e.message();
        }
    }
    // Keeps the events whose names start with prefix and appends the outcome to finished events,
    // for example "mail-rebuild-finished:completed", so tests can compare plain strings.
    std::vector<std::string> names(std::string_view prefix) {
        std::lock_guard lock(events_lock);
        std::vector<std::string> out;
        for (const auto& [name, payload] : events)
            if (name.starts_with(prefix)) out.push_back(name == "mail-rebuild-finished"
                                                            ? name + ":" + payload["outcome"].get<std::string>()
                                                            : name);
        return out;
    }
};

TEST_F(Rebuilds, ASuccessIndexesTheAccountDeletesItsCheckpointAndStartsTheWatcher) {
    add(dovecot.password(), true);
    EXPECT_EQ(rebuild(false), "");
    // All 120 loaded messages must have a UID in the store.
    EXPECT_EQ(state->store.mailbox_uids(account.id, "INBOX").size(), 120u);
    EXPECT_TRUE(state->store.mail_rebuild_jobs().empty());
    EXPECT_TRUE(state->mail_rebuild_progress.empty());
    auto seen = names("mail-");
    // The watcher the job starts at its end reports its own states meanwhile; the job's events are the rest.
    std::erase(seen, "mail-sync-state");
    // At least one progress event, then index-rebuilt, then finished, once the watcher's events
    // are removed.
    ASSERT_GE(seen.size(), 3u);
    EXPECT_EQ(seen.front(), "mail-rebuild-progress");
    EXPECT_EQ(seen[seen.size() - 2], "mail-index-rebuilt");
    EXPECT_EQ(seen.back(), "mail-rebuild-finished:completed");
    EXPECT_TRUE(state->realtime.is_watching(account.id));
    // The reservation is free again, at "none".
    EXPECT_TRUE(reserve_mail_rebuild(*state, account.id));
    // The first reserve shows the job released its hold; the second fails because the first now
    // holds it; the release leaves it free again.
    EXPECT_FALSE(reserve_mail_rebuild(*state, account.id));
    release_mail_rebuild(*state, account.id);
}

TEST_F(Rebuilds, ARefusedSignInDropsAPlainJobButKeepsAResetOneAndTheWatcherShowsTheReason) {
    add("wrong", false);
    // Saves the job directly, with reset_before_sync false in its last field, as the second half
    // reads it back.
    state->store.save_mail_rebuild_job({account.id, "connecting", 0, std::nullopt, false});
    EXPECT_EQ(rebuild(false), "IMAP authentication rejected");
    EXPECT_TRUE(state->store.mail_rebuild_jobs().empty());
    EXPECT_EQ(names("mail-rebuild-finished"), std::vector<std::string>{"mail-rebuild-finished:failed"});
    EXPECT_TRUE(state->realtime.is_watching(account.id));

    // A reset job is kept for later, yet the watcher is started so that it can pause with the reason.
    state->store.save_mail_rebuild_job({account.id, "connecting", 0, std::nullopt, true});
    // The run's own reset argument is false, so keeping this job follows the stored job's reset
    // flag.
    EXPECT_EQ(rebuild(false), "IMAP authentication rejected");
    auto jobs = state->store.mail_rebuild_jobs();
    ASSERT_EQ(jobs.size(), 1u);
    EXPECT_TRUE(jobs[0].reset_before_sync);
    EXPECT_TRUE(state->realtime.is_watching(account.id));
}

TEST_F(Rebuilds, AFailedResetJobIsRetriedOnTheBackOffTableAndShowsRetrying) {
    add(dovecot.password(), true);
    // Saving the plain port makes the job attempt TLS against a server that does not speak it
    // there.
    account.imap_port = dovecot.imap_port();  // plain port: the TLS handshake fails
    state->store.save_account(account);
    EXPECT_NE(rebuild(true), "");
    // The job is kept for a timed retry, so no watcher is running yet. The destructor's publish
    // swap covers a retry that fires after the test.
    EXPECT_FALSE(state->realtime.is_watching(account.id));
    EXPECT_EQ(state->store.mail_rebuild_jobs().size(), 1u);
    // Held until the end of the test, since a scheduled retry may still publish.
    std::lock_guard lock(events_lock);
    auto retrying = std::find_if(events.begin(), events.end(), [](const auto& e) {
        return e.first == "mail-sync-state" && e.second["state"] == "retrying";
    });
    ASSERT_NE(retrying, events.end());
    EXPECT_EQ(retrying->second["errorKind"], "connection");
    EXPECT_TRUE(retrying->second["retryAt"].is_string());
}

TEST_F(Rebuilds, AnEditDuringTheJobCancelsItAndKeepsItsCheckpoint) {
    add(dovecot.password(), true);
    // Adds 2000 more messages, 2120 in all, so the job runs long enough to be cancelled partway.
    dovecot.load_messages("INBOX", 2000, 120);
    ASSERT_TRUE(reserve_mail_rebuild(*state, account.id));
    // Spawned rather than run, so this thread can request the cancel while the job works.
    auto job = async::spawn(test::test_runtime().executor(), run_mail_rebuild(state, account.id, true));
    // Waits at most 600 × 20 ms, or 12 s, for four progress events, so the cancel lands after
    // indexing has begun.
    for (int i = 0; i < 600 && names("mail-rebuild-progress").size() < 4; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    request_mail_rebuild_cancel(*state, account.id, Disposition::superseded);
    request_mail_rebuild_cancel(*state, account.id, Disposition::none);  // never lowers the request
    std::string error;
    try {
        run(job.join());
    } catch (const Error& e) {
        error = e.message();
    }
    EXPECT_EQ(error, "mail rebuild cancelled");
    EXPECT_EQ(names("mail-rebuild-finished").front(), "mail-rebuild-finished:cancelled");
    // The kept job runs again after whoever interrupted it (nobody here), to its end.
    EXPECT_FALSE(reserve_mail_rebuild(*state, account.id));
    // Waits up to 3000 × 20 ms, or 60 s, for the rerun's finished event.
    for (int i = 0; i < 3000 && names("mail-rebuild-finished").size() < 2; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(names("mail-rebuild-finished").back(), "mail-rebuild-finished:completed");
    // 120 messages from the fixture plus 2000 added gives 2120, with none counted twice after the
    // interrupted first run.
    EXPECT_EQ(state->store.mailbox_uids(account.id, "INBOX").size(), 2120u);
    EXPECT_TRUE(state->store.mail_rebuild_jobs().empty());
}

// The job an added account starts completes on servers that lack standard mailboxes: Courier keeps its
// folders under "INBOX.", and a Cyrus account may have INBOX alone. Their refusals of a SELECT carry no
// [NONEXISTENT]; the job decides from LIST and indexes what exists, a reset too.
TEST(RebuildsOnOtherServers, ACourierAccountAndACyrusAccountWithOnlyInboxAreIndexed) {
    struct Case {
        const char* name;
        test::ImapPeerKind kind;
        test::ImapPeerOptions options;
    };
    for (const auto& c : {Case{"Courier", test::ImapPeerKind::Courier, {}},
                          Case{"Cyrus with INBOX alone", test::ImapPeerKind::Cyrus, {.inbox_only = true}}}) {
        // GTEST_SKIP ends the whole test, so when Courier is unavailable the Cyrus case is skipped
        // too.
        if (auto reason = test::ImapPeerServer::unavailable_reason(c.kind); !reason.empty()) GTEST_SKIP() << reason;
        SCOPED_TRACE(c.name);
        test::ImapPeerServer server(c.kind, c.options);
        server.load_messages("INBOX", 4);
        test::TempDir dir;
        // Each server type gets its own directory, store and state, so the two cases do not share
        // indexes.
        auto state = std::make_shared<AppState>(Store::open(dir / "pelso.db"), dir.path(), dir.path());
        state->imap_options.tls.trust_anchors_pem = ca_pem();
        std::vector<std::string> finished;
        std::mutex lock;
        // Captures locals by reference, so the hook is replaced before they go out of scope.
        state->publish = [&](const std::string& name, const json::Json& payload) {
            std::lock_guard guard(lock);
            if (name == "mail-rebuild-finished") finished.push_back(payload["outcome"].get<std::string>());
        };
        AccountDraft draft;
        draft.email = "test@localhost";
        draft.username = server.user();
        draft.imap_host = server.host();
        draft.imap_port = server.imaps_port();
        Account account = std::move(draft).into_account(*provider::by_id("custom"));
        save_account_with_rebuild_intent(*state, account, true);
        state->mail_service().credentials().set_password(account, server.password());
        // Runs without reset, then with reset. The first success removes the saved job, so the
        // second run proceeds without a stored job.
        for (bool reset : {false, true}) {
            ASSERT_TRUE(reserve_mail_rebuild(*state, account.id));
            std::string failure;
            try {
                run(run_mail_rebuild(state, account.id, reset));
            } catch (const Error& e) {
                failure = e.full_message();
            }
            EXPECT_EQ(failure, "") << "reset " << reset;
            // Still four after the reset run, so reindexing does not duplicate UIDs.
            EXPECT_EQ(state->store.mailbox_uids(account.id, "INBOX").size(), 4u);
            EXPECT_TRUE(state->store.mail_rebuild_jobs().empty());
        }
        {
            std::lock_guard guard(lock);
            EXPECT_EQ(finished, (std::vector<std::string>{"completed", "completed"}));
        }
        state->publish = [](const std::string&, const json::Json&) {};
        // Stops the watchers the two runs started before this iteration's server and directory are
        // destroyed.
        run(state->realtime.stop_all());
    }
}

}  // namespace
}  // namespace pelso::desktop
