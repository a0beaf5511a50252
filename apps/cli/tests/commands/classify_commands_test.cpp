// `classify` in-process on a store: pending runs in batches of 64, --all beside the user's own choices,
// the lease held by another writer, a missing model directory and a changed model revision.

#include "classify_commands.hpp"

#include "pelso/provider/provider.hpp"
#include "support/temp_dir.hpp"
#include "storage/store_internal.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

using namespace pelso;
using namespace pelso::cli;
namespace fs = std::filesystem;

namespace {

// The classifier model from the desktop resources, located through the source tree.
const fs::path kModelDir = fs::path(PELSO_SOURCE_DIR) / "apps/desktop/resources/email-classifier-v2";

// Each test gets a new store in its own temp directory, holding one saved Fastmail account.
// `args_` classifies pending messages only; its second field is the one the --all test sets to
// true.
class ClassifyCommand : public ::testing::Test {
protected:
    ClassifyCommand() : store_(Store::open(dir_.path() / "pelso.db")) {
        AccountDraft draft;
        draft.email = "ann@fastmail.com";
        account_ = std::move(draft).into_account(*provider::by_id("fastmail"));
        store_.save_account(account_);
    }

    // Stores `n` parsed messages from uid `first` on, classified by `source` (none: pending).
    void add(std::uint32_t first, std::uint32_t n, std::optional<std::string> source, std::string state = "complete") {
        std::vector<MailSummary> ms;
        for (std::uint32_t uid = first; uid < first + n; ++uid) {
            MailSummary m;
            m.account_id = account_.id.to_string();
            m.mailbox = "INBOX";
            m.uid = uid;
            m.id = stable_message_id(account_.id, "INBOX", uid);
            m.thread_id = m.id;
            // Odd UIDs get receipt subjects and even UIDs digest subjects. For UIDs 1..130 that
            // gives 65 receipts, and UIDs 500..502 add one more (501), hence the 66 transactions
            // expected below.
            m.subject = uid % 2 ? "Your receipt for order " + std::to_string(uid) : "Weekly digest " + std::to_string(uid);
            m.from_address = "shop@example.org";
            m.body_text = "Thanks for your purchase. Total 12.00 EUR.";
            m.received_at = from_unix_seconds(1'700'000'000 + uid);
            m.content_state = state;
            ms.push_back(m);
        }
        store_.upsert_catalog_messages(ms);
        // Writes the classification directly in SQL, so these rows look like results left by an
        // earlier model run or by the user.
        if (source)
            exec("UPDATE messages SET category = 'other', classification_source = ?, classification_confidence = 1 "
                 "WHERE uid >= ? AND uid < ?",
                 *source, static_cast<std::int64_t>(first), static_cast<std::int64_t>(first + n));
    }
    // Runs one statement on a pooled connection. The lease goes back to the pool when it leaves
    // scope.
    template <class... A>
    void exec(std::string_view sql, const A&... args) {
        auto lease = store_pool(store_).acquire();
        auto st = lease->prepare_uncached(sql);
        st.bind_all(args...);
        st.run();
    }
    std::int64_t count(std::string_view sql) {
        return *store_pool(store_).acquire()->query_int64(sql);
    }
    // Returns the app_meta value for `key`, or nullopt when there is no such row.
    std::optional<std::string> meta(std::string_view key) {
        auto lease = store_pool(store_).acquire();
        auto st = lease->prepare_uncached("SELECT value FROM app_meta WHERE key = ?");
        st.bind_all(key);
        if (!st.step()) return std::nullopt;
        return st.get<std::string>(0);
    }
    // Returns the full message of an Error, or "(no error)" on success. Exceptions of other types
    // still propagate and fail the test.
    std::string failure(const ClassifyArgs& args) {
        try {
            run_classification(store_, args);
        } catch (const Error& e) {
            return e.full_message();
        }
        return "(no error)";
    }

    test::TempDir dir_{"pelso-classify-command"};
    Store store_;
    Account account_;
    ClassifyArgs args_{kModelDir, false};
};

TEST_F(ClassifyCommand, ClassifiesEveryPendingMessageThenNone) {
    add(1, 130, std::nullopt);
    // Rows known by their headers alone are classified too (from their snippets).
    add(500, 3, std::nullopt, "headers_only");
    // 133 pending rows (130 complete plus 3 headers-only) take three batches of 64: 64, 64 and 5.
    // The second run finds nothing left.
    EXPECT_EQ(run_classification(store_, args_), 133u);
    EXPECT_EQ(count("SELECT COUNT(*) FROM messages WHERE classification_source = 'model'"), 133);
    EXPECT_EQ(count("SELECT COUNT(*) FROM messages WHERE category = 'transactions'"), 66);  // "your receipt"
    EXPECT_EQ(run_classification(store_, args_), 0u);
    // The lease is released, the revision stays.
    EXPECT_FALSE(meta("classification_revision_owner"));
    EXPECT_EQ(meta("classification_model_revision")->size(), 64u);
}

TEST_F(ClassifyCommand, AllReclassifiesModelResultsAndLeavesUserChoices) {
    add(1, 65, std::nullopt);
    EXPECT_EQ(run_classification(store_, args_), 65u);
    add(100, 10, std::nullopt);
    add(200, 5, "user");
    // With --all, the 65 earlier model results and the 10 new pending rows are redone, 75 in all.
    // The 5 rows the user chose keep category 'other'.
    EXPECT_EQ(run_classification(store_, ClassifyArgs{kModelDir, true}), 75u);
    EXPECT_EQ(count("SELECT COUNT(*) FROM messages WHERE classification_source = 'user' AND category = 'other'"), 5);
    EXPECT_EQ(count("SELECT COUNT(*) FROM messages WHERE classification_source = 'model'"), 75);
}

TEST_F(ClassifyCommand, AnotherWritersLeaseStopsTheRunAndStaysInPlace) {
    add(1, 3, std::nullopt);
    // A fixed owner ID stands for another process that holds the classification lease.
    const std::string desktop = "0b5e6d1a-2c3f-4a5b-8c9d-0e1f2a3b4c5d";
    store_.claim_classification_revision(desktop, "desktop-revision");
    const auto active_at = meta("classification_revision_active_at");
    // The run fails without touching the other writer's owner, timestamp or revision, and
    // classifies nothing.
    EXPECT_EQ(failure(args_), "another email classifier is active; retry after it finishes");
    EXPECT_EQ(meta("classification_revision_owner"), desktop);
    EXPECT_EQ(meta("classification_revision_active_at"), active_at);
    EXPECT_EQ(meta("classification_model_revision"), "desktop-revision");
    EXPECT_EQ(count("SELECT COUNT(*) FROM messages WHERE classification_source IS NOT NULL"), 0);
}

TEST_F(ClassifyCommand, AMissingModelDirectoryFailsBeforeTheLease) {
    add(1, 3, std::nullopt);
    // Loading the model fails before the lease is claimed, so neither an owner nor a revision is
    // written.
    EXPECT_THAT(failure(ClassifyArgs{dir_.path() / "nowhere", false}),
                ::testing::StartsWith("missing bundled classifier asset: MANIFEST.json: "));
    EXPECT_FALSE(meta("classification_revision_owner"));
    EXPECT_FALSE(meta("classification_model_revision"));
}

TEST_F(ClassifyCommand, ANewModelRevisionMakesModelResultsPendingAgain) {
    add(1, 4, std::nullopt);
    EXPECT_EQ(run_classification(store_, args_), 4u);
    const fs::path other = dir_.path() / "other-model";
    fs::copy(kModelDir, other);
    // Appending one space to the copied manifest gives the model a different revision. All 4 model
    // results become pending again, and the run after that finds none.
    std::ofstream(other / "MANIFEST.json", std::ios::app) << " ";
    EXPECT_EQ(run_classification(store_, ClassifyArgs{other, false}), 4u);
    EXPECT_NE(meta("classification_model_revision"), std::nullopt);
    EXPECT_EQ(run_classification(store_, ClassifyArgs{other, false}), 0u);
}

}  // namespace
