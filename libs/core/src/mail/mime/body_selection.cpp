/*
 * Chooses the readable plain-text and HTML bodies of a parsed message by walking its part tree
 * from the root. select_body_part skips attachment parts and decodes text/plain and text/html
 * leaves. For multipart/related it renders one start part, for multipart/alternative it keeps the
 * last alternative that produced text or HTML, and for other multiparts it joins every child.
 * Counts of decoded and undecodable leaves travel with the segments, so select_bodies can fail
 * when nothing decoded and otherwise joins the non-blank segments.
 */
#include "pelso/mail/mime/body_selection.hpp"

#include "pelso/support/text.hpp"
#include "pelso/mail/mime/flowed.hpp"
#include "pelso/mail/mime/attachments.hpp"
#include "pelso/mail/mime/parser.hpp"
#include "pelso/support/error.hpp"

namespace pelso::mime {

namespace {

constexpr std::string_view undecodable_code = "mime_content_undecodable";

void append(BodySelection& into, BodySelection from) {
    for (auto& s : from.text_segments) into.text_segments.push_back(std::move(s));
    for (auto& s : from.html_segments) into.html_segments.push_back(std::move(s));
    into.decoded_count += from.decoded_count;
    into.undecodable_count += from.undecodable_count;
}

// Lets a start parameter such as "<A@x>" match a Content-ID of "a@x" whatever the brackets,
// surrounding white space and ASCII case.
std::string normalised_content_id(std::string_view id) {
    id = text::trim(id);
    while (!id.empty() && (id.front() == '<' || id.front() == '>')) id.remove_prefix(1);
    while (!id.empty() && (id.back() == '<' || id.back() == '>')) id.remove_suffix(1);
    return text::ascii_lowercase(id);
}

BodySelection select_alternative(const ParsedMessage& message, const ParsedPart& part) {
    BodySelection result;
    for (PartIndex child : part.children) {
        BodySelection s = select_body_part(message, child);
        // Counts are summed across every alternative, even those whose segments are later
        // replaced, so a failed alternative still counts as undecodable. Text and HTML are
        // replaced independently and can come from different alternatives.
        result.decoded_count += s.decoded_count;
        result.undecodable_count += s.undecodable_count;
        // A later alternative replaces an earlier one, even with a blank text.
        if (!s.text_segments.empty()) result.text_segments = std::move(s.text_segments);
        if (!s.html_segments.empty()) result.html_segments = std::move(s.html_segments);
    }
    return result;
}

}  // namespace

std::string flowed_text(const ParsedPart& part, std::string text) {
    if (!part.content_type) return text;
    const std::string* format = mime_attribute(*part.content_type, "format");
    if (!format || !text::iequals(*format, "flowed")) return text;
    const std::string* delsp = mime_attribute(*part.content_type, "delsp");
    // Only parts declaring format=flowed are reflowed, and delsp=yes, compared case-insensitively,
    // is passed on as the decoder's delsp flag.
    return flowed::decode_format_flowed(text, delsp && text::iequals(*delsp, "yes"));
}

std::optional<std::string> decode_text_candidate(const ParsedMessage& message, const ParsedPart& part) {
    if (!has_supported_transfer_encoding(part)) return std::nullopt;
    auto bytes = decoded_part_bytes(message.raw, part);
    if (!bytes) return std::nullopt;
    const std::string* charset = part.content_type ? mime_attribute(*part.content_type, "charset") : nullptr;
    // When is_known_charset rejects the declared charset, the transfer-decoded bytes are used as
    // they are if they are valid UTF-8, and encoding_problem is not consulted. Otherwise the
    // parser's converted text is used unless it recorded an encoding problem.
    if (charset && !is_known_charset(text::trim(*charset))) {
        if (text::is_valid_utf8(*bytes)) return bytes;
        return std::nullopt;
    }
    if (part.encoding_problem) return std::nullopt;
    return part.text;
}

BodySelection select_related(const ParsedMessage& message, const ParsedPart& part,
                             const std::vector<PartIndex>& children) {
    if (children.empty()) return {};
    std::optional<PartIndex> chosen;
    const std::string* start = part.content_type ? mime_attribute(*part.content_type, "start") : nullptr;
    if (start) {
        std::string wanted = normalised_content_id(*start);
        for (PartIndex c : children) {
            if (c >= message.parts.size() || !message.parts[c].content_id) continue;
            if (normalised_content_id(*message.parts[c].content_id) == wanted) {
                chosen = c;
                break;
            }
        }
    }
    // Only one child is rendered: the one whose Content-ID matches start, or the first child when
    // start is missing or matches none.
    return select_body_part(message, chosen.value_or(children.front()));
}

BodySelection select_body_part(const ParsedMessage& message, PartIndex index) {
    if (index >= message.parts.size()) return {};
    const ParsedPart& part = message.parts[index];
    if (is_attachment_part(message, part)) return {};
    switch (part.kind) {
        case BodyKind::Text:
        case BodyKind::Html: {
            std::string type = mime_type(part);
            // The type checks are exact, so a Text kind with another type yields nothing and is
            // not counted as undecodable.
            if (type != "text/plain" && type != "text/html") return {};
            BodySelection s;
            auto decoded = decode_text_candidate(message, part);
            if (!decoded) {
                // A failed leaf still returns a selection carrying its count, which select_bodies
                // uses to tell a decode failure from a message with no body.
                s.undecodable_count = 1;
                return s;
            }
            s.decoded_count = 1;
            if (part.kind == BodyKind::Html)
                s.html_segments.push_back(std::move(*decoded));
            else
                s.text_segments.push_back(flowed_text(part, std::move(*decoded)));
            return s;
        }
        case BodyKind::Multipart: {
            const auto& subtype = part.content_type ? part.content_type->subtype : std::nullopt;
            if (subtype && text::iequals(*subtype, "related")) return select_related(message, part, part.children);
            if (subtype && text::iequals(*subtype, "alternative")) return select_alternative(message, part);
            // Any other subtype, such as mixed, keeps the bodies of every child in order.
            BodySelection all;
            for (PartIndex child : part.children) append(all, select_body_part(message, child));
            return all;
        }
        default: return {};
    }
}

std::optional<std::string> join_visible_html_segments(std::vector<std::string> segments) {
    std::string joined;
    bool any = false;
    for (auto& s : segments) {
        // Blank segments are dropped and the rest are joined with a newline; nullopt means there
        // is no visible HTML at all.
        if (text::is_blank(s)) continue;
        if (any) joined.push_back('\n');
        joined += s;
        any = true;
    }
    if (!any) return std::nullopt;
    return joined;
}

SelectedBodies select_bodies(const ParsedMessage& message) {
    BodySelection s = select_body_part(message, 0);
    // Throws only when no text leaf decoded and at least one failed; a message with no text leaves
    // does not throw.
    if (s.decoded_count == 0 && s.undecodable_count >= 1) throw Error(std::string(undecodable_code));
    SelectedBodies out;
    bool any = false;
    for (const auto& t : s.text_segments) {
        if (text::is_blank(t)) continue;
        // Non-blank plain-text segments are separated by a blank line.
        if (any) out.text += "\n\n";
        out.text += t;
        any = true;
    }
    out.html = join_visible_html_segments(std::move(s.html_segments));
    return out;
}

}  // namespace pelso::mime
