/*
 * Tests the one-time import of the older desktop application's profile, which Store::open performs
 * when it finds the old tables in the same database file. It also tests the pure helpers that
 * parse the old fields. write_old_profile writes the old layout and sample rows through a raw
 * connection before any Store exists. Opening the store then imports accounts, mailbox state and
 * messages. On success, no legacy_ tables remain and an app_meta marker is set; on failure, the
 * renamed legacy tables stay for the next start. The tests cover field mapping, a second start,
 * retry after a failed import, accounts that cannot be imported, and tombstoned accounts.
 */
#include "pelso/storage/store.hpp"
#include "storage/legacy_profile.hpp"
#include "support/temp_dir.hpp"
#include "storage/store_internal.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

using namespace pelso;
using namespace std::chrono;
using testing::HasSubstr;

namespace {

// The older desktop application's layout, as far as the import reads it, and the tables it only drops.
constexpr const char* kOldLayout = R"sql(
CREATE TABLE accounts (id TEXT PRIMARY KEY, email TEXT NOT NULL, displayName TEXT, host TEXT NOT NULL,
  port INTEGER NOT NULL, tls INTEGER NOT NULL, username TEXT NOT NULL, providerCapabilities TEXT NOT NULL,
  createdAt TEXT NOT NULL);
CREATE TABLE mailboxes (id INTEGER PRIMARY KEY, accountId TEXT NOT NULL, path TEXT NOT NULL, uidValidity INTEGER);
CREATE TABLE messages (id TEXT PRIMARY KEY, accountId TEXT NOT NULL, mailboxId INTEGER NOT NULL, uid INTEGER NOT NULL,
  messageId TEXT, inReplyTo TEXT, referencesJson TEXT, threadId TEXT, subject TEXT, fromAddress TEXT,
  toAddresses TEXT NOT NULL, date TEXT, flags TEXT NOT NULL, snippet TEXT);
CREATE TABLE message_bodies (messageId TEXT PRIMARY KEY, text TEXT, html TEXT);
CREATE TABLE sync_state (accountId TEXT, mailboxId INTEGER, lastUid INTEGER);
CREATE TABLE threads (id TEXT PRIMARY KEY, subject TEXT);
CREATE TABLE thread_messages (threadId TEXT, messageId TEXT);
CREATE TABLE local_drafts (id TEXT PRIMARY KEY, body TEXT);
CREATE TABLE operation_queue (id INTEGER PRIMARY KEY, op TEXT);
CREATE TABLE audit_log (id INTEGER PRIMARY KEY, entry TEXT);
CREATE VIRTUAL TABLE message_search USING fts5(subject, snippet);

-- Account ids in the old profile are not in the lower-case hyphenated form.
INSERT INTO accounts VALUES ('67E55044-10B1-426F-9247-BB680E5FE0C8', 'alice@gmail.com', NULL, 'IMAP.Gmail.COM', 993, 1,
  'alice', '{"archiveMailbox":"Old Archive","spamMailbox":"   "}', '2023-04-05T06:07:08+02:00');
INSERT INTO accounts VALUES ('0f8fad5bd9cb469fa16570867728950e', 'bob@fastmail.com', 'Bob', 'mail.example.net', 143, 0,
  'bob', 'not json', '2023-04-05 06:07:08');
INSERT INTO accounts VALUES ('{c9bf9e57-1685-4c89-bafb-ff5af830be8a}', 'carol@gmail.com', 'Carol', '', 993, 2,
  'carol', '{"archiveMailbox":7}', '2023-04-05 06:07:08 +0200');

INSERT INTO mailboxes VALUES (1, '67E55044-10B1-426F-9247-BB680E5FE0C8', 'INBOX', 111);
INSERT INTO mailboxes VALUES (2, '67E55044-10B1-426F-9247-BB680E5FE0C8', '[Gmail]/Sent Mail', NULL);
INSERT INTO mailboxes VALUES (3, '0f8fad5bd9cb469fa16570867728950e', 'INBOX', 222);

INSERT INTO messages VALUES ('m1', '67E55044-10B1-426F-9247-BB680E5FE0C8', 1, 1, '<m1@example.com>', NULL, NULL, NULL,
  NULL, 'x@example.com', 'alice@gmail.com', 'Wed, 05 Apr 2023 06:07:08 +0200', '["\\Seen","\\Flagged"]', NULL);
INSERT INTO messages VALUES ('m2', '67E55044-10B1-426F-9247-BB680E5FE0C8', 2, 5, NULL, NULL, NULL, NULL,
  'Sent one', 'alice@gmail.com', 'y@example.com', NULL, '["\Seen"]', 'hello');
INSERT INTO messages VALUES ('m3', '0f8fad5bd9cb469fa16570867728950e', 3, 7, '<m3@example.com>', '<m0@example.com>',
  '["<m0@example.com>"]', 't-1', 'Re: hi', 'z@example.com', 'bob@fastmail.com', '2023-04-05T06:07:08Z', '[]', 'snip');
INSERT INTO message_bodies VALUES ('m1', 'old body', NULL);
)sql";

