// The recent refresh's planning: the families that take part, the SINCE date, the newest-first order and
// the round-robin sharing of the budget.

#include "pelso/mail/imap/recent_refresh.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

using namespace pelso;
using namespace pelso::imap;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

namespace {

std::vector<RecentRefreshWork> work_with(std::vector<std::size_t> candidate_counts) {
    std::vector<RecentRefreshWork> work;
    for (std::size_t count : candidate_counts) {
        RecentRefreshWork w;
        for (std::size_t i = 0; i < count; ++i) w.candidate_uids.push_back(static_cast<std::uint32_t>(100 - i));
        w.selected_uids = {1};  // whatever was there before is replaced
        work.push_back(std::move(w));
    }
    return work;
}

TEST(RecentRefresh, BudgetIsSharedRoundRobinNewestFirst) {
    auto work = work_with({5, 1, 0});
    allocate_recent_refresh_uids(work, 4);
    EXPECT_THAT(work[0].selected_uids, ElementsAre(100, 99, 98));
    EXPECT_THAT(work[1].selected_uids, ElementsAre(100));
    EXPECT_THAT(work[2].selected_uids, IsEmpty());

    work = work_with({10, 10});
    allocate_recent_refresh_uids(work, 2);
    EXPECT_THAT(work[0].selected_uids, ElementsAre(100));
    EXPECT_THAT(work[1].selected_uids, ElementsAre(100));

    work = work_with({10, 10});
    allocate_recent_refresh_uids(work, 3);
    EXPECT_EQ(work[0].selected_uids.size(), 2u);
    EXPECT_EQ(work[1].selected_uids.size(), 1u);

    work = work_with({7, 5});
    allocate_recent_refresh_uids(work, 300);
    EXPECT_EQ(work[0].selected_uids, work[0].candidate_uids);
    EXPECT_EQ(work[1].selected_uids, work[1].candidate_uids);

    work = work_with({3});
    allocate_recent_refresh_uids(work, 0);
    EXPECT_THAT(work[0].selected_uids, IsEmpty());
    std::vector<RecentRefreshWork> none;
    allocate_recent_refresh_uids(none, 10);
}

TEST(RecentRefresh, DatesCommandsOrderAndFamilies) {
    using namespace std::chrono;
    EXPECT_EQ(imap_since_date(sys_days{year{2024} / March / 5} + hours(23) + minutes(59) + seconds(59)),
              "05-Mar-2024");
    EXPECT_EQ(imap_since_date(sys_days{year{2025} / January / 31}), "31-Jan-2025");
    EXPECT_EQ(imap_since_date(sys_days{year{1999} / December / 1}), "01-Dec-1999");
    EXPECT_EQ(recent_uid_search_command("05-Mar-2024"), "UID SEARCH SINCE 05-Mar-2024");
    EXPECT_THAT(recent_uids_newest_first({7, 9, 9, 3}), ElementsAre(9, 7, 3));

    std::vector<MailboxPlan> plans;
    for (std::string family : {"INBOX", "Sent", "Drafts", "Archive", "Spam", "Trash", "Other"})
        plans.emplace_back(family + "-box", family);
    MailboxPlan extra("Sent Items", "Sent");
    extra.mailbox = "Sent::Sent Items";
    plans.push_back(extra);
    std::vector<std::string> kept;
    for (const auto& p : refresh_main_mailbox_plans(plans)) kept.push_back(p.mailbox);
    EXPECT_THAT(kept, ElementsAre("INBOX", "Sent", "Archive", "Sent::Sent Items"));
}

}  // namespace
