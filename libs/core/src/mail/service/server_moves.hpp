#pragma once

// Pieces shared by the operations that move or delete messages on the server: the identity check of a
// catalogued mailbox after SELECT, and the move of one UID out of the selected mailbox.

#include "pelso/mail/imap/client.hpp"
#include "pelso/storage/catalog_state.hpp"

#include <asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pelso::mail {

// Fails with "mailbox identity changed; sync the account before {verb} this message" unless the
// server's UIDVALIDITY equals the stored one; a stored value outside 32 bits matches nothing.
void verify_stored_uid_validity(std::int64_t stored, std::uint32_t current, std::string_view verb);

// Moves `uid` out of the selected mailbox into `destination` and returns its UID there when the server
// told it (COPYUID). UID MOVE first; only when the server refuses it (a tagged NO or BAD, which is also
// how a server without MOVE answers) the message is copied, flagged \Deleted and expunged by its UID
// alone, which needs UIDPLUS: without it the move fails with "{verb} requires IMAP UIDPLUS when UID MOVE
// is unavailable" before anything is copied. A failed UID EXPUNGE takes the \Deleted flag back (best
// effort) and fails with the expunge's error. Any other failure of UID MOVE (a time-out, a lost
// connection) ends the move with that error: the session can no longer be trusted.
// The UID returned is the COPYUID's only when that answer is for this message and, when the destination
// is catalogued (`destination_uid_validity`), for the destination's UIDVALIDITY: a row re-keyed to a UID
// the destination does not hold would stand for another message, so none is returned and the local row
// goes until the next sync brings the message back.
asio::awaitable<std::optional<std::uint32_t>> move_selected_message(imap::ImapClient& client, std::uint32_t uid,
                                                                    std::string destination, std::string verb,
                                                                    std::optional<std::int64_t> destination_uid_validity);

// The destination UID of a COPYUID answer that can be trusted as above.
std::optional<std::uint32_t> trusted_copy_uid(const std::vector<std::string>& lines, std::uint32_t uid,
                                              std::optional<std::int64_t> destination_uid_validity);

// "UID STORE {uid} +FLAGS.SILENT (\Deleted)", or "-FLAGS.SILENT" when `set` is false.
std::string deleted_flag_command(std::uint32_t uid, bool set);

// "UID EXPUNGE {uid}"; when it fails, "UID STORE {uid} -FLAGS.SILENT (\Deleted)" is sent, its outcome
// ignored, and the expunge's error rethrown.
asio::awaitable<void> expunge_deleted_uid(imap::ImapClient& client, std::uint32_t uid);

}  // namespace pelso::mail
