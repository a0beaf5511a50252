/*
 * Holds the SQL text of the store's schema as constants: the creation list of tables, indexes and
 * full-text triggers, triggers that refuse writes for a removed account, further partial and
 * covering indexes, and a second full-text table with its triggers that index snippet instead of
 * body_text. Every statement in the creation list uses IF NOT EXISTS, so running it on a database
 * that already has these objects changes none of them. The arrays are only text; when and in what
 * order they run is decided by their callers.
 */
#include "storage/schema.hpp"

namespace pelso::schema {

// The order matters where a statement names an earlier object. messages comes before messages_fts,
// which uses it as external content, and before the three triggers that mirror each insert, delete
// and update of messages into the index. attachments, the starred tables and the content cache
// tables reference messages(id) with cascading delete and update, when foreign keys are enforced.
// sent_correspondents compares addresses with NOCASE, so 'Bob@x' and 'bob@x' are one key, though
// only ASCII letters fold.
const std::array<std::string_view, 28> kCreationList = {
    R"(CREATE TABLE IF NOT EXISTS accounts (
    id TEXT PRIMARY KEY,
    email TEXT NOT NULL UNIQUE,
    data TEXT NOT NULL,
    created_at TEXT NOT NULL
))",
    R"(CREATE TABLE IF NOT EXISTS credentials (
    name TEXT PRIMARY KEY,
    nonce BLOB NOT NULL,
    ciphertext BLOB NOT NULL,
    updated_at TEXT NOT NULL
))",
    R"(CREATE TABLE IF NOT EXISTS messages (
    id TEXT PRIMARY KEY,
    account_id TEXT NOT NULL,
    mailbox TEXT NOT NULL,
    uid INTEGER NOT NULL,
    message_id TEXT,
    in_reply_to TEXT,
    reference_ids TEXT,
    thread_id TEXT NOT NULL,
    threading_scanned INTEGER NOT NULL DEFAULT 1,
    recipient_headers_scanned INTEGER NOT NULL DEFAULT 1,
    subject TEXT NOT NULL,
    from_name TEXT,
    from_address TEXT NOT NULL,
    to_addresses TEXT NOT NULL,
    cc_addresses TEXT NOT NULL DEFAULT '',
    bcc_addresses TEXT NOT NULL DEFAULT '',
    reply_to_addresses TEXT NOT NULL DEFAULT '',
    received_at TEXT NOT NULL,
    snippet TEXT NOT NULL,
    body_text TEXT NOT NULL,
    unsubscribe_kind TEXT,
    unsubscribe_url TEXT,
    unsubscribe_scanned INTEGER NOT NULL DEFAULT 0,
    is_read INTEGER NOT NULL DEFAULT 0,
    is_flagged INTEGER NOT NULL DEFAULT 0,
    has_attachments INTEGER NOT NULL DEFAULT 0,
    category TEXT,
    classification_confidence REAL,
    classification_source TEXT,
    classification_signals TEXT NOT NULL DEFAULT '',
    UNIQUE(account_id, mailbox, uid)
))",
    "CREATE VIRTUAL TABLE IF NOT EXISTS messages_fts USING fts5(subject, from_name, from_address, to_addresses, "
    "body_text, content='messages', content_rowid='rowid')",
    R"(CREATE TRIGGER IF NOT EXISTS messages_ai AFTER INSERT ON messages BEGIN
    INSERT INTO messages_fts(rowid, subject, from_name, from_address, to_addresses, body_text)
    VALUES (new.rowid, new.subject, new.from_name, new.from_address, new.to_addresses, new.body_text);
END)",
    R"(CREATE TRIGGER IF NOT EXISTS messages_ad AFTER DELETE ON messages BEGIN
    INSERT INTO messages_fts(messages_fts, rowid, subject, from_name, from_address, to_addresses, body_text)
    VALUES ('delete', old.rowid, old.subject, old.from_name, old.from_address, old.to_addresses, old.body_text);
