/*
 * Turns a MIME part's header block and body, as fetched over IMAP, into decoded bytes, decoded
 * text or attachment records. Each decoding path joins the headers to the body and runs the MIME
 * parser over the result, then works from the parsed root part. finish_mime_headers first makes
 * the headers end in a blank line. When a part's own headers disagree with the server's MimePart,
 * or fail to decode, text decoding falls back to a header block rebuilt from the server's
 * description. StreamedPartBytes decodes a body piece by piece, using a decoder chosen from the
 * headers alone. attachment_data_with_bytes merges fetched headers into a planned part and derives
 * its filename, type, size and presentation.
 */
#include "pelso/mail/imap/part_decoding.hpp"

#include "mail/imap/text.hpp"
#include "pelso/mail/mime/attachments.hpp"
#include "pelso/mail/mime/body_selection.hpp"
#include "pelso/mail/mime/parser.hpp"
#include "pelso/support/error.hpp"

#include "pelso/support/text.hpp"

#include <algorithm>
#include <limits>
#include <optional>

namespace pelso::imap {

namespace {

// Joins headers and body into one buffer so the parser sees a single entity, and throws when it
// yields no parts, so callers may call root() without checking.
mime::ParsedMessage parse_entity(std::string_view headers, std::string_view body) {
    std::string buffer(headers);
    // Without the terminating blank line, the first body line would be parsed as one more header
    // field.
    finish_mime_headers(buffer);
    buffer.append(body);
    mime::ParsedMessage parsed = mime::parse_complete_message(buffer);
    if (parsed.parts.empty()) throw Error("MIME part parser omitted the root part", ErrorKind::protocol);
    return parsed;
}

// A part's own header block, parsed; nothing when it does not parse or yields no root part.
std::optional<mime::ParsedMessage> parse_part_headers(std::string_view headers) {
    std::string block(headers);
    finish_mime_headers(block);
    // A parse error is swallowed: callers treat unparsable headers the same as headers with no
    // root part.
    try {
        mime::ParsedMessage parsed = mime::parse_header_block(block);
        if (!parsed.parts.empty()) return parsed;
    } catch (const Error&) {
    }
    return std::nullopt;
}

// Stores each attribute under its ASCII-lowercased name and replaces any earlier value, so among
// case variants the last one in the list wins: "Charset=a" followed by "charset=b" leaves
// params["charset"] = "b".
void overlay(MimeParams& params, const std::vector<mime::MimeAttribute>& attributes) {
    for (const auto& a : attributes) params[text::ascii_lowercase(a.name)] = a.value;
}

// Trims white space, then strips any run of '<' or '>' from both ends, so "<a@b>" and " a@b " both
// give "a@b". Brackets in the middle are kept.
std::string bare_content_id(std::string_view id) {
    std::string_view t = text::trim(id);
    while (!t.empty() && (t.front() == '<' || t.front() == '>')) t.remove_prefix(1);
    while (!t.empty() && (t.back() == '<' || t.back() == '>')) t.remove_suffix(1);
    return std::string(t);
}

}  // namespace

// Adds a final empty line in the block's own line-ending style: "A: b\r\n" gets "\r\n", "A: b\n"
// gets "\n", and a block with no final break, including an empty one, gets "\r\n\r\n". A block
// already ending in a blank line is left unchanged.
void finish_mime_headers(std::string& headers) {
    std::string_view h = headers;
    if (h.ends_with("\r\n\r\n") || h.ends_with("\n\n")) return;
    if (h.ends_with("\r\n")) headers += "\r\n";
    else if (h.ends_with("\n")) headers += "\n";
    else headers += "\r\n\r\n";
}

std::string decode_mime_part_raw(std::string_view headers, std::string_view body) {
    mime::ParsedMessage parsed = parse_entity(headers, body);
    auto bytes = mime::decoded_part_bytes(parsed.raw, parsed.root());
    // decoded_part_bytes gives nothing for a transfer encoding it cannot undo, and that is
    // reported as a protocol error.
    if (!bytes) throw Error("MIME part uses an unsupported transfer encoding", ErrorKind::protocol);
    return std::move(*bytes);
}

std::string decode_mime_part_body(std::string_view headers, std::string_view body) {
    mime::ParsedMessage parsed = parse_entity(headers, body);
    const mime::ParsedPart& root = parsed.root();
    auto text = mime::decode_text_candidate(parsed, root);
    if (!text) throw Error("MIME text part could not be decoded safely", ErrorKind::protocol);
    // HTML is returned as decoded; every other text kind is passed, with the root part, through
    // mime::flowed_text.
    if (root.kind == mime::BodyKind::Html) return std::move(*text);
    return mime::flowed_text(root, std::move(*text));
}

// True only when the headers parse and the root part has a field whose trimmed name equals
// "MIME-Version" ignoring case. Unparsable headers give false.
bool has_mime_version(std::string_view headers) {
    const auto parsed = parse_part_headers(headers);
    if (!parsed) return false;
    for (const auto& field : parsed->root().headers)
        if (text::iequals(text::trim(field.name), "MIME-Version")) return true;
    return false;
}

// Only the type, a us-ascii charset, 7bit encoding and the size copied from root are set; every
// other field keeps its default.
MimePart plain_text_message_part(const MimePart& root) {
    MimePart part;
    part.mime_type = "text/plain";
    part.params["charset"] = "us-ascii";
    part.transfer_encoding = "7bit";
    part.size = root.size;
    return part;
}

// Rebuilds a header block from the server's description. safe drops CR, LF, '"' and '\\', so a
// value can neither end a header line early nor break out of the quoted charset. For example,
// "text/html" with charset "utf-8" and encoding "base64" gives "Content-Type: text/html;
// charset=\"utf-8\"\r\nContent-Transfer-Encoding: base64\r\n\r\n". An empty type becomes
// text/plain, and the encoding line is left out when the encoding is empty.
std::string server_described_headers(const MimePart& part) {
    auto safe = [](std::string_view v) {
        std::string out;
        for (char c : v)
            if (c != '\r' && c != '\n' && c != '"' && c != '\\') out += c;
        return out;
    };
    std::string block = "Content-Type: " + safe(part.mime_type.empty() ? "text/plain" : part.mime_type);
    if (auto charset = part.params.find("charset"); charset != part.params.end())
        block += "; charset=\"" + safe(charset->second) + "\"";
    block += "\r\n";
    if (!part.transfer_encoding.empty()) block += "Content-Transfer-Encoding: " + safe(part.transfer_encoding) + "\r\n";
    return block + "\r\n";
}

namespace {

// The part's own headers say what the server says it is: the same type and subtype, or no Content-Type
// for a part the server serves as text/plain.
bool headers_agree_with_server(std::string_view headers, const MimePart& part) {
    // Headers that fail to parse count as disagreeing, and so does a Content-Type that has no
    // subtype.
    const auto parsed = parse_part_headers(headers);
    if (!parsed) return false;
    const auto& type = parsed->root().content_type;
    if (!type) return text::iequals(part.mime_type, "text/plain");
    if (!type->subtype) return false;
    return text::iequals(type->type + "/" + *type->subtype, part.mime_type);
}

}  // namespace

// The part's own headers are tried first only when they agree with the server. Any error from that
// attempt falls through to the server-described headers, and an error from the second attempt
// reaches the caller.
std::string decode_text_part(std::string_view headers, const MimePart& part, std::string_view body) {
    if (headers_agree_with_server(headers, part)) {
        try {
            return decode_mime_part_body(headers, body);
        } catch (const Error&) {
            // The server's description may still decode it.
        }
    }
    return decode_mime_part_body(server_described_headers(part), body);
}

// Starts from a copy of part and overrides only what the headers carry, so fields the headers omit
// keep the server's values. Any parse error is rethrown as a single "malformed" protocol error.
MimePart mime_part_with_headers(const MimePart& part, std::string_view headers) {
    std::string block(headers);
    finish_mime_headers(block);
    mime::ParsedMessage parsed;
    try {
        parsed = mime::parse_header_block(block);
    } catch (const Error&) {
        throw Error("MIME part headers are malformed", ErrorKind::protocol);
    }
    if (parsed.parts.empty()) throw Error("MIME part parser omitted the root part", ErrorKind::protocol);
    const mime::ParsedPart& root = parsed.root();
    MimePart out = part;
    if (root.content_type) {
        if (root.content_type->subtype)
            out.mime_type = text::ascii_lowercase(root.content_type->type + "/" + *root.content_type->subtype);
        overlay(out.params, root.content_type->attributes);
    }
    if (root.content_id) out.content_id = *root.content_id;
    if (root.content_disposition) {
        const std::string& type = root.content_disposition->type;
        // Any disposition type other than attachment or inline, such as "form-data", becomes an
        // empty string.
        out.disposition = text::iequals(type, "attachment") ? "attachment" : text::iequals(type, "inline") ? "inline" : "";
        overlay(out.disposition_params, root.content_disposition->attributes);
    }
    // Content-Location is kept as a "content-location" entry in params, which
    // unique_mime_part_references reads back.
    if (root.content_location) out.params["content-location"] = *root.content_location;
    return out;
}

// Builds at most two references, "cid:" plus the bare Content-ID and the Content-Location value,
// and drops the second when it equals the first ignoring case. For example, Content-ID "<a@b>"
// gives "cid:a@b".
std::vector<std::string> unique_mime_part_references(const MimePart& part) {
    std::vector<std::string> candidates;
    if (part.content_id) candidates.push_back("cid:" + bare_content_id(*part.content_id));
    if (auto it = part.params.find("content-location"); it != part.params.end()) candidates.push_back(it->second);
    std::vector<std::string> out;
    for (auto& c : candidates) {
        bool seen = false;
        for (const auto& o : out) seen = seen || text::iequals(o, c);
        if (!seen) out.push_back(std::move(c));
    }
    return out;
}

// True when some reference, lowercased, is in html_references and its count is exactly 1. A
// missing count or a count of 2 does not qualify, so keys in both containers must be stored
// lowercase to match.
bool has_unambiguous_html_reference(const std::set<std::string>& html_references,
                                    const std::vector<std::string>& part_references,
                                    const std::map<std::string, std::size_t>& reference_counts) {
    for (const auto& reference : part_references) {
        std::string lower = text::ascii_lowercase(reference);
        if (!html_references.count(lower)) continue;
        auto count = reference_counts.find(lower);
        if (count != reference_counts.end() && count->second == 1) return true;
    }
    return false;
}

namespace {

// Parses the headers with an empty body only to choose a decoder from the root part's transfer
// encoding; an encoding with no decoder throws.
mime::PartBodyDecoder body_decoder(std::string_view headers) {
    mime::ParsedMessage parsed = parse_entity(headers, {});
    auto decoder = mime::PartBodyDecoder::for_part(parsed.root());
    if (!decoder) throw Error("MIME part uses an unsupported transfer encoding", ErrorKind::protocol);
    return *decoder;
}

}  // namespace

StreamedPartBytes::StreamedPartBytes(std::string_view headers, std::uint64_t encoded_bytes)
    : decoder_(body_decoder(headers)) {
    // Reserves the decoder's worst-case output for the declared encoded size. An unsupported
    // encoding throws from the initializer before this runs.
    out_.reserve(decoder_.max_output(static_cast<std::size_t>(encoded_bytes)));
}

void StreamedPartBytes::feed(std::string_view piece) {
    // scratch_ is sized to the worst case for this piece, and only the n bytes the decoder reports
    // are appended, since a piece may leave bytes held in the decoder.
    scratch_.resize(decoder_.max_output(piece.size()));
    std::size_t n = decoder_.feed(piece, scratch_.data());
    out_.insert(out_.end(), scratch_.begin(), scratch_.begin() + static_cast<std::ptrdiff_t>(n));
}

// Flushes whatever the decoder still holds, bounded by max_output(0), frees scratch_ and moves
// out_ out. It belongs after the last feed and is meant to be called once.
std::vector<std::uint8_t> StreamedPartBytes::finish() {
    scratch_.resize(decoder_.max_output(0));
    std::size_t n = decoder_.finish(scratch_.data());
    out_.insert(out_.end(), scratch_.begin(), scratch_.begin() + static_cast<std::ptrdiff_t>(n));
    scratch_ = {};
    return std::move(out_);
}

AttachmentData attachment_data_from_part(const PlannedAttachment& planned, std::string_view message_id,
                                         std::string_view headers, const std::optional<std::string>& body,
                                         bool embedded) {
    std::vector<std::uint8_t> data;
    // Without a body, data stays empty, and attachment_data_with_bytes then reports the part's
    // declared size.
    if (body) {
        std::string bytes = decode_mime_part_raw(headers, *body);
        data.assign(bytes.begin(), bytes.end());
    }
    return attachment_data_with_bytes(planned, message_id, headers, std::move(data), embedded);
}

// Empty headers use the planned part as it is. The filename comes from the disposition's filename,
// else the Content-Type name, and a blank one is treated as absent and replaced by "attachment"
// before safe_attachment_filename. A part counts as inline when its disposition is inline or it
// has a Content-ID.
AttachmentData attachment_data_with_bytes(const PlannedAttachment& planned, std::string_view message_id,
                                          std::string_view headers, std::vector<std::uint8_t> data, bool embedded) {
    MimePart part = headers.empty() ? planned.part : mime_part_with_headers(planned.part, headers);
    const std::string* supplied = nullptr;
    if (auto it = part.disposition_params.find("filename"); it != part.disposition_params.end()) supplied = &it->second;
    else if (auto n = part.params.find("name"); n != part.params.end()) supplied = &n->second;
    if (supplied && text::is_blank(*supplied)) supplied = nullptr;

    AttachmentData out;
    Attachment& a = out.attachment;
    a.filename = mime::safe_attachment_filename(supplied ? std::string_view(*supplied) : "attachment", planned.index);
    a.mime_type = mime::safe_mime_type(part.mime_type);
    a.is_inline = (part.disposition && text::iequals(*part.disposition, "inline")) || part.content_id.has_value();
    out.data = std::move(data);
    // A declared size beyond anything real (up to 2^64 - 1) is listed as the largest count, not wrapped.
    a.size_bytes = static_cast<std::int64_t>(
        std::min<std::uint64_t>(out.data.empty() ? part.size : out.data.size(), std::numeric_limits<std::int64_t>::max()));
    a.id = mime::mime_attachment_id(message_id, part.path);
    a.message_id = std::string(message_id);
    a.is_potentially_unsafe = mime::is_potentially_unsafe(a.filename, a.mime_type);
    bool explicit_attachment = part.is_explicit_attachment();
    // An explicit attachment that is also embedded is Both and otherwise Downloadable; a part that
    // is not explicit is Embedded when embedded and otherwise Downloadable.
    a.presentation = explicit_attachment ? (embedded ? AttachmentPresentation::Both : AttachmentPresentation::Downloadable)
                                         : (embedded ? AttachmentPresentation::Embedded : AttachmentPresentation::Downloadable);
    return out;
}

}  // namespace pelso::imap
