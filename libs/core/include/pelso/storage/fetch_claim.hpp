#pragma once

#include <memory>
#include <string>

namespace pelso {

// The holder's handle to one body-fetch claim: a row of message_content_fetches that says this owner is
// fetching the message's body. While held it is refreshed in the background; releasing (or dropping)
// it removes the row, but only while the row still names this owner.
class MessageContentFetchClaim {
public:
    MessageContentFetchClaim(MessageContentFetchClaim&&) noexcept;
    MessageContentFetchClaim& operator=(MessageContentFetchClaim&&) noexcept;
    MessageContentFetchClaim(const MessageContentFetchClaim&) = delete;
    MessageContentFetchClaim& operator=(const MessageContentFetchClaim&) = delete;
    // An unreleased claim stops its heartbeat and deletes its row in the background.
    ~MessageContentFetchClaim();

    // Stops the heartbeat and deletes this owner's claim row. On a database error the claim stays
    // unreleased, so dropping it afterwards tries once more in the background.
    void release() &&;

    const std::string& message_id() const;
    const std::string& owner() const;

    struct State;
    explicit MessageContentFetchClaim(std::unique_ptr<State> state);

private:
    void abandon() noexcept;
    std::unique_ptr<State> state_;
};

}  // namespace pelso
