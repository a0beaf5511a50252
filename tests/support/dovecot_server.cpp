/*
 * Runs a private Dovecot for tests and changes its mail store directly. start launches a helper
 * script with the ports, certificate, a random greeting and the chosen mailbox layout, then polls
 * until the plain IMAP port answers with that exact greeting, retrying on fresh ports when the old
 * ones were taken. Messages are written straight into Maildir folders (tmp, then new or cur) and
 * one doveadm batch makes Dovecot take them in and report their UIDs. Every other query or change
 * runs doveadm against this instance's configuration and parses its JSON output; mailbox folder
 * paths are cached under a mutex.
 */
#include "support/dovecot_server.hpp"

#include "pelso/support/error.hpp"
#include "pelso/support/json.hpp"
#include "support/net.hpp"

#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <sstream>
#include <thread>

namespace pelso::test {
namespace {

// Dovecot is ready in about 0.1 s; a loaded CI machine gets far more.
constexpr auto start_timeout = std::chrono::seconds(20);
// Wait between greeting attempts while Dovecot is still starting.
constexpr auto start_poll_interval = std::chrono::milliseconds(10);
// Limit on each single attempt to read the greeting.
constexpr auto greeting_timeout = std::chrono::seconds(5);
// Another process may take a reserved port between the check and Dovecot's bind: start again then.
constexpr int max_start_attempts = 5;
// Only the last 4000 bytes of Dovecot's output go into a start-up error.
constexpr std::size_t log_tail_bytes = 4000;

// Two hex digits per byte, so random_hex(8) gives 16 characters; each byte takes the low 8 bits of
// one random_device call.
std::string random_hex(std::size_t bytes) {
    std::random_device rd;
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    for (std::size_t i = 0; i < bytes; ++i) {
        auto b = rd() & 0xff;
        out += digits[b >> 4];
        out += digits[b & 0xf];
    }
    return out;
}

// A missing file reads as an empty string, so start can join both output files even when one was
// never written.
std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Keeps the last 4000 bytes behind "...", drops trailing line ends, and says "no output" when
// nothing is left.
std::string tail(std::string text) {
    if (text.size() > log_tail_bytes) text = "..." + text.substr(text.size() - log_tail_bytes);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    return text.empty() ? std::string("no output") : text;
}

// doveadm's output ends in a line break, which would otherwise become part of a path.
std::string trim(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
    return s;
}

// The separator goes only between parts; an empty list gives "".
std::string join(const std::vector<std::string>& parts, char sep) {
    std::string out;
    for (const auto& p : parts) {
        if (!out.empty()) out += sep;
        out += p;
    }
    return out;
}

std::uint64_t to_u64(const json::Json& v, const char* field) {
    // doveadm's JSON formatter gives every value as a string.
    const auto& text = v.at(field).get_ref<const std::string&>();
    std::size_t used = 0;
    // A value with trailing characters, such as "12x", throws Error below; stoull itself throws
    // when there are no leading digits.
    auto n = std::stoull(text, &used);
    if (used != text.size()) throw Error(std::string("unexpected doveadm value for ") + field + ": " + text);
    return n;
}

// Maildir info letters of the system flags, in the order a Maildir name lists them.
char maildir_letter(const std::string& flag) {
    // Matched without regard to case, so "\Seen" and "\SEEN" both give 'S'; any other flag
    // starting with a backslash throws.
    static const std::map<std::string, char> letters{
        {"\\draft", 'D'}, {"\\flagged", 'F'}, {"\\answered", 'R'}, {"\\seen", 'S'}, {"\\deleted", 'T'}};
    std::string lower = flag;
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    auto it = letters.find(lower);
    if (it == letters.end()) throw Error("unknown system flag: " + flag);
    return it->second;
}

void write_file_as(const std::filesystem::path& path, std::string_view data, std::optional<uid_t> owner,
                   gid_t group, const std::optional<std::chrono::system_clock::time_point>& mtime) {
    // O_EXCL makes an existing file of the same name fail instead of being overwritten; the file
    // is readable only by its owner.
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) throw Error("cannot create " + path.string() + ": " + strerror(errno));
    auto fail = [&](const char* what) {
        // errno is saved before close, which may change it.
        int e = errno;
        close(fd);
        throw Error(std::string(what) + " " + path.string() + ": " + strerror(e));
    };
    std::size_t done = 0;
    while (done < data.size()) {
        auto n = write(fd, data.data() + done, data.size() - done);
        if (n < 0) {
            // An interrupted write is retried; a short write continues from the bytes already
            // written.
            if (errno == EINTR) continue;
            fail("cannot write");
        }
        done += static_cast<std::size_t>(n);
    }
    // The owner is changed only when one is given; the group is applied only together with it.
    if (owner && fchown(fd, *owner, group) != 0) fail("cannot chown");
    if (mtime) {
        // Splits the time into whole seconds and a remainder: 1.25 s gives 1 second and 250000000
        // nanoseconds; floor keeps the remainder non-negative for times before the epoch.
        const auto secs = std::chrono::floor<std::chrono::seconds>(*mtime);
        const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(*mtime - secs);
        const timespec t{static_cast<time_t>(secs.time_since_epoch().count()), static_cast<long>(nanos.count())};
        // Access and modification times are both set to the value passed as internal_date.
        const timespec times[2] = {t, t};
        if (futimens(fd, times) != 0) fail("cannot set the time of");
    }
    // A failing close is reported as a failed write, since close can return errors from earlier
    // writes.
    if (close(fd) != 0) throw Error("cannot write " + path.string() + ": " + strerror(errno));
}

void rename_or_throw(const std::filesystem::path& from, const std::filesystem::path& to) {
    // rename replaces the name in one step, and the tmp, new and cur folders lie in the same
    // mailbox folder.
    if (::rename(from.c_str(), to.c_str()) != 0)
        throw Error("cannot move " + from.string() + " to " + to.string() + ": " + strerror(errno));
}

}  // namespace

