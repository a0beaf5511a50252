// The session, the command loop and APPEND against the scriptable fake server: the faults a real server
// will not show on demand.

#include "mail/imap/client_internal.hpp"
#include "pelso/mail/imap/client.hpp"
#include "pelso/mail/imap/parsers.hpp"
#include "support/async_run.hpp"
#include "support/fake_imap_server.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include <sstream>

using namespace std::chrono_literals;
using namespace pelso::imap;
using pelso::test::FakeCommand;
using pelso::test::FakeImapServer;
using pelso::test::FakeImapSession;
using pelso::test::run;
using pelso::test::run_error;
using ::testing::HasSubstr;

namespace {

// The next search starts after the inserted text, so replacing with a string that contains `from`
// cannot loop.
std::string replace_all(std::string s, std::string_view from, std::string_view to) {
    for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
        s.replace(at, from.size(), to);
    return s;
}

// Answers the command TEST with `raw`, "{tag}" standing for its tag; a reply without the tag ends the
// connection after it.
void answer_test_with(FakeImapServer& fake, std::string raw) {
    // Returning false leaves every other command, such as LOGIN, to the fake's normal handling.
    fake.set_interceptor([raw](FakeImapSession& s, const FakeCommand& c) {
        if (c.verb != "TEST") return false;
        s.send(replace_all(raw, "{tag}", c.tag));
        // A reply with no tag would leave the client waiting forever; closing turns it into an
        // end-of-file error.
        if (raw.find("{tag}") == std::string::npos) s.close();
        return true;
    });
}

// Only connects, without signing in, so TEST reaches the interceptor directly. The two budgets are
// the per-literal limit and the whole-response literal limit.
asio::awaitable<ImapResponse> test_command(ImapServer server, ImapConnectOptions options, std::uint64_t per_literal,
                                           std::uint64_t budget) {
    auto client = co_await ImapClient::connect(std::move(server), std::move(options));
    co_return co_await client.command_with_literal_budgets("TEST", per_literal, budget);
}

asio::awaitable<ImapResponse> test_command(ImapServer server, ImapConnectOptions options) {
    co_return co_await test_command(std::move(server), std::move(options), kDefaultLiteralBudget,
                                    kDefaultLiteralBudget);
}

// Connects, signs in and runs the commands; returns the lines of the last one.
asio::awaitable<std::vector<std::string>> session(ImapServer server, ImapConnectOptions options, ImapLogin login,
                                                  std::string secret, std::vector<std::string> commands) {
    auto client = co_await ImapClient::connect(std::move(server), std::move(options));
    co_await client.authenticate(std::move(login), std::move(secret));
    std::vector<std::string> last;
    // Each command's lines replace the last, so only the final command's answer is returned, and
    // none when `commands` is empty.
    for (auto& c : commands) last = co_await client.command(std::move(c));
    co_return last;
}

// The second ImapLogin argument is false for LOGIN; the XOAUTH2 tests below pass true.
ImapLogin user_login() { return ImapLogin("user", false); }

bool received_contains(const FakeImapServer& fake, std::string_view needle) {
    for (const auto& line : fake.received())
        if (line.find(needle) != std::string::npos) return true;
    return false;
}

}  // namespace

// Tags count from D0001 for the first command after connecting, so LOGIN is D0001 and NOOP D0002.
TEST(ImapSession, ImplicitTlsSignsInAndTagsFromOne) {
    FakeImapServer fake;
    auto lines = run(session(fake.server(), fake.connect_options(), user_login(), "secret", {"NOOP"}));
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "D0002 OK NOOP completed\r\n");
    auto received = fake.received();
    ASSERT_EQ(received.size(), 2u);
    EXPECT_EQ(received[0], "D0001 LOGIN \"user\" \"secret\"\r\n");
    EXPECT_EQ(received[1], "D0002 NOOP\r\n");
}

// D0000 is used only by STARTTLS, so LOGIN still gets D0001 after the upgrade.
TEST(ImapSession, StartTlsUpgradesAndStillStartsAtD0001) {
    FakeImapServer fake(FakeImapServer::Mode::StartTls);
    run(session(fake.server(), fake.connect_options(), user_login(), "secret", {"NOOP"}));
    auto received = fake.received();
    ASSERT_EQ(received.size(), 3u);
    EXPECT_EQ(received[0], "D0000 STARTTLS\r\n");
    EXPECT_EQ(received[1], "D0001 LOGIN \"user\" \"secret\"\r\n");
    // A new session starts from D0001 again.
    run(session(fake.server(), fake.connect_options(), user_login(), "secret", {}));
    EXPECT_EQ(fake.received().back(), "D0001 LOGIN \"user\" \"secret\"\r\n");
}

