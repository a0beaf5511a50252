/*
 * Builds the set of mailboxes an account syncs and maps each one to the mailbox the server really
 * has, using LIST and NAMESPACE response lines. mailbox_plans gives one default plan per family,
 * with Gmail names for Gmail accounts. resolve_mailbox_plans then replaces a plan's remote name
 * with a listed spelling, a name inside the personal namespace or a usual alternative. It finally
 * hands the plans to resolve_special_mailboxes, which replaces or expands them by the server's
 * special-use flags. A plan's mailbox key is the bare family when the default name is kept, else
 * "family::remote", and remote_mailbox turns a key back into a remote name.
 */
#include "pelso/mail/imap/mailboxes.hpp"

#include "mail/imap/text.hpp"
#include "pelso/mail/imap/framing.hpp"
#include "pelso/mail/imap/parsers.hpp"
#include "pelso/mail/imap/response.hpp"

#include <array>
#include <span>

namespace pelso::imap {

namespace {

// Gmail remote names used by both mailbox_plans and remote_mailbox; the two must agree so that a
// bare family key maps back to the same mailbox.
constexpr std::string_view kGmailSent = "[Gmail]/Sent Mail";
constexpr std::string_view kGmailDrafts = "[Gmail]/Drafts";
constexpr std::string_view kGmailTrash = "[Gmail]/Trash";

std::vector<ListMailbox> parse_all(const std::vector<std::string>& lines);

// Exact comparison against flags that list_mailbox_of has already lowercased, so callers must pass
// lowercase names such as "\\noselect".
bool has_flag(const ListMailbox& entry, std::string_view flag) {
    for (const auto& f : entry.flags)
        if (f == flag) return true;
    return false;
}

// INBOX and any other family get no flag, so they are never resolved by special-use attributes. On
// Gmail accounts the Archive plan looks for \all, because All Mail acts as the archive there.
std::optional<std::string_view> special_use_flag(const MailboxPlan& plan) {
    if (plan.family == "Sent") return "\\sent";
    if (plan.family == "Drafts") return "\\drafts";
    if (plan.family == "Trash") return "\\trash";
    if (plan.family == "Spam") return "\\junk";
    if (plan.family == "Archive") return plan.archive_is_all_mail ? "\\all" : "\\archive";
    return std::nullopt;
}

}  // namespace

MailboxPlan::MailboxPlan(std::string remote, std::string fam)
    : remote_name(std::move(remote)), mailbox(fam), family(std::move(fam)) {}

// Always six plans in this order: INBOX, Sent, Drafts, Archive, Spam, Trash. Archive and Spam take
// the account's configured names on every server. Sent, Drafts and Trash use Gmail names only for
// Gmail accounts.
std::vector<MailboxPlan> mailbox_plans(const Account& account) {
    bool gmail = is_gmail(account);
    std::vector<MailboxPlan> plans;
    plans.reserve(6);
    plans.emplace_back("INBOX", "INBOX");
    plans.emplace_back(gmail ? std::string(kGmailSent) : "Sent", "Sent");
    plans.emplace_back(gmail ? std::string(kGmailDrafts) : "Drafts", "Drafts");
    plans.emplace_back(account.archive_mailbox, "Archive");
    // Only the Archive plan carries this, which makes special_use_flag pick \all and makes
    // resolve_mailbox_plans skip the usual archive names.
    plans.back().archive_is_all_mail = gmail;
    plans.emplace_back(account.spam_mailbox, "Spam");
    plans.emplace_back(gmail ? std::string(kGmailTrash) : "Trash", "Trash");
    return plans;
}

namespace {

// The mailbox of one LIST response: attributes, delimiter (a string or NIL), and a name that is an atom
// or a quoted string.
std::optional<ListMailbox> list_mailbox_of(const ImapResponseItem& r) {
    // The attributes list, delimiter and name must all be present; anything shorter is rejected
    // outright rather than partly read.
    if (r.error || r.values.size() < 3 || !r.values[0].is_list()) return std::nullopt;
    // The strict form "* LIST (": one blank after "*" and after the name.
    std::string_view head = text::trim_start(r.lines.front());
    // Offsets 1, 6 and 7 are the blank after "*", the blank after "LIST" and the opening
    // parenthesis, so "*  LIST (" or "* LIST(" is refused.
    if (head.size() < 8 || head[1] != ' ' || head[6] != ' ' || head[7] != '(') return std::nullopt;
    ListMailbox entry;
    for (const auto& flag : r.values[0].items) {
        if (!flag.is_atom()) return std::nullopt;
        // Flags are stored lowercased, which is why every has_flag call in this file passes
        // lowercase names.
        entry.flags.push_back(text::ascii_lowercase(flag.text));
    }
    const ImapValue& delimiter = r.values[1];
    // The delimiter is only checked here, not stored; names_and_delimiters reads it from the
    // response again.
    if (!delimiter.is_nil() && !delimiter.has_text()) return std::nullopt;
    const ImapValue& name = r.values[2];
    if (name.kind != ImapValue::Kind::Atom && name.kind != ImapValue::Kind::Quoted) return std::nullopt;
    entry.name = name.text;
    return entry;
}

bool is_list_response(const ImapResponseItem& r) {
    // The number check excludes numbered untagged data such as "* 3 EXISTS".
    return r.type == ImapResponseItem::Type::Untagged && !r.number && r.is("LIST");
}

// LIST responses spanning several lines (a name sent as a literal) and malformed ones are dropped
// silently here, whereas validate_list_response throws on them.
std::vector<ListMailbox> parse_all(const std::vector<std::string>& lines) {
    std::vector<ListMailbox> out;
    for (const auto& r : read_imap_response(std::span<const std::string>(lines)))
        if (is_list_response(r) && r.lines.size() == 1)
            if (auto entry = list_mailbox_of(r)) out.push_back(std::move(*entry));
    return out;
}

}  // namespace

std::optional<ListMailbox> parse_list_mailbox(std::string_view line) {
    // A name sent as a literal is not on the line.
    if (literal_length(line)) return std::nullopt;
    // Only the first LIST response on the line is used.
    std::vector<std::string> one{std::string(line)};
    for (const auto& r : read_imap_response(std::span<const std::string>(one)))
        if (is_list_response(r)) return list_mailbox_of(r);
    return std::nullopt;
}

// Throws at the first LIST response that spans several lines or fails list_mailbox_of; other
// responses are ignored.
void validate_list_response(const std::vector<std::string>& lines) {
    for (const auto& r : read_imap_response(std::span<const std::string>(lines)))
        if (is_list_response(r) && (r.lines.size() > 1 || !list_mailbox_of(r)))
            throw Error("IMAP LIST response is malformed", ErrorKind::protocol);
}

// A plan whose family flag appears on no listed entry passes through unchanged. Otherwise it is
// replaced by one plan per flagged entry, in LIST order. Example: a Trash plan named "Trash", with
// "Trash" and "Bin" both flagged \Trash, yields keys "Trash" and "Trash::Bin".
std::vector<MailboxPlan> resolve_special_mailboxes(std::vector<MailboxPlan> plans,
                                                   const std::vector<std::string>& lines) {
    std::vector<ListMailbox> entries = parse_all(lines);
    std::vector<MailboxPlan> out;
    out.reserve(plans.size());
    for (auto& plan : plans) {
        auto flag = special_use_flag(plan);
        bool marked = false;
        if (flag)
            for (const auto& e : entries) marked = marked || has_flag(e, *flag);
        if (!marked) {
            out.push_back(std::move(plan));
            continue;
        }
        for (const auto& e : entries) {
            if (!has_flag(e, *flag)) continue;
            bool duplicate = false;
            for (const auto& made : out)
                if (made.family == plan.family && text::iequals(made.remote_name, e.name)) duplicate = true;
            if (duplicate) continue;
            MailboxPlan p;
            p.remote_name = e.name;
            // The bare family key is kept when the flagged name matches the plan's own name, so
            // the default key survives; any other name gets a "family::name" key that
            // remote_mailbox splits back.
            p.mailbox = text::iequals(e.name, plan.remote_name) ? plan.family : plan.family + "::" + e.name;
            p.family = plan.family;
            p.archive_is_all_mail = plan.archive_is_all_mail;
            out.push_back(std::move(p));
        }
    }
    return out;
}

namespace {

// LIST's entries with their delimiters.
std::vector<std::pair<std::string, std::string>> names_and_delimiters(const std::vector<std::string>& lines) {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& r : read_imap_response(std::span<const std::string>(lines))) {
        // Accepts the same responses as parse_all; a NIL delimiter becomes an empty string.
        if (!is_list_response(r) || r.lines.size() != 1 || r.values.size() < 3) continue;
        if (!list_mailbox_of(r)) continue;
        out.emplace_back(r.values[2].text, r.values[1].has_text() ? r.values[1].text : std::string());
    }
    return out;
}

// True when the server flags any listed entry for this plan's family; such plans are left to
// resolve_special_mailboxes.
bool marked_for(const std::vector<ListMailbox>& entries, const MailboxPlan& plan) {
    auto flag = special_use_flag(plan);
    if (!flag) return false;
    for (const auto& e : entries)
        if (has_flag(e, *flag)) return true;
    return false;
}

// A mailbox that holds mail: a name listed only as a parent (\Noselect) or only as a name (\NonExistent)
// cannot be selected, moved into or appended to.
bool selectable(const ListMailbox& entry) { return !has_flag(entry, "\\noselect") && !has_flag(entry, "\\nonexistent"); }

// The listed spelling of `name` at the top level, among the mailboxes that can be selected: the name as
// written when the server lists it so, else the first listed in another letter case. The server's spelling
// is the one every command then uses: servers differ on whether names compare without case, and a name
// sent in another case than listed is refused by those that do not.
std::optional<std::string> listed_at_top(const std::vector<ListMailbox>& entries, std::string_view name) {
    // Only the first case-insensitive match is remembered, but the loop keeps going, so an exact
    // match listed later still wins.
    const ListMailbox* other_case = nullptr;
    for (const auto& e : entries) {
        if (!selectable(e)) continue;
        if (e.name == name) return e.name;
        if (!other_case && text::iequals(e.name, name)) other_case = &e;
    }
    if (other_case) return other_case->name;
    return std::nullopt;
}

bool listed_in(const std::vector<ListMailbox>& entries, std::string_view name) {
    return listed_at_top(entries, name).has_value();
}

}  // namespace

