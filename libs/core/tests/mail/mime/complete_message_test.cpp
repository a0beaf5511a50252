// Complete message parsing with real DKIM signatures: a key made at test time, messages signed by
// dkimpy, and OpenDKIM verifying against a key file instead of DNS.

#include "pelso/mail/dkim.hpp"
#include "pelso/mail/mime/complete_message.hpp"
#include "pelso/mail/service.hpp"
#include "pelso/mail/sync/catalog_rows.hpp"
#include "pelso/provider/provider.hpp"
#include "support/async_run.hpp"
#include "support/loopback_server.hpp"
#include "support/temp_dir.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <asio/read.hpp>
#include <asio/ssl/stream.hpp>
#include <asio/write.hpp>

#include <atomic>
#include <cstdio>
#include <map>
#include <fstream>
#include <sstream>

using namespace pelso;
using pelso::test::run;
using ::testing::ElementsAre;

namespace {

// Runs the command through the shell and returns everything it wrote to standard output. If the
// pipe cannot be opened, or pclose reports a nonzero status, it throws, so a missing openssl or
// python3 fails the test instead of yielding an empty key or message.
std::string shell(const std::string& command) {
    std::string out;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) throw std::runtime_error("cannot run " + command);
    char buffer[4096];
    // fread returns 0 only at end of output or on error, so the loop keeps reading in 4096-byte
    // pieces until the command closes its side.
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
    if (::pclose(pipe) != 0) throw std::runtime_error("failed: " + command);
    return out;
}

