/*
 * Runs an IMAP session over TLS with asio coroutines. connect resolves and connects TCP,
 * optionally does STARTTLS in plain text, then handshakes TLS and checks the greeting. It yields
 * an ImapClient that owns an Impl holding the SSL context, stream, read buffer, tag counter and
 * time limits. Commands pass through Impl::timed, which bounds Impl::exchange by the command time
 * limit; exchange sends the command part by part at each continuation and collects lines and
 * literals under budgets until its tagged status. APPEND has its own path that streams the
 * message, and free helpers list mailboxes, reopening the session through a callback when a
 * failure is not a refusal.
 */
#include "pelso/mail/imap/client.hpp"

#include "mail/imap/io.hpp"
#include "mail/imap/text.hpp"
#include "pelso/async/runtime.hpp"
#include "pelso/mail/imap/parsers.hpp"
#include "pelso/support/base64.hpp"
#include "pelso/support/log.hpp"
#include "support/tcp.hpp"

#include <asio/experimental/as_tuple.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ssl/stream.hpp>
#include <asio/write.hpp>

#include <algorithm>
#include <array>
#include <cstdio>
#include <random>

#include <poll.h>

namespace pelso::imap {

namespace {

using TcpSocket = asio::ip::tcp::socket;
using TlsStream = asio::ssl::stream<TcpSocket>;
using asio::experimental::as_tuple;

// The one tag outside the counter: STARTTLS runs before the session proper.
constexpr std::string_view kStartTlsCommand = "D0000 STARTTLS\r\n";
// Prefix the STARTTLS reply must begin with; the size check at its use keeps a shorter line from
// passing.
constexpr std::string_view kStartTlsOk = "D0000 OK";

// Writes all of data or throws. Cancellation is rethrown as asio::system_error so timeouts and
// outside cancellation still see operation_aborted; any other failure becomes an io Error. The
// byte count is dropped since async_write completes only once everything is written or it fails.
template <class Stream>
asio::awaitable<void> write_all(Stream& stream, std::string_view data) {
    auto [ec, n] = co_await asio::async_write(stream, asio::buffer(data), as_tuple(asio::use_awaitable));
    (void)n;
    if (ec == asio::error::operation_aborted) throw asio::system_error(ec);
    if (ec) throw Error(ec.message(), ErrorKind::io);
}

// Resolves host with the port as a decimal service string, then hands every resolved endpoint to
// tcp::connect. The host is taken by value so the coroutine frame owns it across suspensions.
// Cancellation is rethrown unchanged, and other failures become io Errors with context.
asio::awaitable<void> tcp_connect(TcpSocket& socket, std::string host, std::uint16_t port) {
    auto ex = co_await asio::this_coro::executor;
    asio::ip::tcp::resolver resolver(ex);
    auto [rec, results] =
        co_await resolver.async_resolve(host, std::to_string(port), as_tuple(asio::use_awaitable));
    if (rec == asio::error::operation_aborted) throw asio::system_error(rec);
    if (rec) throw Error(rec.message(), ErrorKind::io).with_context("could not connect to IMAP server");
    std::vector<asio::ip::tcp::endpoint> endpoints;
    for (const auto& entry : results) endpoints.push_back(entry.endpoint());
    std::error_code cec = co_await tcp::connect(socket, std::move(endpoints));
    if (cec == asio::error::operation_aborted) throw asio::system_error(cec);
    if (cec) throw Error(cec.message(), ErrorKind::io).with_context("could not connect to IMAP server");
}

// Client-side handshake on the TLS stream; a failure's text comes from
// tls::describe_handshake_failure, which gets the SSL handle as well as the error code.
asio::awaitable<void> tls_handshake(TlsStream& stream) {
    auto [ec] = co_await stream.async_handshake(asio::ssl::stream_base::client, as_tuple(asio::use_awaitable));
    if (ec == asio::error::operation_aborted) throw asio::system_error(ec);
    if (ec)
        throw Error(tls::describe_handshake_failure(stream.native_handle(), ec), ErrorKind::io)
            .with_context("IMAP TLS handshake failed");
}

// Reads one line of at most kMaxLineBytes within limit. An empty result from with_timeout means
// time ran out, and expiry becomes the timeout message. It serves both the raw socket before
// STARTTLS and the TLS stream after.
template <class Stream>
asio::awaitable<std::string> read_line_within(Stream& stream, io::ReadBuffer& buffer,
                                              std::chrono::steady_clock::duration limit, const char* expiry) {
    auto line = co_await async::with_timeout(io::read_imap_line_limited(stream, buffer, kMaxLineBytes), limit);
    if (!line) throw Error(expiry, ErrorKind::timeout);
    co_return std::move(*line);
}

// A refused APPEND keeps its own text and, like any refusal, the server's response code.
Error append_refusal(std::string_view tagged_line) {
    // The trimmed tagged line goes into the message, and the response code, when command_refusal
    // finds one, is copied onto the error.
    Error error("IMAP APPEND failed: " + std::string(text::trim(tagged_line)), ErrorKind::refused);
    if (auto code = command_refusal(tagged_line).response_code(); !code.empty()) error.set_response_code(code);
    return error;
}

// Only a greeting starting with "* OK" is accepted; any other, such as "* BYE" or "* PREAUTH", is
// refused with the server's text.
void check_greeting(std::string_view line) {
    if (line.size() < 4 || !line.starts_with("* OK"))
        throw Error("IMAP server rejected connection: " + std::string(text::trim(line)), ErrorKind::refused);
}

// The command split where it carries synchronising literals: every part but the last ends with "{n}"
// CR LF, and the next part begins with the literal's n octets. A line break anywhere else would end
// the command early, so it is refused.
std::vector<std::string_view> split_command_segments(std::string_view command) {
    // Example: "LOGIN {5}\r\nalice x" breaks at index 9, its head "LOGIN {5}" gives n = 5, so
    // "LOGIN {5}\r\n" is one segment and scanning resumes at 16, past "alice". No more breaks are
    // found, so "alice x" is the last segment.
    std::vector<std::string_view> segments;
    std::size_t segment_start = 0;
    std::size_t scan = 0;
    for (;;) {
        // A lone CR, a lone LF, or a CRLF not preceded by a "{n}" head leaves n empty and throws
        // below.
        std::size_t brk = command.find_first_of("\r\n", scan);
        if (brk == std::string_view::npos) break;
        bool crlf = command[brk] == '\r' && brk + 1 < command.size() && command[brk + 1] == '\n';
        std::string_view head = command.substr(segment_start, brk - segment_start);
        std::optional<std::uint64_t> n;
        // A "{n+}" non-synchronising literal is not treated as a literal here, so a line break
        // after one is refused.
        if (crlf && head.ends_with('}') && !head.ends_with("+}")) n = literal_length(head);
        // The literal must fit in the bytes after its CRLF: "{9}\r\nabc" has 3 left and throws.
        // When crlf holds, brk + 2 is at most the size, so the subtraction cannot wrap.
        if (!n || *n > command.size() - (brk + 2))
            throw Error("IMAP command contains a line break outside a literal", ErrorKind::invalid_input);
        segments.push_back(command.substr(segment_start, brk + 2 - segment_start));
        segment_start = brk + 2;
        // Skipping the literal's n bytes lets them hold CR or LF without being taken as line
        // breaks.
        scan = segment_start + static_cast<std::size_t>(*n);
    }
    // The rest of the command is the final segment, so at least one segment is always returned.
    segments.push_back(command.substr(segment_start));
    return segments;
}

// The verb of a command, for the log: never its arguments, which may hold a user name or a secret.
std::string_view command_verb(std::string_view command) {
    // Only the first 64 bytes are split, keeping the cost bounded for long commands.
    auto words = text::split_whitespace(command.substr(0, std::min<std::size_t>(command.size(), 64)));
    if (words.empty()) return {};
    if (words.size() > 1 && text::iequals(words[0], "UID")) {
        // For "UID FETCH 1:* (FLAGS)" this returns "UID FETCH": the span from the command's start
        // to the end of the second word. The pointer arithmetic relies on words viewing the
        // command's own bytes.
        return command.substr(0, static_cast<std::size_t>(words[1].data() + words[1].size() - command.data()));
    }
    return words[0];
}

// The quoted form of a secret as LOGIN sends it; empty when it travels as a literal (its bytes alone).
std::string quote_imap_or_empty(std::string_view secret) {
    // quote_imap yields a quoted string or a literal form; only the quoted one is returned, and
    // authenticate adds the raw secret separately.
    std::string quoted = quote_imap(secret);
    return quoted.starts_with('"') ? quoted : std::string();
}

}  // namespace

// "D" plus the counter zero-padded to at least four digits: 7 gives "D0007", 12345 gives "D12345".
// Sixteen bytes hold "D", ten digits and the terminator.
std::string format_tag(std::uint32_t counter) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "D%04u", counter);
    return buf;
}

