/*
 * Tests the SMTP client pieces and the mail service's send path. Reply parsing, EHLO extension
 * reading, error wording and dot-stuffing are checked directly. The rest runs against a local fake
 * SMTP server over TLS, whose recorded commands and data show: the session order (EHLO, AUTH,
 * MAIL, RCPT, DATA, QUIT); refusals made before any upload; one deadline shared by every step
 * before submission; uncertain outcomes after it; and the secret being kept out of errors.
 * SmtpFaults sends through send_with_smtp_endpoint with a fixed password and an endpoint that
 * trusts the fake's CA.
 */
#include "pelso/mail/service.hpp"
#include "pelso/mail/smtp/client.hpp"
#include "pelso/mail/smtp/reply.hpp"
#include "pelso/provider/provider.hpp"
#include "pelso/support/base64.hpp"
#include "support/async_run.hpp"
#include "support/fake_smtp_server.hpp"
#include "support/temp_dir.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <memory>

namespace pelso::smtp {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using test::FakeSmtpBehaviour;
using test::FakeSmtpServer;

// The reader returns nothing while lines carry a dash after the code, and returns the reply at the
// first line with a space. text() joins each line's text with single spaces.
TEST(SmtpReply, MultiLineRepliesAndTheirText) {
    SmtpReplyReader reader;
    EXPECT_FALSE(reader.feed("250-mail.example greets you\r\n"));
    EXPECT_FALSE(reader.feed("250-8BITMIME\r\n"));
    auto reply = reader.feed("250 AUTH PLAIN LOGIN\r\n");
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->code, 250);
    EXPECT_EQ(reply->text(), "mail.example greets you 8BITMIME AUTH PLAIN LOGIN");
    // The first line is the greeting, and the 8BITMIME and AUTH lines become the extensions. AUTH
    // lists PLAIN and LOGIN, so XOAuth2 is not offered and SMTPUTF8 stays false.
    auto ext = parse_ehlo_reply(*reply);
    EXPECT_TRUE(ext.eight_bit_mime);
    EXPECT_FALSE(ext.smtputf8);
    EXPECT_TRUE(ext.offers(AuthMechanism::Plain) && ext.offers(AuthMechanism::Login));
    EXPECT_FALSE(ext.offers(AuthMechanism::XOAuth2));

    // A bare code is a complete reply; server text that is not UTF-8 is made printable.
    EXPECT_EQ(SmtpReplyReader().feed("354")->code, 354);
    // Each of the bytes \xff and \x01 becomes one question mark.
    EXPECT_EQ(SmtpReplyReader().feed("550 bad \xff\x01 name")->text(), "bad ?? name");

    // Each of these throws: a two-digit code, a non-numeric code, the codes 150 and 700, and an
    // underscore where a space or dash belongs.
    for (std::string bad : {"25", "abc text", "150 too low", "250_what", "700 high"}) {
        SmtpReplyReader r;
        EXPECT_THROW(r.feed(bad), Error) << bad;
    }
    // All lines of one multi-line reply must share a code, so 251 after "250-" throws.
    SmtpReplyReader changing;
    changing.feed("250-first");
    EXPECT_THROW(changing.feed("251 second"), Error);

    // reply_error words the 550 as permanent and the 451 as transient, and the 550 is classed as
    // refused.
    SmtpReply refused{550, {"5.1.1 no such user"}};
    EXPECT_EQ(reply_error(refused).message(), "permanent error (550): 5.1.1 no such user");
    EXPECT_EQ(reply_error(SmtpReply{451, {"try later"}}).message(), "transient error (451): try later");
    EXPECT_TRUE(reply_error(refused).is(ErrorKind::refused));
}

