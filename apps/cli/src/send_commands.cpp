/*
 * Implements `send`. send looks up the account, settles sends an interrupted earlier run left for
 * it, takes the body from the arguments or standard input, reads and base64-encodes the
 * attachments off the runtime thread, then hands the composed message to the mail service and
 * prints its reply. Attachments are checked for count, per-file size and running total before
 * reading, opened without following links, and recounted from the bytes actually read.
 * settle_interrupted_sends catches a failure of the recovery itself and reports it, with every
 * settled or kept record, on standard error.
 */
#include "send_commands.hpp"

#include "connection_settings.hpp"
#include "output.hpp"

#include "pelso/async/runtime.hpp"
#include "pelso/mail/operations/outgoing_recovery.hpp"
#include "pelso/mail/service.hpp"
#include "pelso/support/base64.hpp"
#include "pelso/support/error.hpp"
#include "pelso/support/text.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <iostream>
#include <iterator>
#include <utility>

namespace pelso::cli {

namespace {

// The system's text plus the raw number, always of kind io.
Error os_error(int code) {
    return Error(std::string(std::strerror(code)) + " (os error " + std::to_string(code) + ")", ErrorKind::io);
}

std::string too_large_text(const std::filesystem::path& path) {
    // Shifting by 20 turns bytes into whole MiB: 26,214,400 >> 20 = 25.
    return path.string() + " exceeds the " + std::to_string(kMaxAttachmentFileBytes >> 20) + " MiB attachment limit";
}

Error total_too_large() {
    // 52,428,800 >> 20 = 50.
    return Error("attachments exceed the " + std::to_string(kMaxAttachmentTotalBytes >> 20) + " MiB total limit",
                 ErrorKind::budget);
}

}  // namespace

EncodedAttachment read_attachment_base64(const std::filesystem::path& path, std::uint64_t limit) {
    // O_NOFOLLOW makes the open fail when the last path component is a symbolic link.
    int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) throw os_error(errno);
    // Closes the descriptor on every exit, thrown errors included.
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat st {};
    // The checks use the opened descriptor, so they apply to the file actually read even if the
    // path changes afterwards.
    if (::fstat(fd, &st) != 0) throw os_error(errno);
    if (!S_ISREG(st.st_mode)) throw Error("attachments must be regular files: " + path.string(), ErrorKind::invalid_input);
    EncodedAttachment out;
    // Base64 needs four characters per started group of three bytes: 10 bytes gives (10 + 2) / 3 *
    // 4 = 16.
    const std::uint64_t expected = std::min<std::uint64_t>(static_cast<std::uint64_t>(st.st_size), limit);
    out.base64.reserve(static_cast<std::size_t>((expected + 2) / 3 * 4));
    // Whole groups of three bytes encode without padding, so the pieces' encodings simply follow each other.
    constexpr std::size_t kPiece = 3 * 256 * 1024;
    // kPiece is 786,432 bytes, a multiple of three, so only the last piece can need padding.
    std::string piece(kPiece, '\0');
    std::size_t have = 0;
    for (;;) {
        // A full piece is encoded and the buffer reused, so at most one piece of raw bytes is
        // held.
        if (have == kPiece) {
            out.base64 += base64_encode(piece);
            have = 0;
        }
        // Allows one byte past `limit`, which is how growth is noticed: at a 25 MiB limit reading
        // stops at 26,214,401 bytes, room becomes 0 and the check below fails.
        const std::uint64_t room = limit + 1 - out.bytes;
        if (room == 0) break;
        // Never more than the free space left in the piece or the remaining room.
        const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(kPiece - have, room));
        ssize_t n = ::read(fd, piece.data() + have, want);
        if (n < 0) {
            // A read interrupted by a signal is retried.
            if (errno == EINTR) continue;
            throw os_error(errno);
        }
        // End of file.
        if (n == 0) break;
        have += static_cast<std::size_t>(n);
        out.bytes += static_cast<std::uint64_t>(n);
    }
    // Checked before the last piece is encoded, so no work is spent on a file that fails.
    if (out.bytes > limit) throw Error(too_large_text(path), ErrorKind::budget);
    // The final, possibly partial piece; an empty file adds an empty encoding and keeps bytes at
    // 0.
    out.base64 += base64_encode(std::string_view(piece.data(), have));
    return out;
}

std::string mime_type_for_filename(std::string_view name) {
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 12> kTypes{{
        {"csv", "text/csv"},
        {"gif", "image/gif"},
        {"jpeg", "image/jpeg"},
        {"jpg", "image/jpeg"},
        {"json", "application/json"},
        {"md", "text/markdown"},
        {"pdf", "application/pdf"},
        {"png", "image/png"},
        {"svg", "image/svg+xml"},
        {"txt", "text/plain"},
        {"webp", "image/webp"},
        {"zip", "application/zip"},
    }};
    // Only the text after the last dot counts, lowercased: "Report.Final.PDF" gives "pdf".
    std::size_t dot = name.rfind('.');
    const std::string ext = text::ascii_lowercase(dot == std::string_view::npos ? name : name.substr(dot + 1));
    for (const auto& [e, type] : kTypes)
        if (!ext.empty() && e == ext) return std::string(type);
    return "application/octet-stream";
}

