// Sending a message with two 25 MiB attachments. Two figures:
// - time: building and submitting it to a local SMTP server (implicit TLS, AUTH PLAIN) in this process,
//   building from the record the command-line tool hands over, then the SMTP session from the connection to
//   the final reply. The formatted message goes to WORK_DIR/message.eml so that a bare client can submit the
//   same bytes (bench/send.sh does).
// - memory: the peak resident set of `pelso send --attach A --attach B` as a whole process (reading the
//   files, building, SMTP, the copy filed in Sent over IMAP), beside the same command without attachments
//   and the target of three times the attachments' size; the median of interleaved rounds.
// usage: bench_send HOST SMTPS_PORT IMAPS_PORT CA_FILE USER PASSWORD WORK_DIR SINK_DIR [RUNS]

#include "child_peak.hpp"

#include "pelso/async/runtime.hpp"
#include "pelso/mail/mime/compose.hpp"
#include "pelso/mail/smtp/client.hpp"
#include "pelso/provider/provider.hpp"
#include "pelso/secrets/credentials.hpp"
#include "pelso/storage/store.hpp"
#include "pelso/support/base64.hpp"
#include "pelso/support/random.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

using namespace pelso;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

namespace {

constexpr std::size_t kAttachmentCount = 2;
// 25u << 20 is 26,214,400 bytes, so the two attachments total 52,428,800 bytes (50 MiB).
constexpr std::size_t kAttachmentBytes = 25u << 20;  // 2 x 25 MiB = 50 MiB, the most a message may carry
// Each round starts the CLI twice, once without and once with attachments.
constexpr int kPeakRounds = 3;

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Runs one full SMTP session: connect, authenticate, MAIL FROM with no parameters, RCPT TO for
// each envelope recipient, DATA, then the body. It returns the final reply's text. The message
// must stay alive until the coroutine finishes, which block_on in main ensures.
asio::awaitable<std::string> submit(smtp::SmtpServer server, std::string user, std::string password,
                                    const mime::BuiltMessage* message) {
    auto client = co_await smtp::SmtpClient::connect(std::move(server), smtp::default_ehlo_name());
    smtp::SmtpCredentials credentials;
    credentials.username = std::move(user);
    credentials.secret = std::move(password);
    credentials.mechanisms = {smtp::AuthMechanism::Plain, smtp::AuthMechanism::Login};
    co_await client.authenticate(std::move(credentials));
    co_await client.mail_from(message->envelope.from, {});
    for (const auto& r : message->envelope.to) co_await client.rcpt_to(r);
    co_await client.data();
    auto reply = co_await client.send_message_data(&message->formatted);
    co_return reply.text();
}

// The error_code overloads make a missing directory or a failed removal silent. Emptying the sink
// after each send stops it from keeping a 50 MiB copy per run.
void clear_sink(const fs::path& sink) {
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(sink, ec)) fs::remove(entry.path(), ec);
}

}  // namespace

