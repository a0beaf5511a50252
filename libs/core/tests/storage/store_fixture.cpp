/*
 * Sets up and feeds the test store. The constructor opens a store in the fixture's temp directory
 * and gives the fixture's own account an `accounts` row. Each helper takes a short-lived lease
 * from the store's pool. `persist` runs the store's own persistence inside an immediate
 * transaction that it commits. `exec` and `insert_message` write rows straight into the tables.
 * `record_for` builds header-only summaries whose fields all come from the UID, and `local_id`
 * builds the ids of inserted rows from the account, the mailbox and the UID.
 */
#include "store_fixture.hpp"

namespace pelso::test {

using namespace std::chrono;

namespace {
// Builds "<account>:<mailbox>:<uid>" with each ':' in the mailbox turned into '_', so the mailbox
// adds no separator of its own. Mailbox "a:b" with UID 3 gives "<account>:a_b:3".
std::string local_id(const Uuid& account, const std::string& mailbox, std::int64_t uid) {
    std::string box = mailbox;
    for (char& c : box)
        if (c == ':') c = '_';
    return account.to_string() + ":" + box + ":" + std::to_string(uid);
}
}  // namespace

StoreFixture::StoreFixture()
    : store(Store::open(dir.path() / "pelso.db")), account(Uuid::new_v4()), account_text(account.to_string()) {
    add_account(account);
}

void StoreFixture::add_account(const Uuid& id) const {
    // The email is the id at example.com, so it differs for each id, and `created_at` is a fixed
    // instant.
    exec("INSERT INTO accounts(id, email, data, created_at) VALUES (?, ?, '{}', '2024-01-01T00:00:00+00:00')",
         id.to_string(), id.to_string() + "@example.com");
}

// Goes through `add_account_to`, which stamps `created_at` with the current time, unlike the
// overload above.
Uuid StoreFixture::add_account() const { return add_account_to(store); }

void StoreFixture::remove_account(const Uuid& id) const {
    // Writes a tombstone for the id, then deletes its accounts row.
    exec("INSERT INTO deleted_account_tombstones(account_id, deleted_at) VALUES (?, '2024-01-02T00:00:00+00:00')",
         id.to_string());
    exec("DELETE FROM accounts WHERE id = ?", id.to_string());
}

MailSummary StoreFixture::record(std::string mailbox, std::uint32_t uid) const {
    return record_for(account, std::move(mailbox), uid);
}

MailSummary StoreFixture::record_for(const Uuid& account_id, std::string mailbox, std::uint32_t uid) const {
    MailSummary m;
    // The id is derived from the account, mailbox and UID, and `thread_id` below reuses it, so
    // each record starts as its own thread.
    m.id = stable_message_id(account_id, mailbox, uid);
    m.account_id = account_id.to_string();
    m.mailbox = std::move(mailbox);
    m.uid = uid;
    m.message_id = "<" + std::to_string(uid) + "." + m.mailbox + "@example.com>";
    m.thread_id = m.id;
    m.subject = "Subject " + std::to_string(uid);
    m.from_name = "Sender";
    m.from_address = "sender@example.com";
    m.to_addresses = "me@example.com";
    // Midnight of 2024-01-01 plus the UID in seconds, so a higher UID is newer: UID 5 gives
    // 00:00:05.
    m.received_at = sys_days{year{2024} / 1 / 1} + seconds{uid};
    m.snippet = "snippet " + std::to_string(uid);
    // Header-only, unlike the "complete" rows that `insert` writes.
    m.content_state = "headers_only";
    return m;
}

bool StoreFixture::persist(const MailSummary& m, MessageFlagPolicy policy) const {
    auto lease = store_pool(store).acquire();
    // An immediate transaction takes the write lock when it begins, and the lease is held until
    // the commit.
    db::Transaction tx(*lease, db::Transaction::Kind::Immediate);
    bool written = persist_message_with_flag_policy(tx, m, policy);
    tx.commit();
    return written;
}

void StoreFixture::tombstone(std::string_view mailbox, std::int64_t uid) const {
    exec("INSERT INTO mailbox_action_tombstones(account_id, mailbox, uid, created_at) VALUES (?, ?, ?, "
         "'2024-01-01T00:00:00+00:00')",
         account_text, mailbox, uid);
}

std::string StoreFixture::insert(const Uuid& account_id, const Msg& msg) const {
    return insert_message(store, account_id, msg);
}

Uuid add_account_to(const Store& store) {
    Uuid id = Uuid::new_v4();
    auto conn = store_pool(store).acquire();
    // Unlike `StoreFixture::add_account(id)`, this stamps `created_at` with the current time.
    conn->prepare("INSERT INTO accounts(id, email, data, created_at) VALUES (?, ?, '{}', ?)")
        .bind_all(id.to_string(), id.to_string() + "@example.com", format_store_time(now_utc()))
        .run();
    return id;
}

std::string insert_message(const Store& store, const Uuid& account, const Msg& m) {
    std::string id = local_id(account, m.mailbox, m.uid);
    auto conn = store_pool(store).acquire();
    // An empty `thread_id` makes the row its own thread, and `content_state` is fixed to
    // 'complete' in the SQL rather than bound.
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

Timestamp days_ago(int days) { return now_utc() - std::chrono::days(days); }

// at(2024, 1, 1, 13, 5) gives 13:05 on that day, built from the system clock's day count plus
// hours and minutes.
Timestamp at(int year, unsigned month, unsigned day, int hour, int minute) {
    return std::chrono::sys_days{std::chrono::year{year} / month / day} + std::chrono::hours(hour) +
           std::chrono::minutes(minute);
}

}  // namespace pelso::test