std::string make_test_message(std::size_t index) {
    // Dates one minute apart from 2024-01-01 00:00 UTC, so ordering by date follows the index.
    static constexpr std::int64_t base_unix = 1704067200;
    const std::time_t t = static_cast<std::time_t>(base_unix + static_cast<std::int64_t>(index) * 60);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char date[64];
    std::strftime(date, sizeof date, "%a, %d %b %Y %H:%M:%S +0000", &tm);
    const auto n = std::to_string(index);
    // Senders repeat every 50 messages: message 53 comes from sender3, as message 3 does;
    // Message-ID and subject always carry the full index.
    const auto sender = std::to_string(index % 50);
    return "From: Sender " + sender + " <sender" + sender + "@example.com>\r\n"
           "To: Test User <test@localhost>\r\n"
           "Subject: Test message " + n + "\r\n"
           "Date: " + date + "\r\n"
           "Message-ID: <test-" + n + "@pelso.test>\r\n"
           "MIME-Version: 1.0\r\n"
           "Content-Type: text/plain; charset=utf-8\r\n"
           "\r\n"
           "Body of test message " + n + ".\r\n";
}

DovecotServer::DovecotServer(DovecotOptions options) : options_(std::move(options)), root_("pelso-dovecot") {
    // Start-up errors are wrapped with this context before leaving the constructor.
    with_context("cannot start the test Dovecot", [&] { start(); });
}

DovecotServer::~DovecotServer() {
    if (process_) process_->stop();
}

void DovecotServer::stop() {
    // Resetting after stop makes later process_ checks see no process, and restart builds a new
    // one.
    if (process_) process_->stop();
    process_.reset();
}

void DovecotServer::restart() {
    stop();
    // The first attempt of the new start reuses the current ports; fresh ones are reserved only
    // when it fails with a taken port.
    with_context("cannot restart the test Dovecot", [&] { start(); });
}

namespace {

std::string mailbox_layout_argument(DovecotMailboxes layout) {
    // Standard, and any value not listed, falls through to "standard".
    switch (layout) {
        case DovecotMailboxes::ProviderNames: return "provider";
        case DovecotMailboxes::PersonalNamespace: return "namespace";
        case DovecotMailboxes::Standard: break;
    }
    return "standard";
}

}  // namespace