END)",
    R"(CREATE TRIGGER IF NOT EXISTS messages_au AFTER UPDATE ON messages BEGIN
    INSERT INTO messages_fts(messages_fts, rowid, subject, from_name, from_address, to_addresses, body_text)
    VALUES ('delete', old.rowid, old.subject, old.from_name, old.from_address, old.to_addresses, old.body_text);
    INSERT INTO messages_fts(rowid, subject, from_name, from_address, to_addresses, body_text)
    VALUES (new.rowid, new.subject, new.from_name, new.from_address, new.to_addresses, new.body_text);
END)",
    "CREATE INDEX IF NOT EXISTS messages_account_mailbox_date ON messages(account_id, mailbox, received_at DESC)",
    R"(CREATE TABLE IF NOT EXISTS mailbox_sync_state (
    account_id TEXT NOT NULL,
    mailbox TEXT NOT NULL,
    initialized_at TEXT NOT NULL,
    highest_uid INTEGER,
    uid_validity INTEGER,
    PRIMARY KEY (account_id, mailbox)
))",
    R"(CREATE TABLE IF NOT EXISTS mailbox_action_tombstones (
    account_id TEXT NOT NULL,
    mailbox TEXT NOT NULL,
    uid INTEGER NOT NULL,
    created_at TEXT NOT NULL,
    PRIMARY KEY (account_id, mailbox, uid)
))",
    R"(CREATE TABLE IF NOT EXISTS attachments (
    id TEXT PRIMARY KEY,
    message_id TEXT NOT NULL REFERENCES messages(id) ON DELETE CASCADE ON UPDATE CASCADE,
    filename TEXT NOT NULL,
    mime_type TEXT NOT NULL,
    size_bytes INTEGER NOT NULL,
    is_inline INTEGER NOT NULL DEFAULT 0,
    presentation TEXT NOT NULL DEFAULT 'unknown',
    is_potentially_unsafe INTEGER NOT NULL DEFAULT 0,
    data BLOB NOT NULL
))",
    "CREATE INDEX IF NOT EXISTS attachments_message_id ON attachments(message_id)",
    R"(CREATE TABLE IF NOT EXISTS starred_message_bodies (
    message_id TEXT PRIMARY KEY REFERENCES messages(id) ON DELETE CASCADE ON UPDATE CASCADE,
    body_text TEXT NOT NULL,
    body_html TEXT,
    attachment_presentation_version INTEGER NOT NULL DEFAULT 0,
    cached_at TEXT NOT NULL
))",
    R"(CREATE TABLE IF NOT EXISTS starred_attachment_metadata (
    id TEXT PRIMARY KEY,
    message_id TEXT NOT NULL REFERENCES messages(id) ON DELETE CASCADE ON UPDATE CASCADE,
    filename TEXT NOT NULL,
    mime_type TEXT NOT NULL,
    size_bytes INTEGER NOT NULL,
    is_inline INTEGER NOT NULL DEFAULT 0,
    presentation TEXT NOT NULL DEFAULT 'unknown',
    is_potentially_unsafe INTEGER NOT NULL DEFAULT 0
))",
    R"(CREATE TABLE IF NOT EXISTS message_content_cache (
    message_id TEXT PRIMARY KEY REFERENCES messages(id) ON DELETE CASCADE ON UPDATE CASCADE,
    content_state TEXT NOT NULL CHECK(content_state = 'complete'),
    body_text TEXT NOT NULL,
    body_html TEXT,
    unsubscribe_kind TEXT,
    attachments_json TEXT NOT NULL,
    byte_size INTEGER NOT NULL CHECK(byte_size >= 0),
    last_accessed INTEGER NOT NULL
))",
    "CREATE INDEX IF NOT EXISTS message_content_cache_lru ON message_content_cache(last_accessed, message_id)",
    R"(CREATE TABLE IF NOT EXISTS message_content_fetches (
    message_id TEXT PRIMARY KEY REFERENCES messages(id) ON DELETE CASCADE ON UPDATE CASCADE,
    claimed_at TEXT NOT NULL,
    claim_owner TEXT NOT NULL DEFAULT ''
))",
    R"(CREATE TABLE IF NOT EXISTS app_meta (
    key TEXT PRIMARY KEY,
    value TEXT NOT NULL
))",
    R"(CREATE TABLE IF NOT EXISTS mailbox_catalog_state (
    account_id TEXT NOT NULL,
    mailbox TEXT NOT NULL,
    remote_name TEXT NOT NULL,
    uid_validity INTEGER NOT NULL,
    remote_total INTEGER NOT NULL DEFAULT 0,
    historical_complete INTEGER NOT NULL DEFAULT 0,
    uid_next INTEGER,
    highest_modseq TEXT,
    updated_at TEXT NOT NULL,
    PRIMARY KEY (account_id, mailbox)
))",
    R"(CREATE TABLE IF NOT EXISTS mailbox_snapshot_generations (
    account_id TEXT NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,
    mailbox TEXT NOT NULL,
    generation TEXT NOT NULL,
    remote_name TEXT NOT NULL,
    uid_validity INTEGER NOT NULL,
    initial_exists INTEGER NOT NULL,
    uid_next INTEGER,
    highest_modseq TEXT,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL,
    PRIMARY KEY (account_id, mailbox, generation)
))",
    R"(CREATE TABLE IF NOT EXISTS mailbox_snapshot_items (
    account_id TEXT NOT NULL,
    mailbox TEXT NOT NULL,
    generation TEXT NOT NULL,
    uid INTEGER NOT NULL,
    is_read INTEGER NOT NULL,
    is_flagged INTEGER NOT NULL,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL,
    PRIMARY KEY (account_id, mailbox, generation, uid),
    FOREIGN KEY (account_id, mailbox, generation)
        REFERENCES mailbox_snapshot_generations(account_id, mailbox, generation) ON DELETE CASCADE
))",
    R"(CREATE TABLE IF NOT EXISTS mailbox_snapshot_messages (
    account_id TEXT NOT NULL,
    mailbox TEXT NOT NULL,
    generation TEXT NOT NULL,
    uid INTEGER NOT NULL,
    message_json TEXT NOT NULL,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL,
    PRIMARY KEY (account_id, mailbox, generation, uid),
    FOREIGN KEY (account_id, mailbox, generation)
        REFERENCES mailbox_snapshot_generations(account_id, mailbox, generation) ON DELETE CASCADE
))",
    R"(CREATE TABLE IF NOT EXISTS mailbox_snapshot_replacement_outcomes (
    account_id TEXT NOT NULL,
    mailbox TEXT NOT NULL,
    generation TEXT NOT NULL,
    uid INTEGER NOT NULL,
    outcome TEXT NOT NULL CHECK(outcome IN ('message', 'excluded')),
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL,
    PRIMARY KEY (account_id, mailbox, generation, uid),
    FOREIGN KEY (account_id, mailbox, generation)
        REFERENCES mailbox_snapshot_generations(account_id, mailbox, generation) ON DELETE CASCADE
))",
    R"(CREATE TABLE IF NOT EXISTS mailbox_sync_failures (
    account_id TEXT NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,
    mailbox TEXT NOT NULL,
    uid INTEGER NOT NULL,
    stage TEXT NOT NULL,
    error TEXT NOT NULL,
    updated_at TEXT NOT NULL,
    PRIMARY KEY (account_id, mailbox, uid)
))",
    R"(CREATE TABLE IF NOT EXISTS mail_rebuild_jobs (
    account_id TEXT PRIMARY KEY,
    phase TEXT NOT NULL,
    completed INTEGER NOT NULL DEFAULT 0,
    total INTEGER,
    reset_before_sync INTEGER NOT NULL DEFAULT 0,
    updated_at TEXT NOT NULL
))",
    R"(CREATE TABLE IF NOT EXISTS deleted_account_tombstones (
    account_id TEXT PRIMARY KEY,
    deleted_at TEXT NOT NULL
))",
    R"(CREATE TABLE IF NOT EXISTS sent_correspondents (
    account_id TEXT NOT NULL,
    address TEXT NOT NULL COLLATE NOCASE,
    PRIMARY KEY (account_id, address)
))",
    R"(CREATE TABLE IF NOT EXISTS outgoing_messages (
    id TEXT PRIMARY KEY,
    account_id TEXT NOT NULL,
    state TEXT NOT NULL,
    owner TEXT NOT NULL,
    message_id TEXT NOT NULL,
    subject TEXT NOT NULL,
    raw BLOB NOT NULL,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL
))",
};

