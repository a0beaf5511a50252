/*
 * Loads a message's display content (text body, HTML body, unsubscribe kind and the attachments
 * offered as files), first from the store's starred or general cache and otherwise from the mail
 * server. Concurrent loads of one message are serialised through a per-message fetch claim in the
 * store. The claim holder reads the cache, fetches and persists under the claim, and releases the
 * claim whether it succeeded or failed. Every other caller polls the cache until the body appears
 * or its wait limit runs out. Cached content that looks misclassified is refetched under the
 * account's operation lock. hydrate_message and hydrate_messages copy loaded content into stored
 * rows, and the batch form runs up to four items at once.
 */
#include "pelso/mail/operations/message_content.hpp"

#include "pelso/async/bounded_ordered.hpp"
#include "pelso/async/runtime.hpp"
#include "pelso/mail/operations/message_locator.hpp"
#include "pelso/support/error.hpp"
#include "pelso/support/log.hpp"
#include "pelso/support/text.hpp"
#include "pelso/support/uuid.hpp"

#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include <array>

namespace pelso::mail {

namespace {

// Attachments presented only inline are excluded; Downloadable and Both both count as offered
// files.
bool offered_as_file(const Attachment& a) {
    return a.presentation == AttachmentPresentation::Downloadable || a.presentation == AttachmentPresentation::Both;
}

// Positional brace initialisation, so the order of the four fields here must match the member
// order of both structs.
MessageContent from_cached(CachedMessageContent c) {
    return {std::move(c.body_text), std::move(c.body_html), std::move(c.unsubscribe_kind), std::move(c.attachments)};
}

CachedMessageContent to_cached(const MessageContent& c) {
    return {c.body_text, c.body_html, c.unsubscribe_kind, c.attachments};
}

// Cached content that looks misclassified becomes nullopt so the caller fetches it again instead
// of showing it; an absent value passes through unchanged.
std::optional<MessageContent> usable(std::optional<MessageContent> content) {
    if (content && looks_like_misclassified_text_body(*content)) return std::nullopt;
    return content;
}

// The project's Error yields its message() rather than what(), so logs and per-item hydration
// failures carry that text.
std::string failure_text(const std::exception& e) {
    if (auto* pe = dynamic_cast<const Error*>(&e)) return pe->message();
    return e.what();
}

// The holder's steps, run while the claim is held.
asio::awaitable<MessageContent> fetch_as_holder(Store store, MailService service, AccountOperationLocks& locks,
                                                const MessageContentFetchClaim& claim, std::string message_id) {
    auto run_cached_message_content = [&] { return cached_message_content(store, message_id); };
    auto local = co_await async::run_blocking(run_cached_message_content);
    // Well-formed cached content is returned without touching the network.
    if (local && !looks_like_misclassified_text_body(*local)) co_return std::move(*local);

    // Cached but misclassified: the repair path re-reads the row under the account lock before
    // refetching.
    if (local) {
        // Repaired under the account's lock, and stored there.
        MailSummary fetched = co_await refetch_and_persist_message(store, service, locks, claim, message_id);
        co_return fetched_message_content(fetched);
    }
    // Nothing cached: the message is fetched without the account lock and persisted under the
    // claim.
    MailSummary fetched = co_await fetch_remote_message(store, service, message_id);
    MessageContent content = fetched_message_content(fetched);
    // The FetchedContentStorage result is dropped here, so a lost claim is only logged and the
    // fetched content is still returned to the caller.
    auto run_persist_fetched_message_content = [&] { persist_fetched_message_content(store, claim, fetched, content); };
    co_await async::run_blocking(run_persist_fetched_message_content);
    co_return content;
}

void release_claim(MessageContentFetchClaim& claim) {
    // Copied before the move, because release() consumes the claim and the id is still needed for
    // the warning.
    const std::string message_id = claim.message_id();
    try {
        std::move(claim).release();
    } catch (const std::exception& e) {
        // The dropped claim deletes its row once more in the background, or it ages out.
        spdlog::warn("could not release message-content fetch claim release_error=\"{}\" message_id={}",
                     failure_text(e), message_id);
    }
}

}  // namespace

// Absent optional fields become JSON null rather than being left out.
json::Json to_json(const MessageContent& content) {
    json::Json j = json::Json::object();
    j["body_text"] = content.body_text;
    j["body_html"] = content.body_html ? json::Json(*content.body_html) : json::Json(nullptr);
    j["unsubscribe_kind"] = content.unsubscribe_kind ? json::Json(*content.unsubscribe_kind) : json::Json(nullptr);
    json::Json list = json::Json::array();
    for (const auto& a : content.attachments) list.push_back(to_json(a));
    j["attachments"] = std::move(list);
    return j;
}

// transient falls through to the final return, so any value outside the enumerated cases also maps
// to "transient".
std::string_view to_string(MessageContentErrorKind kind) {
    switch (kind) {
        case MessageContentErrorKind::resource_limit: return "resource_limit";
        case MessageContentErrorKind::malformed: return "malformed";
        case MessageContentErrorKind::undecodable: return "undecodable";
        case MessageContentErrorKind::unsupported: return "unsupported";
        case MessageContentErrorKind::transient: break;
    }
    return "transient";
}

// Case-insensitive substring match checked in priority order: resource limit, undecodable,
// unsupported, malformed, else transient. For example "MIME_TOO_MANY_PARTS in BODYSTRUCTURE"
// lowercases, matches "mime_too_many_parts" first and is resource_limit, even though it also
// contains "bodystructure".
MessageContentErrorKind message_content_error_kind(std::string_view failure) {
    std::string lower(failure);
    // Only ASCII letters are lowercased; other bytes are left as they are.
    for (char& c : lower)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    auto any = [&lower](std::initializer_list<std::string_view> phrases) {
        for (auto p : phrases)
            if (lower.find(p) != std::string::npos) return true;
        return false;
    };
    if (any({"mime_raw_message_too_large", "mime_headers_too_large", "mime_too_many_parts",
             "mime_multipart_nesting_too_deep", "mime_resolved_html_too_large", "mime safety limit", "safety limit",
             "message has too many attachments", "message has more than", "message display body exceeds",
             "message display body size overflow", "attachment bytes overflowed", "mime part count overflow"}))
        return MessageContentErrorKind::resource_limit;
    if (any({"mime_content_undecodable"})) return MessageContentErrorKind::undecodable;
    if (any({"unsupported transfer encoding"})) return MessageContentErrorKind::unsupported;
    if (any({"bodystructure", "mime part headers are malformed", "mime part parser omitted",
             "message parser could not find"}))
        return MessageContentErrorKind::malformed;
    return MessageContentErrorKind::transient;
}

// Only attachments offered as files are kept; inline-only parts are dropped, and so is everything
// in each entry except its Attachment.
MessageContent fetched_message_content(const MailSummary& fetched) {
    MessageContent content{fetched.body_text, fetched.body_html, fetched.unsubscribe_kind, {}};
    for (const auto& a : fetched.attachments)
        if (offered_as_file(a.attachment)) content.attachments.push_back(a.attachment);
    return content;
}

// True only when both bodies are empty or whitespace and an inline text/html or text/plain part is
// named exactly "attachment", meaning the body text was stored as an attachment.
bool looks_like_misclassified_text_body(const MessageContent& content) {
    if (!text::trim(content.body_text).empty()) return false;
    if (content.body_html && !text::trim(*content.body_html).empty()) return false;
    for (const auto& a : content.attachments)
        if (a.is_inline && a.filename == "attachment" && (a.mime_type == "text/html" || a.mime_type == "text/plain"))
            return true;
    return false;
}

std::optional<MessageContent> cached_message_content(const Store& store, std::string_view message_id) {
    // The starred copy takes precedence over the general cache.
    if (auto starred = store.starred_message_content(message_id)) return from_cached(std::move(*starred));
    if (auto cached = store.cached_message_content(message_id)) return from_cached(std::move(*cached));
    return std::nullopt;
}

// The order of checks matters: the claim is tried first; if it is not granted, an existing row
// means another caller holds it, and no row means there is nothing to wait for.
MessageContentFetchOutcome acquire_message_content_fetch_outcome(const Store& store, std::string_view message_id) {
    if (auto claim = store.acquire_message_content_fetch(message_id)) return std::move(*claim);
    if (!store.messages_by_ids({std::string(message_id)}).empty()) return FetchClaimHeldElsewhere{};
    return FetchClaimMessageMissing{};
}

FetchedContentStorage persist_fetched_message_content(const Store& store, const MessageContentFetchClaim& claim,
                                                      const MailSummary& fetched, const MessageContent& content) {
    auto stored = store.store_fetched_message_content(claim, fetched.is_flagged, fetched.has_attachments,
                                                      to_cached(content));
    // claim_lost means another caller took the claim over before this body was stored; it is
    // logged and returned, and it does not throw.
    if (stored == FetchedContentStorage::claim_lost)
        spdlog::warn("message content fetch claim was taken over before the body was stored message_id={}",
                     claim.message_id());
    return stored;
}

asio::awaitable<MailSummary> fetch_remote_message(Store store, MailService service, std::string message_id) {
    auto run_remote_message_locator = [&] { return remote_message_locator(store, message_id); };
    auto [row, account] = co_await async::run_blocking(run_remote_message_locator);
    // checked_uid is given the row, so the fetch is keyed by the row's mailbox and UID on the
    // row's account.
    co_return co_await service.fetch_message(std::move(account), row.mailbox, checked_uid(row));
}

// Reads the row twice: once to learn which account's lock to take, and again under that lock to
// make sure the row still exists in the same account; otherwise it throws conflict.
asio::awaitable<MailSummary> refetch_and_persist_message(Store store, MailService service,
                                                         AccountOperationLocks& locks,
                                                         const MessageContentFetchClaim& claim,
                                                         std::string message_id) {
    auto read_row = [&]() -> std::optional<MailSummary> {
        auto rows = store.messages_by_ids({message_id});
        if (rows.empty()) return std::nullopt;
        return std::move(rows.front());
    };
    auto first = co_await async::run_blocking(read_row);
    if (!first) throw Error("Message not found", ErrorKind::not_found);
    auto account_id = Uuid::parse(first->account_id);
    if (!account_id)
        throw Error("invalid account id in stored message: " + first->account_id, ErrorKind::invalid_input);

    // The guard lives until the coroutine returns, so the refetch and the persist both run under
    // the account lock.
    auto guard = co_await locks.acquire(*account_id);
    auto row = co_await async::run_blocking(read_row);
    if (!row || row->account_id != first->account_id)
        throw Error("Message changed while it was being repaired", ErrorKind::conflict);
    auto read_account = [&] { return store.account(*account_id); };
    auto account = co_await async::run_blocking(read_account);
    if (!account) throw Error("Account not found", ErrorKind::not_found);
    MailSummary fetched =
        co_await service.fetch_message(std::move(*account), row->mailbox, checked_uid(*row));
    MessageContent content = fetched_message_content(fetched);
    auto run_persist_fetched_message_content_2 = [&] {
        persist_fetched_message_content(store, claim, fetched, content);
    };
    co_await async::run_blocking(run_persist_fetched_message_content_2);
    co_return fetched;
}

asio::awaitable<MessageContent> load_message_content(Store store, MailService service, AccountOperationLocks& locks,
                                                     std::string message_id, ContentWaitPolicy wait) {
    // Reused after each failed claim attempt, so a body stored by another holder is picked up
    // there.
    auto read_local = [&] { return usable(cached_message_content(store, message_id)); };
    if (auto local = co_await async::run_blocking(read_local)) co_return std::move(*local);

    asio::steady_timer timer(co_await asio::this_coro::executor);
    std::chrono::milliseconds waited{0};
    for (;;) {
        auto run_acquire_message_content_fetch_outcome = [&] {
            return acquire_message_content_fetch_outcome(store, message_id);
        };
        auto outcome = co_await async::run_blocking(run_acquire_message_content_fetch_outcome);
        // A missing message fails at once instead of waiting out the limit.
        if (std::holds_alternative<FetchClaimMessageMissing>(outcome)) throw Error("Message not found", ErrorKind::not_found);
        if (auto* claim = std::get_if<MessageContentFetchClaim>(&outcome)) {
            std::optional<MessageContent> content;
            std::exception_ptr failure;
            // The failure is captured rather than handled in place because co_await is not allowed
            // inside a catch handler, and the claim must be released on both the success path and
            // the failure path.
            try {
                content.emplace(co_await fetch_as_holder(store, service, locks, *claim, message_id));
            } catch (...) {
                failure = std::current_exception();
            }
            auto run_release_claim = [&] { release_claim(*claim); };
            co_await async::run_blocking(run_release_claim);
            if (failure) std::rethrow_exception(failure);
            co_return std::move(*content);
        }
        // Held elsewhere: the holder may have stored the body meanwhile.
        if (auto local = co_await async::run_blocking(read_local)) co_return std::move(*local);
        // waited counts only poll sleeps and not the time spent in store calls. With limit 2000 ms
        // and poll 500 ms, there are five claim attempts and four sleeps before the timeout; a
        // zero limit gives one attempt and no sleep.
        if (waited >= wait.limit) throw Error("Timed out waiting for message content", ErrorKind::timeout);
        timer.expires_after(wait.poll);
        co_await timer.async_wait(asio::use_awaitable);
        waited += wait.poll;
    }
}

// Replaces the row's content fields; each attachment gets a value-initialised second member,
// has_attachments reflects only offered files, and the row is marked complete.
MailSummary hydrated_row(MailSummary row, const MessageContent& content) {
    row.body_text = content.body_text;
    row.body_html = content.body_html;
    row.unsubscribe_kind = content.unsubscribe_kind;
    row.attachments.clear();
    for (const auto& a : content.attachments) row.attachments.push_back(AttachmentData{a, {}});
    row.has_attachments = !content.attachments.empty();
    row.content_state = std::string(kContentComplete);
    return row;
}

asio::awaitable<MailSummary> hydrate_message(Store store, MailService service, AccountOperationLocks& locks,
                                             std::string message_id) {
    MessageContent content = co_await load_message_content(store, service, locks, message_id);
    auto message = [&] { return store.message(message_id); };
    // The row is read after loading, so a message deleted in the meantime yields not_found.
    auto row = co_await async::run_blocking(message);
    if (!row) throw Error("Message not found", ErrorKind::not_found);
    co_return hydrated_row(std::move(*row), content);
}

namespace {

// One item of hydrate_messages: its row, or its failure text.
struct HydrationItem {
    // Set on success; error is set instead when hydration threw.
    std::optional<MailSummary> row;
    std::string error;
};

// locks is a pointer so the batch lambda can capture it by copy; only std::exception is turned
// into an item error, so other exceptions propagate.
asio::awaitable<HydrationItem> hydrate_item(Store store, MailService service, AccountOperationLocks* locks,
                                            std::string message_id) {
    HydrationItem item;
    try {
        item.row.emplace(co_await hydrate_message(std::move(store), std::move(service), *locks, std::move(message_id)));
    } catch (const std::exception& e) {
        item.error = failure_text(e);
    }
    co_return item;
}

}  // namespace

asio::awaitable<std::vector<MailSummary>> hydrate_messages(Store store, MailService service,
                                                           AccountOperationLocks& locks,
                                                           std::shared_ptr<async::Semaphore> limiter,
                                                           std::vector<std::string> message_ids) {
    // Upper bound on concurrent hydrations in this batch, in addition to the shared limiter.
    constexpr std::size_t kHydrationTasks = 4;
    AccountOperationLocks* lock_table = &locks;
    auto operation = [store, service, lock_table](std::string id) {
        return hydrate_item(store, service, lock_table, std::move(id));
    };
    // Items come back in input order; the batch fails with ErrorKind::other on the first failed
    // item in that order, and only after this call has returned.
    auto items = co_await async::run_bounded_ordered(std::move(limiter), std::move(message_ids), kHydrationTasks,
                                                     operation);
    std::vector<MailSummary> rows;
    rows.reserve(items.size());
    for (auto& item : items) {
        if (!item.row) throw Error(item.error, ErrorKind::other);
        rows.push_back(std::move(*item.row));
    }
    co_return rows;
}

}  // namespace pelso::mail