// Expected new ids: the lower-case hyphenated form of each old id. The old ids are upper case,
// without hyphens, or wrapped in braces.
const std::string kAlice = "67e55044-10b1-426f-9247-bb680e5fe0c8";
const std::string kBob = "0f8fad5b-d9cb-469f-a165-70867728950e";
const std::string kCarol = "c9bf9e57-1685-4c89-bafb-ff5af830be8a";

// Uses a raw connection rather than a Store, so no schema setup or import runs. extra_sql runs
// after the sample rows, to break a row or add one per case.
void write_old_profile(const std::filesystem::path& db, const std::string& extra_sql = "") {
    db::Connection c(db.string(), db::Connection::Options{});
    c.exec(kOldLayout);
    if (!extra_sql.empty()) c.exec(extra_sql);
}

// Returns -1 when the query yields no value, which keeps a missing row apart from a count of 0.
std::int64_t count(db::Connection& c, const std::string& sql) { return c.query_int64(sql).value_or(-1); }

// ESCAPE makes the underscore literal, so only names starting with 'legacy_' count; an unescaped
// '_' would match any character.
std::int64_t legacy_tables(db::Connection& c) {
    return count(c, "SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name LIKE 'legacy\\_%' ESCAPE '\\'");
}

// Has no value until an import has completed.
std::optional<std::string> marker(db::Connection& c) {
    return c.query_text("SELECT value FROM app_meta WHERE key = 'legacy_desktop_profile_migrated'");
}

// Mirrors the columns read by message(), with nullable header columns as optionals.
struct MessageRow {
    std::string account_id, mailbox, thread_id, subject, snippet, received_at, content_state;
    std::int64_t uid;
    bool is_read, is_flagged, threading_scanned, recipient_headers_scanned;
    std::optional<std::string> message_id, in_reply_to, reference_ids;
};

// Reads columns by name. The EXPECT on step reports a missing id without stopping the test.
MessageRow message(db::Connection& c, const std::string& id) {
    auto st = c.prepare(
        "SELECT account_id, mailbox, thread_id, subject, snippet, received_at, content_state, uid, is_read, "
        "is_flagged, threading_scanned, recipient_headers_scanned, message_id, in_reply_to, reference_ids FROM "
        "messages WHERE id = ?");
    st.bind(1, id);
    EXPECT_TRUE(st.step()) << id;
    return {st.get<std::string>("account_id"),     st.get<std::string>("mailbox"),
            st.get<std::string>("thread_id"),      st.get<std::string>("subject"),
            st.get<std::string>("snippet"),        st.get<std::string>("received_at"),
            st.get<std::string>("content_state"),  st.get<std::int64_t>("uid"),
            st.get<bool>("is_read"),               st.get<bool>("is_flagged"),
            st.get<bool>("threading_scanned"),     st.get<bool>("recipient_headers_scanned"),
            st.get<std::optional<std::string>>("message_id"),
            st.get<std::optional<std::string>>("in_reply_to"),
            st.get<std::optional<std::string>>("reference_ids")};
}

