#include "pelso/storage/store.hpp"
#include "pelso/support/time.hpp"
#include "pelso/support/text.hpp"
#include "storage/header_addresses.hpp"
#include "storage/legacy_profile.hpp"
#include "storage/migration_hooks.hpp"
#include "storage/schema.hpp"
#include "storage/store_layout_revision.hpp"

#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace pelso {

namespace {

using db::Connection;
using db::Transaction;

constexpr std::chrono::seconds kStaleClaimAge{90};
constexpr std::string_view kClassificationPolicyVersion = "2";
constexpr std::string_view kAttachmentPresentationVersion = "3";
constexpr std::string_view kSentCorrespondentsVersion = "1";
// Raised whenever header decoding changes what a stored row holds: the rows written before are read again.
constexpr std::string_view kHeaderTextVersion = "2";
constexpr std::string_view kCatalogSchemaVersion = "1";

// The older desktop application's tables, moved aside in this order.
constexpr std::array<std::string_view, 10> kLegacyTables = {
    "accounts", "messages",      "mailboxes",   "message_bodies",  "sync_state",
    "threads",  "thread_messages", "local_drafts", "operation_queue", "audit_log",
};

// Tables whose rows belong to an account without a foreign key to it.
constexpr std::array<std::string_view, 8> kAccountOwnedTables = {
    "messages",           "mailbox_sync_state",        "mailbox_catalog_state", "mailbox_snapshot_generations",
    "mailbox_sync_failures", "mailbox_action_tombstones", "mail_rebuild_jobs",    "sent_correspondents",
};

// Mailbox sync states without a highest UID whose mailbox has messages: the rows the backfill below changes
// (a state whose mailbox has none keeps its NULL).
constexpr std::string_view kHighestUidBackfillRows =
    "highest_uid IS NULL AND EXISTS (SELECT 1 FROM messages WHERE messages.account_id = "
    "mailbox_sync_state.account_id AND messages.mailbox = mailbox_sync_state.mailbox)";

std::string stale_claim_cutoff() { return format_store_time(now_utc() - kStaleClaimAge); }

bool table_exists(Connection& c, std::string_view name) {
    auto st = c.prepare("SELECT EXISTS(SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?)");
    st.bind(1, name);
    st.step();
    return st.get<bool>(0);
}

std::set<std::string, std::less<>> column_names(Connection& c, std::string_view table) {
    std::set<std::string, std::less<>> names;
    auto st = c.prepare_uncached("PRAGMA table_info(" + std::string(table) + ")");
    while (st.step()) names.insert(st.get<std::string>("name"));
    return names;
}

void add_column_if_missing(Connection& c, const std::set<std::string, std::less<>>& existing, std::string_view table,
                           std::string_view column, std::string_view definition) {
    if (existing.contains(column)) return;
    try {
        c.exec("ALTER TABLE " + std::string(table) + " ADD COLUMN " + std::string(column) + " " +
               std::string(definition));
    } catch (...) {
        // `existing` was read before this step; another process opening the store may have added the column
        // since. Its addition is the same one, so the step is done.
        if (column_names(c, table).contains(column)) return;
        throw;
    }
}

// The kind ("table", "index", "trigger") and name of the object a "CREATE ... IF NOT EXISTS <name>" statement
// makes; none for a statement of another form.
std::optional<std::pair<std::string, std::string>> created_object(std::string_view sql) {
    constexpr std::string_view kMarker = " IF NOT EXISTS ";
    const std::size_t marker = sql.find(kMarker);
    if (marker == std::string_view::npos) return std::nullopt;
    const std::string_view head = sql.substr(0, marker);
    std::string kind;
    if (head == "CREATE TABLE" || head == "CREATE VIRTUAL TABLE")
        kind = "table";
    else if (head == "CREATE INDEX" || head == "CREATE UNIQUE INDEX")
        kind = "index";
    else if (head == "CREATE TRIGGER")
        kind = "trigger";
    else
        return std::nullopt;
    const std::size_t start = marker + kMarker.size();
    const std::size_t end = sql.find_first_of(" \n(", start);
    if (end == std::string_view::npos || end == start) return std::nullopt;
    return std::pair{std::move(kind), std::string(sql.substr(start, end - start))};
}

// The objects of the database by kind and name.
using ObjectSet = std::set<std::pair<std::string, std::string>, std::less<>>;

ObjectSet present_objects(Connection& c) {
    ObjectSet present;
    auto st = c.prepare("SELECT type, name FROM sqlite_master");
    while (st.step()) present.emplace(st.get<std::string>("type"), st.get<std::string>("name"));
    return present;
}

// Whether a "CREATE ... IF NOT EXISTS" statement would make something: not when an object of its kind and
// name is among `present`, where it does nothing. Each statement is a transaction of its own, with its
// locking and file checks, and a store that is up to date skips them all on every open. A statement of
// another form always runs.
bool creates_missing_object(const ObjectSet& present, std::string_view sql) {
    auto object = created_object(sql);
    return !object || !present.contains(*object);
}

std::optional<std::string> meta_value(Connection& c, std::string_view query) {
    auto st = c.prepare(query);
    if (!st.step()) return std::nullopt;
    return st.get<std::string>("value");
}

void exec_with_context(Connection& c, std::string_view sql, std::string_view context) {
    try {
        c.exec(sql);
    } catch (...) {
        throw current_exception_as_error().with_context(std::string(context) + std::string(sql));
    }
}

std::string quote_identifier(std::string_view name) {
    std::string out = "\"";
    for (char ch : name) {
        if (ch == '"') out += '"';
        out += ch;
    }
    return out + "\"";
}

bool legacy_layout_present(Connection& c) {
    if (!table_exists(c, "accounts")) return false;
    if (column_names(c, "accounts").contains("data")) return false;
    if (!table_exists(c, "messages")) return false;
    return column_names(c, "messages").contains("accountId");
}

// Step 1: moves an older desktop profile aside under "legacy_" names. Returns true when it did.
bool prepare_legacy_desktop_profile(db::Pool& pool) {
    auto lease = pool.acquire();
    Connection& c = *lease;
    if (!legacy_layout_present(c)) return false;
    // Immediate: the existence checks and the renames must see one state of the database; a second
    // process that renamed first leaves nothing to do here.
    Transaction tx(c, Transaction::Kind::Immediate);
    if (!legacy_layout_present(c)) return false;
    for (std::string_view sql : {"DROP TRIGGER IF EXISTS messages_ai", "DROP TRIGGER IF EXISTS messages_ad",
                                 "DROP TRIGGER IF EXISTS messages_au", "DROP TABLE IF EXISTS messages_fts",
                                 "DROP TABLE IF EXISTS message_search"})
        c.exec(sql);
    // A rename re-checks every trigger and view of the schema, and the old profile's may still name the
    // tables just dropped; none of them is of use once the tables are moved aside.
    std::vector<std::pair<std::string, std::string>> leftovers;
    {
        auto st = c.prepare("SELECT type, name FROM sqlite_master WHERE type IN ('trigger', 'view')");
        while (st.step()) leftovers.emplace_back(st.get<std::string>("type"), st.get<std::string>("name"));
    }
    for (const auto& [type, name] : leftovers)
        c.exec((type == "view" ? "DROP VIEW IF EXISTS " : "DROP TRIGGER IF EXISTS ") + quote_identifier(name));
    for (std::string_view name : kLegacyTables)
        if (table_exists(c, name))
            c.exec("ALTER TABLE " + std::string(name) + " RENAME TO legacy_" + std::string(name));
    tx.commit();
    return true;
}

// Whether some table holds rows of an account id that has no account. The distinct ids are walked
// by seeks on the indexes that lead with account_id, so a large store is not scanned on every open.
bool has_orphaned_account_rows(Connection& c) {
    std::set<std::string, std::less<>> accounts;
    {
        auto st = c.prepare("SELECT id FROM accounts");
        while (st.step()) accounts.insert(st.get<std::string>("id"));
    }
    for (std::string_view table : kAccountOwnedTables) {
        const std::string t(table);
        // NULL sorts first, so the first seek also finds a row without an account id.
        auto first = c.prepare("SELECT account_id FROM " + t + " ORDER BY account_id LIMIT 1");
        if (!first.step()) continue;
        if (first.is_null(0)) return true;
        std::string id = first.get<std::string>("account_id");
        auto next = c.prepare("SELECT account_id FROM " + t + " WHERE account_id > ? ORDER BY account_id LIMIT 1");
        while (true) {
            if (!accounts.contains(id)) return true;
            next.reset();
            next.bind(1, id);
            if (!next.step()) break;
            id = next.get<std::string>("account_id");
        }
    }
    return false;
}

// Step 8: tombstones every account id that still has rows but no account, then deletes those rows.
void cleanup_orphaned_account_state(db::Pool& pool) {
    auto lease = pool.acquire();
    Connection& c = *lease;
    if (!has_orphaned_account_rows(c)) return;
    Transaction tx(c, Transaction::Kind::Immediate);
    std::string inner;
    for (std::string_view table : kAccountOwnedTables) {
        if (!inner.empty()) inner += " UNION ";
        inner += "SELECT account_id FROM " + std::string(table);
    }
    c.prepare_uncached("INSERT OR IGNORE INTO deleted_account_tombstones(account_id, deleted_at) SELECT "
                       "orphan.account_id, ? FROM (" +
                       inner + ") AS orphan WHERE NOT EXISTS (SELECT 1 FROM accounts WHERE id = orphan.account_id)")
        .bind(1, format_store_time(now_utc()))
        .run();
    for (std::string_view table : {"starred_attachment_metadata", "starred_message_bodies", "attachments"})
        c.exec("DELETE FROM " + std::string(table) +
               " WHERE message_id IN (SELECT id FROM messages WHERE NOT EXISTS (SELECT 1 FROM accounts WHERE "
               "accounts.id = messages.account_id))");
    for (std::string_view table : kAccountOwnedTables) {
        std::string t(table);
        c.exec("DELETE FROM " + t + " WHERE NOT EXISTS (SELECT 1 FROM accounts WHERE accounts.id = " + t +
               ".account_id)");
    }
    tx.commit();
}

// Step 16.
void initialize_classification_policy(db::Pool& pool) {
    pool.acquire()
        ->prepare("INSERT OR IGNORE INTO app_meta(key, value) VALUES ('classification_policy_version', ?)")
        .bind(1, kClassificationPolicyVersion)
        .run();
}

// Step 17: attachment rows and cached bodies made before presentation version 3 are dropped once.
void migrate_attachment_presentation_metadata(db::Pool& pool) {
    auto lease = pool.acquire();
    Connection& c = *lease;
    for (std::string_view table : {"attachments", "starred_attachment_metadata"})
        add_column_if_missing(c, column_names(c, table), table, "presentation", "TEXT NOT NULL DEFAULT 'unknown'");
    add_column_if_missing(c, column_names(c, "starred_message_bodies"), "starred_message_bodies",
                          "attachment_presentation_version", "INTEGER NOT NULL DEFAULT 0");
    if (meta_value(c, "SELECT value FROM app_meta WHERE key = 'attachment_presentation_cache_version'") ==
        kAttachmentPresentationVersion)
        return;
    Transaction tx(c, Transaction::Kind::Immediate);
    c.exec("DELETE FROM attachments");
    c.exec("DELETE FROM starred_attachment_metadata");
    c.exec("DELETE FROM message_content_cache");
    c.exec("UPDATE messages SET has_attachments = 0");
    c.prepare("INSERT INTO app_meta(key, value) VALUES ('attachment_presentation_cache_version', ?) "
              "ON CONFLICT(key) DO UPDATE SET value = excluded.value")
        .bind(1, kAttachmentPresentationVersion)
        .run();
    tx.commit();
}

// Step 20: the addresses each account has sent mail to, read once from the stored Sent mail.
void migrate_sent_correspondents(db::Pool& pool) {
    {
        auto lease = pool.acquire();
        if (meta_value(*lease, "SELECT value FROM app_meta WHERE key = 'sent_correspondents_version'") ==
            kSentCorrespondentsVersion)
            return;
    }
    std::set<std::pair<std::string, std::string>> pairs;
    {
        auto lease = pool.acquire();
        auto st = lease->prepare("SELECT account_id, to_addresses, cc_addresses, bcc_addresses FROM messages "
                                 "WHERE mailbox = 'Sent' OR mailbox LIKE 'Sent::%'");
        while (st.step()) {
            auto account_id = st.get<std::string>("account_id");
            for (const char* column : {"to_addresses", "cc_addresses", "bcc_addresses"})
                for (const auto& address : storage_detail::stored_header_mailboxes(st.get<std::string>(column)))
                    pairs.emplace(account_id, text::unicode_lowercase(address, text::InvalidUtf8::repair));
        }
    }
    auto lease = pool.acquire();
    Connection& c = *lease;
    Transaction tx(c, Transaction::Kind::Immediate);
    for (const auto& [account_id, address] : pairs)
        c.prepare("INSERT OR IGNORE INTO sent_correspondents(account_id, address) VALUES (?, ?)")
            .bind_all(account_id, address)
            .run();
    c.exec("INSERT INTO app_meta(key, value) VALUES ('sent_correspondents_version', '1') "
           "ON CONFLICT(key) DO UPDATE SET value = excluded.value");
    tx.commit();
}

// Subjects and names stored before encoded words were decoded one by one lost every word after a padded
// base64 word. Nothing stored tells which rows did, so every row's header fields are read again by the
// next syncs (newest first), through the rescan that recipient headers already use.
void schedule_header_text_rescan(db::Pool& pool) {
    auto lease = pool.acquire();
    Connection& c = *lease;
    if (meta_value(c, "SELECT value FROM app_meta WHERE key = 'header_text_version'") == kHeaderTextVersion) return;
    Transaction tx(c, Transaction::Kind::Immediate);
    c.exec("UPDATE messages SET recipient_headers_scanned = 0 WHERE recipient_headers_scanned != 0");
    c.prepare("INSERT INTO app_meta(key, value) VALUES ('header_text_version', ?) "
              "ON CONFLICT(key) DO UPDATE SET value = excluded.value")
        .bind(1, kHeaderTextVersion)
        .run();
    tx.commit();
}

// Step 21: the catalogue keeps no bodies; the full-text index moves from body_text to snippet.
void migrate_to_metadata_catalogue(db::Pool& pool) {
    auto lease = pool.acquire();
    Connection& c = *lease;
    if (meta_value(c, "SELECT value FROM app_meta WHERE key = 'catalogue_schema'") == kCatalogSchemaVersion) return;
    constexpr std::string_view kContext = "catalogue migration statement failed: ";
    {
        Transaction tx(c, Transaction::Kind::Immediate);
        for (std::string_view sql : {"DROP TRIGGER IF EXISTS messages_ai", "DROP TRIGGER IF EXISTS messages_ad",
                                     "DROP TRIGGER IF EXISTS messages_au", "DROP TABLE IF EXISTS messages_fts",
                                     "UPDATE messages SET body_text = '', body_html = NULL", "DELETE FROM attachments"})
            exec_with_context(c, sql, kContext);
        exec_with_context(c, schema::kFinalFullTextTable, kContext);
        for (std::string_view sql : schema::kFinalFullTextTriggers) exec_with_context(c, sql, kContext);
        exec_with_context(c, "INSERT INTO messages_fts(messages_fts) VALUES ('rebuild')", kContext);
        tx.commit();
    }
    c.exec("VACUUM");
    c.exec("INSERT INTO app_meta(key, value) VALUES ('catalogue_schema', '1') "
           "ON CONFLICT(key) DO UPDATE SET value=excluded.value");
}

// Stores made before the update trigger named its columns re-indexed every row's unchanged text on each
// flag or thread-key update; the trigger is replaced, which leaves the index as it is.
void narrow_full_text_update_trigger(db::Pool& pool) {
    auto lease = pool.acquire();
    Connection& c = *lease;
    const std::string_view wanted = schema::kFinalFullTextTriggers[2];
    auto current =
        meta_value(c, "SELECT sql AS value FROM sqlite_master WHERE type = 'trigger' AND name = 'messages_au'");
    if (current == wanted) return;
    Transaction tx(c, Transaction::Kind::Immediate);
    exec_with_context(c, "DROP TRIGGER IF EXISTS messages_au", "full-text trigger migration failed: ");
    exec_with_context(c, wanted, "full-text trigger migration failed: ");
    tx.commit();
}

// The text SQLite keeps for an object made by a "CREATE INDEX IF NOT EXISTS" statement.
std::string stored_index_sql(std::string_view create) {
    constexpr std::string_view kGuard = "CREATE INDEX IF NOT EXISTS ";
    return "CREATE INDEX " + std::string(create.substr(kGuard.size()));
}

// Indexes whose form changed since a store was made, which "IF NOT EXISTS" leaves as they are: each is made
// again in its current form, and the retired ones are dropped. Queries see the same rows either way.
void update_index_forms(db::Pool& pool) {
    auto lease = pool.acquire();
    Connection& c = *lease;
    const std::array<std::string_view, 3> reshaped = {schema::kRecipientHeaderBackfillIndex,
                                                      schema::kThreadingIndexes[1], schema::kThreadingIndexes[4]};
    auto stale = [&] {
        std::map<std::string, std::string, std::less<>> stored;
        auto st = c.prepare("SELECT name, sql FROM sqlite_master WHERE type = 'index' AND sql IS NOT NULL");
        while (st.step()) stored.emplace(st.get<std::string>("name"), st.get<std::string>("sql"));
        std::vector<std::pair<std::string, std::string_view>> out;  // name, and its statement when reshaped
        for (std::string_view name : schema::kRetiredIndexes)
            if (stored.contains(name)) out.emplace_back(std::string(name), std::string_view{});
        for (std::string_view sql : reshaped) {
            const auto name = created_object(sql)->second;
            auto it = stored.find(name);
            if (it != stored.end() && it->second != stored_index_sql(sql)) out.emplace_back(name, sql);
        }
        return out;
    };
    if (stale().empty()) return;
    Transaction tx(c, Transaction::Kind::Immediate);
    for (const auto& [name, sql] : stale()) {
        exec_with_context(c, "DROP INDEX IF EXISTS " + quote_identifier(name), "index migration failed: ");
        if (!sql.empty()) exec_with_context(c, sql, "index migration failed: ");
    }
    tx.commit();
}

std::vector<std::string> accounts_with_messages(db::Pool& pool) {
    std::vector<std::string> ids;
    auto lease = pool.acquire();
    auto st = lease->prepare("SELECT DISTINCT account_id FROM messages");
    while (st.step()) ids.push_back(st.get<std::string>("account_id"));
    return ids;
}

// The layout a complete run of the steps below leaves is recorded in the database header's user version: a
// digest of the steps' revision and of the schema cookie, which SQLite moves on every change to the layout
// (by any process or program). While both are the same, every object and column the steps make is there.
std::int64_t layout_marker(std::int64_t schema_cookie) {
    std::uint32_t hash = 2166136261u;  // FNV-1a
    auto mix = [&](std::string_view text) {
        for (unsigned char ch : text) {
            hash ^= ch;
            hash *= 16777619u;
        }
    };
    mix(storage::kStoreLayoutRevision);
    mix(":");
    mix(std::to_string(schema_cookie));
    // Positive, and never 0: the user version of a database no run has marked.
    return static_cast<std::int64_t>((hash & 0x7fffffffu) | 1u);
}

std::int64_t schema_cookie(Connection& c) { return c.query_int64("PRAGMA schema_version").value_or(0); }

bool exists(Connection& c, std::string_view sql, std::optional<std::string> value = std::nullopt) {
    auto st = c.prepare(sql);
    if (value) st.bind(1, *value);
    st.step();
    return st.get<bool>(0);
}

// Whether no step below has anything to do: the recorded layout is the one this revision leaves and no step
// that depends on the rows or markers has work. One read transaction (one view of the store) and no write
// lock, so a store opens while another process writes to it.
bool nothing_to_migrate(db::Pool& pool) {
    auto lease = pool.acquire();
    Connection& c = *lease;
    Transaction read(c);
    if (c.query_int64("PRAGMA user_version") != layout_marker(schema_cookie(c))) return false;
    std::map<std::string, std::string, std::less<>> meta;
    {
        auto st = c.prepare("SELECT key, value FROM app_meta WHERE key IN ('classification_policy_version', "
                            "'attachment_presentation_cache_version', 'sent_correspondents_version', "
                            "'catalogue_schema', 'header_text_version')");
        while (st.step()) meta.emplace(st.get<std::string>("key"), st.get<std::string>("value"));
    }
    auto meta_is = [&](std::string_view key, std::string_view value) {
        auto it = meta.find(key);
        return it != meta.end() && it->second == value;
    };
    const bool pending = !meta.contains(std::string_view("classification_policy_version")) ||
                         !meta_is("attachment_presentation_cache_version", kAttachmentPresentationVersion) ||
                         !meta_is("sent_correspondents_version", kSentCorrespondentsVersion) ||
                         !meta_is("catalogue_schema", kCatalogSchemaVersion) ||
                         !meta_is("header_text_version", kHeaderTextVersion) ||
                         exists(c, "SELECT EXISTS(SELECT 1 FROM message_content_fetches WHERE claimed_at <= ?)",
                                stale_claim_cutoff()) ||
                         exists(c, "SELECT EXISTS(SELECT 1 FROM mailbox_sync_state WHERE " +
                                       std::string(kHighestUidBackfillRows) + ")") ||
                         exists(c, "SELECT EXISTS(SELECT 1 FROM messages WHERE thread_id IS NULL)") ||
                         has_orphaned_account_rows(c) || legacy::legacy_profile_pending(c);
    read.commit();
    return !pending;
}

// Records the layout a complete run left; written only when the record differs.
void record_layout(db::Pool& pool) {
    auto lease = pool.acquire();
    Connection& c = *lease;
    if (c.query_int64("PRAGMA user_version") == layout_marker(schema_cookie(c))) return;
    // The cookie and the record in one transaction: a change to the layout in between is not recorded as seen.
    Transaction tx(c, Transaction::Kind::Immediate);
    c.exec("PRAGMA user_version = " + std::to_string(layout_marker(schema_cookie(c))));
    tx.commit();
}

}  // namespace

