// Sending against the real peers: the aiosmtpd sink (STARTTLS and implicit-TLS listeners, AUTH PLAIN and
// LOGIN) and Dovecot for the Sent copy.

#include "pelso/mail/mime/parser.hpp"
#include "pelso/mail/service.hpp"
#include "pelso/support/base64.hpp"
#include "support/async_run.hpp"
#include "support/dovecot_server.hpp"
#include "support/fake_imap_server.hpp"
#include "support/loopback_server.hpp"
#include "support/send_account.hpp"
#include "support/smtp_sink.hpp"
#include "support/temp_dir.hpp"
#include "support/test_ca.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>


namespace pelso::test {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Renders the part tree as text, recursing through child indexes from the root at index 0. For
// example, an alternative part holding plain and HTML text gives
// "multipart/alternative(text/plain,text/html)".
std::string shape(const mime::ParsedMessage& m, mime::PartIndex i = 0) {
    const auto& p = m.parts[i];
    std::string out = mime::mime_type(p);
    if (p.children.empty()) return out;
    out += "(";
    for (std::size_t c = 0; c < p.children.size(); ++c) out += (c ? "," : "") + shape(m, p.children[c]);
    return out + ")";
}

// The message exactly as IMAP serves it from the Sent mailbox.
asio::awaitable<std::string> fetch_from_sent(mail::MailService service, Account account, std::uint32_t uid) {
    // Opens its own IMAP session. BODY.PEEK fetches the whole message without setting \Seen, and
    // at(0) throws if the reply carries no literal.
    auto client = co_await service.open_session(account);
    co_await client.command("SELECT Sent");
    auto response = co_await client.command_with_literal("UID FETCH " + std::to_string(uid) + " BODY.PEEK[]");
    co_return response.literals.at(0).data;
}

class SendTest : public ::testing::Test {
protected:
    // Members are built in declaration order, so dir_ exists before Store::open uses its path, and
    // service_ comes after store_, which it is given.
    explicit SendTest(SmtpSinkOptions sink_options = {}, DovecotOptions dovecot_options = {})
        : dovecot_(std::move(dovecot_options)), sink_(std::move(sink_options)), store_(Store::open(dir_.path() / "pelso.db")), service_(store_) {
        // The account is stored first; the password and the TLS trust settings are then set on the
        // service that sends with it.
        account_ = sending_account(dovecot_, sink_);
        store_.save_account(account_);
        // The sink and Dovecot share user "test" and password "secret".
        service_.credentials().set_password(account_, dovecot_.password());
        // Both IMAP and SMTP trust only the test CA's PEM, so the servers' test certificates
        // verify.
        const std::string ca = read_file(test_certificates().ca_cert);
        imap::ImapConnectOptions imap;
        imap.tls.trust_anchors_pem = ca;
        service_.set_imap_options(imap);
        mail::SmtpOptions smtp;
        smtp.tls.trust_anchors_pem = ca;
        service_.set_smtp_options(smtp);
    }

    mime::ComposeMessage message(std::vector<std::string> to = {"friend@example.com"}) {
        mime::ComposeMessage m;
        m.account_id = account_.id;
        m.to = std::move(to);
        m.subject = "Quarterly report";
        // The line that starts with "." makes the SMTP data need dot-stuffing.
        m.body_text = "Hello,\n.see attached\n";
        return m;
    }

    // run drives the coroutine to its result; send_error instead returns the text of the error it
    // is expected to raise.
    std::string send(mime::ComposeMessage m) { return run(service_.send(account_, std::move(m))); }
    std::string send_error(mime::ComposeMessage m) { return run_error(service_.send(account_, std::move(m))); }

    // The Sent mailbox is created by Dovecot at the first login; a test may want it earlier.
    std::vector<ServerMessage> sent() {
        try {
            return dovecot_.messages("Sent");
        } catch (const Error&) {
            return {};  // no one has logged in yet
        }
    }

