// One account's real-time watcher against a private Dovecot whose INBOX holds MESSAGES messages: while the
// INBOX is quiet, the watcher's sign-ins and CPU time (of this process, which runs nothing else), measured
// over IDLE_SECONDS and scaled to an hour; then ARRIVALS messages saved into the INBOX one at a time at
// varying moments of the IDLE cycle, each timed from the save to its "mail-arrived" (its row is in the
// store by then) and to its "mail-hydrated" (its body cached).
//
// Usage: bench_realtime [MESSAGES=20000] [IDLE_SECONDS=120] [ARRIVALS=20]
//        (starts its own Dovecot; needs dovecot and doveadm)

#include "pelso/mail/realtime/watcher.hpp"
#include "pelso/provider/provider.hpp"

#include "support/async_run.hpp"
#include "support/dovecot_server.hpp"
#include "support/temp_dir.hpp"
#include "support/test_ca.hpp"

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

using namespace pelso;
using Clock = std::chrono::steady_clock;

namespace {

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

double cpu_seconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    auto s = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
    return s(usage.ru_utime) + s(usage.ru_stime);
}

std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

std::size_t logins(const test::DovecotServer& dovecot) {
    std::istringstream log(read_file(dovecot.log_path()));
    std::size_t count = 0;
    for (std::string line; std::getline(log, line);)
        if (line.find("imap-login: Info: Login: ") != std::string::npos) ++count;
    return count;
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

std::string arrival(std::size_t i) {
    const std::time_t t = std::time(nullptr);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char date[64];
    std::strftime(date, sizeof date, "%a, %d %b %Y %H:%M:%S +0000", &tm);
    const auto n = std::to_string(i);
    return "From: Sender <sender@example.com>\r\nTo: Test <test@localhost>\r\nSubject: Arrival " + n +
           "\r\nDate: " + date + "\r\nMessage-ID: <arrival-" + n +
           "@pelso.bench>\r\nMIME-Version: 1.0\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nBody " + n + ".\r\n";
}

// When each subject was announced and each message id hydrated.
struct Sightings {
    std::mutex mutex;
    std::condition_variable changed;
    std::map<std::string, Clock::time_point> arrived;   // by subject
    std::map<std::string, std::string> id_of;           // subject -> message id
    std::map<std::string, Clock::time_point> hydrated;  // by message id
    std::size_t sync_states = 0;

    void record(const std::string& event, const json::Json& payload) {
        const auto now = Clock::now();
        std::lock_guard lock(mutex);
        if (event == "mail-arrived")
            for (const auto& m : payload["messages"]) {
                arrived.emplace(m["subject"].get<std::string>(), now);
                id_of.emplace(m["subject"].get<std::string>(), m["id"].get<std::string>());
            }
        if (event == "mail-hydrated") hydrated.emplace(payload["messageId"].get<std::string>(), now);
        if (event == "mail-sync-state") ++sync_states;
        changed.notify_all();
    }
};

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    if (v.empty()) return 0;
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
    const std::size_t messages = argc > 1 ? std::stoul(argv[1]) : 20000;
    const int idle_seconds = argc > 2 ? std::stoi(argv[2]) : 120;
    const std::size_t arrivals = argc > 3 ? std::stoul(argv[3]) : 20;
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    try {
        test::DovecotServer dovecot;
        auto loaded = Clock::now();
        dovecot.load_messages("INBOX", messages);
        std::printf("INBOX: %zu messages (loaded in %.1f s)\n", messages, seconds_since(loaded));

        test::TempDir dir;
        Store store = Store::open(dir / "pelso.db");
        Account account = dovecot_account(dovecot);
        store.save_account(account);
        auto service = std::make_shared<mail::MailService>(store);
        imap::ImapConnectOptions options;
        options.tls.trust_anchors_pem = read_file(test::test_certificates().ca_cert);
        service->set_imap_options(options);
        service->credentials().set_password(account, dovecot.password());

        Sightings sightings;
        mail::realtime::WatcherEnvironment env(store);
        env.service = service;
        env.publish = [&sightings](const std::string& e, const json::Json& p) { sightings.record(e, p); };
        env.hydration_limiter = async::Semaphore::create(3);
        async::WatchSender<bool> cancel(false);
        const auto started = Clock::now();
        auto task = async::spawn(test::test_runtime().executor(),
                                 mail::realtime::run_watcher(env, account, cancel.subscribe()));

        // The first snapshot of the INBOX and the first warm-up come first; the quiet watch after them.
        {
            std::unique_lock lock(sightings.mutex);
            sightings.changed.wait_for(lock, std::chrono::minutes(10), [&] { return sightings.sync_states >= 2; });
            // A first read that stored mail announces it right after "idle".
            sightings.changed.wait_for(lock, std::chrono::seconds(5), [&] { return !sightings.arrived.empty(); });
        }
        std::printf("first INBOX read (snapshot of %zu UIDs, newest headers stored): %.1f s\n", messages,
                    seconds_since(started));
        // The first read announces the newest messages; their bodies are fetched before the quiet part.
        {
            std::unique_lock lock(sightings.mutex);
            sightings.changed.wait_for(lock, std::chrono::minutes(10),
                                       [&] { return sightings.hydrated.size() >= sightings.arrived.size(); });
            std::printf("first hydration: %zu of %zu announced messages cached after %.1f s\n",
                        sightings.hydrated.size(), sightings.arrived.size(), seconds_since(started));
        }
        // The first warm-up (header refresh of the recent mail) follows the new mail; let it end too.
        std::this_thread::sleep_for(std::chrono::seconds(30));

        const auto logins_before = logins(dovecot);
        const double cpu_before = cpu_seconds();
        const auto quiet_from = Clock::now();
        std::this_thread::sleep_for(std::chrono::seconds(idle_seconds));
        const double window = seconds_since(quiet_from);
        const double cpu = cpu_seconds() - cpu_before;
        const auto quiet_logins = logins(dovecot) - logins_before;
        const double scale = 3600.0 / window;
        std::printf("quiet INBOX, measured over %.0f s and scaled to one hour:\n", window);
        std::printf("  logins per hour: %.0f (%zu in the window)\n", static_cast<double>(quiet_logins) * scale,
                    quiet_logins);
        std::printf("  (a window shorter than the session's 25-minute life sees no re-sign-in; by the schedule an hour\n"
                    "   has 60/25 = 2.4 watcher sign-ins and 4 warm-up header refreshes of one sign-in each, plus one\n"
                    "   per primary mailbox that has bodies to fetch)\n");
        std::printf("  CPU seconds per hour (user+system of the watcher's process): %.2f (%.3f s in the window)\n",
                    cpu * scale, cpu);

        std::vector<double> to_store;
        std::vector<double> to_body;
        for (std::size_t i = 0; i < arrivals; ++i) {
            // Saves land at different moments of the five-second IDLE wait.
            std::this_thread::sleep_for(std::chrono::milliseconds(300 + (i * 1700) % 5000));
            const std::string subject = "Arrival " + std::to_string(i);
            const auto saved = Clock::now();
            dovecot.doveadm({"save", "-u", dovecot.user(), "-m", "INBOX"}, arrival(i));
            std::unique_lock lock(sightings.mutex);
            const bool came = sightings.changed.wait_for(lock, std::chrono::seconds(60), [&] {
                auto id = sightings.id_of.find(subject);
                return id != sightings.id_of.end() && sightings.hydrated.count(id->second);
            });
            if (!came) {
                std::printf("arrival %zu: not announced and hydrated within 60 s\n", i);
                continue;
            }
            to_store.push_back(std::chrono::duration<double>(sightings.arrived[subject] - saved).count());
            to_body.push_back(
                std::chrono::duration<double>(sightings.hydrated[sightings.id_of[subject]] - saved).count());
        }
        std::sort(to_store.begin(), to_store.end());
        std::printf("arrivals: %zu saved with doveadm, %zu announced\n", arrivals, to_store.size());
        if (!to_store.empty()) {
            std::printf("  save -> row stored and \"mail-arrived\": median %.2f s, min %.2f s, max %.2f s\n",
                        median(to_store), to_store.front(), to_store.back());
            std::printf("  save -> body cached and \"mail-hydrated\": median %.2f s\n", median(to_body));
        }
        cancel.send(true);
        test::run(task.join());
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench_realtime: %s\n", e.what());
        return 1;
    }
    return 0;
}
