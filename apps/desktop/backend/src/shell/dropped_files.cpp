/*
 * Turns files dropped on a window into attachment records in two stages. issue opens and checks
 * every dropped path at the moment of the drop and keeps the open descriptors under a random
 * receipt tied to that window. consume hands them out once, to that window only, before the
 * receipt expires. materialize_dropped_files then reads them into base64 records. Each descriptor
 * is owned by an OpenDroppedFile, so it is closed whenever its receipt is consumed, pruned or
 * revoked, or whenever a step throws.
 */
#include "shell/dropped_files.hpp"

#include "pelso/mail/mime/attachments.hpp"
#include "pelso/support/base64.hpp"
#include "pelso/support/error.hpp"
#include "pelso/support/text.hpp"
#include "pelso/support/uuid.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace pelso::desktop {

namespace {

[[noreturn]] void fail_errno(int err) { throw Error(std::strerror(err), ErrorKind::io); }

std::string too_large(const std::string& name) {
    // The limits are printed in whole MiB: 26'214'400 bytes reads as "25".
    return name + " exceeds the " + std::to_string(kMaxDroppedFileBytes / (1024 * 1024)) + " MiB attachment limit";
}
std::string total_too_large() {
    return "Attachments exceed the " + std::to_string(kMaxDroppedTotalBytes / (1024 * 1024)) + " MiB total limit";
}
const char* kNotRegular = "Only regular files can be attached";

}  // namespace

void to_json(json::Json& j, const DroppedAttachment& a) {
    j = json::Json::object();
    j["filename"] = a.filename;
    j["mime_type"] = a.mime_type;
    j["content_base64"] = a.content_base64;
    j["size_bytes"] = a.size_bytes;
}

OpenDroppedFile::~OpenDroppedFile() {
    if (fd_ >= 0) ::close(fd_);
}

std::string dropped_file_mime_type(std::string_view filename) {
    // Only the last extension counts, so "scan.tar.png" maps by "png". A name with no dot is
    // compared whole, so it matches only if the name itself equals an extension such as "pdf".
    auto dot = filename.rfind('.');
    const std::string ext = text::ascii_lowercase(dot == std::string_view::npos ? filename : filename.substr(dot + 1));
    static const std::pair<const char*, const char*> table[] = {
        {"md", "text/markdown"},   {"jpg", "image/jpeg"},      {"jpeg", "image/jpeg"},    {"json", "application/json"},
        {"webp", "image/webp"},    {"csv", "text/csv"},        {"gif", "image/gif"},      {"pdf", "application/pdf"},
        {"png", "image/png"},      {"svg", "image/svg+xml"},   {"txt", "text/plain"},     {"zip", "application/zip"},
    };
    for (const auto& [e, type] : table)
        if (ext == e) return type;
    return "application/octet-stream";
}

std::string DroppedFileReceiptStore::issue(const std::string& window_label,
                                           const std::vector<std::filesystem::path>& paths) {
    // The clock is read before any file is opened, so the receipt's lifetime counts from the start
    // of the checks.
    const auto started = now();
    if (paths.empty()) throw Error("No files were dropped", ErrorKind::invalid_input);
    if (paths.size() > kMaxDroppedFiles)
        throw Error("A message can include at most " + std::to_string(kMaxDroppedFiles) + " attachments",
                    ErrorKind::budget);
    OpenDroppedFiles files;  // closed on any failure below
    std::uint64_t total = 0;
    for (size_t position = 0; position < paths.size(); ++position) {
        const auto& path = paths[position];
        std::string last = path.filename().string();
        // A last component that is empty (a path ending in a separator) or not valid UTF-8 is
        // named "attachment" before it is sanitised.
        if (last.empty() || !text::is_valid_utf8(last)) last = "attachment";
        std::string name = mime::safe_attachment_filename(last, position);

        struct stat st{};
        // lstat looks at the path itself, so a symbolic link is refused as not regular instead of
        // being followed.
        if (::lstat(path.c_str(), &st) != 0) fail_errno(errno);
        if (!S_ISREG(st.st_mode)) throw Error(kNotRegular, ErrorKind::invalid_input);
        // If the path was replaced by a link after lstat, O_NOFOLLOW makes open fail with ELOOP,
        // which is reported with the same not-regular text.
        int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) {
            if (errno == ELOOP) throw Error(kNotRegular, ErrorKind::invalid_input);
            fail_errno(errno);
        }
        // The file is stored before the checks that follow, so its descriptor is closed together
        // with `files` if fstat or a limit check throws.
        files.push_back(std::make_unique<OpenDroppedFile>(fd, name));
        // The open descriptor is checked again because the opened file need not be the one lstat
        // saw.
        if (::fstat(fd, &st) != 0) fail_errno(errno);
        if (!S_ISREG(st.st_mode)) throw Error(kNotRegular, ErrorKind::invalid_input);
        auto size = static_cast<std::uint64_t>(st.st_size);
        if (size > kMaxDroppedFileBytes) throw Error(too_large(name), ErrorKind::budget);
        total += size;
        // Example: two 20 MiB files pass one by one, but a third brings the total to 60 MiB, over
        // the 50 MiB limit, so the whole drop fails.
        if (total > kMaxDroppedTotalBytes) throw Error(total_too_large(), ErrorKind::budget);
    }
    // A receipt is made only after every file has passed, so a failed drop stores nothing.
    std::string receipt = Uuid::new_v4().to_string();
    std::lock_guard lock(mutex_);
    // Expired receipts are cleared on each issue and consume, so unused receipts do not pile up.
    prune_locked(started);
    receipts_.emplace(receipt, Entry{window_label, std::move(files), started + kReceiptLifetime});
    return receipt;
}

