// The first index of a new account, as the desktop's add_account runs it (sign-in check, account saved
// with its reset re-index job, the job to its end), beside `pelso sync` of the same account into a store
// of its own, against one private Dovecot in one run; and how long a mail action of that account waits
// for the account's operation lock while the index runs (sampled every second, lock held 20 ms each).
// Of the messages, 75 spread over the mailbox are unread: from the start of add_account it also prints the
// seconds until every unread INBOX thread stands in a section of the smart inbox and until every unread
// message has a category, with nobody asking for classification (the job requests it).
//
// Both run ROUNDS times, interleaved, each into a new store; the medians and their ratio are printed last.
//
// Usage: bench_account_index [MESSAGES=30000] [ROUNDS=5]    (starts its own Dovecot; needs dovecot and doveadm)

#include "state/classification_scheduler.hpp"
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
#include <set>
#include <sstream>
#include <thread>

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

// Unread messages of the account, fewer than a smart-inbox page of 100 so that one page shows them all.
constexpr std::size_t kUnread = 75;

// When, from `start`, every unread INBOX thread first stood in a non-"seen" section of the smart inbox, and
// when every unread message first had a category; polled every 100 ms until both or until `give_up`.
struct SmartInboxTimes {
    std::optional<double> all_shown;
    std::optional<double> all_categorised;
    bool page_overflowed = false;
};

SmartInboxTimes watch_smart_inbox(const std::shared_ptr<desktop::AppState>& state, const Account& account,
                                  const std::vector<std::string>& unread_ids, std::size_t messages,
                                  Clock::time_point start, const std::atomic<bool>& give_up) {
    SmartInboxTimes times;
    SmartInboxQuery query;
    query.account_ids = {account.id};
    query.limit = 100;
    while (!give_up.load() && !(times.all_shown && times.all_categorised)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        const double now = seconds_since(start);
        auto rows = state->store.messages_by_ids(unread_ids);
        if (rows.size() != unread_ids.size() || state->store.mailbox_uids(account.id, "INBOX").size() != messages)
            continue;
        if (!times.all_categorised &&
            std::all_of(rows.begin(), rows.end(), [](const MailSummary& m) { return m.category.has_value(); }))
            times.all_categorised = now;
        if (!times.all_shown) {
            std::set<std::string> shown;
            for (const auto& section : state->store.search_smart_inbox(query)) {
                if (section.id == "seen") continue;
                if (section.next_cursor) times.page_overflowed = true;
                for (const auto& c : section.conversations) shown.insert(c.thread_id);
            }
            if (std::all_of(rows.begin(), rows.end(), [&](const MailSummary& m) { return shown.count(m.thread_id); }))
                times.all_shown = now;
        }
    }
    return times;
}

void print_time(const char* what, const std::optional<double>& seconds) {
    if (seconds) std::printf("%s: %.1f s after add_account began\n", what, *seconds);
    else std::printf("%s: not within 120 s after the index\n", what);
}

}  // namespace