// dot_stuff turns every line ending (CR LF, bare CR or bare LF) into CR LF and doubles a dot that
// starts a line. It then appends the terminator, first adding a CR LF when the input lacks one, so
// "no end" becomes "no end\r\n.\r\n" and empty input gives "\r\n.\r\n".
TEST(SmtpData, DotStuffingAndTerminator) {
    struct Case {
        std::string in, out;
    } cases[] = {
        {"a\r\n.b\r\n", "a\r\n..b\r\n.\r\n"},
        {".\r\n", "..\r\n.\r\n"},
        {"no end", "no end\r\n.\r\n"},
        {"x\r\n..\r\ny", "x\r\n...\r\ny\r\n.\r\n"},
        {"", "\r\n.\r\n"},
        // Bare CR and LF end lines too, so no lenient server can find its own end of data inside.
        {"a\r.\r\nQUIT\r\n", "a\r\n..\r\nQUIT\r\n.\r\n"},
        {"a\n.\nRSET", "a\r\n..\r\nRSET\r\n.\r\n"},
        {"a\r\r\n.\r", "a\r\n\r\n..\r\n.\r\n"},
    };
    // In "a\r\r\n.\r" the first CR is bare, so it gives its own CR LF before the real CR LF, and
    // the dot line becomes "..".
    for (const auto& c : cases) EXPECT_EQ(dot_stuff(c.in), c.out) << c.in;
    // Fed in two pieces split anywhere (a CR LF or a line's leading dot cut in half), the same bytes.
    for (const auto& c : cases) {
        // DotStuffer keeps its state between feed calls. Every cut from 0 to the full length,
        // including one inside a CR LF or just before a leading dot, must give exactly the bytes
        // dot_stuff gives once finish is called.
        for (std::size_t cut = 0; cut <= c.in.size(); ++cut) {
            DotStuffer stuffer;
            std::string out;
            stuffer.feed(std::string_view(c.in).substr(0, cut), out);
            stuffer.feed(std::string_view(c.in).substr(cut), out);
            stuffer.finish(out);
            EXPECT_EQ(out, c.out) << c.in << " cut at " << cut;
        }
    }
}

// --- against the fake server

class SmtpFaults : public ::testing::Test {
protected:
    // dir_ is declared first, so it exists before store_ opens its database inside it, and
    // service_ is built last from the opened store.
    SmtpFaults() : store_(Store::open(dir_.path() / "pelso.db")), service_(store_) {
        account_.id = Uuid::new_v4();
        account_.email = "me@example.org";
        account_.auth.method = AccountAuth::Password{"me"};
        // The provider files its own copy, so a success here opens no IMAP session (the IMAP port is closed).
        account_.smtp_host = "smtp.gmail.com";
        account_.imap_host = "127.0.0.1";
        account_.imap_port = 1;
    }

    // Connects to the fake with implicit TLS and its CA as trust anchor. The given timeout is the
    // deadline the send works under.
    mail::SmtpEndpoint endpoint(const FakeSmtpServer& server, std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
        mail::SmtpEndpoint e;
        e.host = "127.0.0.1";
        e.port = server.port();
        e.security = Security::Tls;
        e.tls.trust_anchors_pem = server.ca_pem();
        e.timeout = timeout;
        return e;
    }

    // The body has a line starting with a dot, so every successful send also exercises
    // dot-stuffing.
    mime::ComposeMessage message(std::vector<std::string> to = {"you@example.com"}) {
        mime::ComposeMessage m;
        m.account_id = account_.id;
        m.to = std::move(to);
        m.subject = "Hi";
        m.body_text = "line one\n.leading dot\n";
        return m;
    }

    std::string send(const FakeSmtpServer& server, mime::ComposeMessage m,
                     std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
        // Returns the final reply text; send_error below returns the error text instead. Both pass
        // the fixed password "pw".
        return test::run(service_.send_with_smtp_endpoint(account_, std::move(m), "pw", endpoint(server, timeout)));
    }
    std::string send_error(const FakeSmtpServer& server, mime::ComposeMessage m,
                           std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
        return test::run_error(service_.send_with_smtp_endpoint(account_, std::move(m), "pw", endpoint(server, timeout)));
    }

    test::TempDir dir_{"pelso-smtp"};
    Store store_;
    Account account_;
    mail::MailService service_;
};

TEST_F(SmtpFaults, SuccessReturnsTheFinalReplyAndStuffsDots) {
    FakeSmtpServer server;
    EXPECT_EQ(send(server, message()), "2.0.0 Ok: queued as FAKE1");
    auto commands = server.commands();
    // At least five commands are needed because QUIT is checked from the end, not by position.
    ASSERT_GE(commands.size(), 5u);
    EXPECT_THAT(commands[0], ::testing::StartsWith("EHLO "));
    EXPECT_THAT(commands[1], ::testing::StartsWith("AUTH PLAIN "));
    // All-ASCII data needs no 8BITMIME; the session ends with QUIT after the data.
    EXPECT_EQ(commands[2], "MAIL FROM:<me@example.org>");
    EXPECT_EQ(commands[3], "RCPT TO:<you@example.com>");
    EXPECT_EQ(commands[4], "DATA");
    EXPECT_EQ(commands.back(), "QUIT");
    // The body's ".leading dot" line arrives with its dot doubled, after the previous line's CR
    // LF.
    EXPECT_THAT(server.last_data(), HasSubstr("\r\n..leading dot"));
}

