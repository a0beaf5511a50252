/*
 * Implements `show`, `attachment list` and `attachment download`. Each resolves a stored message
 * id on a blocking thread into its account, stored record and UID through locate_stored_message,
 * then has a MailService set up with the shared IMAP options fetch the message or one attachment
 * from the server. A download is written to a file that must not exist yet and synced before its
 * result prints; failures of the fetch are reworded by attachment_download_failure.
 */
#include "show_commands.hpp"

#include "connection_settings.hpp"

#include "pelso/async/runtime.hpp"
#include "pelso/mail/service.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <limits>
#include <unistd.h>

namespace pelso::cli {

namespace {

// Only the system's text, of kind io, with no error number attached.
Error system_error(int err) { return Error(std::strerror(err), ErrorKind::io); }

// A fresh service per call, with the IMAP options as currently set.
mail::MailService service_for(const Store& store) {
    mail::MailService service(store);
    service.set_imap_options(imap_connect_options());
    return service;
}

}  // namespace

asio::awaitable<MailSummary> fetch_displayed(Store store, std::string message_id) {
    // Store lookups block, so they run off the runtime thread.
    auto run_locate_stored_message = [&] { return locate_stored_message(store, message_id); };
    auto location = co_await async::run_blocking(run_locate_stored_message);
    mail::MailService service = service_for(store);
    // The summary shown comes from the server, not from the stored record.
    co_return co_await service.fetch_message(location.account, location.message.mailbox, location.uid);
}

StoredMessageLocation locate_stored_message(const Store& store, const std::string& message_id) {
    auto message = store.message(message_id);
    if (!message) throw Error("message not found", ErrorKind::not_found);
    // The stored account id is text and must parse as a UUID before the account can be read.
    auto account_id = Uuid::parse(message->account_id);
    if (!account_id)
        throw Error("stored message has an invalid account ID", {"invalid UUID: " + message->account_id},
                    ErrorKind::invalid_input);
    auto account = store.account(*account_id);
    if (!account) throw Error("account not found", ErrorKind::not_found);
    // The stored UID must fit 0..4294967295 before checked_uid is called.
    if (message->uid < 0 || message->uid > std::numeric_limits<std::uint32_t>::max())
        throw Error("stored message has an invalid UID", ErrorKind::invalid_input);
    return StoredMessageLocation{std::move(*account), std::move(*message), checked_uid(*message)};
}

// Keys print sorted: attachment_id, bytes, path.
BuiltObject download_result_object(const std::string& attachment_id, std::uint64_t bytes, const std::string& path) {
    BuiltObject object = BuiltObject::object();
    object["attachment_id"] = attachment_id;
    object["bytes"] = bytes;
    object["path"] = path;
    return object;
}

void write_new_file(const std::filesystem::path& path, std::string_view bytes) {
    // O_EXCL: an existing file (or link) at the path is never opened, truncated or replaced.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    // Fails too when the path already exists, since O_EXCL refuses it.
    if (fd < 0) throw system_error(errno).with_context("could not create " + path.string());
    std::size_t written = 0;
    // Loops until every byte is written, since write may take only part of the buffer.
    while (written < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            int err = errno;
            ::close(fd);
            throw system_error(err);
        }
        written += static_cast<std::size_t>(n);
    }
    // The data is forced to disk before success is reported.
    if (::fsync(fd) != 0) {
        int err = errno;
        ::close(fd);
        throw system_error(err);
    }
    // A failing close is reported too, as it can signal a lost write.
    if (::close(fd) != 0) throw system_error(errno);
}

Error attachment_download_failure(const Error& error) {
    // A missing attachment keeps its original error and gains the context.
    if (error.is(ErrorKind::not_found)) return error.with_context("attachment not found");
    // The stable codes of size and shape failures are for programs; the user reads what they mean.
    static const std::pair<std::string_view, std::string_view> kWords[] = {
        {"mime_raw_message_too_large", "the message is larger than the 50 MiB limit"},
        {"mime_headers_too_large", "the message's headers are larger than the 1 MiB limit"},
        {"mime_too_many_parts", "the message has more than 1000 MIME parts"},
        {"mime_multipart_nesting_too_deep", "the message's parts are nested more than 64 levels deep"},
        {"mime_content_undecodable", "the attachment's content cannot be decoded"},
        {"mime_resolved_html_too_large", "the message's HTML with its images is larger than the 50 MiB limit"},
    };
    // Only an exact match of the message to a code is reworded; the error kind is kept.
    for (const auto& [code, words] : kWords)
        if (error.message() == code)
            return Error(std::string(words), error.kind()).with_context("could not download the attachment");
    return error.with_context("could not download the attachment");
}

asio::awaitable<void> show(Store store, ShowArgs args, bool json) {
    MailSummary message = co_await fetch_displayed(std::move(store), std::move(args.message_id));
    // print_value prints the same pretty JSON whichever mode is passed.
    print_value(to_json(message), json);
}

asio::awaitable<void> attachment_list(Store store, ShowArgs args, bool json) {
    MailSummary message = co_await fetch_displayed(std::move(store), std::move(args.message_id));
    json::Json list = json::Json::array();
    // Only each attachment's description is listed.
    for (const auto& a : message.attachments) list.push_back(to_json(a.attachment));
    print_value(list, json);
}

asio::awaitable<void> attachment_download(Store store, DownloadAttachmentArgs args, bool json) {
    auto run_locate_stored_message_2 = [&] { return locate_stored_message(store, args.message_id); };
    auto location = co_await async::run_blocking(run_locate_stored_message_2);
    mail::MailService service = service_for(store);
    AttachmentData data;
    // Only fetch failures are reworded; errors from writing the file propagate as they are.
    try {
        data = co_await service.fetch_attachment(location.account, location.message.mailbox, location.uid,
                                                 args.attachment_id);
    } catch (...) {
        throw attachment_download_failure(current_exception_as_error());
    }
    // A view into data's buffer, which lives until the coroutine ends, so the reference-capturing
    // lambda below stays valid.
    std::string_view bytes(reinterpret_cast<const char*>(data.data.data()), data.data.size());
    auto run_write_new_file = [&] { write_new_file(args.output, bytes); };
    co_await async::run_blocking(run_write_new_file);
    const std::string path = args.output.string();
    // JSON mode prints an object of the id, byte count and path; otherwise "saved {path}" as a
    // terminal-safe line.
    if (json)
        print_value(download_result_object(data.attachment.id, data.data.size(), path), true);
    else
        print_line("saved " + path);
}

}  // namespace pelso::cli
