/*
 * Assembles SMTP replies from their lines and turns a reply into an Error. SmtpReplyReader is fed
 * one line at a time and keeps a partial reply until a line with a space or nothing after its code
 * ends it. Every line's code is checked, and server text is made printable before it is kept.
 */
#include "pelso/mail/smtp/reply.hpp"

#include "pelso/support/text.hpp"

namespace pelso::smtp {

namespace {

// Server text ends up in errors and JSON output: it is made valid UTF-8 without control characters.
std::string printable(std::string_view text) {
    std::string out(text);
    bool utf8 = text::is_valid_utf8(out);
    // On valid UTF-8 only control bytes become '?'. Otherwise every byte of 0x80 or above becomes
    // '?' as well; a tab also becomes '?'.
    for (char& c : out) {
        unsigned char u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7f || (!utf8 && u >= 0x80)) c = '?';
    }
    return out;
}

Error malformed(std::string_view line) {
    constexpr std::size_t kExcerptBytes = 80;
    // The excerpt is cut to 80 bytes before scrubbing, so a multibyte character cut at the end
    // turns into '?' bytes.
    std::string excerpt = printable(line.substr(0, kExcerptBytes));
    return Error("SMTP reply is malformed: " + excerpt, ErrorKind::protocol);
}

}  // namespace

std::string SmtpReply::text() const {
    std::string out;
    for (const auto& line : lines) {
        if (!out.empty()) out += ' ';
        out += line;
    }
    return out;
}

std::optional<SmtpReply> SmtpReplyReader::feed(std::string_view line) {
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (line.size() < 3) throw malformed(line);
    int code = 0;
    for (std::size_t i = 0; i < 3; ++i) {
        if (line[i] < '0' || line[i] > '9') throw malformed(line);
        code = code * 10 + (line[i] - '0');
    }
    // Codes below 200 or above 599, such as 150, are malformed.
    if (code < 200 || code > 599) throw malformed(line);
    // "250" alone or "250 OK" ends the reply; "250-" continues it; "250x" is malformed.
    bool last = line.size() == 3 || line[3] == ' ';
    if (!last && line[3] != '-') throw malformed(line);
    // All lines of one reply must carry the same code.
    if (!partial_.lines.empty() && partial_.code != code) throw malformed(line);
    if (partial_.lines.size() >= kMaxReplyLines) throw Error("SMTP reply has too many lines", ErrorKind::budget);
    partial_.code = code;
    // The text starts after the fourth character, so "250" alone stores an empty line.
    partial_.lines.push_back(printable(line.size() > 4 ? line.substr(4) : std::string_view()));
    if (!last) return std::nullopt;
    SmtpReply done = std::move(partial_);
    // Resets the reader so it can be fed the next reply.
    partial_ = SmtpReply{};
    return done;
}

Error reply_error(const SmtpReply& reply) {
    // 5xx is permanent and anything else transient, so an unexpected 2xx or 3xx passed in here is
    // also called transient.
    std::string kind = reply.code >= 500 ? "permanent error" : "transient error";
    Error e(kind + " (" + std::to_string(reply.code) + "): " + reply.text(), ErrorKind::refused);
    e.set_response_code(std::to_string(reply.code));
    return e;
}

}  // namespace pelso::smtp
