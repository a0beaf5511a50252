#pragma once

// A store in a fresh directory and rows written straight into its tables, so each test states exactly
// the rows it starts from.

#include "pelso/storage/store.hpp"
#include "pelso/support/time.hpp"
#include "pelso/support/uuid.hpp"
#include "support/temp_dir.hpp"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace pelso::test {

struct Msg {
    std::string mailbox = "INBOX";
    std::int64_t uid = 1;
    std::optional<std::string> message_id;
    std::optional<std::string> in_reply_to;
    std::optional<std::string> reference_ids;
    std::string thread_id;  // the row's own id when empty
    std::string subject = "subject";
    std::optional<std::string> from_name;
    std::string from_address = "sender@example.com";
    std::string to_addresses = "me@example.com";
    Timestamp received_at = std::chrono::sys_days{std::chrono::year{2024} / 1 / 1};
    std::string snippet = "snippet";
    std::string body_text;
    bool is_read = false;
    bool is_flagged = false;
    bool has_attachments = false;
    std::optional<std::string> category;
    std::string classification_signals;
    bool recipient_headers_scanned = true;
};

class StoreTest {
public:
    StoreTest();

    Store& store() { return store_; }
    const std::filesystem::path& db_path() const { return db_path_; }

    // Inserts an account row and returns its id.
    Uuid add_account();
    // Inserts a message row of `account` and returns its local id.
    std::string insert(const Uuid& account, const Msg& msg);

    // Runs one statement on the store's connection.
    void exec(const std::string& sql);
    std::int64_t count(const std::string& sql);
    std::optional<std::string> text(const std::string& sql);

private:
    TempDir dir_;
    std::filesystem::path db_path_;
    Store store_;
};

Uuid add_account_to(Store& store);
std::string insert_message(Store& store, const Uuid& account, const Msg& msg);

Timestamp days_ago(int days);
Timestamp at(int year, unsigned month, unsigned day, int hour = 0, int minute = 0);

}  // namespace pelso::test
