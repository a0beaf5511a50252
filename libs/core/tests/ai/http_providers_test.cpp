// The Ollama and OpenAI-compatible providers against HTTP servers on 127.0.0.1: the requests they
// receive, the replies and the failures, and the bearer key kept out of logs and error texts.

#include "pelso/ai/ai.hpp"
#include "support/async_run.hpp"
#include "support/https_stub_server.hpp"

#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>

using namespace pelso;
using namespace pelso::ai;
using namespace std::chrono_literals;
using pelso::test::HttpsStubServer;
using pelso::test::StubReply;
using testing::HasSubstr;
using testing::Not;

namespace {

// A distinctive key value that the tests search for in captured logs, error texts and request
// headers.
constexpr const char* kKey = "sk-test-7f3a9c1e5b";

std::string instruction() { return "Summarize."; }
// The quotes and newlines here show up escaped in kMessagesJson, which checks the JSON encoding of
// the context.
std::string context() { return "From: Ann <ann@example.com>\nSubject: \"Hi\"\n\nline one\nline two"; }

// Always configures the key, so the Ollama test can check that the key is still left off the
// request; the default base "/" resolves "api/chat" to "/api/chat".
AiService ollama(const HttpsStubServer& server, std::string path = "/", AiHttpLimits limits = {}) {
    AiConfig config{AiProvider{AiProvider::Ollama{parse_base_url(server.url(path)), "llama3:8b"}}, std::nullopt};
    config.api_key.emplace(std::string_view(kKey));
    return AiService(std::move(config), limits);
}

// The default base "/v1/" ends in a slash, so the endpoint is appended rather than replacing "v1";
// a nullopt key configures no key at all.
AiService openai(const HttpsStubServer& server, std::optional<std::string> key, std::string path = "/v1/",
                 AiHttpLimits limits = {}) {
    AiConfig config{AiProvider{AiProvider::OpenAi{parse_base_url(server.url(path)), "gpt-4o-mini"}}, std::nullopt};
    if (key) config.api_key.emplace(std::string_view(*key));
    return AiService(std::move(config), limits);
}

// content_json is pasted in raw and must already be JSON, such as a quoted string, null or a
// number; the id, usage and finish_reason fields are there to show the parser ignores them.
std::string completion(const std::string& content_json) {
    return R"({"id":"c1","object":"chat.completion","choices":[{"index":0,"message":{"role":"assistant","content":)" +
           content_json + R"(},"finish_reason":"stop"}],"usage":{"total_tokens":9}})";
}

// Builds an Ollama chat reply around raw JSON content, with model, created_at and done fields the
// parser does not need.
std::string ollama_reply(const std::string& content_json) {
    return R"({"model":"llama3:8b","created_at":"2024-05-01T10:00:00Z","message":{"role":"assistant","content":)" +
           content_json + R"(},"done":true})";
}

// Returns the Error thrown by complete; if the call succeeds, it records a test failure and
// returns a placeholder so the caller's checks still run.
Error complete_error(const AiService& service) {
    try {
        test::run(service.complete(instruction(), context()));
    } catch (const Error& e) {
        return e;
    }
    ADD_FAILURE() << "the request succeeded";
    return Error("no error");
}

// The expected messages array: the instruction as the system message, then the context as the user
// message. Both expected bodies list their keys in alphabetical order ("content" before "role",
// "messages" before "model").
const std::string kMessagesJson =
    R"("messages":[{"content":"Summarize.","role":"system"},)"
    R"({"content":"From: Ann <ann@example.com>\nSubject: \"Hi\"\n\nline one\nline two","role":"user"}])";

}  // namespace