// Returns the full error text, or "opened" when the open succeeds; the Store is destroyed at once.
std::string open_error(const std::filesystem::path& db) {
    try {
        Store::open(db);
    } catch (const Error& e) {
        return e.full_message();
    }
    return "opened";
}

}  // namespace

// Checks the mapping of every imported account, mailbox state and message after the first open.
TEST(LegacyImport, CarriesTheOldProfileOverAndSurvivesTheNextStart) {
    pelso::test::TempDir dir;
    write_old_profile(dir / "pelso.db");
    Store store = Store::open(dir / "pelso.db");

    ASSERT_EQ(store.accounts().size(), 3u);
    const Account alice = *store.account(*Uuid::parse(kAlice));
    EXPECT_EQ(alice.id.to_string(), kAlice);
    EXPECT_EQ(alice.email, "alice@gmail.com");
    // The old displayName is NULL, so both the account name and the display name fall back to the
    // email address.
    EXPECT_EQ(alice.account_name, "alice@gmail.com");
    EXPECT_EQ(alice.display_name, "alice@gmail.com");
    // The preset is matched by host, ignoring case.
    EXPECT_EQ(alice.provider_id, "gmail");
    EXPECT_EQ(alice.auth, (AccountAuth{AccountAuth::Password{"alice"}}));
    EXPECT_EQ(alice.imap_host, "IMAP.Gmail.COM");
    EXPECT_EQ(alice.imap_port, 993);
    // The old tls values map as follows: 1 and 2 become Tls, 0 becomes StartTls.
    EXPECT_EQ(alice.imap_security, Security::Tls);
    // SMTP host and port come from the preset; the old row has none.
    EXPECT_EQ(alice.smtp_host, "smtp.gmail.com");
    EXPECT_EQ(alice.smtp_port, 465);
    // archiveMailbox comes from the capabilities JSON. The blank spamMailbox falls back to the
    // preset's default.
    EXPECT_EQ(alice.archive_mailbox, "Old Archive");
    EXPECT_EQ(alice.spam_mailbox, "[Gmail]/Spam");
    EXPECT_TRUE(alice.enabled);
    // An offset of +02:00 gives 04:07:08 UTC.
    EXPECT_EQ(format_json_time(alice.created_at), "2023-04-05T04:07:08Z");

    auto bob = *store.account(*Uuid::parse(kBob));
    EXPECT_EQ(bob.display_name, "Bob");
    EXPECT_EQ(bob.provider_id, "fastmail");  // no preset has its host: chosen by address
    EXPECT_EQ(bob.imap_host, "mail.example.net");
    EXPECT_EQ(bob.imap_security, Security::StartTls);
    EXPECT_EQ(bob.smtp_host, "smtp.fastmail.com");
    // The capabilities text is not JSON, so both mailboxes take defaults.
    EXPECT_EQ(bob.archive_mailbox, "Archive");
    EXPECT_EQ(bob.spam_mailbox, "Spam");
    // A time without an offset is read as UTC.
    EXPECT_EQ(format_json_time(bob.created_at), "2023-04-05T06:07:08Z");

    auto carol = *store.account(*Uuid::parse(kCarol));
    EXPECT_EQ(carol.provider_id, "custom");  // empty host, whatever the address
    EXPECT_EQ(carol.imap_security, Security::Tls);
    // A non-string archiveMailbox is ignored.
    EXPECT_EQ(carol.archive_mailbox, "Archive");
    // Shows the '+0200' form being read.
    EXPECT_EQ(format_json_time(carol.created_at), "2023-04-05T04:07:08Z");

    auto c = store_pool(store).acquire();
    EXPECT_EQ(legacy_tables(*c), 0);
    EXPECT_EQ(marker(*c), "1");
    // No secret is carried over.
    EXPECT_EQ(count(*c, "SELECT COUNT(*) FROM credentials"), 0);

    // Mailbox states only where UIDVALIDITY is known, under the account's id as stored.
    EXPECT_EQ(count(*c, "SELECT COUNT(*) FROM mailbox_catalog_state"), 2);
    // Mailbox 1 with UIDVALIDITY 111 becomes an INBOX catalogue under the lower-case id, with
    // remote_total 0 and not historically complete.
    EXPECT_EQ(count(*c, "SELECT uid_validity FROM mailbox_catalog_state WHERE account_id = '" + kAlice +
                            "' AND mailbox = 'INBOX' AND remote_name = 'INBOX' AND remote_total = 0 AND "
                            "historical_complete = 0"),
              111);
    EXPECT_EQ(count(*c, "SELECT uid_validity FROM mailbox_sync_state WHERE account_id = '" + kBob +
                            "' AND mailbox = 'INBOX' AND highest_uid IS NULL"),
              222);
    // The Sent mailbox, whose UIDVALIDITY is NULL, gets neither a catalogue row nor a sync state.
    EXPECT_EQ(count(*c, "SELECT COUNT(*) FROM mailbox_sync_state"), 2);

    MessageRow m1 = message(*c, "m1");
    EXPECT_EQ(m1.account_id, kAlice);
    EXPECT_EQ(m1.mailbox, "INBOX");
    EXPECT_EQ(m1.uid, 1);
    // threadId is NULL, so the thread id falls back to the old row id.
    EXPECT_EQ(m1.thread_id, "m1");
    // A NULL subject or snippet becomes an empty string.
    EXPECT_EQ(m1.subject, "");
    EXPECT_EQ(m1.snippet, "");
    // The mail-format date is converted to UTC and stored with a +00:00 suffix.
    EXPECT_EQ(m1.received_at, "2023-04-05T04:07:08+00:00");
    // Although m1 has an old body row, its content state is headers_only.
    EXPECT_EQ(m1.content_state, "headers_only");
    EXPECT_TRUE(m1.is_read);
    EXPECT_TRUE(m1.is_flagged);
    EXPECT_FALSE(m1.threading_scanned);
    EXPECT_FALSE(m1.recipient_headers_scanned);

    MessageRow m2 = message(*c, "m2");
    EXPECT_EQ(m2.mailbox, "[Gmail]/Sent Mail");  // a mailbox without UIDVALIDITY still brings its mail
    EXPECT_FALSE(m2.is_read);                     // a single backslash is not the JSON form of \Seen
    // A NULL date becomes the epoch.
    EXPECT_EQ(m2.received_at, "1970-01-01T00:00:00+00:00");
    EXPECT_EQ(m2.subject, "Sent one");

    MessageRow m3 = message(*c, "m3");
    EXPECT_EQ(m3.account_id, kBob);
    EXPECT_EQ(m3.thread_id, "t-1");
    EXPECT_EQ(m3.message_id, "<m3@example.com>");
    EXPECT_EQ(m3.in_reply_to, "<m0@example.com>");
    // referencesJson is copied verbatim.
    EXPECT_EQ(m3.reference_ids, R"(["<m0@example.com>"])");
    EXPECT_EQ(m3.received_at, "2023-04-05T06:07:08+00:00");
    // The imported message is searchable through the full-text index.
    EXPECT_EQ(count(*c, "SELECT COUNT(*) FROM messages_fts WHERE messages_fts MATCH 'snip'"), 1);

}