// ssl_context is declared before stream, so it is built first and the stream can be constructed
// against it; reordering these members would hand the stream an unconstructed context.
struct ImapClient::Impl {
    Impl(asio::ssl::context context, TcpSocket socket, ImapTimeLimits time_limits)
        : ssl_context(std::move(context)), stream(std::move(socket), ssl_context), limits(time_limits) {}

    asio::ssl::context ssl_context;
    TlsStream stream;
    io::ReadBuffer buffer;
    // Number of the last tag handed out; 0 until the first command, so the session's first tag is
    // D0001.
    std::uint32_t tag_counter = 0;
    ImapTimeLimits limits;

    // Pre-increments, so every call consumes a new number and no tag repeats until the counter
    // wraps.
    std::string next_tag() { return format_tag(++tag_counter); }

    // `answer_challenges`: a continuation request that no literal of the command waits for gets an empty
    // response line, which ends a SASL exchange whose server sent an error challenge.
    asio::awaitable<ImapResponse> exchange(std::string command, std::uint64_t per_literal, std::uint64_t budget,
                                           bool answer_challenges, ResponseTextBudget text_budget);
    // Wraps exchange in the command time limit; the text budget defaults when callers pass none.
    asio::awaitable<ImapResponse> timed(std::string command, std::uint64_t per_literal, std::uint64_t budget,
                                        bool answer_challenges, ResponseTextBudget text_budget = {});
    // Flags go inside the APPEND parentheses verbatim; drafts pass "\\Seen \\Draft".
    asio::awaitable<void> append(std::string mailbox, const mime::FormattedMessage& message,
                                 std::string_view flags = "\\Seen");
    // Waits until a whole line is buffered without consuming it, for use in idle_wait's race.
    asio::awaitable<void> wait_for_line();
    // Set for the one command whose literals may go to a sink (one command at a time on a session).
    const LiteralSink* literal_sink = nullptr;
};