TEST(AiOllama, PostsTheChatRequestWithoutAKeyAndReturnsTheContentAsReceived) {
    HttpsStubServer server(HttpsStubServer::Mode::Plain);
    server.push_reply(StubReply::json(200, "OK", ollama_reply(R"("  The summary.\n")")));
    auto service = ollama(server);
    // The content comes back as received, with its leading spaces and trailing newline untrimmed.
    EXPECT_EQ(test::run(service.complete(instruction(), context())), "  The summary.\n");

    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].target, "/api/chat");
    EXPECT_EQ(requests[0].header("content-type"), "application/json");
    // A key is configured, and still never sent to Ollama.
    EXPECT_FALSE(requests[0].header("authorization"));
    // No Expect header, so the server is never asked to accept the body before it is sent.
    EXPECT_FALSE(requests[0].header("expect"));
    // Ollama's body carries "stream":false and no temperature, unlike the OpenAI body.
    EXPECT_EQ(requests[0].body, "{" + kMessagesJson + R"(,"model":"llama3:8b","stream":false})");
}

// An empty key still counts as configured and sends "Bearer" with an empty token; only a missing
// key leaves the header out.
TEST(AiOpenAi, PostsTheChatCompletionWithTheBearerKeyOnlyWhenOneIsConfigured) {
    struct Case {
        const char* name;
        std::optional<std::string> key;
        std::optional<std::string> authorization;
    } cases[] = {
        {"key", kKey, std::string("Bearer ") + kKey},
        {"no key", std::nullopt, std::nullopt},
        {"empty key", "", "Bearer"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HttpsStubServer server(HttpsStubServer::Mode::Plain);
        server.push_reply(StubReply::json(200, "OK", completion(R"("  Two decisions.\n")")));
        auto service = openai(server, c.key);
        EXPECT_EQ(test::run(service.complete(instruction(), context())), "  Two decisions.\n");
        auto requests = server.requests();
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_EQ(requests[0].target, "/v1/chat/completions");
        EXPECT_EQ(requests[0].header("content-type"), "application/json");
        auto authorization = requests[0].header("authorization");
        // The stub trims nothing but the space after the colon: an empty token leaves "Bearer" or "Bearer ".
        if (authorization && c.authorization == "Bearer") {
            // Not MatchesRegex: libonig's POSIX regex names shadow the C library's and hang it under ASan.
            EXPECT_THAT(*authorization, testing::AnyOf("Bearer", "Bearer "));
        } else {
            // For "no key" both sides are nullopt, so the header must be absent.
            EXPECT_EQ(authorization, c.authorization);
        }
        // The OpenAI body adds "temperature":0.2 after the model.
        EXPECT_EQ(requests[0].body, "{" + kMessagesJson + R"(,"model":"gpt-4o-mini","temperature":0.2})");
    }
}

// Only the first choice is used; refusal, logprobs and the top-level "extra" array are ignored
// without error.
TEST(AiOpenAi, TakesTheFirstChoiceAndIgnoresUnlistedKeys) {
    HttpsStubServer server(HttpsStubServer::Mode::Plain);
    server.push_reply(StubReply::json(
        200, "OK",
        R"({"choices":[{"message":{"content":"first","refusal":null},"logprobs":null},{"message":{"content":"second"}}],"extra":[1,2]})"));
    EXPECT_EQ(test::run(openai(server, kKey).complete(instruction(), context())), "first");
}

TEST(AiBaseUrl, TheEndpointIsResolvedAgainstTheBaseAsARelativeReference) {
    struct Case {
        const char* base;
        const char* endpoint;
        const char* expected;
    } cases[] = {
        {"http://127.0.0.1:11434/", "api/chat", "http://127.0.0.1:11434/api/chat"},
        {"http://127.0.0.1:11434", "api/chat", "http://127.0.0.1:11434/api/chat"},
        {"https://api.example.com/v1/", "chat/completions", "https://api.example.com/v1/chat/completions"},
        {"https://api.example.com/v1", "chat/completions", "https://api.example.com/chat/completions"},
        {"https://api.example.com/openai/v1?api-version=2#frag", "chat/completions",
         "https://api.example.com/openai/chat/completions"},
        {"https://api.example.com/a/b/?x=1", "chat/completions", "https://api.example.com/a/b/chat/completions"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.base);
        EXPECT_EQ(resolve_endpoint(parse_base_url(c.base), c.endpoint), c.expected);
    }
}

TEST(AiBaseUrl, TextThatIsNotAnAbsoluteUrlFailsWithTheParsersError) {
    struct Case {
        const char* text;
        const char* error;
    } cases[] = {
        {"", "relative URL without a base"},
        {"127.0.0.1:11434", "relative URL without a base"},
        {"/v1/", "relative URL without a base"},
        {"http://", "empty host"},
        {"http://bad host/", "invalid URL"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        try {
            parse_base_url(c.text);
            ADD_FAILURE() << "parsed";
        } catch (const Error& e) {
            EXPECT_EQ(e.full_message(), c.error);
            EXPECT_TRUE(e.is(ErrorKind::invalid_input));
        }
    }
}

// Both requests go to the same server: the OpenAI base "/proxy/v1?token=q" loses "v1" and the
// query, and the Ollama base "/ollama/" keeps its segment.
TEST(AiBaseUrl, ABaseWithoutTrailingSlashLosesItsLastSegmentOnTheWire) {
    HttpsStubServer server(HttpsStubServer::Mode::Plain);
    server.push_reply(StubReply::json(200, "OK", completion(R"("ok")")));
    server.push_reply(StubReply::json(200, "OK", ollama_reply(R"("ok")")));
    test::run(openai(server, std::nullopt, "/proxy/v1?token=q").complete(instruction(), context()));
    test::run(ollama(server, "/ollama/").complete(instruction(), context()));
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].target, "/proxy/chat/completions");
    EXPECT_EQ(requests[1].target, "/ollama/api/chat");
}