void DovecotServer::start() {
    const auto& certs = test_certificates();
    for (int attempt = 1;; ++attempt) {
        // The first attempt uses the ports reserved at construction; each retry reserves both
        // again.
        if (attempt > 1) {
            imap_port_ = ReservedPort();
            imaps_port_ = ReservedPort();
        }
        // Earlier output is removed so that an error shows only this attempt's output.
        std::filesystem::remove(root_.path() / "dovecot.out");
        std::filesystem::remove(log_path());
        // A greeting unique to this start tells our Dovecot apart from another server that took
        // the port.
        const auto greeting = "Pelso test Dovecot " + random_hex(8) + " ready.";
        process_ = std::make_unique<ChildProcess>(
            std::vector<std::string>{std::string(PELSO_TEST_SCRIPTS_DIR) + "/dovecot-instance.sh", root_.path().string(),
                                     std::to_string(imap_port()), std::to_string(imaps_port()),
                                     certs.cert(options_.certificate).string(), certs.key(options_.certificate).string(),
                                     greeting, options_.oauth_token, mailbox_layout_argument(options_.mailboxes)},
            root_.path() / "dovecot.out");

        bool foreign = false;
        const auto deadline = std::chrono::steady_clock::now() + start_timeout;
        // Polls while the process lives and the deadline holds; an empty result means no greeting
        // yet, so it waits and tries again.
        while (process_->running() && std::chrono::steady_clock::now() < deadline) {
            if (auto line = read_greeting(host_, imap_port(), greeting_timeout)) {
                if (line->find(greeting) != std::string::npos) return;
                foreign = true;  // someone else's server answered on our port
                break;
            }
            std::this_thread::sleep_for(start_poll_interval);
        }
        // A timeout means the process was still running with no greeting; a foreign answer counts
        // as a taken port instead.
        const bool timed_out = process_->running() && !foreign;
        process_->stop();
        const auto output = read_file(root_.path() / "dovecot.out") + read_file(log_path());
        const bool port_taken = foreign || output.find("Address already in use") != std::string::npos;
        // With a taken port the loop starts again on new ports, up to 5 attempts; any other
        // failure throws at once with the output's tail.
        if (!port_taken || attempt >= max_start_attempts) {
            throw Error(timed_out ? "Dovecot did not answer in time" : "Dovecot exited during start-up",
                        {tail(output)});
        }
    }
}

std::string DovecotServer::doveadm(const std::vector<std::string>& args, std::string_view input) const {
    // "-c" with this instance's configuration comes before the caller's arguments on every call.
    std::vector<std::string> argv{"doveadm", "-c", config_path().string()};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_checked(argv, input);
}

std::filesystem::path DovecotServer::mailbox_dir(const std::string& mailbox) const {
    {
        std::lock_guard lock(mutex_);
        auto it = mailbox_dirs_.find(mailbox);
        // A cached path is reused only while its cur folder exists, so a deleted and recreated
        // mailbox is looked up again.
        if (it != mailbox_dirs_.end() && std::filesystem::exists(it->second / "cur")) return it->second;
    }
    // doveadm runs outside the lock; two threads may both look a path up and store the same value.
    std::filesystem::path dir = trim(doveadm({"mailbox", "path", "-u", user_, mailbox}));
    // doveadm names a folder even for a mailbox that does not exist.
    if (!std::filesystem::exists(dir / "cur")) throw Error("mailbox does not exist: " + mailbox);
    std::lock_guard lock(mutex_);
    mailbox_dirs_[mailbox] = dir;
    return dir;
}

void DovecotServer::create_mailbox(const std::string& name, bool subscribe) {
    std::vector<std::string> args{"mailbox", "create", "-u", user_};
    // "-s" also subscribes the new mailbox.
    if (subscribe) args.push_back("-s");
    args.push_back(name);
    doveadm(args);
}

void DovecotServer::delete_mailbox(const std::string& name) {
    doveadm({"mailbox", "delete", "-u", user_, "-r", "-s", name});
    std::lock_guard lock(mutex_);
    // The whole cache is cleared, since the recursive delete may remove child mailboxes cached
    // under other names.
    mailbox_dirs_.clear();
}

std::uint32_t DovecotServer::append_message(const std::string& mailbox, std::string_view raw,
                                            const AppendOptions& options) {
    return append_generated(mailbox, 1, [&](std::size_t) { return std::string(raw); }, options).front();
}

std::vector<std::uint32_t> DovecotServer::append_messages(const std::string& mailbox,
                                                          const std::vector<std::string>& raws,
                                                          const AppendOptions& options) {
    return append_generated(mailbox, raws.size(), [&](std::size_t i) { return raws[i]; }, options);
}

std::vector<std::uint32_t> DovecotServer::load_messages(const std::string& mailbox, std::size_t count,
                                                        std::size_t first_index) {
    // Message i of the batch is test message first_index + i, so its Message-ID is
    // test-<first_index + i>@pelso.test.
    return append_generated(mailbox, count, [&](std::size_t i) { return make_test_message(first_index + i); }, {});
}