// An untagged line before the STARTTLS reply is a rejection rather than skipped, as is any reply
// that is not OK. BYE and PREAUTH greetings refuse the connection.
TEST(ImapSession, StartTlsEdgeCases) {
    struct Case {
        const char* name;
        std::string greeting;
        std::string reply;
        std::string error;
    };
    const Case cases[] = {
        {"untagged line before the reply", "* OK ready\r\n",
         "* CAPABILITY IMAP4rev1 STARTTLS\r\nD0000 OK go\r\n",
         "IMAP server rejected STARTTLS: * CAPABILITY IMAP4rev1 STARTTLS"},
        {"refusal", "* OK ready\r\n", "D0000 NO [PRIVACYREQUIRED] not now\r\n",
         "IMAP server rejected STARTTLS: D0000 NO [PRIVACYREQUIRED] not now"},
        {"short reply", "* OK ready\r\n", "D0000 O\r\n", "IMAP server rejected STARTTLS: D0000 O"},
        {"BYE greeting", "* BYE too busy\r\n", "", "IMAP server rejected connection: * BYE too busy"},
        {"PREAUTH greeting", "* PREAUTH welcome\r\n", "", "IMAP server rejected connection: * PREAUTH welcome"},
    };
    for (const auto& c : cases) {
        FakeImapServer fake(FakeImapServer::Mode::StartTls);
        // The second read holds the connection open until the client gives up, so each error comes
        // from the reply and not from a close.
        fake.set_script([&c](FakeImapSession& s) {
            s.send(c.greeting);
            if (c.reply.empty()) return;
            s.read_line();
            s.send(c.reply);
            s.read_line();
        });
        // The 2 s limit bounds any case in which the client waits instead of failing.
        EXPECT_EQ(run_error(ImapClient::connect(fake.server(), fake.connect_options(2s))), c.error) << c.name;
    }
}

TEST(ImapSession, BytesSentInTheClearAfterTheStartTlsReplyAreDropped) {
    FakeImapServer fake(FakeImapServer::Mode::StartTls);
    fake.set_script([](FakeImapSession& s) {
        s.send("* OK ready\r\n");
        s.read_line();
        // Everything after "D0000 OK begin" arrives in the clear before TLS starts. The client
        // must discard it, or the injected EXISTS and fake D0001 OK would be read as the answer to
        // its next command.
        s.send("D0000 OK begin\r\n* 99 EXISTS\r\nD0001 OK injected\r\n");
        s.start_tls();
        auto c = s.next_command();
        s.send("* 1 EXISTS\r\n" + c->tag + " OK real\r\n");
        // Waiting for another command keeps the session open until the client is done.
        s.next_command();
    });
    auto lines = run([](ImapServer server, ImapConnectOptions options) -> asio::awaitable<std::vector<std::string>> {
        auto client = co_await ImapClient::connect(std::move(server), std::move(options));
        co_return co_await client.command("NOOP");
    }(fake.server(), fake.connect_options()));
    EXPECT_EQ(lines, (std::vector<std::string>{"* 1 EXISTS\r\n", "D0001 OK real\r\n"}));
}

TEST(ImapSession, Greetings) {
    struct Case {
        std::string greeting;
        std::string error;
    };
    // A bare "* OK" is enough. Status words are case-sensitive here. A leading space is refused,
    // though the error shows the line trimmed. The invalid byte is reported at offset 4, counting
    // from 0.
    const Case cases[] = {
        {"* OK\r\n", ""},
        {"* OK IMAP4rev1 ready\r\n", ""},
        {"* ok ready\r\n", "IMAP server rejected connection: * ok ready"},
        {" * OK ready\r\n", "IMAP server rejected connection: * OK ready"},
        {"* OK\xff\r\n", "IMAP response line is not valid UTF-8: invalid utf-8 sequence at byte 4"},
    };
    for (const auto& c : cases) {
        FakeImapServer fake;
        fake.set_greeting(c.greeting);
        EXPECT_EQ(run_error(ImapClient::connect(fake.server(), fake.connect_options())), c.error) << c.greeting;
    }
}

TEST(ImapSession, SilentServerTimesOutTheGreeting) {
    FakeImapServer fake;
    fake.set_script([](FakeImapSession& s) {
        // TLS completes but no greeting is ever sent, so only the greeting's own limit can end the
        // wait.
        s.start_tls();
        s.read_line();
    });
    auto options = fake.connect_options();
    options.time_limits.greeting = 300ms;
    EXPECT_EQ(run_error(ImapClient::connect(fake.server(), options)), "IMAP greeting timed out");
}

TEST(ImapSession, TheHandshakeAndTheStartTlsReplyHaveTheirOwnTimeLimits) {
    {
        // Accepts the connection but never answers the client's hello.
        FakeImapServer fake;
        // No TLS is started, so the client's hello is read as plain bytes and never answered.
        fake.set_script([](FakeImapSession& s) { s.read_bytes(1 << 20); });
        // Only the step under test is short: on a loaded machine the steps before it may take longer.
        auto options = fake.connect_options();
        options.time_limits.tls_handshake = 300ms;
        EXPECT_EQ(run_error(ImapClient::connect(fake.server(), options)), "IMAP TLS handshake timed out");
    }
    {
        FakeImapServer fake(FakeImapServer::Mode::StartTls);
        // The STARTTLS command is read and never answered; the second read keeps the connection
        // open.
        fake.set_script([](FakeImapSession& s) {
            s.send("* OK ready\r\n");
            s.read_line();
            s.read_line();
        });
        auto options = fake.connect_options();
        options.time_limits.starttls_response = 300ms;
        EXPECT_EQ(run_error(ImapClient::connect(fake.server(), options)), "IMAP STARTTLS response timed out");
    }
}