// Any non-2xx status fails before the body is read as a reply, even a valid completion under 401.
// 401 maps to authentication and other statuses to refused, while bodies that do not decode map to
// protocol.
TEST(AiHttpFailures, StatusesAndBodiesThatAreNotTheReplyFailWithTheirErrors) {
    struct Case {
        const char* name;
        bool use_openai;
        StubReply reply;
        std::string message;      // the outermost message; "{url}" stands for the endpoint
        std::string full_suffix;  // what the full chain ends with
        ErrorKind kind;
    };
    Case cases[] = {
        {"401 with a valid completion", true, StubReply::json(401, "Unauthorized", completion(R"("x")")),
         "HTTP status client error (401 Unauthorized) for url ({url})", "", ErrorKind::authentication},
        {"404 from Ollama", false, StubReply::json(404, "Not Found", R"({"error":"model 'llama3:8b' not found"})"),
         "HTTP status client error (404 Not Found) for url ({url})", "", ErrorKind::refused},
        {"503 page", true, StubReply{503, "Service Unavailable", {{"Content-Type", "text/html"}}, "<h1>down</h1>"},
         "HTTP status server error (503 Service Unavailable) for url ({url})", "", ErrorKind::refused},
        {"599 without a reason phrase", false, StubReply{599, "Whatever", {}, ollama_reply(R"("x")")},
         "HTTP status server error (599 <unknown status code>) for url ({url})", "", ErrorKind::refused},
        {"not JSON", true, StubReply::json(200, "OK", "<html>gateway</html>"), "error decoding response body",
         ": parse error at line 1, column 1: syntax error while parsing value - invalid literal; last read: '<'",
         ErrorKind::protocol},
        {"content null", true, StubReply::json(200, "OK", completion("null")), "error decoding response body",
         ": invalid type: null, expected a string", ErrorKind::protocol},
        {"content a number", false, StubReply::json(200, "OK", ollama_reply("42")), "error decoding response body",
         ": invalid type: integer `42`, expected a string", ErrorKind::protocol},
        {"choices missing", true, StubReply::json(200, "OK", R"({"error":"overloaded"})"),
         "error decoding response body", ": missing field `choices`", ErrorKind::protocol},
        {"message missing from Ollama", false, StubReply::json(200, "OK", R"({"done":true})"),
         "error decoding response body", ": missing field `message`", ErrorKind::protocol},
        {"the OpenAI reply given to Ollama", false, StubReply::json(200, "OK", completion(R"("x")")),
         "error decoding response body", ": missing field `message`", ErrorKind::protocol},
        {"content missing", true, StubReply::json(200, "OK", R"({"choices":[{"message":{"role":"assistant"}}]})"),
         "error decoding response body", ": missing field `content`", ErrorKind::protocol},
        {"choices empty", true, StubReply::json(200, "OK", R"({"choices":[]})"), "AI provider returned no completion",
         "", ErrorKind::protocol},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        HttpsStubServer server(HttpsStubServer::Mode::Plain);
        server.push_reply(c.reply);
        auto service = c.use_openai ? openai(server, kKey) : ollama(server);
        auto e = complete_error(service);
        // The endpoint URL each failure names, which replaces "{url}" in the expected message.
        std::string url = server.url(c.use_openai ? "/v1/chat/completions" : "/api/chat");
        std::string expected = c.message;
        // 5 is the length of "{url}"; only the first occurrence is replaced.
        if (auto at = expected.find("{url}"); at != std::string::npos) expected.replace(at, 5, url);
        EXPECT_EQ(e.message(), expected);
        // The full chain ends with the outer message followed by the decoder's cause, which is
        // empty for status errors.
        EXPECT_THAT(e.full_message(), testing::EndsWith(expected + c.full_suffix));
        EXPECT_EQ(e.kind(), c.kind);
        // The bearer key is configured for the OpenAI cases, and no error text may contain it.
        EXPECT_THAT(e.full_message(), Not(HasSubstr(kKey)));
    }
}