std::vector<std::uint32_t> DovecotServer::append_generated(const std::string& mailbox, std::size_t count,
                                                           const std::function<std::string(std::size_t)>& message,
                                                           const AppendOptions& options) {
    // An empty batch returns before looking up the mailbox, so it succeeds even for a mailbox that
    // does not exist.
    if (count == 0) return {};
    const auto dir = mailbox_dir(mailbox);

    std::string info;
    std::vector<std::string> keywords;
    for (const auto& flag : options.flags) {
        // System flags become Maildir info letters and all others are keywords added afterwards;
        // {"\Seen", "\Flagged", "\Seen"} gives "SFS", sorted "FSS", deduplicated "FS".
        if (!flag.empty() && flag[0] == '\\') info += maildir_letter(flag);
        else keywords.push_back(flag);
    }
    std::sort(info.begin(), info.end());
    info.erase(std::unique(info.begin(), info.end()), info.end());

    struct stat folder {};
    if (stat(dir.c_str(), &folder) != 0) throw Error("cannot read " + dir.string() + ": " + strerror(errno));
    std::optional<uid_t> owner;
    // When running as root, files take the mailbox folder's owner and group.
    if (geteuid() == 0) owner = folder.st_uid;

    // Dovecot numbers new files in the order of the time stamp in their names, which here is a
    // counter: seconds and microseconds of a fixed past time plus the counter.
    std::vector<std::string> names;
    names.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        // file_counter_ keeps growing across calls, so names stay unique and ordered: n = 1234567
        // gives "1000000001.M234567P<pid>Q1234567.pelso".
        const auto n = file_counter_++;
        const auto name = std::to_string(1000000000 + n / 1000000) + ".M" + std::to_string(n % 1000000) + "P" +
                          std::to_string(getpid()) + "Q" + std::to_string(n) + ".pelso";
        // Written under tmp/ and moved in whole, as Maildir asks: an IDLE session may be watching.
        write_file_as(dir / "tmp" / name, message(i), owner, folder.st_gid, options.internal_date);
        // Messages without system flags go to new/; flagged ones go to cur/ with ":2," and their
        // letters.
        if (info.empty()) rename_or_throw(dir / "tmp" / name, dir / "new" / name);
        else rename_or_throw(dir / "tmp" / name, dir / "cur" / (name + ":2," + info));
        names.push_back(name);
    }

    // One doveadm run takes the files in and lists the UIDs; a Maildir message's GUID is its file name
    // up to the info part.
    const auto listing = json::parse_strict(doveadm({"-f", "json", "batch", "-u", user_, ":", "force-resync", mailbox,
                                                     ":", "fetch", "uid guid", "mailbox", mailbox, "all"}));
    std::map<std::string, std::uint32_t> uid_of;
    for (const auto& row : listing)
        uid_of[row.at("guid").get<std::string>()] = static_cast<std::uint32_t>(to_u64(row, "uid"));
    std::vector<std::uint32_t> uids;
    uids.reserve(count);
    for (const auto& name : names) {
        auto it = uid_of.find(name);
        // Every written name must appear as a GUID; otherwise the append fails instead of
        // returning a wrong UID.
        if (it == uid_of.end()) throw Error("Dovecot did not take in the appended message " + name);
        uids.push_back(it->second);
    }
    // Keywords are added to all appended UIDs at once, as a set such as "3,4,5".
    if (!keywords.empty()) {
        std::string set;
        for (auto uid : uids) {
            if (!set.empty()) set += ',';
            set += std::to_string(uid);
        }
        add_flags(mailbox, set, keywords);
    }
    return uids;
}

void DovecotServer::add_flags(const std::string& mailbox, const std::string& uid_set,
                              const std::vector<std::string>& flags) {
    // The flags are joined by spaces into one argument.
    doveadm({"flags", "add", "-u", user_, join(flags, ' '), "mailbox", mailbox, "uid", uid_set});
}

void DovecotServer::remove_flags(const std::string& mailbox, const std::string& uid_set,
                                 const std::vector<std::string>& flags) {
    doveadm({"flags", "remove", "-u", user_, join(flags, ' '), "mailbox", mailbox, "uid", uid_set});
}

void DovecotServer::expunge(const std::string& mailbox, const std::string& uid_set) {
    doveadm({"expunge", "-u", user_, "mailbox", mailbox, "uid", uid_set});
}

MailboxStatus DovecotServer::status(const std::string& mailbox) const {
    const auto rows = json::parse_strict(doveadm({"-f", "json", "mailbox", "status", "-u", user_,
                                                  "messages recent unseen uidnext uidvalidity highestmodseq", mailbox}));
    // Exactly one row is expected for one mailbox; anything else throws.
    if (!rows.is_array() || rows.size() != 1) throw Error("unexpected doveadm mailbox status output for " + mailbox);
    const auto& row = rows[0];
    MailboxStatus s;
    s.messages = static_cast<std::uint32_t>(to_u64(row, "messages"));
    s.recent = static_cast<std::uint32_t>(to_u64(row, "recent"));
    s.unseen = static_cast<std::uint32_t>(to_u64(row, "unseen"));
    s.uid_next = static_cast<std::uint32_t>(to_u64(row, "uidnext"));
    s.uid_validity = static_cast<std::uint32_t>(to_u64(row, "uidvalidity"));
    // Only the modseq keeps all 64 bits; the other fields are cast to 32 bits.
    s.highest_modseq = to_u64(row, "highestmodseq");
    return s;
}