ImapClient::ImapClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// The move operations and destructor are defaulted here, where Impl is complete, as
// std::unique_ptr needs the complete type to destroy it.
ImapClient::ImapClient(ImapClient&&) noexcept = default;
ImapClient& ImapClient::operator=(ImapClient&&) noexcept = default;
ImapClient::~ImapClient() = default;

// The order is fixed: TCP connect, then for StartTls the plain greeting and STARTTLS exchange,
// then SNI and the TLS handshake, then for Tls the greeting over TLS. Each stage has its own limit
// from options.time_limits.
asio::awaitable<ImapClient> ImapClient::connect(ImapServer server, ImapConnectOptions options) {
    auto ex = co_await asio::this_coro::executor;
    const ImapTimeLimits& limits = options.time_limits;
    asio::ssl::context context = tls::make_client_context(options.tls);

    TcpSocket socket(ex);
    // with_timeout yields an empty result when limits.connect runs out before tcp_connect
    // finishes.
    if (!co_await async::with_timeout(tcp_connect(socket, server.host, server.port), limits.connect))
        throw Error("IMAP connection timed out", ErrorKind::timeout);

    if (server.security == Security::StartTls) {
        // The plain buffer is local, so it and any bytes read past the STARTTLS reply are
        // discarded here.
        io::ReadBuffer plain;
        std::string greeting = co_await read_line_within(socket, plain, limits.greeting, "IMAP greeting timed out");
        check_greeting(greeting);
        co_await write_all(socket, kStartTlsCommand);
        std::string reply =
            co_await read_line_within(socket, plain, limits.starttls_response, "IMAP STARTTLS response timed out");
        if (reply.size() < kStartTlsOk.size() || !reply.starts_with(kStartTlsOk))
            throw Error("IMAP server rejected STARTTLS: " + std::string(text::trim(reply)), ErrorKind::refused);
        // Whatever the server sent after its reply was sent in the clear: it is dropped.
    }

    // limits refers into options and is copied into Impl, so the session keeps the time limits
    // after options goes away.
    auto impl = std::make_unique<Impl>(std::move(context), std::move(socket), limits);
    try {
        // The host name is set for SNI before the handshake; an invalid name's error is rethrown
        // with context.
        tls::set_server_name(impl->stream.native_handle(), server.host);
    } catch (const Error& e) {
        throw e.with_context("invalid IMAP hostname");
    }
    if (!co_await async::with_timeout(tls_handshake(impl->stream), limits.tls_handshake))
        throw Error("IMAP TLS handshake timed out", ErrorKind::timeout);

    // With STARTTLS the greeting was already read in the clear, so only direct TLS reads it here.
    if (server.security == Security::Tls) {
        std::string greeting =
            co_await read_line_within(impl->stream, impl->buffer, limits.greeting, "IMAP greeting timed out");
        check_greeting(greeting);
    }
    spdlog::debug("IMAP session opened with {}:{}", server.host, server.port);
    co_return ImapClient(std::move(impl));
}

