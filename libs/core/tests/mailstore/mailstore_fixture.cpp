/*
 * Gives each test a store file in its own temporary directory, with one random account registered
 * at construction. record and record_for build deterministic headers-only summaries from mailbox
 * and UID. persist writes such a summary in an immediate transaction and commits it. The account,
 * removal and action tombstone rows use fixed timestamps, so stored values are the same on every
 * run.
 */
#include "mailstore_fixture.hpp"

namespace pelso::test {

using namespace std::chrono;

// Members start in header order: the directory exists before the store opens its file in it, and
// account_text is taken from the account just drawn.
MailStoreFixture::MailStoreFixture()
    : store(Store::open(dir.path() / "pelso.db")), account(Uuid::new_v4()), account_text(account.to_string()) {
    add_account(account);
}

void MailStoreFixture::add_account(const Uuid& id) const {
    exec("INSERT INTO accounts(id, email, data, created_at) VALUES (?, ?, '{}', '2024-01-01T00:00:00+00:00')",
         id.to_string(), id.to_string() + "@example.com");
}

// The tombstone goes in before the account row is deleted, matching the order account removal
// uses.
void MailStoreFixture::remove_account(const Uuid& id) const {
    exec("INSERT INTO deleted_account_tombstones(account_id, deleted_at) VALUES (?, '2024-01-02T00:00:00+00:00')",
         id.to_string());
    exec("DELETE FROM accounts WHERE id = ?", id.to_string());
}

MailSummary MailStoreFixture::record(std::string mailbox, std::uint32_t uid) const {
    return record_for(account, std::move(mailbox), uid);
}

MailSummary MailStoreFixture::record_for(const Uuid& account_id, std::string mailbox, std::uint32_t uid) const {
    MailSummary m;
    m.id = stable_message_id(account_id, mailbox, uid);
    m.account_id = account_id.to_string();
    m.mailbox = std::move(mailbox);
    m.uid = uid;
    // This reads m.mailbox, not the parameter, because the parameter was moved from on the line
    // above.
    m.message_id = "<" + std::to_string(uid) + "." + m.mailbox + "@example.com>";
    // Using the record's own id as thread id makes each record a thread of its own.
    m.thread_id = m.id;
    m.subject = "Subject " + std::to_string(uid);
    m.from_name = "Sender";
    m.from_address = "sender@example.com";
    m.to_addresses = "me@example.com";
    // The base day plus uid seconds orders records by UID; UID 5 is five seconds after midnight.
    m.received_at = sys_days{year{2024} / 1 / 1} + seconds{uid};
    m.snippet = "snippet " + std::to_string(uid);
    m.content_state = "headers_only";
    return m;
}

bool MailStoreFixture::persist(const MailSummary& m, MessageFlagPolicy policy) const {
    auto lease = store.pool().acquire();
    db::Transaction tx(*lease, db::Transaction::Kind::Immediate);
    bool written = persist_message_with_flag_policy(tx, m, policy);
    // The commit runs whether or not anything was written, and the caller gets the helper's own
    // report.
    tx.commit();
    return written;
}

// Tombstones are written only for the fixture's own account.
void MailStoreFixture::tombstone(std::string_view mailbox, std::int64_t uid) const {
    exec("INSERT INTO mailbox_action_tombstones(account_id, mailbox, uid, created_at) VALUES (?, ?, ?, "
         "'2024-01-01T00:00:00+00:00')",
         account_text, mailbox, uid);
}

}  // namespace pelso::test
