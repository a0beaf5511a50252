#pragma once

// The session operation the public client does not offer on its own: APPEND without a time limit of
// its own, for callers that bound the whole exchange (the Sent copy) themselves.

#include "pelso/mail/imap/client.hpp"

namespace pelso::imap {

struct ClientInternals {
    static asio::awaitable<void> append_inner(ImapClient& client, std::string mailbox, std::string message) {
        return client.append_inner(std::move(mailbox), std::move(message));
    }
    static asio::awaitable<void> append_inner(ImapClient& client, std::string mailbox,
                                              const mime::FormattedMessage* message) {
        return client.append_inner(std::move(mailbox), message);
    }
    static asio::awaitable<void> append_draft_inner(ImapClient& client, std::string mailbox, std::string message) {
        return client.append_draft_inner(std::move(mailbox), std::move(message));
    }
};

// APPEND of one message with the flag \Seen; the caller bounds it in time.
inline asio::awaitable<void> append_inner(ImapClient& client, std::string mailbox, std::string message) {
    return ClientInternals::append_inner(client, std::move(mailbox), std::move(message));
}
// The same for a message written in pieces; `message` must outlive the call.
inline asio::awaitable<void> append_inner(ImapClient& client, std::string mailbox, const mime::FormattedMessage* message) {
    return ClientInternals::append_inner(client, std::move(mailbox), message);
}

// APPEND of one message with the flags \Seen and \Draft; the caller bounds it in time.
inline asio::awaitable<void> append_draft_inner(ImapClient& client, std::string mailbox, std::string message) {
    return ClientInternals::append_draft_inner(client, std::move(mailbox), std::move(message));
}

}  // namespace pelso::imap
