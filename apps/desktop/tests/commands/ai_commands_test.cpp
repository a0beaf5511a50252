// The desktop's AI commands against loopback servers shaped like each provider and a local program:
// the messages they send (in the order of the ids, with the stored bodies), the stored key and where it
// may go, drafts, failures, and availability with its time limits.

#include "commands/ai_settings.hpp"
#include "state/app_state.hpp"
#include "state/connection_settings.hpp"

#include "pelso/secrets/credentials.hpp"
#include "support/dovecot_server.hpp"
#include "support/test_ca.hpp"

#include "pelso/provider/provider.hpp"
#include "support/async_run.hpp"
#include "support/https_stub_server.hpp"
#include "support/temp_dir.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace pelso::desktop {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::HttpsStubServer;
using test::StubReply;

// Gives each test a fresh store in a temporary folder with one Fastmail account and two INBOX
// messages whose bodies are cached, so no mail server is needed.
class AiCommands : public ::testing::Test {
protected:
    AiCommands() {
        state_ = std::make_shared<AppState>(Store::open(dir_.path() / "pelso.db"), dir_.path(), dir_.path());
        AccountDraft draft;
        draft.email = "ann@fastmail.com";
        account_ = std::move(draft).into_account(*provider::by_id("fastmail"));
        state_->store.save_account(account_);
        state_->store.upsert_catalog_messages({message(1, "Budget", "2024-03-07T10:00:00Z"),
                                               message(2, "Kick-off", "2024-02-01T08:30:00Z")});
        cache(1, "We approve 5k.");
        cache(2, "Starts Monday.");
    }

    // The catalog entry marks only headers as present; the body text comes from the cache written
    // by cache().
    MailSummary message(int uid, std::string subject, std::string_view when) {
        MailSummary m;
        m.id = id(uid);
        m.account_id = account_.id.to_string();
        m.mailbox = "INBOX";
        m.uid = uid;
        m.thread_id = m.id;
        m.subject = std::move(subject);
        m.from_name = "Carol";
        m.from_address = "carol@example.com";
        m.received_at = *parse_rfc3339(when);
        m.content_state = "headers_only";
        return m;
    }
    void cache(int uid, std::string text) {
        CachedMessageContent content;
        content.body_text = std::move(text);
        state_->store.cache_message_content(id(uid), content, false);
    }
    // The ids are derived from account, mailbox and uid, so the ids the tests pass match what was
    // stored.
    std::string id(int uid) const { return stable_message_id(account_.id, "INBOX", uid); }

    AiInput input(std::string provider, std::optional<std::string> base, std::vector<std::string> ids) const {
        AiInput in;
        in.provider = std::move(provider);
        in.base_url = std::move(base);
        in.model = "m1";
        in.message_ids = std::move(ids);
        return in;
    }
    // Runs the command and returns its Error message, or "succeeded", so tests compare failures as
    // plain strings; other exception types still propagate.
    std::string failure(asio::awaitable<std::string> work) {
        try {
            test::run(std::move(work));
        } catch (const Error& e) {
            return e.message();
        }
        return "succeeded";
    }

    test::TempDir dir_{"pelso-ai-commands"};
    std::shared_ptr<AppState> state_;
    Account account_;
};

// The reply shapes differ by provider: Ollama's chat answer nests content under "message", the
// OpenAI-compatible one under choices[0].message.
StubReply ollama_reply(const std::string& content) {
    return StubReply::json(200, "OK", json::dump(json::Json{{"message", {{"role", "assistant"}, {"content", content}}}}));
}
StubReply openai_reply(const std::string& content) {
    return StubReply::json(200, "OK", json::dump(json::Json{{"choices", {{{"message", {{"content", content}}}}}}}));
}

