// `pelso classify` end to end on an account synchronised from a private Dovecot, with the model directory
// that the build places beside the program: pending messages once, then none; --all beside a user's choice.

#include "run_pelso.hpp"

#include "pelso/secrets/credentials.hpp"
#include "pelso/provider/provider.hpp"
#include "pelso/storage/store.hpp"
#include "support/dovecot_server.hpp"
#include "support/temp_dir.hpp"
#include "support/test_ca.hpp"
#include "storage/store_internal.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

using namespace pelso;
namespace fs = std::filesystem;

namespace {

// The account syncs from the test IMAP server over TLS, with archive and spam mailboxes named. Its
// password goes into the credential store so `pelso sync` can log in.
class ClassifyProgram : public ::testing::Test {
protected:
    ClassifyProgram() {
        AccountDraft draft;
        draft.email = "test@localhost";
        draft.username = server_.user();
        draft.imap_host = server_.host();
        draft.imap_port = server_.imaps_port();
        draft.imap_security = Security::Tls;
        draft.archive_mailbox = "Archive";
        draft.spam_mailbox = "Junk";
        account_ = std::move(draft).into_account(*provider::by_id("custom"));
        auto store = Store::open(data() / "pelso.db");
        store.save_account(account_);
        secrets::CredentialStore(store, std::string(secrets::APPLICATION_IDENTIFIER)).set_password(account_,
                                                                                             server_.password());
    }

    test::Finished pelso(std::vector<std::string> rest) const {
        rest.insert(rest.begin(), {"--data-dir", data().string()});
        // The trust-anchor variable points at the test CA, which the test IMAP server's
        // certificate must verify against.
        test::EnvChanges env{{"HOME", (dir_.path() / "home").string()},
                             {"PELSO_DATA_DIR", std::nullopt},
                             {"PELSO_LOG", std::nullopt},
                             {"PELSO_TEST_TRUST_ANCHORS", test::test_certificates().ca_cert.string()}};
        return test::PelsoProcess(rest, env, dir_.path(), -1, PELSO_CLI_TEST_PEERS_PATH).wait();
    }
    fs::path data() const { return dir_.path() / "data"; }
    // Where the build puts the model directory: beside the program.
    static std::string model_dir() { return (fs::path(PELSO_CLI_PATH).parent_path() / "email-classifier-v2").string(); }

    test::DovecotServer server_;
    test::TempDir dir_{"pelso-classify-program"};
    Account account_;
};

TEST_F(ClassifyProgram, ClassifiesEverySyncedMessageOnceAndAllLeavesTheUsersChoice) {
    // The server is loaded with twenty messages, the count every classification check below relies
    // on.
    server_.load_messages("INBOX", 20);
    auto sync = pelso({"sync"});
    ASSERT_EQ(sync.status, 0) << sync.err;

    // Synced messages are classified from their snippets, before any body is loaded.
    std::string chosen;
    {
        auto store = Store::open(data() / "pelso.db");
        auto lease = store_pool(store).acquire();
        // Sync leaves no row complete, so the classification counts below come from data stored
        // before any body was loaded.
        EXPECT_EQ(*lease->query_int64("SELECT COUNT(*) FROM messages WHERE content_state = 'complete'"), 0);
        // The message with the lowest uid becomes the one the user classifies by hand.
        chosen = *lease->query_text("SELECT id FROM messages ORDER BY uid LIMIT 1");
    }
    auto first = pelso({"classify", "--model-dir", model_dir()});
    ASSERT_EQ(first.status, 0) << first.err;
    // The first run classifies all 20 messages; the second finds none left to classify and reports
    // 0.
    EXPECT_EQ(first.out, "classified 20 messages with the local ONNX model\n");
    EXPECT_EQ(first.err, "");
    auto second = pelso({"--json", "classify", "--model-dir", model_dir()});
    ASSERT_EQ(second.status, 0) << second.err;
    EXPECT_EQ(second.out, "{\"classified\":0}\n");

    {
        auto store = Store::open(data() / "pelso.db");
        // Marks the chosen message as the user's own choice, with confidence 1.
        store_pool(store).acquire()->prepare_uncached(
            "UPDATE messages SET category = 'people', classification_source = 'user', classification_confidence = 1 "
            "WHERE id = ?").bind_all(chosen).run();
    }
    auto all = pelso({"classify", "--all", "--json", "--model-dir", model_dir()});
    ASSERT_EQ(all.status, 0) << all.err;
    // With --all, every message is reclassified except the user's choice: 20 - 1 = 19.
    EXPECT_EQ(all.out, "{\"classified\":19}\n");
    auto store = Store::open(data() / "pelso.db");
    auto message = store.message(chosen);
    EXPECT_EQ(message->category, "people");
    EXPECT_EQ(message->classification_source, "user");
    // The user's category and source survive, and exactly the other 19 rows are marked as
    // classified by the model.
    EXPECT_EQ(*store_pool(store).acquire()->query_int64("SELECT COUNT(*) FROM messages WHERE classification_source = 'model'"),
              19);
}

TEST_F(ClassifyProgram, AMissingModelDirectoryIsReportedWithItsCause) {
    auto r = pelso({"classify", "--model-dir", (dir_.path() / "nowhere").string()});
    EXPECT_EQ(r.status, 1);
    // The report names MANIFEST.json as the missing asset, followed by the cause.
    EXPECT_THAT(r.err, ::testing::StartsWith("Error: missing bundled classifier asset: MANIFEST.json\n\nCaused by:\n"));
}

}  // namespace