// Binary mode keeps the CR LF line ends exactly as given; the text goes out unchanged, and the
// write is not checked.
void write_file(const std::filesystem::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

// The message every signing test starts from: a List-Unsubscribe header with a mailto entry and
// then an https entry, plus the one-click Post header, all with CR LF line ends. Its body line is
// 19 characters long, the length the tests replace in place.
const char* kUnsubscribeMessage =
    "From: News <news@shop.example>\r\n"
    "To: ann@example.org\r\n"
    "Subject: Weekly offers\r\n"
    "Date: Mon, 01 Jan 2024 10:00:00 +0000\r\n"
    "Message-ID: <offers-1@shop.example>\r\n"
    "List-Unsubscribe: <mailto:unsub@shop.example?subject=stop>, <https://shop.example/unsub?u=1>\r\n"
    "List-Unsubscribe-Post: List-Unsubscribe=One-Click\r\n"
    "MIME-Version: 1.0\r\n"
    "Content-Type: text/plain; charset=utf-8\r\n"
    "\r\n"
    "This week's offers.\r\n";

// Header list passed to the signing script. It covers both unsubscribe headers, which the
// one-click tests require to be signed.
constexpr const char* kBothHeaders = "from,to,subject,date,list-unsubscribe,list-unsubscribe-post";

// A DNS-over-TLS server on 127.0.0.1 with the test CA's certificate: one question per connection,
// answered from a table of TXT records (NXDOMAIN for any other name).
class DnsOverTlsStub {
public:
    // The server starts in the constructor, so the port and CA that server() reports are ready at
    // once. serve runs for each accepted connection, possibly on another thread, which is why the
    // counter and flag are atomic.
    explicit DnsOverTlsStub(std::map<std::string, std::string> records) : records_(std::move(records)) {
        server_.start([this](asio::ip::tcp::socket& socket) { serve(socket); });
    }
    ~DnsOverTlsStub() { server_.stop(); }

    // Describes the stub to the verifier: loopback address, the stub's port, "localhost" as the
    // name checked against the certificate, and the test CA as the only trust anchor. Clearing
    // trust_anchors_pem on a copy makes the client's handshake fail.
    mail::DnsOverTlsServer server() const {
        mail::DnsOverTlsServer out;
        out.address = "127.0.0.1";
        out.port = server_.port();
        out.server_name = "localhost";
        out.tls.trust_anchors_pem = server_.ca_pem();
        return out;
    }
    // Counts only questions that were read in full, not connections. A client that aborts the TLS
    // handshake adds nothing.
    std::size_t questions() const { return questions_.load(); }
    // Answers under another id than the question's.
    std::atomic<bool> wrong_id{false};

private:
    // Appends v as two big-endian bytes, the byte order DNS uses for lengths and fields: 412
    // becomes 0x01 0x9C.
    static void put16(std::string& out, std::size_t v) {
        out.push_back(static_cast<char>((v >> 8) & 0xFF));
        out.push_back(static_cast<char>(v & 0xFF));
    }
    // Handles one DNS-over-TLS exchange per connection: the handshake, a two-byte length, the
    // query, then one framed reply. Any handshake or read error simply drops the connection, and
    // the client sees the lookup fail.
    void serve(asio::ip::tcp::socket& socket) {
        asio::ssl::stream<asio::ip::tcp::socket&> tls(socket, server_.tls_context());
        std::error_code ec;
        tls.handshake(asio::ssl::stream_base::server, ec);
        if (ec) return;
        unsigned char length[2];
        asio::read(tls, asio::buffer(length), ec);
        if (ec) return;
        // The two-byte prefix is the query length, high byte first: the bytes 0x00 0x2D announce a
        // 45-byte query.
        std::string query(static_cast<std::size_t>(length[0] << 8 | length[1]), '\0');
        asio::read(tls, asio::buffer(query), ec);
        // Twelve bytes is the fixed DNS header. Anything shorter is dropped before it is counted.
        if (ec || query.size() < 12) return;
        ++questions_;
        std::string name;
        // The question name follows the header as length-prefixed labels that end in a zero byte.
        // For 3 "sel" 10 "_domainkey" 4 "shop" 7 "example" 0, the loop builds
        // "sel._domainkey.shop.example" and stops with pos on the zero.
        std::size_t pos = 12;
        while (pos < query.size() && query[pos] != '\0') {
            const std::size_t n = static_cast<unsigned char>(query[pos]);
            if (!name.empty()) name += '.';
            name += query.substr(pos + 1, n);
            pos += n + 1;
        }
        // After the zero byte at pos come four bytes of type and class. Copying up to pos + 5
        // therefore keeps the header and the whole question, which a reply must echo.
        std::string reply = query.substr(0, pos + 5);  // header and question
        // XOR with 0x55 always changes the first byte of the 16-bit id, so the reply never matches
        // the question it answers.
        if (wrong_id) reply[0] = static_cast<char>(reply[0] ^ 0x55);
        reply[2] = static_cast<char>(0x81);
        auto record = records_.find(name);
        // The low bits of byte 3 carry the response code: 3 (NXDOMAIN) for a name missing from the
        // table, 0 otherwise. Byte 7 is the low byte of the answer count, giving one answer or
        // none.
        reply[3] = static_cast<char>(record == records_.end() ? 0x83 : 0x80);
        reply[7] = record == records_.end() ? 0 : 1;
        if (record != records_.end()) {
            std::string rdata;
            // TXT data is a series of strings of at most 255 bytes, each led by its length. A
            // 410-byte record becomes chunks of 255 and 155, so rdata is 412 bytes.
            for (std::size_t i = 0; i < record->second.size(); i += 255) {
                std::string chunk = record->second.substr(i, 255);
                rdata.push_back(static_cast<char>(chunk.size()));
                rdata += chunk;
            }
            // 0xC0 0x0C is a compression pointer to offset 12, where the question name starts, so
            // the answer's owner name is the question's.
            reply += "\xC0\x0C";
            put16(reply, 16);  // TXT
            put16(reply, 1);   // IN
            // The four-byte TTL, followed by the rdata length and then the data.
            reply += std::string("\0\0\0\x3C", 4);
            put16(reply, rdata.size());
            reply += rdata;
        }
        std::string framed;
        // The reply gets the same two-byte length prefix as the query and is written as one
        // buffer.
        put16(framed, reply.size());
        asio::write(tls, asio::buffer(framed + reply), ec);
    }

    std::map<std::string, std::string> records_;
    std::atomic<std::size_t> questions_{0};
    // Declared last, so it is built after records_ and questions_. The destructor stops it before
    // any member is destroyed, so serve never touches a destroyed member.
    test::LoopbackServer server_;
};

// Keys for shop.example and other.example, made once for the test program, and a key file for OpenDKIM.
class Dkim : public ::testing::Test {
protected:
    // Generates one 2048-bit RSA key per domain, once for the whole suite. It also writes "keys",
    // one line per domain: the selector name, a space, then DKIM TXT text whose p= value is the
    // public key as base64 DER.
    static void SetUpTestSuite() {
        dir_ = new test::TempDir("pelso-dkim");
        std::string keys;
        for (const char* domain : {"shop.example", "other.example"}) {
            auto key = dir_->path() / (std::string(domain) + ".pem");
            shell("openssl genrsa -traditional -out '" + key.string() + "' 2048 2>/dev/null");
            // base64 -w0 keeps the key on one line, so each record is a single line of the key
            // file and key_records can split it at the first space.
            std::string der = shell("openssl rsa -in '" + key.string() + "' -pubout -outform DER 2>/dev/null | base64 -w0");
            keys += std::string("sel._domainkey.") + domain + " v=DKIM1; k=rsa; p=" + der + "\n";
        }
        write_file(dir_->path() / "keys", keys);
    }
    // Deletes the directory object made in SetUpTestSuite; dir_ is a raw pointer shared by every
    // test of the suite.
    static void TearDownTestSuite() { delete dir_; }

    // Writes the message to message.eml and returns the signing script's standard output as the
    // signed message. The selector is always "sel", matching the key file. Every call overwrites
    // the same file. Signing an already signed message adds one more signature, which the cap test
    // relies on.
    static std::string sign(const std::string& message, const std::string& domain, const std::string& headers) {
        auto in = dir_->path() / "message.eml";
        write_file(in, message);
        return shell(std::string("/usr/bin/python3 ") + PELSO_TEST_SCRIPTS_DIR + "/dkim-sign.py '" + in.string() +
                     "' '" + (dir_->path() / (domain + ".pem")).string() + "' " + domain + " sel " + headers);
    }
    // Looks keys up in the suite's key file, so verification needs no DNS.
    static mail::DkimVerifier verifier() { return mail::DkimVerifier::with_key_file(dir_->path() / "keys"); }
    // The key file as DNS would publish it: name to TXT text.
    static std::map<std::string, std::string> key_records() {
        // Each line is split at its first space into name and TXT text. Lines without a space are
        // skipped.
        std::map<std::string, std::string> out;
        std::ifstream in(dir_->path() / "keys");
        for (std::string line; std::getline(in, line);)
            if (auto space = line.find(' '); space != std::string::npos) out[line.substr(0, space)] = line.substr(space + 1);
        return out;
    }

    // Runs parse_message for a custom-provider account on UID 7 in INBOX. The FETCH response lines
    // carry UID 7 and the \Seen flag, and the raw message is passed beside them. run waits for the
    // asynchronous result. With std::nullopt as the authenticator, no signature is checked.
    static MailSummary parse(std::string raw, std::optional<mail::DkimVerifier> authenticator) {
        AccountDraft draft;
        draft.email = "ann@example.org";
        Account account = std::move(draft).into_account(*provider::by_id("custom"));
        std::vector<std::string> lines = {"* 3 FETCH (UID 7 FLAGS (\\Seen) INTERNALDATE \"01-Jan-2024 10:00:00 +0000\" BODY[] {10}\r\n",
                                          ")\r\n", "D0001 OK done\r\n"};
        return run(mail::parse_message(account, "INBOX", 7, lines, std::move(raw), std::move(authenticator)));
    }
    // "-" stands for an absent kind or URL, so one pair comparison checks both fields, including
    // the case where neither is set.
    static std::pair<std::string, std::string> method(const MailSummary& row) {
        return {row.unsubscribe_kind.value_or("-"), row.unsubscribe_url.value_or("-")};
    }

    static test::TempDir* dir_;
};

test::TempDir* Dkim::dir_ = nullptr;

// kOneClick is the https entry that one-click offers. kMailto is the mailto entry that every
// refused case falls back to.
const std::pair<std::string, std::string> kOneClick{"one_click", "https://shop.example/unsub?u=1"};
const std::pair<std::string, std::string> kMailto{"mailto", "mailto:unsub@shop.example?subject=stop"};

TEST_F(Dkim, OpenDkimReportsEachSignatureWithItsSignedHeaders) {
    std::string signed_message = sign(kUnsubscribeMessage, "shop.example", kBothHeaders);
    // verify returns an optional list. It is empty when the message has no signature. Otherwise it
    // holds one result per checked signature, with its domain, its pass flag and the header names
    // it signed, in signing order.
    auto results = verifier().verify(signed_message, "shop.example");
    ASSERT_TRUE(results);
    ASSERT_EQ(results->size(), 1u);
    EXPECT_TRUE((*results)[0].pass);
    EXPECT_EQ((*results)[0].domain, "shop.example");
    ASSERT_TRUE((*results)[0].signed_headers);
    EXPECT_THAT(*(*results)[0].signed_headers,
                ElementsAre("from", "to", "subject", "date", "list-unsubscribe", "list-unsubscribe-post"));

    // The body changed after signing: the signature no longer passes.
    std::string changed = signed_message;
    // Replaces the body line with text of the same 19 characters, so only the content differs and
    // the body hash no longer matches.
    changed.replace(changed.find("This week's offers."), 19, "This week's OFFERS!");
    auto broken = verifier().verify(changed, "shop.example");
    ASSERT_TRUE(broken);
    EXPECT_FALSE((*broken)[0].pass);

    // No signature at all: nothing to report.
    EXPECT_FALSE(verifier().verify(kUnsubscribeMessage, "shop.example"));
}

// Each signature costs a key lookup: only those of the sender's domain (or a parent of it) are checked,
// and no more than a handful of them, however many the message carries.
TEST_F(Dkim, OnlyAFewSignaturesOfTheSendersDomainAreChecked) {
    std::string many = kUnsubscribeMessage;
    // Four other.example signatures go on first and one shop.example signature last. The sender is
    // given in mixed case and as a subdomain, yet only the shop.example signature aligns, and it
    // is reported alone.
    for (int i = 0; i < 4; ++i) many = sign(many, "other.example", kBothHeaders);
    many = sign(many, "shop.example", kBothHeaders);
    auto results = verifier().verify(many, "News.Shop.Example");
    ASSERT_TRUE(results);
    ASSERT_EQ(results->size(), 1u);
    EXPECT_EQ((*results)[0].domain, "shop.example");
    EXPECT_TRUE((*results)[0].pass);

    // Four more shop.example signatures make five from the sender's domain. The result count
    // equals kMaxDkimSignatures, so signatures beyond that are not reported.
    for (int i = 0; i < 4; ++i) many = sign(many, "shop.example", kBothHeaders);
    auto capped = verifier().verify(many, "shop.example");
    ASSERT_TRUE(capped);
    EXPECT_EQ(capped->size(), static_cast<std::size_t>(mail::kMaxDkimSignatures));

    // Alignment goes by whole labels: the signer must be the sender's domain or a parent of it.
    // "hop.example" is a string suffix of "shop.example" yet does not align, and an empty sender
    // does not align.
    EXPECT_TRUE(mail::dkim_domain_aligns("shop.example", "news.shop.example"));
    EXPECT_FALSE(mail::dkim_domain_aligns("hop.example", "shop.example"));
    EXPECT_FALSE(mail::dkim_domain_aligns("shop.example", ""));
}

// Without a readable resolver configuration keys are asked of a DNS-over-TLS service; here a local one
// trusted through the test seam.
TEST_F(Dkim, KeysCanBeLookedUpOverDnsOverTls) {
    // The stub serves the same name-to-text records as the key file, so the same signature
    // verifies either way.
    DnsOverTlsStub stub(key_records());
    const std::string signed_message = sign(kUnsubscribeMessage, "shop.example", kBothHeaders);
    auto dot = mail::DkimVerifier::with_dns_over_tls(stub.server());
    auto results = dot.verify(signed_message, "shop.example");
    ASSERT_TRUE(results);
    ASSERT_EQ(results->size(), 1u);
    EXPECT_TRUE((*results)[0].pass);
    // One question per verify: the count rises on each call, so no answer is reused between calls.
    EXPECT_EQ(stub.questions(), 1u);

    // An answer to another question is no answer.
    stub.wrong_id = true;
    // With the id changed, the signature is still reported but fails. The count of 2 shows the
    // stub did read the question.
    auto forged = dot.verify(signed_message, "shop.example");
    ASSERT_TRUE(forged);
    EXPECT_FALSE((*forged)[0].pass);
    EXPECT_EQ(stub.questions(), 2u);

    // A server the trust anchors do not vouch for is never asked.
    stub.wrong_id = false;
    // Without trust anchors the client's handshake fails before a query is sent, so serve counts
    // nothing and the total stays at 2.
    auto untrusted = stub.server();
    untrusted.tls.trust_anchors_pem.clear();
    auto refused = mail::DkimVerifier::with_dns_over_tls(untrusted).verify(signed_message, "shop.example");
    ASSERT_TRUE(refused);
    EXPECT_FALSE((*refused)[0].pass);
    EXPECT_EQ(stub.questions(), 2u);
}

TEST_F(Dkim, OneClickNeedsAPassingSignatureOfTheSenderOverBothHeaders) {
    std::string good = sign(kUnsubscribeMessage, "shop.example", kBothHeaders);
    // A passing shop.example signature over both headers offers one-click. The same row also
    // carries the \Seen flag as read and the body with its CR LF.
    auto row = parse(good, verifier());
    EXPECT_EQ(method(row), kOneClick);
    EXPECT_EQ(row.content_state, "complete");
    EXPECT_TRUE(row.is_read);
    EXPECT_EQ(row.body_text, "This week's offers.\r\n");

    struct Case {
        const char* what;
        std::string raw;
        bool with_verifier;
    } cases[] = {
        {"no verifier", good, false},
        {"body changed after signing",
         [&] {
             std::string s = good;
             // A same-length replacement, so only the body hash breaks while the signature stays
             // well formed.
             s.replace(s.find("This week's offers."), 19, "Buy now, buy more!!");
             return s;
         }(),
         true},
        {"List-Unsubscribe-Post not signed", sign(kUnsubscribeMessage, "shop.example", "from,to,subject,list-unsubscribe"),
         true},
        {"signed by a domain other than From's", sign(kUnsubscribeMessage, "other.example", kBothHeaders), true},
        {"no signature", kUnsubscribeMessage, true},
    };
    // Each case falls back to the mailto entry: no verifier, a broken body hash,
    // List-Unsubscribe-Post left unsigned, a signer other than From's domain, and no signature.
    for (const auto& c : cases)
        EXPECT_EQ(method(parse(c.raw, c.with_verifier ? std::optional(verifier()) : std::nullopt)), kMailto) << c.what;
}

TEST_F(Dkim, OnlyOneListUnsubscribeAndTheExactPostValueOfferOneClick) {
    std::string two_headers = kUnsubscribeMessage;
    // A second List-Unsubscribe header; one-click then gives way to mailto even with a good
    // signature.
    two_headers.insert(two_headers.find("List-Unsubscribe-Post"), "List-Unsubscribe: <https://shop.example/other>\r\n");
    std::string other_case = kUnsubscribeMessage;
    // Only the case of the Post value differs, and that alone refuses one-click.
    other_case.replace(other_case.find("=One-Click"), 10, "=one-click");
    std::string web_only = kUnsubscribeMessage;
    // Removes the mailto entry with its ", " (42 characters), leaving only the https one.
    web_only.replace(web_only.find("<mailto:unsub@shop.example?subject=stop>, "), 42, "");
    std::string unsafe_only = kUnsubscribeMessage;
    // Replaces the whole List-Unsubscribe line with three entries, none of which the parse result
    // offers.
    unsafe_only.replace(unsafe_only.find("List-Unsubscribe: "), std::string("List-Unsubscribe: <mailto:unsub@shop.example?subject=stop>, <https://shop.example/unsub?u=1>").size(),
                        "List-Unsubscribe: <https://127.1/unsub>, <mailto:a@x.example,b@x.example>, <ftp://shop.example/>");

    EXPECT_EQ(method(parse(sign(two_headers, "shop.example", kBothHeaders), verifier())).first, "mailto");
    EXPECT_EQ(method(parse(sign(other_case, "shop.example", kBothHeaders), verifier())).first, "mailto");
    EXPECT_EQ(method(parse(sign(web_only, "shop.example", kBothHeaders), verifier())), kOneClick);
    // Unsigned, the https-only header is offered as a plain "web" link instead of one-click.
    EXPECT_EQ(method(parse(web_only, verifier())), (std::pair<std::string, std::string>{"web", "https://shop.example/unsub?u=1"}));
    EXPECT_EQ(method(parse(unsafe_only, verifier())), (std::pair<std::string, std::string>{"-", "-"}));
}

// The service makes its own verifier only when first asked: one set through the seam before must stay,
// and copies of the service share whichever it holds.
TEST_F(Dkim, TheServiceVerifiesWithTheVerifierItWasGiven) {
    // The service's store lives in its own temporary directory; only the authenticator is
    // exercised here.
    test::TempDir data("pelso-dkim-service");
    mail::MailService service(Store::open(data.path() / "pelso.db"));
    service.set_authenticator(verifier());
    // The copy is taken after the verifier is set, and both service and copy verify with it.
    mail::MailService copy = service;
    std::string signed_message = sign(kUnsubscribeMessage, "shop.example", kBothHeaders);
    for (const mail::MailService* each : {&service, &copy}) {
        ASSERT_TRUE(each->authenticator());
        auto results = each->authenticator()->verify(signed_message, "shop.example");
        ASSERT_TRUE(results);
        ASSERT_EQ(results->size(), 1u);
        EXPECT_TRUE((*results)[0].pass);
    }

    // Clearing the original's authenticator leaves the copy with the verifier it had when copied.
    service.set_authenticator(std::nullopt);
    EXPECT_FALSE(service.authenticator());
    EXPECT_TRUE(copy.authenticator());
}

}  // namespace