// A second start runs startup cleanup over the imported data. No imported row may be lost,
// tombstoned, or left pointing at a missing account.
TEST(LegacyImport, ImportedMailSurvivesTheOrphanCleanUpOfTheNextStart) {
    pelso::test::TempDir dir;
    write_old_profile(dir / "pelso.db");
    Store::open(dir / "pelso.db");
    Store reopened = Store::open(dir / "pelso.db");
    auto c = store_pool(reopened).acquire();
    EXPECT_EQ(count(*c, "SELECT COUNT(*) FROM messages"), 3);
    EXPECT_EQ(count(*c, "SELECT COUNT(*) FROM mailbox_catalog_state"), 2);
    EXPECT_EQ(count(*c, "SELECT COUNT(*) FROM mailbox_sync_state"), 2);
    EXPECT_EQ(count(*c, "SELECT COUNT(*) FROM deleted_account_tombstones"), 0);
    EXPECT_EQ(count(*c, "SELECT COUNT(*) FROM messages WHERE account_id NOT IN (SELECT id FROM accounts)"), 0);
}

// m4 names an account with no mailbox 1 and has a NULL fromAddress, which makes the import fail.
TEST(LegacyImport, AFailedImportIsRunAgainAtTheNextStart) {
    pelso::test::TempDir dir;
    const auto db = dir / "pelso.db";
    // A message row the import cannot read: it fails after the accounts and mailboxes were read.
    write_old_profile(db, "INSERT INTO messages VALUES ('m4', 'c9bf9e57-1685-4c89-bafb-ff5af830be8a', 1, 9, NULL, "
                          "NULL, NULL, NULL, NULL, NULL, 'a@b', NULL, '[]', NULL)");
    // The error names the new column from_address, so decoding failed while the row was being
    // imported.
    EXPECT_EQ(open_error(db), "error occurred while decoding column \"from_address\": unexpected null");
    auto state = [&] {
        db::Connection c(db.string(), db::Connection::Options{});
        return std::tuple(count(c, "SELECT COUNT(*) FROM accounts"), count(c, "SELECT COUNT(*) FROM messages"),
                          count(c, "SELECT COUNT(*) FROM mailbox_catalog_state"), legacy_tables(c), marker(c));
    };
    // Nothing half-done: the old tables wait, renamed, and no marker is written.
    EXPECT_EQ(state(), std::tuple(0, 0, 0, 10, std::nullopt));

    // While the old profile still cannot be read, the store opens all the same and keeps it.
    EXPECT_EQ(open_error(db), "opened");
    // The second open tolerates the unreadable profile and changes nothing.
    EXPECT_EQ(state(), std::tuple(0, 0, 0, 10, std::nullopt));

    {
        db::Connection c(db.string(), db::Connection::Options{});
        // Repairs the renamed row, so the next open retries the import from the legacy tables.
        c.exec("UPDATE legacy_messages SET fromAddress = 'x@example.com' WHERE id = 'm4'");
    }
    Store store = Store::open(db);
    // Shows 3 accounts, all 4 messages including m4, 2 catalogues, no legacy tables left, and the
    // marker set.
    EXPECT_EQ(state(), std::tuple(3, 4, 2, 0, std::optional<std::string>("1")));
    auto c = store_pool(store).acquire();
    // m4 belongs to the account whose old id had braces, now in normalised form.
    EXPECT_EQ(c->query_text("SELECT account_id FROM messages WHERE id = 'm4'"), kCarol);
}

