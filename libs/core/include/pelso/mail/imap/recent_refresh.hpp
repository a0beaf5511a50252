#pragma once

// The planning of the recent refresh, which re-reads the newest messages of an account's main mailboxes
// within a fixed message budget: which mailboxes take part, the search window's date, the search
// command, and the fair sharing of the budget. Pure functions.

#include "pelso/mail/imap/mailboxes.hpp"
#include "pelso/storage/catalog_state.hpp"
#include "pelso/support/time.hpp"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace pelso::imap {

// One mailbox of one refresh.
struct RecentRefreshWork {
    RecentRefreshWork() = default;
    MailboxCatalogState catalog_state;
    MailboxPlan plan;
    std::vector<std::uint32_t> candidate_uids;  // the search window's UIDs, newest first, no repeats
    std::vector<std::uint32_t> selected_uids;   // a prefix of candidate_uids given from the budget
    std::uint32_t uid_validity = 0;             // as SELECT reported it
};

// The plans of the INBOX, Sent and Archive families, in the order given.
std::vector<MailboxPlan> refresh_main_mailbox_plans(std::vector<MailboxPlan> plans);
// The UTC calendar date of `instant` as SEARCH takes it: "05-Mar-2024".
std::string imap_since_date(Timestamp instant);
// "UID SEARCH SINCE {date}".
std::string recent_uid_search_command(std::string_view date);
// Highest first, repeats removed.
std::vector<std::uint32_t> recent_uids_newest_first(std::vector<std::uint32_t> uids);
// Round-robin over the mailboxes in order, one newest remaining UID each per round, until the budget is
// spent or every candidate is given.
void allocate_recent_refresh_uids(std::vector<RecentRefreshWork>& work, std::uint32_t budget);

}  // namespace pelso::imap