TEST(CompleteMessage, BodiesInlineImagesAttachmentsAndFlagsOfTheRow) {
    std::string raw =
        "From: \"Ann Example\" <ann@example.org>\r\nTo: bob@example.org\r\nSubject: =?UTF-8?Q?Caf=C3=A9?=\r\n"
        "Date: Tue, 02 Jan 2024 09:00:00 +0000\r\nMessage-ID: <m1@example.org>\r\nIn-Reply-To: <m0@example.org>\r\n"
        "MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"outer\"\r\n\r\n"
        "--outer\r\nContent-Type: multipart/alternative; boundary=\"alt\"\r\n\r\n"
        "--alt\r\nContent-Type: text/plain\r\n\r\n   \r\n"
        "--alt\r\nContent-Type: multipart/related; boundary=\"rel\"\r\n\r\n"
        "--rel\r\nContent-Type: text/html\r\n\r\n<p>See the <b>logo</b></p><img src=\"cid:logo@x\">\r\n"
        "--rel\r\nContent-Type: image/png\r\nContent-ID: <logo@x>\r\nContent-Transfer-Encoding: base64\r\n\r\naGVsbG8=\r\n"
        "--rel--\r\n--alt--\r\n"
        "--outer\r\nContent-Type: application/pdf; name=\"a.pdf\"\r\nContent-Disposition: attachment\r\n"
        "Content-Transfer-Encoding: base64\r\n\r\nJVBERi0xLjQ=\r\n--outer--\r\n";
    AccountDraft draft;
    draft.email = "bob@example.org";
    Account account = std::move(draft).into_account(*provider::by_id("custom"));
    // A Gmail label that spells a flag is no flag.
    std::vector<std::string> lines = {"* 1 FETCH (UID 9 X-GM-LABELS (\"\\\\Flagged\") FLAGS (\\Seen) BODY[] {10}\r\n",
                                      ")\r\n", "D0002 OK done\r\n"};
    // Parsed without a verifier, for mailbox Archive and UID 9. The row id comes from the account
    // id, mailbox and UID, and the thread id equals it even though In-Reply-To names a parent.
    MailSummary row = run(mail::parse_message(account, "Archive", 9, lines, raw, std::nullopt));
    EXPECT_EQ(row.id, stable_message_id(account.id, "Archive", 9));
    EXPECT_EQ(row.thread_id, row.id);
    // The Q-encoded subject comes back as UTF-8.
    EXPECT_EQ(row.subject, "Caf\xC3\xA9");
    EXPECT_EQ(row.from_name, "Ann Example");
    EXPECT_EQ(row.from_address, "ann@example.org");
    EXPECT_EQ(row.message_id, "<m1@example.org>");
    EXPECT_EQ(row.in_reply_to, "<m0@example.org>");
    ASSERT_TRUE(row.body_html);
    // The related image's cid: reference becomes a data URL built from its type and its base64
    // content, so the HTML needs no separate part.
    EXPECT_THAT(*row.body_html, ::testing::HasSubstr("<img src=\"data:image/png;base64,aGVsbG8=\">"));
    EXPECT_THAT(row.body_text, ::testing::HasSubstr("See the logo"));  // the blank text body gave way
    EXPECT_THAT(row.snippet, ::testing::StartsWith("See the logo"));
    ASSERT_EQ(row.attachments.size(), 1u);  // the logo is shown by the body, the PDF listed
    EXPECT_EQ(row.attachments[0].attachment.filename, "a.pdf");
    EXPECT_TRUE(row.has_attachments);
    EXPECT_TRUE(row.is_read);
    // Only FLAGS count. The Gmail label that spells \Flagged does not set is_flagged, while \Seen
    // sets is_read.
    EXPECT_FALSE(row.is_flagged);
    // No List-Unsubscribe header, so no unsubscribe kind.
    EXPECT_FALSE(row.unsubscribe_kind);
    EXPECT_EQ(row.content_state, "complete");
}