// Expands to one BEFORE trigger. When the new row's account column is listed in
// deleted_account_tombstones, it aborts the statement with 'account was removed' and undoes that
// statement's changes. Adjacent string literals are concatenated, so the result is a compile-time
// constant. For example, PELSO_GUARD("t", "INSERT", "messages", "account_id") gives CREATE TRIGGER
// IF NOT EXISTS t BEFORE INSERT ON messages WHEN EXISTS (SELECT 1 FROM deleted_account_tombstones
// WHERE account_id = NEW.account_id) BEGIN SELECT RAISE(ABORT, 'account was removed'); END.
#define PELSO_GUARD(trigger, event, table, column)                                                       \
    "CREATE TRIGGER IF NOT EXISTS " trigger " BEFORE " event " ON " table                                \
    " WHEN EXISTS (SELECT 1 FROM deleted_account_tombstones WHERE account_id = NEW." column ")"         \
    " BEGIN SELECT RAISE(ABORT, 'account was removed'); END"

// Only accounts is guarded on UPDATE as well as INSERT, so a removed account's id can be neither
// reused nor changed. Every other table listed is guarded on INSERT only: updates and deletes of
// rows already there still succeed. credentials, attachments, the starred and content-cache
// tables, app_meta and outgoing_messages get no guard from this list.
const std::array<std::string_view, 13> kAccountDeletionGuards = {
    PELSO_GUARD("accounts_require_new_identity", "INSERT", "accounts", "id"),
    PELSO_GUARD("accounts_updates_require_live_identity", "UPDATE", "accounts", "id"),
    PELSO_GUARD("messages_require_account", "INSERT", "messages", "account_id"),
    PELSO_GUARD("mailbox_sync_state_require_account", "INSERT", "mailbox_sync_state", "account_id"),
    PELSO_GUARD("mailbox_action_tombstones_require_account", "INSERT", "mailbox_action_tombstones", "account_id"),
    PELSO_GUARD("mailbox_catalog_state_require_account", "INSERT", "mailbox_catalog_state", "account_id"),
    PELSO_GUARD("mailbox_snapshot_generations_require_account", "INSERT", "mailbox_snapshot_generations",
                "account_id"),
    PELSO_GUARD("mailbox_snapshot_items_require_account", "INSERT", "mailbox_snapshot_items", "account_id"),
    PELSO_GUARD("mailbox_snapshot_messages_require_account", "INSERT", "mailbox_snapshot_messages", "account_id"),
    PELSO_GUARD("mailbox_snapshot_replacement_outcomes_require_account", "INSERT",
                "mailbox_snapshot_replacement_outcomes", "account_id"),
    PELSO_GUARD("mailbox_sync_failures_require_account", "INSERT", "mailbox_sync_failures", "account_id"),
    PELSO_GUARD("mail_rebuild_jobs_require_account", "INSERT", "mail_rebuild_jobs", "account_id"),
    PELSO_GUARD("sent_correspondents_require_account", "INSERT", "sent_correspondents", "account_id"),
};

