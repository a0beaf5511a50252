#pragma once

// The one path by which a catalogue record becomes or updates a row of `messages`, with the rows that
// hang on it (sent correspondents, starred copy, legacy attachment rows), on the caller's transaction.

#include "pelso/storage/db.hpp"
#include "pelso/storage/mail_summary.hpp"

#include <vector>

namespace pelso {

// How an upsert treats the read and flagged state of a row that already exists. A new row always takes
// the record's flags. Both flags are replaced together or kept together.
struct MessageFlagPolicy {
    enum class Kind { Overwrite, KeepStored, OverwriteIfUnchanged };

    Kind kind = Kind::Overwrite;
    bool expected_is_read = false;
    bool expected_is_flagged = false;

    // The record's flags replace the stored ones.
    static constexpr MessageFlagPolicy Overwrite() { return {Kind::Overwrite, false, false}; }
    // The stored flags stay.
    static constexpr MessageFlagPolicy KeepStored() { return {Kind::KeepStored, false, false}; }
    // The record's flags replace the stored ones only while both still equal the expected pair.
    static constexpr MessageFlagPolicy OverwriteIfUnchanged(bool is_read, bool is_flagged) {
        return {Kind::OverwriteIfUnchanged, is_read, is_flagged};
    }
};

// Mailbox keys whose messages feed the account's sent correspondents: "Sent" and "Sent::<name>".
bool is_sent_family_mailbox(std::string_view mailbox);

// Upserts the record on `tx`. Returns false, writing nothing, when the message carries an action
// tombstone (it was moved or deleted here and must not come back); true when the row was written.
bool persist_message_with_flag_policy(db::Transaction& tx, const MailSummary& summary, MessageFlagPolicy policy);
// Upserts the records in order on `tx` with the outcome of persist_message_with_flag_policy on each in
// turn, writing many rows per statement where that outcome allows. Element i tells whether record i was
// written (false: it carries an action tombstone).
std::vector<bool> persist_messages_with_flag_policy(db::Transaction& tx, const std::vector<MailSummary>& messages,
                                                    MessageFlagPolicy policy);
// The same with MessageFlagPolicy::Overwrite().
bool persist_message(db::Transaction& tx, const MailSummary& summary);

}  // namespace pelso