std::vector<mime::ComposeAttachment> read_outbound_attachments(const std::vector<std::filesystem::path>& paths) {
    // The count is checked before any file is touched.
    if (paths.size() > kMaxAttachmentFiles)
        throw Error("a message can include at most " + std::to_string(kMaxAttachmentFiles) + " attachments",
                    ErrorKind::budget);
    std::vector<mime::ComposeAttachment> out;
    std::uint64_t total = 0;
    for (const auto& path : paths) {
        struct stat st {};
        // lstat inspects a link as itself, so a symbolic link fails the regular-file check below.
        if (::lstat(path.c_str(), &st) != 0)
            throw os_error(errno).with_context("could not inspect " + path.string());
        if (!S_ISREG(st.st_mode))
            throw Error("attachments must be regular files: " + path.string(), ErrorKind::invalid_input);
        std::uint64_t size = static_cast<std::uint64_t>(st.st_size);
        // These size checks use the stat size, so an oversized set fails before any file is read.
        if (size > kMaxAttachmentFileBytes) throw Error(too_large_text(path), ErrorKind::budget);
        total += size;
        if (total > kMaxAttachmentTotalBytes) throw total_too_large();
        std::string filename = path.filename().string();
        // A path such as "dir/" has an empty filename.
        if (filename.empty() || !text::is_valid_utf8(filename))
            throw Error("attachment filename is invalid", ErrorKind::invalid_input);
        std::string type = mime_type_for_filename(filename);
        EncodedAttachment data = read_attachment_base64(path, kMaxAttachmentFileBytes);
        // The total follows what was read, not what the size said before.
        total = total - size + data.bytes;
        if (total > kMaxAttachmentTotalBytes) throw total_too_large();
        mime::ComposeAttachment a;
        a.filename = std::move(filename);
        a.mime_type = std::move(type);
        a.content_base64 = std::move(data.base64);
        out.push_back(std::move(a));
    }
    return out;
}

std::string read_body_text(std::istream& in) {
    std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    // bad() means a read error; reaching end of input is not one.
    if (in.bad()) throw Error("failed reading standard input", ErrorKind::io);
    // Empty input passes; only invalid byte sequences are rejected.
    if (!text::is_valid_utf8(text)) throw Error("stream did not contain valid UTF-8", ErrorKind::invalid_input);
    return text;
}

std::string send_result_text(const std::string& reply, bool json) {
    // Text mode filters the reply for the terminal; JSON keeps it as given, and compact_json
    // escapes the raw control characters.
    if (!json) return "Sent: " + terminal_safe(reply) + "\n";
    // Keys print sorted, so "response" comes before "status".
    BuiltObject object = BuiltObject::object();
    object["response"] = reply;
    object["status"] = "sent";
    return compact_json(object) + "\n";
}

asio::awaitable<void> settle_interrupted_sends(Store store, std::optional<Uuid> only) {
    mail::MailService service(std::move(store));
    service.set_imap_options(imap_connect_options());
    mail::OutgoingRecovery recovery;
    std::optional<Error> failure;
    try {
        recovery = co_await mail::recover_outgoing_messages(std::move(service), nullptr, only);
    } catch (...) {
        // On failure `recovery` stays default, so only this error is reported.
        failure = current_exception_as_error();
    }
    std::string report;
    // Each line is prefixed and made terminal-safe, since recovery messages may carry server text.
    auto line = [&report](const std::string& text) { report += "pelso: " + terminal_safe(text) + "\n"; };
    if (failure) line("could not settle interrupted sends: " + failure->full_message());
    for (const auto& settled : recovery.settled) line(mail::describe_settled_outgoing(settled));
    for (const auto& [id, error] : recovery.failed)
        line("an interrupted send is kept for the next run: " + error.full_message());
    // One write for all lines; nothing is written when nothing happened.
    if (!report.empty()) std::fwrite(report.data(), 1, report.size(), stderr);
}

asio::awaitable<void> send(Store store, SendArgs args, bool json) {
    auto read_account = [&] { return store.account(args.account); };
    auto account = co_await async::run_blocking(read_account);
    // A missing account fails before any recovery or server work.
    if (!account) throw Error("account not found", ErrorKind::not_found);
    // Before anything new goes out, so a message delivered by a run that was killed reaches Sent.
    co_await settle_interrupted_sends(store, account->id);
    std::string body;
    if (args.body) body = *args.body;
    else body = co_await async::run_blocking([] { return read_body_text(std::cin); });

    mail::MailService service(store);
    service.set_imap_options(imap_connect_options());
    service.set_smtp_options(smtp_connect_options());

    // A local copy of the paths for the blocking lambda to capture.
    auto paths = args.attachments;
    auto run_read_outbound_attachments = [&paths] { return read_outbound_attachments(paths); };
    // A bad attachment ends the command here, before anything is sent.
    auto attachments = co_await async::run_blocking(run_read_outbound_attachments);

    mime::ComposeMessage message;
    message.account_id = account->id;
    message.to = std::move(args.to);
    message.cc = std::move(args.cc);
    message.bcc = std::move(args.bcc);
    message.subject = std::move(args.subject);
    message.body_text = std::move(body);
    message.body_html = std::move(args.html_body);
    message.in_reply_to = std::move(args.in_reply_to);
    message.references = std::move(args.references);
    message.attachments = std::move(attachments);

    std::string reply = co_await service.send(std::move(*account), std::move(message));
    // Output is written only after the send returned a reply.
    write_stdout(send_result_text(reply, json));
}

}  // namespace pelso::cli
