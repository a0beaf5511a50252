// The first index of a new account, as the desktop's add_account runs it (sign-in check, account saved
// with its reset re-index job, the job to its end), beside `pelso sync` of the same account into a store
// of its own, against one private Dovecot in one run; and how long a mail action of that account waits
// for the account's operation lock while the index runs (sampled every second, lock held 20 ms each).
//
// Usage: bench_account_index [MESSAGES=30000]    (starts its own Dovecot; needs dovecot and doveadm)

#include "state/mail_rebuild.hpp"

#include "pelso/mail/operations/account_sign_in.hpp"
#include "pelso/provider/provider.hpp"

#include "support/async_run.hpp"
#include "support/dovecot_server.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"
#include "support/test_ca.hpp"

#include <asio/steady_timer.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

using namespace pelso;
using Clock = std::chrono::steady_clock;

namespace {

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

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

// Takes the account's lock the way an action does, every second until `done`, and records each wait.
asio::awaitable<void> sample_action_waits(std::shared_ptr<desktop::AppState> state, Uuid id,
                                          std::shared_ptr<std::atomic<bool>> done, std::vector<double>* waits) {
    auto ex = co_await asio::this_coro::executor;
    while (!done->load()) {
        asio::steady_timer pause(ex, std::chrono::seconds(1));
        co_await pause.async_wait(asio::use_awaitable);
        if (done->load()) break;
        const auto asked = Clock::now();
        auto guard = co_await state->operation_locks.acquire(id);
        waits->push_back(seconds_since(asked));
        asio::steady_timer work(ex, std::chrono::milliseconds(20));
        co_await work.async_wait(asio::use_awaitable);
    }
}

}  // namespace

int main(int argc, char** argv) {
    const std::size_t messages = argc > 1 ? std::stoul(argv[1]) : 30000;
    try {
        test::DovecotServer dovecot;
        auto loaded = Clock::now();
        dovecot.load_messages("INBOX", messages);
        std::printf("messages: %zu in INBOX (loaded in %.1f s)\n", messages, seconds_since(loaded));

        // The desktop's way.
        test::TempDir desktop_dir;
        auto state = std::make_shared<desktop::AppState>(Store::open(desktop_dir / "pelso.db"), desktop_dir.path(),
                                                         desktop_dir.path());
        std::ifstream ca(test::test_certificates().ca_cert);
        std::stringstream pem;
        pem << ca.rdbuf();
        state->imap_options.tls.trust_anchors_pem = pem.str();
        std::uint64_t progress_events = 0;
        state->publish = [&progress_events](const std::string& name, const json::Json&) {
            if (name == "mail-rebuild-progress") ++progress_events;
        };
        const Account account = dovecot_account(dovecot);
        const auto start = Clock::now();
        test::run(mail::verify_account_sign_in(state->mail_service(), account, dovecot.password()));
        state->mail_service().credentials().set_password(account, dovecot.password());
        desktop::save_account_with_rebuild_intent(*state, account, true, true);
        if (!desktop::reserve_mail_rebuild(*state, account.id)) throw Error("could not reserve the re-index");
        auto done = std::make_shared<std::atomic<bool>>(false);
        std::vector<double> waits;
        auto sampler = async::spawn(test::test_runtime().executor(),
                                    sample_action_waits(state, account.id, done, &waits));
        auto result = test::run(desktop::run_mail_rebuild(state, account.id, true));
        const double desktop_seconds = seconds_since(start);
        done->store(true);
        test::run(sampler.join());
        test::run(state->realtime.stop_all());
        const auto stored = state->store.mailbox_uids(account.id, "INBOX").size();
        std::printf("add_account first index: %.1f s (%zu stored, %llu rows written, %llu progress events)\n",
                    desktop_seconds, stored, static_cast<unsigned long long>(result.synced_count),
                    static_cast<unsigned long long>(progress_events));
        std::sort(waits.begin(), waits.end());
        if (!waits.empty())
            std::printf("action wait during it: %zu samples, median %.3f s, max %.3f s\n", waits.size(),
                        waits[waits.size() / 2], waits.back());

        // The command-line tool's way, into a store of its own.
        test::TempDir cli_dir;
        {
            Store cli_store = Store::open(cli_dir / "pelso.db");
            cli_store.save_account(account);
            mail::MailService(cli_store).credentials().set_password(account, dovecot.password());
        }
        const auto cli_start = Clock::now();
        ::setenv("PELSO_TEST_TRUST_ANCHORS", test::test_certificates().ca_cert.c_str(), 1);
        auto cli = test::run_command({PELSO_CLI_TEST_PEERS, "--data-dir", cli_dir.path().string(), "sync", "--account",
                                      account.id.to_string()});
        const double cli_seconds = seconds_since(cli_start);
        if (cli.exit_code != 0) throw Error("pelso sync failed: " + cli.err);
        const auto cli_stored = Store::open(cli_dir / "pelso.db").mailbox_uids(account.id, "INBOX").size();
        std::printf("pelso sync of the same account: %.1f s (%zu stored)\n", cli_seconds, cli_stored);
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench_account_index: %s\n", e.what());
        return 1;
    }
}
