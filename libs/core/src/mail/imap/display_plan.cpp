/*
 * Plans which parts of a message to show by walking its parsed MIME tree. select_text_parts picks
 * the text bodies and tags each one with the multipart/alternative groups and branches it sits in.
 * collect_attachment_candidates gathers attachments in document order. Before fetching a text
 * part, callers ask alternative_branch_is_selected, and after a fetch succeeds they call
 * record_successful_alternative_branches. Both work on one BranchChoices map, so each group shows
 * one branch per kind (HTML or not). The byte helpers throw budget errors when the display or
 * attachment limits would be passed.
 */
#include "pelso/mail/imap/display_plan.hpp"

#include "mail/imap/text.hpp"
#include "pelso/mail/mime/attachments.hpp"
#include "pelso/support/error.hpp"

namespace pelso::imap {

namespace {

// Case-insensitive, so TEXT/HTML counts too; this HTML-or-not kind, together with the group
// number, keys the branch choices below.
bool is_html(const MimePart& part) { return text::iequals(part.mime_type, "text/html"); }

// A content id or start value compared without white space and angle brackets.
std::string bare_id(std::string_view id) {
    // Brackets are stripped from both ends in any mix, so " <ABC@Host> " gives "abc@host".
    std::string_view t = text::trim(id);
    while (!t.empty() && (t.front() == '<' || t.front() == '>')) t.remove_prefix(1);
    while (!t.empty() && (t.back() == '<' || t.back() == '>')) t.remove_suffix(1);
    return text::ascii_lowercase(t);
}

// The part a multipart/related shows is the child whose Content-ID matches the start parameter,
// else the first child. The only caller passes parts that have children, so front() has an
// element.
const MimePart& related_root(const MimePart& part) {
    auto start = part.params.find("start");
    if (start != part.params.end()) {
        std::string wanted = bare_id(start->second);
        for (const auto& child : part.children)
            if (child.content_id && bare_id(*child.content_id) == wanted) return child;
    }
    return part.children.front();
}

}  // namespace

std::string PlannedAttachment::attachment_id(std::string_view message_id) const {
    return mime::mime_attachment_id(message_id, part.path);
}

// Depth-first. A multipart that is itself an attachment candidate is skipped whole, and a related
// part adds only its root.
void select_text_parts(const MimePart& part, std::vector<PlannedTextPart>& out, std::uint32_t& groups) {
    if (part.children.empty()) {
        if (MimePart::is_text_body(part.mime_type) && !part.is_attachment_candidate())
            out.push_back(PlannedTextPart{part, {}});
        return;
    }
    if (part.is_attachment_candidate()) return;
    if (text::iequals(part.mime_type, "multipart/related")) {
        select_text_parts(related_root(part), out, groups);
        return;
    }
    if (!text::iequals(part.mime_type, "multipart/alternative")) {
        for (const auto& child : part.children) select_text_parts(child, out, groups);
        return;
    }
    // Each alternative gets a fresh group number shared by all parts found under it. Children are
    // visited last to first, so later branches come first in `out`, each tagged with its child
    // index k.
    const std::uint32_t group = ++groups;
    for (std::size_t k = part.children.size(); k-- > 0;) {
        std::vector<PlannedTextPart> planned;
        select_text_parts(part.children[k], planned, groups);
        bool first_html = true;
        bool first_plain = true;
        for (auto& p : planned) {
            // Within one branch, the first HTML part and the first non-HTML part are primary. A
            // part already tagged by nested alternatives is primary here only if every nested tag
            // is primary, whatever its position.
            bool& flag = is_html(p.part) ? first_html : first_plain;
            bool was_first = flag;
            flag = false;
            bool primary = was_first;
            if (!p.alternatives.empty()) {
                primary = true;
                for (const auto& entry : p.alternatives) primary = primary && entry.primary;
            }
            p.alternatives.push_back(AlternativeBranch{group, static_cast<std::uint32_t>(k), primary});
        }
        for (auto& p : planned) out.push_back(std::move(p));
    }
}

void collect_attachment_candidates(const MimePart& part, std::vector<MimePart>& out) {
    if (part.is_attachment_candidate()) {
        out.push_back(part);
        return;
    }
    for (const auto& child : part.children) collect_attachment_candidates(child, out);
}

// Attachment indexes are positions in document order; the count is checked before any
// PlannedAttachment is built.
SelectivePlan selective_plan(const MimePart& root) {
    SelectivePlan plan;
    std::uint32_t groups = 0;
    select_text_parts(root, plan.text_parts, groups);
    std::vector<MimePart> candidates;
    collect_attachment_candidates(root, candidates);
    if (candidates.size() > kMaxPlannedAttachments)
        throw Error("message has too many attachments", ErrorKind::budget);
    for (std::size_t i = 0; i < candidates.size(); ++i)
        plan.attachments.push_back(PlannedAttachment{std::move(candidates[i]), static_cast<std::uint32_t>(i)});
    return plan;
}

// A part is shown unless one of its groups already has a different branch recorded for the same
// kind (HTML or not).
bool alternative_branch_is_selected(const PlannedTextPart& part, const BranchChoices& choices) {
    bool html = is_html(part.part);
    for (const auto& entry : part.alternatives) {
        auto it = choices.find({entry.group, html});
        if (it != choices.end() && it->second != entry.branch) return false;
    }
    return true;
}

// try_emplace keeps the first recorded branch, so the first primary part that succeeds fixes its
// group's choice for its kind. Non-primary parts record nothing.
void record_successful_alternative_branches(const PlannedTextPart& part, BranchChoices& choices) {
    bool html = is_html(part.part);
    for (const auto& entry : part.alternatives)
        if (entry.primary) choices.try_emplace({entry.group, html}, entry.branch);
}

// Returns the byte cap for the next display fetch, which is the smaller of the room left in the
// whole-display budget and the per-part cap. It throws when `fetched` already exceeds the total,
// or when the part's size exceeds either cap; `name` only words the error.
std::uint64_t display_literal_limit(std::uint64_t fetched, std::uint64_t part_size, std::string_view name) {
    if (fetched > kMaxDisplayBytes)
        throw Error("message display body exceeds the 50 MiB safety limit", ErrorKind::budget);
    std::uint64_t left = kMaxDisplayBytes - fetched;
    if (part_size > kMaxDisplayPartBytes || part_size > left)
        throw Error(std::string(name) + " exceeds the 25 MiB safety limit", ErrorKind::budget);
    return std::min(left, kMaxDisplayPartBytes);
}

void validate_targeted_attachment_bytes(std::uint64_t bytes) {
    if (bytes > kMaxTargetedAttachmentBytes) throw Error("attachment exceeds the 25 MiB safety limit", ErrorKind::budget);
}

}  // namespace pelso::imap