TEST(AiHttpFailures, AServerThatStallsFailsWithTheReadLimit) {
    // Shortened limits stand in for 30 s of silence: the head that never comes, and a body that stops.
    AiHttpLimits limits{2s, 300ms, 20s};
    StubReply stalled_head;
    stalled_head.stall = true;
    auto stalled_body = StubReply::json(200, "OK", completion(R"("never complete")"));
    // The head and the first 10 body bytes arrive, then the stub goes silent, so the read limit
    // must also apply in the middle of a body.
    stalled_body.stall_after_body_bytes = 10;
    for (auto& reply : {stalled_head, stalled_body}) {
        SCOPED_TRACE(reply.stall ? "head" : "body");
        HttpsStubServer server(HttpsStubServer::Mode::Plain);
        server.push_reply(reply);
        auto started = std::chrono::steady_clock::now();
        auto e = complete_error(openai(server, kKey, "/v1/", limits));
        EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
        EXPECT_EQ(e.message(), "error sending request for url (" + server.url("/v1/chat/completions") + ")");
        // Both stalls report the same read-limit cause as the last link of the chain, under the
        // "error sending request" message.
        EXPECT_EQ(e.chain().back(), "no data received for 300 ms");
        EXPECT_TRUE(e.is(ErrorKind::timeout));
    }
}

TEST(AiHttpFailures, TheTotalLimitBoundsAReplyThatKeepsTrickling) {
    HttpsStubServer server(HttpsStubServer::Mode::Plain);
    auto slow = StubReply::json(200, "OK", ollama_reply(R"("late")"));
    // A 1500 ms delay is below the 5 s read limit but above the 500 ms total limit, so only the
    // total limit can fail this request.
    slow.delay = 1500ms;
    server.push_reply(slow);
    auto e = complete_error(ollama(server, "/", AiHttpLimits{2s, 5s, 500ms}));
    EXPECT_EQ(e.message(), "error sending request for url (" + server.url("/api/chat") + ")");
    EXPECT_THAT(e.full_message(), HasSubstr("timed out"));
    EXPECT_TRUE(e.is(ErrorKind::timeout));
}

