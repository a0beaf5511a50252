#pragma once

// A store in a directory of its own under /tmp with one account row, for the benchmarks that drive the
// store directly; the directory goes with the object.

#include "pelso/storage/store.hpp"
#include "storage/store_internal.hpp"

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>

namespace pelso::bench {

// What every generated record shares: a snippet naming it, headers only, flags drawn from `rng` (a quarter
// unread, one in fifty flagged) and no mailing list.
template <class Rng>
void fill_generated_record(MailSummary& m, std::uint32_t i, Rng& rng) {
    m.snippet = "A short preview of message " + std::to_string(i) + " with a few words in it.";
    m.content_state = "headers_only";
    m.is_read = rng() % 4 != 0;
    m.is_flagged = rng() % 50 == 0;
    m.classification_signals = "list-id: none";
}

class AccountStore {
public:
    AccountStore() : dir_(make_dir()) {
        try {
            store_.emplace(Store::open(dir_ / "pelso.db"));
            store_pool(*store_)
                .acquire()
                ->prepare("INSERT INTO accounts(id, email, data, created_at) VALUES (?, 'me@bench.example', '{}', ?)")
                .bind_all(account_.to_string(), format_store_time(now_utc()))
                .run();
        } catch (...) {
            remove();
            throw;
        }
    }
    ~AccountStore() { remove(); }
    AccountStore(const AccountStore&) = delete;
    AccountStore& operator=(const AccountStore&) = delete;

    const Store& store() const { return *store_; }
    const Uuid& account() const { return account_; }

private:
    static std::filesystem::path make_dir() {
        char dir_template[] = "/tmp/pelso-bench-XXXXXX";
        if (!mkdtemp(dir_template)) throw std::runtime_error("cannot make a temporary directory");
        return dir_template;
    }
    void remove() {
        store_.reset();
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }

    std::filesystem::path dir_;
    std::optional<Store> store_;
    Uuid account_ = Uuid::new_v4();
};

}  // namespace pelso::bench
