/*
 * DovecotWatch builds its members in declaration order: the server, then a store opened in a
 * temporary directory, then an account pointing at the server's IMAPS port, then a mail service on
 * that store. Its constructor saves the account, trusts the server's CA and sets the password.
 * Published events go to a Recorder that appends them under a mutex and wakes waiters, so the test
 * thread can block until a matching event arrives. event_is and state_is build matchers for it,
 * and dovecot_logins counts sign-ins from the server log.
 */
#pragma once

// What the real-time tests share: an account on the test Dovecot, a store and mail service that reach it,
// and a recorder of the events a watcher or hydration worker publishes.

#include "pelso/mail/realtime/watcher.hpp"
#include "support/async_run.hpp"
#include "support/dovecot_server.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>

namespace pelso::test::realtime {

using namespace pelso;
using namespace pelso::mail::realtime;

// Reads the whole file as raw bytes into one string.
inline std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// A new random id each time keeps every test's account distinct; only IMAP points at the test
// server, over TLS.
inline Account dovecot_account(const DovecotServer& dovecot) {
    Account a;
    a.id = Uuid::new_v4();
    a.email = "test@localhost";
    a.account_name = a.email;
    a.display_name = "Test";
    a.provider_id = "custom";
    a.auth = AccountAuth{AccountAuth::Password{"test"}};
    a.imap_host = dovecot.host();
    a.imap_port = dovecot.imaps_port();
    a.imap_security = Security::Tls;
    a.smtp_host = "127.0.0.1";
    a.smtp_port = 465;
    a.archive_mailbox = "Archive";
    a.spam_mailbox = "Junk";
    a.created_at = now_utc();
    return a;
}

// What a watcher published, for the test thread to wait on.
class Recorder {
public:
    void record(const std::string& event, const json::Json& payload) {
        std::lock_guard lock(mutex_);
        events_.emplace_back(event, payload);
        // Waking every waiter makes each one rescan from its own position.
        changed_.notify_all();
    }
    // The first event after `from` for which `match` holds; fails the test after `limit`.
    std::optional<json::Json> wait_for(const std::function<bool(const std::string&, const json::Json&)>& match,
                                       std::chrono::milliseconds limit, std::size_t* from = nullptr) {
        std::unique_lock lock(mutex_);
        // The predicate resumes from seen, so events checked on an earlier wake-up are not matched
        // again.
        std::size_t seen = from ? *from : 0;
        std::optional<json::Json> found;
        changed_.wait_for(lock, limit, [&] {
            for (; seen < events_.size(); ++seen)
                if (match(events_[seen].first, events_[seen].second)) {
                    found = events_[seen].second;
                    ++seen;
                    return true;
                }
            return false;
        });
        // On a timeout seen stands at the end of the log, so a later wait with this cursor skips
        // everything already scanned.
        if (from) *from = seen;
        return found;
    }
    std::vector<std::pair<std::string, json::Json>> events() const {
        std::lock_guard lock(mutex_);
        // Returns a copy, so the caller reads it without holding the lock.
        return events_;
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::pair<std::string, json::Json>> events_;
};

// Sign-ins the test Dovecot has logged so far.
inline std::size_t dovecot_logins(const DovecotServer& dovecot) {
    // Rereads the whole log on every call; tests compare two counts to get the sign-ins made
    // between them.
    std::istringstream log(read_file(dovecot.log_path()));
    std::size_t count = 0;
    for (std::string line; std::getline(log, line);)
        if (line.find("imap-login: Info: Login: ") != std::string::npos) ++count;
    return count;
}

inline auto event_is(std::string name) {
    return [name](const std::string& event, const json::Json&) { return event == name; };
}

inline auto state_is(std::string state) {
    return [state](const std::string& event, const json::Json& payload) {
        return event == "mail-sync-state" && payload["state"] == state;
    };
}

struct DovecotWatch : testing::Test {
    DovecotServer dovecot;
    pelso::test::TempDir dir;
    // Declared after dir, so the directory exists before the store opens in it.
    Store store = Store::open(dir / "pelso.db");
    Account account = dovecot_account(dovecot);
    std::shared_ptr<mail::MailService> service = std::make_shared<mail::MailService>(store);
    Recorder recorder;

    DovecotWatch() {
        store.save_account(account);
        imap::ImapConnectOptions options;
        // Trusting the server's CA lets TLS verification succeed against the test server.
        options.tls.trust_anchors_pem = read_file(dovecot.ca_cert_path());
        service->set_imap_options(options);
        service->credentials().set_password(account, dovecot.password());
    }

    WatcherEnvironment environment() {
        WatcherEnvironment env(store);
        env.service = service;
        env.publish = [this](const std::string& e, const json::Json& p) { recorder.record(e, p); };
        // Each environment gets its own limiter that allows three hydration fetches at once.
        env.hydration_limiter = async::Semaphore::create(3);
        return env;
    }
};

}  // namespace pelso::test::realtime
