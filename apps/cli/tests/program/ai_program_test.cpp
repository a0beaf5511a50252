// `pelso ai summarize` as a program over a store written beforehand, against an Ollama-compatible and an
// OpenAI-compatible server on 127.0.0.1 and a local program written by the test.

#include "run_pelso.hpp"

#include "pelso/provider/provider.hpp"
#include "pelso/storage/store.hpp"
#include "support/https_stub_server.hpp"
#include "support/temp_dir.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

using namespace pelso;
using pelso::test::HttpsStubServer;
using pelso::test::StubReply;
using ::testing::HasSubstr;
using ::testing::Not;

namespace fs = std::filesystem;

namespace {

// The distinctive part of this key after its prefix is what the key-leak checks search for in
// standard error, so changing the key means changing that search string as well.
constexpr const char* kKey = "sk-live-0a1b2c3d4e5f";
// The system message the program is expected to send. Both chat() and the byte count in the
// local-program test are built from it, so it has to match the program's instruction byte for
// byte.
constexpr const char* kInstruction =
    "Summarize these emails. Identify decisions, requests, deadlines, and unresolved questions. Keep names and "
    "dates precise.";

// Each test gets its own temporary directory, whose data directory holds one account and three
// catalog messages. The pelso() helper runs the built program against that store.
class AiProgram : public ::testing::Test {
protected:
    // Seeds the store before any test runs the program. Messages 1 and 2 get a cached body;
    // message 3 gets none until a test gives it one.
    AiProgram() {
        AccountDraft draft;
        draft.email = "ann@fastmail.com";
        // Dereferences the provider lookup directly, so the id must name a known provider.
        account_ = std::move(draft).into_account(*provider::by_id("fastmail"));
        auto store = Store::open(data() / "pelso.db");
        store.save_account(account_);
        // The received times put message 3 first, then 2, then 1, and summaries follow that order.
        // Message 2 has no display name and a half second, which shows up in expected_context as
        // an empty name and .500.
        store.upsert_catalog_messages({message(1, "Budget", "Carol Finance", "carol@example.com", "2024-03-07T10:00:00Z"),
                                       message(2, "Kick-off", std::nullopt, "dan@example.net", "2024-02-01T08:30:00.5Z"),
                                       message(3, "Unrelated", "Eve", "eve@example.org", "2024-01-01T00:00:00Z")});
        // Message rows stay "headers_only", so the cached content is the only body text the
        // program can find.
        set_body(store, 1, "We approve 5k.\nDeadline: Friday.");
        // Message 2 was opened and has no text at all; message 3 was never opened.
        set_body(store, 2, "");
    }

    // Each message is made its own thread by reusing its id as thread_id. The parsed time is
    // dereferenced, so every timestamp given here must be valid RFC 3339.
    MailSummary message(int uid, std::string subject, std::optional<std::string> name, std::string from,
                        std::string_view when) {
        MailSummary m;
        m.id = id(uid);
        m.account_id = account_.id.to_string();
        m.mailbox = "INBOX";
        m.uid = uid;
        m.thread_id = m.id;
        m.subject = std::move(subject);
        m.from_name = std::move(name);
        m.from_address = std::move(from);
        // For example, "2024-02-01T08:30:00.5Z" comes back in the prompt as
        // 2024-02-01T08:30:00.500+00:00.
        m.received_at = *parse_rfc3339(when);
        m.content_state = "headers_only";
        return m;
    }

    // The body as the reader leaves it in the store: cached, the row itself keeping no text.
    void set_body(const Store& store, int uid, const std::string& body) {
        // Only body_text is set on a fresh content value, so any other cached field keeps its
        // default.
        CachedMessageContent content;
        content.body_text = body;
        store.cache_message_content(id(uid), content, false);
    }

    // The AI variables are cleared unless `env` sets them.
    test::Finished pelso(std::vector<std::string> args, test::EnvChanges env) {
        // Every run is pointed at the fixture's store. HOME is moved into the temporary directory
        // and the data-directory, log and every AI variable are cleared, so nothing from the
        // calling shell leaks in.
        args.insert(args.begin(), {"--data-dir", data().string()});
        test::EnvChanges full{{"HOME", (dir_.path() / "home").string()},
                              {"PELSO_DATA_DIR", std::nullopt},
                              {"PELSO_LOG", std::nullopt},
                              {"PELSO_AI_PROVIDER", std::nullopt},
                              {"PELSO_AI_MODEL", std::nullopt},
                              {"PELSO_AI_BASE_URL", std::nullopt},
                              {"PELSO_AI_EXECUTABLE", std::nullopt},
                              {"PELSO_AI_MODEL_PATH", std::nullopt},
                              {"PELSO_AI_API_KEY", std::nullopt}};
        // Indexing by name lets a test's value replace a cleared entry or add a variable the base
        // map lacks, such as NO_COLOR.
        for (auto& [k, v] : env) full[k] = v;
        return test::run_pelso(args, full, dir_.path());
    }