std::vector<ServerMessage> DovecotServer::messages(const std::string& mailbox) const {
    const auto rows =
        json::parse_strict(doveadm({"-f", "json", "fetch", "-u", user_, "uid flags", "mailbox", mailbox, "all"}));
    std::vector<ServerMessage> out;
    for (const auto& row : rows) {
        ServerMessage m;
        m.uid = static_cast<std::uint32_t>(to_u64(row, "uid"));
        std::istringstream flags(row.at("flags").get<std::string>());
        // "\Recent" is left out of each message's flag list.
        for (std::string f; flags >> f;)
            if (f != "\\Recent") m.flags.push_back(f);
        out.push_back(std::move(m));
    }
    // Sorted by UID, since the rows are not sorted here before this point.
    std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.uid < b.uid; });
    return out;
}

std::string DovecotServer::fetch_raw(const std::string& mailbox, std::uint32_t uid) const {
    const auto rows = json::parse_strict(
        doveadm({"-f", "json", "fetch", "-u", user_, "guid", "mailbox", mailbox, "uid", std::to_string(uid)}));
    if (rows.size() != 1) throw Error("no message with UID " + std::to_string(uid) + " in " + mailbox);
    const auto guid = rows[0].at("guid").get<std::string>();
    const auto dir = mailbox_dir(mailbox);
    // Searches cur before new; a file matches when its name is the GUID alone or the GUID followed
    // by ':' or ',', and the first match is read.
    for (const char* sub : {"cur", "new"}) {
        for (const auto& entry : std::filesystem::directory_iterator(dir / sub)) {
            const auto name = entry.path().filename().string();
            if (name == guid || name.rfind(guid + ":", 0) == 0 || name.rfind(guid + ",", 0) == 0)
                return read_file(entry.path());
        }
    }
    throw Error("no file for UID " + std::to_string(uid) + " in " + dir.string());
}

std::uint32_t DovecotServer::change_uid_validity(const std::string& mailbox, std::optional<std::uint32_t> new_value) {
    const auto before = status(mailbox);
    // Without a value the target is the old one plus one, so 7 becomes 8, and UINT32_MAX wraps to
    // 1; zero or the unchanged value throws.
    const std::uint32_t target = new_value.value_or(before.uid_validity == UINT32_MAX ? 1 : before.uid_validity + 1);
    if (target == 0 || target == before.uid_validity)
        throw Error("invalid new UIDVALIDITY " + std::to_string(target) + " for " + mailbox);
    const auto dir = mailbox_dir(mailbox);
    // The stash folder is named from file_counter_, so two changes never share one.
    const auto stash = root_.path() / ("stash-" + std::to_string(file_counter_++));
    std::filesystem::create_directory(stash);

    // Empty the mailbox behind Dovecot's back, set the new value, then give the files back: they come
    // in as new messages, numbered from the old UIDNEXT on.
    std::vector<std::pair<std::string, std::string>> moved;  // (sub folder, file name)
    for (const char* sub : {"cur", "new"}) {
        for (const auto& entry : std::filesystem::directory_iterator(dir / sub)) {
            if (!entry.is_regular_file()) continue;
            const auto name = entry.path().filename().string();
            rename_or_throw(entry.path(), stash / name);
            moved.emplace_back(sub, name);
        }
    }
    // The resync, while the folder is empty, records the removal before the new UIDVALIDITY is
    // set.
    doveadm({"force-resync", "-u", user_, mailbox});
    doveadm({"mailbox", "update", "-u", user_, "--uid-validity", std::to_string(target), mailbox});
    // Each file goes back to the subfolder it came from, and the second resync takes them in.
    for (const auto& [sub, name] : moved) rename_or_throw(stash / name, dir / sub / name);
    std::filesystem::remove(stash);
    doveadm({"force-resync", "-u", user_, mailbox});

    const auto after = status(mailbox);
    // The message count must match, so no file was lost or doubled on its way through the stash.
    if (after.uid_validity != target || after.messages != before.messages)
        throw Error("UIDVALIDITY of " + mailbox + " did not change as asked: now " + std::to_string(after.uid_validity) +
                    " with " + std::to_string(after.messages) + " messages");
    return target;
}

}  // namespace pelso::test