// A bare CR in a body followed by a dot line is the end of data to a lenient server: the rest would run
// as commands of the signed-in session. Every line reaches the server ending in CR LF.
TEST_F(SmtpFaults, ABareCarriageReturnCannotEndTheDataEarly) {
    FakeSmtpServer server;
    auto m = message();
    m.body_text = "hello\r.\r\nMAIL FROM:<evil@example.net>\r\nRCPT TO:<victim@example.com>\r\nDATA\r\nspoof\r";
    EXPECT_EQ(send(server, m), "2.0.0 Ok: queued as FAKE1");
    const std::string data = server.last_data();
    // Every CR must be followed by LF and every LF preceded by CR, so CR LF is the only line
    // ending in the uploaded data.
    for (std::size_t i = 0; i < data.size(); ++i) {
        if (data[i] == '\r') {
            EXPECT_TRUE(i + 1 < data.size() && data[i + 1] == '\n') << "bare CR at " << i;
        }
        if (data[i] == '\n') {
            EXPECT_TRUE(i > 0 && data[i - 1] == '\r') << "bare LF at " << i;
        }
    }
    const auto commands = server.commands();
    // A single DATA shows the injected commands stayed inside the message body.
    EXPECT_EQ(std::count(commands.begin(), commands.end(), "DATA"), 1);
}

// A recipient the MIME library would cut short ("a@b@example.com" read as "a@b") is refused before any
// connection.
TEST_F(SmtpFaults, ARecipientWithTwoAtSignsIsRefused) {
    FakeSmtpServer server;
    EXPECT_EQ(send_error(server, message({"a@b@example.com"})), "invalid recipient email address");
    // No recorded commands means not even EHLO was sent.
    EXPECT_TRUE(server.commands().empty());
}

// A message over the server's advertised SIZE is refused before anything is uploaded.
TEST_F(SmtpFaults, AMessageOverTheServersSizeIsRefusedBeforeTheData) {
    FakeSmtpBehaviour small;
    // The fake advertises a 2000-byte limit, while the body alone is 5000 bytes.
    small.extensions.push_back("SIZE 2000");
    FakeSmtpServer server(small);
    auto m = message();
    m.body_text = std::string(5000, 'x');
    EXPECT_THAT(send_error(server, m), ::testing::StartsWith("message is larger than the SMTP server accepts ("));
    // No MAIL command and no data show the size is checked after EHLO reports it but before the
    // envelope starts.
    for (const auto& c : server.commands()) EXPECT_THAT(c, Not(::testing::StartsWith("MAIL")));
    EXPECT_TRUE(server.last_data().empty());
    // A message within the limit goes through the same server.
    EXPECT_EQ(send(server, message()), "2.0.0 Ok: queued as FAKE1");
}

// The name lookup cannot be interrupted; it must not hold the send past its deadline.
TEST_F(SmtpFaults, AHangingNameLookupDoesNotOutlastTheDeadline) {
    FakeSmtpServer server;
    // Both are shared pointers copied into the resolver, so it stays valid if it is still waiting
    // when the test body returns.
    auto release = std::make_shared<std::promise<void>>();
    auto finished = std::make_shared<std::atomic<bool>>(false);
    auto e = endpoint(server, std::chrono::milliseconds(300));
    e.host = "smtp.hanging.test";
    // Blocks until release is set or 30 seconds pass, far longer than the 300 ms deadline.
    e.resolve = [gate = release->get_future().share(), finished](const std::string&, std::uint16_t) {
        gate.wait_for(std::chrono::seconds(30));
        finished->store(true);
        return std::vector<asio::ip::tcp::endpoint>{};
    };
    EXPECT_EQ(test::run_error(service_.send_with_smtp_endpoint(account_, message(), "pw", e)),
              "SMTP send timed out before message submission");
    // finished is still false, so the send returned while the lookup was still blocked.
    EXPECT_FALSE(finished->load());
    // Lets the blocked resolver return now instead of waiting out its 30 seconds.
    release->set_value();
}

TEST_F(SmtpFaults, ServerThatNeverGreetsTimesOutBeforeSubmission) {
    FakeSmtpBehaviour quiet;
    // The fake accepts the connection but never sends a greeting.
    quiet.greet = false;
    FakeSmtpServer server(quiet);
    auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(send_error(server, message(), std::chrono::milliseconds(400)),
              "SMTP send timed out before message submission");
    // The ten-second bound only catches a deadline that is ignored; it is not the deadline itself.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
}