std::optional<PersonalNamespace> parse_personal_namespace(const std::vector<std::string>& lines) {
    for (const auto& r : read_imap_response(std::span<const std::string>(lines))) {
        // Only the first untagged NAMESPACE response with values is read; a NIL or empty personal
        // group ends the search with nullopt.
        if (r.type != ImapResponseItem::Type::Untagged || !r.is("NAMESPACE") || r.values.empty()) continue;
        const ImapValue& personal = r.values[0];
        if (!personal.is_list() || personal.items.empty()) return std::nullopt;
        const ImapValue& first = personal.items.front();
        // The first personal entry must be (prefix delimiter). For `* NAMESPACE (("INBOX." "."))
        // NIL NIL` the result is prefix "INBOX." and delimiter "."; a NIL delimiter stays empty.
        if (!first.is_list() || first.items.size() < 2 || !first.items[0].is_string()) return std::nullopt;
        PersonalNamespace out;
        out.prefix = first.items[0].text;
        if (first.items[1].has_text()) out.delimiter = first.items[1].text;
        return out;
    }
    return std::nullopt;
}

std::optional<PersonalNamespace> personal_namespace(const MailboxListing& listing) {
    if (auto told = parse_personal_namespace(listing.namespace_lines)) return told;
    // Without NAMESPACE: the server keeps its mailboxes under INBOX when LIST shows them there.
    for (const auto& [name, delimiter] : names_and_delimiters(listing.list_lines)) {
        // At least one character must follow "INBOX" plus the delimiter, so "INBOX." alone does
        // not count. "INBOX.Junk" with "." gives prefix "INBOX." in the server's own letter case.
        if (delimiter.empty() || name.size() <= 5 + delimiter.size()) continue;
        if (text::iequals(std::string_view(name).substr(0, 5), "INBOX") && name.compare(5, delimiter.size(), delimiter) == 0)
            return PersonalNamespace{name.substr(0, 5) + delimiter, delimiter};
    }
    return std::nullopt;
}

