// `pelso send` end to end: the account stored through the library, the message delivered to the SMTP
// sink over STARTTLS, the copy filed in Dovecot's Sent mailbox; text and JSON output and the failures a
// user meets first.

#include "run_pelso.hpp"

#include "pelso/secrets/credentials.hpp"
#include "pelso/mail/mime/parser.hpp"
#include "pelso/storage/store.hpp"
#include "support/dovecot_server.hpp"
#include "support/send_account.hpp"
#include "support/smtp_sink.hpp"
#include "support/temp_dir.hpp"
#include "support/test_ca.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <string_view>

using namespace pelso;
using ::testing::HasSubstr;
using ::testing::StartsWith;

namespace fs = std::filesystem;

namespace {

// The text before, a decimal number, and the text after. Not MatchesRegex: it calls POSIX regcomp and
// regexec, which libonig (linked for the classifier's tokenizer) exports too, and under AddressSanitizer
// the two calls reach different libraries and hang.
MATCHER_P2(NumberBetween, before, after, std::string("\"") + before + "\", a number, then \"" + after + "\"") {
    // Succeeds only when the text starts with before, ends with after, and holds only ASCII digits
    // in between. For example, "Sent: OK saved 42\n" matches before "Sent: OK saved " and after
    // "\n".
    std::string_view text = arg, head = before, tail = after;
    // The strict less-or-equal test requires at least one character between head and tail, so an
    // empty number fails. It also keeps an overlapping head and tail from producing a negative
    // middle length.
    if (text.size() <= head.size() + tail.size() || !text.starts_with(head) || !text.ends_with(tail)) return false;
    std::string_view digits = text.substr(head.size(), text.size() - head.size() - tail.size());
    return std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
}

class SendProgram : public ::testing::Test {
protected:
    // The account is built to send through the SMTP sink and file copies in Dovecot. Its password
    // goes into the credential store, which is where the program will look it up.
    SendProgram() {
        account_ = test::sending_account(dovecot_, sink_);
        auto store = Store::open(data() / "pelso.db");
        store.save_account(account_);
        secrets::CredentialStore(store, std::string(secrets::APPLICATION_IDENTIFIER)).set_password(account_,
                                                                                             dovecot_.password());
    }

    // The trust-anchor variable points the test build at the test CA's certificate. The password
    // override variable is removed so the program reads the stored password. Standard input comes
    // from stdin_path and defaults to /dev/null.
    test::Finished pelso(std::vector<std::string> rest, const fs::path& stdin_path = "/dev/null") const {
        rest.insert(rest.begin(), {"--data-dir", data().string()});
        test::EnvChanges env{{"HOME", (dir_.path() / "home").string()},
                             {"PELSO_DATA_DIR", std::nullopt},
                             {"PELSO_LOG", std::nullopt},
                             {"PELSO_TEST_TRUST_ANCHORS", test::test_certificates().ca_cert.string()},
                             {secrets::CredentialStore::password_override_variable(account_.id), std::nullopt}};
        // Uses the test-peers build of the program rather than the default PELSO_CLI_PATH, since
        // only that build reads the trust-anchor variable.
        return test::PelsoProcess(rest, env, dir_.path(), -1, PELSO_CLI_TEST_PEERS_PATH, stdin_path).wait();
    }

    fs::path write(const std::string& name, const std::string& content) const {
        fs::path p = dir_.path() / name;
        // The temporary stream is flushed and closed at the end of this statement, so the file is
        // complete before the path is returned.
        std::ofstream(p, std::ios::binary) << content;
        return p;
    }

    fs::path data() const { return dir_.path() / "data"; }

    test::DovecotServer dovecot_;
    test::SmtpSink sink_;
    test::TempDir dir_{"pelso-send-program"};
    Account account_;
};

TEST_F(SendProgram, BodyFromStandardInputWithAnAttachment_TextThenJson) {
    fs::path body = write("body.txt", "Hi,\nthe numbers are attached.\n");
    fs::path csv = write("numbers.csv", "a,b\n1,2\n");
    // No --body is given, so the body comes from standard input, which here is body.txt.
    auto sent = pelso({"send", "--account", account_.id.to_string(), "--to", "friend@example.com", "--subject",
                       "Numbers", "--attach", csv.string()},
                      body);
    ASSERT_EQ(sent.status, 0) << sent.err;
    EXPECT_THAT(sent.out, NumberBetween("Sent: OK saved ", "\n"));
    EXPECT_EQ(sent.err, "");

    auto received = sink_.received();
    ASSERT_EQ(received.size(), 1u);
    auto parsed = mime::parse_complete_message(received[0].raw);
    std::string text, attachment;
    for (const auto& p : parsed.parts) {
        if (mime::mime_type(p) == "text/plain" && p.text) text = *p.text;
        if (mime::mime_type(p) == "text/csv") attachment = mime::decoded_part_bytes(parsed.raw, p).value_or("");
    }
    // The plain-text part arrives with CRLF line endings, "\n" having become "\r\n", while the CSV
    // attachment below keeps its bytes exactly.
    EXPECT_EQ(text, "Hi,\r\nthe numbers are attached.\r\n");
    EXPECT_EQ(attachment, "a,b\n1,2\n");
    EXPECT_EQ(dovecot_.messages("Sent").size(), 1u);

    // Here --json comes before the subcommand, and an empty --body is accepted. The JSON reply is
    // a single compact line, unlike the pretty arrays search prints.
    auto json = pelso({"--json", "send", "--account", account_.id.to_string(), "--to", "friend@example.com",
                       "--subject", "Again", "--body", ""});
    ASSERT_EQ(json.status, 0) << json.err;
    EXPECT_THAT(json.out, NumberBetween("{\"response\":\"OK saved ", "\",\"status\":\"sent\"}\n"));
    ASSERT_EQ(sink_.received().size(), 2u);
    EXPECT_EQ(dovecot_.messages("Sent").size(), 2u);
}

TEST_F(SendProgram, FailuresBeforeAnythingIsSent) {
    struct Case {
        std::vector<std::string> args;
        std::string error;
    } cases[] = {
        {{"send", "--account", Uuid::new_v4().to_string(), "--to", "a@example.com", "--subject", "s", "--body", "b"},
         "Error: account not found\n"},
        {{"send", "--account", account_.id.to_string(), "--to", "not an address", "--subject", "s", "--body", "b"},
         "Error: invalid recipient email address\n"},
        {{"send", "--account", account_.id.to_string(), "--to", "a@example.com", "--subject", "s", "--body", "b",
          "--attach", dir_.path().string()},
         "Error: attachments must be regular files: " + dir_.path().string() + "\n"},
        {{"send", "--account", account_.id.to_string(), "--to", "a@example.com", "--subject", "s", "--body", "b",
          "--in-reply-to", "<a@b>\nBcc: x@example.com"},
         "Error: in_reply_to must not contain line breaks\n"},
    };
    // Each case must fail with status 1, print exactly its one error line on stderr, and print
    // nothing on stdout.
    for (const auto& c : cases) {
        auto r = pelso(c.args);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, c.error);
        EXPECT_EQ(r.out, "");
    }
    // The byte 0xE9 followed by a newline is not valid UTF-8, so reading the body from standard
    // input must fail.
    fs::path latin1 = write("latin1.txt", "caf\xe9\n");
    auto r = pelso({"send", "--account", account_.id.to_string(), "--to", "a@example.com", "--subject", "s"}, latin1);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Error: stream did not contain valid UTF-8\n");
    // The sink is checked only after all five failures, which shows that none of them delivered
    // anything.
    EXPECT_TRUE(sink_.received().empty());
}

}  // namespace
