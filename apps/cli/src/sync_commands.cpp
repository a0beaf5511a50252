/*
 * Runs the `sync` command: it chooses the accounts to work on, synchronises each one through a
 * function supplied by the caller, and prints one result per account as a text line or a JSON
 * object. `sync` handles the Gmail category refresh first and returns if that was asked for.
 * Otherwise it settles interrupted sends, builds a mail service, and passes `sync_accounts` a
 * function that reports `synced_count` from `sync_all`. Accounts are synced one after another, in
 * the order `accounts_to_sync` returns them.
 */
#include "sync_commands.hpp"

#include "classify_commands.hpp"
#include "connection_settings.hpp"
#include "send_commands.hpp"

#include "pelso/async/runtime.hpp"
#include "pelso/mail/service.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace pelso::cli {

std::vector<Account> accounts_to_sync(std::vector<Account> accounts, const SyncArgs& args) {
    if (!args.account) return accounts;
    // With `--account` set, every other account is dropped. An ID that matches none leaves the
    // list empty, and that is the only case that throws.
    std::erase_if(accounts, [&](const Account& a) { return a.id != *args.account; });
    if (accounts.empty()) throw Error("account not found");
    return accounts;
}

std::string sync_result_line(const Account& account, std::uint64_t synced) {
    return fmt::format("{}: synced {} messages", account.email, synced);
}

BuiltObject sync_result_object(const Account& account, std::uint64_t synced) {
    BuiltObject object = BuiltObject::object();
    object["synced"] = synced;
    object["account_id"] = account.id.to_string();
    return object;
}

asio::awaitable<void> sync_accounts(Store store, SyncArgs args, bool json, SyncAccount sync_one) {
    // The store read is given to `run_blocking` instead of being called inline in the coroutine.
    auto read_accounts = [&] { return store.accounts(); };
    auto stored = co_await async::run_blocking(read_accounts);
    for (const auto& account : accounts_to_sync(std::move(stored), args)) {
        std::uint64_t synced = 0;
        // An exception of any type becomes an Error with the account's email as context. The loop
        // ends there, so later accounts are not synced, but results already printed stay printed.
        try {
            synced = co_await sync_one(account, args.limit);
        } catch (...) {
            throw current_exception_as_error().with_context("sync failed for " + account.email);
        }
        if (json)
            print_value(sync_result_object(account, synced), true);
        else
            print_line(sync_result_line(account, synced));
    }
}

}  // namespace pelso::cli

namespace pelso::cli {

asio::awaitable<void> sync(Store store, SyncArgs args, bool json) {
    if (args.refresh_gmail_categories) {
        co_await refresh_gmail_categories(std::move(store), std::move(args), json);
        co_return;
    }
    // First, so the Sent or Drafts copy of a message an interrupted send left comes in with this sync.
    co_await settle_interrupted_sends(store, args.account);
    mail::MailService service(store);
    service.set_imap_options(imap_connect_options());
    // The number stored is reported; the new INBOX messages are of no use to the terminal.
    SyncAccount one = [&service](Account account, std::uint32_t limit) -> asio::awaitable<std::uint64_t> {
        auto result = co_await service.sync_all(std::move(account), limit);
        co_return result.synced_count;
    };
    co_await sync_accounts(std::move(store), std::move(args), json, one);
}

}  // namespace pelso::cli
