#pragma once

#include "pelso/support/json.hpp"

#include <chrono>
#include <functional>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace pelso::desktop {

inline constexpr std::size_t kMaxDroppedFiles = 50;
inline constexpr std::uint64_t kMaxDroppedFileBytes = 26'214'400;   // 25 MiB
inline constexpr std::uint64_t kMaxDroppedTotalBytes = 52'428'800;  // 50 MiB
inline constexpr std::chrono::seconds kReceiptLifetime{30};
inline constexpr const char* kInvalidReceipt = "Dropped-file authorization is invalid or expired";

// A file handed to the compose screen.
struct DroppedAttachment {
    std::string filename;
    std::string mime_type;
    std::string content_base64;
    std::uint64_t size_bytes = 0;
};
void to_json(json::Json& j, const DroppedAttachment& a);

// A dropped file opened at the moment of the drop; closed when the receipt ends.
class OpenDroppedFile {
public:
    OpenDroppedFile(int fd, std::string filename) : fd_(fd), filename_(std::move(filename)) {}
    ~OpenDroppedFile();
    OpenDroppedFile(const OpenDroppedFile&) = delete;
    OpenDroppedFile& operator=(const OpenDroppedFile&) = delete;
    int fd() const { return fd_; }
    const std::string& filename() const { return filename_; }

private:
    int fd_;
    std::string filename_;
};

using OpenDroppedFiles = std::vector<std::unique_ptr<OpenDroppedFile>>;

// MIME type from the name's last extension, ASCII case-insensitive.
std::string dropped_file_mime_type(std::string_view filename);

// Receipts for files dropped on a window: each lets that one window read its files once, within 30 s.
class DroppedFileReceiptStore {
public:
    using Clock = std::chrono::steady_clock;

    // Opens and checks the files; returns the new receipt or throws the check's text.
    std::string issue(const std::string& window_label, const std::vector<std::filesystem::path>& paths);
    // The receipt's files, once, for its own window; throws kInvalidReceipt otherwise.
    OpenDroppedFiles consume(const std::string& receipt, const std::string& window_label);
    void revoke_window(const std::string& window_label);
    void expire_at(const std::string& receipt, Clock::time_point instant);
    std::size_t size();

    // Tests move time forward through this.
    std::function<Clock::time_point()> now = [] { return Clock::now(); };

private:
    struct Entry {
        std::string window_label;
        OpenDroppedFiles files;
        Clock::time_point expires;
    };
    void prune_locked(Clock::time_point instant);
    std::mutex mutex_;
    std::map<std::string, Entry> receipts_;
};

// Reads the opened files into records (at most one byte over the per-file limit is read).
std::vector<DroppedAttachment> materialize_dropped_files(OpenDroppedFiles files);

}  // namespace pelso::desktop