bool is_listed(const std::vector<std::string>& list_lines, std::string_view name) {
    return listed_in(parse_all(list_lines), name);
}

// True when some non-INBOX plan is neither flagged nor listed at the top level, which is when
// resolve_mailbox_plans would look inside the personal namespace. An empty or unparsable LIST
// gives false, since resolution then changes nothing.
bool needs_personal_namespace(const std::vector<MailboxPlan>& plans, const std::vector<std::string>& list_lines) {
    std::vector<ListMailbox> entries = parse_all(list_lines);
    if (entries.empty()) return false;
    for (const auto& plan : plans)
        if (plan.family != "INBOX" && !marked_for(entries, plan) && !listed_in(entries, plan.remote_name)) return true;
    return false;
}

namespace {

// The names people and servers give each family's mailbox, most usual first: looked for where the server
// marks none and the settings' name is not there (Courier keeps spam in INBOX.Junk, unmarked).
std::span<const std::string_view> usual_names(std::string_view family) {
    static constexpr std::array<std::string_view, 5> kSpam{"Junk", "Spam", "Junk E-mail", "Junk Email", "Bulk Mail"};
    static constexpr std::array<std::string_view, 3> kTrash{"Trash", "Deleted Items", "Deleted Messages"};
    static constexpr std::array<std::string_view, 4> kSent{"Sent", "Sent Items", "Sent Messages", "Sent Mail"};
    static constexpr std::array<std::string_view, 1> kDrafts{"Drafts"};
    static constexpr std::array<std::string_view, 2> kArchive{"Archive", "Archives"};
    if (family == "Spam") return kSpam;
    if (family == "Trash") return kTrash;
    if (family == "Sent") return kSent;
    if (family == "Drafts") return kDrafts;
    if (family == "Archive") return kArchive;
    return {};
}

// The listed spelling of `name` inside the personal namespace, where the server has one.
std::optional<std::string> listed_in_namespace(const std::vector<ListMailbox>& entries,
                                               const std::optional<PersonalNamespace>& personal, std::string_view name) {
    // An empty prefix means names live at the top level, which listed_at_top has already searched.
    if (!personal || personal->prefix.empty()) return std::nullopt;
    // Names are written with "/" as most servers do; inside the namespace the server's own delimiter
    // separates the levels.
    std::string inner(name);
    if (!personal->delimiter.empty() && personal->delimiter != "/")
        for (std::size_t at = 0; (at = inner.find('/', at)) != std::string::npos; at += personal->delimiter.size())
            inner.replace(at, 1, personal->delimiter);
    return listed_at_top(entries, personal->prefix + inner);
}

}  // namespace

