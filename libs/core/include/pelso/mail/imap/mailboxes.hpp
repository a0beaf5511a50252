#pragma once

// Which server mailboxes an operation visits and under which local key each is stored: the six standard
// plans from the account's settings, the reading of LIST responses, their replacement by the server's
// special-use mailboxes, and the Sent and Gmail rules. Pure functions; the callers send LIST "" "*".

#include "pelso/account/account.hpp"
#include "pelso/support/json.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pelso::imap {

// The SMTP host of the Gmail provider, whose server files a copy of sent mail itself.
inline constexpr std::string_view kGmailSmtpHost = "smtp.gmail.com";

// The provider whose extensions (X-GM-*) and mailbox names apply.
inline bool is_gmail(const Account& account) { return account.provider_id == "gmail"; }

// One mailbox an operation visits.
struct MailboxPlan {
    MailboxPlan() = default;
    // A plan for `remote_name` stored under the family itself.
    MailboxPlan(std::string remote_name, std::string family);

    std::string remote_name;  // as the server spells it
    std::string mailbox;      // the local key: a family, or "<family>::<server name>"
    std::string family;       // "INBOX", "Sent", "Drafts", "Archive", "Spam" or "Trash"
    // True only on a Gmail account's Archive plan, which is All Mail.
    bool archive_is_all_mail = false;

    bool operator==(const MailboxPlan&) const = default;
};

// One untagged LIST line: its attributes lower-cased in ASCII, in the server's order, and the name.
struct ListMailbox {
    std::vector<std::string> flags;
    std::string name;
    bool operator==(const ListMailbox&) const = default;
};

// INBOX, Sent, Drafts, Archive, Spam, Trash, from the account's settings.
std::vector<MailboxPlan> mailbox_plans(const Account& account);

std::optional<ListMailbox> parse_list_mailbox(std::string_view line);
// Throws "IMAP LIST response is malformed" at the first untagged LIST line that does not parse.
void validate_list_response(const std::vector<std::string>& lines);
// Replaces each plan whose family the server marks with a special-use attribute by the marked mailboxes.
std::vector<MailboxPlan> resolve_special_mailboxes(std::vector<MailboxPlan> plans,
                                                   const std::vector<std::string>& lines);
// The plans whose mailbox the account has, decided from a complete LIST response: INBOX always, every
// other plan only when its name is listed and selectable (not \Noselect or \NonExistent). A standard
// mailbox the server lacks is skipped rather than selected and refused, as servers word that refusal
// each their own way.
std::vector<MailboxPlan> listed_mailbox_plans(std::vector<MailboxPlan> plans, const std::vector<std::string>& lines);
// "Archive", "Trash", "Sent" or "Spam" exactly; none for anything else.
std::optional<std::string> special_mailbox_family(std::string_view family);
// The server name behind a local mailbox key.
std::string remote_mailbox(const Account& account, std::string_view key);
// The server name of the Sent mailbox that receives the copy of a sent message.
std::string sent_mailbox(const Account& account, const std::vector<std::string>& lines);
// True when the account's SMTP server files sent mail itself.
bool smtp_saves_sent_copy(const Account& account);
// Whether a Gmail All Mail message counts as archived: none of its labels is Inbox, Sent, Draft, Spam or
// Trash.
bool gmail_all_mail_is_archive(const std::vector<std::string>& labels);

// The action a user applies to messages; read from JSON only.
enum class MailboxAction { Archive, Spam, NotSpam, Trash, Delete };

// "archive", "spam", "not_spam", "trash", "delete"; anything else fails as an unknown variant.
void read_value(const json::Json& value, MailboxAction& out);

}  // namespace pelso::imap
