/*
 * Saves downloaded bytes into the user's Downloads folder without ever overwriting a file. Each
 * entry point first makes a file name: an attachment's sanitised name, or a message subject turned
 * into "<subject>.eml". save_private_download then creates the file exclusively and falls back to
 * numbered names when the name is taken. It writes and syncs the file and deletes it again if any
 * step fails; the created path is returned to the caller as text.
 */
#include "shell/downloads.hpp"

#include "shell/context.hpp"
#include "pelso/mail/mime/attachments.hpp"
#include "pelso/support/error.hpp"
#include "pelso/support/text.hpp"

#include <glib.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace pelso::desktop {

namespace {

Error errno_error(int err) { return Error(std::strerror(err), ErrorKind::io); }

// Creates `path` exclusively; -1 with errno when it cannot.
int create_exclusive(const std::filesystem::path& path) {
    // O_EXCL makes creation fail with EEXIST when the name is taken, and that error drives the
    // numbered-name search. O_NOFOLLOW refuses a symbolic link as the last path component.
    return ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
}

// Unicode White_Space, Cc and the reserved punctuation of file names.
bool is_blank_or_reserved(gunichar c) {
    // A subject made only of these characters, such as " .. ", names nothing. The dot is in the
    // set, so a subject of only dots also ends up as "message.eml".
    if (g_unichar_type(c) == G_UNICODE_CONTROL) return true;
    if (text::is_unicode_whitespace(c)) return true;
    return c == '"' || c == '*' || c == '.' || c == ':' || c == '<' || c == '>' || c == '?' || c == '|';
}

}  // namespace

std::string path_text(const std::filesystem::path& p) {
    return text::utf8_lossy(p.native());
}

std::filesystem::path downloads_directory() {
    const gchar* dir = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD);
    // A null or empty result counts as unset, and the home-folder fallback is used.
    if (dir && *dir) return dir;
    const gchar* home = g_get_home_dir();
    if (!home || !*home) throw Error("the Downloads folder cannot be resolved", ErrorKind::not_found);
    return std::filesystem::path(home) / "Downloads";
}

std::filesystem::path save_private_download(const std::filesystem::path& directory, const std::string& name,
                                            std::string_view bytes) {
    std::error_code ec;
    std::filesystem::create_directories(directory, ec);
    if (ec) throw Error(ec.message(), ErrorKind::io);

    std::filesystem::path target = directory / name;
    int fd = create_exclusive(target);
    // Only a name clash leads to numbered names; any other error on the first attempt is thrown at
    // once.
    if (fd < 0 && errno == EEXIST) {
        const std::filesystem::path as_path(name);
        std::string stem = as_path.stem().string();
        // extension() keeps its dot, which is cut here and added back only when the extension is
        // non-empty. Example: "report.tar.gz" splits into "report.tar" and "gz", so the first
        // retry is "report.tar (1).gz".
        std::string ext = as_path.has_extension() ? as_path.extension().string().substr(1) : std::string{};
        if (stem.empty() || !text::is_valid_utf8(stem)) stem = "attachment";
        if (!text::is_valid_utf8(ext)) ext.clear();
        for (int n = 1; n <= kMaxNumberedDownloadNames && fd < 0; ++n) {
            std::string candidate = stem + " (" + std::to_string(n) + ")";
            if (!ext.empty()) candidate += "." + ext;
            target = directory / candidate;
            fd = create_exclusive(target);
            // An error other than a clash ends the search instead of moving on to the next number.
            if (fd < 0 && errno != EEXIST) throw errno_error(errno);
        }
        // Reached when all of names 1 to kMaxNumberedDownloadNames are taken.
        if (fd < 0) throw Error("could not choose a safe filename in Downloads", ErrorKind::conflict);
    } else if (fd < 0) {
        throw errno_error(errno);
    }

    int failure = 0;
    size_t written = 0;
    // Short writes continue from where they stopped and EINTR is retried. Any other error ends the
    // loop, and its errno is kept for the report.
    while (written < bytes.size() && failure == 0) {
        ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
        if (n < 0 && errno != EINTR) failure = errno;
        else if (n > 0) written += static_cast<size_t>(n);
    }
    // Each later step runs only if every earlier one succeeded, so `failure` holds the errno of
    // the first step that failed.
    if (failure == 0 && ::fsync(fd) != 0) failure = errno;
    // The mask may have narrowed the mode at creation; the file ends exactly owner read/write.
    if (failure == 0 && ::fchmod(fd, 0600) != 0) failure = errno;
    ::close(fd);
    // The incomplete file is unlinked, so a failed save leaves no file behind.
    if (failure != 0) {
        ::unlink(target.c_str());
        throw errno_error(failure);
    }
    return target;
}

std::string save_to_downloads(const std::string& filename, std::string_view bytes) {
    return path_text(save_private_download(downloads_directory(), mime::safe_attachment_filename(filename, 0), bytes));
}

std::string eml_file_name(std::string_view subject) {
    std::string safe = mime::safe_attachment_filename(subject, 0);
    // Only the text after the last slash or backslash is tested. Example: "Re: ///" leaves an
    // empty segment, so the name is "message.eml"; otherwise the sanitised whole subject is used.
    auto cut = subject.find_last_of("/\\");
    std::string_view segment = cut == std::string_view::npos ? subject : subject.substr(cut + 1);
    bool names_something = false;
    std::string seg(segment);
    if (text::is_valid_utf8(seg)) {
        for (const char* p = seg.c_str(); *p; p = g_utf8_next_char(p))
            if (!is_blank_or_reserved(g_utf8_get_char(p))) names_something = true;
    } else {
        // A segment that is not valid UTF-8 is taken to name something, so the sanitised subject
        // is kept.
        names_something = true;
    }
    return (names_something ? safe : std::string("message")) + ".eml";
}

std::string save_eml_to_downloads(const std::string& subject, std::string_view bytes) {
    return path_text(save_private_download(downloads_directory(), eml_file_name(subject), bytes));
}

}  // namespace pelso::desktop
