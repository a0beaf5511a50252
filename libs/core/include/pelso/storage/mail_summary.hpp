#pragma once

#include "pelso/storage/attachment.hpp"
#include "pelso/support/time.hpp"
#include "pelso/support/uuid.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pelso {

// One message of one mailbox of one account: the row of `messages`.
struct MailSummary {
    std::string id;
    std::string account_id;
    std::string mailbox;
    std::int64_t uid = 0;
    std::optional<std::string> message_id;
    std::optional<std::string> in_reply_to;
    std::optional<std::string> reference_ids;
    std::string thread_id;
    std::string subject;
    std::optional<std::string> from_name;
    std::string from_address;
    std::string to_addresses;
    std::string cc_addresses;
    std::string bcc_addresses;
    std::string reply_to_addresses;
    Timestamp received_at{};
    std::string snippet;
    std::string body_text;
    std::optional<std::string> body_html;
    std::string content_state;
    std::optional<std::string> unsubscribe_kind;
    std::optional<std::string> unsubscribe_url;
    bool is_read = false;
    bool is_flagged = false;
    bool has_attachments = false;
    std::optional<std::string> category;
    std::optional<double> classification_confidence;
    std::optional<std::string> classification_source;
    std::string classification_signals;
    // In memory only: neither a column nor a JSON key.
    std::vector<AttachmentData> attachments;
};

// "{account id}:{mailbox with ':' replaced by '_'}:{uid}".
std::string stable_message_id(const Uuid& account_id, std::string_view mailbox, std::uint32_t uid);

}  // namespace pelso
