#pragma once

// Batched UID FETCH: UIDs cut into commands of bounded size, sent one after the other on the caller's
// session, refused batches halved down to single messages, and each batch response split per UID. Also
// the builders of the fixed FETCH and STORE commands and item lists.

#include "pelso/account/account.hpp"
#include "pelso/mail/imap/client.hpp"

#include <asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pelso::imap {

// UIDs in one UID FETCH: a sync visit's 50 messages in one command, whose one large literal each (the
// header section, or the first 8 KiB of the body) stays within the 64-literal limit.
inline constexpr std::size_t kMaxUidsPerFetchBatch = 50;

// The outcome of one batched fetch; it never fails as a whole.
struct BatchedUidFetch {
    // One entry per UID of every answered batch, in batch order and the caller's order within a batch;
    // empty when the server sent nothing for the UID.
    std::vector<std::pair<std::uint32_t, ImapResponse>> responses;
    // UIDs that could not be fetched, each with the message of the error that stopped it.
    std::vector<std::pair<std::uint32_t, std::string>> failures;
    // The error that ended the fetch early; the batches after it were not sent.
    std::optional<Error> error;
};

// One batch command's answer, whole: the UIDs it asked for, in the caller's order, and every line and
// literal of the response. Splitting it per UID (split_fetch_answer) can wait for a worker thread.
struct FetchAnswer {
    std::vector<std::uint32_t> uids;
    ImapResponse response;
};

// As BatchedUidFetch, with each batch's answer left whole.
struct UnsplitUidFetch {
    std::vector<FetchAnswer> answers;
    std::vector<std::pair<std::uint32_t, std::string>> failures;
    std::optional<Error> error;
};

// One entry per UID of the answer, in its order: the lines of the FETCH responses that name the UID (a
// response other than FETCH stays with the FETCH before it) and the literals framed under that UID. A
// UID asked twice gets its lines again but no literals: the first place took them. Moves out of `answer`.
std::vector<std::pair<std::uint32_t, ImapResponse>> split_fetch_answer(FetchAnswer& answer);

// Every answer of `unsplit` split per UID, in order, with its failures and error.
BatchedUidFetch split_fetch_answers(UnsplitUidFetch unsplit);

// The batches that carry `uids` with the item list `items`: at most `max_uids` UIDs, and a command of at most
// 8192 bytes unless a single UID alone is longer. UIDs are kept in order and never merged into ranges.
std::vector<std::vector<std::uint32_t>> uid_fetch_command_batches(const std::vector<std::uint32_t>& uids,
                                                                  std::string_view items,
                                                                  std::size_t max_uids = kMaxUidsPerFetchBatch);

// Fetches `items` for `uids` in batches; `literal_budget_per_message` bounds any one literal, and that
// budget times the batch's UIDs bounds all literals of a batch response.
asio::awaitable<BatchedUidFetch> fetch_uid_data_batched(ImapClient& client, std::vector<std::uint32_t> uids,
                                                        std::string items, std::uint64_t literal_budget_per_message);

// The same commands as fetch_uid_data_batched, each answer left whole; at most `max_uids` UIDs a command.
asio::awaitable<UnsplitUidFetch> fetch_uid_answers_batched(ImapClient& client, std::vector<std::uint32_t> uids,
                                                           std::string items, std::uint64_t literal_budget_per_message,
                                                           std::size_t max_uids = kMaxUidsPerFetchBatch);

// Splits one UID's response off a batch response: its lines are copied, its literals moved out.
ImapResponse isolate_fetch_response_for_uid(ImapResponse& batch, std::uint32_t uid);

// Item lists and commands; the Gmail forms apply to accounts whose provider is exactly "gmail".
std::string catalogue_fetch_fields(const Account& account);
std::string catalogue_sync_fetch_fields(const Account& account);
std::string selective_metadata_fetch_fields(const Account& account);
std::string hydration_fetch_command(const Account& account, std::uint32_t uid);
std::string raw_message_fetch_command(std::uint32_t uid);
// The first `bytes` octets of one MIME part; an empty path means the message's TEXT.
std::string section_partial_fetch_command(std::uint32_t uid, const std::vector<std::uint32_t>& part_path,
                                          std::uint64_t bytes);
std::string set_read_command(std::uint32_t uid, bool read);

}  // namespace pelso::imap