#undef PELSO_GUARD

// Holds index names only, with no SQL, so unlike the other constants this array cannot be run as
// it stands.
const std::array<std::string_view, 1> kRetiredIndexes = {
    "mailbox_snapshot_items_generation_uid",
};

// A partial index: only rows with recipient_headers_scanned = 0 are in it, and the column defaults
// to 1. The column order lets a scan of one mailbox walk newest first, with uid breaking ties
// between equal received_at values.
const std::string_view kRecipientHeaderBackfillIndex =
    "CREATE INDEX IF NOT EXISTS messages_recipient_header_backfill "
    "ON messages(account_id, mailbox, received_at DESC, uid DESC) WHERE recipient_headers_scanned = 0";

// Holds rows whose body is blank and whose snippet has the outward shape of base64. The snippet
// must be nonempty after trim, have an untrimmed length that is a multiple of 4, and contain no
// character outside A-Z, a-z, 0-9, +, / and =. GLOB '*[^...]*' matches when any other character is
// present, so NOT GLOB keeps only snippets made of those characters. For example, 'abcd1234' (8
// characters) is included, while 'ab cd' is not. A query's WHERE must contain these terms for
// SQLite to use this partial index.
const std::string_view kEncodedSnippetBacklogIndex =
    "CREATE INDEX IF NOT EXISTS messages_encoded_snippet_backlog "
    "ON messages(account_id, mailbox, received_at DESC, uid DESC) WHERE trim(body_text) = '' "
    "AND trim(snippet) != '' AND length(snippet) % 4 = 0 AND snippet NOT GLOB '*[^A-Za-z0-9+/=]*'";
