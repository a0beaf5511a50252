#pragma once

// One IMAP4rev1 session with an account's server: connection (implicit TLS or STARTTLS), greeting,
// sign-in, and the tagged command loop with its size, literal and time budgets.
//
// Structs passed to the coroutines below declare a default constructor: g++ 12 destroys a brace-built
// aggregate temporary twice when it stands in a co_await expression.

#include "pelso/account/account.hpp"
#include "pelso/async/watch.hpp"
#include "pelso/mail/imap/framing.hpp"
#include "pelso/mail/imap/mailboxes.hpp"
#include "pelso/mail/mime/compose.hpp"
#include "pelso/provider/provider.hpp"
#include "pelso/support/error.hpp"
#include "pelso/support/tls.hpp"

#include <asio/awaitable.hpp>
#include <asio/steady_timer.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace pelso::imap {

inline constexpr std::chrono::seconds kConnectTimeout{30};
inline constexpr std::chrono::seconds kTlsHandshakeTimeout{30};
inline constexpr std::chrono::seconds kGreetingTimeout{60};
inline constexpr std::chrono::seconds kStartTlsResponseTimeout{60};

// The time limits of one session; the programs keep the defaults, tests shorten them.
struct ImapTimeLimits {
    ImapTimeLimits() = default;
    std::chrono::steady_clock::duration connect = kConnectTimeout;
    std::chrono::steady_clock::duration tls_handshake = kTlsHandshakeTimeout;
    std::chrono::steady_clock::duration greeting = kGreetingTimeout;
    std::chrono::steady_clock::duration starttls_response = kStartTlsResponseTimeout;
    std::chrono::steady_clock::duration command = kCommandTimeout;
};

// In-process connection options: the seam through which tests reach local servers with their own
// certificate authority. The programs never set them.
struct ImapConnectOptions {
    ImapConnectOptions() = default;
    tls::TlsOptions tls;
    ImapTimeLimits time_limits;
};

// Where and how to connect.
struct ImapServer {
    ImapServer() = default;
    ImapServer(std::string h, std::uint16_t p, Security s) : host(std::move(h)), port(p), security(s) {}
    static ImapServer of(const Account& account) {
        return {account.imap_host, account.imap_port, account.imap_security};
    }
    std::string host;
    std::uint16_t port = 993;
    Security security = Security::Tls;
};

// Who signs in and how: LOGIN with a password, or SASL XOAUTH2 with an access token.
struct ImapLogin {
    ImapLogin() = default;
    ImapLogin(std::string u, bool o) : username(std::move(u)), oauth2(o) {}
    static ImapLogin of(const Account& account) {
        return {account.auth.username(), std::holds_alternative<AccountAuth::OAuth2>(account.auth.method)};
    }
    std::string username;
    bool oauth2 = false;
};

// What ended one IDLE wait.
struct IdleWaitEvent {
    enum class Kind {
        StopChanged,   // the stop flag was set again (read it to learn its value)
        StopClosed,    // the stop flag's sender is gone
        TimerExpired,  // the caller's timer fired
        Line,          // the server sent `line`
        ReadFailed,    // reading failed with `error`
    };
    Kind kind = Kind::TimerExpired;
    std::string line;
    std::optional<Error> error;
};

class ImapClient {
public:
    // Connects, secures and reads the greeting; the first command of the session is tagged D0001.
    static asio::awaitable<ImapClient> connect(ImapServer server, ImapConnectOptions options);
    static asio::awaitable<ImapClient> connect(ImapServer server);
    static asio::awaitable<ImapClient> connect(Account account, ImapConnectOptions options);
    static asio::awaitable<ImapClient> connect(Account account);

    ImapClient(ImapClient&&) noexcept;
    ImapClient& operator=(ImapClient&&) noexcept;
    ~ImapClient();

    // LOGIN, or AUTHENTICATE XOAUTH2 with an initial response. A server's refusal gets the context
    // "IMAP authentication rejected"; neither the command nor the secret reaches a log or an error.
    asio::awaitable<void> authenticate(ImapLogin login, std::string secret);
    asio::awaitable<void> authenticate(Account account, std::string secret);