TEST(ImapTls, TrustsOnlyItsAnchorsAndChecksTheHostName) {
    // The built-in root set is non-empty and large; with no anchors configured it is what is used.
    EXPECT_GT(pelso::tls::builtin_root_count(), 100u);
    {
        // The built-in web roots do not know the test authority.
        FakeImapServer fake;
        ImapConnectOptions builtin = fake.connect_options();
        // With no PEM anchors the built-in roots are used, and they cannot verify the test
        // certificate.
        builtin.tls.trust_anchors_pem.clear();
        std::string error = run_error(ImapClient::connect(fake.server(), builtin));
        EXPECT_TRUE(error.starts_with("IMAP TLS handshake failed: ")) << error;
        EXPECT_NE(error.find("unable to get local issuer certificate"), std::string::npos) << error;
    }
    {
        FakeImapServer fake(FakeImapServer::Mode::ImplicitTls, pelso::test::ServerCertificate::WrongHost);
        // The same certificate fails as a host-name mismatch when reached by name and as an IP
        // address mismatch when reached through fake.server().
        ImapServer by_name("localhost", fake.port(), pelso::Security::Tls);
        std::string error = run_error(ImapClient::connect(by_name, fake.connect_options()));
        EXPECT_TRUE(error.starts_with("IMAP TLS handshake failed: ")) << error;
        EXPECT_NE(error.find("hostname mismatch"), std::string::npos) << error;
        error = run_error(ImapClient::connect(fake.server(), fake.connect_options()));
        EXPECT_NE(error.find("IP address mismatch"), std::string::npos) << error;
    }
}

TEST(ImapTls, ServerNames) {
    // Underscores and a trailing dot are accepted. Empty names, spaces, hyphens at a label's edge,
    // empty labels, a lone dot and non-ASCII are refused.
    for (const char* good : {"imap.example.org", "localhost", "mail-1.example.", "a_b.example"})
        EXPECT_TRUE(pelso::tls::is_valid_dns_name(good)) << good;
    for (const char* bad : {"", "bad host", "-lead.example", "trail-.example", "a..b", "ünï.example", "."})
        EXPECT_FALSE(pelso::tls::is_valid_dns_name(bad)) << bad;
}

