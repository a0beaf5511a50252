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
// The server's personal namespace: the prefix its own mailboxes sit under ("INBOX." on some servers, ""
// on most) and its hierarchy delimiter.
struct PersonalNamespace {
    std::string prefix;
    std::string delimiter;
    bool operator==(const PersonalNamespace&) const = default;
};

// What a server told of its mailboxes: the lines of LIST "" "*" and, when it was asked, of NAMESPACE (none
// when it was not asked or the server refused it).
struct MailboxListing {
    std::vector<std::string> list_lines;
    std::vector<std::string> namespace_lines;
};

// The first personal namespace of a NAMESPACE response.
std::optional<PersonalNamespace> parse_personal_namespace(const std::vector<std::string>& lines);
// The personal namespace from NAMESPACE, else read from LIST: mailboxes listed under "INBOX" and its
// delimiter mean that prefix. Nothing when neither tells one.
std::optional<PersonalNamespace> personal_namespace(const MailboxListing& listing);

// Replaces each plan whose family the server marks with a special-use attribute by the marked mailboxes.
std::vector<MailboxPlan> resolve_special_mailboxes(std::vector<MailboxPlan> plans,
                                                   const std::vector<std::string>& lines);
// The plans as every operation names the standard mailboxes on this server: a family the server marks
// with a special-use attribute becomes the marked mailboxes; else the settings' name where LIST shows it
// at the top level, else in the personal namespace; else the first of the family's usual names ("Junk",
// "Deleted Items", "Sent Items", ...) listed at the top level or in the personal namespace; else the plan
// stays as the settings or fixed names made it. Only a mailbox that can be selected counts as listed (not
// \Noselect or \NonExistent), and a name listed in another letter case than asked for is taken in the
// server's spelling. A plan that then names another mailbox than the settings' name as written is keyed
// "<family>::<server name>".
std::vector<MailboxPlan> resolve_mailbox_plans(std::vector<MailboxPlan> plans, const MailboxListing& listing);
// Whether resolving needs the personal namespace: some plan is neither marked nor listed at the top level
// (and LIST answered at all). NAMESPACE is asked only then.
bool needs_personal_namespace(const std::vector<MailboxPlan>& plans, const std::vector<std::string>& list_lines);
// The one server mailbox that stands for a standard family ("Sent", "Drafts", "Archive", "Spam", "Trash")
// of this account, as sync plans it: of several marked ones, the one named as the settings name it, else
// the first. Nothing when the listing shows no such mailbox: the account does not have it (an empty
// listing shows nothing, so callers check that LIST answered).
std::optional<MailboxPlan> family_mailbox(const Account& account, std::string_view family,
                                          const MailboxListing& listing);
// The resolved plan of the family whether or not LIST shows it (the settings' name when nothing better
// is known), with `listed` telling which.
struct FamilyDestination {
    MailboxPlan plan;
    bool listed = false;
};
FamilyDestination family_destination(const Account& account, std::string_view family, const MailboxListing& listing);
// Whether LIST shows a mailbox of that name that can be selected, in any letter case.
bool is_listed(const std::vector<std::string>& list_lines, std::string_view name);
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
std::string sent_mailbox(const Account& account, const MailboxListing& listing);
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
