/*
 * Provides a test base, StoreTest, that owns a temporary directory and a store opened on a file
 * inside it, plus free functions that write accounts and full message rows. add_account_to stamps
 * accounts with the current time. insert_message stores every message as complete and returns an
 * id formed from account, mailbox and UID. exec, count and text run raw SQL on a pooled
 * connection, one acquisition per call.
 */
#include "fixture.hpp"

namespace pelso::test {

namespace {
// Colons in the mailbox become underscores, so the id always splits into three colon-separated
// parts: mailbox "a:b" with UID 7 gives "<account>:a_b:7".
std::string local_id(const Uuid& account, const std::string& mailbox, std::int64_t uid) {
    std::string box = mailbox;
    for (char& c : box)
        if (c == ':') c = '_';
    return account.to_string() + ":" + box + ":" + std::to_string(uid);
}
}  // namespace

StoreTest::StoreTest()
    : dir_("pelso-mailstore2"), db_path_(dir_.path() / "pelso.db"), store_(Store::open(db_path_)) {}

Uuid StoreTest::add_account() { return add_account_to(store_); }

std::string StoreTest::insert(const Uuid& account, const Msg& msg) { return insert_message(store_, account, msg); }

void StoreTest::exec(const std::string& sql) {
    auto conn = store_.pool().acquire();
    conn->exec(sql);
}

std::int64_t StoreTest::count(const std::string& sql) {
    auto conn = store_.pool().acquire();
    // A query that yields no value gives -1, so it is not confused with a real count of zero.
    return conn->query_int64(sql).value_or(-1);
}

std::optional<std::string> StoreTest::text(const std::string& sql) {
    auto conn = store_.pool().acquire();
    return conn->query_text(sql);
}

Uuid add_account_to(Store& store) {
    Uuid id = Uuid::new_v4();
    auto conn = store.pool().acquire();
    // created_at is the current time, so it differs between runs.
    conn->prepare("INSERT INTO accounts(id, email, data, created_at) VALUES (?, ?, '{}', ?)")
        .bind_all(id.to_string(), id.to_string() + "@example.com", format_store_time(now_utc()))
        .run();
    return id;
}

std::string insert_message(Store& store, const Uuid& account, const Msg& m) {
    std::string id = local_id(account, m.mailbox, m.uid);
    auto conn = store.pool().acquire();
    conn->prepare(
            "INSERT INTO messages(id, account_id, mailbox, uid, message_id, in_reply_to, reference_ids, thread_id, "
            "subject, from_name, from_address, to_addresses, received_at, snippet, body_text, is_read, is_flagged, "
            "has_attachments, category, classification_signals, recipient_headers_scanned, content_state) "
            "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, 'complete')")
        .bind_all(id, account.to_string(), m.mailbox, m.uid, m.message_id, m.in_reply_to, m.reference_ids,
                  m.thread_id.empty() ? id : m.thread_id, m.subject, m.from_name, m.from_address, m.to_addresses,
                  format_store_time(m.received_at), m.snippet, m.body_text, m.is_read, m.is_flagged,
                  m.has_attachments, m.category, m.classification_signals, m.recipient_headers_scanned)
        .run();
    return id;
}

// Counts back from the current clock, so the result moves with each run.
Timestamp days_ago(int days) { return now_utc() - std::chrono::days(days); }

// Builds a UTC time from midnight of the given day plus hours and minutes, with no seconds part.
Timestamp at(int year, unsigned month, unsigned day, int hour, int minute) {
    return std::chrono::sys_days{std::chrono::year{year} / month / day} + std::chrono::hours(hour) +
           std::chrono::minutes(minute);
}

}  // namespace pelso::test
