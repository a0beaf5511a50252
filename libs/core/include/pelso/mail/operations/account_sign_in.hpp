#pragma once

// Proves that an account's settings and password work before anything of the account is stored.

#include "pelso/account/account.hpp"
#include "pelso/mail/service.hpp"

#include <asio/awaitable.hpp>

#include <string>

namespace pelso::mail {

// Signs in to the account's IMAP server with `password` (then LOGOUT) and authenticates to its SMTP
// server (the connection is dropped after AUTH). A refusal keeps the server's own reason in its outermost
// message ("IMAP authentication rejected: ..."), so the person sees why; the password never appears in
// it. Writes nothing.
asio::awaitable<void> verify_account_sign_in(const MailService& service, Account account, std::string password);

}  // namespace pelso::mail