// Each case breaks one old account row: a port above the 16-bit range, a negative port, an
// unparsable id, and a text port. Each must fail the open with its exact message.
TEST(LegacyImport, AccountsThatCannotBeImportedFailTheFirstStart) {
    struct Case {
        const char* sql;
        const char* message;
    } cases[] = {
        {"UPDATE accounts SET port = 70000 WHERE email = 'bob@fastmail.com'",
         "legacy account has an invalid IMAP port: out of range integral type conversion attempted"},
        {"UPDATE accounts SET port = -1 WHERE email = 'bob@fastmail.com'",
         "legacy account has an invalid IMAP port: out of range integral type conversion attempted"},
        {"UPDATE accounts SET id = 'not-a-uuid' WHERE email = 'bob@fastmail.com'",
         "legacy account bob@fastmail.com has an invalid ID: invalid UUID text"},
        {"UPDATE accounts SET port = 'nine' WHERE email = 'bob@fastmail.com'",
         "error occurred while decoding column \"port\": expected INTEGER, found TEXT"},
    };
    for (const auto& c : cases) {
        pelso::test::TempDir dir;
        write_old_profile(dir / "pelso.db", c.sql);
        EXPECT_EQ(open_error(dir / "pelso.db"), c.message) << c.sql;
    }
}

