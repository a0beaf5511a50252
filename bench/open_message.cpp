// Opening a message with a large attachment: the selective open (`pelso show`: structure, text part,
// attachment list) and the targeted attachment download, each on a session of its own as the service
// runs them, beside a bare UID FETCH BODY.PEEK[] of the same message on an open session. Prints the
// best of several runs and the ratios. Then the peak memory of `pelso attachment download` as a whole
// process beside the same tool's `pelso show` of the message and the target of three times the
// attachment's size (median of interleaved rounds), and checks the saved file against the bytes the
// library returned. bench/open_message.sh starts the server and loads the message.
//
// usage: bench_open_message HOST PORT CA_FILE USER PASSWORD STORE_DIR

#include "child_peak.hpp"

#include "pelso/async/runtime.hpp"
#include "pelso/secrets/credentials.hpp"
#include "pelso/mail/imap/client.hpp"
#include "pelso/mail/service.hpp"
#include "pelso/provider/provider.hpp"
#include "pelso/storage/store.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

using namespace pelso;

namespace {

constexpr int kRuns = 5;
// The bare fetch reads the whole message as one literal.
constexpr std::uint64_t kBareLiteralBudget = 64ull * 1024 * 1024;

double since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

struct Figures {
    double show = 1e9;
    double download = 1e9;
    double bare = 1e9;
    std::size_t attachment_bytes = 0;
    std::size_t message_bytes = 0;
    std::size_t body_chars = 0;
    std::string message_id;
    std::string attachment_id;
    std::string attachment;  // the decoded bytes
};

asio::awaitable<Figures> measure(mail::MailService& service, Account account) {
    co_await service.sync_all(account, 50);
    Figures f;
    for (int i = 0; i < kRuns; ++i) {
        auto t0 = std::chrono::steady_clock::now();
        MailSummary shown = co_await service.fetch_message(account, "INBOX", 1);
        f.show = std::min(f.show, since(t0));
        f.body_chars = shown.body_text.size();
        if (shown.attachments.empty()) throw Error("the message has no attachment");

        auto t1 = std::chrono::steady_clock::now();
        AttachmentData data = co_await service.fetch_attachment(account, "INBOX", 1, shown.attachments[0].attachment.id);
        f.download = std::min(f.download, since(t1));
        f.attachment_bytes = data.data.size();
        f.message_id = shown.id;
        f.attachment_id = shown.attachments[0].attachment.id;
        f.attachment.assign(reinterpret_cast<const char*>(data.data.data()), data.data.size());

        // The floor: the same server and TLS, one command for the whole message, on a session that is
        // opened and closed the same way.
        auto t2 = std::chrono::steady_clock::now();
        imap::ImapClient client = co_await service.open_session(account);
        co_await client.command("SELECT INBOX");
        imap::ImapResponse raw = co_await client.command_with_literal_limited("UID FETCH 1 (BODY.PEEK[])", kBareLiteralBudget);
        co_await mail::logout_ignoring_outcome(client);
        f.bare = std::min(f.bare, since(t2));
        f.message_bytes = raw.literals.empty() ? 0 : raw.literals.front().data.size();
    }
    co_return f;
}

constexpr int kPeakRounds = 3;

// `pelso show` and `pelso attachment download` of the message, interleaved, each as a whole process.
bool peak_of_the_command_line_tool(char** argv, const Account& account, const Figures& f) {
    namespace fs = std::filesystem;
    const fs::path data = argv[6];
    const fs::path saved = data / "downloaded.bin";
    const std::vector<std::pair<std::string, std::string>> env{
        {secrets::CredentialStore::password_override_variable(account.id), argv[5]},
        {"PELSO_TEST_TRUST_ANCHORS", argv[3]},
        {"HOME", data.string()},
        {"PELSO_LOG", "warn"}};
    std::vector<double> show_peaks, download_peaks;
    for (int round = 0; round < kPeakRounds; ++round) {
        bench::ChildRun show = bench::run_child(
            {PELSO_CLI_PATH, "--data-dir", data.string(), "show", f.message_id}, env);
        fs::remove(saved);
        bench::ChildRun download = bench::run_child({PELSO_CLI_PATH, "--data-dir", data.string(), "attachment",
                                                     "download", f.message_id, f.attachment_id, "--output",
                                                     saved.string()},
                                                    env);
        if (show.exit_code != 0 || download.exit_code != 0) {
            std::fprintf(stderr, "bench_open_message: pelso show / attachment download exited with %d / %d\n",
                         show.exit_code, download.exit_code);
            return false;
        }
        std::ifstream in(saved, std::ios::binary);
        std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
        if (bytes != f.attachment) {
            std::fprintf(stderr, "bench_open_message: the saved file differs from the attachment's bytes\n");
            return false;
        }
        show_peaks.push_back(show.peak_mib);
        download_peaks.push_back(download.peak_mib);
    }
    const double mib = f.attachment_bytes / 1048576.0;
    const double peak = bench::median_of(download_peaks);
    std::printf("peak RSS as a whole process (median of %d interleaved rounds; load %s):\n", kPeakRounds,
                bench::load_average().c_str());
    std::printf("  pelso show                                  %7.1f MiB\n", bench::median_of(show_peaks));
    std::printf("  pelso attachment download                   %7.1f MiB  (%.2fx the attachment's %.1f MiB;"
                " saved file identical)\n", peak, peak / mib, mib);
    std::printf("  target: under 3x the attachment's size      %7.1f MiB  %s\n", 3 * mib,
                peak < 3 * mib ? "met" : "NOT met");
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 7) {
        std::fprintf(stderr, "usage: bench_open_message HOST PORT CA_FILE USER PASSWORD STORE_DIR\n");
        return 2;
    }
    try {
        std::ifstream ca(argv[3]);
        std::stringstream pem;
        pem << ca.rdbuf();
        imap::ImapConnectOptions options;
        options.tls.trust_anchors_pem = pem.str();

        AccountDraft draft;
        draft.email = "test@localhost";
        draft.username = argv[4];
        draft.imap_host = argv[1];
        draft.imap_port = static_cast<std::uint16_t>(std::stoi(argv[2]));
        draft.imap_security = Security::Tls;
        draft.archive_mailbox = "Archive";
        draft.spam_mailbox = "Junk";
        Account account = std::move(draft).into_account(*provider::by_id("custom"));
        Store store = Store::open(std::filesystem::path(argv[6]) / "pelso.db");
        store.save_account(account);
        mail::MailService service(store);
        service.credentials().set_password(account, argv[5]);
        service.set_imap_options(options);

        async::Runtime runtime(async::Runtime::Options{1, 1});
        Figures f = runtime.block_on(measure(service, account));
        std::printf("message %.1f MiB on the wire, attachment %.1f MiB decoded; best of %d runs\n",
                    f.message_bytes / 1048576.0, f.attachment_bytes / 1048576.0, kRuns);
        std::printf("bare UID FETCH BODY.PEEK[] (session, SELECT, fetch, LOGOUT)  %8.3f s\n", f.bare);
        std::printf("pelso show (selective open, %zu text characters)          %8.3f s  %6.3fx the bare fetch\n",
                    f.body_chars, f.show, f.show / f.bare);
        std::printf("pelso attachment download (targeted fetch and decode)       %8.3f s  %6.3fx the bare fetch\n",
                    f.download, f.download / f.bare);
        std::printf("show then download                                          %8.3f s  %6.3fx the bare fetch\n",
                    f.show + f.download, (f.show + f.download) / f.bare);
        if (!peak_of_the_command_line_tool(argv, account, f)) return 1;
    } catch (const Error& e) {
        std::fprintf(stderr, "bench_open_message: %s\n", e.full_message().c_str());
        return 1;
    }
    return 0;
}