TEST(ImapSession, ConnectionFailures) {
    ImapConnectOptions options;
    options.time_limits.connect = 5s;
    // A port nothing listens on: bind one, then close it.
    std::uint16_t port;
    {
        asio::io_context io;
        asio::ip::tcp::acceptor a(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
        port = a.local_endpoint().port();
    }
    std::string error = run_error(ImapClient::connect(ImapServer("127.0.0.1", port, pelso::Security::Tls), options));
    EXPECT_TRUE(error.starts_with("could not connect to IMAP server: ")) << error;
}

// The server's refusal is passed on in full, but the password appears nowhere in it, and no LOGOUT
// is sent on a session that never signed in.
TEST(ImapAuth, WrongPasswordIsRejectedWithoutEchoingIt) {
    FakeImapServer fake;
    std::string error = run_error(session(fake.server(), fake.connect_options(), user_login(), "hunter2-wrong", {}));
    EXPECT_EQ(error,
              "IMAP authentication rejected: IMAP command failed: D0001 NO [AUTHENTICATIONFAILED] Authentication failed.");
    EXPECT_EQ(error.find("hunter2"), std::string::npos);
    // No LOGOUT follows a failed sign-in.
    EXPECT_FALSE(received_contains(fake, "LOGOUT"));
}

// A server that echoes the command in its refusal must not get the secret into the error, in any of
// the forms it travelled in: quoted (with its escapes), as a literal's bytes, or inside XOAUTH2's base64.
TEST(ImapAuth, ASecretEchoedByTheServerIsRemovedFromTheError) {
    FakeImapServer fake;
    std::string echoed;
    fake.set_interceptor([&echoed](FakeImapSession& s, const FakeCommand& c) {
        if (c.verb != "LOGIN" && c.verb != "AUTHENTICATE") return false;
        // The fake has already taken any literal and inlined its bytes as a quoted string.
        std::string sent = c.tag + " " + c.verb + " " + c.args;
        echoed = sent;
        // The refusal repeats the command as sent and then the raw secret, so both the escaped
        // quoted form and the plain form must be redacted.
        s.send(c.tag + " NO [AUTHENTICATIONFAILED] you sent: " + sent.substr(c.tag.size() + 1) + " (secret: " +
               (c.verb == "LOGIN" ? "pa\"ss\\word" : "tok-123") + ")\r\n");
        return true;
    });
    std::string error = run_error(session(fake.server(), fake.connect_options(), user_login(), "pa\"ss\\word", {}));
    EXPECT_EQ(error, "IMAP authentication rejected: IMAP command failed: D0001 NO [AUTHENTICATIONFAILED] you sent: "
                     "LOGIN \"user\" [redacted] (secret: [redacted])");
    // Confirms that the secret travelled quoted with its quote and backslash escaped, which is the
    // form the error had to redact.
    EXPECT_THAT(echoed, HasSubstr("\"pa\\\"ss\\\\word\""));

    // A non-ASCII secret travels as a literal, and its bytes are redacted from the error too.
    error = run_error(session(fake.server(), fake.connect_options(), user_login(), "p\xc3\xa4ss", {}));
    EXPECT_EQ(error.find("p\xc3\xa4ss"), std::string::npos) << error;
    EXPECT_THAT(error, HasSubstr("[redacted]"));

    // For XOAUTH2 both the base64 payload and the raw token are replaced.
    error = run_error(session(fake.server(), fake.connect_options(), ImapLogin("user", true), "tok-123", {}));
    EXPECT_EQ(error, "IMAP authentication rejected: IMAP command failed: D0001 NO [AUTHENTICATIONFAILED] you sent: "
                     "AUTHENTICATE XOAUTH2 [redacted] (secret: [redacted])");
}

TEST(ImapAuth, NonAsciiPasswordTravelsAsALiteral) {
    FakeImapServer fake;
    fake.account().password = "p\xc3\xa4ss w\xc3\xb6rd\"";
    run(session(fake.server(), fake.connect_options(), user_login(), fake.account().password, {"NOOP"}));
    auto received = fake.received();
    ASSERT_GE(received.size(), 1u);
    // The password's bytes count as p(1), ä(2), s, s, space, w(4), ö(2), r, d, quote(5), giving
    // 12. Only the command line up to the literal's size is recorded here.
    EXPECT_EQ(received[0], "D0001 LOGIN \"user\" {12}\r\n");
}

TEST(ImapAuth, LineBreakInASecretIsRefusedBeforeSending) {
    FakeImapServer fake;
    std::string error =
        run_error(session(fake.server(), fake.connect_options(), user_login(), "x\r\nD0002 DELETE INBOX", {}));
    EXPECT_EQ(error, "IMAP string contains CR, LF or NUL");
    EXPECT_FALSE(received_contains(fake, "LOGIN"));
    EXPECT_FALSE(received_contains(fake, "DELETE"));
}

TEST(ImapAuth, XOAuth2) {
    FakeImapServer fake;
    fake.account().oauth_token = "ya29.token";
    run(session(fake.server(), fake.connect_options(), ImapLogin("user", true), "ya29.token", {"NOOP"}));
    auto received = fake.received();
    // base64("user=user\x01" "auth=Bearer ya29.token\x01\x01")
    EXPECT_EQ(received[0], "D0001 AUTHENTICATE XOAUTH2 dXNlcj11c2VyAWF1dGg9QmVhcmVyIHlhMjkudG9rZW4BAQ==\r\n");
    // A token the account does not know is refused with a NO from the server.
    std::string error = run_error(session(fake.server(), fake.connect_options(), ImapLogin("user", true), "expired", {}));
    EXPECT_TRUE(error.starts_with("IMAP authentication rejected: IMAP command failed: D0001 NO")) << error;
}

TEST(ImapAuth, AnXOAuth2ErrorChallengeIsAnsweredAndEndsInARejection) {
    FakeImapServer fake;
    fake.set_interceptor([](FakeImapSession& s, const FakeCommand& c) {
        if (c.verb != "AUTHENTICATE") return false;
        s.send("+ eyJzdGF0dXMiOiI0MDAifQ==\r\n");
        auto reply = s.read_line();
        // The client answers the error challenge with an empty line; only then does the server
        // send its NO.
        if (reply && *reply == "\r\n") s.send(c.tag + " NO [AUTHENTICATIONFAILED] Invalid credentials\r\n");
        return true;
    });
    EXPECT_EQ(run_error(session(fake.server(), fake.connect_options(), ImapLogin("user", true), "token", {})),
              "IMAP authentication rejected: IMAP command failed: D0001 NO [AUTHENTICATIONFAILED] Invalid credentials");
    // A server that never completes the exchange still meets the command's time limit.
    fake.set_interceptor([](FakeImapSession& s, const FakeCommand& c) {
        if (c.verb != "AUTHENTICATE") return false;
        s.send("+ eyJzdGF0dXMiOiI0MDAifQ==\r\n");
        return true;
    });
    // The challenge is never followed by a tagged reply, so the 300 ms command limit ends the
    // exchange.
    EXPECT_EQ(run_error(session(fake.server(), fake.connect_options(300ms), ImapLogin("user", true), "token", {})),
              "IMAP command timed out");
}

TEST(ImapAuth, OverlongLoginFailsBeforeAnythingIsSent) {
    FakeImapServer fake;
    auto result = run([](ImapServer server, ImapConnectOptions options) -> asio::awaitable<std::string> {
        auto client = co_await ImapClient::connect(std::move(server), std::move(options));
        std::string error;
        try {
            // An 8200-byte password makes the LOGIN line exceed the command limit.
            co_await client.authenticate(ImapLogin("user", false), std::string(8200, 'p'));
        } catch (const pelso::Error& e) {
            error = e.full_message();
        }
        co_await client.command("NOOP");
        co_return error;
    }(fake.server(), fake.connect_options()));
    // The refused sign-in used no tag and sent nothing: the NOOP after it is the first and only
    // command received, as D0001.
    EXPECT_EQ(result, "IMAP command exceeds safety limit");
    auto received = fake.received();
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0], "D0001 NOOP\r\n");
}

