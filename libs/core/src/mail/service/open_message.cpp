// Opening one message and fetching one of its attachments, each on a session of its own: the mailbox
// selected from the catalogue with its UIDVALIDITY proven, the structure and chosen headers read first,
// then only the parts needed.

#include "mail/sync/sync_run.hpp"
#include "pelso/mail/imap/bodystructure.hpp"
#include "pelso/mail/imap/fetch.hpp"
#include "pelso/mail/imap/part_decoding.hpp"
#include "pelso/mail/imap/selective_fetch.hpp"
#include "pelso/mail/service.hpp"
#include "pelso/support/text.hpp"

namespace pelso::mail {

namespace {

// Every literal of the metadata FETCH (the header fields and any literal inside BODYSTRUCTURE).
constexpr std::uint64_t kMetadataLiteralBudget = 1024 * 1024;
// The body section of one attachment fetched on its own: its encoded form may exceed the 25 MiB the
// decoded bytes are allowed.
constexpr std::uint64_t kAttachmentLiteralBudget = 36 * 1024 * 1024;

struct Metadata {
    imap::ImapResponse response;
    imap::MimePart root;
};

asio::awaitable<Metadata> fetch_metadata(imap::ImapClient& client, const Account& account, std::uint32_t uid) {
    std::string command =
        "UID FETCH " + std::to_string(uid) + " (" + imap::selective_metadata_fetch_fields(account) + ")";
    Metadata out;
    out.response = co_await client.command_with_literal_limited(std::move(command), kMetadataLiteralBudget);
    // A message expunged since the sync is answered OK without any FETCH for its UID: it is gone, not
    // malformed, so this is told before the structure is looked for.
    bool answered = false;
    for (const auto& fetch : imap::fetch_responses(out.response))
        if (fetch.uid == uid) answered = true;
    if (!answered) throw Error("message is no longer available", ErrorKind::not_found);
    out.root = imap::parse_bodystructure_response(out.response);
    co_return out;
}

}  // namespace

asio::awaitable<MailSummary> MailService::fetch_message(Account account, std::string mailbox, std::uint32_t uid) const {
    auto session = co_await select_catalogued_mailbox(account, mailbox, "opening");
    imap::ImapClient& client = session.first;
    MailSummary row = co_await fetch_message_on_selected(client, account, mailbox, uid);
    co_await logout_ignoring_outcome(client);
    co_return row;
}

asio::awaitable<MailSummary> MailService::fetch_message_on_selected(imap::ImapClient& client, const Account& account,
                                                                    const std::string& mailbox,
                                                                    std::uint32_t uid) const {
    Metadata metadata = co_await fetch_metadata(client, account, uid);
    auto header = metadata.response.take_header_literal_for(uid);
    if (!header) throw Error("message is no longer available", ErrorKind::not_found);
    co_return co_await imap::fetch_selective_message(client, account, mailbox, uid, std::move(metadata.root),
                                                     std::move(metadata.response.lines), std::move(header->data));
}

asio::awaitable<AttachmentData> MailService::fetch_attachment(Account account, std::string mailbox, std::uint32_t uid,
                                                              std::string attachment_id) const {
    auto session = co_await select_catalogued_mailbox(account, mailbox, "saving");
    imap::ImapClient& client = session.first;
    Metadata metadata = co_await fetch_metadata(client, account, uid);
    imap::SelectivePlan plan = imap::selective_plan(metadata.root);
    const std::string message_id = stable_message_id(account.id, mailbox, uid);
    const imap::PlannedAttachment* wanted = nullptr;
    for (const auto& attachment : plan.attachments)
        if (attachment.attachment_id(message_id) == attachment_id) wanted = &attachment;
    if (!wanted) throw Error("attachment is not available for download", ErrorKind::not_found);

    std::optional<std::string> root_headers;
    if (auto header = metadata.response.take_header_literal_for(uid)) root_headers = std::move(header->data);
    std::string headers = co_await imap::fetch_section_mime_headers(client, uid, wanted->part.path, root_headers);
    // The section is decoded as it arrives: neither its encoded form nor a second copy of its bytes is held.
    const std::string section = imap::response_body_section(wanted->part.path);
    std::optional<imap::StreamedPartBytes> streamed;
    imap::ImapClient::LiteralSink sink;
    sink.accept = [&](const imap::ImapLiteralItem& item, std::optional<std::uint32_t> literal_uid, std::uint64_t size) {
        if (streamed || item.kind != imap::ImapLiteralItem::Kind::BodySection) return false;
        if (!text::iequals(imap::body_item_section(item.section_item), section)) return false;
        if (literal_uid && *literal_uid != uid) return false;
        streamed.emplace(headers, size);
        return true;
    };
    sink.bytes = [&](std::string_view piece) { streamed->feed(piece); };
    imap::ImapResponse response;
    try {
        response = co_await client.command_with_literal_sink(imap::section_fetch_command(uid, wanted->part.path),
                                                             kAttachmentLiteralBudget, std::move(sink));
    } catch (const Error& e) {
        // The framing's budget stands for the attachment's own limit.
        if (!sync_detail::is_response_budget_error(e)) throw;
        throw Error("attachment exceeds the 25 MiB safety limit", ErrorKind::budget);
    }
    auto literal = response.take_body_literal_for(uid, section);
    if (!literal) throw Error("attachment is no longer available", ErrorKind::not_found);
    AttachmentData data =
        literal->streamed
            ? imap::attachment_data_with_bytes(*wanted, message_id, headers, streamed->finish(), false)
            : imap::attachment_data_from_part(*wanted, message_id, headers, std::move(literal->data), false);
    imap::validate_targeted_attachment_bytes(data.data.size());
    co_await logout_ignoring_outcome(client);
    co_return data;
}

}  // namespace pelso::mail
