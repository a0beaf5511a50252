// `pelso sync`, `pelso search` and the mailbox action commands end to end against a private Dovecot,
// with the account stored through the library as the desktop stores it: text and JSON output, failures,
// a sync killed half-way and two syncs of one data directory at the same time.

#include "run_pelso.hpp"

#include "pelso/secrets/credentials.hpp"
#include "pelso/provider/provider.hpp"
#include "pelso/storage/store.hpp"
#include "pelso/support/base64.hpp"
#include "support/dovecot_server.hpp"
#include "support/temp_dir.hpp"
#include "support/test_ca.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <thread>

using namespace pelso;
using ::testing::HasSubstr;
using ::testing::StartsWith;

namespace fs = std::filesystem;

namespace {

// How often the killed-sync test looks at the store, and how long it waits for downloads to begin.
constexpr auto kPollInterval = std::chrono::milliseconds(5);
// Sixty seconds gives a slow machine room to begin downloading before the test gives up. The 5 ms
// interval lets the kill land soon after the first 100 rows appear.
constexpr auto kProgressTimeout = std::chrono::seconds(60);

class SyncProgram : public ::testing::Test {
protected:
    // The account uses the custom provider, TLS on Dovecot's IMAPS port, and names Archive and
    // Junk as the archive and spam mailboxes. The archive, spam and trash tests rely on those two
    // names.
    SyncProgram() {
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

    // The base environment matches the send tests. The loop then lets extra replace or add
    // entries, which is how a test sets the password override variable to "wrong" instead of
    // removing it.
    test::EnvChanges env(test::EnvChanges extra = {}) const {
        test::EnvChanges e{{"HOME", (dir_.path() / "home").string()},
                           {"PELSO_DATA_DIR", std::nullopt},
                           {"PELSO_LOG", std::nullopt},
                           {"PELSO_TEST_TRUST_ANCHORS", test::test_certificates().ca_cert.string()},
                           {secrets::CredentialStore::password_override_variable(account_.id), std::nullopt}};
        for (auto& [k, v] : extra) e[k] = v;
        return e;
    }
    std::vector<std::string> args(std::vector<std::string> rest) const {
        rest.insert(rest.begin(), {"--data-dir", data().string()});
        return rest;
    }
    // Returns the process still running, so a test can kill it or run two at once. The returned
    // object is moved out using PelsoProcess's move constructor.
    test::PelsoProcess start(std::vector<std::string> rest, test::EnvChanges extra = {}) const {
        return test::PelsoProcess(args(std::move(rest)), env(std::move(extra)), dir_.path(), -1,
                                  PELSO_CLI_TEST_PEERS_PATH);
    }
    test::Finished pelso(std::vector<std::string> rest, test::EnvChanges extra = {}) const {
        return start(std::move(rest), std::move(extra)).wait();
    }

    fs::path data() const { return dir_.path() / "data"; }
    // A connection of the test's own beside the program's, as a second process would open one.
    db::Connection reader() const {
        db::Connection::Options options;
        options.create = false;
        return db::Connection((data() / "pelso.db").string(), options);
    }
    // A query that yields no value shows up as -1, which no expected count equals.
    std::int64_t count(const std::string& sql) const { return reader().query_int64(sql).value_or(-1); }
    std::string id(const std::string& mailbox, std::uint32_t uid) const {
        return stable_message_id(account_.id, mailbox, uid);
    }

    test::DovecotServer server_;
    test::TempDir dir_{"pelso-sync-program"};
    Account account_;
};

TEST_F(SyncProgram, SyncThenSearchFindTheServersMessagesInTextAndJson) {
    server_.load_messages("INBOX", 3);
    std::string invoice = test::make_test_message(7);
    // "Test message 7" is 14 characters, so the replace swaps exactly that subject for the invoice
    // subject.
    invoice.replace(invoice.find("Test message 7"), 14, "Quarterly invoice 2024");
    server_.append_message("INBOX", invoice);

    auto first = pelso({"sync"});
    ASSERT_EQ(first.status, 0) << first.err;
    // Three loaded messages plus the appended invoice make 4.
    EXPECT_EQ(first.out, "test@localhost: synced 4 messages\n");
    EXPECT_EQ(first.err, "");

    // One more message goes onto the server, and the JSON sync reports only that 1 as newly
    // synced.
    server_.load_messages("INBOX", 1, 20);
    auto second = pelso({"--json", "sync"});
    ASSERT_EQ(second.status, 0) << second.err;
    EXPECT_EQ(second.out, "{\n  \"account_id\": \"" + account_.id.to_string() + "\",\n  \"synced\": 1\n}\n");

    auto text = pelso({"search", "invoice"});
    ASSERT_EQ(text.status, 0) << text.err;
    // The invoice was appended after three messages, so it has uid 4.
    EXPECT_EQ(text.out, id("INBOX", 4) + "\t2024-01-01\tsender7@example.com\tQuarterly invoice 2024\n");

    auto json = pelso({"search", "message", "--json"});
    ASSERT_EQ(json.status, 0) << json.err;
    auto list = json::Json::parse(json.out);
    // The 5 results are the three first messages, the invoice and the one added before the second
    // sync.
    ASSERT_EQ(list.size(), 5u);  // the invoice's body says "message" too
    EXPECT_EQ(list[0]["subject"], "Test message 20");  // newest first
    EXPECT_EQ(list[0]["mailbox"], "INBOX");
    EXPECT_EQ(list[0]["content_state"], "headers_only");
    EXPECT_EQ(list[1]["subject"], "Quarterly invoice 2024");
    // The last entry is the oldest, uid 1.
    EXPECT_EQ(list[4]["id"], id("INBOX", 1));
}

TEST_F(SyncProgram, ShowAndAttachmentCommandsOpenASyncedMessage) {
    const std::string attachment = "line one\nline two \"quoted\"\n";
    server_.append_message("INBOX",
                           "From: Ann <ann@example.org>\r\nTo: test@localhost\r\nSubject: Minutes\r\n"
                           "Date: Mon, 1 Jun 2026 10:00:00 +0000\r\nMIME-Version: 1.0\r\n"
                           "Content-Type: multipart/mixed; boundary=\"x\"\r\n\r\n--x\r\n"
                           "Content-Type: text/plain; charset=utf-8\r\n\r\nThe minutes are attached.\r\n--x\r\n"
                           "Content-Type: text/plain; name=\"minutes.txt\"\r\n"
                           "Content-Disposition: attachment; filename=\"minutes.txt\"\r\n"
                           "Content-Transfer-Encoding: base64\r\n\r\n" +
                               base64_encode(attachment) + "\r\n--x--\r\n");
    ASSERT_EQ(pelso({"sync"}).status, 0);
    const std::string message = id("INBOX", 1);

    // show prints JSON even without --json, and the --json run below must give identical output.
    auto shown = pelso({"show", message});
    ASSERT_EQ(shown.status, 0) << shown.err;
    auto row = json::Json::parse(shown.out);
    EXPECT_EQ(row["body_text"], "The minutes are attached.");
    EXPECT_EQ(row["content_state"], "complete");
    EXPECT_EQ(row["has_attachments"], true);
    EXPECT_EQ(pelso({"show", message, "--json"}).out, shown.out);
    // Nothing was written: the stored row keeps its catalogue state.
    EXPECT_EQ(count("SELECT COUNT(*) FROM messages WHERE content_state = 'headers_only'"), 1);

    auto listed = pelso({"attachment", "list", message});
    ASSERT_EQ(listed.status, 0) << listed.err;
    auto list = json::Json::parse(listed.out);
    ASSERT_EQ(list.size(), 1u);
    const std::string attachment_id = list[0]["id"];
    // The attachment's id is the message id followed by ":mime-v1:" and the part number. The
    // attachment is part 2, after the text part.
    EXPECT_EQ(attachment_id, message + ":mime-v1:2");
    EXPECT_EQ(list[0]["filename"], "minutes.txt");

    const std::string out = (dir_.path() / "out.txt").string();
    auto saved = pelso({"attachment", "download", message, attachment_id, "--output", out});
    ASSERT_EQ(saved.status, 0) << saved.err;
    EXPECT_EQ(saved.out, "saved " + out + "\n");
    std::ifstream in(dir_.path() / "out.txt", std::ios::binary);
    std::string written((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(written, attachment);

    // A second download to the same path is refused after the fetch and leaves the first file alone.
    auto again = pelso({"--json", "attachment", "download", message, attachment_id, "--output", out});
    EXPECT_EQ(again.status, 1);
    EXPECT_EQ(again.out, "");
    EXPECT_EQ(again.err, "Error: could not create " + out + "\n\nCaused by:\n    File exists\n");
    std::ifstream still(dir_.path() / "out.txt", std::ios::binary);
    EXPECT_EQ(std::string((std::istreambuf_iterator<char>(still)), std::istreambuf_iterator<char>()), attachment);

    const std::string two = (dir_.path() / "two.txt").string();
    auto json_saved = pelso({"--json", "attachment", "download", message, attachment_id, "--output", two});
    ASSERT_EQ(json_saved.status, 0) << json_saved.err;
    // The JSON form reports the attachment id, the byte count of the decoded content (here
    // attachment.size()) and the target path.
    EXPECT_EQ(json_saved.out, "{\n  \"attachment_id\": \"" + attachment_id + "\",\n  \"bytes\": " +
                                  std::to_string(attachment.size()) + ",\n  \"path\": \"" + two + "\"\n}\n");

    // The message has no part 7, so this attachment id names nothing and no output file may be
    // created.
    auto missing = pelso({"attachment", "download", message, message + ":mime-v1:7", "--output",
                          (dir_.path() / "three.txt").string()});
    EXPECT_EQ(missing.status, 1);
    EXPECT_EQ(missing.err, "Error: attachment not found\n\nCaused by:\n    attachment is not available for download\n");
    EXPECT_FALSE(fs::exists(dir_.path() / "three.txt"));
}

// Faults common in real mail: every message a sync stored opens with show and attachment list, and its
// files are listed. Dovecot ended the session when asked for the decoded size of base64 cut short.
TEST_F(SyncProgram, EveryStoredMessageOpensWhateverItsFaults) {
    const std::string head = "From: Ann <ann@example.org>\r\nTo: test@localhost\r\nDate: Mon, 1 Jun 2026 10:00:00 +0000\r\n"
                             "MIME-Version: 1.0\r\n";
    const std::string mixed = "Content-Type: multipart/mixed; boundary=\"f\"\r\n\r\n--f\r\n"
                              "Content-Type: text/plain\r\n\r\nSee the file.\r\n--f\r\n";
    struct Case {
        const char* name;
        std::string raw;
        std::size_t files;
    };
    // files is the number of attachments attachment list must report. Only the single-part base64
    // text has none.
    const std::vector<Case> cases{
        {"base64 file cut short", head + "Subject: Cut short\r\n" + mixed +
             "Content-Type: application/pdf; name=\"a.pdf\"\r\nContent-Transfer-Encoding: base64\r\n\r\n"
             "JVBERi0xLjQKJcfs\r\nj6IKNSAwIG9iago8\r\nPC9MZW5\r\n--f--\r\n", 1},
        {"base64 file with characters outside the alphabet", head + "Subject: Stray characters\r\n" + mixed +
             "Content-Type: image/png; name=\"b.png\"\r\nContent-Transfer-Encoding: base64\r\n\r\n"
             "iVBORw0K*GgoAAAA!NSUhEUgAA\r\n--f--\r\n", 1},
        {"quoted-printable file with broken escapes", head + "Subject: Broken escapes\r\n" + mixed +
             "Content-Type: text/plain; name=\"c.txt\"\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\n"
             "caf=E9 =ZZ soft=\r\nend =\r\n--f--\r\n", 1},
        {"base64 text cut short", head + "Subject: Text cut short\r\nContent-Type: text/plain; charset=utf-8\r\n"
             "Content-Transfer-Encoding: base64\r\n\r\nSGVsbG8gdGhlcmUsIGZyaWVu\r\nZA\r\n", 0},
        {"no closing boundary", head + "Subject: Unclosed\r\n" + mixed +
             "Content-Type: application/octet-stream; name=\"d.bin\"\r\nContent-Transfer-Encoding: base64\r\n\r\n"
             "AAECAwQF\r\n", 1},
        {"an encoding no program knows", head + "Subject: Unknown encoding\r\n" + mixed +
             "Content-Type: application/zip; name=\"e.zip\"\r\nContent-Transfer-Encoding: x-uuencode\r\n\r\n"
             "begin 644 e.zip\r\n`\r\nend\r\n--f--\r\n", 1},
    };
    // The cases are appended in order, so case i is stored as INBOX uid i + 1, as the id below
    // assumes.
    for (const auto& c : cases) server_.append_message("INBOX", c.raw);
    auto synced = pelso({"sync"});
    ASSERT_EQ(synced.status, 0) << synced.err;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        const std::string message = id("INBOX", static_cast<std::uint32_t>(i + 1));
        auto shown = pelso({"show", message});
        EXPECT_EQ(shown.status, 0) << shown.err;
        auto listed = pelso({"attachment", "list", message});
        ASSERT_EQ(listed.status, 0) << listed.err;
        auto files = json::Json::parse(listed.out);
        EXPECT_EQ(files.size(), cases[i].files) << listed.out;
        // Even a damaged file must be listed with a positive size.
        for (const auto& file : files) EXPECT_GT(file["size_bytes"].get<std::int64_t>(), 0) << listed.out;
    }
}

// An attachment over the download limit is not "not found": the user is told what stopped it.
TEST_F(SyncProgram, AnAttachmentOverTheLimitSaysSoInsteadOfNotFound) {
    // 27 MiB of data is over the 25 MiB limit named in the expected error.
    const std::string big(27 * 1024 * 1024, 'z');
    std::string encoded = base64_encode(big);
    std::string lines;
    // The base64 text is split into 76-character lines with CRLF, the MIME maximum line length.
    for (std::size_t i = 0; i < encoded.size(); i += 76) lines += encoded.substr(i, 76) + "\r\n";
    server_.append_message("INBOX",
                           "From: Ann <ann@example.org>\r\nTo: test@localhost\r\nSubject: Big\r\n"
                           "Date: Mon, 1 Jun 2026 10:00:00 +0000\r\nMIME-Version: 1.0\r\n"
                           "Content-Type: multipart/mixed; boundary=\"x\"\r\n\r\n--x\r\n"
                           "Content-Type: text/plain\r\n\r\nBig file.\r\n--x\r\n"
                           "Content-Type: application/octet-stream; name=\"big.bin\"\r\n"
                           "Content-Transfer-Encoding: base64\r\n\r\n" + lines + "--x--\r\n");
    ASSERT_EQ(pelso({"sync"}).status, 0);
    const std::string message = id("INBOX", 1);
    auto failed = pelso({"attachment", "download", message, message + ":mime-v1:2", "--output",
                         (dir_.path() / "big.bin").string()});
    EXPECT_EQ(failed.status, 1);
    EXPECT_EQ(failed.err,
              "Error: could not download the attachment\n\nCaused by:\n    attachment exceeds the 25 MiB safety limit\n");
    // A refused download must not leave a partial file at the output path.
    EXPECT_FALSE(fs::exists(dir_.path() / "big.bin"));
}

TEST_F(SyncProgram, RemoteSearchFindsABodyWordOnTheServerAndStoresTheHit) {
    server_.load_messages("INBOX", 2);
    std::string parcel = test::make_test_message(5);
    // "Body of test message 5." is 23 characters, so only the body sentence is replaced and the
    // subject stays "Test message 5".
    parcel.replace(parcel.find("Body of test message 5."), 23, "Your parcel vantablorp is on its way.");
    server_.append_message("INBOX", parcel);

    // Nothing is catalogued yet: the local search alone finds nothing.
    auto local = pelso({"search", "vantablorp"});
    ASSERT_EQ(local.status, 0) << local.err;
    EXPECT_EQ(local.out, "");

    auto text = pelso({"search", "--remote", "vantablorp"});
    ASSERT_EQ(text.status, 0) << text.err;
    // The parcel message follows two loaded ones, so it is uid 3.
    EXPECT_EQ(text.out, id("INBOX", 3) + "\t2024-01-01\tsender5@example.com\tTest message 5\n");
    // The remote hit is written into the local store, not only printed.
    EXPECT_EQ(count("SELECT COUNT(*) FROM messages WHERE id = '" + id("INBOX", 3) + "'"), 1);

    auto json = pelso({"search", "vantablorp", "--remote", "--json"});
    ASSERT_EQ(json.status, 0) << json.err;
    auto list = json::Json::parse(json.out);
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0]["id"], id("INBOX", 3));
    EXPECT_EQ(list[0]["subject"], "Test message 5");
    EXPECT_EQ(list[0]["snippet"], "Your parcel vantablorp is on its way.");

