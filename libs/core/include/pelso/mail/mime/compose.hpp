#pragma once

// Outgoing messages: the record the user interface and the command-line tool hand over, and the builder
// that turns it and the sending account into one complete Internet message with its SMTP envelope.
// Building reads and writes nothing outside memory, so every failure here comes before any connection.

#include "pelso/account/account.hpp"
#include "pelso/support/json.hpp"
#include "pelso/support/uuid.hpp"

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pelso::mime {

// Items (distinct inline images plus attachments) one message may carry, and their decoded sizes.
inline constexpr std::size_t kMaxComposeItems = 50;
inline constexpr std::uint64_t kMaxComposeItemBytes = 26'214'400;     // 25 MiB
inline constexpr std::uint64_t kMaxComposeTotalBytes = 52'428'800;    // 50 MiB
// Payload lengths of one inline data: URL, checked before decoding.
inline constexpr std::size_t kMaxInlineBase64Chars = 34'952'536;      // base64 of 25 MiB
inline constexpr std::size_t kMaxInlinePercentChars = 78'643'200;     // 75 MiB
// The right-hand side of every inline image's Content-ID.
inline constexpr std::string_view kInlineContentIdDomain = "pelso.local";

struct ComposeAttachment {
    std::string filename;
    std::string mime_type;
    std::string content_base64;  // standard alphabet, padded, no line breaks
};

struct ComposeMessage {
    Uuid account_id;
    std::vector<std::string> to;
    std::vector<std::string> cc;
    std::vector<std::string> bcc;
    std::string subject;
    std::string body_text;
    std::optional<std::string> body_html;
    std::optional<std::string> in_reply_to;  // raw header values
    std::optional<std::string> references;
    std::vector<ComposeAttachment> attachments;
};

// JSON forms with snake_case keys; unknown keys are ignored, null stands for absent only in the three
// optional texts.
void read_value(const json::Json& value, ComposeAttachment& out);
void read_value(const json::Json& value, ComposeMessage& out);
// The same reads of a value its owner gives up: the attachments' contents are taken over, not copied.
void read_value(json::Json&& value, ComposeAttachment& out);
void read_value(json::Json&& value, ComposeMessage& out);

struct Mailbox {
    std::optional<std::string> name;
    std::string address;
    bool operator==(const Mailbox&) const = default;
};

// One recipient text: a bare address or "Name <address>". Fails with "invalid recipient email address".
Mailbox parse_recipient_mailbox(std::string_view text);

struct DecodedInlineImage {
    std::string content_id;  // without angle brackets
    std::string content_type;
    std::string data;
};

struct OutboundInlineImages {
    std::string html;  // data: image references turned into cid: references
    std::vector<DecodedInlineImage> images;
};

// The data: images of an HTML body, each distinct one decoded once, and the HTML pointing at them.
OutboundInlineImages decode_outbound_inline_images(std::string_view html);

struct SmtpEnvelope {
    std::string from;
    std::vector<std::string> to;  // To, then Cc, then Bcc, in input order, duplicates kept
};

// A formatted message kept as the pieces it is written from: text, and attachment contents in the base64
// form they came in, broken into the message's 76-character lines only as they are read. Its bytes are
// exactly those of the whole message, read in bounded pieces, so that submitting and filing a message with
// large attachments never holds another copy of it.
class FormattedMessage {
public:
    FormattedMessage() = default;
    explicit FormattedMessage(std::string whole) { append_text(std::move(whole)); }

    void append_text(std::string text);
    // Base64 text without line breaks, written as lines of at most 76 characters, each ending in CR LF.
    void append_base64_lines(std::string base64);

    std::uint64_t size() const { return size_; }
    bool has_non_ascii() const;
    std::string to_string() const;
    void write_to(std::ostream& out) const;

    // Reads the bytes in order.
    class Reader {
    public:
        explicit Reader(const FormattedMessage& message) : message_(&message) {}
        // Up to `capacity` bytes into `out`; 0 only at the end.
        std::size_t read(char* out, std::size_t capacity);

    private:
        const FormattedMessage* message_;
        std::size_t piece_ = 0;
        std::uint64_t offset_ = 0;  // within the current piece as written
    };
    Reader reader() const { return Reader(*this); }

private:
    struct Piece {
        std::string text;
        bool base64_lines = false;
        std::uint64_t written_size() const;
    };
    std::vector<Piece> pieces_;
    std::uint64_t size_ = 0;
};

struct BuiltMessage {
    FormattedMessage formatted;  // the whole message with CR LF line ends, as submitted and filed
    SmtpEnvelope envelope;
    std::string message_id;  // without angle brackets
};

// The message of `account` for `message`: the layout multipart/mixed > multipart/alternative (> related
// when the HTML carries data: images), attachments after it. No Bcc header is written. The second form
// takes the attachments' contents over instead of copying them (`message` keeps no attachments).
BuiltMessage build_compose_message(const Account& account, const ComposeMessage& message);
BuiltMessage build_compose_message(const Account& account, ComposeMessage&& message);

}  // namespace pelso::mime
