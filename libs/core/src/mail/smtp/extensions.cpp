#include "pelso/mail/smtp/client.hpp"

#include "mail/imap/text.hpp"

#include <algorithm>

namespace pelso::smtp {

std::string_view mechanism_name(AuthMechanism mechanism) {
    switch (mechanism) {
        case AuthMechanism::Plain: return "PLAIN";
        case AuthMechanism::Login: return "LOGIN";
        case AuthMechanism::XOAuth2: return "XOAUTH2";
    }
    return "";
}

bool SmtpExtensions::offers(AuthMechanism mechanism) const {
    return std::find(auth.begin(), auth.end(), mechanism_name(mechanism)) != auth.end();
}

SmtpExtensions parse_ehlo_reply(const SmtpReply& reply) {
    SmtpExtensions out;
    // The first line greets; every further line is one keyword with its parameters.
    for (std::size_t i = 1; i < reply.lines.size(); ++i) {
        auto words = text::split_whitespace(reply.lines[i]);
        if (words.empty()) continue;
        std::string keyword = text::ascii_uppercase(words[0]);
        if (keyword == "STARTTLS") out.starttls = true;
        else if (keyword == "SMTPUTF8") out.smtputf8 = true;
        else if (keyword == "8BITMIME") out.eight_bit_mime = true;
        else if (keyword == "SIZE" && words.size() > 1) out.max_size = imap::text::parse_unsigned<std::uint64_t>(words[1]);
        else if (keyword == "AUTH" || keyword.starts_with("AUTH=")) {
            // Old servers still write "AUTH=PLAIN LOGIN".
            if (keyword.size() > 5) out.auth.push_back(keyword.substr(5));
            for (std::size_t w = 1; w < words.size(); ++w) out.auth.push_back(text::ascii_uppercase(words[w]));
        }
    }
    return out;
}

// A bare CR or LF becomes CR LF first: a lenient server may end the data at "<CR>.<CR><LF>" or "<LF>.<LF>",
// and whatever followed would run as commands of the signed-in session.
void DotStuffer::feed(std::string_view data, std::string& out) {
    for (const char c : data) {
        if (after_cr_) {
            after_cr_ = false;
            if (c == '\n') continue;
        }
        if (c == '\r' || c == '\n') {
            out += "\r\n";
            line_start_ = true;
            after_cr_ = c == '\r';
            ends_line_ = true;
            continue;
        }
        if (line_start_ && c == '.') out.push_back('.');
        out.push_back(c);
        line_start_ = false;
        ends_line_ = false;
    }
}

void DotStuffer::finish(std::string& out) {
    if (!ends_line_) out += "\r\n";
    out += ".\r\n";
    line_start_ = true;
    after_cr_ = false;
    ends_line_ = false;
}

std::string dot_stuff(std::string_view data) {
    std::string out;
    out.reserve(data.size() + data.size() / 64 + 8);
    DotStuffer stuffer;
    stuffer.feed(data, out);
    stuffer.finish(out);
    return out;
}

}  // namespace pelso::smtp