    fs::path data() const { return dir_.path() / "data"; }
    // Builds the same stable id the store saved, from account, mailbox and uid, so tests can name
    // messages without reading the store.
    std::string id(int uid) const { return stable_message_id(account_.id, "INBOX", uid); }

    // The user message for messages 2 and 1, oldest first.
    static std::string expected_context() {
        // Each message is its header lines, a blank line and its body, and messages are joined by
        // a "---" line with blank lines around it. Message 2's empty name leaves two spaces before
        // its address, and its empty body leaves the blank line right before the separator.
        return "From:  <dan@example.net>\nSubject: Kick-off\nDate: 2024-02-01T08:30:00.500+00:00\n\n"
               "\n\n---\n\n"
               "From: Carol Finance <carol@example.com>\nSubject: Budget\nDate: 2024-03-07T10:00:00+00:00\n\n"
               "We approve 5k.\nDeadline: Friday.";
    }

    // The messages array both remote providers are expected to send: the fixed instruction as the
    // system message, then the context as the user message.
    static json::Json chat(const std::string& user) {
        return json::Json::array({{{"content", kInstruction}, {"role", "system"}}, {{"content", user}, {"role", "user"}}});
    }

    test::TempDir dir_{"pelso-ai-program"};
    Account account_;
};

// A 200 reply in Ollama's chat shape: the text under message.content, with done set to true.
StubReply ollama_reply(const std::string& content) {
    return StubReply::json(200, "OK", json::dump(json::Json{{"message", {{"role", "assistant"}, {"content", content}}},
                                                           {"done", true}}));
}

}  // namespace

TEST_F(AiProgram, PrintsTheOllamaServersReplyInTextAndJsonModes) {
    HttpsStubServer server(HttpsStubServer::Mode::Plain);
    // One reply is queued for each of the two runs below, and each run makes exactly one request.
    server.push_reply(ollama_reply("Carol approved 5k; due Friday."));
    server.push_reply(ollama_reply("Carol approved 5k; due Friday."));
    // No provider is set, so the default is used; the request target and the model checked below
    // show it is Ollama. The key is set, yet the Ollama request must carry no authorization
    // header.
    const test::EnvChanges env{{"PELSO_AI_BASE_URL", server.url("/")}, {"PELSO_AI_API_KEY", kKey}};

    // Ids in any order, an unknown one and a repeat: the stored messages once each, oldest first.
    auto text = pelso({"ai", "summarize", id(1), "no-such-id", id(2), id(1)}, env);
    ASSERT_EQ(text.status, 0) << text.err;
    // The reply is printed as text with a newline added.
    EXPECT_EQ(text.out, "Carol approved 5k; due Friday.\n");
    EXPECT_EQ(text.err, "");
    auto as_json = pelso({"--json", "ai", "summarize", id(2), id(1)}, env);
    ASSERT_EQ(as_json.status, 0) << as_json.err;
    // With --json the output is the same plain text, not a JSON document.
    EXPECT_EQ(as_json.out, text.out);

    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    for (const auto& r : requests) {
        EXPECT_EQ(r.target, "/api/chat");
        EXPECT_FALSE(r.header("authorization"));
        auto body = json::Json::parse(r.body);
        // Both runs send the same body: the first run's ids, with an unknown one and a repeat,
        // reduce to messages 2 then 1, just like the explicit pair.
        EXPECT_EQ(body, (json::Json{{"messages", chat(expected_context())}, {"model", "qwen2.5:1.5b"}, {"stream", false}}));
    }
}

TEST_F(AiProgram, IdsThatMatchNothingStillAskWithAnEmptyContext) {
    HttpsStubServer server(HttpsStubServer::Mode::Plain);
    server.push_reply(ollama_reply("  Nothing to summarise.\n"));
    // The base URL has a path, so "api/chat" is appended under it. PELSO_AI_MODEL replaces the
    // default model.
    auto r = pelso({"ai", "summarize", "a:b:1"}, {{"PELSO_AI_BASE_URL", server.url("/ollama/")}, {"PELSO_AI_MODEL", "m"}});
    ASSERT_EQ(r.status, 0) << r.err;
    // The server's text keeps its leading spaces and its own newline, and one more newline
    // follows. Compare the local-program test, where surrounding white space is trimmed.
    EXPECT_EQ(r.out, "  Nothing to summarise.\n\n");
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].target, "/ollama/api/chat");
    EXPECT_EQ(json::Json::parse(requests[0].body)["messages"], chat(""));
}

