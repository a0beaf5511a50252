#pragma once

#include "pelso/support/time.hpp"
#include "pelso/support/uuid.hpp"

#include <string>
#include <string_view>

namespace pelso {

// How far a send had come when its record was last written.
// "pending": written before the SMTP connection opens; nothing of the message has left.
inline constexpr std::string_view kOutgoingPending = "pending";
// "submitting": the message data are going out and the server has not answered: delivered or not, nobody knows.
inline constexpr std::string_view kOutgoingSubmitting = "submitting";
// "delivered": the server accepted the message; its Sent copy is still to be filed.
inline constexpr std::string_view kOutgoingDelivered = "delivered";

// The durable record of one message being sent (table outgoing_messages): written before the transfer
// starts and removed once the message's fate is settled, so a process killed in between leaves a row
// that the next start acts on. `owner` names the sending process (see Store::claim_outgoing_message).
struct OutgoingMessage {
    std::string id;
    Uuid account_id;
    std::string state;
    std::string owner;
    std::string message_id;  // the Message-ID header, without angle brackets
    std::string subject;
    std::string raw;  // exactly the bytes submitted (no Bcc header)
    Timestamp created_at;
};

}  // namespace pelso