int main(int argc, char** argv) {
    // The eight positional arguments are required; RUNS is optional.
    if (argc < 9) {
        std::fprintf(stderr, "usage: bench_send HOST SMTPS_PORT IMAPS_PORT CA_FILE USER PASSWORD WORK_DIR SINK_DIR [RUNS]\n");
        return 2;
    }
    const std::string host = argv[1];
    const auto smtps_port = static_cast<std::uint16_t>(std::atoi(argv[2]));
    const auto imaps_port = static_cast<std::uint16_t>(std::atoi(argv[3]));
    const std::string ca_file = argv[4], user = argv[5], password = argv[6];
    const fs::path work = argv[7], sink = argv[8];
    // RUNS defaults to 5 timed build-and-submit runs.
    const int runs = argc > 9 ? std::atoi(argv[9]) : 5;
    // The CA file is read once and its text is reused for every server description.
    std::ifstream ca_in(ca_file, std::ios::binary);
    std::stringstream ca;
    ca << ca_in.rdbuf();

    Account account;
    {
        AccountDraft draft;
        draft.email = "bench@localhost.localdomain";
        draft.display_name = "Bench Sender";
        draft.username = user;
        draft.imap_host = host;
        draft.imap_port = imaps_port;
        draft.imap_security = Security::Tls;
        draft.smtp_host = host;
        draft.smtp_port = smtps_port;
        draft.smtp_security = Security::Tls;
        account = std::move(draft).into_account(*provider::by_id("custom"));
    }
    fs::create_directories(work / "files");
    std::vector<std::string> paths;
    mime::ComposeMessage message;
    message.account_id = account.id;
    message.to = {"friend@example.com"};
    message.subject = "Figures";
    message.body_text = "The figures are attached.\n";
    // The same random bytes go to a file for the CLI's --attach and, base64-encoded, into the
    // in-process message, so both paths send identical content.
    for (std::size_t i = 0; i < kAttachmentCount; ++i) {
        auto bytes = random_bytes(kAttachmentBytes);
        paths.push_back((work / "files" / ("figures-" + std::to_string(i) + ".bin")).string());
        std::ofstream(paths.back(), std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        // Base64 grows each 26,214,400-byte attachment by 4/3, to 34,952,534 characters.
        message.attachments.push_back({"figures-" + std::to_string(i) + ".bin", "application/octet-stream",
                                       base64_encode(std::span<const std::uint8_t>(bytes))});
    }

    // Time, in this process.
    std::vector<double> build_ms, submit_ms;
    std::string reply;
    std::size_t formatted_bytes = 0;
    {
        // The runtime and the built message live only in this scope, so both are gone before the
        // memory part starts.
        async::Runtime runtime;
        // Declared outside the loop so the last run's message survives to be measured and written
        // to message.eml.
        mime::BuiltMessage built;
        for (int run = 0; run < runs; ++run) {
            auto t0 = Clock::now();
            // t0 to t1 times only the build. t1 to t2 times the whole SMTP session, including the
            // connection and TLS handshake.
            built = mime::build_compose_message(account, message);
            auto t1 = Clock::now();
            smtp::SmtpServer server;
            server.host = host;
            server.port = smtps_port;
            server.security = Security::Tls;
            server.tls.trust_anchors_pem = ca.str();
            reply = runtime.block_on(submit(std::move(server), user, password, &built));
            auto t2 = Clock::now();
            build_ms.push_back(ms(t1 - t0));
            submit_ms.push_back(ms(t2 - t1));
            // Cleared after t2 so the removal is not counted in either figure.
            clear_sink(sink);
        }
        formatted_bytes = built.formatted.size();
        std::ofstream out(work / "message.eml", std::ios::binary);
        built.formatted.write_to(out);
    }
    // clear() drops the encoded attachments, and shrink_to_fit asks the vector to give back its
    // buffer as well. The attachments are no longer needed.
    message.attachments.clear();
    message.attachments.shrink_to_fit();

    std::printf("message: %zu attachments, %.1f MiB decoded, %.1f MiB formatted\n", kAttachmentCount,
                kAttachmentCount * kAttachmentBytes / 1048576.0, formatted_bytes / 1048576.0);
    std::printf("pelso build (median of %d): %.0f ms\n", runs, bench::median_of(build_ms));
    std::printf("pelso SMTP submission (median of %d): %.0f ms\n", runs, bench::median_of(submit_ms));
    // This is the sum of the two medians, not the median of per-run totals.
    std::printf("pelso build + submission: %.0f ms\n", bench::median_of(build_ms) + bench::median_of(submit_ms));
    std::printf("last reply: %s\n", reply.c_str());

    // Memory: the command-line tool as a whole process.
    const fs::path data = work / "data";
    // The CLI's data directory. The Store closes at the end of the scope, before any child opens
    // the same database.
    fs::create_directories(data);
    {
        Store store = Store::open(data / "pelso.db");
        store.save_account(account);
    }
    // The children take the password from the override variable and trust the test CA. HOME is
    // inside WORK_DIR, and logging is cut to warnings.
    const std::vector<std::pair<std::string, std::string>> env{
        {secrets::CredentialStore::password_override_variable(account.id), password},
        {"PELSO_TEST_TRUST_ANCHORS", ca_file},
        {"HOME", work.string()},
        {"PELSO_LOG", "warn"}};
    auto command = [&](bool attachments) {
        std::vector<std::string> argv{PELSO_CLI_PATH, "--data-dir", data.string(), "send", "--account",
                                      account.id.to_string(), "--to", "friend@example.com", "--subject", "Figures",
                                      "--body", "The figures are attached.\n"};
        // Each attachment path adds a separate "--attach PATH" pair.
        if (attachments)
            for (const auto& p : paths) argv.insert(argv.end(), {"--attach", p});
        return argv;
    };
    std::vector<double> plain_peaks, attached_peaks;
    // Runs without and with attachments alternate within each round, so both sets of peaks see
    // similar machine conditions.
    for (int round = 0; round < kPeakRounds; ++round) {
        for (bool attachments : {false, true}) {
            bench::ChildRun run = bench::run_child(command(attachments), env);
            clear_sink(sink);
            // Any failing child stops the benchmark with status 1 before figures are printed.
            if (run.exit_code != 0) {
                std::fprintf(stderr, "bench_send: pelso send exited with %d\n", run.exit_code);
                return 1;
            }
            (attachments ? attached_peaks : plain_peaks).push_back(run.peak_mib);
        }
    }
    // 2 × 26,214,400 / 1,048,576 = 50.0 MiB, so the target below is 150 MiB.
    const double attached_mib = kAttachmentCount * kAttachmentBytes / 1048576.0;
    std::printf("peak RSS of `pelso send` as a whole process (median of %d interleaved rounds; load %s):\n",
                kPeakRounds, bench::load_average().c_str());
    std::printf("  without attachments                      %7.1f MiB\n", bench::median_of(plain_peaks));
    std::printf("  with 2 x 25 MiB attachments              %7.1f MiB  (%.2fx the attachments' %.0f MiB)\n",
                bench::median_of(attached_peaks), bench::median_of(attached_peaks) / attached_mib, attached_mib);
    // For example, a median peak of 120 MiB prints 2.40x above and "met" here.
    std::printf("  target: under 3x the attachments' size   %7.1f MiB  %s\n", 3 * attached_mib,
                bench::median_of(attached_peaks) < 3 * attached_mib ? "met" : "NOT met");
    return 0;
}