    DovecotServer dovecot_;
    SmtpSink sink_;
    TempDir dir_{"pelso-send-it"};
    Store store_;
    Account account_;
    mail::MailService service_;
};

TEST_F(SendTest, RichMessageArrivesWhole_AndTheSameBytesAreFiledInSent) {
    // Two different 16-byte images, base64-encoded for the data URLs.
    const std::string png_a = base64_encode(std::string("\x89PNG-first-image", 16));
    const std::string png_b = base64_encode(std::string("\x89PNG-second-img!", 16));
    auto m = message();
    m.cc = {"Colleague <colleague@example.com>"};
    m.bcc = {"hidden@example.com"};
    // png_a appears twice, but the expected shape has only two images, so identical data is
    // expected to become a single related part.
    m.body_html = "<p>Report</p><img src=\"data:image/png;base64," + png_a + "\"><img src=\"data:image/png;base64," +
                  png_b + "\"><img src=\"data:image/png;base64," + png_a + "\">";
    m.attachments.push_back({"Übersicht März.pdf", "application/pdf", base64_encode(std::string("%PDF-1.7 report"))});
    // Larger than the pieces the data and the Sent copy are written in, so both cross many of them.
    std::string figures(1'500'000, '\0');
    // A fixed seed gives the same varied bytes on every run; each byte is the top eight bits of
    // the 32-bit state.
    std::uint32_t state = 40;
    for (char& c : figures) c = static_cast<char>((state = state * 1664525u + 1013904223u) >> 24);
    m.attachments.push_back({"figures.bin", "application/octet-stream", base64_encode(figures)});

    EXPECT_THAT(send(m), StartsWith("OK saved"));
    // The session ends with QUIT once the message is accepted.
    EXPECT_EQ(sink_.quit_count(), 1u);

    auto received = sink_.received();
    ASSERT_EQ(received.size(), 1u);
    const auto& envelope = received[0].envelope;
    EXPECT_EQ(envelope.mail_from, "test@localhost.localdomain");
    // Recipients must come in To, Cc, Bcc order, with the Cc display name stripped to a bare
    // address.
    EXPECT_EQ(envelope.rcpt_tos,
              (std::vector<std::string>{"friend@example.com", "colleague@example.com", "hidden@example.com"}));
    EXPECT_TRUE(envelope.tls);
    // Without other settings, the account is expected to send over the sink's STARTTLS port.
    EXPECT_EQ(envelope.port, sink_.starttls_port());
    EXPECT_EQ(envelope.auth_mechanism, "PLAIN");
    // All of it is 7-bit: no parameter was needed.
    EXPECT_TRUE(envelope.mail_options.empty());

    const std::string& raw = received[0].raw;
    auto parsed = mime::parse_complete_message(raw);
    EXPECT_EQ(shape(parsed),
              "multipart/mixed(multipart/alternative(text/plain,multipart/related(text/html,image/png,image/png)),"
              "application/pdf,application/octet-stream)");
    // Bcc recipients appear only in the envelope, never in the header or anywhere in the message
    // bytes.
    EXPECT_EQ(mime::first_header(parsed, "Bcc"), nullptr);
    EXPECT_THAT(raw, ::testing::Not(HasSubstr("hidden@example.com")));
    std::vector<std::string> cids;
    const mime::ParsedPart* html = nullptr;
    for (const auto& p : parsed.parts) {
        if (mime::mime_type(p) == "image/png") cids.push_back(p.content_id.value_or(""));
        if (mime::mime_type(p) == "text/html") html = &p;
    }
    ASSERT_EQ(cids.size(), 2u);
    ASSERT_TRUE(html && html->text);
    // Content-IDs carry angle brackets, e.g. "<a@b>", and substr strips them, so the HTML must
    // refer to "cid:a@b".
    for (const auto& cid : cids) EXPECT_THAT(*html->text, HasSubstr("cid:" + cid.substr(1, cid.size() - 2)));
    // By the shape checked above, the root's children at indexes 1 and 2 are the PDF and the
    // binary attachment.
    const auto& pdf = parsed.parts[parsed.root().children[1]];
    ASSERT_TRUE(pdf.content_disposition);
    EXPECT_EQ(*mime::mime_attribute(*pdf.content_disposition, "filename"), "Übersicht März.pdf");
    EXPECT_EQ(mime::decoded_part_bytes(raw, pdf), "%PDF-1.7 report");
    // Compared with EXPECT_TRUE, so a mismatch does not print both 1.5 MB strings.
    EXPECT_TRUE(mime::decoded_part_bytes(raw, parsed.parts[parsed.root().children[2]]) == figures);
    std::string text_body;
    for (const auto& p : parsed.parts)
        if (mime::mime_type(p) == "text/plain" && p.text) text_body = *p.text;
    EXPECT_THAT(text_body, HasSubstr("\n.see attached"));  // dot-stuffing undone by the server

    auto filed = dovecot_.messages("Sent");
    ASSERT_EQ(filed.size(), 1u);
    EXPECT_THAT(filed[0].flags, ::testing::Contains("\\Seen"));
    // The copy in Sent must be byte-identical to what the SMTP server received.
    EXPECT_EQ(run(fetch_from_sent(service_, account_, filed[0].uid)), raw);
    EXPECT_NE(mime::first_header(parsed, "Message-ID"), nullptr);
}

TEST_F(SendTest, OnlyBccRecipients) {
    // No To recipients; both addresses go only in Bcc.
    auto m = message({});
    m.bcc = {"first@example.com", "second@example.com"};
    send(m);
    auto received = sink_.received();
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].envelope.rcpt_tos, (std::vector<std::string>{"first@example.com", "second@example.com"}));
    auto parsed = mime::parse_complete_message(received[0].raw);
    // With no visible recipients, none of the three headers may appear.
    for (auto name : {"To", "Cc", "Bcc"}) EXPECT_EQ(mime::first_header(parsed, name), nullptr) << name;
    EXPECT_EQ(sent().size(), 1u);
}