// Orders rows by received_at and then id, newest first, across all accounts and mailboxes. Because
// mailbox and account_id are in the index, filters on them can be tested without reading the table
// row.
const std::string_view kSearchOrderIndex =
    "CREATE INDEX IF NOT EXISTS messages_search_order ON messages(received_at DESC, id DESC, mailbox, account_id)";

// The flagged and unread indexes are partial: they hold only rows with is_flagged = 1 or is_read =
// 0, so changing a message's flag moves it out of or into them. messages_threading_backfill holds
// only rows with threading_scanned = 0, which defaults to 1.
const std::array<std::string_view, 5> kThreadingIndexes = {
    "CREATE INDEX IF NOT EXISTS messages_account_thread ON messages(account_id, thread_id, received_at)",
    "CREATE INDEX IF NOT EXISTS messages_smart_representative "
    "ON messages(account_id, mailbox, thread_id, received_at DESC, id DESC, category)",
    "CREATE INDEX IF NOT EXISTS messages_thread_flagged ON messages(account_id, thread_id) WHERE is_flagged = 1",
    "CREATE INDEX IF NOT EXISTS messages_thread_unread ON messages(account_id, thread_id, mailbox) WHERE is_read = 0",
    "CREATE INDEX IF NOT EXISTS messages_threading_backfill "
    "ON messages(account_id, mailbox, received_at DESC) WHERE threading_scanned = 0",
};

// A replacement full-text table, with snippet as the fifth column in place of body_text. It has no
// IF NOT EXISTS, so it fails while any messages_fts exists. As an external-content table of
// messages, it starts empty and covers existing rows only after an fts5 rebuild.
const std::string_view kFinalFullTextTable =
    "CREATE VIRTUAL TABLE messages_fts USING fts5(subject, from_name, from_address, to_addresses, snippet, "
    "content='messages', content_rowid='rowid')";

// These triggers also lack IF NOT EXISTS, so triggers of the same names must be gone before they
// are created. The update trigger fires only when the UPDATE's SET names one of the five indexed
// columns, even if the value is unchanged. Changes to flags or classification alone therefore no
// longer touch the index.
const std::array<std::string_view, 3> kFinalFullTextTriggers = {
    R"(CREATE TRIGGER messages_ai AFTER INSERT ON messages BEGIN
    INSERT INTO messages_fts(rowid, subject, from_name, from_address, to_addresses, snippet)
    VALUES (new.rowid, new.subject, new.from_name, new.from_address, new.to_addresses, new.snippet);
END)",
    R"(CREATE TRIGGER messages_ad AFTER DELETE ON messages BEGIN
    INSERT INTO messages_fts(messages_fts, rowid, subject, from_name, from_address, to_addresses, snippet)
    VALUES ('delete', old.rowid, old.subject, old.from_name, old.from_address, old.to_addresses, old.snippet);
END)",
    R"(CREATE TRIGGER messages_au AFTER UPDATE OF subject, from_name, from_address, to_addresses, snippet
ON messages BEGIN
    INSERT INTO messages_fts(messages_fts, rowid, subject, from_name, from_address, to_addresses, snippet)
    VALUES ('delete', old.rowid, old.subject, old.from_name, old.from_address, old.to_addresses, old.snippet);
    INSERT INTO messages_fts(rowid, subject, from_name, from_address, to_addresses, snippet)
    VALUES (new.rowid, new.subject, new.from_name, new.from_address, new.to_addresses, new.snippet);
END)",
};

}  // namespace pelso::schema
