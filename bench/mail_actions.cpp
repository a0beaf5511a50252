// Archiving conversations the way the windows do it: one apply_mailbox_action per stored copy, all started
// at once, against a private Dovecot; beside it the same batch with a session per call (as the command-line
// tool does it), and the yardstick: a bare client sending the same UID MOVEs one at a time over one session
// (connect, sign in, SELECT, the moves, LOGOUT). The three run interleaved, round after round, each on a
// freshly delivered batch; the medians are printed with the IMAP sign-ins and commands of each batch (from
// Dovecot's log and the client's own).
//
// Usage: bench_mail_actions [CONVERSATIONS=100] [ROUNDS=5]    (starts its own Dovecot; needs dovecot and doveadm)

#include "state/app_state.hpp"

#include "pelso/mail/imap/client.hpp"
#include "pelso/mail/operations/message_actions.hpp"
#include "pelso/provider/provider.hpp"

#include "support/async_run.hpp"
#include "support/dovecot_server.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"
#include "support/test_ca.hpp"

#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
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

struct Batch {
    double seconds = 0;
    std::size_t failed = 0;
    std::size_t logins = 0;
    std::size_t commands = 0;
    std::map<std::string, std::size_t> verbs;
};

double median(std::vector<double> xs) {
    std::sort(xs.begin(), xs.end());
    return xs[xs.size() / 2];
}

// Runs `work` with the client's command log and Dovecot's log counted.
template <class Work>
Batch measured(const test::DovecotServer& dovecot, Work work) {
    std::ostringstream client_log;
    auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(client_log);
    sink->set_pattern("%v");
    auto previous = spdlog::default_logger();
    auto counting = std::make_shared<spdlog::logger>("bench", sink);
    counting->set_level(spdlog::level::debug);
    spdlog::set_default_logger(counting);
    const std::size_t log_start = read_all(dovecot.log_path()).size();

    Batch batch;
    const auto start = Clock::now();
    batch.failed = work();
    batch.seconds = std::chrono::duration<double>(Clock::now() - start).count();

    counting->flush();
    spdlog::set_default_logger(previous);
    const std::string sent = client_log.str();
    const std::regex command_line("IMAP [A-Za-z0-9]+ ([A-Z][A-Z ]*)\n");
    for (auto it = std::sregex_iterator(sent.begin(), sent.end(), command_line); it != std::sregex_iterator(); ++it) {
        ++batch.verbs[(*it)[1].str()];
        ++batch.commands;
    }
    batch.logins = count(read_all(dovecot.log_path()).substr(log_start), std::regex("imap-login: .*Login: "));
    return batch;
}

void print(const char* name, const std::vector<Batch>& batches, std::size_t conversations, double yardstick) {
    std::vector<double> seconds, logins, commands;
    std::size_t failed = 0;
    for (const auto& b : batches) {
        seconds.push_back(b.seconds);
        logins.push_back(static_cast<double>(b.logins));
        commands.push_back(static_cast<double>(b.commands));
        failed += b.failed;
    }
    const double wall = median(seconds);
    std::printf("%-40s %9.3f s %7.2f ms %7.0f %9.0f %7.2fx %6zu   ", name, wall, wall * 1000.0 / conversations,
                median(logins), median(commands), wall / yardstick, failed);
    for (const auto& [verb, n] : batches.back().verbs) std::printf(" %s %zu", verb.c_str(), n);
    std::printf("\n");
}

}  // namespace