TEST_F(SmtpFaults, TheDeadlineIsSharedByEveryStepBeforeTheData) {
    // Each of the six replies before the data comes well within the deadline; together they do not.
    FakeSmtpBehaviour slow;
    // Six replies at 250 ms each add up to 1500 ms, past the 1000 ms deadline, though any single
    // one fits. The failure shows all steps before DATA draw on one budget.
    slow.reply_delay = std::chrono::milliseconds(250);
    FakeSmtpServer server(slow);
    EXPECT_EQ(send_error(server, message(), std::chrono::milliseconds(1000)),
              "SMTP send timed out before message submission");
    // DATA never went out, so the timeout is reported as before submission.
    EXPECT_THAT(server.commands(), Not(::testing::Contains("DATA")));
}

TEST_F(SmtpFaults, OutcomesAfterTheData) {
    struct Case {
        FakeSmtpBehaviour::AfterData after;
        std::string reply;
        std::string error_start;
        // True where the data was sent but no final reply was read, so the error must say delivery
        // may be uncertain.
        bool uncertain;
    } cases[] = {
        {FakeSmtpBehaviour::AfterData::Reply, "554 5.6.0 Message rejected", "permanent error (554): 5.6.0 Message rejected", false},
        {FakeSmtpBehaviour::AfterData::Reply, "452 4.3.1 Out of memory", "transient error (452): 4.3.1 Out of memory", false},
        {FakeSmtpBehaviour::AfterData::HangUp, "",
         "SMTP final delivery status was not received after message submission; delivery may be uncertain: ", true},
        {FakeSmtpBehaviour::AfterData::Silence, "",
         "SMTP final delivery status timed out after message submission; delivery may be uncertain", true},
    };
    // Each case gets its own fake, and the 3000 ms deadline lets the silent case time out after
    // the data.
    for (const auto& c : cases) {
        FakeSmtpBehaviour b;
        b.after_data = c.after;
        b.data_reply = c.reply;
        FakeSmtpServer server(b);
        std::string error = send_error(server, message(), std::chrono::milliseconds(3000));
        EXPECT_THAT(error, ::testing::StartsWith(c.error_start)) << c.reply;
        EXPECT_EQ(error.find("uncertain") != std::string::npos, c.uncertain) << error;
        // Non-empty data in every case shows each outcome occurs after submission, including the
        // plain 554 and 452 rejections.
        EXPECT_FALSE(server.last_data().empty());
    }
}

TEST_F(SmtpFaults, EightBitAndUtf8EnvelopeNeedTheirExtensions) {
    FakeSmtpBehaviour plain;
    // Only AUTH PLAIN is offered, so neither SMTPUTF8 nor 8BITMIME is available.
    plain.extensions = {"AUTH PLAIN"};
    {
        FakeSmtpServer server(plain);
        // A non-ASCII recipient needs SMTPUTF8 for the envelope, and the refusal comes before any
        // MAIL command.
        EXPECT_EQ(send_error(server, message({"jürgen@example.com"})),
                  "Envelope contains non-ascii chars but server does not support SMTPUTF8");
        for (const auto& c : server.commands()) EXPECT_THAT(c, Not(::testing::StartsWith("MAIL")));
        // An all-ASCII message goes through the same server.
        EXPECT_EQ(send(server, message()), "2.0.0 Ok: queued as FAKE1");
    }
    FakeSmtpBehaviour utf8_only = plain;
    utf8_only.extensions.push_back("SMTPUTF8");
    {
        // The UTF-8 address stands raw in the To header, so the data is 8-bit as well.
        FakeSmtpServer server(utf8_only);
        EXPECT_EQ(send_error(server, message({"jürgen@example.com"})),
                  "Message contains non-ascii chars but server does not support 8BITMIME");
    }
    FakeSmtpBehaviour both = utf8_only;
    both.extensions.push_back("8BITMIME");
    {
        FakeSmtpServer server(both);
        // With both extensions, MAIL FROM carries the SMTPUTF8 and BODY=8BITMIME parameters
        // together.
        send(server, message({"jürgen@example.com"}));
        EXPECT_THAT(server.commands(), ::testing::Contains("MAIL FROM:<me@example.org> SMTPUTF8 BODY=8BITMIME"));
    }
}