TEST(ImapAuth, SignInTextsNeverReachTheLog) {
    std::ostringstream captured;
    auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(captured);
    auto logger = std::make_shared<spdlog::logger>("capture", sink);
    // The capture logger takes the default's place at trace level and is put back afterwards, so
    // other tests keep their logging.
    logger->set_level(spdlog::level::trace);
    auto previous = spdlog::default_logger();
    spdlog::set_default_logger(logger);
    FakeImapServer fake;
    fake.account().username = "alice@example.org";
    fake.account().oauth_token = "tok-secret-123";
    run(session(fake.server(), fake.connect_options(), ImapLogin("alice@example.org", false), "secret", {"NOOP"}));
    run(session(fake.server(), fake.connect_options(), ImapLogin("alice@example.org", true), "tok-secret-123", {}));
    spdlog::set_default_logger(previous);
    std::string log = captured.str();
    // Commands are logged by verb, but neither the password, the token, the user name nor the
    // start of the XOAUTH2 payload shown in the XOAuth2 test may appear.
    EXPECT_NE(log.find("LOGIN"), std::string::npos) << log;
    EXPECT_EQ(log.find("secret"), std::string::npos) << log;
    EXPECT_EQ(log.find("alice"), std::string::npos) << log;
    EXPECT_EQ(log.find("dXNl"), std::string::npos) << log;
}

TEST(ImapFraming, LineAndTranscriptBudgets) {
    FakeImapServer fake;
    // "* " plus kMaxLineBytes bytes is over the line limit, which ends the read as a closed
    // connection.
    answer_test_with(fake, "* " + std::string(kMaxLineBytes, 'a') + "\r\n{tag} OK\r\n");
    EXPECT_EQ(run_error(test_command(fake.server(), fake.connect_options())),
              "IMAP connection closed during command: IMAP response line exceeds MIME safety limit");

    // Eleven lines of about 100 KiB each pass the line limit one by one, but together they exceed
    // the response transcript budget.
    std::string hundred_k = "* " + std::string(100 * 1024, 'b') + "\r\n";
    std::string many;
    for (int i = 0; i < 11; ++i) many += hundred_k;
    answer_test_with(fake, many + "{tag} OK\r\n");
    EXPECT_EQ(run_error(test_command(fake.server(), fake.connect_options())),
              "IMAP response transcript exceeds MIME safety limit");
}

TEST(ImapFraming, LiteralCountAndSizeBudgets) {
    auto literals = [](int n, std::size_t size) {
        std::string out;
        for (int i = 1; i <= n; ++i)
            out += "* " + std::to_string(i) + " FETCH (UID " + std::to_string(i) + " BODY[] {" + std::to_string(size) +
                   "}\r\n" + std::string(size, 'x') + ")\r\n";
        return out + "{tag} OK\r\n";
    };
    FakeImapServer fake;
    // 64 literals just above kSmallLiteralBytes pass and the 65th fails, naming its message's UID.
    answer_test_with(fake, literals(64, kSmallLiteralBytes + 1));
    EXPECT_EQ(run(test_command(fake.server(), fake.connect_options())).literals.size(), 64u);
    answer_test_with(fake, literals(65, kSmallLiteralBytes + 1));
    EXPECT_EQ(run_error(test_command(fake.server(), fake.connect_options())),
              "IMAP response exceeds the 64 literal safety limit at UID 65");
    // Small literals (8-bit strings a server sends as literals) are not counted against the cap, but their
    // bytes are text of the response.
    answer_test_with(fake, literals(300, 3));
    EXPECT_EQ(run(test_command(fake.server(), fake.connect_options())).literals.size(), 300u);
    // Literals of exactly kSmallLiteralBytes still count as small, so the cap lets 300 through,
    // but their bytes fill the transcript budget.
    answer_test_with(fake, literals(300, kSmallLiteralBytes));
    EXPECT_EQ(run_error(test_command(fake.server(), fake.connect_options())),
              "IMAP response transcript exceeds MIME safety limit");

    answer_test_with(fake, "* 1 FETCH (BODY[] {20}\r\n01234567890123456789)\r\n{tag} OK\r\n");
    // Per-literal limit 10, total 100: a 20-byte literal breaks only the per-literal limit.
    EXPECT_EQ(run_error(test_command(fake.server(), fake.connect_options(), 10, 100)),
              "IMAP literal exceeds the 10 bytes per-message safety limit");
    answer_test_with(fake, "* 1 FETCH (BODY[] {2097152}\r\n");
    // When a literal breaks both limits at once the total-budget message is reported. Sizes are
    // given in binary units: 1 MiB here, 8 KiB below.
    EXPECT_EQ(run_error(test_command(fake.server(), fake.connect_options(), 1024 * 1024, 1024 * 1024)),
              "IMAP response literals exceed the 1 MiB safety limit");
    // Where the FETCH response has named its UID, the error names the message too.
    answer_test_with(fake, "* 3 FETCH (UID 42 BODY[]<0> {9000}\r\n");
    EXPECT_EQ(run_error(test_command(fake.server(), fake.connect_options(), 8192, 8192)),
              "IMAP response literals exceed the 8 KiB safety limit at UID 42");
    answer_test_with(fake, "* 3 FETCH (UID 42 BODY[]<0> {9000}\r\n");
    EXPECT_EQ(run_error(test_command(fake.server(), fake.connect_options(), 8192, 50 * 8192)),
              "IMAP literal exceeds the 8 KiB per-message safety limit at UID 42");
    // 52428801 is 50 MiB plus one byte, over the raw-message limit with the default budgets.
    answer_test_with(fake, "* 1 FETCH (BODY[] {52428801}\r\n");
    EXPECT_EQ(run_error(test_command(fake.server(), fake.connect_options())), "mime_raw_message_too_large");
}