// A tombstone for one of the old accounts makes the whole first open fail, rather than skipping
// that account.
TEST(LegacyImport, RemovedAccountIsNotBroughtBack) {
    pelso::test::TempDir dir;
    write_old_profile(dir / "pelso.db");
    {
        // The tombstone exists before the import runs (the old layout is renamed at this start).
        db::Connection c((dir / "pelso.db").string(), db::Connection::Options{});
        // Creates the tombstone table by hand, since no Store has run yet on this file.
        c.exec("CREATE TABLE deleted_account_tombstones (account_id TEXT PRIMARY KEY, deleted_at TEXT NOT NULL)");
        c.exec("INSERT INTO deleted_account_tombstones VALUES ('" + kBob + "', '2024-01-01T00:00:00+00:00')");
    }
    EXPECT_EQ(open_error(dir / "pelso.db"), "account was removed");
}

// A capability is returned only for a string value that is not blank. Surrounding and inner spaces
// are kept as they are. Numbers, JSON null, missing keys and a non-object document give no value.
TEST(LegacyImportHelpers, CapabilityIsANonBlankString) {
    auto settings = json::Json::parse(
        "{\"a\":\"Old Archive\",\"b\":\"  \",\"c\":7,\"d\":\" x \",\"e\":null,"
        "\"f\":\"\u00a0\u3000\\t\",\"g\":\"\u00a0Old\u00a0\"}");
    EXPECT_EQ(legacy::legacy_capability(settings, "a"), "Old Archive");
    EXPECT_EQ(legacy::legacy_capability(settings, "b"), std::nullopt);
    EXPECT_EQ(legacy::legacy_capability(settings, "c"), std::nullopt);
    EXPECT_EQ(legacy::legacy_capability(settings, "d"), " x ");
    EXPECT_EQ(legacy::legacy_capability(settings, "e"), std::nullopt);
    // Blank in the Unicode sense: no-break and ideographic spaces count as white space.
    EXPECT_EQ(legacy::legacy_capability(settings, "f"), std::nullopt);
    EXPECT_EQ(legacy::legacy_capability(settings, "g"), "\u00a0Old\u00a0");
    EXPECT_EQ(legacy::legacy_capability(settings, "missing"), std::nullopt);
    EXPECT_EQ(legacy::legacy_capability(json::Json(nullptr), "a"), std::nullopt);
    EXPECT_EQ(legacy::legacy_capability(json::Json::parse("[1]"), "a"), std::nullopt);
}

