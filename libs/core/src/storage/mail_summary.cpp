#include "pelso/storage/mail_summary.hpp"

namespace pelso {

std::string stable_message_id(const Uuid& account_id, std::string_view mailbox, std::uint32_t uid) {
    std::string id = account_id.to_string();
    id.push_back(':');
    for (char c : mailbox) id.push_back(c == ':' ? '_' : c);
    id.push_back(':');
    id += std::to_string(uid);
    return id;
}

}  // namespace pelso
