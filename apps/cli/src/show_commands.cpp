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

Error system_error(int err) { return Error(std::strerror(err), ErrorKind::io); }

mail::MailService service_for(const Store& store) {
    mail::MailService service(store);
    service.set_imap_options(imap_connect_options());
    return service;
}

}  // namespace

asio::awaitable<MailSummary> fetch_displayed(Store store, std::string message_id) {
    auto location = co_await async::run_blocking([&] { return locate_stored_message(store, message_id); });
    mail::MailService service = service_for(store);
    co_return co_await service.fetch_message(location.account, location.message.mailbox, location.uid);
}

StoredMessageLocation locate_stored_message(const Store& store, const std::string& message_id) {
    auto message = store.message(message_id);
    if (!message) throw Error("message not found", ErrorKind::not_found);
    auto account_id = Uuid::parse(message->account_id);
    if (!account_id)
        throw Error("stored message has an invalid account ID", {"invalid UUID: " + message->account_id},
                    ErrorKind::invalid_input);
    auto account = store.account(*account_id);
    if (!account) throw Error("account not found", ErrorKind::not_found);
    if (message->uid < 0 || message->uid > std::numeric_limits<std::uint32_t>::max())
        throw Error("stored message has an invalid UID", ErrorKind::invalid_input);
    return StoredMessageLocation{std::move(*account), std::move(*message), static_cast<std::uint32_t>(message->uid)};
}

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
    if (fd < 0) throw system_error(errno).with_context("could not create " + path.string());
    std::size_t written = 0;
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
    if (::fsync(fd) != 0) {
        int err = errno;
        ::close(fd);
        throw system_error(err);
    }
    if (::close(fd) != 0) throw system_error(errno);
}

asio::awaitable<void> show(Store store, ShowArgs args, bool json) {
    MailSummary message = co_await fetch_displayed(std::move(store), std::move(args.message_id));
    print_value(to_json(message), json);
}

asio::awaitable<void> attachment_list(Store store, ShowArgs args, bool json) {
    MailSummary message = co_await fetch_displayed(std::move(store), std::move(args.message_id));
    json::Json list = json::Json::array();
    for (const auto& a : message.attachments) list.push_back(to_json(a.attachment));
    print_value(list, json);
}

asio::awaitable<void> attachment_download(Store store, DownloadAttachmentArgs args, bool json) {
    auto location = co_await async::run_blocking([&] { return locate_stored_message(store, args.message_id); });
    mail::MailService service = service_for(store);
    AttachmentData data;
    try {
        data = co_await service.fetch_attachment(location.account, location.message.mailbox, location.uid,
                                                 args.attachment_id);
    } catch (...) {
        throw current_exception_as_error().with_context("attachment not found");
    }
    std::string_view bytes(reinterpret_cast<const char*>(data.data.data()), data.data.size());
    co_await async::run_blocking([&] { write_new_file(args.output, bytes); });
    const std::string path = args.output.string();
    if (json)
        print_value(download_result_object(data.attachment.id, data.data.size(), path), true);
    else
        print_line("saved " + path);
}

}  // namespace pelso::cli
