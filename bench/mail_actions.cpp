// Archiving 100 conversations the way the windows do it: one apply_mailbox_action per stored copy, all
// started at once, against a private Dovecot. Prints the wall time, the IMAP sign-ins and the commands
// the server saw (from its log), and the same per action.
//
// Usage: bench_mail_actions [CONVERSATIONS=100]    (starts its own Dovecot; needs dovecot and doveadm)

#include "state/app_state.hpp"

#include "pelso/mail/operations/message_actions.hpp"
#include "pelso/provider/provider.hpp"

#include "support/async_run.hpp"
#include "support/dovecot_server.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"
#include "support/test_ca.hpp"

#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include <chrono>
#include <map>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>

using namespace pelso;
using Clock = std::chrono::steady_clock;

namespace {

Account dovecot_account(const test::DovecotServer& dovecot) {
    AccountDraft draft;
    draft.email = "test@localhost";
    draft.username = dovecot.user();
    draft.imap_host = dovecot.host();
    draft.imap_port = dovecot.imaps_port();
    draft.smtp_host = "";
    draft.archive_mailbox = "Archive";
    draft.spam_mailbox = "Junk";
    return std::move(draft).into_account(*provider::by_id("custom"));
}

std::string read_all(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

std::size_t count(const std::string& text, const std::regex& pattern) {
    return static_cast<std::size_t>(std::distance(std::sregex_iterator(text.begin(), text.end(), pattern), {}));
}

}  // namespace

int main(int argc, char** argv) {
    const std::size_t conversations = argc > 1 ? std::stoul(argv[1]) : 100;
    try {
        test::DovecotServer dovecot;
        dovecot.load_messages("INBOX", conversations);
        dovecot.create_mailbox("Archive");

        test::TempDir dir;
        const Account account = dovecot_account(dovecot);
        {
            Store store = Store::open(dir / "pelso.db");
            store.save_account(account);
            mail::MailService(store).credentials().set_password(account, dovecot.password());
        }
        ::setenv("PELSO_TEST_TRUST_ANCHORS", test::test_certificates().ca_cert.c_str(), 1);
        auto sync = test::run_command({PELSO_CLI_TEST_PEERS, "--data-dir", dir.path().string(), "sync", "--account",
                                       account.id.to_string()});
        if (sync.exit_code != 0) throw Error("pelso sync failed: " + sync.err);

        auto state = std::make_shared<desktop::AppState>(Store::open(dir / "pelso.db"), dir.path(), dir.path());
        state->imap_options.tls.trust_anchors_pem = read_all(test::test_certificates().ca_cert);
        const auto uids = state->store.mailbox_uids(account.id, "INBOX");
        if (uids.size() != conversations) throw Error("the sync stored " + std::to_string(uids.size()) + " messages");

        // The client logs each command it sends at debug level: counted from here on.
        std::ostringstream client_log;
        auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(client_log);
        sink->set_pattern("%v");
        auto previous = spdlog::default_logger();
        auto counting = std::make_shared<spdlog::logger>("bench", sink);
        counting->set_level(spdlog::level::debug);
        spdlog::set_default_logger(counting);

        // Dovecot's log so far belongs to the sync; only what follows is the archiving.
        const std::size_t log_start = read_all(dovecot.log_path()).size();
        const auto start = Clock::now();
        std::vector<async::Task<void>> calls;
        for (std::uint32_t uid : uids)
            calls.push_back(async::spawn(test::test_runtime().executor(),
                                         mail::apply_mailbox_action(state->operation_locks, state->mail_service(),
                                                                    account.id, "INBOX", uid,
                                                                    imap::MailboxAction::Archive)));
        std::size_t failed = 0;
        for (auto& call : calls) {
            try {
                test::run(call.join());
            } catch (const std::exception&) {
                ++failed;
            }
        }
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        counting->flush();
        spdlog::set_default_logger(previous);
        std::map<std::string, std::size_t> verbs;
        std::size_t commands = 0;
        const std::string sent = client_log.str();
        const std::regex command_line("IMAP [A-Za-z0-9]+ ([A-Z][A-Z ]*)\n");
        for (auto it = std::sregex_iterator(sent.begin(), sent.end(), command_line);
             it != std::sregex_iterator(); ++it) {
            ++verbs[(*it)[1].str()];
            ++commands;
        }

        const std::string log = read_all(dovecot.log_path()).substr(log_start);
        const std::size_t logins = count(log, std::regex("imap-login: .*Login: "));
        const std::size_t logouts = count(log, std::regex("Logged out"));
        std::printf("archived: %zu conversations (%zu failed), now %zu in Archive\n", conversations - failed, failed,
                    static_cast<std::size_t>(dovecot.status("Archive").messages));
        std::printf("wall time: %.2f s (%.1f ms per conversation)\n", seconds, seconds * 1000.0 / conversations);
        std::printf("IMAP sign-ins: %zu (%.2f per conversation), sessions logged out: %zu\n", logins,
                    static_cast<double>(logins) / conversations, logouts);
        std::printf("IMAP commands: %zu (%.2f per conversation):", commands,
                    static_cast<double>(commands) / conversations);
        for (const auto& [verb, n] : verbs) std::printf(" %s %zu", verb.c_str(), n);
        std::printf("\n");
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench_mail_actions: %s\n", e.what());
        return 1;
    }
}