// The three overloads below fill in default options, or derive the server from the account, and
// defer to the full connect.
asio::awaitable<ImapClient> ImapClient::connect(ImapServer server) {
    ImapConnectOptions options;
    co_return co_await connect(std::move(server), std::move(options));
}

asio::awaitable<ImapClient> ImapClient::connect(Account account, ImapConnectOptions options) {
    ImapServer server = ImapServer::of(account);
    co_return co_await connect(std::move(server), std::move(options));
}

asio::awaitable<ImapClient> ImapClient::connect(Account account) {
    ImapServer server = ImapServer::of(account);
    ImapConnectOptions options;
    co_return co_await connect(std::move(server), std::move(options));
}

// With oauth2 the XOAUTH2 initial response is "user=", the name, 0x01, "auth=Bearer ", the token,
// then two 0x01 bytes, base64-encoded onto the command line. Otherwise LOGIN sends the quoted
// username and secret.
asio::awaitable<void> ImapClient::authenticate(ImapLogin login, std::string secret) {
    std::string command;
    if (login.oauth2) {
        std::string initial = "user=" + login.username + "\x01" + "auth=Bearer " + secret + "\x01\x01";
        command = "AUTHENTICATE XOAUTH2 " + base64_encode(initial);
    } else {
        command = "LOGIN " + quote_imap(login.username) + " " + quote_imap(secret);
    }
    // A server may echo the command in its refusal ("you sent: ..."): every form the secret travelled in
    // is removed from what reaches an error or a log.
    std::vector<std::string> secret_forms;
    // An empty secret adds no forms to remove.
    if (!secret.empty()) {
        // For XOAUTH2 the base64 argument after the last space carries the secret; for LOGIN its
        // quoted form does. The raw secret follows in both cases.
        secret_forms.push_back(login.oauth2 ? command.substr(command.rfind(' ') + 1) : quote_imap_or_empty(secret));
        secret_forms.push_back(secret);
    }
    std::optional<Error> failure;
    try {
        // An XOAUTH2 server that refuses the token sends an error challenge and waits for an empty line
        // before its tagged NO; left unanswered it would look like a time-out, not a refused sign-in.
        co_await impl_->timed(std::move(command), kDefaultLiteralBudget, kDefaultLiteralBudget, login.oauth2);
    } catch (const Error& e) {
        // Secrets are stripped before the error leaves this function or can reach a log.
        failure = without_secrets(e, secret_forms);
    }
    if (failure) {
        // Only a server refusal becomes an authentication error; timeouts and I/O failures are
        // rethrown with their own kind.
        if (is_command_refusal(*failure))
            throw failure->with_context("IMAP authentication rejected").set_kind(ErrorKind::authentication);
        throw *failure;
    }
}

asio::awaitable<void> ImapClient::authenticate(Account account, std::string secret) {
    ImapLogin login = ImapLogin::of(account);
    co_await authenticate(std::move(login), std::move(secret));
}

asio::awaitable<std::vector<std::string>> ImapClient::command(std::string text) {
    // Only the response lines are returned; literals read on the way are dropped.
    ImapResponse response = co_await command_with_literal(std::move(text));
    co_return std::move(response.lines);
}

asio::awaitable<ImapResponse> ImapClient::command_with_literal(std::string text) {
    co_return co_await command_with_literal_limited(std::move(text), kDefaultLiteralBudget);
}

asio::awaitable<ImapResponse> ImapClient::command_with_literal_limited(std::string text, std::uint64_t limit) {
    // One limit serves as both the per-literal cap and the budget for the whole response.
    co_return co_await command_with_literal_budgets(std::move(text), limit, limit);
}

asio::awaitable<ImapResponse> ImapClient::command_with_literal_sink(std::string text, std::uint64_t limit,
                                                                    LiteralSink sink) {
    // The guard clears the sink pointer on return or throw, because sink lives in this coroutine's
    // frame and the pointer must not outlive it.
    struct Reset {
        Impl* impl;
        ~Reset() { impl->literal_sink = nullptr; }
    } reset{impl_.get()};
    impl_->literal_sink = &sink;
    co_return co_await impl_->timed(std::move(text), limit, limit, false);
}