    // A query of spaces only is refused with status 1.
    auto blank = pelso({"search", "--remote", "  "});
    EXPECT_EQ(blank.status, 1);
    EXPECT_EQ(blank.err, "Error: remote search requires a non-empty query\n");

    auto rejected = pelso({"search", "--remote", "vantablorp"},
                          {{secrets::CredentialStore::password_override_variable(account_.id), "wrong"}});
    EXPECT_EQ(rejected.status, 1);
    EXPECT_EQ(rejected.out, "");
    EXPECT_THAT(rejected.err, StartsWith("Error: remote search failed for test@localhost\n\nCaused by:\n"));
}

TEST_F(SyncProgram, FailuresNameTheAccountAndAnUnknownAccountIsRefusedFirst) {
    auto unknown = pelso({"sync", "--account", Uuid::new_v4().to_string()});
    EXPECT_EQ(unknown.status, 1);
    // An unknown account gives a bare error with no "Caused by" chain and no account name.
    EXPECT_EQ(unknown.err, "Error: account not found\n");

    auto rejected = pelso({"sync"}, {{secrets::CredentialStore::password_override_variable(account_.id), "wrong"}});
    EXPECT_EQ(rejected.status, 1);
    EXPECT_EQ(rejected.out, "");
    EXPECT_THAT(rejected.err, StartsWith("Error: sync failed for test@localhost\n\nCaused by:\n"));
    EXPECT_THAT(rejected.err, HasSubstr("IMAP authentication rejected"));
    // The rejected password must not appear anywhere in the error text.
    EXPECT_THAT(rejected.err, ::testing::Not(HasSubstr("wrong")));
}

TEST_F(SyncProgram, ASyncKilledHalfWayResumesWithoutLoss) {
    constexpr std::uint32_t kMessages = 3000;
    server_.load_messages("INBOX", kMessages);

    {
        auto run = start({"sync"});
        const auto deadline = std::chrono::steady_clock::now() + kProgressTimeout;
        std::int64_t stored = 0;
        while (std::chrono::steady_clock::now() < deadline) {
            stored = count("SELECT COUNT(*) FROM messages");
            // 100 stored rows show that the downloads are under way, so the kill lands partway
            // through.
            if (stored >= 100) break;
            std::this_thread::sleep_for(kPollInterval);
        }
        ASSERT_GE(stored, 100) << "the downloads never began";
        ::kill(run.pid(), SIGKILL);
        // wait() reaps the killed child and resets its pid, so when run leaves this block the
        // destructor has nothing left to kill.
        auto killed = run.wait();
        EXPECT_EQ(killed.signal, SIGKILL);
    }
    const auto before = count("SELECT COUNT(*) FROM messages");
    // Fewer than 3000 rows means the kill really interrupted the sync.
    ASSERT_LT(before, kMessages) << "the sync finished before it could be killed";
    // The interrupted run leaves exactly one snapshot generation for INBOX. The resumed run must
    // clear it, as the check below shows.
    EXPECT_EQ(count("SELECT COUNT(*) FROM mailbox_snapshot_generations WHERE mailbox = 'INBOX'"), 1);

    auto resumed = pelso({"sync"});
    ASSERT_EQ(resumed.status, 0) << resumed.err;
    // The resumed run reports only what was still missing. For example, with 412 rows stored
    // before the kill it must print "synced 2588 messages".
    EXPECT_EQ(resumed.out, "test@localhost: synced " + std::to_string(kMessages - before) + " messages\n");
    EXPECT_EQ(count("SELECT COUNT(*) FROM messages WHERE mailbox = 'INBOX'"), kMessages);
    // 3000 distinct uids in the range 1 to 3000 means no message was lost or stored twice.
    EXPECT_EQ(count("SELECT COUNT(DISTINCT uid) FROM messages WHERE mailbox = 'INBOX' AND uid BETWEEN 1 AND 3000"),
              kMessages);
    EXPECT_EQ(count("SELECT COUNT(*) FROM mailbox_snapshot_generations"), 0);
    EXPECT_EQ(count("SELECT historical_complete FROM mailbox_catalog_state WHERE mailbox = 'INBOX'"), 1);
}

TEST_F(SyncProgram, TwoSyncsOfOneDataDirectoryAtOnceLeaveACorrectStore) {
    server_.load_messages("INBOX", 700);
    server_.create_mailbox("Archive");
    server_.load_messages("Archive", 30, 1000);

    // Both processes are started before either is waited on, so the two syncs overlap on one data
    // directory.
    auto a = start({"sync"});
    auto b = start({"sync"});
    auto first = a.wait();
    auto second = b.wait();
    int succeeded = 0;
    for (const auto* r : {&first, &second}) {
        // Each run must either succeed or fail with the named sync error. Any other status, or
        // death by a signal, fails the test.
        ASSERT_TRUE(r->status == 0 || r->status == 1) << r->status << " " << r->signal;
        if (r->status == 0)
            ++succeeded;
        else
            EXPECT_THAT(r->err, StartsWith("Error: sync failed for test@localhost\n"));
    }
    EXPECT_GE(succeeded, 1) << first.err << second.err;

    // Whatever the race cost, nothing stored is wrong: one more run settles every mailbox.
    auto settle = pelso({"sync"});
    ASSERT_EQ(settle.status, 0) << settle.err;
    // After the settling run, INBOX holds all 700 messages and Archive all 30, with no leftover
    // snapshot generations and an intact database.
    EXPECT_EQ(count("SELECT COUNT(*) FROM messages WHERE mailbox = 'INBOX'"), 700);
    EXPECT_EQ(count("SELECT COUNT(*) FROM messages WHERE mailbox = 'Archive'"), 30);
    EXPECT_EQ(count("SELECT COUNT(*) FROM mailbox_snapshot_generations"), 0);
    EXPECT_EQ(reader().query_text("PRAGMA integrity_check"), "ok");
}

}  // namespace