    // One tagged command (no tag, no line end); only the response's lines.
    asio::awaitable<std::vector<std::string>> command(std::string text);
    asio::awaitable<ImapResponse> command_with_literal(std::string text);
    // Both literal budgets set to `limit`.
    asio::awaitable<ImapResponse> command_with_literal_limited(std::string text, std::uint64_t limit);
    // The response loop under the command time limit: at most `per_literal` octets in any literal and
    // `response_budget` in all literals together.
    asio::awaitable<ImapResponse> command_with_literal_budgets(std::string text, std::uint64_t per_literal,
                                                               std::uint64_t response_budget);
    // The same as command_with_literal_limited, but a literal that `sink` accepts goes to it in pieces as it
    // arrives; the response keeps its entry with `streamed` set and no data.
    struct LiteralSink {
        // At a literal's start: its data item, its message's UID when known by then, and its length.
        std::function<bool(const ImapLiteralItem& item, std::optional<std::uint32_t> uid, std::uint64_t size)> accept;
        std::function<void(std::string_view bytes)> bytes;
    };
    asio::awaitable<ImapResponse> command_with_literal_sink(std::string text, std::uint64_t limit, LiteralSink sink);
    // A command whose answer may run longer than the usual line budgets (the mailbox listing); only the
    // response's lines.
    asio::awaitable<std::vector<std::string>> command_with_text_budget(std::string text, ResponseTextBudget budget);

    // Writes raw text (IDLE's DONE) and reads single lines, for the real-time watcher.
    asio::awaitable<void> write_raw(std::string text);
    asio::awaitable<std::string> read_line();

    // Waits for the first of: the stop flag changed (or its sender went away), `timer` fired, a line
    // arrived (or reading failed). When several are ready at once the choice among them is random.
    asio::awaitable<IdleWaitEvent> idle_wait(async::WatchReceiver<bool>& stop, asio::steady_timer& timer);

    std::uint32_t tag_counter() const;
    // True when, between commands, the server has sent nothing and the connection is not known to have
    // ended: nothing buffered here or in TLS, and the socket neither readable nor closed. A session kept
    // idle that the server ended (a BYE, a restart) shows it here before any command is sent on it.
    bool quiet() const;
    // Takes the next tag for a command written with write_raw (IDLE), so the commands after it go on
    // counting from there.
    std::string take_tag();
    // The tag the next command will carry ("D0001" for the first).
    std::string next_tag() const;

private:
    // APPEND, reached through mail/imap/client_internal.hpp by the code that bounds it in time.
    friend struct ClientInternals;
    asio::awaitable<void> append_inner(std::string mailbox, std::string message);
    // `message` must outlive the call.
    asio::awaitable<void> append_inner(std::string mailbox, const mime::FormattedMessage* message);
    // The same with the flags \Seen and \Draft.
    asio::awaitable<void> append_draft_inner(std::string mailbox, std::string message);

    struct Impl;
    explicit ImapClient(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// "D" and the counter, zero-padded to at least four digits.
std::string format_tag(std::uint32_t counter);

// LIST "" "*" under the listing's own text budget; the response's lines.
asio::awaitable<std::vector<std::string>> list_all_mailboxes(ImapClient& client);

// The listing for an operation that goes on without one: LIST's lines, or none when it fails. A reply the
// framing stopped reading (a line over its budget, a name that is not UTF-8) left its rest on the
// connection, where the next command would take it for its own answer: then `client` is replaced by the
// session `reopen` opens. After the server's own refusal the session is kept.
asio::awaitable<std::vector<std::string>> list_all_mailboxes_or_reopen(
    ImapClient& client, const std::function<asio::awaitable<ImapClient>()>& reopen);

// NAMESPACE's lines when `plans` cannot be resolved against `list_lines` without the personal namespace
// (needs_personal_namespace); none when they can, or when the server refuses NAMESPACE. As for the
// listing, a reply left half read makes `reopen` replace `client`.
asio::awaitable<std::vector<std::string>> namespace_if_needed_or_reopen(
    ImapClient& client, const std::vector<MailboxPlan>& plans, const std::vector<std::string>& list_lines,
    const std::function<asio::awaitable<ImapClient>()>& reopen);

// LIST, and NAMESPACE when the plans an operation resolves need it, for an operation that goes on without
// a listing (see list_all_mailboxes_or_reopen).
asio::awaitable<MailboxListing> mailbox_listing_or_reopen(ImapClient& client, const std::vector<MailboxPlan>& plans,
                                                          const std::function<asio::awaitable<ImapClient>()>& reopen);
// The account's plans of one family ("Sent", "Trash", ...), as mailbox_plans gives them.
std::vector<MailboxPlan> family_plans(const Account& account, std::string_view family);

}  // namespace pelso::imap