asio::awaitable<ImapResponse> ImapClient::command_with_literal_budgets(std::string text, std::uint64_t per_literal,
                                                                       std::uint64_t response_budget) {
    co_return co_await impl_->timed(std::move(text), per_literal, response_budget, false);
}

asio::awaitable<std::vector<std::string>> ImapClient::command_with_text_budget(std::string text,
                                                                              ResponseTextBudget budget) {
    auto response = co_await impl_->timed(std::move(text), kDefaultLiteralBudget, kDefaultLiteralBudget, false, budget);
    co_return std::move(response.lines);
}

asio::awaitable<std::vector<std::string>> list_all_mailboxes(ImapClient& client) {
    // Lists every mailbox under the empty reference with the larger text budget meant for
    // listings.
    co_return co_await client.command_with_text_budget("LIST \"\" \"*\"", kListResponseTextBudget);
}

asio::awaitable<std::vector<std::string>> list_all_mailboxes_or_reopen(
    ImapClient& client, const std::function<asio::awaitable<ImapClient>()>& reopen) {
    // The error is kept outside the handler because co_await, needed for reopen, is not allowed
    // inside a catch block.
    std::optional<Error> failure;
    try {
        co_return co_await list_all_mailboxes(client);
    } catch (const Error& e) {
        failure = e;
    }
    spdlog::debug("LIST failed, going on without a listing: {}", failure->full_message());
    // A refusal leaves the session usable; any other failure, such as a timeout or I/O error,
    // leaves it in an unknown state, so a fresh client replaces it. Either way an empty listing is
    // returned.
    if (!is_command_refusal(*failure)) client = co_await reopen();
    co_return std::vector<std::string>{};
}

asio::awaitable<std::vector<std::string>> namespace_if_needed_or_reopen(
    ImapClient& client, const std::vector<MailboxPlan>& plans, const std::vector<std::string>& list_lines,
    const std::function<asio::awaitable<ImapClient>()>& reopen) {
    // NAMESPACE is sent only when needs_personal_namespace finds the plans and listing call for
    // it; otherwise no lines.
    if (!needs_personal_namespace(plans, list_lines)) co_return std::vector<std::string>{};
    std::optional<Error> failure;
    try {
        co_return co_await client.command_with_text_budget("NAMESPACE", kListResponseTextBudget);
    } catch (const Error& e) {
        failure = e;
    }
    spdlog::debug("NAMESPACE failed, going on with the listing alone: {}", failure->full_message());
    if (!is_command_refusal(*failure)) client = co_await reopen();
    co_return std::vector<std::string>{};
}

// LIST runs first because its lines decide whether NAMESPACE is needed; client may be replaced by
// reopen between or after the two.
asio::awaitable<MailboxListing> mailbox_listing_or_reopen(ImapClient& client, const std::vector<MailboxPlan>& plans,
                                                          const std::function<asio::awaitable<ImapClient>()>& reopen) {
    MailboxListing listing;
    listing.list_lines = co_await list_all_mailboxes_or_reopen(client, reopen);
    listing.namespace_lines = co_await namespace_if_needed_or_reopen(client, plans, listing.list_lines, reopen);
    co_return listing;
}

// Keeps only the account's mailbox plans whose family matches, in their original order.
std::vector<MailboxPlan> family_plans(const Account& account, std::string_view family) {
    std::vector<MailboxPlan> out;
    for (auto& plan : mailbox_plans(account))
        if (plan.family == family) out.push_back(std::move(plan));
    return out;
}

// The limit covers the whole exchange, every continuation and literal included, not each line.
asio::awaitable<ImapResponse> ImapClient::Impl::timed(std::string command, std::uint64_t per_literal,
                                                      std::uint64_t budget, bool answer_challenges,
                                                      ResponseTextBudget text_budget) {
    auto response = co_await async::with_timeout(
        exchange(std::move(command), per_literal, budget, answer_challenges, text_budget), limits.command);
    if (!response) throw Error("IMAP command timed out", ErrorKind::timeout);
    co_return std::move(*response);
}