TEST_F(AiCommands, ASummarySendsTheStoredBodiesInTheOrderOfTheIds) {
    HttpsStubServer server(HttpsStubServer::Mode::Plain);
    server.push_reply(ollama_reply("Carol approved 5k."));
    // A single request to /api/chat carries the instruction as the first message. Each stored
    // message follows as a From/Subject/Date block and its body, joined by "\n\n---\n\n", with
    // times written as +00:00.
    EXPECT_EQ(test::run(ai_summarize_for(state_, input("ollama", server.url("/"), {id(1), id(2)}))), "Carol approved 5k.");
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].target, "/api/chat");
    auto body = json::Json::parse(requests[0].body);
    EXPECT_EQ(body["messages"][0]["content"], std::string(ai::kSummaryInstruction));
    EXPECT_EQ(body["messages"][1]["content"],
              "From: Carol <carol@example.com>\nSubject: Budget\nDate: 2024-03-07T10:00:00+00:00\n\nWe approve 5k."
              "\n\n---\n\n"
              "From: Carol <carol@example.com>\nSubject: Kick-off\nDate: 2024-02-01T08:30:00+00:00\n\nStarts Monday.");
}

TEST_F(AiCommands, ADraftCarriesTheInstructionAndTheStoredKeyGoesOnlyWhereItWasStoredFor) {
    HttpsStubServer server(HttpsStubServer::Mode::Plain);
    // The key is stored for the base URL ending /v1/. The two queued replies answer the two
    // drafts, only the first of which goes to that base.
    store_ai_api_key(state_->store, "sk-stored", server.url("/v1/"));
    server.push_reply(openai_reply("Dear Carol, ..."));
    server.push_reply(openai_reply("Dear Carol, ..."));
    auto draft = input("openai", server.url("/v1/"), {id(2)});
    EXPECT_EQ(test::run(ai_draft_for(state_, draft)), "Dear Carol, ...");
    // Another path on the same server is another base URL: the key stays home.
    EXPECT_EQ(test::run(ai_draft_for(state_, input("openai", server.url("/other/v1/"), {id(2)}))), "Dear Carol, ...");
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].header("authorization"), "Bearer sk-stored");
    EXPECT_EQ(requests[1].header("authorization"), std::nullopt);
    auto user = json::Json::parse(requests[0].body)["messages"][1]["content"].get<std::string>();
    // input() sets no instruction, so the user text starts with an empty instruction before the
    // email context.
    EXPECT_THAT(user, ::testing::StartsWith("Instruction:\n\n\nEmail context:\nFrom: Carol"));
    EXPECT_EQ(json::Json::parse(requests[0].body)["messages"][0]["content"], std::string(kAiDraftInstruction));
}

TEST_F(AiCommands, MessagesAreLoadedBeforeTheSettingsAreJudged) {
    // An unknown id fails before the unknown provider is judged, which shows the messages are
    // loaded first.
    EXPECT_EQ(failure(ai_summarize_for(state_, input("nonsense", std::nullopt, {id(1), "no-such-id"}))),
              "Message not found");
    EXPECT_EQ(failure(ai_summarize_for(state_, input("nonsense", std::nullopt, {id(1)}))), "Unknown AI provider");
    // A local program that the back end names still runs within its limits.
    auto program = dir_.path() / "llm";
    // A shell script serves as the local program and prints fixed text; the model file is never
    // created, yet the summary still returns that text.
    std::ofstream(program) << "#!/bin/sh\nprintf 'local summary'\n";
    fs::permissions(program, fs::perms::owner_all);
    auto local = input("local", std::nullopt, {id(1)});
    local.executable = program.string();
    local.model_path = (dir_.path() / "model.gguf").string();
    EXPECT_EQ(test::run(ai_summarize_for(state_, local)), "local summary");
}

