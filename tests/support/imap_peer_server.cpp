/*
 * Starts a private IMAP server of either ImapPeerKind as a child process running a shell script,
 * and talks IMAP to it over blocking sockets. start() checks the prerequisites, then on each of up
 * to five attempts makes a fresh instance directory, runs the script with the ports, certificate
 * paths and peers directory, and probes the plain port for a greeting until the process exits or
 * 30 s pass. A greeting that is not its own, or "in use" in the script's output, counts as a port
 * clash and the next attempt reserves new ports. ImapTestSession connects, reads the greeting and
 * logs in; after that each command is tagged, sent, and answered through buffer_, which fill()
 * tops up from the socket. Each query helper opens its own session and parses the lines it gets
 * back.
 */
#include "support/imap_peer_server.hpp"

#include "pelso/support/error.hpp"
#include "support/net.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

namespace pelso::test {
namespace {

// Cyrus's master recovers its databases before it listens (about a second); Courier's script first builds
// its user database. A loaded CI machine takes far longer.
constexpr auto start_timeout = std::chrono::seconds(30);
// Pause between greeting probes while the server starts.
constexpr auto start_poll_interval = std::chrono::milliseconds(20);
// How long each greeting probe waits for a line.
constexpr auto greeting_timeout = std::chrono::seconds(5);
// Poll timeout in milliseconds for each fill(); a server silent this long fails the test with an
// Error.
constexpr int io_timeout_ms = 20000;
// Attempts allowed, counting the first, when start-up fails because of a port clash.
constexpr int max_start_attempts = 5;
// Only the last this many bytes of the server's output go into the start-up error.
constexpr std::size_t log_tail_bytes = 4000;

// A non-empty PELSO_IMAP_PEERS_DIR overrides the directory compiled in.
std::string peers_dir() {
    if (const char* env = std::getenv("PELSO_IMAP_PEERS_DIR"); env && *env) return env;
    return PELSO_IMAP_PEERS_DIR;
}

std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Example: 5000 bytes of output keep the last 4000 with "..." in front. Trailing newlines are cut,
// and empty text becomes "no output".
std::string tail(std::string text) {
    if (text.size() > log_tail_bytes) text = "..." + text.substr(text.size() - log_tail_bytes);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    return text.empty() ? std::string("no output") : text;
}

// Two hex digits per byte, from the low 8 bits of each draw; 6 bytes give 12 digits.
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

// IMAP quoted string: quotes and backslashes are escaped, so a"b becomes "a\"b".
std::string quoted(const std::string& s) {
    std::string out = "\"";
    for (char c : s) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

// The {n} at the end of a line, when it announces a literal.
std::optional<std::size_t> trailing_literal(const std::string& line) {
    // Example: "* 1 FETCH (BODY[] {42}" gives 42, and so does "{42+}" (the non-synchronizing
    // form); "{}" or "{4x}" give nullopt. The size check ensures there is room for "{n}".
    if (line.size() < 3 || line.back() != '}') return std::nullopt;
    auto open = line.rfind('{');
    if (open == std::string::npos) return std::nullopt;
    auto digits = line.substr(open + 1, line.size() - open - 2);
    if (!digits.empty() && digits.back() == '+') digits.pop_back();
    if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    return std::stoull(digits);
}

// The text between the first "(" after `word` and its matching ")" in an untagged FETCH line.
std::string parenthesised_after(const std::string& line, const std::string& word) {
    // Takes the first ")" after the opening one, so it handles flat lists only. Example: "...
    // FLAGS (\Seen \Answered))" gives "\Seen \Answered".
    auto at = line.find(word + " (");
    if (at == std::string::npos) return {};
    auto open = at + word.size() + 1;
    auto close = line.find(')', open);
    return close == std::string::npos ? std::string() : line.substr(open + 1, close - open - 1);
}

}  // namespace

ImapTestSession::ImapTestSession(const std::string& host, std::uint16_t port, const std::string& user,
                                 const std::string& password) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    inet_pton(AF_INET, host.c_str(), &addr.sin_addr);
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0 || connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        if (fd_ >= 0) close(fd_);
        throw Error("cannot connect to the test IMAP server on port " + std::to_string(port));
    }
    // The greeting is read and dropped so that the buffer starts at the first tagged exchange.
    read_line();  // the greeting
    run("LOGIN " + quoted(user) + " " + quoted(password));
}