// Mail dates are accepted with numeric or named zones, leading space, a trailing comment, and
// two-digit years (23 becomes 2023, 99 becomes 1999). For example, 06:07 at -0130 gives 07:37 UTC
// and EDT adds four hours. RFC 3339 with fractions is also accepted. A wrong weekday, an
// impossible day or an unusable year falls back to the epoch, with 2261 accepted and 2262 refused.
TEST(LegacyImportHelpers, ReceivedAtReadsMailDatesThenRfc3339ElseTheEpoch) {
    struct Case {
        std::optional<std::string> text;
        const char* expected;
    } cases[] = {
        {"Wed, 05 Apr 2023 06:07:08 +0200", "2023-04-05T04:07:08Z"},
        {"5 Apr 2023 06:07 -0130", "2023-04-05T07:37:00Z"},
        {"Wed, 5 apr 2023 06:07:08 GMT", "2023-04-05T06:07:08Z"},
        {"Wed, 05 Apr 2023 06:07:08 EDT", "2023-04-05T10:07:08Z"},
        {"  Wed, 05 Apr 2023 06:07:08 +0000 (UTC)", "2023-04-05T06:07:08Z"},
        {"Wed, 05 Apr 23 06:07:08 +0000", "2023-04-05T06:07:08Z"},
        {"Mon, 05 Apr 99 06:07:08 +0000", "1999-04-05T06:07:08Z"},
        {"2023-04-05T06:07:08.250+02:00", "2023-04-05T04:07:08.250Z"},
        {"Thu, 05 Apr 2023 06:07:08 +0200", "1970-01-01T00:00:00Z"},  // not a Thursday
        {"Wed, 31 Feb 2023 06:07:08 +0200", "1970-01-01T00:00:00Z"},
        {"yesterday", "1970-01-01T00:00:00Z"},
        // Years a timestamp cannot hold are refused, not wrapped into another century.
        {"5 Apr 99999 06:07:08 +0000", "1970-01-01T00:00:00Z"},
        {"5 Apr 2262 06:07:08 +0000", "1970-01-01T00:00:00Z"},
        {"5 Apr 1677 06:07:08 +0000", "1970-01-01T00:00:00Z"},
        {"5 Apr 2261 06:07:08 +0000", "2261-04-05T06:07:08Z"},
        {"", "1970-01-01T00:00:00Z"},
        {std::nullopt, "1970-01-01T00:00:00Z"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(format_json_time(legacy::legacy_received_at(c.text)), c.expected) << c.text.value_or("(none)");
}

// Reads RFC 3339, space-separated forms with an offset, or no offset as UTC; unpadded fields are
// allowed, and -02:30 gives 08:37:08. Date-only text, impossible dates and the years 9999 and 1000
// fall back to the current time, which is checked by bracketing between two now_utc reads.
TEST(LegacyImportHelpers, CreatedAtReadsThreeFormsElseNow) {
    struct Case {
        const char* text;
        const char* expected;
    } cases[] = {
        {"2023-04-05T06:07:08+02:00", "2023-04-05T04:07:08Z"},
        {"2023-04-05 06:07:08 +0200", "2023-04-05T04:07:08Z"},
        {"2023-04-05 06:07:08 -02:30", "2023-04-05T08:37:08Z"},
        {"2023-04-05 06:07:08", "2023-04-05T06:07:08Z"},
        {"2023-4-5 6:07:08", "2023-04-05T06:07:08Z"},
    };
    for (const auto& c : cases) EXPECT_EQ(format_json_time(legacy::legacy_created_at(c.text)), c.expected) << c.text;
    for (const char* unreadable :
         {"", "April 5th", "2023-04-05", "2023-02-30 06:07:08", "9999-04-05 06:07:08", "1000-01-01 00:00:00 +0000"}) {
        auto before = now_utc();
        auto t = legacy::legacy_created_at(unreadable);
        EXPECT_GE(t, before) << unreadable;
        EXPECT_LE(t, now_utc()) << unreadable;
    }
}

// A known host wins over the address, ignoring case. An empty host gives custom. An unknown host
// is resolved by the address domain. The id helper lower-cases and hyphenates a parsable id and
// returns other text unchanged.
TEST(LegacyImportHelpers, PresetByHostIgnoringCaseElseByAddress) {
    EXPECT_EQ(legacy::legacy_preset("IMAP.FASTMAIL.COM", "x@gmail.com").id, "fastmail");
    EXPECT_EQ(legacy::legacy_preset("", "x@gmail.com").id, "custom");
    EXPECT_EQ(legacy::legacy_preset("imap.example.org", "x@icloud.com").id, "icloud");
    EXPECT_EQ(legacy::legacy_preset("imap.example.org", "x@example.org").id, "custom");
    EXPECT_EQ(legacy::legacy_account_id("67E55044-10B1-426F-9247-BB680E5FE0C8"), kAlice);
    EXPECT_EQ(legacy::legacy_account_id("not-an-id"), "not-an-id");
}
