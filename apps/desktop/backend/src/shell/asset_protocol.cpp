/*
 * Answers requests on the asset scheme with files under one scope root. The path is taken from the
 * URI and must lie under the root, first as text and then after resolving links; only then is the
 * file opened and measured. decide_byte_range turns the Range header into the whole file, one
 * range or a refusal, and read_file_range reads exactly those bytes. Every answer carries the app
 * origin in Access-Control-Allow-Origin; failures are plain text with status 403, 404, 416 or 500.
 */
#include "shell/asset_protocol.hpp"

#include "shell/context.hpp"

#include <cerrno>
#include <charconv>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace pelso::desktop {

namespace {

// Strips only spaces and tabs from both ends.
std::string_view trim_spaces(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// All digits, fitting 64 bits.
std::optional<std::uint64_t> number(std::string_view s) {
    if (s.empty()) return std::nullopt;
    std::uint64_t value = 0;
    // from_chars takes no sign and reports overflow; the end check refuses trailing text such as
    // "12a".
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
    if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
    return value;
}

bool equals_ignoring_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if ((a[i] | 0x20) != (b[i] | 0x20)) return false;
    return true;
}

AssetAnswer plain(unsigned status, std::string text, std::string_view origin) {
    AssetAnswer a;
    a.status = status;
    a.content_type = "text/plain";
    // Error answers carry the origin header too, so the page can read the failure text.
    a.headers.emplace_back("Access-Control-Allow-Origin", std::string(origin));
    a.body = std::move(text);
    return a;
}

}  // namespace

ByteRangeDecision decide_byte_range(std::optional<std::string_view> range_header, std::uint64_t size) {
    using Kind = ByteRangeDecision::Kind;
    // `{}` means no usable range: answer the whole file. For a 1000-byte file: "bytes=500-" gives
    // 500–999, "bytes=500-2000" gives 500–999, "bytes=-200" gives 800–999, "bytes=-5000" gives
    // 0–999, "bytes=1000-" is unsatisfiable and "bytes=5-3" gives the whole file.
    if (!range_header) return {};
    std::string_view value = trim_spaces(*range_header);
    auto equals = value.find('=');
    if (equals == std::string_view::npos || !equals_ignoring_case(trim_spaces(value.substr(0, equals)), "bytes"))
        return {};
    std::string_view byte_range = trim_spaces(value.substr(equals + 1));
    // Several ranges would need a multipart answer; the whole file is a valid answer to them.
    if (byte_range.find(',') != std::string_view::npos) return {};
    auto dash = byte_range.find('-');
    if (dash == std::string_view::npos) return {};
    auto first_text = trim_spaces(byte_range.substr(0, dash));
    auto last_text = trim_spaces(byte_range.substr(dash + 1));
    if (first_text.empty()) {
        // "-N": the last N bytes, all of them when the file is shorter.
        auto suffix = number(last_text);
        if (!suffix) return {};
        // "-0", or any suffix of an empty file, selects no bytes, so it is refused rather than
        // answered whole.
        if (*suffix == 0 || size == 0) return {Kind::unsatisfiable};
        return {Kind::partial, *suffix >= size ? 0 : size - *suffix, size - 1};
    }
    auto first = number(first_text);
    if (!first) return {};
    std::optional<std::uint64_t> last;
    if (!last_text.empty()) {
        last = number(last_text);
        if (!last || *last < *first) return {};
    }
    if (*first >= size) return {Kind::unsatisfiable};
    // A last byte beyond the file is cut to the final byte.
    return {Kind::partial, *first, last && *last < size ? *last : size - 1};
}

// Fills exactly `length` bytes from `offset`, retrying after EINTR; an error or an early end of
// file (pread returning 0) gives nothing, never a short string.
std::optional<std::string> read_file_range(int fd, std::uint64_t offset, std::uint64_t length) {
    std::string bytes(static_cast<std::size_t>(length), '\0');
    std::size_t got = 0;
    while (got < bytes.size()) {
        ssize_t n = ::pread(fd, bytes.data() + got, bytes.size() - got, static_cast<off_t>(offset + got));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return std::nullopt;
        got += static_cast<std::size_t>(n);
    }
    return bytes;
}

AssetAnswer answer_asset_request(const std::filesystem::path& scope_root, std::string_view uri,
                                 std::optional<std::string_view> range_header, std::string_view app_origin) {
    const std::string prefix = std::string(kAssetScheme) + "://localhost/";
    if (!uri.starts_with(prefix)) return plain(403, "forbidden", app_origin);
    // The query is cut only after percent-decoding, so an encoded '?' also ends the path.
    std::string file = percent_decode_lossy(uri.substr(prefix.size()));
    if (auto q = file.find('?'); q != std::string::npos) file.resize(q);
    const std::string root = scope_root.string() + "/";
    // Any ".." segment, or a path outside the root, is refused before the filesystem is touched.
    if (file.find("../") != std::string::npos || file.find("/..") != std::string::npos || !file.starts_with(root))
        return plain(403, "forbidden", app_origin);
    // A link inside the scope must not lead out of it either.
    std::error_code ec;
    // weakly_canonical resolves links in the parts that exist, so a link inside the scope pointing
    // elsewhere fails the prefix test.
    const auto real = std::filesystem::weakly_canonical(file, ec).string();
    const auto real_root = std::filesystem::weakly_canonical(scope_root, ec).string() + "/";
    if (ec || !real.starts_with(real_root)) return plain(403, "forbidden", app_origin);

    int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st{};
    // Only regular files are served; directories and devices answer 404.
    if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        if (fd >= 0) ::close(fd);
        return plain(404, "not found", app_origin);
    }
    const auto size = static_cast<std::uint64_t>(st.st_size);
    const auto range = decide_byte_range(range_header, size);
    if (range.kind == ByteRangeDecision::Kind::unsatisfiable) {
        ::close(fd);
        AssetAnswer a = plain(416, "range not satisfiable", app_origin);
        a.headers.emplace_back("Content-Range", "bytes */" + std::to_string(size));
        return a;
    }
    const bool partial = range.kind == ByteRangeDecision::Kind::partial;
    const std::uint64_t offset = partial ? range.first : 0;
    // e.g. range 500–999 gives length 500.
    const std::uint64_t length = partial ? range.last - range.first + 1 : size;
    std::optional<std::string> read = read_file_range(fd, offset, length);
    ::close(fd);
    // A file that shrank (or failed) since it was measured is no answer: a cut body read as a whole file
    // would be taken for a damaged pack.
    if (!read) return plain(500, "the file could not be read whole", app_origin);
    std::string bytes = std::move(*read);
    const std::size_t got = bytes.size();

    AssetAnswer a;
    a.status = partial ? 206 : 200;
    a.headers.emplace_back("Access-Control-Allow-Origin", std::string(app_origin));
    // On success got equals the requested length, so the end printed is range.last; the `got ?`
    // guard keeps an empty body from wrapping below zero.
    if (partial)
        a.headers.emplace_back("Content-Range", "bytes " + std::to_string(range.first) + "-" +
                                                    std::to_string(range.first + got - (got ? 1 : 0)) + "/" +
                                                    std::to_string(size));
    a.content_type = media_type_for(file, bytes);
    a.body = std::move(bytes);
    return a;
}

}  // namespace pelso::desktop