// LOGOUT is sent without waiting for its reply; any send error is swallowed because a destructor
// must not throw.
ImapTestSession::~ImapTestSession() {
    try {
        send("z LOGOUT\r\n");
    } catch (...) {
    }
    close(fd_);
}

// Retries on EINTR and after partial sends; MSG_NOSIGNAL turns a closed peer into an error here
// instead of SIGPIPE.
void ImapTestSession::send(std::string_view data) {
    while (!data.empty()) {
        auto n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) throw Error(std::string("cannot write to the test IMAP server: ") + strerror(errno));
        data.remove_prefix(static_cast<std::size_t>(n));
    }
}

// One read of up to 64 KiB per call, appended to buffer_; a timeout or end of stream throws Error.
void ImapTestSession::fill() {
    pollfd p{fd_, POLLIN, 0};
    char chunk[65536];
    if (poll(&p, 1, io_timeout_ms) <= 0) throw Error("the test IMAP server did not answer in time");
    auto got = ::read(fd_, chunk, sizeof chunk);
    if (got <= 0) throw Error("the test IMAP server closed the connection");
    buffer_.append(chunk, static_cast<std::size_t>(got));
}

// Bytes beyond n stay in buffer_ for the next read.
std::string ImapTestSession::read_bytes(std::size_t n) {
    while (buffer_.size() < n) fill();
    auto out = buffer_.substr(0, n);
    buffer_.erase(0, n);
    return out;
}

// The CRLF is removed with the line; anything after it stays buffered.
std::string ImapTestSession::read_line() {
    std::size_t end;
    while ((end = buffer_.find("\r\n")) == std::string::npos) fill();
    auto line = buffer_.substr(0, end);
    buffer_.erase(0, end + 2);
    return line;
}

// Collects untagged lines up to the line bearing tag; a tagged NO or BAD throws with that line.
std::vector<std::string> ImapTestSession::finish(const std::string& tag) {
    std::vector<std::string> lines;
    while (true) {
        auto line = read_line();
        // A literal's bytes and the rest of its response belong to the same line.
        while (auto n = trailing_literal(line)) line += "\r\n" + read_bytes(*n) + read_line();
        // rfind at position 0 tests for a prefix.
        if (line.rfind(tag + " ", 0) == 0) {
            if (line.compare(tag.size() + 1, 3, "OK ") != 0) throw Error("test IMAP server refused: " + line);
            return lines;
        }
        lines.push_back(std::move(line));
    }
}

std::vector<std::string> ImapTestSession::run(const std::string& command) {
    // Tags run t1, t2, ... per session; the constructor's LOGIN is t1.
    const auto tag = "t" + std::to_string(next_tag_++);
    send(tag + " " + command + "\r\n");
    return finish(tag);
}

std::uint32_t ImapTestSession::append(const std::string& mailbox, std::string_view raw,
                                      const std::vector<std::string>& flags) {
    const auto tag = "t" + std::to_string(next_tag_++);
    std::string list;
    // Flags are joined with spaces: {"\Seen", "\Flagged"} becomes "(\Seen \Flagged)".
    for (const auto& f : flags) list += (list.empty() ? "" : " ") + f;
    send(tag + " APPEND " + quoted(mailbox) + " (" + list + ") {" + std::to_string(raw.size()) + "}\r\n");
    // A synchronizing literal: the message bytes may only follow the server's "+" continuation.
    auto go_ahead = read_line();
    if (go_ahead.empty() || go_ahead[0] != '+') throw Error("test IMAP server refused APPEND: " + go_ahead);
    send(raw);
    // This CRLF ends the APPEND command after the literal.
    send("\r\n");
    // The UID comes in the tagged OK's [APPENDUID validity uid]: read it before finish() drops the line.
    std::vector<std::string> untagged;
    while (true) {
        auto line = read_line();
        // Untagged lines such as EXISTS are skipped.
        if (line.rfind(tag + " ", 0) != 0) continue;
        if (line.compare(tag.size() + 1, 3, "OK ") != 0) throw Error("test IMAP server refused APPEND: " + line);
        auto at = line.find("[APPENDUID ");
        if (at == std::string::npos) throw Error("test IMAP server gave no APPENDUID: " + line);
        // 11 is the length of "[APPENDUID ". Example: "t3 OK [APPENDUID 38 4] done" gives validity
        // 38 and UID 4; a UID of 0 counts as missing because IMAP UIDs start at 1.
        std::istringstream in(line.substr(at + 11));
        std::uint32_t validity = 0, uid = 0;
        in >> validity >> uid;
        if (!uid) throw Error("test IMAP server gave no APPENDUID: " + line);
        return uid;
    }
}