TEST_F(AiProgram, TheOpenAiKeyIsSentButNeverLoggedOrReportedAtTheMostVerboseLevel) {
    HttpsStubServer server(HttpsStubServer::Mode::Plain);
    // The first run gets a success in the chat-completions shape; the second gets a 401 with a
    // JSON error body.
    server.push_reply(StubReply::json(200, "OK", R"({"choices":[{"message":{"content":"Summary."}}]})"));
    server.push_reply(StubReply::json(401, "Unauthorized", R"({"error":{"message":"Incorrect API key provided"}})"));
    // Trace logging makes the program write the HTTP exchange to standard error. NO_COLOR keeps
    // that text free of colour escapes for the substring checks.
    const test::EnvChanges env{{"PELSO_AI_PROVIDER", "openai"},
                               {"PELSO_AI_BASE_URL", server.url("/v1/")},
                               {"PELSO_AI_MODEL", "gpt-4o-mini"},
                               {"PELSO_AI_API_KEY", kKey},
                               {"PELSO_LOG", "trace"},
                               {"NO_COLOR", "1"}};

    auto ok = pelso({"ai", "summarize", id(1)}, env);
    ASSERT_EQ(ok.status, 0) << ok.err;
    EXPECT_EQ(ok.out, "Summary.\n");
    auto refused = pelso({"ai", "summarize", id(1)}, env);
    // The 401 makes the run exit 1. The report names the status and the full URL, not the server's
    // error message.
    EXPECT_EQ(refused.status, 1);
    // The log lines come first; the report is the last thing written.
    EXPECT_THAT(refused.err, ::testing::EndsWith("\nError: HTTP status client error (401 Unauthorized) for url (" +
                                                 server.url("/v1/chat/completions") + ")\n"));

    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    for (const auto& r : requests) {
        // The key goes out as a Bearer token on both requests, including the one that was refused.
        EXPECT_EQ(r.header("authorization"), std::string("Bearer ") + kKey);
        auto body = json::Json::parse(r.body);
        EXPECT_EQ(body["model"], "gpt-4o-mini");
        // This provider sends temperature 0.2 and no stream field, unlike the Ollama request,
        // which sends stream false.
        EXPECT_EQ(body["temperature"], 0.2);
        EXPECT_FALSE(body.contains("stream"));
    }
    for (const auto& err : {ok.err, refused.err}) {
        // Neither run's standard error holds the key, even though trace logging writes request
        // headers.
        EXPECT_THAT(err, Not(HasSubstr("0a1b2c3d4e5f")));
    }
    // The exchange was logged at this level, its credential redacted.
    EXPECT_THAT(ok.err, HasSubstr("HTTP > Authorization: [redacted]"));
}