// For each plan, the lookups run in this order: the exact top-level name (kept as is),
// another-case top-level spelling, the name inside the personal namespace, then each usual name at
// the top level and in the namespace. A plan nothing matches keeps its configured name and key.
std::vector<MailboxPlan> resolve_mailbox_plans(std::vector<MailboxPlan> plans, const MailboxListing& listing) {
    std::vector<ListMailbox> entries = parse_all(listing.list_lines);
    std::optional<PersonalNamespace> personal;
    bool personal_read = false;
    for (auto& plan : plans) {
        // INBOX is never changed. Flagged families are resolved later by flag, and an empty or
        // unparsable LIST leaves every plan as configured.
        if (plan.family == "INBOX" || entries.empty() || marked_for(entries, plan)) continue;
        std::optional<std::string> found = listed_at_top(entries, plan.remote_name);
        if (found && *found == plan.remote_name) continue;
        // The personal namespace is computed at most once, and only when some plan is not found at
        // the top level, so NAMESPACE lines are parsed lazily.
        if (!found && !personal_read) {
            personal = personal_namespace(listing);
            personal_read = true;
        }
        if (!found) found = listed_in_namespace(entries, personal, plan.remote_name);
        // Gmail's archive is All Mail, told by its flag alone; a mailbox named Archive there is a label.
        if (!found && !plan.archive_is_all_mail)
            for (std::string_view usual : usual_names(plan.family)) {
                found = listed_at_top(entries, usual);
                if (!found) found = listed_in_namespace(entries, personal, usual);
                if (found) break;
            }
        if (!found) continue;
        plan.remote_name = std::move(*found);
        // Any rewritten name, even one differing only in case, gets a "family::remote" key.
        // Example: "sent" found for "Sent" gives key "Sent::sent", which remote_mailbox turns back
        // into "sent".
        plan.mailbox = plan.family + "::" + plan.remote_name;
    }
    return resolve_special_mailboxes(std::move(plans), listing.list_lines);
}

// Runs the full resolution for one family only. It picks the plan whose key is the bare family,
// else the first resolved plan; resolution yields at least one plan for the single base plan.
// listed then tells whether that name is a selectable listed mailbox, in any letter case.
FamilyDestination family_destination(const Account& account, std::string_view family, const MailboxListing& listing) {
    std::vector<MailboxPlan> base;
    for (auto& plan : mailbox_plans(account))
        if (plan.family == family) base.push_back(std::move(plan));
    // Only the six families of mailbox_plans are accepted.
    if (base.empty()) throw Error("unknown mailbox family " + std::string(family), ErrorKind::invalid_input);
    std::vector<MailboxPlan> resolved = resolve_mailbox_plans(std::move(base), listing);
    std::vector<ListMailbox> entries = parse_all(listing.list_lines);
    const MailboxPlan* chosen = &resolved.front();
    for (const auto& plan : resolved)
        if (plan.mailbox == plan.family) {
            chosen = &plan;
            break;
        }
    FamilyDestination out;
    out.plan = *chosen;
    out.listed = listed_in(entries, out.plan.remote_name);
    return out;
}