// The server is destroyed at the end of the block, so nothing listens on the URL afterwards and
// the connection is refused.
TEST(AiHttpFailures, ARefusedConnectionFailsWithTheRequestError) {
    std::string url;
    {
        HttpsStubServer server(HttpsStubServer::Mode::Plain);
        url = server.url("/");
    }
    AiService service(AiConfig{AiProvider{AiProvider::Ollama{parse_base_url(url), "m"}}, std::nullopt});
    auto e = complete_error(service);
    // The base ends with "/", so the error's URL is the base followed directly by "api/chat".
    EXPECT_EQ(e.message(), "error sending request for url (" + url + "api/chat)");
    EXPECT_GE(e.chain().size(), 2u);
    EXPECT_TRUE(e.is(ErrorKind::io));
}

TEST(AiHttpFailures, UserInformationInTheBaseUrlStaysOutOfErrorTexts) {
    HttpsStubServer server(HttpsStubServer::Mode::Plain);
    server.push_reply(StubReply::json(500, "Internal Server Error", "{}"));
    std::string base = server.url("/v1/");
    // Inserts "user:hunter2@" after the scheme's "//", so the base carries user information that
    // the error URL must leave out.
    base.insert(base.find("//") + 2, "user:hunter2@");
    AiService service(AiConfig{AiProvider{AiProvider::OpenAi{parse_base_url(base), "m"}}, std::nullopt});
    auto e = complete_error(service);
    EXPECT_EQ(e.message(),
              "HTTP status server error (500 Internal Server Error) for url (" + server.url("/v1/chat/completions") + ")");
}

TEST(AiOpenAi, RedirectsAreFollowedAndTheKeyGoesOnlyToTheSameHost) {
    HttpsStubServer server(HttpsStubServer::Mode::Plain);
    std::string other_host = server.url("/v3/chat/completions");
    other_host.replace(other_host.find("127.0.0.1"), 9, "localhost");
    server.push_reply(StubReply{307, "Temporary Redirect", {{"Location", "/v2/chat/completions"}}, ""});
    server.push_reply(StubReply{308, "Permanent Redirect", {{"Location", other_host}}, ""});
    server.push_reply(StubReply::json(200, "OK", completion(R"("moved")")));
    EXPECT_EQ(test::run(openai(server, kKey).complete(instruction(), context())), "moved");
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[1].method, "POST");
    EXPECT_EQ(requests[1].target, "/v2/chat/completions");
    // The relative Location keeps the host, so the key is sent again.
    EXPECT_EQ(requests[1].header("authorization"), std::string("Bearer ") + kKey);
    EXPECT_EQ(requests[1].body, requests[0].body);
    // Another host name receives the request without the key.
    EXPECT_EQ(requests[2].target, "/v3/chat/completions");
    EXPECT_EQ(requests[2].body, requests[0].body);
    EXPECT_FALSE(requests[2].header("authorization"));
}