void Store::migrate() const {
    db::Pool& pool = *pool_;

    if (nothing_to_migrate(pool)) return;

    const bool legacy_renamed = prepare_legacy_desktop_profile(pool);

    bool sync_state_existed;
    bool threading_columns_missing;
    {
        auto lease = pool.acquire();
        Connection& c = *lease;

        sync_state_existed = table_exists(c, "mailbox_sync_state");

        // Read once: no statement below makes an object another one names.
        const ObjectSet present = present_objects(c);
        for (std::string_view sql : schema::kCreationList)
            if (creates_missing_object(present, sql)) exec_with_context(c, sql, "storage migration statement failed: ");

        add_column_if_missing(c, column_names(c, "message_content_fetches"), "message_content_fetches", "claim_owner",
                              "TEXT NOT NULL DEFAULT ''");

        auto catalog_columns = column_names(c, "mailbox_catalog_state");
        add_column_if_missing(c, catalog_columns, "mailbox_catalog_state", "uid_next", "INTEGER");
        add_column_if_missing(c, catalog_columns, "mailbox_catalog_state", "highest_modseq", "TEXT");

        // Claims of processes that died; no claim of this process exists yet.
        c.prepare("DELETE FROM message_content_fetches WHERE claimed_at <= ?").bind(1, stale_claim_cutoff()).run();

        for (std::string_view sql : schema::kAccountDeletionGuards)
            if (creates_missing_object(present, sql))
                exec_with_context(c, sql, "account deletion guard migration failed: ");
    }

    cleanup_orphaned_account_state(pool);

    {
        auto lease = pool.acquire();
        Connection& c = *lease;

        // One reading serves every addition to messages below, and one every index.
        const auto message_columns = column_names(c, "messages");
        const ObjectSet present = present_objects(c);
        auto create_index = [&](std::string_view sql) {
            if (creates_missing_object(present, sql)) c.exec(sql);
        };
        threading_columns_missing = !message_columns.contains("in_reply_to") ||
                                    !message_columns.contains("reference_ids") ||
                                    !message_columns.contains("thread_id");
        auto add_message_column = [&](std::string_view column, std::string_view definition) {
            add_column_if_missing(c, message_columns, "messages", column, definition);
        };
        add_message_column("body_html", "TEXT");
        add_message_column("content_state", "TEXT NOT NULL DEFAULT 'complete'");
        // Every sync asks for these rows; without the index that is a full scan of the mailbox's rows.
        create_index(schema::kEncodedSnippetBacklogIndex);

        add_column_if_missing(c, column_names(c, "mail_rebuild_jobs"), "mail_rebuild_jobs", "reset_before_sync",
                              "INTEGER NOT NULL DEFAULT 0");

        for (std::string_view column : {"cc_addresses", "bcc_addresses", "reply_to_addresses"})
            add_message_column(column, "TEXT NOT NULL DEFAULT ''");

        add_message_column("recipient_headers_scanned", "INTEGER NOT NULL DEFAULT 0");
        create_index(schema::kRecipientHeaderBackfillIndex);

        auto sync_columns = column_names(c, "mailbox_sync_state");
        add_column_if_missing(c, sync_columns, "mailbox_sync_state", "highest_uid", "INTEGER");
        add_column_if_missing(c, sync_columns, "mailbox_sync_state", "uid_validity", "INTEGER");
        c.exec("UPDATE mailbox_sync_state SET highest_uid = (SELECT MAX(uid) FROM messages WHERE messages.account_id "
               "= mailbox_sync_state.account_id AND messages.mailbox = mailbox_sync_state.mailbox) WHERE " +
               std::string(kHighestUidBackfillRows));

        add_message_column("in_reply_to", "TEXT");
        add_message_column("reference_ids", "TEXT");
        add_message_column("thread_id", "TEXT");
        c.exec("UPDATE messages SET thread_id = id WHERE thread_id IS NULL");

        add_message_column("threading_scanned", "INTEGER NOT NULL DEFAULT 0");
        // The threads' representative index carries the category.
        add_message_column("category", "TEXT");
        for (std::string_view sql : schema::kThreadingIndexes) create_index(sql);
        create_index(schema::kSearchOrderIndex);
        add_message_column("unsubscribe_kind", "TEXT");
        add_message_column("unsubscribe_url", "TEXT");
        add_message_column("unsubscribe_scanned", "INTEGER NOT NULL DEFAULT 0");
        add_message_column("classification_confidence", "REAL");
        add_message_column("classification_source", "TEXT");
        add_message_column("classification_signals", "TEXT NOT NULL DEFAULT ''");
    }

    initialize_classification_policy(pool);
    migrate_attachment_presentation_metadata(pool);

    if (!sync_state_existed)
        pool.acquire()
            ->prepare("INSERT OR IGNORE INTO mailbox_sync_state(account_id, mailbox, initialized_at) SELECT id, "
                      "'INBOX', ? FROM accounts")
            .bind(1, format_store_time(now_utc()))
            .run();

    migration::import_legacy_profile(*this, legacy_renamed);

    migrate_sent_correspondents(pool);
    migrate_to_metadata_catalogue(pool);
    schedule_header_text_rescan(pool);
    narrow_full_text_update_trigger(pool);
    update_index_forms(pool);

    if (threading_columns_missing)
        for (const auto& account_id : accounts_with_messages(pool))
            migration::rebuild_threads_after_upgrade(*this, account_id);

    record_layout(pool);
}

}  // namespace pelso