TEST_F(AiCommands, AvailabilityAsksEachProviderWithinItsTimeLimit) {
    // Each case queues one reply and expects exactly one GET to its path; Ollama's 404 counts as
    // unavailable.
    struct Case {
        const char* name;
        const char* provider;
        StubReply reply;
        bool available;
        const char* target;
    } cases[] = {
        {"ollama answers", "ollama", ollama_reply("x"), true, "/api/tags"},
        {"ollama refuses", "ollama", StubReply::json(404, "Not Found", "{}"), false, "/api/tags"},
        {"openai answers", "openai", openai_reply("x"), true, "/models"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        HttpsStubServer server(HttpsStubServer::Mode::Plain);
        server.push_reply(c.reply);
        EXPECT_EQ(ai_available_for(state_->store, input(c.provider, server.url("/"), {})), c.available);
        ASSERT_EQ(server.requests().size(), 1u);
        EXPECT_EQ(server.requests()[0].method, "GET");
        EXPECT_EQ(server.requests()[0].target, c.target);
    }
    // A head after 2.5 s is too late for Ollama's 2 s, in time for the OpenAI-compatible 3 s.
    for (const char* provider : {"ollama", "openai"}) {
        SCOPED_TRACE(provider);
        HttpsStubServer server(HttpsStubServer::Mode::Plain);
        auto late = StubReply::json(200, "OK", "{}");
        late.delay = 2500ms;
        server.push_reply(late);
        EXPECT_EQ(ai_available_for(state_->store, input(provider, server.url("/"), {})),
                  std::string_view(provider) == "openai");
    }
    // model_path names the existing database file, so only the executable differs between the two
    // checks: a bare name fails and an absolute path passes.
    auto local = input("local", std::nullopt, {});
    local.executable = "sh";  // only on the search path: not a file here
    local.model_path = (dir_.path() / "pelso.db").string();
    EXPECT_FALSE(ai_available_for(state_->store, local));
    local.executable = "/bin/sh";
    EXPECT_TRUE(ai_available_for(state_->store, local));
}

// Unlike the fixture, this message is synchronised from a Dovecot server that stores no body, so
// the summary has to fetch the text over IMAPS.
TEST(AiCommandsOnServer, AMessageWhoseBodyIsNotStoredIsFetchedFromItsServer) {
    test::DovecotServer server;
    server.load_messages("INBOX", 1, 1);
    test::TempDir dir("pelso-ai-commands-server");
    auto state = std::make_shared<AppState>(Store::open(dir.path() / "pelso.db"), dir.path(), dir.path());
    std::ifstream ca(test::test_certificates().ca_cert);
    std::stringstream pem;
    pem << ca.rdbuf();
    // The test CA goes in as the trust anchors before imap_connect_options is taken, so the sync
    // can reach the test server.
    set_test_trust_anchors(pem.str());
    state->imap_options = imap_connect_options();
    AccountDraft draft;
    draft.email = "test@localhost";
    draft.username = server.user();
    draft.imap_host = server.host();
    draft.imap_port = server.imaps_port();
    draft.imap_security = Security::Tls;
    Account account = std::move(draft).into_account(*provider::by_id("custom"));
    state->store.save_account(account);
    // The password goes through the credential store so synchronisation and the later fetch can
    // log in.
    secrets::CredentialStore(state->store, std::string(secrets::APPLICATION_IDENTIFIER)).set_password(account, server.password());
    test::run(state->mail_service().sync_all(account, 50));
    const std::string id = stable_message_id(account.id, "INBOX", 1);
    ASSERT_EQ(state->store.messages_by_ids({id}).at(0).body_text, "");  // synchronisation stores no text

    // The "model" answers with its prompt.
    auto program = dir.path() / "echo-llm";
    // The script prints its last argument, so the summary is the prompt itself and shows the
    // fetched body inside it.
    std::ofstream(program) << "#!/bin/sh\nfor a; do last=$a; done\nprintf '%s' \"$last\"\n";
    fs::permissions(program, fs::perms::owner_all);
    AiInput in;
    in.provider = "local";
    in.model = "m";
    in.executable = program.string();
    in.model_path = (dir.path() / "model.gguf").string();
    in.message_ids = {id};
    EXPECT_THAT(test::run(ai_summarize_for(state, in)),
                ::testing::HasSubstr("Subject: Test message 1\nDate: 2024-01-01T00:01:00+00:00\n\nBody of test message 1."));
}

}  // namespace
}  // namespace pelso::desktop