TEST(ImapFraming, StatusLinesAndBye) {
    struct Case {
        std::string raw;
        std::string error;
    };
    // A lower-case "ok" passes, while "OKAY" and "BYEBYE" are not the status words. A BYE fails
    // the command even when an OK follows. Without a tag the read ends at end of file, a literal
    // cut short gives "early eof", and the bad UTF-8 byte is at offset 5.
    const Case cases[] = {
        {"{tag} ok done\r\n", ""},
        {"* BYEBYE friend\r\n{tag} OK\r\n", ""},
        {"{tag} OKAY\r\n", "IMAP command failed: D0001 OKAY"},
        {"{tag} NO [ALERT] nope \r\n", "IMAP command failed: D0001 NO [ALERT] nope"},
        {"* BYE shutting down\r\n{tag} OK\r\n", "IMAP server closed the connection: * BYE shutting down"},
        {"  * bye\r\n", "IMAP server closed the connection: * bye"},
        {"* 1 EXISTS\r\n", "IMAP connection closed during command: unexpected end of file"},
        {"* 1 FETCH (BODY[] {10}\r\nabc", "early eof"},
        {"* caf\xc3\r\n{tag} OK\r\n",
         "IMAP connection closed during command: IMAP response line is not valid UTF-8: invalid utf-8 sequence at byte 5"},
    };
    for (const auto& c : cases) {
        FakeImapServer fake;
        answer_test_with(fake, c.raw);
        EXPECT_EQ(run_error(test_command(fake.server(), fake.connect_options())), c.error) << c.raw;
    }
}

TEST(ImapFraming, LogoutByeBeforeTheTagIsAnError) {
    FakeImapServer fake;
    // LOGOUT's BYE arrives before its tagged OK, so it is reported like any other BYE.
    EXPECT_EQ(run_error(session(fake.server(), fake.connect_options(), user_login(), "secret", {"LOGOUT"})),
              "IMAP server closed the connection: * BYE Logging out");
}

TEST(ImapFraming, LineCountBeforeTheTag) {
    std::string lines;
    // 2047 untagged lines plus the tagged one make 2048, the most a response may hold; one more
    // line is refused.
    for (int i = 0; i < 2047; ++i) lines += "* OK x\r\n";
    FakeImapServer fake;
    answer_test_with(fake, lines + "{tag} OK\r\n");
    EXPECT_EQ(run(test_command(fake.server(), fake.connect_options())).lines.size(), 2048u);
    answer_test_with(fake, lines + "* OK x\r\n{tag} OK\r\n");
    EXPECT_EQ(run_error(test_command(fake.server(), fake.connect_options())), "IMAP response contains too many lines");
}

TEST(ImapFraming, LiteralsAreTiedToTheirItemAndUid) {
    FakeImapServer fake;
    // The first UID follows its literal, the second message has two literals, and the third's
    // literal belongs to BODYSTRUCTURE in a FETCH with no UID.
    answer_test_with(fake,
                     "* 1 FETCH (BODY[] {5}\r\nhello UID 40)\r\n"
                     "* 2 FETCH (UID 41 BODY[HEADER.FIELDS (SUBJECT)] {4}\r\nSubj BODY[TEXT] {2}\r\nhi)\r\n"
                     "* 3 FETCH (BODYSTRUCTURE {3}\r\nabc)\r\n"
                     "{tag} OK\r\n");
    auto r = run(test_command(fake.server(), fake.connect_options()));
    ASSERT_EQ(r.literals.size(), 4u);
    EXPECT_EQ(r.literals[0].data, "hello");
    EXPECT_EQ(r.literals[0].uid, 40u);
    EXPECT_EQ(r.literals[1].item, ImapLiteralItem::body_section("BODY[HEADER.FIELDS (SUBJECT)]"));
    EXPECT_EQ(r.literals[1].uid, 41u);
    EXPECT_EQ(r.literals[2].item, ImapLiteralItem::body_section("BODY[TEXT]"));
    EXPECT_EQ(r.literals[2].uid, 41u);
    EXPECT_EQ(r.literals[3].item, ImapLiteralItem::body_structure());
    EXPECT_FALSE(r.literals[3].uid);
    // A line ends where a literal begins, and the text after the literal's bytes starts the next
    // line.
    EXPECT_EQ(r.lines.front(), "* 1 FETCH (BODY[] {5}\r\n");
    EXPECT_EQ(r.lines[1], " UID 40)\r\n");
}

TEST(ImapFraming, RefusedCommandLeavesTheSessionUsableAndTimeoutsAreTold) {
    FakeImapServer fake;
    // REFUSE gets a BAD. HANG is claimed but never answered, so only the time limit can end it.
    fake.set_interceptor([](FakeImapSession& s, const FakeCommand& c) {
        if (c.verb == "REFUSE") {
            s.send(c.tag + " BAD no\r\n");
            return true;
        }
        return c.verb == "HANG";
    });
    auto result = run([](ImapServer server, ImapConnectOptions options) -> asio::awaitable<std::string> {
        auto client = co_await ImapClient::connect(std::move(server), std::move(options));
        std::string out;
        try {
            co_await client.command("REFUSE");
        } catch (const pelso::Error& e) {
            out = e.full_message();
        }
        auto lines = co_await client.command("NOOP");
        out += " / " + lines.back();
        try {
            co_await client.command("HANG");
        } catch (const pelso::Error& e) {
            out += " / " + e.full_message();
        }
        co_return out;
    }(fake.server(), fake.connect_options(300ms)));
    // After the BAD the session goes on with the next tag, D0002, and the hang ends as a timeout.
    EXPECT_EQ(result, "IMAP command failed: D0001 BAD no / D0002 OK NOOP completed\r\n / IMAP command timed out");
}