// The commands of this block act on the server: each names messages by their local ids.
TEST_F(SyncProgram, ArchiveMovesTheMessageAndSearchFindsItUnderArchiveWithItsNewId) {
    server_.load_messages("INBOX", 3);
    ASSERT_EQ(pelso({"sync"}).status, 0);

    // Message ids are local: archiving INBOX uid 2 gives it a new id from the Archive mailbox and
    // its uid there.
    auto archived = pelso({"archive", id("INBOX", 2)});
    ASSERT_EQ(archived.status, 0) << archived.err;
    EXPECT_EQ(archived.out, "archived 1 message\n");
    EXPECT_EQ(server_.status("INBOX").messages, 2u);
    EXPECT_EQ(server_.status("Archive").messages, 1u);

    auto found = pelso({"search", "Test message 1", "--json"});
    ASSERT_EQ(found.status, 0) << found.err;
    auto list = json::Json::parse(found.out);
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0]["mailbox"], "Archive");
    EXPECT_EQ(list[0]["id"], id("Archive", 1));

    // A sync right after does not bring it back to INBOX.
    ASSERT_EQ(pelso({"sync"}).status, 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM messages WHERE mailbox = 'INBOX'"), 2);
    EXPECT_EQ(count("SELECT COUNT(*) FROM messages WHERE mailbox = 'Archive'"), 1);
}

