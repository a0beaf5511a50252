// The background classification scheduler: generations, one worker at a time, the count a waiter gets,
// failures reported to the right waiters, and no waiter left behind by a worker that died.

#include "state/app_state.hpp"
#include "state/classification_scheduler.hpp"

#include "pelso/async/runtime.hpp"
#include "pelso/provider/provider.hpp"
#include "pelso/storage/persistence.hpp"
#include "pelso/support/error.hpp"
#include "support/temp_dir.hpp"

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>

namespace pelso::desktop {
namespace {

using namespace std::chrono_literals;

// One runtime is shared by every test in the file. It is built on first use and kept for the life
// of the process, and its two Options values are passed as they stand.
async::Runtime& runtime() {
    static async::Runtime rt(async::Runtime::Options{2, 2});
    return rt;
}

// Blocks until generation g resolves and returns the Error's message. It returns an empty string
// when the wait yields a count instead of throwing; other exception types propagate to the caller.
std::string wait_error(ClassificationScheduler& s, std::uint64_t g) {
    try {
        runtime().block_on(s.wait_for(g));
    } catch (const Error& e) {
        return e.message();
    }
    return "";
}

// request numbers generations from 1. Only a request that finds no running worker is told to start
// one; a request made while a worker runs only bumps the generation.
TEST(ClassificationScheduler, GenerationsCountsAndFailures) {
    ClassificationScheduler s;
    auto [g1, start1] = s.request();
    EXPECT_EQ(g1, 1u);
    EXPECT_TRUE(start1);
    auto [g2, start2] = s.request();
    EXPECT_EQ(g2, 2u);
    EXPECT_FALSE(start2);  // the worker already runs

    // A waiter for generation 2 is not answered by the end of generation 1.
    auto waiting = asio::co_spawn(runtime().executor(), s.wait_for(2), asio::use_future);
    // finish_generation returns true when a newer generation was requested after the finished one,
    // so the worker must keep going. The waiter for 2 therefore stays pending, which the 50 ms
    // timeout on the next line checks.
    EXPECT_TRUE(s.finish_generation(1, 5));  // newer requested: the worker goes on
    EXPECT_EQ(waiting.wait_for(50ms), std::future_status::timeout);
    // Finishing the newest generation returns false, which stops the worker, and the waiter for 2
    // then receives that generation's count, 7.
    EXPECT_FALSE(s.finish_generation(2, 7));
    ASSERT_EQ(waiting.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(waiting.get(), 7u);
    EXPECT_FALSE(s.running());

    // With no worker running, the third request starts one again.
    auto [g3, start3] = s.request();
    EXPECT_TRUE(start3);
    // Failing the newest generation also returns false, and its message reaches the generation-3
    // waiter as an Error.
    EXPECT_FALSE(s.fail_generation(g3, "another email classifier is active; retry after it finishes"));
    EXPECT_EQ(wait_error(s, g3), "another email classifier is active; retry after it finishes");
    // An older waiter gets the last count; a later success clears the failure.
    EXPECT_EQ(runtime().block_on(s.wait_for(2)), 7u);
    auto [g4, start4] = s.request();
    EXPECT_TRUE(start4);
    // A successful generation 4 replaces the stored failure, so its waiter gets 9 rather than an
    // Error.
    EXPECT_FALSE(s.finish_generation(g4, 9));
    EXPECT_EQ(runtime().block_on(s.wait_for(g4)), 9u);
}

// Two generations share one worker, and each has a waiter. abandon_worker must wake both with an
// Error, clear running, and let the next request start a new worker.
TEST(ClassificationScheduler, AnAbandonedWorkerReleasesEveryWaiter) {
    ClassificationScheduler s;
    auto [g1, start] = s.request();
    ASSERT_TRUE(start);
    auto [g2, again] = s.request();
    ASSERT_FALSE(again);
    auto first = asio::co_spawn(runtime().executor(), s.wait_for(g1), asio::use_future);
    auto second = asio::co_spawn(runtime().executor(), s.wait_for(g2), asio::use_future);
    s.abandon_worker("background message classification stopped unexpectedly");
    // Each future must be ready within 5 s, so a waiter left pending fails the check instead of
    // hanging the run.
    for (auto* f : {&first, &second}) {
        ASSERT_EQ(f->wait_for(5s), std::future_status::ready);
        EXPECT_THROW(f->get(), Error);
    }
    EXPECT_FALSE(s.running());
    // request().second is the start flag; true shows the abandoned worker no longer counts as
    // running.
    EXPECT_TRUE(s.request().second);  // the next kick starts a worker again
}

// A custom account of the state's store, answering its id.
Uuid save_account(AppState& state) {
    // Builds an account with loopback hosts through the provider registered as "custom". The
    // result of by_id is dereferenced as is, so that provider must exist.
    AccountDraft draft;
    draft.email = "me@example.com";
    draft.imap_host = "127.0.0.1";
    draft.smtp_host = "127.0.0.1";
    Account a = std::move(draft).into_account(*provider::by_id("custom"));
    state.store.save_account(a);
    return a.id;
}

// Each test gets a fresh temporary directory holding the database, an AppState over it, and the
// test classifier bundle. account starts as a random id, but the constructor replaces it with a
// saved account so that stored mail belongs to a real account.
struct StateFixture : ::testing::Test {
    test::TempDir dir{"pelso-classify"};
    std::shared_ptr<AppState> state =
        std::make_shared<AppState>(Store::open(dir.path() / "pelso.db"), dir.path(), PELSO_TEST_CLASSIFIER_DIR);
    Uuid account = Uuid::new_v4();

    StateFixture() {
        // Loads the classifier model eagerly, replacing what AppState's constructor set up, so
        // classify_pending finds a model already present.
        state->classifier = std::make_unique<classification::LocalEmailClassifier>(
            classification::LocalEmailClassifier::from_dir(PELSO_TEST_CLASSIFIER_DIR));
        account = save_account(*state);
    }

    // Stores count messages in INBOX with uids 1..count and ids derived from account, mailbox and
    // uid. Subjects and senders alternate, with odd indexes looking like receipts, so the
    // classifier sees two kinds of mail; received times are one minute apart.
    void store_complete(int count) {
        std::vector<MailSummary> rows;
        for (int i = 0; i < count; ++i) {
            MailSummary m;
            m.account_id = account.to_string();
            m.mailbox = "INBOX";
            m.uid = i + 1;
            m.id = stable_message_id(account, "INBOX", static_cast<std::uint32_t>(m.uid));
            m.thread_id = m.id;
            m.subject = i % 2 ? "Your receipt for order " + std::to_string(i) : "Lunch tomorrow?";
            m.from_address = i % 2 ? "billing@shop.example" : "friend@example.com";
            m.to_addresses = "me@example.com";
            m.received_at = std::chrono::sys_days{std::chrono::year{2024} / 1 / 1} + std::chrono::minutes(i);
            m.snippet = "snippet";
            m.content_state = "complete";
            rows.push_back(m);
        }
        state->store.upsert_catalog_messages(rows);
    }

    // Asks for up to 1000 unclassified messages, well above any count stored here, so the size is
    // the whole backlog.
    std::int64_t pending() { return static_cast<std::int64_t>(state->store.messages_for_model_classification_batch(1000).size()); }
};

TEST_F(StateFixture, ClassifyPendingDrainsInBatchesAndCountsTheWorkersTotal) {
    // 130 messages are more than one batch going by the test's name, and the result must be the
    // worker's total across all batches, not the size of the last batch.
    store_complete(130);
    ASSERT_EQ(pending(), 130);
    EXPECT_EQ(runtime().block_on(classify_pending(state)), 130u);
    EXPECT_EQ(pending(), 0);
    EXPECT_FALSE(state->classification.running());
    // Nothing pending: a new worker classifies nothing.
    EXPECT_EQ(runtime().block_on(classify_pending(state)), 0u);
}

TEST_F(StateFixture, ALeaseHeldElsewhereFailsThePass) {
    store_complete(3);
    // A lease on the classifier's revision, held under another owner, makes the pass fail with the
    // lease error.
    state->store.claim_classification_revision("the-command-line-tool", state->classifier->revision());
    const auto started = std::chrono::steady_clock::now();
    try {
        runtime().block_on(classify_pending(state));
        FAIL() << "expected a failure";
    } catch (const Error& e) {
        EXPECT_THAT(e.message(), ::testing::HasSubstr("another email classifier is active"));
    }
    // The 550 ms floor stays just under the 600 ms that the two delays add up to.
    EXPECT_GE(std::chrono::steady_clock::now() - started, 550ms);  // two retries, 100 ms and 500 ms apart
    // A failed pass classifies nothing, so all 3 messages stay pending. Once the lease is
    // released, the next pass classifies exactly those 3.
    EXPECT_EQ(pending(), 3);
    state->store.release_classification_revision("the-command-line-tool");
    EXPECT_EQ(runtime().block_on(classify_pending(state)), 3u);
}

// Set-up only checks the bundle; the model is loaded by the first batch that has mail, and what it stores
// is what a state that loaded the model at set-up stores.
TEST_F(StateFixture, ACheckedBundleLoadsOnTheFirstBatchWithMailAndClassifiesAlike) {
    // Holds the 20 stored rows and the revision set-up reported, one entry per mode, for
    // comparison after the loop.
    std::vector<std::vector<MailSummary>> stored;
    std::vector<std::string> revisions;
    for (auto mode : {ClassifierAtSetup::load, ClassifierAtSetup::check}) {
        // Each mode gets its own data directory, so the second pass starts from an empty store
        // rather than the first pass's mail.
        const auto data = dir.path() / (mode == ClassifierAtSetup::load ? "loaded" : "checked");
        std::filesystem::create_directories(data);
        state = prepare_application_state(data, PELSO_TEST_CLASSIFIER_DIR, mode);
        EXPECT_EQ(state->classifier != nullptr, mode == ClassifierAtSetup::load);
        revisions.push_back(state->classifier_revision);
        // An empty store classifies nothing, and in check mode this must not load the model, as
        // the next line asserts.
        EXPECT_EQ(runtime().block_on(classify_pending(state)), 0u);
        EXPECT_EQ(state->classifier != nullptr, mode == ClassifierAtSetup::load) << "nothing to classify, nothing loaded";
        // The account is saved again in the new state's store so that store_complete's rows belong
        // to it.
        account = save_account(*state);
        store_complete(20);
        EXPECT_EQ(runtime().block_on(classify_pending(state)), 20u);
        ASSERT_NE(state->classifier, nullptr);
        // The model loaded by the batch must report the same revision that set-up recorded when it
        // only checked the bundle.
        EXPECT_EQ(state->classifier->revision(), state->classifier_revision);
        std::vector<std::string> ids;
        // These are the same ids store_complete derives, so both modes fetch the same 20 messages,
        // and the checks below pair them by index.
        for (int i = 0; i < 20; ++i) ids.push_back(stable_message_id(account, "INBOX", static_cast<std::uint32_t>(i + 1)));
        stored.push_back(state->store.messages_by_ids(ids));
    }
    EXPECT_EQ(revisions[0], revisions[1]);
    ASSERT_EQ(stored[0].size(), 20u);
    ASSERT_EQ(stored[1].size(), 20u);
    for (std::size_t i = 0; i < 20; ++i) {
        // Only the loaded mode's rows are checked for a category; the equality checks carry that
        // over to the checked mode.
        EXPECT_TRUE(stored[0][i].category.has_value());
        EXPECT_EQ(stored[0][i].category, stored[1][i].category) << i;
        EXPECT_EQ(stored[0][i].classification_confidence, stored[1][i].classification_confidence) << i;
        EXPECT_EQ(stored[0][i].classification_source, stored[1][i].classification_source) << i;
    }
}

// Both modes must refuse a directory without the bundle. The text is matched against full_message
// rather than message.
TEST_F(StateFixture, SetUpFailsWithoutTheBundleEvenWhenItOnlyChecksIt) {
    for (auto mode : {ClassifierAtSetup::load, ClassifierAtSetup::check}) {
        try {
            prepare_application_state(dir.path(), dir.path() / "no-classifier", mode);
            FAIL() << "set-up started without its classifier";
        } catch (const Error& e) {
            EXPECT_THAT(e.full_message(), ::testing::HasSubstr("missing bundled classifier asset: MANIFEST.json"));
        }
    }
}

}  // namespace
}  // namespace pelso::desktop
