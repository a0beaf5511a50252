#include "pelso/mail/imap/selective_fetch.hpp"

#include "mail/imap/text.hpp"
#include "pelso/support/text.hpp"
#include "pelso/mail/imap/bodystructure.hpp"
#include "pelso/mail/imap/framing.hpp"
#include "pelso/mail/imap/part_decoding.hpp"
#include "pelso/mail/imap/response.hpp"
#include "pelso/mail/mime/body_selection.hpp"
#include "pelso/mail/sync/catalog_rows.hpp"
#include "pelso/mail/mime/html_resources.hpp"
#include "pelso/mail/mime/html_text.hpp"
#include "pelso/mail/mime/parser.hpp"
#include "pelso/mail/mime/snippet.hpp"
#include "pelso/support/base64.hpp"
#include "pelso/support/error.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <map>
#include <set>

namespace pelso::imap {

namespace {

std::uint64_t add_fetched(std::uint64_t fetched, std::size_t bytes) {
    if (bytes > std::numeric_limits<std::uint64_t>::max() - fetched)
        throw Error("message display body size overflow", ErrorKind::budget);
    return fetched + bytes;
}

// One part's body, fetched alone under `budget`.
asio::awaitable<std::string> fetch_part_body(ImapClient& client, std::uint32_t uid, MimePath path, std::uint64_t budget,
                                             std::string missing) {
    ImapResponse response = co_await client.command_with_literal_limited(section_fetch_command(uid, path), budget);
    auto literal = response.take_body_literal_for(uid, response_body_section(path));
    if (!literal) throw Error(std::move(missing), ErrorKind::protocol);
    co_return std::move(literal->data);
}

// A file sent in quoted-printable at most this long (encoded) is fetched when its message opens, to list
// its own size: nothing else tells it short of asking the server to decode it.
constexpr std::uint64_t kQuotedPrintableSizeFetchLimit = 256 * 1024;
// All such files of one message together.
constexpr std::uint64_t kQuotedPrintableSizeFetchBudget = 1024 * 1024;
// The line of base64 that mail programs write: 76 characters and CR LF.
constexpr std::uint64_t kBase64LineOctets = 78;

// The root counts as any other part: a message that is nothing but its file (a scanner's image, a
// script's CSV) carries it as the root, in the same encodings.
bool is_leaf_with_encoding(const MimePart& part, std::string_view encoding) {
    return part.children.empty() && part.transfer_encoding == encoding;
}

// The file's size worked out from its base64 size as BODYSTRUCTURE counts it: the characters left once the
// line ends are taken out, three bytes for every four. Servers differ on whether the last line's end is
// counted; whole base64 is a multiple of four characters, which tells. Padding leaves up to two bytes
// unknown: the middle is taken, so the size is within a byte of the file's (a few tenths of a per cent
// off when the lines are not 76 characters long).
// Any size the server declares is worked out without overflow, the largest included.
std::uint64_t base64_file_size(std::uint64_t encoded) {
    auto characters = [](std::uint64_t octets) {
        const std::uint64_t line_ends = octets / kBase64LineOctets + (octets % kBase64LineOctets != 0 ? 1 : 0);
        return octets > 2 * line_ends ? octets - 2 * line_ends : 0;
    };
    std::uint64_t counted = characters(encoded);
    if (counted % 4 != 0 && encoded <= std::numeric_limits<std::uint64_t>::max() - 2) {
        const std::uint64_t last_end_left_out = characters(encoded + 2);
        if (last_end_left_out % 4 == 0) counted = last_end_left_out;
    }
    const std::uint64_t bytes = counted / 4 * 3 + (counted % 4 > 1 ? counted % 4 - 1 : 0);
    return bytes > 0 ? bytes - 1 : 0;
}

// The decoded sizes of the quoted-printable files at `sections` (section, index in `attachments`), fetched
// in one command. Their sizes are no reason for the message not to open: whatever goes wrong leaves them
// as BODYSTRUCTURE gave them.
asio::awaitable<void> fetch_quoted_printable_sizes(ImapClient& client, std::uint32_t uid,
                                                   const std::map<std::string, std::size_t>& sections,
                                                   std::vector<AttachmentData>& attachments) {
    std::string items;
    for (const auto& entry : sections) items += (items.empty() ? "BODY.PEEK[" : " BODY.PEEK[") + entry.first + "]";
    std::optional<ImapResponse> response;
    try {
        response = co_await client.command_with_literal_budgets("UID FETCH " + std::to_string(uid) + " (" + items + ")",
                                                                kQuotedPrintableSizeFetchLimit,
                                                                kQuotedPrintableSizeFetchBudget);
    } catch (const Error& e) {
        if (e.is(ErrorKind::cancelled)) throw;
        spdlog::info("quoted-printable attachment sizes not read: error={} uid={}", e.message(), uid);
    }
    if (!response) co_return;
    static constexpr std::string_view kHeaders = "Content-Transfer-Encoding: quoted-printable\r\n\r\n";
    for (const auto& [section, index] : sections) {
        auto literal = response->take_body_literal_for(uid, section);
        if (!literal) continue;
        try {
            attachments[index].attachment.size_bytes =
                static_cast<std::int64_t>(decode_mime_part_raw(kHeaders, literal->data).size());
        } catch (const Error& e) {
            spdlog::info("quoted-printable attachment size not decoded: error={} uid={} section={}", e.message(), uid,
                         section);
        }
    }
}

struct ImageEntry {
    MimePart part;
    std::string headers;
    std::vector<std::string> references;
};

}  // namespace

asio::awaitable<std::string> fetch_section_mime_headers(ImapClient& client, std::uint32_t uid, MimePath path,
                                                        std::optional<std::string> root_headers) {
    if (path.empty()) {
        if (!root_headers) throw Error("IMAP root MIME headers were not fetched", ErrorKind::protocol);
        co_return std::move(*root_headers);
    }
    auto command = nested_section_mime_fetch_command(uid, path);
    if (!command) throw Error("IMAP MIME header section is missing", ErrorKind::protocol);
    ImapResponse response = co_await client.command_with_literal_limited(std::move(*command), kMimeHeaderLiteralBudget);
    auto literal = response.take_body_literal_for(uid, section_name(path) + ".MIME");
    if (!literal) throw Error("IMAP server did not return MIME part headers", ErrorKind::protocol);
    co_return std::move(literal->data);
}

asio::awaitable<MailSummary> fetch_selective_message(ImapClient& client, Account account, std::string mailbox,
                                                     std::uint32_t uid, MimePart root, std::vector<std::string> lines,
                                                     std::string header) {
    // Without MIME-Version at the top the message is text/plain, whatever its Content-Type says. A server
    // that describes a multipart there (Dovecot, Cyrus) gives its text no part of its own: it is the
    // message's TEXT.
    if (root.mime_type.starts_with("multipart/") && !has_mime_version(header)) root = plain_text_message_part(root);
    SelectivePlan plan = selective_plan(root);
    BranchChoices choices;
    std::uint64_t fetched = 0;
    std::size_t failures = 0;

    // Text parts, in plan order: the last branch of an alternative first.
    std::vector<std::pair<const PlannedTextPart*, std::string>> decoded;
    for (const auto& planned : plan.text_parts) {
        if (!alternative_branch_is_selected(planned, choices)) continue;
        std::string headers = co_await fetch_section_mime_headers(client, uid, planned.part.path, header);
        std::uint64_t limit = display_literal_limit(fetched, planned.part.size, "message display part");
        std::string body = co_await fetch_part_body(client, uid, planned.part.path, limit,
                                                    "IMAP server did not return the requested MIME part");
        fetched = add_fetched(fetched, body.size());
        try {
            std::string text = decode_text_part(headers, planned.part, body);
            record_successful_alternative_branches(planned, choices);
            decoded.emplace_back(&planned, std::move(text));
        } catch (const Error& e) {
            ++failures;
            spdlog::warn("could not decode a selective MIME body candidate: error={} uid={} section={}", e.message(),
                         uid, response_body_section(planned.part.path));
        }
    }
    std::vector<std::string> texts;
    std::vector<std::string> htmls;
    for (auto& entry : decoded) {
        if (!alternative_branch_is_selected(*entry.first, choices)) continue;
        (text::iequals(entry.first->part.mime_type, "text/html") ? htmls : texts).push_back(std::move(entry.second));
    }

    // References of every attachment; images are completed from their real headers.
    std::map<std::string, std::size_t> reference_counts;
    std::map<std::string, ImageEntry> images;
    for (const auto& attachment : plan.attachments) {
        std::vector<std::string> references;
        if (attachment.part.mime_type.starts_with("image/")) {
            std::string headers = co_await fetch_section_mime_headers(client, uid, attachment.part.path, header);
            MimePart completed = mime_part_with_headers(attachment.part, headers);
            references = unique_mime_part_references(completed);
            std::string section = section_name(completed.path);
            images[section] = ImageEntry{std::move(completed), std::move(headers), references};
        } else {
            references = unique_mime_part_references(attachment.part);
        }
        for (const auto& r : references) ++reference_counts[text::ascii_lowercase(r)];
    }

    std::optional<std::string> html = mime::join_visible_html_segments(std::move(htmls));
    std::map<std::string, bool> embedded;
    if (html) {
        std::set<std::string> html_references = mime::html_resource_references(*html);
        std::map<std::string, std::string> urls;
        // Decided for every image before any is fetched.
        for (const auto& entry : images)
            embedded[entry.first] = has_unambiguous_html_reference(html_references, entry.second.references, reference_counts);
        for (const auto& entry : images) {
            const ImageEntry& image = entry.second;
            if (!embedded[entry.first]) continue;
            std::uint64_t limit = display_literal_limit(fetched, image.part.size, "inline image");
            std::string body = co_await fetch_part_body(client, uid, image.part.path, limit,
                                                        "IMAP server did not return the referenced inline image");
            fetched = add_fetched(fetched, body.size());
            std::string bytes = decode_mime_part_raw(image.headers, body);
            std::string url = "data:" + mime::safe_mime_type(image.part.mime_type) + ";base64," + base64_encode(bytes);
            for (const auto& r : image.references) urls.try_emplace(text::ascii_lowercase(r), url);
        }
        html = mime::rewrite_html_resource_references(*html, urls);
    }

    std::string body_text;
    for (const auto& t : texts) {
        if (text::is_blank(t)) continue;
        if (!body_text.empty()) body_text += "\n\n";
        body_text += t;
    }
    if (text::is_blank(body_text) && html) body_text = mime::html_to_text(*html);
    if (!plan.text_parts.empty() && failures == plan.text_parts.size() && text::is_blank(body_text) && !html)
        throw Error("mime_content_undecodable", ErrorKind::invalid_input);

    const std::string message_id = stable_message_id(account.id, mailbox, uid);
    // The list shows each file's own size, as saving or forwarding it will; BODYSTRUCTURE counts a part in
    // its transfer encoding, a third more for base64. The server is not asked to decode anything for it:
    // a server that cannot decode a file (base64 cut short is common) may end the session over it.
    std::vector<AttachmentData> attachments;
    std::map<std::string, std::size_t> quoted_printable;
    std::uint64_t quoted_printable_octets = 0;
    for (const auto& attachment : plan.attachments) {
        std::string section = section_name(attachment.part.path);
        auto image = images.find(section);
        PlannedAttachment used{image != images.end() ? image->second.part : attachment.part, attachment.index};
        auto shown = embedded.find(section);
        AttachmentData data =
            attachment_data_from_part(used, message_id, {}, std::nullopt, shown != embedded.end() && shown->second);
        if (data.attachment.presentation == AttachmentPresentation::Embedded) continue;
        if (is_leaf_with_encoding(used.part, "base64")) {
            data.attachment.size_bytes = static_cast<std::int64_t>(
                std::min<std::uint64_t>(base64_file_size(used.part.size), std::numeric_limits<std::int64_t>::max()));
        } else if (is_leaf_with_encoding(used.part, "quoted-printable") &&
                   used.part.size <= kQuotedPrintableSizeFetchLimit &&
                   quoted_printable_octets + used.part.size <= kQuotedPrintableSizeFetchBudget) {
            quoted_printable_octets += used.part.size;
            quoted_printable.emplace(response_body_section(used.part.path), attachments.size());
        }
        attachments.push_back(std::move(data));
    }
    if (!quoted_printable.empty()) co_await fetch_quoted_printable_sizes(client, uid, quoted_printable, attachments);

    MailSummary row = mail::parse_catalog_message(account.id, mailbox, uid, lines, header, mime::clean_snippet(body_text));
    row.body_text = std::move(body_text);
    row.body_html = std::move(html);
    row.content_state = std::string(kContentComplete);
    row.has_attachments = !attachments.empty();
    row.attachments = std::move(attachments);
    co_return row;
}

}  // namespace pelso::imap