// The replies are consumed in order: a success, a 401 and a stall. The captured log and both error
// texts must hold no trace of the key, although every request carries it on the wire.
TEST(AiSecrets, TheKeyNeverReachesTheLogAtTheMostVerboseLevel) {
    std::ostringstream captured;
    auto previous = spdlog::default_logger();
    // A logger at trace level writing into `captured` becomes the default, so any HTTP logging
    // through spdlog's default logger is recorded.
    auto logger = std::make_shared<spdlog::logger>("capture", std::make_shared<spdlog::sinks::ostream_sink_mt>(captured));
    logger->set_level(spdlog::level::trace);
    spdlog::set_default_logger(logger);

    HttpsStubServer server(HttpsStubServer::Mode::Plain);
    server.push_reply(StubReply::json(200, "OK", completion(R"("fine")")));
    server.push_reply(StubReply::json(401, "Unauthorized", R"({"error":{"message":"Incorrect API key"}})"));
    StubReply stalled;
    stalled.stall = true;
    server.push_reply(stalled);
    auto service = openai(server, kKey, "/v1/", AiHttpLimits{2s, 300ms, 10s});
    EXPECT_EQ(test::run(service.complete(instruction(), context())), "fine");
    // The two calls take the 401 and the stalled reply; C++ does not fix which operand of + runs
    // first, but the checks below only look for substrings, so the order does not matter.
    std::string errors = complete_error(service).full_message() + "\n" + complete_error(service).full_message();
    // The previous logger is restored before any ASSERT, so an early return cannot leave the
    // capturing logger installed.
    spdlog::set_default_logger(previous);

    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 3u);
    for (const auto& r : requests) EXPECT_EQ(r.header("authorization"), std::string("Bearer ") + kKey);
    std::string log = captured.str();
    // The exchange was logged, header by header, with the credential's value left out.
    EXPECT_THAT(log, HasSubstr("HTTP > POST /v1/chat/completions HTTP/1.1"));
    EXPECT_THAT(log, HasSubstr("HTTP > Authorization: [redacted]"));
    EXPECT_THAT(log, HasSubstr("HTTP < HTTP/1.1 401 Unauthorized"));
    EXPECT_THAT(log, Not(HasSubstr(kKey)));
    EXPECT_THAT(log, Not(HasSubstr("sk-test")));
    EXPECT_THAT(errors, HasSubstr("401 Unauthorized"));
    EXPECT_THAT(errors, HasSubstr("no data received"));
    EXPECT_THAT(errors, Not(HasSubstr("sk-test")));
}

// Building the wrapper empties the source string; a moved-from wrapper is empty and exposes "".
TEST(AiSecrets, TheKeyWrapperMovesWithoutLeavingACopyAndTakesItsSource) {
    std::string source = kKey;
    SecretText key(std::move(source));
    EXPECT_TRUE(source.empty());
    EXPECT_EQ(key.expose(), kKey);
    SecretText moved(std::move(key));
    EXPECT_EQ(moved.expose(), kKey);
    EXPECT_TRUE(key.empty());  // NOLINT(bugprone-use-after-move): the moved-from wrapper holds nothing
    EXPECT_EQ(key.expose(), "");
}

TEST(AiHttpFailures, RepliesLargerThanTheLimitFailWithoutBeingKept) {
    // Content of exactly kMaxReplyBytes, plus the JSON around it, puts the whole body over the
    // limit for both providers.
    const std::string huge(kMaxReplyBytes, 'a');
    struct Case {
        const char* name;
        bool openai;
    } cases[] = {{"ollama", false}, {"openai", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HttpsStubServer server(HttpsStubServer::Mode::Plain);
        server.push_reply(StubReply::json(200, "OK", c.openai ? completion("\"" + huge + "\"")
                                                              : ollama_reply("\"" + huge + "\"")));
        auto e = complete_error(c.openai ? openai(server, kKey) : ollama(server));
        // The error names the 16 MiB limit, has a single link and the kind budget.
        EXPECT_EQ(e.full_message(), "the AI provider's reply is larger than 16 MiB");
        EXPECT_TRUE(e.is(ErrorKind::budget));
    }
    // A long reply below the limit is taken whole.
    HttpsStubServer server(HttpsStubServer::Mode::Plain);
    // 1024 bytes under the limit leave room for the JSON wrapper, so the body stays within the
    // limit and the content is returned whole.
    const std::string long_reply(kMaxReplyBytes - 1024, 'b');
    server.push_reply(StubReply::json(200, "OK", ollama_reply("\"" + long_reply + "\"")));
    EXPECT_EQ(test::run(ollama(server).complete(instruction(), context())), long_reply);
}