int main(int argc, char** argv) {
    const std::size_t conversations = argc > 1 ? std::stoul(argv[1]) : 100;
    const int rounds = argc > 2 ? std::stoi(argv[2]) : 5;
    try {
        test::DovecotServer dovecot;
        dovecot.create_mailbox("Archive");

        test::TempDir dir;
        const Account account = dovecot_account(dovecot);
        {
            Store store = Store::open(dir / "pelso.db");
            store.save_account(account);
            mail::MailService(store).credentials().set_password(account, dovecot.password());
        }
        ::setenv("PELSO_TEST_TRUST_ANCHORS", test::test_certificates().ca_cert.c_str(), 1);
        auto state = std::make_shared<desktop::AppState>(Store::open(dir / "pelso.db"), dir.path(), dir.path());
        state->imap_options.tls.trust_anchors_pem = read_all(test::test_certificates().ca_cert);

        std::size_t delivered = 0;
        // A new batch in INBOX, stored by `pelso sync`: the UIDs of its stored copies.
        auto deliver_and_sync = [&] {
            dovecot.load_messages("INBOX", conversations, delivered);
            delivered += conversations;
            auto sync = test::run_command({PELSO_CLI_TEST_PEERS, "--data-dir", dir.path().string(), "sync", "--account",
                                           account.id.to_string()});
            if (sync.exit_code != 0) throw Error("pelso sync failed: " + sync.err);
            auto uids = state->store.mailbox_uids(account.id, "INBOX");
            if (uids.size() != conversations) throw Error("the sync stored " + std::to_string(uids.size()) + " messages");
            return uids;
        };
        // One batch as the windows send it: every call at once, each under the account's lock.
        auto archive_all = [&](const auto& uids, bool kept) {
            std::vector<async::Task<void>> calls;
            for (std::uint32_t uid : uids) {
                auto call = kept ? mail::apply_mailbox_action(state->operation_locks, state->mail_service(),
                                                              state->action_sessions, account.id, "INBOX", uid,
                                                              imap::MailboxAction::Archive)
                                 : mail::apply_mailbox_action(state->operation_locks, state->mail_service(), account.id,
                                                              "INBOX", uid, imap::MailboxAction::Archive);
                calls.push_back(async::spawn(test::test_runtime().executor(), std::move(call)));
            }
            std::size_t failed = 0;
            for (auto& call : calls) {
                try {
                    test::run(call.join());
                } catch (const std::exception&) {
                    ++failed;
                }
            }
            return failed;
        };
        // The yardstick: the same moves, one at a time, over one session of a bare client.
        auto bare_moves = [&](const std::vector<std::uint32_t>& uids) -> asio::awaitable<std::size_t> {
            imap::ImapConnectOptions options = state->imap_options;
            imap::ImapClient client = co_await imap::ImapClient::connect(account, options);
            co_await client.authenticate(account, dovecot.password());
            co_await client.command("SELECT \"INBOX\"");
            for (std::uint32_t uid : uids) co_await client.command("UID MOVE " + std::to_string(uid) + " \"Archive\"");
            co_await mail::logout_ignoring_outcome(client);
            co_return 0;
        };

        std::vector<Batch> per_call, kept, bare;
        for (int round = 0; round < rounds; ++round) {
            auto uids = deliver_and_sync();
            per_call.push_back(measured(dovecot, [&] { return archive_all(uids, false); }));
            uids = deliver_and_sync();
            // Each batch starts without a kept session, so that its sign-in is counted.
            state->action_sessions.drop_all();
            kept.push_back(measured(dovecot, [&] { return archive_all(uids, true); }));
            const auto loaded = dovecot.load_messages("INBOX", conversations, delivered);
            delivered += conversations;
            bare.push_back(measured(dovecot, [&] { return test::run(bare_moves(loaded)); }));
        }
        state->action_sessions.drop_all();

        std::vector<double> bare_seconds;
        for (const auto& b : bare) bare_seconds.push_back(b.seconds);
        const double yardstick = median(bare_seconds);
        std::printf("archiving %zu conversations, one call per copy, all at once; medians of %d interleaved rounds; now %zu "
                    "in Archive\n",
                    conversations, rounds, static_cast<std::size_t>(dovecot.status("Archive").messages));
        std::printf("%-40s %11s %10s %7s %9s %8s %6s    %s\n", "batch", "wall", "per conv", "logins", "commands",
                    "vs bare", "failed", "commands of the last batch");
        print("desktop, kept session per account", kept, conversations, yardstick);
        print("desktop, a session per call (before)", per_call, conversations, yardstick);
        print("yardstick: bare client, one session", bare, conversations, yardstick);
        std::printf("target: kept session at most 1.5x the bare client, at most 2 sign-ins per account per batch\n");
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench_mail_actions: %s\n", e.what());
        return 1;
    }
}
