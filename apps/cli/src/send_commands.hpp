#pragma once

#include "cli.hpp"

#include "pelso/mail/mime/compose.hpp"
#include "pelso/storage/store.hpp"

#include <asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pelso::cli {

// What `send --attach` accepts.
inline constexpr std::size_t kMaxAttachmentFiles = 50;
inline constexpr std::uint64_t kMaxAttachmentFileBytes = 26'214'400;   // 25 MiB
inline constexpr std::uint64_t kMaxAttachmentTotalBytes = 52'428'800;  // 50 MiB

// The MIME type of a file by its extension, "application/octet-stream" when unknown.
std::string mime_type_for_filename(std::string_view name);

// The bytes of a regular file in base64, opened without following a link and encoded as it is read in
// pieces (never held twice), reading at most `limit` + 1 bytes: a file that grew since its size was checked
// (a log being written) fails with the size message instead of filling memory.
struct EncodedAttachment {
    std::string base64;
    std::uint64_t bytes = 0;  // read from the file
};
EncodedAttachment read_attachment_base64(const std::filesystem::path& path, std::uint64_t limit);

// The attached files in path order, each read and base64-encoded; the first failure ends it.
std::vector<mime::ComposeAttachment> read_outbound_attachments(const std::vector<std::filesystem::path>& paths);

// Settles what an interrupted earlier send left (of `only`'s account when set): the Sent copy of a
// delivered message is filed, anything else is kept in Drafts and not sent again. Each outcome, and each
// record left for later, is told on standard error; nothing here fails the command.
asio::awaitable<void> settle_interrupted_sends(Store store, std::optional<Uuid> only);

// All of `in` as UTF-8 text; "stream did not contain valid UTF-8" otherwise.
std::string read_body_text(std::istream& in);

// The command's output: "Sent: {reply}", or the compact line {"response","status":"sent"}.
std::string send_result_text(const std::string& reply, bool json);

// `send`: one message from a stored account, its copy filed in the account's Sent mailbox.
asio::awaitable<void> send(Store store, SendArgs args, bool json);

}  // namespace pelso::cli
