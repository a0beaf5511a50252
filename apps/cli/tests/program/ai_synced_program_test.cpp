// `pelso ai summarize` over a store that `pelso sync` itself filled from a private Dovecot: synchronisation
// keeps no body text in the rows, so the summary must take each message's text from the body cache or
// fetch it from the server, as `pelso show` does.

#include "run_pelso.hpp"

#include "pelso/provider/provider.hpp"
#include "pelso/secrets/credentials.hpp"
#include "pelso/storage/store.hpp"
#include "support/dovecot_server.hpp"
#include "support/temp_dir.hpp"
#include "support/test_ca.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

using namespace pelso;
using ::testing::HasSubstr;
using ::testing::Not;

namespace fs = std::filesystem;

namespace {

class AiSyncedProgram : public ::testing::Test {
protected:
    AiSyncedProgram() {
        AccountDraft draft;
        draft.email = "test@localhost";
        draft.username = server_.user();
        draft.imap_host = server_.host();
        draft.imap_port = server_.imaps_port();
        draft.imap_security = Security::Tls;
        account_ = std::move(draft).into_account(*provider::by_id("custom"));
        auto store = Store::open(data() / "pelso.db");
        store.save_account(account_);
        secrets::CredentialStore(store, std::string(secrets::APPLICATION_IDENTIFIER))
            .set_password(account_, server_.password());
        // The "model" answers with the prompt it was given, so the test sees what the model saw.
        echo_ = dir_.path() / "echo-llm";
        std::ofstream(echo_) << "#!/bin/sh\nfor a; do last=$a; done\nprintf '%s\\n' \"$last\"\n";
        fs::permissions(echo_, fs::perms::owner_all);
    }

    test::Finished pelso(std::vector<std::string> rest) const {
        rest.insert(rest.begin(), {"--data-dir", data().string()});
        test::EnvChanges env{{"HOME", (dir_.path() / "home").string()},
                             {"PELSO_DATA_DIR", std::nullopt},
                             {"PELSO_LOG", std::nullopt},
                             {"PELSO_TEST_TRUST_ANCHORS", test::test_certificates().ca_cert.string()},
                             {secrets::CredentialStore::password_override_variable(account_.id), std::nullopt},
                             {"PELSO_AI_PROVIDER", "local"},
                             {"PELSO_AI_EXECUTABLE", echo_.string()},
                             {"PELSO_AI_MODEL_PATH", (dir_.path() / "model.gguf").string()},
                             {"PELSO_AI_MODEL", std::nullopt},
                             {"PELSO_AI_BASE_URL", std::nullopt},
                             {"PELSO_AI_API_KEY", std::nullopt}};
        return test::PelsoProcess(rest, env, dir_.path(), -1, PELSO_CLI_TEST_PEERS_PATH).wait();
    }

    fs::path data() const { return dir_.path() / "data"; }
    std::string id(std::uint32_t uid) const { return stable_message_id(account_.id, "INBOX", uid); }

    test::DovecotServer server_;
    test::TempDir dir_{"pelso-ai-synced"};
    Account account_;
    fs::path echo_;
};

std::string html_only_message() {
    return "From: Rita Ops <rita@example.com>\r\n"
           "To: Test User <test@localhost>\r\n"
           "Subject: Outage report\r\n"
           "Date: Tue, 02 Jan 2024 09:00:00 +0000\r\n"
           "Message-ID: <outage@pelso.test>\r\n"
           "MIME-Version: 1.0\r\n"
           "Content-Type: text/html; charset=utf-8\r\n"
           "\r\n"
           "<html><body><p>The <b>database</b> was down for 12 minutes.</p></body></html>\r\n";
}

}  // namespace

TEST_F(AiSyncedProgram, TheModelReceivesEachMessagesTextFromTheCacheOrTheServer) {
    server_.load_messages("INBOX", 2, 1);  // UIDs 1 and 2: "Body of test message 1." and "... 2."
    server_.append_message("INBOX", html_only_message());
    auto sync = pelso({"sync"});
    ASSERT_EQ(sync.status, 0) << sync.err;

    {
        // The rows as synchronisation left them: no body text of their own.
        auto store = Store::open(data() / "pelso.db");
        for (std::uint32_t uid : {1u, 2u, 3u}) {
            auto row = store.messages_by_ids({id(uid)});
            ASSERT_EQ(row.size(), 1u);
            EXPECT_EQ(row[0].body_text, "");
        }
        // Message 1 was opened in the reader before: its cached body is what the store holds of it.
        CachedMessageContent cached;
        cached.body_text = "Cached body: the budget of 5k is approved.";
        store.cache_message_content(id(1), cached, false);
    }

    auto r = pelso({"ai", "summarize", id(3), id(1), id(2)});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string& prompt = r.out;
    EXPECT_THAT(prompt, HasSubstr("Subject: Test message 1\nDate: 2024-01-01T00:01:00+00:00\n\n"
                                  "Cached body: the budget of 5k is approved."));
    EXPECT_THAT(prompt, Not(HasSubstr("Body of test message 1.")));
    EXPECT_THAT(prompt, HasSubstr("Subject: Test message 2\nDate: 2024-01-01T00:02:00+00:00\n\n"
                                  "Body of test message 2."));
    // A message with HTML alone gives its displayed text.
    EXPECT_THAT(prompt, HasSubstr("Subject: Outage report\nDate: 2024-01-02T09:00:00+00:00\n\n"
                                  "The database was down for 12 minutes."));
    // Received order, oldest first, whatever the order of the ids.
    EXPECT_LT(prompt.find("Test message 1"), prompt.find("Test message 2"));
    EXPECT_LT(prompt.find("Test message 2"), prompt.find("Outage report"));

    // Nothing of the summary is written back: the rows keep their empty text.
    auto store = Store::open(data() / "pelso.db");
    EXPECT_EQ(store.messages_by_ids({id(2)}).at(0).body_text, "");
}

TEST_F(AiSyncedProgram, AMessageWhoseTextCannotBeFetchedFailsTheSummary) {
    server_.load_messages("INBOX", 1, 1);
    auto sync = pelso({"sync"});
    ASSERT_EQ(sync.status, 0) << sync.err;
    server_.expunge("INBOX", "1");

    auto r = pelso({"ai", "summarize", id(1)});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_THAT(r.err, HasSubstr("Error: "));
}