TEST(ImapFraming, LineBreaksOutsideLiteralsAreRefused) {
    FakeImapServer fake;
    auto error = run_error([](ImapServer server, ImapConnectOptions options) -> asio::awaitable<void> {
        auto client = co_await ImapClient::connect(std::move(server), std::move(options));
        // The embedded CR LF would make the server see a second, DELETE command.
        co_await client.command("SELECT \"x\"\r\nD0002 DELETE INBOX");
    }(fake.server(), fake.connect_options()));
    EXPECT_EQ(error, "IMAP command contains a line break outside a literal");
    // Nothing at all is sent, since this session only connected and never signed in.
    EXPECT_TRUE(fake.received().empty());
}

TEST(ImapAppend, SendsTheMessageAfterEachContinuation) {
    FakeImapServer fake;
    std::string appended;
    fake.set_interceptor([&appended](FakeImapSession& s, const FakeCommand& c) {
        if (c.verb != "APPEND") return false;
        appended = c.args;
        s.send(c.tag + " OK [APPENDUID 1 5] done\r\n");
        return true;
    });
    auto append = [](ImapServer server, ImapConnectOptions options, std::string box) -> asio::awaitable<void> {
        auto client = co_await ImapClient::connect(std::move(server), std::move(options));
        co_await pelso::imap::append_inner(client, std::move(box), "Subject: hi\r\n\r\nbody\r\n");
    };
    run(append(fake.server(), fake.connect_options(), "Sent"));
    // The mailbox name is quoted and the message goes as a 21-byte literal, which the fake inlines
    // into the args, with the \Seen flag.
    EXPECT_EQ(appended, "\"Sent\" (\\Seen) \"Subject: hi\r\n\r\nbody\r\n\"");
    EXPECT_EQ(fake.received().back(), "D0001 APPEND \"Sent\" (\\Seen) {21}\r\n");
    run(append(fake.server(), fake.connect_options(), "Gesendete Objekte \xc3\xa4"));
    EXPECT_EQ(appended, "\"Gesendete Objekte \xc3\xa4\" (\\Seen) \"Subject: hi\r\n\r\nbody\r\n\"");
    // The non-ASCII mailbox name, 20 bytes of UTF-8, is sent as a literal too, so the recorded
    // line ends at its size.
    EXPECT_EQ(fake.received().back(), "D0001 APPEND {20}\r\n");
}

TEST(ImapAppend, Failures) {
    struct Case {
        const char* name;
        std::function<void(FakeImapSession&, const std::string& tag)> script;
        std::string error;
    };
    // Each script plays one fault before or after the continuation, and each fault has its own
    // message, so the cases show where in APPEND the server stopped.
    const Case cases[] = {
        {"refused before the continuation",
         [](FakeImapSession& s, const std::string& tag) { s.send("* OK hm\r\n" + tag + " NO [TRYCREATE] no such mailbox\r\n"); },
         "IMAP APPEND failed: D0001 NO [TRYCREATE] no such mailbox"},
        {"BYE before the continuation", [](FakeImapSession& s, const std::string&) { s.send("* BYE going\r\n"); },
         "IMAP server closed the connection before APPEND"},
        {"closed before the continuation", [](FakeImapSession&, const std::string&) {},
         "IMAP connection closed before APPEND continuation"},
        {"over-long line before the continuation",
         [](FakeImapSession& s, const std::string&) { s.send("* " + std::string(kMaxLineBytes, 'x') + "\r\n"); },
         "IMAP response line exceeds MIME safety limit"},
        {"refused after the message",
         [](FakeImapSession& s, const std::string& tag) {
             s.send("+ go\r\n");
             s.read_line();
             s.send(tag + " NO [OVERQUOTA] full\r\n");
         },
         "IMAP APPEND failed: D0001 NO [OVERQUOTA] full"},
        {"BYE after the message",
         [](FakeImapSession& s, const std::string&) {
             s.send("+ go\r\n");
             s.read_line();
             s.send("* BYE bye\r\n");
         },
         "IMAP server closed the connection during APPEND"},
        {"closed after the message",
         [](FakeImapSession& s, const std::string&) {
             s.send("+ go\r\n");
             s.read_line();
         },
         "IMAP connection closed during APPEND"},
    };
    for (const auto& c : cases) {
        FakeImapServer fake;
        fake.set_script([&c](FakeImapSession& s) {
            s.start_tls();
            s.send("* OK ready\r\n");
            auto line = s.read_line();
            // If the client closed before sending APPEND there is no tag to answer with.
            if (!line) return;
            c.script(s, line->substr(0, line->find(' ')));
        });
        auto error = run_error([](ImapServer server, ImapConnectOptions options) -> asio::awaitable<void> {
            auto client = co_await ImapClient::connect(std::move(server), std::move(options));
            co_await pelso::imap::append_inner(client, "Sent", "x");
        }(fake.server(), fake.connect_options()));
        EXPECT_EQ(error, c.error) << c.name;
    }
}

