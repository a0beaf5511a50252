/*
 * Decides which messages and mailboxes count when cleaning up a sender's mail, and merges what
 * discovery finds. A sender address is normalized by reading it through the MIME header parser as
 * a one-line From header; it is kept, lowercased, only when it equals the whole input. Mailboxes
 * are judged received by their special-use flags and names, or on Gmail by the labels that
 * sender_cleanup_fetch_fields asks for next to the From field. Candidates seen more than once are
 * merged into the best-ranked one with all their local locators, and
 * sender_trash_remote_identities then lists each remote mailbox once with its UIDVALIDITY.
 */
#include "pelso/mail/imap/sender_cleanup.hpp"

#include "mail/imap/text.hpp"
#include "pelso/mail/imap/mailboxes.hpp"
#include "pelso/mail/imap/response.hpp"
#include "pelso/mail/mime/addresses.hpp"
#include "pelso/mail/mime/parser.hpp"
#include "pelso/storage/conversation.hpp"

#include <algorithm>
#include <map>
#include <span>

namespace pelso::imap {

namespace {

// Upper bound on the trimmed text; anything longer is refused before any parsing.
constexpr std::size_t kMaxSenderAddressBytes = 320;

// Comparison is exact and case-sensitive, so a flag matches only as spelled in `wanted`, which
// callers here give in lowercase.
bool has_any_flag(const std::vector<std::string>& flags, std::initializer_list<std::string_view> wanted) {
    for (const auto& flag : flags)
        for (std::string_view w : wanted)
            if (flag == w) return true;
    return false;
}

// A header block the parser rejects reads as no address instead of an error.
std::optional<std::string> first_from_address(std::string_view header) {
    try {
        return mime::first_parsed_address(mime::parse_header_block(header));
    } catch (const Error&) {
        return std::nullopt;
    }
}

// Lower is preferred: INBOX 0, Archive 1, Spam 2, any other local mailbox 3, matched by exact
// name.
int locator_rank(const SenderTrashLocalLocator& locator) {
    if (locator.mailbox == "INBOX") return 0;
    if (locator.mailbox == "Archive") return 1;
    if (locator.mailbox == "Spam") return 2;
    return 3;
}

}  // namespace

std::optional<std::string> normalize_sender_address(std::string_view text) {
    std::string_view trimmed = text::trim(text);
    // NUL, CR or LF could end the built header early or start a second one, so such text is
    // refused; the length-3 view is needed because a plain literal would stop at the NUL.
    if (trimmed.empty() || trimmed.size() > kMaxSenderAddressBytes ||
        trimmed.find_first_of(std::string_view("\0\r\n", 3)) != std::string_view::npos)
        return std::nullopt;
    // The empty line after the header closes the header section, so the parser sees a complete
    // block.
    std::optional<std::string> address = first_from_address("From: " + std::string(trimmed) + "\r\n\r\n");
    if (!address) return std::nullopt;
    // Anything around the address (a name, brackets, a comment, a second address) makes the text differ.
    std::string lowered = text::ascii_lowercase(text::trim(*address));
    if (!text::iequals(lowered, trimmed)) return std::nullopt;
    return lowered;
}

// The first From mailbox must pass the same normalization, so an address over the length limit
// gives nullopt.
std::optional<std::string> sender_address_from_headers(std::string_view header) {
    std::optional<std::string> address = first_from_address(header);
    if (!address) return std::nullopt;
    return normalize_sender_address(*address);
}

// On Gmail the message id and labels come back with the From field, for gmail_message_id and
// gmail_sender_cleanup_is_received to read; BODY.PEEK leaves the \Seen flag unchanged.
std::string sender_cleanup_fetch_fields(const Account& account) {
    constexpr std::string_view kFrom = "BODY.PEEK[HEADER.FIELDS (FROM)]";
    return is_gmail(account) ? "X-GM-MSGID X-GM-LABELS " + std::string(kFrom) : std::string(kFrom);
}

// A mailbox counts as received unless its name is blank, it carries a sent, trash, drafts or
// noselect flag, or its name equals Sent, Drafts or Trash, literally or as mapped for this
// account, ignoring ASCII case.
bool sender_cleanup_mailbox_is_received(const Account& account, const std::vector<std::string>& flags,
                                        std::string_view name) {
    if (text::trim(name).empty()) return false;
    if (has_any_flag(flags, {"\\sent", "\\trash", "\\drafts", "\\noselect"})) return false;
    for (std::string_view key : {"Sent", "Drafts", "Trash"})
        if (text::iequals(name, remote_mailbox(account, key)) || text::iequals(name, key)) return false;
    return true;
}

// Here inclusion is explicit: only the all, junk or inbox flags, INBOX, or the account's archive
// or spam mailbox make a mailbox count.
bool gmail_sender_cleanup_mailbox_is_received(const Account& account, const std::vector<std::string>& flags,
                                              std::string_view name) {
    return has_any_flag(flags, {"\\all", "\\junk", "\\inbox"}) || text::iequals(name, "INBOX") ||
           text::iequals(name, account.archive_mailbox) || text::iequals(name, account.spam_mailbox);
}

// An empty list gives true.
bool sender_cleanup_catalogue_roles_are_received(const std::vector<MailboxCatalogState>& rows) {
    for (const auto& row : rows) {
        std::string_view family = mailbox_family(row.mailbox);
        if (family == "Sent" || family == "Drafts" || family == "Trash") return false;
    }
    return true;
}

// Responses without labels are skipped and the first one with labels decides alone; nullopt, not
// false, when no response carries labels.
std::optional<bool> gmail_sender_cleanup_is_received(const std::vector<std::string>& lines) {
    for (const auto& fetch : fetch_responses(std::span<const std::string>(lines))) {
        if (!fetch.gmail_labels) continue;
        // "\draft" also covers "\drafts"; a label that merely contains one of them counts too.
        for (const auto& label : *fetch.gmail_labels) {
            std::string lowered = text::ascii_lowercase(label);
            for (std::string_view role : {"\\sent", "\\draft", "\\trash"})
                if (lowered.find(role) != std::string::npos) return false;
        }
        return true;
    }
    return std::nullopt;
}

// The first response carrying X-GM-MSGID gives the id as decimal text.
std::optional<std::string> gmail_message_id(const std::vector<std::string>& lines) {
    for (const auto& fetch : fetch_responses(std::span<const std::string>(lines)))
        if (fetch.gmail_msgid) return std::to_string(*fetch.gmail_msgid);
    return std::nullopt;
}

// Fields in order: the best locator rank (4 when there is none), whether locators are missing, the
// lowercased remote name, then the UID.
SenderTrashRank sender_trash_candidate_rank(const SenderTrashCandidate& candidate) {
    int best = 4;
    for (const auto& locator : candidate.locators) best = std::min(best, locator_rank(locator));
    return {best, candidate.locators.empty(), text::ascii_lowercase(candidate.remote_name), candidate.uid};
}

// Key is "gmail:<id>" on Gmail when the id is known, otherwise "locator:<remote name>:<uid>" with
// the name's case kept.
std::vector<SenderTrashCandidate> deduplicate_sender_trash_candidates(const Account& account,
                                                                      std::vector<SenderTrashCandidate> candidates) {
    auto locator_key = [](const SenderTrashLocalLocator& l) {
        return std::make_tuple(text::ascii_lowercase(l.remote_name), l.mailbox, l.uid);
    };
    std::map<std::string, SenderTrashCandidate> kept;
    for (auto& candidate : candidates) {
        std::string key = is_gmail(account) && candidate.gmail_message_id
                              ? "gmail:" + *candidate.gmail_message_id
                              : "locator:" + candidate.remote_name + ":" + std::to_string(candidate.uid);
        auto found = kept.find(key);
        if (found == kept.end()) {
            kept.emplace(std::move(key), std::move(candidate));
            continue;
        }
        SenderTrashCandidate& stored = found->second;
        std::vector<SenderTrashLocalLocator> others;
        // Only a strictly lower rank replaces the stored candidate, so on a tie the first one seen
        // stays; the loser's locators join the merge.
        if (sender_trash_candidate_rank(candidate) < sender_trash_candidate_rank(stored)) {
            others = std::move(stored.locators);
            stored = std::move(candidate);
        } else {
            others = std::move(candidate.locators);
        }
        // Locators with the same lowercased remote name, mailbox and UID are kept once, then
        // sorted by that key so the order does not depend on discovery order.
        std::vector<SenderTrashLocalLocator> merged;
        for (auto* list : {&stored.locators, &others})
            for (auto& locator : *list) {
                bool seen = std::any_of(merged.begin(), merged.end(),
                                        [&](const auto& m) { return locator_key(m) == locator_key(locator); });
                if (!seen) merged.push_back(std::move(locator));
            }
        std::stable_sort(merged.begin(), merged.end(),
                         [&](const auto& a, const auto& b) { return locator_key(a) < locator_key(b); });
        stored.locators = std::move(merged);
    }
    std::vector<SenderTrashCandidate> out;
    out.reserve(kept.size());
    // Output follows the map's key order, not the input order.
    for (auto& [key, candidate] : kept) out.push_back(std::move(candidate));
    return out;
}

// Throws a conflict when one mailbox, compared by lowercased name, shows two UIDVALIDITY values,
// since a UID only names a message within one validity; the first spelling seen is kept.
std::vector<std::pair<std::string, std::uint32_t>> sender_trash_remote_identities(
    const SenderTrashCandidate& candidate) {
    std::map<std::string, std::pair<std::string, std::uint32_t>> by_name;
    by_name.emplace(text::ascii_lowercase(candidate.remote_name),
                    std::make_pair(candidate.remote_name, candidate.uid_validity));
    for (const auto& locator : candidate.locators) {
        auto [it, added] = by_name.emplace(text::ascii_lowercase(locator.remote_name),
                                           std::make_pair(locator.remote_name, locator.uid_validity));
        if (!added && it->second.second != locator.uid_validity)
            throw Error("mailbox identity changed during sender cleanup discovery", ErrorKind::conflict);
    }
    std::vector<std::pair<std::string, std::uint32_t>> out;
    for (auto& [key, pair] : by_name) out.push_back(std::move(pair));
    // The candidate's own mailbox moves to the end; the others keep their name order.
    std::stable_partition(out.begin(), out.end(),
                          [&](const auto& p) { return !text::iequals(p.first, candidate.remote_name); });
    return out;
}

}  // namespace pelso::imap
