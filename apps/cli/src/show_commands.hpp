#pragma once

// `show`, `attachment list` and `attachment download`: one catalogued message opened on its server
// through the mail service. The store is read, never written.

#include "cli.hpp"
#include "output.hpp"

#include "pelso/account/account.hpp"
#include "pelso/storage/store.hpp"

#include <asio/awaitable.hpp>

#include <cstdint>
#include <filesystem>
#include <string>

namespace pelso::cli {

// Where a stored message lives on its server.
struct StoredMessageLocation {
    Account account;
    MailSummary message;
    std::uint32_t uid = 0;
};

// Reads the message and its account: "message not found", "stored message has an invalid account ID",
// "account not found", "stored message has an invalid UID".
StoredMessageLocation locate_stored_message(const Store& store, const std::string& message_id);

// The message as `show` displays it, opened on its server on a session of its own.
asio::awaitable<MailSummary> fetch_displayed(Store store, std::string message_id);

// {"attachment_id", "bytes", "path"}.
BuiltObject download_result_object(const std::string& attachment_id, std::uint64_t bytes, const std::string& path);

// Creates `path` new (never replacing anything there), writes `bytes`, flushes them to stable storage.
void write_new_file(const std::filesystem::path& path, std::string_view bytes);

// What a failed attachment fetch tells the user: "attachment not found" only when the attachment or its
// message is missing; any other failure says what happened, a size or shape code in words.
Error attachment_download_failure(const Error& error);

asio::awaitable<void> show(Store store, ShowArgs args, bool json);
asio::awaitable<void> attachment_list(Store store, ShowArgs args, bool json);
asio::awaitable<void> attachment_download(Store store, DownloadAttachmentArgs args, bool json);

}  // namespace pelso::cli