TEST_F(AiProgram, InvalidSettingsFailBeforeAnythingIsSent) {
    HttpsStubServer server(HttpsStubServer::Mode::Plain);
    // Provider names are case-sensitive ("Ollama" is refused) and an empty name is not the
    // default. For the local provider, the executable is checked before the model path. An empty
    // base URL and a URL with no host each fail URL parsing.
    struct Case {
        test::EnvChanges env;
        std::string error;
    } cases[] = {
        {{{"PELSO_AI_PROVIDER", "Ollama"}, {"PELSO_AI_BASE_URL", server.url("/")}},
         "PELSO_AI_PROVIDER must be ollama, openai, or local"},
        {{{"PELSO_AI_PROVIDER", ""}, {"PELSO_AI_BASE_URL", server.url("/")}},
         "PELSO_AI_PROVIDER must be ollama, openai, or local"},
        {{{"PELSO_AI_PROVIDER", "local"}}, "PELSO_AI_EXECUTABLE is required"},
        {{{"PELSO_AI_PROVIDER", "local"}, {"PELSO_AI_MODEL_PATH", "/models/m.gguf"}}, "PELSO_AI_EXECUTABLE is required"},
        {{{"PELSO_AI_PROVIDER", "local"}, {"PELSO_AI_EXECUTABLE", "/bin/true"}}, "PELSO_AI_MODEL_PATH is required"},
        {{{"PELSO_AI_BASE_URL", ""}}, "relative URL without a base"},
        {{{"PELSO_AI_PROVIDER", "openai"}, {"PELSO_AI_BASE_URL", "http://"}}, "empty host"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        auto r = pelso({"ai", "summarize", id(1)}, c.env);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        // Each case must fail with exit status 1, no output and a single error line.
        EXPECT_EQ(r.err, "Error: " + c.error + "\n");
    }
    // A count of zero across all the cases shows the settings were rejected before any connection.
    EXPECT_EQ(server.connections(), 0);
}

TEST_F(AiProgram, AServerThatCannotBeReachedIsReportedWithItsCause) {
    std::string url;
    {
        // The stub is destroyed at the end of this block, leaving a URL whose server no longer
        // exists.
        HttpsStubServer gone(HttpsStubServer::Mode::Plain);
        url = gone.url("/");
    }
    // The default provider applies. The URL ends in "/", so the failing request URL is the base
    // with "api/chat" added directly.
    auto r = pelso({"ai", "summarize", id(1)}, {{"PELSO_AI_BASE_URL", url}});
    EXPECT_EQ(r.status, 1);
    // The report gives the outer error first and the underlying cause, indented, under "Caused
    // by:".
    EXPECT_THAT(r.err, ::testing::StartsWith("Error: error sending request for url (" + url +
                                             "api/chat)\n\nCaused by:\n    "));
}

TEST_F(AiProgram, TheLocalProgramSummarisesAndALongSelectionIsRefusedClearly) {
    auto script = dir_.path() / "llm";
    // The script exits 9 unless its first argument is -m and its second is the model path. It then
    // prints a blank line and an indented count of the bytes in its fourth argument, which is the
    // prompt.
    std::ofstream(script) << "#!/bin/sh\n[ \"$1\" = -m ] && [ \"$2\" = \"$PELSO_TEST_MODEL\" ] || exit 9\n"
                             "printf '\\n  %s bytes of prompt\\n' \"$(printf '%s' \"$4\" | wc -c)\"\n";
    // owner_all includes the execute bit the program needs to run the script.
    fs::permissions(script, fs::perms::owner_all);
    const test::EnvChanges env{{"PELSO_AI_PROVIDER", "local"},
                               {"PELSO_AI_EXECUTABLE", script.string()},
                               {"PELSO_AI_MODEL_PATH", "/models/small.gguf"},
                               {"PELSO_TEST_MODEL", "/models/small.gguf"}};
    auto r = pelso({"ai", "summarize", id(1), id(2)}, env);
    ASSERT_EQ(r.status, 0) << r.err;
    // The prompt is the instruction, two separator bytes and the context, so its size is their
    // sum. The leading blank line and the indentation are trimmed from the reply, and the ids
    // given as 1, 2 still produce 2 before 1.
    EXPECT_EQ(r.out, std::to_string(std::string(kInstruction).size() + 2 + expected_context().size()) +
                         " bytes of prompt\n");

    // Message 3 had no cached body. A 140,000-byte one makes a selection that includes it too long
    // for the local command.
    set_body(Store::open(data() / "pelso.db"), 3, std::string(140'000, 'z'));
    auto long_selection = pelso({"ai", "summarize", id(1), id(3)}, env);
    EXPECT_EQ(long_selection.status, 1);
    // The refusal gives the prompt's size. The 140,000-byte body plus the instruction and headers
    // makes that number begin with these digits.
    EXPECT_THAT(long_selection.err,
                ::testing::StartsWith("Error: the selected messages are too long for the local AI command: its prompt "
                                      "is 140"));
}

TEST_F(AiProgram, RepliesWithCrLfLineEndsPrintAsLinesAndOtherControlsStayVisible) {
    auto script = dir_.path() / "crlf-llm";
    // The script prints CR LF line ends, a BEL byte and one CR that is not followed by LF.
    std::ofstream(script) << "#!/bin/sh\nprintf 'Decisions:\\r\\n- approve 5k\\r\\nbell \\007 and lone \\r here\\r\\n'\n";
    fs::permissions(script, fs::perms::owner_all);
    auto r = pelso({"ai", "summarize", id(1)}, {{"PELSO_AI_PROVIDER", "local"},
                                                {"PELSO_AI_EXECUTABLE", script.string()},
                                                {"PELSO_AI_MODEL_PATH", "/models/small.gguf"}});
    // Each remaining control character becomes U+FFFD, the three UTF-8 bytes EF BF BD, so it stays
    // visible instead of acting on the terminal.
    ASSERT_EQ(r.status, 0) << r.err;
    // The trailing CR LF is trimmed with the reply's white space; a CR inside a line is not a line end.
    EXPECT_EQ(r.out, "Decisions:\n- approve 5k\nbell \xEF\xBF\xBD and lone \xEF\xBF\xBD here\n");
}