// Uses SmtpClient directly, without the mail service, so only connecting and authenticating are
// exercised.
asio::awaitable<void> authenticate_with(std::uint16_t port, std::string ca, SmtpCredentials credentials) {
    SmtpServer server;
    server.host = "127.0.0.1";
    server.port = port;
    server.tls.trust_anchors_pem = std::move(ca);
    auto client = co_await SmtpClient::connect(std::move(server), "client.test");
    co_await client.authenticate(std::move(credentials));
}

// A refusal that echoes what the client sent never carries the secret, plain or in the encoded form it
// travelled in, into the error.
TEST(SmtpAuth, ASecretEchoedByTheServerIsRemovedFromTheError) {
    const std::string secret = "s3cret-Pass";
    struct Case {
        std::string offered;
        AuthMechanism mechanism;
        std::string sent_form;
    } cases[] = {
        {"AUTH PLAIN", AuthMechanism::Plain, base64_encode(std::string(1, '\0') + "me" + std::string(1, '\0') + secret)},
        {"AUTH LOGIN", AuthMechanism::Login, base64_encode(secret)},
        {"AUTH XOAUTH2", AuthMechanism::XOAuth2, base64_encode("user=me\x01" "auth=Bearer " + secret + "\x01\x01")},
    };
    for (const auto& c : cases) {
        FakeSmtpBehaviour b;
        b.extensions = {c.offered};
        // The fake refuses AUTH with 535 and echoes back what it received.
        b.auth_refused_with_echo = true;
        FakeSmtpServer server(b);
        SmtpCredentials credentials;
        credentials.username = "me";
        credentials.secret = secret;
        credentials.mechanisms = {c.mechanism};
        std::string error = test::run_error(authenticate_with(server.port(), server.ca_pem(), credentials));
        EXPECT_THAT(error, HasSubstr("535")) << c.offered;
        EXPECT_THAT(error, HasSubstr("you sent: ")) << c.offered;
        // The echo is kept in the error, but neither the plain secret nor its encoded form
        // appears; "[redacted]" takes their place.
        EXPECT_THAT(error, HasSubstr("[redacted]")) << c.offered;
        EXPECT_THAT(error, Not(HasSubstr(secret))) << c.offered;
        EXPECT_THAT(error, Not(HasSubstr(c.sent_form))) << c.offered;
    }
}

// The mechanism is the first in the credentials' preference list that the server offers,
// regardless of the server's order. For example, with "LOGIN PLAIN" offered and PLAIN preferred
// first, AUTH PLAIN is sent.
TEST(SmtpAuth, MechanismIsTheFirstPreferredOneOffered) {
    const std::vector<AuthMechanism> password{AuthMechanism::Plain, AuthMechanism::Login};
    const std::vector<AuthMechanism> oauth{AuthMechanism::XOAuth2};
    struct Case {
        std::string offered;
        std::vector<AuthMechanism> preference;
        std::string command_start;  // empty: no mechanism fits
    } cases[] = {
        {"AUTH LOGIN", password, "AUTH LOGIN"},
        {"AUTH LOGIN PLAIN", password, "AUTH PLAIN "},
        {"AUTH PLAIN LOGIN XOAUTH2", oauth, "AUTH XOAUTH2 "},
        {"AUTH=LOGIN", password, "AUTH LOGIN"},
        {"AUTH CRAM-MD5", password, ""},
        {"AUTH PLAIN", oauth, ""},
    };
    // The "AUTH=LOGIN" case shows that form is read as an offer too. CRAM-MD5 alone, or PLAIN
    // against an XOAuth2-only preference, leaves nothing that fits.
    for (const auto& c : cases) {
        FakeSmtpBehaviour b;
        b.extensions = {c.offered};
        FakeSmtpServer server(b);
        SmtpCredentials credentials;
        credentials.username = "me";
        credentials.secret = "s3cret";
        credentials.mechanisms = c.preference;
        std::string error = test::run_error(authenticate_with(server.port(), server.ca_pem(), credentials));
        // An empty command_start marks the cases where no preferred mechanism is offered, which
        // must end in the fixed error.
        if (c.command_start.empty()) {
            EXPECT_EQ(error, "No compatible authentication mechanism was found") << c.offered;
            continue;
        }
        EXPECT_EQ(error, "") << c.offered;
        auto commands = server.commands();
        ASSERT_GE(commands.size(), 2u);
        // The second command, after EHLO, starts with the chosen mechanism.
        EXPECT_THAT(commands[1], ::testing::StartsWith(c.command_start)) << c.offered;
        EXPECT_THAT(error, Not(HasSubstr("s3cret")));
    }
}

}  // namespace
}  // namespace pelso::smtp