TEST_F(SendTest, RefusalsBeforeAndAfterTheData) {
    // 554 to the data: the server's refusal, not the uncertain outcome; nothing is filed.
    EXPECT_EQ(send_error(message({"faildata@example.com"})), "permanent error (554): 5.6.0 Message rejected");
    // One refused recipient fails the whole send, even though the other recipient was accepted.
    EXPECT_EQ(send_error(message({"friend@example.com", "rejected@example.com"})),
              "permanent error (550): 5.1.1 Recipient rejected");
    EXPECT_EQ(send_error(message({"tempfail@example.com"})),
              "transient error (451): 4.3.0 Recipient temporarily unavailable");
    // None of the refused sends may be delivered or filed in Sent.
    EXPECT_TRUE(sink_.received().empty());
    EXPECT_TRUE(sent().empty());

    // A wrong password never reaches MAIL FROM.
    service_.credentials().set_password(account_, "wrong");
    std::string error = send_error(message());
    EXPECT_THAT(error, StartsWith("permanent error (535)"));
    // The error text must not contain the password that was tried.
    EXPECT_THAT(error, ::testing::Not(HasSubstr("wrong")));
    EXPECT_TRUE(sink_.received().empty());
}

// The Sent copy's faults come from the scripted IMAP server: Dovecot recreates its Sent mailbox at every login.
TEST_F(SendTest, SentCopyFaults) {
    // Only IMAP moves to the scripted server; SMTP still goes to the sink.
    FakeImapServer imap;
    imap.account().username = dovecot_.user();
    imap.account().password = dovecot_.password();
    imap.account().mailboxes.push_back(FakeMailbox{"INBOX", {}, 1, {}, {}, {}});
    // The Sent folder has a different name and the \Sent attribute, so it can only be found
    // through the listing.
    imap.account().mailboxes.push_back(FakeMailbox{"Gesendet", {"\\Sent"}, 1, {}, {}, {}});
    account_.imap_host = "127.0.0.1";
    account_.imap_port = imap.port();
    imap::ImapConnectOptions options = imap.connect_options();
    service_.set_imap_options(options);

    bool list_fails = false;
    bool list_unreadable = false;
    bool append_refused = false;
    std::vector<std::string> appended_to;
    // Returning true means the interceptor answered itself; false hands the command to the
    // server's normal handling. appended_to is locked with the server's mutex, and the test reads
    // it only under that lock.
    imap.set_interceptor([&](FakeImapSession& session, const FakeCommand& command) {
        if (command.verb == "LIST" && list_fails) {
            session.send(command.tag + " NO LIST is broken today\r\n");
            return true;
        }
        if (command.verb == "LIST" && list_unreadable) {
            session.send("* LIST (\\Sent) \"/\" Gesendet\r\n* LIST () \"/\" \"Caf\xe9\"\r\n* LIST () \"/\" INBOX\r\n" +
                         command.tag + " OK LIST done\r\n");
            return true;
        }
        if (command.verb != "APPEND") return false;
        {
            std::lock_guard lock(imap.mutex());
            // The mailbox is the first word of the APPEND arguments, kept with its quotes.
            appended_to.push_back(command.args.substr(0, command.args.find(' ')));
        }
        session.send(command.tag + (append_refused ? " NO [TRYCREATE] Mailbox does not exist\r\n" : " OK APPEND done\r\n"));
        return true;
    });

    // The listing's \\Sent mailbox; without a listing, the default name.
    EXPECT_THAT(send(message()), StartsWith("OK saved"));
    list_fails = true;
    EXPECT_THAT(send(message()), StartsWith("OK saved"));
    // A listing the framing cannot read (a name that is not UTF-8) leaves its rest on the connection:
    // the copy goes over a new session, to the default name.
    auto logins = [&imap] {
        std::size_t n = 0;
        for (const auto& line : imap.received()) n += line.find(" LOGIN ") != std::string::npos;
        return n;
    };
    const std::size_t logins_before = logins();
    list_fails = false;
    list_unreadable = true;
    EXPECT_THAT(send(message()), StartsWith("OK saved"));
    list_unreadable = false;
    // The unreadable listing costs a second login, since the copy then goes over a new session.
    EXPECT_EQ(logins(), logins_before + 2);
    {
        std::lock_guard lock(imap.mutex());
        // One APPEND per send: to the listed \Sent folder first, then twice to the default name.
        EXPECT_EQ(appended_to, (std::vector<std::string>{"\"Gesendet\"", "\"Sent\"", "\"Sent\""}));
    }

    // A refused APPEND after delivery: the delivery stands, the error says the copy is missing.
    append_refused = true;
    std::string error = send_error(message());
    EXPECT_THAT(error, StartsWith("message was sent, but it could not be saved in the account's Sent folder: "));
    EXPECT_THAT(error, HasSubstr("IMAP APPEND failed"));
    // Three earlier deliveries plus this one; a failed copy does not undo the delivery.
    EXPECT_EQ(sink_.received().size(), 4u);
}