OpenDroppedFiles DroppedFileReceiptStore::consume(const std::string& receipt, const std::string& window_label) {
    std::lock_guard lock(mutex_);
    prune_locked(now());
    auto it = receipts_.find(receipt);
    // A receipt presented by another window gets the same error as an unknown one and stays in
    // place for its own window.
    if (it == receipts_.end() || it->second.window_label != window_label)
        throw Error(kInvalidReceipt, ErrorKind::refused);
    // The entry is erased after its files are moved out, so a second consume of the same receipt
    // fails.
    auto files = std::move(it->second.files);
    receipts_.erase(it);
    return files;
}

void DroppedFileReceiptStore::revoke_window(const std::string& window_label) {
    std::lock_guard lock(mutex_);
    std::erase_if(receipts_, [&](const auto& kv) { return kv.second.window_label == window_label; });
}

void DroppedFileReceiptStore::expire_at(const std::string& receipt, Clock::time_point instant) {
    std::lock_guard lock(mutex_);
    auto it = receipts_.find(receipt);
    // The receipt is removed only if its deadline is at or before `instant`; an earlier instant
    // leaves it in place.
    if (it != receipts_.end() && it->second.expires <= instant) receipts_.erase(it);
}

std::size_t DroppedFileReceiptStore::size() {
    std::lock_guard lock(mutex_);
    return receipts_.size();
}

void DroppedFileReceiptStore::prune_locked(Clock::time_point instant) {
    std::erase_if(receipts_, [&](const auto& kv) { return kv.second.expires <= instant; });
}

std::vector<DroppedAttachment> materialize_dropped_files(OpenDroppedFiles files) {
    std::vector<DroppedAttachment> out;
    std::uint64_t total = 0;
    for (auto& file : files) {
        std::string bytes;
        char buffer[65536];
        // The read asks for no more than the limit plus one byte in total. Example: once exactly
        // 26'214'400 bytes are held, `want` is 1, and one more byte proves the file too large
        // without reading the rest.
        while (bytes.size() <= kMaxDroppedFileBytes) {
            size_t want = std::min<size_t>(sizeof buffer, kMaxDroppedFileBytes + 1 - bytes.size());
            ssize_t n = ::read(file->fd(), buffer, want);
            if (n < 0) {
                if (errno == EINTR) continue;
                fail_errno(errno);
            }
            if (n == 0) break;
            bytes.append(buffer, static_cast<size_t>(n));
        }
        // The limits are checked again on reading because a file can grow between issue's fstat
        // and this read.
        if (bytes.size() > kMaxDroppedFileBytes) throw Error(too_large(file->filename()), ErrorKind::budget);
        total += bytes.size();
        if (total > kMaxDroppedTotalBytes) throw Error(total_too_large(), ErrorKind::budget);
        out.push_back({file->filename(), dropped_file_mime_type(file->filename()), base64_encode(bytes), bytes.size()});
        // Each file is closed as soon as its record is built, not when the whole list is done.
        file.reset();
    }
    return out;
}

}  // namespace pelso::desktop
