#pragma once

#include "cli.hpp"
#include "output.hpp"

#include "pelso/account/account.hpp"
#include "pelso/storage/store.hpp"

#include <asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace pelso::cli {

// Synchronises one account with the given message limit and returns how many messages it stored.
using SyncAccount = std::function<asio::awaitable<std::uint64_t>(Account account, std::uint32_t limit)>;

// The accounts `sync` works on, in stored order: all of them, or the one `--account` names ("account not
// found" when none does). Whether an account is enabled is not consulted.
std::vector<Account> accounts_to_sync(std::vector<Account> accounts, const SyncArgs& args);

// "{email}: synced {n} messages".
std::string sync_result_line(const Account& account, std::uint64_t synced);
// {"account_id", "synced"}.
BuiltObject sync_result_object(const Account& account, std::uint64_t synced);

// `sync` over a synchronisation of one account: each account's result is printed as soon as it is
// known; the first failure, with the context "sync failed for {email}", ends the command.
asio::awaitable<void> sync_accounts(Store store, SyncArgs args, bool json, SyncAccount sync_one);

// `sync` through the mail service: every kept account's standard mailboxes, one connection each.
asio::awaitable<void> sync(Store store, SyncArgs args, bool json);

}  // namespace pelso::cli