class SendImplicitTlsLoginOnly : public SendTest {
protected:
    static SmtpSinkOptions login_only() {
        SmtpSinkOptions o;
        o.auth_mechanisms = {"LOGIN"};
        return o;
    }
    SendImplicitTlsLoginOnly() : SendTest(login_only()) {
        // Points the account at the implicit-TLS port, where TLS starts before the greeting.
        account_.smtp_port = sink_.smtps_port();
        account_.smtp_security = Security::Tls;
    }
};

TEST_F(SendImplicitTlsLoginOnly, ImplicitTlsWithLogin) {
    EXPECT_THAT(send(message()), StartsWith("OK saved"));
    auto received = sink_.received();
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].envelope.port, sink_.smtps_port());
    EXPECT_EQ(received[0].envelope.auth_mechanism, "LOGIN");
    EXPECT_EQ(received[0].envelope.auth_login, "test");
    EXPECT_EQ(sent().size(), 1u);
}

class SendWithOAuth : public SendTest {
protected:
    // The same token is set on the sink and on Dovecot, so both servers accept it.
    static constexpr const char* kToken = "ya29.bench-token";
    static SmtpSinkOptions sink_with_oauth() {
        SmtpSinkOptions o;
        o.auth_mechanisms = {"PLAIN", "LOGIN", "XOAUTH2"};
        o.oauth_token = kToken;
        return o;
    }
    static DovecotOptions dovecot_with_oauth() {
        DovecotOptions o;
        o.oauth_token = kToken;
        return o;
    }
    SendWithOAuth() : SendTest(sink_with_oauth(), dovecot_with_oauth()) {
        // Switches the account from password login to OAuth2 for the same user.
        account_.auth.method = AccountAuth::OAuth2{dovecot_.user(), "custom", std::nullopt};
    }
    std::string send_with(std::string token) {
        // The token is passed directly to the send call, with the account's usual SMTP endpoint.
        return run(service_.send_with_smtp_endpoint(account_, message(), std::move(token), service_.smtp_endpoint(account_)));
    }
};

TEST_F(SendWithOAuth, XOAuth2EvenWhenPlainIsOffered_AndARefusedTokenFailsAtOnce) {
    EXPECT_THAT(send_with(kToken), StartsWith("OK saved"));
    auto received = sink_.received();
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].envelope.auth_mechanism, "XOAUTH2");
    EXPECT_EQ(sent().size(), 1u);

    std::string error;
    try {
        // A refused token must fail at once with an authentication error. If nothing throws, error
        // stays empty and the StartsWith check below fails.
        send_with("revoked");
    } catch (const Error& e) {
        error = e.full_message();
        EXPECT_TRUE(e.is(ErrorKind::authentication));
    }
    EXPECT_THAT(error, StartsWith("permanent error (535)"));
    EXPECT_THAT(error, ::testing::Not(HasSubstr("revoked")));
    // The refused attempt adds no delivery.
    EXPECT_EQ(sink_.received().size(), 1u);
}

class SendWrongCertificate : public SendTest {
protected:
    static SmtpSinkOptions wrong_host() {
        SmtpSinkOptions o;
        // The sink presents a certificate for another host name, so the handshake must fail before
        // any SMTP command.
        o.certificate = ServerCertificate::WrongHost;
        return o;
    }
    SendWrongCertificate() : SendTest(wrong_host()) {}
};

TEST_F(SendWrongCertificate, CertificateForAnotherHostIsRefused) {
    EXPECT_THAT(send_error(message()), StartsWith("SMTP TLS handshake failed"));
    EXPECT_TRUE(sink_.received().empty());
}

}  // namespace
}  // namespace pelso::test