TEST_F(SyncProgram, ActionCommandsPrintTheirLabelAndCountOrTheirIdsAndAskBeforeDestroying) {
    server_.load_messages("INBOX", 5);
    ASSERT_EQ(pelso({"sync"}).status, 0);

    auto refused = pelso({"delete", id("INBOX", 1)});
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.out, "");
    EXPECT_EQ(refused.err, "Error: refusing to permanently delete without --yes\n");
    // trash refuses without --yes even for an id that does not exist, so the confirmation check
    // comes before any lookup.
    auto unconfirmed = pelso({"trash", "no-such-id"});
    EXPECT_EQ(unconfirmed.err, "Error: refusing to trash without --yes\n");
    EXPECT_EQ(server_.status("INBOX").messages, 5u);

    // spam needs no confirmation. The message moves to the account's Junk mailbox, as the final
    // check on Junk shows.
    auto spam = pelso({"spam", id("INBOX", 1)});
    ASSERT_EQ(spam.status, 0) << spam.err;
    EXPECT_EQ(spam.out, "marked as spam 1 message\n");

    auto trashed = pelso({"trash", id("INBOX", 2), id("INBOX", 3), "--yes", "--json"});
    ASSERT_EQ(trashed.status, 0) << trashed.err;
    // The JSON form lists the ids as they were given, not the new ids under Trash.
    EXPECT_EQ(trashed.out, "{\n  \"action\": \"moved to Trash\",\n  \"message_ids\": [\n    \"" + id("INBOX", 2) +
                               "\",\n    \"" + id("INBOX", 3) + "\"\n  ]\n}\n");
    EXPECT_EQ(server_.status("Trash").messages, 2u);
    // The trashed messages are stored again under ids from the Trash mailbox.
    EXPECT_TRUE(reader().query_int64("SELECT COUNT(*) FROM messages WHERE id = '" + id("Trash", 2) + "'").value_or(0));

    auto deleted = pelso({"delete", "--yes", id("INBOX", 4)});
    ASSERT_EQ(deleted.status, 0) << deleted.err;
    EXPECT_EQ(deleted.out, "permanently deleted 1 message\n");
    // INBOX started with 5; one went to spam, two to Trash and one was deleted, leaving 1.
    EXPECT_EQ(server_.status("INBOX").messages, 1u);
    // The store keeps 4 rows: the 5 messages minus the one permanently deleted.
    EXPECT_EQ(count("SELECT COUNT(*) FROM messages"), 4);

    // The second id is missing: the first stays archived, the third is not touched, nothing is printed.
    auto partial = pelso({"archive", id("INBOX", 5), "missing", id("Spam", 1)});
    EXPECT_EQ(partial.status, 1);
    EXPECT_EQ(partial.out, "");
    EXPECT_EQ(partial.err, "Error: message not found: missing\n");
    EXPECT_EQ(server_.status("Archive").messages, 1u);
    EXPECT_EQ(server_.status("Junk").messages, 1u);
}

TEST_F(SyncProgram, AFailedServerActionNamesTheMessageAndLeavesItInPlace) {
    server_.load_messages("INBOX", 1);
    ASSERT_EQ(pelso({"sync"}).status, 0);
    // Changing INBOX's UIDVALIDITY makes the stored uids stale until the next sync, so the archive
    // below must be refused.
    server_.change_uid_validity("INBOX");

    auto failed = pelso({"archive", id("INBOX", 1)});
    EXPECT_EQ(failed.status, 1);
    EXPECT_EQ(failed.out, "");
    EXPECT_EQ(failed.err, "Error: mailbox action failed for " + id("INBOX", 1) +
                              "\n\nCaused by:\n    mailbox identity changed; sync the account before moving this "
                              "message\n");
    // The failed action moved nothing on the server and left the local INBOX row in place.
    EXPECT_EQ(server_.status("Archive").messages, 0u);
    EXPECT_EQ(count("SELECT COUNT(*) FROM messages WHERE mailbox = 'INBOX'"), 1);
}