// Checks for the unpacked server binary first, then for root; an empty string means the peer can
// run.
std::string ImapPeerServer::unavailable_reason(ImapPeerKind kind) {
    const auto dir = std::filesystem::path(peers_dir());
    if (kind == ImapPeerKind::Cyrus) {
        if (!std::filesystem::exists(dir / "usr/lib/cyrus/bin/imapd"))
            return "Cyrus IMAP is not unpacked in " + dir.string() + ": run scripts/bootstrap";
        if (geteuid() != 0) return "the Cyrus peer needs root: its master changes to the cyrus user";
    } else {
        if (!std::filesystem::exists(dir / "usr/lib/courier/courier/imaplogin"))
            return "Courier-IMAP is not unpacked in " + dir.string() + ": run scripts/bootstrap";
        if (geteuid() != 0) return "the Courier peer needs root: its login changes to the mail user (setgroups)";
    }
    return {};
}

ImapPeerServer::ImapPeerServer(ImapPeerKind kind, ImapPeerOptions options)
    : kind_(kind), options_(options), root_(kind == ImapPeerKind::Cyrus ? "pelso-cyrus" : "pelso-courier") {
    // start() runs inside with_context, under a message that names the kind of server being
    // started.
    with_context(kind == ImapPeerKind::Cyrus ? "cannot start the test Cyrus" : "cannot start the test Courier",
                 [&] { start(); });
}

ImapPeerServer::~ImapPeerServer() {
    // process_ is null if start() never launched a process.
    if (process_) process_->stop();
}

std::string ImapPeerServer::folder(const std::string& name) const {
    // Example: "Sent" becomes "INBOX.Sent" for Courier and stays "Sent" for Cyrus.
    return kind_ == ImapPeerKind::Courier ? "INBOX." + name : name;
}

