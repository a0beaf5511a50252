// Which keys of a special family have anything stored: the test the synchronisation makes before it
// prunes a family, since pruning rebuilds every thread of the account.

#include "pelso/storage/store.hpp"
#include "support/temp_dir.hpp"
#include "storage/store_internal.hpp"

#include <gtest/gtest.h>

using namespace pelso;

namespace {

TEST(FamilyKeys, EveryTableCountsAndOnlyTheFamilysKeysAreListed) {
    test::TempDir dir("pelso-family-keys");
    auto store = Store::open(dir.path() / "pelso.db");
    const auto account = Uuid::new_v4(), other = Uuid::new_v4();
    for (const auto& id : {account, other})
        store_pool(store).acquire()->exec("INSERT INTO accounts(id, email, data, created_at) VALUES ('" + id.to_string() +
                                     "', '" + id.to_string() + "@example.com', '{}', '2024-01-01T00:00:00+00:00')");
    auto row = [&](const Uuid& acc, const std::string& mailbox, std::uint32_t uid) {
        MailSummary m;
        m.id = stable_message_id(acc, mailbox, uid);
        m.account_id = acc.to_string();
        m.mailbox = mailbox;
        m.uid = uid;
        m.thread_id = m.id;
        m.content_state = "headers_only";
        store.upsert_catalog_messages({m});
    };
    for (std::uint32_t uid = 1; uid <= 5; ++uid) row(account, "Archive", uid);
    row(account, "Archive::2019", 1);
    row(account, "Archive::2020", 1);
    row(account, "ArchiveOld", 1);   // another key, not of the family
    row(account, "Archive:one", 1);  // one colon: not of the family either
    row(account, "Trash", 1);
    row(other, "Archive::Other", 1);
    store.record_mailbox_sync_failure(account, "Archive::Failures", 3, "metadata", "boom");
    store.save_mailbox_catalog_state(account, "Archive::State", "State", 1, 0, false);

    EXPECT_EQ(store.stored_mailbox_family_keys(account, "Archive"),
              (std::set<std::string>{"Archive", "Archive::2019", "Archive::2020", "Archive::Failures",
                                     "Archive::State"}));
    EXPECT_EQ(store.stored_mailbox_family_keys(account, "Trash"), (std::set<std::string>{"Trash"}));
    EXPECT_TRUE(store.stored_mailbox_family_keys(account, "Spam").empty());
}

}  // namespace