int main(int argc, char** argv) {
    const std::size_t messages = argc > 1 ? std::stoul(argv[1]) : 30000;
    const int rounds = argc > 2 ? std::max(1, std::stoi(argv[2])) : 5;
    try {
        test::DovecotServer dovecot;
        auto loaded = Clock::now();
        const auto uids = dovecot.load_messages("INBOX", messages);
        // Every message read but kUnread spread evenly over the mailbox.
        const std::size_t step = std::max<std::size_t>(1, messages / kUnread);
        std::vector<std::uint32_t> unread_uids;
        std::vector<std::uint32_t> seen_uids;
        for (std::size_t i = 0; i < uids.size(); ++i) {
            if (i % step == step / 2 && unread_uids.size() < kUnread) unread_uids.push_back(uids[i]);
            else seen_uids.push_back(uids[i]);
        }
        // Runs of consecutive UIDs as ranges: 30,000 single UIDs are longer than one argument may be.
        std::string seen_set;
        for (std::size_t i = 0; i < seen_uids.size();) {
            std::size_t j = i;
            while (j + 1 < seen_uids.size() && seen_uids[j + 1] == seen_uids[j] + 1) ++j;
            if (!seen_set.empty()) seen_set += ",";
            seen_set += std::to_string(seen_uids[i]);
            if (j > i) seen_set += ":" + std::to_string(seen_uids[j]);
            i = j + 1;
        }
        if (!seen_set.empty()) dovecot.add_flags("INBOX", seen_set, {"\\Seen"});
        std::printf("messages: %zu in INBOX, %zu unread (loaded in %.1f s)\n", messages, unread_uids.size(),
                    seconds_since(loaded));

        const Account account = dovecot_account(dovecot);
        // The desktop's way: a new data directory each round, as a new installation would have.
        auto desktop_round = [&]() -> double {
            double index_seconds = 0;
            test::TempDir desktop_dir;
            // The bundled classifier, checked as set-up does and loaded by the first batch with mail.
            auto state = desktop::prepare_application_state(desktop_dir.path(), PELSO_CLASSIFIER_DIR,
                                                            desktop::ClassifierAtSetup::check);
            std::ifstream ca(test::test_certificates().ca_cert);
            std::stringstream pem;
            pem << ca.rdbuf();
            state->imap_options.tls.trust_anchors_pem = pem.str();
            std::uint64_t progress_events = 0;
            // When each phase was first reported, and the last download report, from the start of add_account.
            std::vector<std::pair<std::string, double>> phases;
            double last_download = 0;
            auto start = Clock::now();
            state->publish = [&](const std::string& name, const json::Json& payload) {
                if (name != "mail-rebuild-progress") return;
                ++progress_events;
                const std::string phase = payload.value("phase", std::string());
                if (std::none_of(phases.begin(), phases.end(), [&](const auto& p) { return p.first == phase; }))
                    phases.emplace_back(phase, seconds_since(start));
                if (phase == "downloading") last_download = seconds_since(start);
            };
            start = Clock::now();
            test::run(mail::verify_account_sign_in(state->mail_service(), account, dovecot.password()));
            state->mail_service().credentials().set_password(account, dovecot.password());
            desktop::save_account_with_rebuild_intent(*state, account, true, true);
            if (!desktop::reserve_mail_rebuild(*state, account.id)) throw Error("could not reserve the re-index");
            auto done = std::make_shared<std::atomic<bool>>(false);
            std::vector<double> waits;
            auto sampler = async::spawn(test::test_runtime().executor(),
                                        sample_action_waits(state, account.id, done, &waits));
            std::vector<std::string> unread_ids;
            for (auto uid : unread_uids) unread_ids.push_back(stable_message_id(account.id, "INBOX", uid));
            std::atomic<bool> give_up{false};
            std::atomic<bool> watched{false};
            SmartInboxTimes times;
            std::thread watcher([&] {
                times = watch_smart_inbox(state, account, unread_ids, messages, start, give_up);
                watched.store(true);
            });
            auto result = test::run(desktop::run_mail_rebuild(state, account.id, true));
            const double desktop_seconds = seconds_since(start);
            index_seconds = desktop_seconds;
            done->store(true);
            test::run(sampler.join());
            // The smart inbox is given two minutes after the index to fill in.
            for (int i = 0; i < 1200 && !watched.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
            give_up.store(true);
            watcher.join();
            test::run(state->realtime.stop_all());
            const auto stored = state->store.mailbox_uids(account.id, "INBOX").size();
            std::printf("add_account first index: %.1f s (%zu stored, %llu rows written, %llu progress events)\n",
                        desktop_seconds, stored, static_cast<unsigned long long>(result.synced_count),
                        static_cast<unsigned long long>(progress_events));
            std::printf("phases:");
            for (const auto& [phase, at] : phases) std::printf(" %s %.1f", phase.c_str(), at);
            std::printf(" (last download report %.1f s)\n", last_download);
            print_time("every unread INBOX thread in a smart-inbox section", times.all_shown);
            print_time("every unread message with a category", times.all_categorised);
            if (times.page_overflowed) std::printf("(a smart-inbox section held more than a page: figures are not exact)\n");
            std::sort(waits.begin(), waits.end());
            if (!waits.empty())
                std::printf("action wait during it: %zu samples, median %.3f s, max %.3f s\n", waits.size(),
                            waits[waits.size() / 2], waits.back());

            return index_seconds;
        };
        // The command-line tool's way, into a store of its own.
        auto cli_round = [&]() -> double {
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
            return cli_seconds;
        };
        std::vector<double> desktop_times, cli_times;
        for (int round = 0; round < rounds; ++round) {
            std::printf("round %d\n", round + 1);
            desktop_times.push_back(desktop_round());
            cli_times.push_back(cli_round());
        }
        auto median = [](std::vector<double> xs) {
            std::sort(xs.begin(), xs.end());
            return xs[xs.size() / 2];
        };
        const double desktop_median = median(desktop_times), cli_median = median(cli_times);
        std::printf("medians of %d interleaved rounds: add_account first index %.2f s, pelso sync %.2f s: %.2fx "
                    "(target: at most 1.1x)\n",
                    rounds, desktop_median, cli_median, desktop_median / cli_median);
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench_account_index: %s\n", e.what());
        return 1;
    }
}
