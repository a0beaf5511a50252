/*
 * Turns the attachment parts of a parsed message into AttachmentData records that hold decoded
 * bytes and metadata, and decides how each one relates to the HTML body.
 * extract_attachments_from_raw walks the parts chosen by attachment_part_paths and decodes each
 * from the raw text. It throws budget Errors when the part count, one attachment's size or the
 * running total breaks its limit, and it builds a sanitised filename and id for each part. When
 * HTML is given, attachment_presentation checks whether the body points at a part through a cid:
 * or Content-Location reference that no other attachment part shares.
 */
#include "pelso/mail/mime/attachment_extraction.hpp"

#include "pelso/support/text.hpp"
#include "pelso/mail/mime/attachments.hpp"
#include "pelso/mail/mime/html_resources.hpp"
#include "pelso/mail/mime/parser.hpp"
#include "pelso/support/error.hpp"

namespace pelso::mime {

namespace {

// Removes every leading and trailing '<' or '>', so "<a@b>" becomes "a@b"; brackets in the middle
// are kept.
std::string_view strip_angle_brackets(std::string_view s) {
    while (!s.empty() && (s.front() == '<' || s.front() == '>')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == '<' || s.back() == '>')) s.remove_suffix(1);
    return s;
}

bool has_reference(const ParsedPart& part, std::string_view reference) {
    for (const auto& r : attachment_references(part))
        if (text::iequals(r, reference)) return true;
    return false;
}

}  // namespace

// Lists the forms under which an HTML body can point at this part: "cid:" plus the
// bracket-stripped Content-ID first, then the trimmed Content-Location. A value that is blank
// after trimming adds nothing, so a part with neither header yields an empty list.
std::vector<std::string> attachment_references(const ParsedPart& part) {
    std::vector<std::string> refs;
    if (part.content_id) {
        std::string_view id = strip_angle_brackets(text::trim(*part.content_id));
        if (!id.empty()) refs.push_back("cid:" + std::string(id));
    }
    if (part.content_location) {
        std::string_view location = text::trim(*part.content_location);
        if (!location.empty()) refs.emplace_back(location);
    }
    return refs;
}

bool attachment_presentation(const ParsedPart& part, const ParsedMessage& message,
                             const std::set<std::string>& html_references) {
    auto paths = attachment_part_paths(message);
    for (const auto& reference : attachment_references(part)) {
        // The HTML set is searched with a lowercased key, so a reference matches only a lowercase
        // entry there, while has_reference compares parts case-insensitively.
        if (!html_references.count(text::ascii_lowercase(reference))) continue;
        std::size_t claims = 0;
        for (const auto& [index, path] : paths)
            if (index < message.parts.size() && has_reference(message.parts[index], reference)) ++claims;
        // A reference counts only when exactly one attachment part carries it; if two parts share
        // a Content-ID, neither is treated as shown through it.
        if (claims == 1) return true;
    }
    return false;
}

std::vector<AttachmentData> extract_attachments_from_raw(const ParsedMessage& message, std::string_view raw,
                                                         std::string_view message_id,
                                                         const std::optional<std::string>& html) {
    auto paths = attachment_part_paths(message);
    if (paths.size() > kMaxAttachmentParts)
        throw Error("message has more than " + std::to_string(kMaxAttachmentParts) + " attachments", ErrorKind::budget);
    std::set<std::string> references;
    if (html) references = html_resource_references(*html);

    std::vector<AttachmentData> out;
    std::uint64_t total = 0;
    for (const auto& [index, path] : paths) {
        if (index >= message.parts.size()) continue;
        const ParsedPart& part = message.parts[index];
        if (part.encoding_problem || !has_supported_transfer_encoding(part)) continue;
        std::optional<std::string> bytes = decoded_part_bytes(raw, part);
        if (!bytes) continue;
        if (bytes->size() > kMaxAttachmentBytes)
            throw Error("attachment exceeds the " + std::to_string(kMaxAttachmentBytes / (1024 * 1024)) +
                            " MiB safety limit",
                        ErrorKind::budget);
        // This is checked before adding so the running total cannot wrap around, and the limit
        // comparison below then sees the true sum.
        if (total > UINT64_MAX - bytes->size())
            throw Error("attachment bytes overflowed the safety limit", ErrorKind::budget);
        total += bytes->size();
        if (total > kMaxMessageAttachmentBytes)
            throw Error("message attachments exceed the " + std::to_string(kMaxMessageAttachmentBytes / (1024 * 1024)) +
                            " MiB safety limit",
                        ErrorKind::budget);

        // Without HTML every kept part is Downloadable. With HTML, a part that is shown and
        // dispositioned as an attachment gives Both, a part that is not shown gives Downloadable,
        // and a part that is shown without an attachment disposition is left out of the result.
        AttachmentPresentation presentation = AttachmentPresentation::Downloadable;
        if (html) {
            bool shown = attachment_presentation(part, message, references);
            bool attached = part.content_disposition && text::iequals(part.content_disposition->type, "attachment");
            if (attached) {
                presentation = shown ? AttachmentPresentation::Both : AttachmentPresentation::Downloadable;
            } else if (shown) {
                continue;  // the body shows it
            }
        }

        std::string type = mime_type(part);
        bool is_message = type.starts_with("message/");
        std::string name = supplied_attachment_name(message, part).value_or(is_message ? "attached-message.eml" : "attachment");
        // out.size() is the position among attachments already emitted, not the part index, so
        // skipped parts leave no gaps in fallback names.
        std::string filename = safe_attachment_filename(name, out.size());
        if (is_message && !text::ascii_lowercase(filename).ends_with(".eml")) filename += ".eml";

        AttachmentData data;
        data.attachment.id = mime_attachment_id(message_id, path);
        data.attachment.message_id = std::string(message_id);
        data.attachment.filename = filename;
        data.attachment.mime_type = type;
        data.attachment.size_bytes = static_cast<std::int64_t>(bytes->size());
        // Any Content-ID marks a part inline, even one whose disposition says attachment.
        data.attachment.is_inline = (part.content_disposition && text::iequals(part.content_disposition->type, "inline")) ||
                                    part.content_id.has_value();
        data.attachment.presentation = presentation;
        data.attachment.is_potentially_unsafe = is_potentially_unsafe(filename, type);
        data.data.assign(bytes->begin(), bytes->end());
        out.push_back(std::move(data));
    }
    return out;
}

}  // namespace pelso::mime