asio::awaitable<ImapResponse> ImapClient::Impl::exchange(std::string command, std::uint64_t per_literal,
                                                         std::uint64_t budget, bool answer_challenges,
                                                         ResponseTextBudget text_budget) {
    // The size check and the split both run before a tag is taken, so a rejected command uses no
    // tag and sends nothing.
    if (command.size() > kMaxCommandBytes) throw Error("IMAP command exceeds safety limit", ErrorKind::budget);
    std::vector<std::string_view> segments = split_command_segments(command);
    std::string tag = next_tag();
    spdlog::debug("IMAP {} {}", tag, command_verb(command));

    std::size_t next_segment = 0;
    // Every segment but the last already ends with CRLF; the last gets it here. "LOGIN
    // {5}\r\nalice x" is sent as "D0003 LOGIN {5}\r\n", then after "+" as "alice x\r\n".
    auto send_next_segment = [&]() -> std::string {
        std::string out(segments[next_segment]);
        if (++next_segment == segments.size()) out += "\r\n";
        return out;
    };
    std::string first = tag + " " + send_next_segment();
    co_await write_all(stream, first);

    ImapResponse response;
    std::size_t text_total = 0;
    std::uint64_t literal_total = 0;
    std::size_t large_literals = 0;
    std::optional<std::uint32_t> current_uid;
    std::vector<std::size_t> waiting;
    for (;;) {
        std::string line;
        try {
            line = co_await io::read_imap_line_limited(stream, buffer, kMaxLineBytes);
        } catch (const Error& e) {
            throw e.with_context("IMAP connection closed during command");
        }
        // Every line counts against the text budget before any other check, a continuation line
        // included.
        text_total = reserve_imap_transcript_budget(text_total, line.size(), text_budget.bytes);
        if (is_bye_line(line)) throw Error("IMAP server closed the connection: " + std::string(text::trim(line)), ErrorKind::io);
        // While segments remain, a continuation from the server releases the next one.
        if (next_segment < segments.size() && line.starts_with('+')) {
            std::string part = send_next_segment();
            co_await write_all(stream, part);
            continue;
        }
        // Once every segment is sent, a further "+" is a challenge; an empty line answers it.
        if (answer_challenges && line.starts_with('+')) {
            co_await write_all(stream, "\r\n");
            continue;
        }
        // A new untagged FETCH forgets the previous message's UID and any literals still waiting
        // for one.
        if (is_untagged_fetch_start(line)) {
            current_uid.reset();
            waiting.clear();
        }
        // A UID may come after earlier literals of the same FETCH; backfill gives those waiting
        // literals this UID.
        if (auto uid = fetch_uid_from_line(line)) {
            current_uid = uid;
            backfill_fetch_literal_uids(response.literals, waiting, *uid);
        }
        // The line is stored before its literal is read, and kept refers to the stored copy.
        response.lines.push_back(std::move(line));
        const std::string& kept = response.lines.back();
        if (auto n = literal_length(kept)) {
            // Any literal over kMaxLiteralBytes ends the command outright, whatever the per-call
            // budgets.
            if (*n > kMaxLiteralBytes) throw Error("mime_raw_message_too_large", ErrorKind::budget);
            // Small literals also count against the text budget; only large ones raise
            // large_literals below.
            const bool small = *n <= kSmallLiteralBytes;
            if (small) text_total = reserve_imap_transcript_budget(text_total, static_cast<std::size_t>(*n), text_budget.bytes);
            try {
                literal_total = reserve_imap_literal_budget(small ? 0 : large_literals, literal_total, *n, budget);
                if (*n > per_literal)
                    throw Error("IMAP literal exceeds the " + byte_limit_text(per_literal) + " per-message safety limit",
                                ErrorKind::budget);
            } catch (const Error& e) {
                // The message that broke the limit, so that its refusal can be told apart from its batch's.
                if (!current_uid) throw;
                // The failing message's UID is appended when known, keeping the error's kind.
                throw Error(e.message() + " at UID " + std::to_string(*current_uid), e.kind());
            }
            if (!small) ++large_literals;
            ImapLiteralItem item = literal_data_item(kept);
            // When the sink accepts, the bytes go straight to it and the recorded literal holds no
            // data, marked by its last field.
            if (literal_sink && literal_sink->accept(item, current_uid, *n)) {
                co_await io::read_exact_to(stream, buffer, static_cast<std::size_t>(*n), literal_sink->bytes);
                response.literals.push_back(ImapLiteral{{}, std::move(item), current_uid, true});
            } else {
                std::string data = co_await io::read_exact(stream, buffer, static_cast<std::size_t>(*n));
                response.literals.push_back(ImapLiteral{std::move(data), std::move(item), current_uid});
            }
            // Literals read before their FETCH's UID appears are queued for the backfill above.
            if (!current_uid) waiting.push_back(response.literals.size() - 1);
        }
        // The tagged line ends the exchange: an OK status returns everything gathered, and any
        // other status throws the refusal.
        if (kept.starts_with(tag)) {
            if (tagged_status_is_ok(std::string_view(kept).substr(tag.size()))) co_return response;
            throw command_refusal(kept);
        }
        // The line count is checked after the tagged test, so the final status line itself never
        // trips it.
        if (response.lines.size() > text_budget.lines) throw Error("IMAP response contains too many lines", ErrorKind::budget);
    }
}

