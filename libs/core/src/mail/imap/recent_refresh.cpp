/*
 * Helpers for refreshing recent mail: they keep only the main mailbox families, format the date
 * for a UID SEARCH SINCE command, order UIDs largest first, and share a UID budget across
 * mailboxes in round-robin passes.
 */
#include "pelso/mail/imap/recent_refresh.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>

namespace pelso::imap {

std::vector<MailboxPlan> refresh_main_mailbox_plans(std::vector<MailboxPlan> plans) {
    std::erase_if(plans, [](const MailboxPlan& p) {
        return p.family != "INBOX" && p.family != "Sent" && p.family != "Archive";
    });
    return plans;
}

std::string imap_since_date(Timestamp instant) {
    static constexpr std::array<const char*, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    // The instant is floored to its day. Output is a two-digit day, an English three-letter month
    // and a four-digit year, joined by hyphens.
    std::chrono::year_month_day day{std::chrono::floor<std::chrono::days>(instant)};
    char out[16];
    std::snprintf(out, sizeof out, "%02u-%s-%04d", static_cast<unsigned>(day.day()),
                  kMonths[static_cast<unsigned>(day.month()) - 1], static_cast<int>(day.year()));
    return out;
}

std::string recent_uid_search_command(std::string_view date) { return "UID SEARCH SINCE " + std::string(date); }

std::vector<std::uint32_t> recent_uids_newest_first(std::vector<std::uint32_t> uids) {
    // Sorting descending puts duplicates next to each other, which std::unique needs in order to
    // remove them.
    std::sort(uids.begin(), uids.end(), std::greater<>());
    uids.erase(std::unique(uids.begin(), uids.end()), uids.end());
    return uids;
}

// Each pass hands one UID to every entry that still has candidates, in order, taken from the front
// of candidate_uids. Budget 5 with 3 and 1 candidates gives 3 and 1, and the last unit stays
// unused because a pass that gives nothing stops the loop.
void allocate_recent_refresh_uids(std::vector<RecentRefreshWork>& work, std::uint32_t budget) {
    for (auto& w : work) w.selected_uids.clear();
    while (budget > 0) {
        bool given = false;
        for (auto& w : work) {
            if (budget == 0) break;
            if (w.selected_uids.size() == w.candidate_uids.size()) continue;
            w.selected_uids.push_back(w.candidate_uids[w.selected_uids.size()]);
            --budget;
            given = true;
        }
        if (!given) break;
    }
}

}  // namespace pelso::imap
