#include "mail/service/server_moves.hpp"

#include "pelso/mail/imap/parsers.hpp"

#include <cctype>
#include <limits>

namespace pelso::mail {

std::string deleted_flag_command(std::uint32_t uid, bool set) {
    return "UID STORE " + std::to_string(uid) + (set ? " +FLAGS.SILENT" : " -FLAGS.SILENT") + " (\\Deleted)";
}

void verify_stored_uid_validity(std::int64_t stored, std::uint32_t current, std::string_view verb) {
    bool representable = stored >= 0 && stored <= std::numeric_limits<std::uint32_t>::max();
    try {
        imap::verify_mailbox_uid_validity(representable ? static_cast<std::uint32_t>(stored) : current + 1, current,
                                          verb);
    } catch (Error& e) {
        throw std::move(e).set_kind(ErrorKind::conflict);
    }
}

asio::awaitable<void> expunge_deleted_uid(imap::ImapClient& client, std::uint32_t uid) {
    std::optional<Error> failure;
    try {
        co_await client.command("UID EXPUNGE " + std::to_string(uid));
    } catch (...) {
        failure = current_exception_as_error();
    }
    if (!failure) co_return;
    try {
        co_await client.command(deleted_flag_command(uid, false));
    } catch (const Error&) {
        // The expunge's failure is the one reported; the flag stays if this fails too.
    }
    throw *failure;
}

std::optional<std::uint32_t> trusted_copy_uid(const std::vector<std::string>& lines, std::uint32_t uid,
                                              std::optional<std::int64_t> destination_uid_validity) {
    auto copy = imap::parse_copy_uid_code(lines);
    if (!copy || copy->source_uid != uid) return std::nullopt;
    if (destination_uid_validity && *destination_uid_validity != static_cast<std::int64_t>(copy->uid_validity))
        return std::nullopt;
    return copy->uid;
}

namespace {

constexpr std::string_view kNoLongerAvailable = "Message is no longer available in this mailbox";
// The refusal of a server asked for a message another session expunged and this one has not yet been told
// of (RFC 5530): the message is gone, not the command unsupported.
constexpr std::string_view kExpungeIssued = "EXPUNGEISSUED";

// MOVE must report the source message expunged (EXPUNGE, or VANISHED once QRESYNC is on), and a UIDPLUS
// server names the copy it made. A server asked to move a UID it no longer holds answers OK all the same,
// with neither: nothing moved.
bool reports_source_gone(const std::vector<std::string>& lines) {
    for (std::string line : lines) {
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r' || line.back() == ' ')) line.pop_back();
        if (!line.starts_with("* ")) continue;
        std::string upper = line;
        for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        if (upper.ends_with(" EXPUNGE") || upper.starts_with("* VANISHED")) return true;
    }
    return false;
}

}  // namespace

asio::awaitable<std::optional<std::uint32_t>> move_selected_message(imap::ImapClient& client, std::uint32_t uid,
                                                                    std::string destination, std::string verb,
                                                                    std::optional<std::int64_t> destination_uid_validity) {
    const std::string target = std::to_string(uid) + " " + imap::quote_imap(destination);
    bool expunged_elsewhere = false;
    try {
        std::vector<std::string> lines = co_await client.command("UID MOVE " + target);
        if (!reports_source_gone(lines) && !imap::parse_copy_uid_code(lines))
            throw Error(std::string(kNoLongerAvailable), ErrorKind::not_found);
        co_return trusted_copy_uid(lines, uid, destination_uid_validity);
    } catch (const Error& e) {
        if (!e.is(ErrorKind::refused)) throw;
        expunged_elsewhere = e.response_code() == kExpungeIssued;
    }
    // Copying instead would copy nothing, and the expunge after it would pass for a move.
    if (expunged_elsewhere) throw Error(std::string(kNoLongerAvailable), ErrorKind::not_found);

    std::vector<std::string> capabilities = co_await client.command("CAPABILITY");
    // A plain EXPUNGE would also remove every other message flagged \Deleted in the mailbox.
    if (!imap::supports_uidplus(capabilities))
        throw Error(verb + " requires IMAP UIDPLUS when UID MOVE is unavailable", ErrorKind::refused);
    std::vector<std::string> copied = co_await client.command("UID COPY " + target);
    co_await client.command(deleted_flag_command(uid, true));
    co_await expunge_deleted_uid(client, uid);
    co_return trusted_copy_uid(copied, uid, destination_uid_validity);
}

}  // namespace pelso::mail