asio::awaitable<void> ImapClient::append_inner(std::string mailbox, std::string message) {
    // The string is wrapped as a whole formatted message and appended with the default flags.
    const mime::FormattedMessage whole(std::move(message));
    co_await impl_->append(std::move(mailbox), whole);
}

asio::awaitable<void> ImapClient::append_inner(std::string mailbox, const mime::FormattedMessage* message) {
    co_await impl_->append(std::move(mailbox), *message);
}

asio::awaitable<void> ImapClient::append_draft_inner(std::string mailbox, std::string message) {
    const mime::FormattedMessage whole(std::move(message));
    co_await impl_->append(std::move(mailbox), whole, "\\Seen \\Draft");
}

// The head ends in "{size}" without CRLF. If the mailbox name is sent as a literal, the head
// splits in two: "APPEND {n}\r\n" goes first, the name and flags after the first "+", the message
// after the second. The message bytes never pass through the split, so they may hold any line
// breaks.
asio::awaitable<void> ImapClient::Impl::append(std::string mailbox, const mime::FormattedMessage& message,
                                               std::string_view flags) {
    std::string tag = next_tag();
    std::string head = "APPEND " + quote_imap(mailbox) + " (" + std::string(flags) + ") {" +
                       std::to_string(message.size()) + "}";
    std::vector<std::string_view> segments = split_command_segments(head);
    spdlog::debug("IMAP {} APPEND", tag);

    std::string first = tag + " " + std::string(segments[0]);
    // With one segment the head carries no CRLF yet, so it is added here; a split head's first
    // segment already ends with one.
    if (segments.size() == 1) first += "\r\n";
    co_await write_all(stream, first);

    // Each literal of the command (the mailbox name when it needs one, then the message) waits for the
    // server's continuation.
    for (std::size_t next = 1; next <= segments.size(); ++next) {
        // Untagged lines before the continuation are skipped; a tagged line here means the server
        // refused before taking the literal.
        for (;;) {
            std::string line;
            try {
                line = co_await io::read_imap_line_limited(stream, buffer, kMaxLineBytes);
            } catch (const io::StreamEnded&) {
                throw Error("IMAP connection closed before APPEND continuation", ErrorKind::io);
            }
            if (line.starts_with('+')) break;
            if (line.starts_with(tag)) throw append_refusal(line);
            if (text::istarts_with(line, "* BYE")) throw Error("IMAP server closed the connection before APPEND", ErrorKind::io);
        }
        if (next < segments.size()) {
            std::string part(segments[next]);
            if (next + 1 == segments.size()) part += "\r\n";
            co_await write_all(stream, part);
        } else {
            // The literal in bounded pieces, its length known before the first.
            std::string piece(256 * 1024, '\0');
            mime::FormattedMessage::Reader reader = message.reader();
            while (std::size_t n = reader.read(piece.data(), piece.size()))
                co_await write_all(stream, std::string_view(piece.data(), n));
            co_await write_all(stream, "\r\n");
        }
    }

    // After the literal, only the tagged status or a BYE matters; other untagged lines are
    // ignored.
    for (;;) {
        std::string line;
        try {
            line = co_await io::read_imap_line_limited(stream, buffer, kMaxLineBytes);
        } catch (const io::StreamEnded&) {
            throw Error("IMAP connection closed during APPEND", ErrorKind::io);
        }
        if (line.starts_with(tag)) {
            if (tagged_status_is_ok(std::string_view(line).substr(tag.size()))) co_return;
            throw append_refusal(line);
        }
        if (text::istarts_with(line, "* BYE")) throw Error("IMAP server closed the connection during APPEND", ErrorKind::io);
    }
}

// Bytes go out as given: no tag, no line ending and no budget checks.
asio::awaitable<void> ImapClient::write_raw(std::string text) { co_await write_all(impl_->stream, text); }

asio::awaitable<std::string> ImapClient::read_line() {
    // Reads from the same buffer that commands use, so any bytes already buffered come first.
    co_return co_await io::read_imap_line_limited(impl_->stream, impl_->buffer, kMaxLineBytes);
}

// The check repeats after each fill, since a fill may bring only part of a line.
asio::awaitable<void> ImapClient::Impl::wait_for_line() {
    for (;;) {
        std::string_view pending = buffer.pending();
        // A complete line, or enough bytes that reading will fail on the limit: either way, read now.
        if (pending.find('\n') != std::string_view::npos || pending.size() >= kMaxLineBytes) co_return;
        co_await io::fill(stream, buffer);
    }
}

