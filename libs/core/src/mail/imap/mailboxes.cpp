#include "pelso/mail/imap/mailboxes.hpp"

#include "mail/imap/text.hpp"
#include "pelso/mail/imap/framing.hpp"
#include "pelso/mail/imap/parsers.hpp"
#include "pelso/mail/imap/response.hpp"

#include <array>

namespace pelso::imap {

namespace {

constexpr std::string_view kGmailSent = "[Gmail]/Sent Mail";
constexpr std::string_view kGmailDrafts = "[Gmail]/Drafts";
constexpr std::string_view kGmailTrash = "[Gmail]/Trash";

std::vector<ListMailbox> parse_all(const std::vector<std::string>& lines);

bool has_flag(const ListMailbox& entry, std::string_view flag) {
    for (const auto& f : entry.flags)
        if (f == flag) return true;
    return false;
}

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

std::vector<MailboxPlan> mailbox_plans(const Account& account) {
    bool gmail = is_gmail(account);
    std::vector<MailboxPlan> plans;
    plans.reserve(6);
    plans.emplace_back("INBOX", "INBOX");
    plans.emplace_back(gmail ? std::string(kGmailSent) : "Sent", "Sent");
    plans.emplace_back(gmail ? std::string(kGmailDrafts) : "Drafts", "Drafts");
    plans.emplace_back(account.archive_mailbox, "Archive");
    plans.back().archive_is_all_mail = gmail;
    plans.emplace_back(account.spam_mailbox, "Spam");
    plans.emplace_back(gmail ? std::string(kGmailTrash) : "Trash", "Trash");
    return plans;
}

namespace {

// The mailbox of one LIST response: attributes, delimiter (a string or NIL), and a name that is an atom
// or a quoted string.
std::optional<ListMailbox> list_mailbox_of(const ImapResponseItem& r) {
    if (r.error || r.values.size() < 3 || !r.values[0].is_list()) return std::nullopt;
    // The strict form "* LIST (": one blank after "*" and after the name.
    std::string_view head = text::trim_start(r.lines.front());
    if (head.size() < 8 || head[1] != ' ' || head[6] != ' ' || head[7] != '(') return std::nullopt;
    ListMailbox entry;
    for (const auto& flag : r.values[0].items) {
        if (!flag.is_atom()) return std::nullopt;
        entry.flags.push_back(text::ascii_lowercase(flag.text));
    }
    const ImapValue& delimiter = r.values[1];
    if (!delimiter.is_nil() && !delimiter.has_text()) return std::nullopt;
    const ImapValue& name = r.values[2];
    if (name.kind != ImapValue::Kind::Atom && name.kind != ImapValue::Kind::Quoted) return std::nullopt;
    entry.name = name.text;
    return entry;
}

bool is_list_response(const ImapResponseItem& r) {
    return r.type == ImapResponseItem::Type::Untagged && !r.number && r.is("LIST");
}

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
    std::vector<std::string> one{std::string(line)};
    for (const auto& r : read_imap_response(std::span<const std::string>(one)))
        if (is_list_response(r)) return list_mailbox_of(r);
    return std::nullopt;
}

void validate_list_response(const std::vector<std::string>& lines) {
    for (const auto& r : read_imap_response(std::span<const std::string>(lines)))
        if (is_list_response(r) && (r.lines.size() > 1 || !list_mailbox_of(r)))
            throw Error("IMAP LIST response is malformed", ErrorKind::protocol);
}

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
            p.mailbox = text::iequals(e.name, plan.remote_name) ? plan.family : plan.family + "::" + e.name;
            p.family = plan.family;
            p.archive_is_all_mail = plan.archive_is_all_mail;
            out.push_back(std::move(p));
        }
    }
    return out;
}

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
    for (std::string_view f : {"Archive", "Trash", "Sent", "Spam"})
        if (family == f) return std::string(f);
    return std::nullopt;
}

std::string remote_mailbox(const Account& account, std::string_view key) {
    if (std::size_t sep = key.find("::"); sep != std::string_view::npos) return std::string(key.substr(sep + 2));
    if (key == "Spam") return account.spam_mailbox;
    if (key == "Archive") return account.archive_mailbox;
    if (is_gmail(account)) {
        if (key == "Sent") return std::string(kGmailSent);
        if (key == "Trash") return std::string(kGmailTrash);
        if (key == "Drafts") return std::string(kGmailDrafts);
    }
    return std::string(key);
}

std::string sent_mailbox(const Account& account, const std::vector<std::string>& lines) {
    std::string fallback = remote_mailbox(account, "Sent");
    std::vector<std::string> candidates;
    for (auto& e : parse_all(lines))
        if (has_flag(e, "\\sent")) candidates.push_back(std::move(e.name));
    for (const auto& c : candidates)
        if (text::iequals(c, fallback)) return c;
    if (!candidates.empty()) return candidates.front();
    return fallback;
}

bool smtp_saves_sent_copy(const Account& account) {
    std::string_view host = account.smtp_host;
    while (!host.empty() && host.back() == '.') host.remove_suffix(1);
    return text::iequals(host, kGmailSmtpHost);
}

bool gmail_all_mail_is_archive(const std::vector<std::string>& labels) {
    std::string joined;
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
