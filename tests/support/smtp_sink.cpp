/*
 * Starts a Python aiosmtpd sink script as a ChildProcess and reads back what it stores. The
 * constructor runs start(), which builds the command line from the options. start() then waits for
 * the script to write its own PID into a ready file and for both ports to accept connections. When
 * the log shows the address was taken, it retries on freshly reserved ports. received() and
 * quit_count() only read the out directory: .json envelopes paired with .eml bodies, and .quit
 * markers.
 */
#include "support/smtp_sink.hpp"

#include "pelso/support/error.hpp"
#include "pelso/support/json.hpp"
#include "support/net.hpp"

#include <algorithm>
#include <fstream>
#include <sstream>
#include <thread>

namespace pelso::test {
namespace {

// The interpreter that sees Debian's python3-aiosmtpd.
constexpr const char* python = "/usr/bin/python3";
// Python and aiosmtpd start in a few hundred milliseconds; a loaded CI machine gets far more.
constexpr auto start_timeout = std::chrono::seconds(30);
// At 10 ms per check, the 30 s start timeout allows about 3000 checks.
constexpr auto start_poll_interval = std::chrono::milliseconds(10);
// Another process may take a reserved port between the check and the sink's bind: start again then.
constexpr int max_start_attempts = 5;
// Limits how much sink output goes into a start-up error.
constexpr std::size_t log_tail_bytes = 4000;

// This reader throws when the file cannot be opened, so a record without its .eml fails
// received().
std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw Error("cannot read " + path.string());
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

std::string read_log(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    auto text = s.str();
    // A 10000-byte log keeps its last 4000 bytes, prefixed with "...".
    if (text.size() > log_tail_bytes) text = "..." + text.substr(text.size() - log_tail_bytes);
    while (!text.empty() && text.back() == '\n') text.pop_back();
    return text.empty() ? std::string("no output") : text;
}

std::string join(const std::vector<std::string>& parts, char sep) {
    std::string out;
    for (const auto& p : parts) {
        if (!out.empty()) out += sep;
        out += p;
    }
    return out;
}

// A JSON null becomes nullopt; any other value is read as a string.
std::optional<std::string> optional_string(const json::Json& v, const char* key) {
    const auto& member = v.at(key);
    if (member.is_null()) return std::nullopt;
    return member.get<std::string>();
}

}  // namespace

SmtpSink::SmtpSink(SmtpSinkOptions options) : options_(std::move(options)), root_("pelso-smtp") {
    with_context("cannot start the test SMTP sink", [&] { start(); });
}

SmtpSink::~SmtpSink() {
    if (process_) process_->stop();
}

void SmtpSink::start() {
    const auto& certs = test_certificates();
    const auto ready = root_.path() / "ready";
    const auto log = root_.path() / "sink.log";
    // The first attempt uses the ports reserved when the members were initialised; later attempts
    // replace them.
    for (int attempt = 1;; ++attempt) {
        if (attempt > 1) {
            starttls_port_ = ReservedPort();
            smtps_port_ = ReservedPort();
        }
        // Removing the previous attempt's files keeps a stale ready file from passing the check
        // and keeps old output out of the error.
        std::filesystem::remove(ready);
        std::filesystem::remove(log);
        std::vector<std::string> argv{python,
                                      std::string(PELSO_TEST_SCRIPTS_DIR) + "/smtp-sink.py",
                                      out_dir().string(),
                                      certs.cert(options_.certificate).string(),
                                      certs.key(options_.certificate).string(),
                                      std::to_string(starttls_port()),
                                      std::to_string(smtps_port()),
                                      "--ready",
                                      ready.string(),
                                      "--auth",
                                      join(options_.auth_mechanisms, ',')};
        // The flag is passed only with a non-empty token.
        if (!options_.oauth_token.empty()) {
            argv.push_back("--oauth-token");
            argv.push_back(options_.oauth_token);
        }
        if (!options_.smtputf8) argv.push_back("--no-smtputf8");
        if (!options_.eight_bit_mime) argv.push_back("--no-8bitmime");
        // 0 leaves the flag out, so the script keeps its own limit.
        if (options_.max_message_bytes > 0) {
            argv.push_back("--max-message-bytes");
            argv.push_back(std::to_string(options_.max_message_bytes));
        }
        // Assigning a new ChildProcess destroys the previous one, which was already stopped when
        // its attempt failed.
        process_ = std::make_unique<ChildProcess>(argv, log);

        // The ready file names the sink's own PID, so a foreign server on our ports cannot pass as ours.
        const auto deadline = std::chrono::steady_clock::now() + start_timeout;
        while (process_->running() && std::chrono::steady_clock::now() < deadline) {
            // A ready file that is still being written fails the comparison and is read again on
            // the next round.
            if (std::filesystem::exists(ready) && read_file(ready) == std::to_string(process_->pid())) {
                if (port_accepts(host_, starttls_port()) && port_accepts(host_, smtps_port())) return;
            }
            std::this_thread::sleep_for(start_poll_interval);
        }
        // A child that is still running means the deadline ended the loop; otherwise the child
        // exited during start-up.
        const bool timed_out = process_->running();
        process_->stop();
        const auto output = read_log(log);
        auto lower = output;
        std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
        // Only a port clash is retried, and the match ignores case; on the fifth attempt even a
        // clash throws.
        const bool port_taken = lower.find("address already in use") != std::string::npos;
        if (!port_taken || attempt >= max_start_attempts)
            throw Error(timed_out ? "the SMTP sink did not start in time" : "the SMTP sink exited during start-up",
                        {output});
    }
}

std::vector<ReceivedMessage> SmtpSink::received() const {
    std::vector<std::filesystem::path> records;
    // Iterating without an error code throws std::filesystem::filesystem_error when the out
    // directory is missing.
    for (const auto& entry : std::filesystem::directory_iterator(out_dir()))
        if (entry.path().extension() == ".json") records.push_back(entry.path());
    // Names are zero-padded arrival numbers.
    std::sort(records.begin(), records.end());
    std::vector<ReceivedMessage> out;
    for (const auto& record : records) {
        const auto v = json::parse_strict(read_file(record));
        ReceivedMessage m;
        // replace_extension changes the path in place, so a copy is used and record keeps its
        // .json name.
        auto eml = record;
        m.raw = read_file(eml.replace_extension(".eml"));
        auto& e = m.envelope;
        e.mail_from = v.at("mail_from").get<std::string>();
        e.rcpt_tos = v.at("rcpt_tos").get<std::vector<std::string>>();
        e.mail_options = v.at("mail_options").get<std::vector<std::string>>();
        e.rcpt_options = v.at("rcpt_options").get<std::vector<std::string>>();
        e.smtputf8 = v.at("smtputf8").get<bool>();
        // A null EHLO, when the client never sent one, becomes an empty string.
        e.ehlo = v.at("ehlo").is_null() ? std::string() : v.at("ehlo").get<std::string>();
        e.tls = v.at("tls").get<bool>();
        e.port = v.at("port").get<std::uint16_t>();
        e.auth_login = optional_string(v, "auth_login");
        e.auth_mechanism = optional_string(v, "auth_mechanism");
        out.push_back(std::move(m));
    }
    return out;
}

// Counts the .quit markers in the out directory, one per session that ended with QUIT.
std::size_t SmtpSink::quit_count() const {
    std::size_t n = 0;
    for (const auto& entry : std::filesystem::directory_iterator(out_dir()))
        if (entry.path().extension() == ".quit") ++n;
    return n;
}

}  // namespace pelso::test
