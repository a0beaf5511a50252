#pragma once

// What to download to show a message, decided from its part tree alone: the text candidates (with the
// multipart/alternative branches they belong to), the attachments, the rule that picks one branch of
// each alternative as parts decode, and the byte budgets of a display fetch.

#include "pelso/mail/imap/bodystructure.hpp"

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pelso::imap {

inline constexpr std::size_t kMaxPlannedAttachments = 50;
// One part fetched for display, all of them together, and one attachment fetched on its own.
inline constexpr std::uint64_t kMaxDisplayPartBytes = 26'214'400;
inline constexpr std::uint64_t kMaxDisplayBytes = 52'428'800;
inline constexpr std::uint64_t kMaxTargetedAttachmentBytes = 26'214'400;

struct AlternativeBranch {
    std::uint32_t group = 0;
    std::uint32_t branch = 0;
    bool primary = false;
    bool operator==(const AlternativeBranch&) const = default;
};

struct PlannedTextPart {
    MimePart part;
    std::vector<AlternativeBranch> alternatives;  // innermost first
    bool operator==(const PlannedTextPart&) const = default;
};

struct PlannedAttachment {
    MimePart part;
    std::uint32_t index = 0;
    // "{message id}:mime-v1:{section}", "root" for the root part.
    std::string attachment_id(std::string_view message_id) const;
};

struct SelectivePlan {
    std::vector<PlannedTextPart> text_parts;
    std::vector<PlannedAttachment> attachments;
};

// (group, kind is HTML) -> the chosen branch.
using BranchChoices = std::map<std::pair<std::uint32_t, bool>, std::uint32_t>;

// Throws "message has too many attachments" for more than 50 candidates.
SelectivePlan selective_plan(const MimePart& root);
void select_text_parts(const MimePart& part, std::vector<PlannedTextPart>& out, std::uint32_t& groups);
void collect_attachment_candidates(const MimePart& part, std::vector<MimePart>& out);
bool alternative_branch_is_selected(const PlannedTextPart& part, const BranchChoices& choices);
void record_successful_alternative_branches(const PlannedTextPart& part, BranchChoices& choices);

// The literal budget of the next display fetch, or "<name> exceeds the 25 MiB safety limit" /
// "message display body exceeds the 50 MiB safety limit".
std::uint64_t display_literal_limit(std::uint64_t fetched, std::uint64_t part_size, std::string_view name);
// Refuses an attachment fetched on its own above 25 MiB.
void validate_targeted_attachment_bytes(std::uint64_t bytes);

}  // namespace pelso::imap
