// The durable record of a send: what it keeps, and who may take it over. A record belongs to the process
// that wrote it for as long as that process lives (its lock file beside the database stays locked); a
// record of a process that has ended is taken over by exactly one other.

#include "store_fixture.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace pelso::test {
namespace {

struct OutgoingRecords : ::testing::Test, StoreFixture {
    OutgoingMessage make(std::string id) const {
        OutgoingMessage m;
        m.id = std::move(id);
        m.account_id = account;
        m.state = std::string(kOutgoingPending);
        m.message_id = "abc@localhost";
        m.subject = "Quarterly report";
        m.raw = std::string("Subject: Quarterly report\r\n\r\n\0binary\xff", 38);
        m.created_at = at(2026, 3, 1, 9, 30);
        return m;
    }
    // A record written by another process, named `owner`.
    void insert_foreign(const std::string& id, const std::string& owner) const {
        exec("INSERT INTO outgoing_messages(id, account_id, state, owner, message_id, subject, raw, created_at, "
             "updated_at) VALUES (?, ?, 'delivered', ?, 'x@y', 'foreign', X'00', '2026-03-01T09:00:00Z', "
             "'2026-03-01T09:00:00Z')",
             id, account_text, owner);
    }
    OutgoingMessage stored(const std::string& id) const {
        for (auto& m : store.outgoing_messages())
            if (m.id == id) return m;
        ADD_FAILURE() << "no record " << id;
        return {};
    }
};

TEST_F(OutgoingRecords, KeepTheExactBytesAndFollowTheSendThroughItsStates) {
    const OutgoingMessage written = make("r1");
    store.record_outgoing_message(written);
    OutgoingMessage read = stored("r1");
    EXPECT_EQ(read.raw, written.raw);
    EXPECT_EQ(read.subject, "Quarterly report");
    EXPECT_EQ(read.message_id, "abc@localhost");
    EXPECT_EQ(read.state, kOutgoingPending);
    EXPECT_EQ(read.created_at, written.created_at);
    EXPECT_EQ(read.owner, store.outgoing_owner());

    store.set_outgoing_message_state("r1", kOutgoingSubmitting);
    EXPECT_EQ(stored("r1").state, kOutgoingSubmitting);
    store.set_outgoing_message_state("r1", kOutgoingDelivered);
    EXPECT_EQ(stored("r1").state, kOutgoingDelivered);
    store.delete_outgoing_message("r1");
    EXPECT_TRUE(store.outgoing_messages().empty());
    store.delete_outgoing_message("r1");  // nothing left: no failure
}

TEST_F(OutgoingRecords, ASendInFlightHereIsNeverTakenOverAndAReleasedOneOnlyOnce) {
    store.record_outgoing_message(make("r1"));
    EXPECT_FALSE(store.claim_outgoing_message(stored("r1")));  // its send still runs
    store.release_outgoing_message("r1");
    EXPECT_TRUE(store.claim_outgoing_message(stored("r1")));
    EXPECT_FALSE(store.claim_outgoing_message(stored("r1")));  // the first claim works on it
    store.release_outgoing_message("r1");
    EXPECT_TRUE(store.claim_outgoing_message(stored("r1")));
}

TEST_F(OutgoingRecords, ALiveSendersRecordIsLeftAloneAndAnEndedSendersIsTakenOver) {
    // The other process's lock file, held through a descriptor of its own as that process would.
    const auto lock_path = dir.path() / "outgoing-other-process.lock";
    const int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
    insert_foreign("r-live", "other-process");
    EXPECT_FALSE(store.claim_outgoing_message(stored("r-live")));
    EXPECT_EQ(stored("r-live").owner, "other-process");

    // The process ends (kill -9 included: the kernel drops its lock).
    ::close(fd);
    EXPECT_TRUE(store.claim_outgoing_message(stored("r-live")));
    EXPECT_EQ(stored("r-live").owner, store.outgoing_owner());
    EXPECT_FALSE(std::filesystem::exists(lock_path));

    // A sender whose lock file is gone altogether has ended too.
    insert_foreign("r-gone", "vanished-process");
    EXPECT_TRUE(store.claim_outgoing_message(stored("r-gone")));

    // A claim made with a stale view (another process took the record meanwhile) fails.
    insert_foreign("r-raced", "ended-process");
    OutgoingMessage stale = stored("r-raced");
    exec("UPDATE outgoing_messages SET owner = 'third-process' WHERE id = 'r-raced'");
    EXPECT_FALSE(store.claim_outgoing_message(stale));
    store.release_outgoing_message("r-raced");
}

}  // namespace
}  // namespace pelso::test