std::optional<MailboxPlan> family_mailbox(const Account& account, std::string_view family,
                                          const MailboxListing& listing) {
    FamilyDestination found = family_destination(account, family, listing);
    // An unlisted destination gives nullopt instead of a name the server may refuse.
    if (!found.listed) return std::nullopt;
    return std::move(found.plan);
}

// Keeps INBOX and every plan whose remote name is listed as selectable with the exact same case,
// in input order. This is stricter than listed_at_top, which accepts another case.
std::vector<MailboxPlan> listed_mailbox_plans(std::vector<MailboxPlan> plans, const std::vector<std::string>& lines) {
    std::vector<ListMailbox> entries = parse_all(lines);
    auto listed = [&](const MailboxPlan& plan) {
        for (const auto& e : entries) {
            if (has_flag(e, "\\noselect") || has_flag(e, "\\nonexistent")) continue;
            // Only INBOX is named without regard to case.
            if (e.name == plan.remote_name) return true;
            if (text::iequals(plan.remote_name, "INBOX") && text::iequals(e.name, "INBOX")) return true;
        }
        return false;
    };
    std::vector<MailboxPlan> out;
    out.reserve(plans.size());
    for (auto& plan : plans)
        if (plan.family == "INBOX" || listed(plan)) out.push_back(std::move(plan));
    return out;
}

std::optional<std::string> special_mailbox_family(std::string_view family) {
    // Drafts and INBOX are not included, so they give nullopt.
    for (std::string_view f : {"Archive", "Trash", "Sent", "Spam"})
        if (family == f) return std::string(f);
    return std::nullopt;
}

std::string remote_mailbox(const Account& account, std::string_view key) {
    // The split is at the first "::", so "Sent::Sent Items" gives "Sent Items" and a remote name
    // containing "::" is kept whole.
    if (std::size_t sep = key.find("::"); sep != std::string_view::npos) return std::string(key.substr(sep + 2));
    if (key == "Spam") return account.spam_mailbox;
    if (key == "Archive") return account.archive_mailbox;
    if (is_gmail(account)) {
        if (key == "Sent") return std::string(kGmailSent);
        if (key == "Trash") return std::string(kGmailTrash);
        if (key == "Drafts") return std::string(kGmailDrafts);
    }
    // Any other bare key, INBOX included, is sent as written.
    return std::string(key);
}

std::string sent_mailbox(const Account& account, const std::vector<std::string>& lines) {
    // No NAMESPACE lines are passed, so a personal namespace can only be inferred from
    // INBOX-prefixed LIST names.
    return sent_mailbox(account, MailboxListing{lines, {}});
}

std::string sent_mailbox(const Account& account, const MailboxListing& listing) {
    return family_destination(account, "Sent", listing).plan.remote_name;
}

bool smtp_saves_sent_copy(const Account& account) {
    std::string_view host = account.smtp_host;
    while (!host.empty() && host.back() == '.') host.remove_suffix(1);
    return text::iequals(host, kGmailSmtpHost);
}

bool gmail_all_mail_is_archive(const std::vector<std::string>& labels) {
    std::string joined;
    // Labels are joined with spaces and searched as substrings, so a system label appearing inside
    // any label counts. With no labels at all the result is true.
    for (const auto& l : labels) joined += (joined.empty() ? "" : " ") + l;
    for (std::string_view system : {"\\Inbox", "\\Sent", "\\Draft", "\\Spam", "\\Trash"})
        if (joined.find(system) != std::string::npos) return false;
    return true;
}

void read_value(const json::Json& value, MailboxAction& out) {
    static constexpr std::array<std::pair<std::string_view, MailboxAction>, 5> kNames{{
        {"archive", MailboxAction::Archive},
        {"spam", MailboxAction::Spam},
        {"not_spam", MailboxAction::NotSpam},
        {"trash", MailboxAction::Trash},
        {"delete", MailboxAction::Delete},
    }};
    // Only the exact lowercase spellings below are accepted; a non-string throws a JSON type
    // error, and any other string throws invalid_input.
    if (!value.is_string()) throw json::invalid_type(value, "enum MailboxAction");
    const std::string& name = value.get_ref<const std::string&>();
    for (const auto& [text, action] : kNames) {
        if (name == text) {
            out = action;
            return;
        }
    }
    throw Error("unknown variant `" + name + "`, expected one of `archive`, `spam`, `not_spam`, `trash`, `delete`",
                ErrorKind::invalid_input);
}

}  // namespace pelso::imap
