#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace pelso::desktop {

inline constexpr int kMaxNumberedDownloadNames = 9999;

// The user's Downloads folder: XDG_DOWNLOAD_DIR from the user-dirs configuration, else ~/Downloads.
std::filesystem::path downloads_directory();

// Never overwrites: takes "name", else "stem (n).ext" for n = 1..9999, created exclusively with
// owner-only permissions; leaves a complete, synced file or none. Returns the created path.
std::filesystem::path save_private_download(const std::filesystem::path& directory, const std::string& name,
                                            std::string_view bytes);

// An attachment under its safe file name.
std::string save_to_downloads(const std::string& filename, std::string_view bytes);
// A raw message as "<subject>.eml" ("message.eml" when the subject names nothing).
std::string save_eml_to_downloads(const std::string& subject, std::string_view bytes);
std::string eml_file_name(std::string_view subject);

// Path as text, invalid UTF-8 replaced by U+FFFD.
std::string path_text(const std::filesystem::path& p);

}  // namespace pelso::desktop