// Ready events are taken at once without waiting; only when none is ready do the three waits race.
// The line itself is read by line_event only after its branch has won.
asio::awaitable<IdleWaitEvent> ImapClient::idle_wait(async::WatchReceiver<bool>& stop, asio::steady_timer& timer) {
    enum Branch { kStop = 0, kTimer = 1, kLine = 2 };
    auto stop_event = [&stop]() {
        IdleWaitEvent e;
        // A change is marked seen so it is reported once; otherwise the stop branch fired because
        // the channel closed.
        if (stop.has_changed()) {
            stop.mark_seen();
            e.kind = IdleWaitEvent::Kind::StopChanged;
        } else {
            e.kind = IdleWaitEvent::Kind::StopClosed;
        }
        return e;
    };
    auto line_event = [this]() -> asio::awaitable<IdleWaitEvent> {
        IdleWaitEvent e;
        try {
            e.line = co_await read_line();
            e.kind = IdleWaitEvent::Kind::Line;
        } catch (const Error& err) {
            e.kind = IdleWaitEvent::Kind::ReadFailed;
            e.error = err;
        }
        co_return e;
    };
    auto timer_event = [] {
        IdleWaitEvent e;
        e.kind = IdleWaitEvent::Kind::TimerExpired;
        return e;
    };
    auto ready = [&](int branch) {
        switch (branch) {
            case kStop: return stop.has_changed() || stop.is_closed();
            // The timer counts as ready once its expiry is at or before now.
            case kTimer: return timer.expiry() <= asio::steady_timer::clock_type::now();
            default: {
                std::string_view pending = impl_->buffer.pending();
                return pending.find('\n') != std::string_view::npos || pending.size() >= kMaxLineBytes;
            }
        }
    };

    // When several events are ready at once, a random one is taken, so that none starves the others.
    static thread_local std::minstd_rand random(std::random_device{}());
    std::array<int, 3> order{kStop, kTimer, kLine};
    std::shuffle(order.begin(), order.end(), random);
    for (int branch : order) {
        if (!ready(branch)) continue;
        if (branch == kStop) co_return stop_event();
        if (branch == kTimer) co_return timer_event();
        co_return co_await line_event();
    }

    auto ex = co_await asio::this_coro::executor;
    // wait_for_one completes when the first operation finishes and cancels the others; finished[0]
    // is the index of the winner.
    auto [finished, stop_error, timer_error, line_error] =
        co_await asio::experimental::make_parallel_group(
            asio::co_spawn(ex, stop.wait_for_change(), asio::experimental::deferred),
            timer.async_wait(asio::experimental::deferred),
            asio::co_spawn(ex, impl_->wait_for_line(), asio::experimental::deferred))
            .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    (void)stop_error;
    // Stop and timer branches report only when they completed without error; the line branch goes
    // to line_event whatever line_error holds.
    switch (finished[0]) {
        case kStop:
            if (!stop_error) co_return stop_event();
            break;
        case kTimer:
            if (!timer_error) co_return timer_event();
            break;
        default:
            co_return co_await line_event();
    }
    // The winner was itself cancelled from outside.
    throw asio::system_error(asio::error::operation_aborted);
}

// Returns the last tag number used, 0 if no command has run.
std::uint32_t ImapClient::tag_counter() const { return impl_->tag_counter; }

bool ImapClient::quiet() const {
    // The session is quiet only when nothing waits at any layer: the read buffer, OpenSSL's
    // decrypted data, the raw bytes in its read BIO, and the socket itself.
    if (!impl_->buffer.empty() || impl_->buffer.failed()) return false;
    SSL* ssl = impl_->stream.native_handle();
    if (SSL_pending(ssl) > 0 || BIO_ctrl_pending(SSL_get_rbio(ssl)) > 0) return false;
    pollfd socket{impl_->stream.lowest_layer().native_handle(), POLLIN, 0};
    // Readable means bytes or the peer's end; an error or a closed descriptor counts as not quiet too.
    return ::poll(&socket, 1, 0) == 0;
}

// Consumes a tag for a command the caller writes itself, keeping later tags unique.
std::string ImapClient::take_tag() { return impl_->next_tag(); }

// Shows the tag the next command will get without consuming it.
std::string ImapClient::next_tag() const { return format_tag(impl_->tag_counter + 1); }

}  // namespace pelso::imap
