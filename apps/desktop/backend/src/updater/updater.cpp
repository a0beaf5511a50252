/*
 * Implements the update flow in three blocking steps that report failures by throwing Error.
 * check_for_update parses the running version and fetches a size-capped JSON manifest over an
 * HTTPS-only client. It answers an UpdateInfo only when the manifest's version ranks above the
 * running one under Version's ordering. download_update streams the package into a ".part" file,
 * feeding each chunk to a minisign verifier, and renames the file to a name built from the parsed
 * version once the signature checks. install_update verifies that file again and asks
 * install_target whether the executable's prefix is the user's own. It then unpacks the file with
 * tar into a staging folder inside the prefix and renames each entry into place.
 */
#include "updater/updater.hpp"

#include "updater/minisign.hpp"

#include "pelso/support/error.hpp"
#include "pelso/support/http.hpp"
#include "pelso/support/json.hpp"
#include "pelso/support/text.hpp"

#include <glib.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <fstream>

namespace pelso::desktop::updater {

namespace fs = std::filesystem;

namespace {

// The manifest reply is capped at 1 MiB; the package download has its own cap in the settings and
// counts bytes itself.
constexpr std::size_t kMaxManifestBytes = 1024 * 1024;

// Tells numeric pre-release identifiers from alphanumeric ones; an empty string is not numeric.
bool is_numeric(const std::string& s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Strict parse of one version component: empty text, a leading zero ("07", though "0" passes), any
// non-digit and values past uint64 all give nothing. For example, "12" gives 12 and "1x" gives
// nothing because end stops short.
std::optional<std::uint64_t> number(std::string_view s) {
    if (s.empty() || (s.size() > 1 && s[0] == '0')) return std::nullopt;
    std::uint64_t v = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc{} || end != s.data() + s.size()) return std::nullopt;
    return v;
}

// Each call gets its own client: only https, at most 5 redirects, and connect and read limits of
// 10 s and 30 s that never exceed the total. A 5 s timeout, for example, gives 5 s to each.
// max_body limits a buffered reply; the streamed download leaves it unset.
http::Client client_for(const UpdaterSettings& settings, std::chrono::milliseconds timeout,
                        std::optional<std::size_t> max_body = std::nullopt) {
    http::ClientOptions options;
    options.allowed_schemes = "https";
    // Update hosts commonly hand packages out through a redirect; every hop stays on HTTPS, and the
    // package still has to match its signature.
    options.max_redirects = 5;
    options.connect_timeout = std::min(timeout, std::chrono::milliseconds(10'000));
    options.total_timeout = timeout;
    options.read_timeout = std::min(timeout, std::chrono::milliseconds(30'000));
    options.extra_trusted_roots_pem = settings.trust_anchors_pem;
    options.max_body_bytes = max_body;
    return http::Client(options);
}

// A missing member, or a value that is not an object (such as a platform entry that is a number),
// throws only when required and otherwise yields "". A member that is present but not a string
// always throws.
std::string string_member(const json::Json& object, const char* key, bool required) {
    if (!object.is_object() || !object.contains(key)) {
        if (required) throw Error(std::string("the update manifest has no \"") + key + "\"", ErrorKind::invalid_input);
        return {};
    }
    if (!object[key].is_string())
        throw Error(std::string("the update manifest's \"") + key + "\" is not a text", ErrorKind::invalid_input);
    return object[key].get<std::string>();
}

// A file name for the package that cannot leave the download folder: the parsed version only.
std::string package_name(const Version& v) {
    // For example, 1.4.0-beta.2 gives "pelso-1.4.0-beta-2.tar.gz". parse_version allows only ASCII
    // letters, digits and hyphens in identifiers, so no "/" or ".." can reach the name.
    std::string name = "pelso-" + std::to_string(v.major) + "." + std::to_string(v.minor) + "." + std::to_string(v.patch);
    for (const auto& p : v.pre_release) name += "-" + p;
    return name + ".tar.gz";
}

// lstat judges a symlink itself rather than its target. The path must belong to the effective user
// and pass access(W_OK); a failed lstat counts as not owned.
bool owned_and_writable(const fs::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return false;
    return st.st_uid == ::geteuid() && ::access(path.c_str(), W_OK) == 0;
}

}  // namespace

// Major, minor and patch decide first, numerically; pre-release lists only break ties.
std::strong_ordering Version::operator<=>(const Version& o) const {
    if (auto c = major <=> o.major; c != 0) return c;
    if (auto c = minor <=> o.minor; c != 0) return c;
    if (auto c = patch <=> o.patch; c != 0) return c;
    // A release ranks above its pre-releases.
    if (pre_release.empty() && o.pre_release.empty()) return std::strong_ordering::equal;
    if (pre_release.empty()) return std::strong_ordering::greater;
    if (o.pre_release.empty()) return std::strong_ordering::less;
    // Identifiers are compared pairwise. Numeric ones compare by length, then text, which is
    // numeric order because leading zeros are rejected: "9" is below "10" because it is shorter.
    // Any numeric identifier ranks below an alphanumeric one, and alphanumeric ones compare
    // bytewise.
    for (std::size_t i = 0; i < std::min(pre_release.size(), o.pre_release.size()); ++i) {
        const auto& a = pre_release[i];
        const auto& b = o.pre_release[i];
        const bool an = is_numeric(a), bn = is_numeric(b);
        if (an && bn) {
            if (auto c = a.size() <=> b.size(); c != 0) return c;
            if (auto c = a <=> b; c != 0) return c;
        } else if (an != bn) {
            return an ? std::strong_ordering::less : std::strong_ordering::greater;
        } else if (auto c = a <=> b; c != 0) {
            return c;
        }
    }
    // When every shared identifier is equal, the longer list ranks higher: 1.0.0-alpha is below
    // 1.0.0-alpha.1.
    return pre_release.size() <=> o.pre_release.size();
}

// The build data after "+" is dropped before the pre-release is split at the first "-". Later
// hyphens stay inside identifiers, so "1.0.0-rc-1" has the single identifier "rc-1".
std::optional<Version> parse_version(std::string_view text) {
    if (text.starts_with('v')) text.remove_prefix(1);
    if (auto plus = text.find('+'); plus != std::string_view::npos) text = text.substr(0, plus);
    std::string_view core = text, pre;
    if (auto dash = text.find('-'); dash != std::string_view::npos) {
        core = text.substr(0, dash);
        pre = text.substr(dash + 1);
        if (pre.empty()) return std::nullopt;
    }
    Version v;
    std::uint64_t* parts[] = {&v.major, &v.minor, &v.patch};
    for (int i = 0; i < 3; ++i) {
        auto dot = core.find('.');
        if ((i < 2) == (dot == std::string_view::npos)) return std::nullopt;
        auto n = number(core.substr(0, dot));
        if (!n) return std::nullopt;
        *parts[i] = *n;
        core = i < 2 ? core.substr(dot + 1) : std::string_view{};
    }
    while (!pre.empty()) {
        auto dot = pre.find('.');
        std::string id(pre.substr(0, dot));
        if (id.empty() || !std::all_of(id.begin(), id.end(), [](char c) { return text::is_ascii_alnum(c) || c == '-'; }))
            return std::nullopt;
        // Numeric identifiers with a leading zero, such as "01", are rejected; "0" alone passes.
        if (is_numeric(id) && id.size() > 1 && id[0] == '0') return std::nullopt;
        v.pre_release.push_back(std::move(id));
        pre = dot == std::string_view::npos ? std::string_view{} : pre.substr(dot + 1);
        // A trailing dot ("alpha.") is rejected here. An empty middle identifier ("alpha..1") is
        // already rejected by the emptiness check above.
        if (dot != std::string_view::npos && pre.empty()) return std::nullopt;
    }
    return v;
}

// "arm64" is folded into "aarch64" so both spellings of the machine name select the same manifest
// entry.
std::string current_platform() {
    struct utsname u {};
    if (::uname(&u) != 0) return "linux-unknown";
    std::string machine = u.machine;
    if (machine == "arm64") machine = "aarch64";
    return "linux-" + machine;
}

std::optional<UpdateInfo> check_for_update(const UpdaterSettings& settings, std::chrono::milliseconds timeout) {
    // The running version is parsed before any request, so a malformed setting fails without
    // touching the network.
    auto current = parse_version(settings.current_version);
    if (!current) throw Error("the running version " + settings.current_version + " cannot be compared");
    auto reply = client_for(settings, timeout, kMaxManifestBytes).get(settings.endpoint);
    if (reply.status < 200 || reply.status >= 300) throw http::status_error(reply.status, settings.endpoint);
    json::Json manifest;
    try {
        manifest = json::parse_strict(reply.text());
    } catch (const std::exception& e) {
        throw Error("the update manifest cannot be read", {e.what()}, ErrorKind::invalid_input);
    }
    // Valid JSON that is not an object, such as an array, is refused here, since string_member
    // would otherwise report it as a missing "version".
    if (!manifest.is_object()) throw Error("the update manifest cannot be read", ErrorKind::invalid_input);
    UpdateInfo info;
    info.version = string_member(manifest, "version", true);
    auto offered = parse_version(info.version);
    if (!offered) throw Error("the update manifest's version " + info.version + " is not a version", ErrorKind::invalid_input);
    // Only a newer version is offered: an older signed package is never a way back.
    if (*offered <= *current) return std::nullopt;
    info.current_version = settings.current_version;
    info.notes = string_member(manifest, "notes", false);
    info.pub_date = string_member(manifest, "pub_date", false);
    // A missing "platforms" yields an empty Json, which fails is_object and so reaches the same
    // not_found error.
    const auto& platforms = manifest.contains("platforms") ? manifest["platforms"] : json::Json();
    if (!platforms.is_object() || !platforms.contains(settings.platform))
        throw Error("the update manifest has no package for " + settings.platform, ErrorKind::not_found);
    const auto& entry = platforms[settings.platform];
    info.url = string_member(entry, "url", true);
    info.signature = string_member(entry, "signature", true);
    // Only the manifest's own address is checked here; addresses reached by redirect are held to
    // HTTPS by the client's scheme setting.
    if (!info.url.starts_with("https://"))
        throw Error("the update package's address is not an HTTPS address", ErrorKind::invalid_input);
    return info;
}

std::filesystem::path download_update(const UpdaterSettings& settings, const UpdateInfo& update,
                                      const DownloadEvents& events, std::chrono::milliseconds timeout,
                                      const std::atomic<bool>* cancel) {
    // The file name comes from the parsed version, not from the URL, so the version is parsed
    // again here.
    auto version = parse_version(update.version);
    if (!version) throw Error("the update's version " + update.version + " is not a version", ErrorKind::invalid_input);
    // Key and signature are parsed before any file is created, so bad ones throw with nothing
    // written.
    MinisignVerifier verifier(parse_public_key(settings.public_key), parse_signature(update.signature));
    std::error_code ec;
    fs::create_directories(settings.download_dir, ec);
    if (ec) throw Error("cannot create the download folder " + settings.download_dir.string(), {ec.message()}, ErrorKind::io);
    const fs::path final_path = settings.download_dir / package_name(*version);
    const fs::path part_path = fs::path(final_path.string() + ".part");
    // An earlier package with the same name is removed; its error is ignored because a missing
    // file is the usual case.
    fs::remove(final_path, ec);

    // Deletes the ".part" file on every exit, normal or by exception, unless keep was set after
    // the final rename.
    struct Cleanup {
        fs::path path;
        bool keep = false;
        ~Cleanup() {
            std::error_code e;
            if (!keep) fs::remove(path, e);
        }
    } cleanup{part_path};

    std::ofstream out(part_path, std::ios::binary | std::ios::trunc);
    if (!out) throw Error("cannot write the update package to " + part_path.string(), ErrorKind::io);
    std::uint64_t received = 0;
    std::optional<std::string> stop_reason;
    auto too_large = [&] {
        return "the update package is larger than the limit of " + std::to_string(settings.max_package_bytes) + " bytes";
    };
    http::StreamHandlers handlers;
    // A Content-Length of zero is reported to the listener as unknown.
    handlers.on_head = [&](std::optional<std::uint64_t> length) {
        if (events.started) events.started(length && *length > 0 ? length : std::nullopt);
    };
    // Returning false stops the transfer and the client then throws its own Error, so stop_reason
    // keeps the real cause. Bytes are counted before writing, so a chunk that crosses the cap is
    // never written.
    handlers.on_chunk = [&](std::string_view chunk) {
        if (cancel && cancel->load()) {
            stop_reason = "the download was cancelled";
            return false;
        }
        received += chunk.size();
        if (received > settings.max_package_bytes) {
            stop_reason = too_large();
            return false;
        }
        out.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
        if (!out) {
            stop_reason = "cannot write the update package to " + part_path.string();
            return false;
        }
        // The verifier sees exactly the bytes written to disk, in the same order.
        verifier.update(chunk);
        if (events.progress) events.progress(chunk.size());
        return true;
    };
    int status = 0;
    try {
        status = client_for(settings, timeout).get_streamed(update.url, handlers);
    } catch (const Error& e) {
        // When a handler stopped the transfer, its reason replaces the client's message. The kind
        // is budget when the byte count passed the cap and cancelled otherwise.
        if (stop_reason)
            throw Error(*stop_reason, received > settings.max_package_bytes ? ErrorKind::budget : ErrorKind::cancelled);
        throw;
    }
    if (status < 200 || status >= 300) throw http::status_error(status, update.url);
    // close flushes buffered data, so a late write failure only shows after it.
    out.close();
    if (!out) throw Error("cannot write the update package to " + part_path.string(), ErrorKind::io);
    // The signature is judged only once the whole file is on disk. verify throws on a mismatch,
    // and Cleanup then removes the part file.
    verifier.verify();
    // The final name only ever holds a verified package; renaming within one folder keeps this a
    // single step.
    fs::rename(part_path, final_path, ec);
    if (ec) throw Error("cannot keep the verified update package", {ec.message()}, ErrorKind::io);
    cleanup.keep = true;
    // finished fires only after the verified file has its final name.
    if (events.finished) events.finished();
    return final_path;
}

void verify_package(const UpdaterSettings& settings, const UpdateInfo& update, const fs::path& package) {
    MinisignVerifier verifier(parse_public_key(settings.public_key), parse_signature(update.signature));
    std::ifstream in(package, std::ios::binary);
    if (!in) throw Error("the update package " + package.string() + " cannot be read", ErrorKind::io);
    // Reads 64 KiB blocks. The last, partial block is still fed to the verifier through gcount
    // before the stream's failure ends the loop.
    std::string buffer(1 << 16, '\0');
    while (in) {
        in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
        if (in.gcount() > 0) verifier.update(std::string_view(buffer.data(), static_cast<std::size_t>(in.gcount())));
    }
    verifier.verify();
}

// Expects <prefix>/bin/<name>: /home/ann/.local/bin/pelso-desktop gives the prefix
// /home/ann/.local. The prefix, bin and the executable must each pass owned_and_writable.
InstallTarget install_target(const fs::path& executable) {
    const fs::path bin = executable.parent_path();
    if (bin.filename() != "bin") return {std::nullopt, "Pelso is not running from an installed copy"};
    const fs::path prefix = bin.parent_path();
    for (const auto& p : {prefix, bin, executable})
        if (!owned_and_writable(p))
            return {std::nullopt, "Pelso cannot replace the installed copy in " + prefix.string() +
                                      " because it does not belong to you"};
    return {prefix, {}};
}

void install_update(const UpdaterSettings& settings, const UpdateInfo& update, const fs::path& package,
                    const fs::path& executable) {
    verify_package(settings, update, package);
    auto target = install_target(executable);
    if (!target.prefix)
        throw Error(target.reason + ". The verified update is saved at " + package.string() + "; install it from there.",
                    ErrorKind::refused);
    const fs::path prefix = *target.prefix;
    // Staging sits inside the prefix so each later rename stays on one filesystem. A leftover
    // staging folder from an earlier attempt is removed first.
    const fs::path staging = prefix / ".pelso-update";
    std::error_code ec;
    fs::remove_all(staging, ec);
    fs::create_directories(staging, ec);
    if (ec) throw Error("cannot prepare the installation in " + prefix.string(), {ec.message()}, ErrorKind::io);
    // Removes the staging folder on every exit, including success, once the files have moved out.
    struct Cleanup {
        fs::path path;
        ~Cleanup() {
            std::error_code e;
            fs::remove_all(path, e);
        }
    } cleanup{staging};

    // An argument vector, never a shell line. GNU tar refuses members that climb out with "..".
    const gchar* argv[] = {"tar", "-xzf", package.c_str(), "-C", staging.c_str(), "--no-same-owner", nullptr};
    // tar's stdout is discarded; its stderr is captured for the error message.
    gchar* err_text = nullptr;
    gint status = 0;
    GError* error = nullptr;
    if (!g_spawn_sync(nullptr, const_cast<gchar**>(argv), nullptr,
                      static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_STDOUT_TO_DEV_NULL), nullptr, nullptr,
                      nullptr, &err_text, &status, &error)) {
        // g_spawn_sync fails only when tar could not be run at all; a tar that ran and failed is
        // judged by its wait status below.
        std::string text = error->message;
        g_error_free(error);
        throw Error("cannot unpack the update package", {text}, ErrorKind::io);
    }
    std::string tar_error = err_text ? err_text : "";
    g_free(err_text);
    // A nonzero exit is reported with tar's trimmed stderr, or "tar failed" when stderr is blank.
    if (!g_spawn_check_wait_status(status, nullptr))
        throw Error("cannot unpack the update package", {text::trim(tar_error).empty() ? "tar failed" : std::string(text::trim(tar_error))},
                    ErrorKind::io);
    // The package must hold the running program's own file under bin/ before anything in the
    // prefix is touched.
    if (!fs::is_regular_file(staging / "bin" / executable.filename()))
        throw Error("the update package does not hold " + ("bin/" + executable.filename().string()),
                    ErrorKind::invalid_input);

    // Each file replaces its installed copy in one rename; the running program keeps its old image.
    // The list is taken first: entries move out of the staging folder as they are installed.
    std::vector<std::pair<fs::path, bool>> entries;
    // The iterator lists a folder before its contents, so destination folders are created before
    // the files in them arrive. A symlink to a folder is listed as a plain entry and renamed as
    // one.
    for (const auto& entry : fs::recursive_directory_iterator(staging))
        entries.emplace_back(entry.path(), entry.is_directory() && !entry.is_symlink());
    for (const auto& [path, is_directory] : entries) {
        const fs::path destination = prefix / fs::relative(path, staging);
        if (is_directory) {
            fs::create_directories(destination, ec);
            if (ec) throw Error("cannot install " + destination.string(), {ec.message()}, ErrorKind::io);
            continue;
        }
        // rename cannot put a file over a folder, so a real folder in the way is removed first;
        // symlink_status keeps a symlink to a folder from being followed.
        if (fs::is_directory(fs::symlink_status(destination))) fs::remove_all(destination, ec);
        // rename replaces an existing file in one step, so the installed tree never holds a
        // half-written file.
        fs::rename(path, destination, ec);
        if (ec) throw Error("cannot install " + destination.string(), {ec.message()}, ErrorKind::io);
    }
}

}  // namespace pelso::desktop::updater