namespace {

// The kind of each wait in order, plus the text of the last line read and the last error seen.
struct IdleOutcome {
    std::vector<IdleWaitEvent::Kind> kinds;
    std::string line;
    std::string error;
};

// Connects, then waits `waits` times with the given stop flag and a timer `timer_after` from now.
asio::awaitable<IdleOutcome> idle(ImapServer server, ImapConnectOptions options,
                                  pelso::async::WatchReceiver<bool> stop, std::chrono::milliseconds timer_after,
                                  int waits) {
    auto client = co_await ImapClient::connect(std::move(server), std::move(options));
    // IDLE goes out as an ordinary command. The fake answers it with a tagged OK, so the client is
    // ready to wait when the command returns.
    co_await client.command("IDLE");
    // One timer serves every wait, so after it fires it stays expired for any later wait.
    asio::steady_timer timer(co_await asio::this_coro::executor, timer_after);
    IdleOutcome out;
    for (int i = 0; i < waits; ++i) {
        IdleWaitEvent e = co_await client.idle_wait(stop, timer);
        out.kinds.push_back(e.kind);
        if (e.kind == IdleWaitEvent::Kind::Line) out.line = e.line;
        if (e.error) out.error = e.error->full_message();
    }
    co_return out;
}

void idle_server(FakeImapServer& fake, std::string after_idle, bool close) {
    fake.set_interceptor([after_idle, close](FakeImapSession& s, const FakeCommand& c) {
        if (c.verb != "IDLE") return false;
        s.send(c.tag + " OK idle stub\r\n");
        // The pause puts the extra text on the wire after the tagged reply that the command
        // returns on, so idle_wait is what reads it.
        std::this_thread::sleep_for(50ms);
        s.send(after_idle);
        if (close) s.close();
        return true;
    });
}

}  // namespace

TEST(ImapIdle, WaitsForTheFirstOfLineStopAndTimer) {
    using Kind = IdleWaitEvent::Kind;
    {
        FakeImapServer fake;
        // One line arrives and the timer is an hour away, so the line wins.
        idle_server(fake, "* 4 EXISTS\r\n", false);
        pelso::async::WatchSender<bool> stop(false);
        auto out = run(idle(fake.server(), fake.connect_options(), stop.subscribe(), std::chrono::hours(1), 1));
        EXPECT_EQ(out.kinds, std::vector<Kind>{Kind::Line});
        EXPECT_EQ(out.line, "* 4 EXISTS\r\n");
    }
    {
        FakeImapServer fake;
        idle_server(fake, "", false);
        pelso::async::WatchSender<bool> stop(false);
        auto out = run(idle(fake.server(), fake.connect_options(), stop.subscribe(), 100ms, 1));
        EXPECT_EQ(out.kinds, std::vector<Kind>{Kind::TimerExpired});
    }
    {
        FakeImapServer fake;
        // Closing after the tagged reply makes the read fail with end of file.
        idle_server(fake, "", true);
        pelso::async::WatchSender<bool> stop(false);
        auto out = run(idle(fake.server(), fake.connect_options(), stop.subscribe(), std::chrono::hours(1), 1));
        EXPECT_EQ(out.kinds, std::vector<Kind>{Kind::ReadFailed});
        EXPECT_EQ(out.error, "unexpected end of file");
    }
    {
        FakeImapServer fake;
        idle_server(fake, "", false);
        auto stop = std::make_unique<pelso::async::WatchSender<bool>>(false);
        auto rx = stop->subscribe();
        // Spawned on the test runtime so this thread can drive the stop sender while the task
        // waits. The sleeps give the task time to reach each wait.
        auto task = pelso::test::test_runtime().spawn(
            idle(fake.server(), fake.connect_options(), rx, std::chrono::hours(1), 2));
        std::this_thread::sleep_for(200ms);
        // Sending false, the value the receiver already holds, still counts as a change.
        stop->send(false);
        std::this_thread::sleep_for(100ms);
        // Destroying the sender closes the channel, which ends the second wait with StopClosed.
        stop.reset();
        auto out = run(task.join());
        EXPECT_EQ(out.kinds, (std::vector<Kind>{Kind::StopChanged, Kind::StopClosed}));
    }
}

TEST(ImapIdle, ChoosesAtRandomAmongReadyEvents) {
    FakeImapServer fake;
    idle_server(fake, "", false);
    pelso::async::WatchSender<bool> stop(false);
    auto out = run([](ImapServer server, ImapConnectOptions options,
                      pelso::async::WatchSender<bool>& stop) -> asio::awaitable<IdleOutcome> {
        auto client = co_await ImapClient::connect(std::move(server), std::move(options));
        auto rx = stop.subscribe();
        // A zero-length timer is already expired, and the stop flag is sent on every round, so
        // both events are ready each time.
        asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(0));
        IdleOutcome out;
        for (int i = 0; i < 60; ++i) {
            stop.send(true);
            out.kinds.push_back((co_await client.idle_wait(rx, timer)).kind);
            // Marking the value seen keeps a change from earlier rounds from being reported again.
            rx.mark_seen();
        }
        co_return out;
    }(fake.server(), fake.connect_options(), stop));
    auto count = [&](IdleWaitEvent::Kind k) { return std::count(out.kinds.begin(), out.kinds.end(), k); };
    // Each kind must win at least once in 60 rounds; with a fixed order between ready events, one
    // kind would never be chosen.
    EXPECT_GT(count(IdleWaitEvent::Kind::StopChanged), 0);
    EXPECT_GT(count(IdleWaitEvent::Kind::TimerExpired), 0);
}