void ImapPeerServer::start() {
    if (auto reason = unavailable_reason(kind_); !reason.empty()) throw Error(reason);
    const auto& certs = test_certificates();
    const bool cyrus = kind_ == ImapPeerKind::Cyrus;
    for (int attempt = 1;; ++attempt) {
        // The first attempt uses the ports reserved when the members were built; later attempts
        // replace them, which releases the old reservations.
        if (attempt > 1) {
            imap_port_ = ReservedPort();
            imaps_port_ = ReservedPort();
        }
        // Each attempt gets its own instance directory, and the old output file is removed, so the
        // "in use" check sees only this attempt's output.
        const auto instance = root_.path() / ("instance-" + std::to_string(attempt));
        std::filesystem::create_directories(instance);
        const auto out = root_.path() / "server.out";
        std::filesystem::remove(out);
        // Cyrus names itself in its greeting, so the caller can tell its own instance from any other;
        // Courier's greeting is fixed.
        const auto servername = "pelso-cyrus-" + random_hex(6);
        const auto greeting = cyrus ? servername : std::string("Courier-IMAP ready");
        std::vector<std::string> argv{
            std::string(PELSO_TEST_SCRIPTS_DIR) + (cyrus ? "/cyrus-instance.sh" : "/courier-instance.sh"),
            instance.string(),
            std::to_string(imap_port()),
            std::to_string(imaps_port()),
            certs.server_cert.string(),
            certs.server_key.string(),
            peers_dir()};
        if (cyrus) {
            argv.push_back(servername);
            // An empty argument asks for INBOX alone.
            argv.push_back(options_.inbox_only ? "" : "Sent|Drafts|Trash|Junk|Archive");
        }
        process_ = std::make_unique<ChildProcess>(argv, out);

        bool foreign = false;
        const auto deadline = std::chrono::steady_clock::now() + start_timeout;
        // Probes until a line arrives, the process exits or the deadline passes; a line containing
        // the expected greeting means this instance is up.
        while (process_->running() && std::chrono::steady_clock::now() < deadline) {
            if (auto line = read_greeting(host_, imap_port(), greeting_timeout)) {
                if (line->find(greeting) != std::string::npos) return;
                foreign = true;
                break;
            }
            std::this_thread::sleep_for(start_poll_interval);
        }
        // Still running with no foreign greeting means the deadline passed; otherwise the process
        // exited or another server answered.
        const bool timed_out = process_->running() && !foreign;
        process_->stop();
        const auto output = read_file(out);
        // Only a port clash leads to another attempt; any other failure, or a clash on the fifth
        // attempt, throws with the tail of the output.
        const bool port_taken = foreign || output.find("in use") != std::string::npos;
        if (!port_taken || attempt >= max_start_attempts)
            throw Error(timed_out ? "the server did not answer in time" : "the server exited during start-up",
                        {tail(output)});
    }
}

std::unique_ptr<ImapTestSession> ImapPeerServer::session() const {
    // Each call opens a new connection and logs in.
    return std::make_unique<ImapTestSession>(host_, imap_port(), user_, password_);
}

std::uint32_t ImapPeerServer::append_message(const std::string& mailbox, std::string_view raw,
                                             const std::vector<std::string>& flags) const {
    // The temporary session logs out as soon as this statement ends.
    return session()->append(mailbox, raw, flags);
}

std::vector<std::uint32_t> ImapPeerServer::load_messages(const std::string& mailbox, std::size_t count,
                                                         std::size_t first_index) const {
    auto s = session();
    std::vector<std::uint32_t> uids;
    uids.reserve(count);
    // One session for all the appends; messages are numbered from first_index, and the UIDs come
    // back in append order.
    for (std::size_t i = 0; i < count; ++i) uids.push_back(s->append(mailbox, make_test_message(first_index + i)));
    return uids;
}

std::vector<std::string> ImapPeerServer::mailboxes() const {
    std::vector<std::string> names;
    for (const auto& line : session()->run("LIST \"\" \"*\"")) {
        if (line.rfind("* LIST ", 0) != 0) continue;
        // The name is the last field: quoted or an atom.
        std::string name;
        // Example: * LIST (\HasNoChildren) "/" "Sent" gives Sent, and * LIST () "." INBOX gives
        // INBOX.
        if (!line.empty() && line.back() == '"') {
            auto open = line.rfind('"', line.size() - 2);
            name = line.substr(open + 1, line.size() - open - 2);
        } else {
            name = line.substr(line.rfind(' ') + 1);
        }
        names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    return names;
}

std::vector<ServerMessage> ImapPeerServer::messages(const std::string& mailbox) const {
    auto s = session();
    // EXAMINE opens the mailbox read-only, so fetching leaves its flags unchanged.
    s->run("EXAMINE " + quoted(mailbox));
    std::vector<ServerMessage> out;
    for (const auto& line : s->run("UID FETCH 1:* (UID FLAGS)")) {
        if (line.find(" FETCH (") == std::string::npos) continue;
        ServerMessage m;
        auto at = line.find("UID ");
        // stoul stops at the first non-digit after "UID ".
        m.uid = static_cast<std::uint32_t>(std::stoul(line.substr(at + 4)));
        std::istringstream flags(parenthesised_after(line, "FLAGS"));
        for (std::string f; flags >> f;)
            if (f != "\\Recent") m.flags.push_back(f);
        out.push_back(std::move(m));
    }
    std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.uid < b.uid; });
    return out;
}

}  // namespace pelso::test
