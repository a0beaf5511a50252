/*
 * Plays an IMAP server inside the test process against one in-memory FakeAccount. Each accepted
 * connection gets a FakeImapSession that reads lines, inlines any literals as quoted strings and
 * splits each command into tag, verb and arguments. answer() and answer_fetch() then reply from
 * the account's mailboxes and messages. The standard run does TLS first (at once, or after
 * STARTTLS), sends the greeting and loops over commands. A test can replace a whole session with a
 * script, or answer single commands first through an interceptor. The received first lines, the
 * script and the interceptor sit under the server's mutex, while every session reaches the same
 * account through account().
 */
#include "support/fake_imap_server.hpp"

#include "pelso/mail/imap/parsers.hpp"
#include "pelso/support/base64.hpp"

#include <asio/read.hpp>
#include <asio/write.hpp>

#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>

namespace pelso::test {

namespace {

// The cast to unsigned char keeps bytes above 0x7F from reaching toupper as negative values, which
// would be undefined behaviour.
std::string upper(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return out;
}

// Escapes only the quote and the backslash, so a"b becomes "a\"b". It is used for mailbox names in
// LIST and for literal bytes inlined by next_command.
std::string quote(std::string_view s) {
    std::string out = "\"";
    for (char c : s) {
        if (c == '"' || c == '\\') out.push_back('\\');
        out.push_back(c);
    }
    return out + "\"";
}

// Reads the astrings of a command's arguments (literals were inlined as quoted strings).
std::vector<std::string> astrings(std::string_view args) {
    // Stops at the first argument parse_imap_astring rejects and returns the strings read before
    // it, so a trailing parenthesised list is dropped without an error.
    std::vector<std::string> out;
    while (true) {
        while (!args.empty() && args.front() == ' ') args.remove_prefix(1);
        if (args.empty()) break;
        auto parsed = imap::parse_imap_astring(args);
        if (!parsed) break;
        out.push_back(parsed->first);
        args = parsed->second;
    }
    return out;
}

// The byte count comes first, so "abc" becomes "{3}\r\nabc".
std::string literal(std::string_view data) { return "{" + std::to_string(data.size()) + "}\r\n" + std::string(data); }

// The header fields of `header` whose names are listed (case-insensitive), with their folded lines.
std::string header_fields(const std::string& header, const std::vector<std::string>& names) {
    // Field names are compared after upper-casing the header's names only, so `names` must already
    // be upper case. Reading stops at the first empty line, the end of the header.
    std::istringstream in(header);
    std::string out;
    std::string line;
    bool keep = false;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty()) break;
        // A folded continuation line follows the decision made for the field it continues.
        if (line[0] == ' ' || line[0] == '\t') {
            if (keep) out += line + "\r\n";
            continue;
        }
        std::string name = upper(line.substr(0, line.find(':')));
        keep = std::find(names.begin(), names.end(), name) != names.end();
        if (keep) out += line + "\r\n";
    }
    // The closing blank line follows the header fields, as a HEADER.FIELDS section ends with one.
    return out + "\r\n";
}

// {"\\Seen", "$Label1"} gives "(\Seen $Label1)"; no flags give "()".
std::string flag_list(const std::vector<std::string>& flags) {
    std::string out = "(";
    for (std::size_t i = 0; i < flags.size(); ++i) out += (i ? " " : "") + flags[i];
    return out + ")";
}

// An explicit uid_next wins. Otherwise it is the highest UID plus one, which is 1 for an empty
// mailbox.
std::uint32_t uid_next_of(const FakeMailbox& box) {
    if (box.uid_next) return *box.uid_next;
    std::uint32_t max = 0;
    for (const auto& m : box.messages) max = std::max(max, m.uid);
    return max + 1;
}

// The match is on whole words; only the account's list is upper-cased, so `name` must be given in
// upper case.
bool has_capability(const FakeAccount& account, std::string_view name) {
    std::istringstream words(upper(account.capabilities));
    for (std::string w; words >> w;)
        if (w == name) return true;
    return false;
}

bool has_flag(const FakeMessage& m, std::string_view flag) {
    for (const auto& f : m.flags)
        if (upper(f) == upper(flag)) return true;
    return false;
}

// The messages of `box` whose UIDs `set` names, in mailbox order.
std::vector<std::size_t> uid_indexes(const FakeMailbox& box, std::string_view set) {
    // "*" stands for the last message's UID. Results follow mailbox order whatever the set's
    // order, so "3,1" over UIDs 1, 2, 3 gives indexes 0 and 2.
    std::uint32_t max_uid = box.messages.empty() ? 0 : box.messages.back().uid;
    std::vector<std::uint32_t> uids = expand_set(set, max_uid);
    std::vector<std::size_t> out;
    for (std::size_t i = 0; i < box.messages.size(); ++i)
        if (std::find(uids.begin(), uids.end(), box.messages[i].uid) != uids.end()) out.push_back(i);
    return out;
}

// Appends copies of the messages at `indexes` to `target` under new UIDs; returns the COPYUID code's
// two UID lists.
std::pair<std::string, std::string> copy_into(const FakeMailbox& source, const std::vector<std::size_t>& indexes,
                                              FakeMailbox& target) {
    // Each copy is the whole FakeMessage with a new UID. When the target keeps an explicit
    // uid_next it is advanced by hand; otherwise the pushed copy raises the derived value. Copying
    // UIDs 4 and 7 into a mailbox whose next UID is 10 returns "4,7" and "10,11".
    std::string from;
    std::string to;
    for (std::size_t i : indexes) {
        FakeMessage copy = source.messages[i];
        copy.uid = uid_next_of(target);
        if (target.uid_next) target.uid_next = copy.uid + 1;
        from += (from.empty() ? "" : ",") + std::to_string(source.messages[i].uid);
        to += (to.empty() ? "" : ",") + std::to_string(copy.uid);
        target.messages.push_back(std::move(copy));
    }
    return {from, to};
}

// Removes the messages at `indexes` and returns their untagged EXPUNGE lines.
std::string expunge_indexes(FakeMailbox& box, std::vector<std::size_t> indexes) {
    // Indexes are taken by value and erased from the highest down, so earlier erasures never shift
    // later ones and each reported number is still right when sent: indexes 0 and 2 give "* 3
    // EXPUNGE" and then "* 1 EXPUNGE".
    std::string out;
    std::sort(indexes.rbegin(), indexes.rend());
    for (std::size_t i : indexes) {
        out += "* " + std::to_string(i + 1) + " EXPUNGE\r\n";
        box.messages.erase(box.messages.begin() + static_cast<std::ptrdiff_t>(i));
    }
    return out;
}

// The day of an IMAP date ("05-Mar-2024", or the date part of an INTERNALDATE) as yyyymmdd.
int imap_day(std::string_view date) {
    // Each month takes three letters, so its offset divided by 3 plus 1 is its number.
    // "05-Mar-2024 10:00:00 +0000" gives 2024*10000 + 3*100 + 5 = 20240305.
    static constexpr std::string_view kMonths = "JANFEBMARAPRMAYJUNJULAUGSEPOCTNOVDEC";
    std::string d = upper(date.substr(0, date.find(' ')));
    std::size_t first = d.find('-');
    std::size_t second = d.find('-', first + 1);
    // A date without two dashes or with an unknown month counts as day 0; a non-numeric day or
    // year makes stoi throw.
    if (first == std::string::npos || second == std::string::npos) return 0;
    std::size_t month = kMonths.find(d.substr(first + 1, 3));
    if (month == std::string::npos) return 0;
    return std::stoi(d.substr(second + 1)) * 10000 + static_cast<int>(month / 3 + 1) * 100 + std::stoi(d.substr(0, first));
}

}  // namespace

// Names compare exactly, case included. The pointer points into `mailboxes`, so adding a mailbox
// can leave it dangling.
FakeMailbox* FakeAccount::find(const std::string& name) {
    for (auto& box : mailboxes)
        if (box.name == name) return &box;
    return nullptr;
}

// Spaces split items only outside brackets and parentheses: "UID BODY.PEEK[HEADER.FIELDS (FROM
// TO)] FLAGS" gives three items. Repeated spaces give no empty items.
std::vector<std::string> split_fetch_items(std::string_view items) {
    std::vector<std::string> out;
    std::string current;
    int depth = 0;
    for (char c : items) {
        if (c == '[' || c == '(') ++depth;
        if (c == ']' || c == ')') --depth;
        if (c == ' ' && depth == 0) {
            if (!current.empty()) out.push_back(current);
            current.clear();
            continue;
        }
        current.push_back(c);
    }
    if (!current.empty()) out.push_back(current);
    return out;
}

// "1:3,7" gives 1, 2, 3, 7, and a reversed range such as "5:2" is swapped to 2..5. Duplicates stay
// in the result, and an empty set or part makes stoul throw.
std::vector<std::uint32_t> expand_set(std::string_view set, std::uint32_t star) {
    std::vector<std::uint32_t> out;
    auto number = [star](std::string_view s) -> std::uint32_t {
        return s == "*" ? star : static_cast<std::uint32_t>(std::stoul(std::string(s)));
    };
    std::size_t start = 0;
    while (start <= set.size()) {
        std::size_t comma = set.find(',', start);
        std::string_view part = set.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
        std::size_t colon = part.find(':');
        if (colon == std::string_view::npos) {
            out.push_back(number(part));
        } else {
            std::uint32_t a = number(part.substr(0, colon));
            std::uint32_t b = number(part.substr(colon + 1));
            if (a > b) std::swap(a, b);
            // The 64-bit counter lets a range ending at the largest 32-bit value finish instead of
            // wrapping round.
            for (std::uint64_t i = a; i <= b; ++i) out.push_back(static_cast<std::uint32_t>(i));
        }
        if (comma == std::string_view::npos) break;
        start = comma + 1;
    }
    return out;
}

// --- session

FakeImapSession::FakeImapSession(FakeImapServer& server, asio::ip::tcp::socket& socket)
    : server_(server), socket_(socket) {}

// All sessions share the server's one account, so a STORE, EXPUNGE or MOVE in one session is seen
// by the others and by the test.
FakeAccount& FakeImapSession::account() { return server_.account_; }

// Any error, end of stream included, returns 0, which the readers treat as the connection ending.
std::size_t FakeImapSession::read_some(char* out, std::size_t n) {
    std::error_code ec;
    std::size_t got = tls_ ? tls_->read_some(asio::buffer(out, n), ec) : socket_.read_some(asio::buffer(out, n), ec);
    return ec ? 0 : got;
}

// Write errors are dropped; a closed peer shows up at the next read instead.
void FakeImapSession::send(std::string_view bytes) {
    std::error_code ec;
    if (tls_) asio::write(*tls_, asio::buffer(bytes), ec);
    else asio::write(socket_, asio::buffer(bytes), ec);
}

// The line is returned with its "\n" and any "\r". When the peer closes first, nullopt is returned
// and the partial line stays in buffer_.
std::optional<std::string> FakeImapSession::read_line() {
    for (;;) {
        std::size_t lf = buffer_.find('\n');
        if (lf != std::string::npos) {
            std::string line = buffer_.substr(0, lf + 1);
            buffer_.erase(0, lf + 1);
            return line;
        }
        char chunk[4096];
        std::size_t n = read_some(chunk, sizeof chunk);
        if (n == 0) return std::nullopt;
        buffer_.append(chunk, n);
    }
}

// Returns fewer than `n` bytes when the connection ends first.
std::string FakeImapSession::read_bytes(std::size_t n) {
    while (buffer_.size() < n) {
        char chunk[4096];
        std::size_t got = read_some(chunk, sizeof chunk);
        if (got == 0) break;
        buffer_.append(chunk, got);
    }
    std::string out = buffer_.substr(0, n);
    buffer_.erase(0, out.size());
    return out;
}

void FakeImapSession::start_tls() {
    // Bytes read in plain text before the handshake are thrown away, so nothing sent ahead of TLS
    // is answered as if it had come through it.
    buffer_.clear();
    tls_ = std::make_unique<asio::ssl::stream<asio::ip::tcp::socket&>>(socket_, server_.loop_.tls_context());
    std::error_code ec;
    tls_->handshake(asio::ssl::stream_base::server, ec);
    // On failure the stream is dropped and the throw ends the session; serve() logs it.
    if (ec) {
        tls_.reset();
        throw std::runtime_error("fake IMAP server: TLS handshake failed: " + ec.message());
    }
}

void FakeImapSession::close() {
    std::error_code ec;
    // Only shuts the socket down; reads then return 0 and the socket's owner still closes it.
    socket_.shutdown(asio::ip::tcp::socket::shutdown_both, ec);
}

std::optional<FakeCommand> FakeImapSession::next_command() {
    auto first = read_line();
    if (!first) return std::nullopt;
    // Only the first line is logged, without the literals or the lines that follow them.
    server_.record(*first);
    FakeCommand cmd;
    cmd.raw = *first;
    std::string text = *first;
    std::string assembled;
    for (;;) {
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
        // A line ending in "{n}" or "{n+}" announces n literal bytes. The "+" form needs no
        // continuation request before the client sends them.
        std::size_t open = text.rfind('{');
        bool has_literal = !text.empty() && text.back() == '}' && open != std::string::npos;
        if (!has_literal) {
            assembled += text;
            break;
        }
        std::string count = text.substr(open + 1, text.size() - open - 2);
        bool non_sync = !count.empty() && count.back() == '+';
        if (non_sync) count.pop_back();
        std::size_t n = std::stoul(count);
        assembled += text.substr(0, open);
        if (!non_sync) send("+ go ahead\r\n");
        // Given "a1 LOGIN {4}", the bytes "test" and the line " secret", this builds `a1 LOGIN
        // "test" secret`.
        assembled += quote(read_bytes(n));
        auto rest = read_line();
        if (!rest) return std::nullopt;
        text = *rest;
    }
    std::size_t sp = assembled.find(' ');
    cmd.tag = assembled.substr(0, sp);
    std::string rest = sp == std::string::npos ? "" : assembled.substr(sp + 1);
    std::size_t sp2 = rest.find(' ');
    cmd.verb = upper(rest.substr(0, sp2));
    cmd.args = sp2 == std::string::npos ? "" : rest.substr(sp2 + 1);
    // UID commands take two words as their verb: "a2 uid fetch 1:* (FLAGS)" gives verb "UID FETCH"
    // and args "1:* (FLAGS)".
    if (cmd.verb == "UID") {
        std::size_t sp3 = cmd.args.find(' ');
        cmd.verb += " " + upper(cmd.args.substr(0, sp3));
        cmd.args = sp3 == std::string::npos ? "" : cmd.args.substr(sp3 + 1);
    }
    return cmd;
}

// Returns false for verbs it does not handle, and for UID MOVE or UID EXPUNGE without the needed
// capability, so the caller answers BAD. Returns true once it has replied.
bool FakeImapSession::answer(const FakeCommand& c) {
    FakeAccount& acct = account();
    const std::string ok = c.tag + " OK " + c.verb + " completed\r\n";
    // Commands that need a selected mailbox answer BAD without one.
    auto unselected = [&] {
        if (selected_) return false;
        send(c.tag + " BAD No mailbox selected\r\n");
        return true;
    };
    if (c.verb == "CAPABILITY") {
        send("* CAPABILITY " + acct.capabilities + "\r\n" + ok);
    } else if (c.verb == "NOOP") {
        send(ok);
    } else if (c.verb == "LOGIN") {
        auto args = astrings(c.args);
        // Exactly two arguments, compared with the account's credentials case-sensitively.
        if (args.size() == 2 && args[0] == acct.username && args[1] == acct.password)
            send(c.tag + " OK [CAPABILITY " + acct.capabilities + "] Logged in\r\n");
        else
            send(c.tag + " NO [AUTHENTICATIONFAILED] Authentication failed.\r\n");
    } else if (c.verb == "AUTHENTICATE") {
        auto words = astrings(c.args);
        // Only XOAUTH2 with the initial response on the command line can succeed; there is no
        // continuation round. The base64 must decode to exactly this string, and an empty
        // oauth_token refuses every attempt.
        std::string expected = "user=" + acct.username + "\x01" + "auth=Bearer " + acct.oauth_token + "\x01\x01";
        auto decoded = words.size() == 2 ? base64_decode(words[1]) : std::nullopt;
        bool good = !acct.oauth_token.empty() && decoded &&
                    std::string(decoded->begin(), decoded->end()) == expected && upper(words[0]) == "XOAUTH2";
        send(good ? c.tag + " OK Logged in\r\n" : c.tag + " NO [AUTHENTICATIONFAILED] Invalid credentials\r\n");
    } else if (c.verb == "LIST") {
        std::string out;
        // Reference and pattern are ignored: every mailbox is listed with "/" as its separator.
        for (const auto& box : acct.mailboxes) out += "* LIST " + flag_list(box.attributes) + " \"/\" " + quote(box.name) + "\r\n";
        send(out + ok);
    } else if (c.verb == "SELECT" || c.verb == "EXAMINE") {
        auto args = astrings(c.args);
        FakeMailbox* box = args.empty() ? nullptr : acct.find(args[0]);
        if (!box) {
            // A failed SELECT leaves no mailbox selected, as IMAP requires.
            selected_ = nullptr;
            send(c.tag + " NO [NONEXISTENT] Mailbox doesn't exist\r\n");
            return true;
        }
        selected_ = box;
        std::string out = "* FLAGS (\\Answered \\Flagged \\Deleted \\Seen \\Draft)\r\n";
        out += "* " + std::to_string(box->messages.size()) + " EXISTS\r\n* 0 RECENT\r\n";
        out += "* OK [UIDVALIDITY " + std::to_string(box->uid_validity) + "] UIDs valid\r\n";
        out += "* OK [UIDNEXT " + std::to_string(uid_next_of(*box)) + "] Predicted next UID\r\n";
        // HIGHESTMODSEQ appears only for mailboxes that set one; RECENT is always 0 and both verbs
        // answer READ-WRITE.
        if (box->highest_modseq) out += "* OK [HIGHESTMODSEQ " + std::to_string(*box->highest_modseq) + "] Highest\r\n";
        send(out + c.tag + " OK [READ-WRITE] Select completed\r\n");
    } else if (c.verb == "FETCH") {
        answer_fetch(c, false);
    } else if (c.verb == "UID FETCH") {
        answer_fetch(c, true);
    } else if (c.verb == "LOGOUT") {
        send("* BYE Logging out\r\n" + ok);
    } else if (c.verb == "UID MOVE" || c.verb == "UID COPY") {
        bool move = c.verb == "UID MOVE";
        // Without MOVE in the capabilities the command is refused as unknown.
        if (move && !has_capability(acct, "MOVE")) return false;
        if (unselected()) return true;
        // The arguments split at the first space into the UID set and the target mailbox.
        std::size_t sp = c.args.find(' ');
        auto target_name = astrings(c.args.substr(sp + 1));
        FakeMailbox* target = target_name.empty() ? nullptr : acct.find(target_name[0]);
        if (!target) {
            send(c.tag + " NO [TRYCREATE] Mailbox doesn't exist\r\n");
            return true;
        }
        auto indexes = uid_indexes(*selected_, c.args.substr(0, sp));
        auto [from, to] = copy_into(*selected_, indexes, *target);
        std::string code;
        // COPYUID is given only when some UID matched and UIDPLUS is offered; unknown UIDs are
        // ignored and the command still succeeds.
        if (!indexes.empty() && has_capability(acct, "UIDPLUS"))
            code = "[COPYUID " + std::to_string(target->uid_validity) + " " + from + " " + to + "] ";
        // The move copies first, then reports COPYUID in an untagged OK ahead of the EXPUNGE lines
        // for the source.
        if (move)
            send((code.empty() ? "" : "* OK " + code + "Moved UIDs.\r\n") + expunge_indexes(*selected_, indexes) +
                 c.tag + " OK Move completed\r\n");
        else
            send(c.tag + " OK " + code + "Copy completed\r\n");
    } else if (c.verb == "UID STORE") {
        if (unselected()) return true;
        std::istringstream words(c.args);
        std::string set, mode;
        // Reads the set and the mode ("FLAGS", "+FLAGS.SILENT", "-FLAGS"), then the flags between
        // the first parentheses.
        words >> set >> mode;
        std::string list;
        std::getline(words, list);
        list = list.substr(list.find('(') + 1);
        list = list.substr(0, list.find(')'));
        std::vector<std::string> flags;
        std::istringstream fl(list);
        for (std::string f; fl >> f;) flags.push_back(f);
        std::string mode_upper = upper(mode);
        bool silent = mode_upper.ends_with(".SILENT");
        std::string out;
        for (std::size_t i : uid_indexes(*selected_, set)) {
            FakeMessage& m = selected_->messages[i];
            // A plain FLAGS replaces the whole list. Each named flag is first removed in any case,
            // so adding one twice keeps a single copy spelled as the command spells it.
            if (!mode_upper.starts_with("+") && !mode_upper.starts_with("-")) m.flags.clear();
            for (const auto& f : flags) {
                std::erase_if(m.flags, [&](const std::string& have) { return upper(have) == upper(f); });
                if (!mode_upper.starts_with("-")) m.flags.push_back(f);
            }
            // MODSEQ rises for every matched message, even when its flags did not change.
            ++m.modseq;
            if (!silent)
                out += "* " + std::to_string(i + 1) + " FETCH (UID " + std::to_string(m.uid) + " FLAGS " +
                       flag_list(m.flags) + ")\r\n";
        }
        send(out + c.tag + " OK Store completed\r\n");
    } else if (c.verb == "EXPUNGE" || c.verb == "UID EXPUNGE") {
        bool by_uid = c.verb == "UID EXPUNGE";
        if (by_uid && !has_capability(acct, "UIDPLUS")) return false;
        if (unselected()) return true;
        std::vector<std::size_t> indexes;
        // A plain EXPUNGE covers "1:*"; both forms remove only messages flagged \Deleted.
        for (std::size_t i : by_uid ? uid_indexes(*selected_, c.args)
                                    : uid_indexes(*selected_, "1:*"))
            if (has_flag(selected_->messages[i], "\\Deleted")) indexes.push_back(i);
        send(expunge_indexes(*selected_, indexes) + ok);
    } else if (c.verb == "UID SEARCH") {
        if (unselected()) return true;
        // FROM (a substring of the From field, any case), SINCE (a day, by INTERNALDATE) and ALL.
        std::string criteria = c.args;
        // Only the first key is read: ALL matches every message, an unknown key matches none.
        std::string key = upper(criteria.substr(0, criteria.find(' ')));
        std::string value = criteria.find(' ') == std::string::npos ? "" : criteria.substr(criteria.find(' ') + 1);
        std::string out = "* SEARCH";
        for (const auto& m : selected_->messages) {
            bool match = key == "ALL";
            if (key == "FROM") {
                auto needle = astrings(value);
                std::string from = upper(header_fields(m.header, {"FROM"}));
                // FROM matches a substring of the whole From field, its "From:" name included, in
                // any case.
                match = !needle.empty() && from.find(upper(needle[0])) != std::string::npos;
            } else if (key == "SINCE") {
                // SINCE compares whole days, so 05-Mar-2024 matches a message from that day on.
                match = imap_day(m.internal_date) >= imap_day(value);
            }
            if (match) out += " " + std::to_string(m.uid);
        }
        send(out + "\r\n" + ok);
    } else {
        return false;
    }
    return true;
}

void FakeImapSession::answer_fetch(const FakeCommand& c, bool by_uid) {
    if (!selected_) {
        send(c.tag + " BAD No mailbox selected\r\n");
        return;
    }
    auto& messages = selected_->messages;
    std::size_t sp = c.args.find(' ');
    std::string set = c.args.substr(0, sp);
    std::string rest = c.args.substr(sp + 1);
    // The item list is found by counting parentheses, so the inner list of HEADER.FIELDS (...)
    // does not end it.
    std::size_t open = rest.find('(');
    std::size_t close = rest.find(')', open);
    // The item list ends at the parenthesis that closes the first one.
    int depth = 0;
    for (std::size_t i = open; i < rest.size(); ++i) {
        if (rest[i] == '(') ++depth;
        if (rest[i] == ')' && --depth == 0) {
            close = i;
            break;
        }
    }
    auto items = split_fetch_items(rest.substr(open + 1, close - open - 1));
    std::optional<std::uint64_t> changed_since;
    std::string modifiers = upper(rest.substr(close + 1));
    // 13 is the length of "CHANGEDSINCE "; messages whose modseq is not above the value are left
    // out.
    if (auto at = modifiers.find("CHANGEDSINCE "); at != std::string::npos)
        changed_since = std::stoull(modifiers.substr(at + 13));

    std::vector<std::size_t> indexes;
    // By UID, replies follow the set's order, repeating a UID listed twice; by sequence number,
    // "*" means the message count and numbers out of range are dropped.
    if (by_uid) {
        std::uint32_t max_uid = messages.empty() ? 0 : messages.back().uid;
        for (std::uint32_t uid : expand_set(set, max_uid))
            for (std::size_t i = 0; i < messages.size(); ++i)
                if (messages[i].uid == uid) indexes.push_back(i);
    } else {
        for (std::uint32_t seq : expand_set(set, static_cast<std::uint32_t>(messages.size())))
            if (seq >= 1 && seq <= messages.size()) indexes.push_back(seq - 1);
    }
    std::string out;
    for (std::size_t i : indexes) {
        const FakeMessage& m = messages[i];
        if (changed_since && m.modseq <= *changed_since) continue;
        std::string parts;
        auto add = [&](const std::string& s) { parts += (parts.empty() ? "" : " ") + s; };
        bool uid_sent = false;
        for (const auto& item : items) {
            std::string u = upper(item);
            if (u == "UID") {
                add("UID " + std::to_string(m.uid));
                uid_sent = true;
            } else if (u == "FLAGS") {
                add("FLAGS " + flag_list(m.flags));
            } else if (u == "MODSEQ") {
                add("MODSEQ (" + std::to_string(m.modseq) + ")");
            } else if (u == "INTERNALDATE") {
                add("INTERNALDATE \"" + m.internal_date + "\"");
            } else if (u == "RFC822.SIZE") {
                // The size is that of the whole message as raw() builds it.
                add("RFC822.SIZE " + std::to_string(m.raw().size()));
            } else if (u == "X-GM-LABELS") {
                std::string labels;
                for (const auto& l : m.gmail_labels) labels += (labels.empty() ? "" : " ") + l;
                add("X-GM-LABELS (" + labels + ")");
            } else if (u == "X-GM-MSGID") {
                // Without a stored id, UID 5 gets 1000005.
                add("X-GM-MSGID " + (m.gmail_message_id.empty() ? std::to_string(1000000 + m.uid) : m.gmail_message_id));
            } else if (u == "BODYSTRUCTURE") {
                if (!m.bodystructure.empty())
                    add("BODYSTRUCTURE " + m.bodystructure);
                else
                    add("BODYSTRUCTURE (\"text\" \"plain\" (\"charset\" \"utf-8\") NIL NIL \"7bit\" " +
                        std::to_string(m.body.size()) + " 1 NIL NIL NIL NIL)");
            } else if (u.starts_with("BODY.PEEK[") || u.starts_with("BODY[")) {
                // The section comes from the upper-cased item, so HEADER.FIELDS names arrive upper
                // case, as header_fields needs.
                std::string section = u.substr(u.find('[') + 1, u.find(']') - u.find('[') - 1);
                std::string data;
                if (section.starts_with("HEADER.FIELDS")) {
                    std::vector<std::string> names;
                    std::string list = section.substr(section.find('(') + 1);
                    list = list.substr(0, list.find(')'));
                    std::istringstream ls(list);
                    for (std::string n; ls >> n;) names.push_back(n);
                    data = header_fields(m.header, names);
                } else if (section == "HEADER") {
                    data = m.header;
                } else if (section == "TEXT") {
                    data = m.body;
                } else if (auto part = m.sections.find(section); part != m.sections.end()) {
                    data = part->second;
                } else {
                    // An unknown section, and the empty one in "BODY[]", returns the whole
                    // message.
                    data = m.raw();
                }
                // The reply names the item without .PEEK, in the client's spelling.
                std::string name = item;
                // Upper-casing keeps the length, so the offset found in the copy also fits the
                // client's spelling: "body.peek[header]" becomes "body[header]".
                if (auto peek = upper(name).find(".PEEK"); peek != std::string::npos) name.erase(peek, 5);
                add(name + " " + literal(data));
            }
        }
        // Like real servers, the UID leads when the client did not ask for it.
        if (by_uid && !uid_sent) parts = "UID " + std::to_string(m.uid) + (parts.empty() ? "" : " ") + parts;
        // The reply numbers each message by its 1-based position in the mailbox.
        out += "* " + std::to_string(i + 1) + " FETCH (" + parts + ")\r\n";
    }
    send(out + c.tag + " OK Fetch completed\r\n");
}

// --- server

FakeImapServer::FakeImapServer(Mode mode, ServerCertificate certificate)
    : mode_(mode), loop_(certificate) {
    // Each accepted connection runs serve() with that connection's socket.
    loop_.start([this](asio::ip::tcp::socket& socket) { serve(socket); });
}

// The loop stops first, so no connection handler still uses the server while it is being
// destroyed.
FakeImapServer::~FakeImapServer() { loop_.stop(); }

void FakeImapServer::set_script(Script script) {
    // An empty function clears the script. A session copies the pointer once at its start, so
    // replacing the script does not affect a session already running.
    auto held = script ? std::make_shared<const Script>(std::move(script)) : nullptr;
    std::lock_guard lk(mutex_);
    script_ = std::move(held);
}

void FakeImapServer::set_interceptor(Interceptor interceptor) {
    // The interceptor is fetched again for each command, so a change takes effect from a running
    // session's next command.
    auto held = interceptor ? std::make_shared<const Interceptor>(std::move(interceptor)) : nullptr;
    std::lock_guard lk(mutex_);
    interceptor_ = std::move(held);
}

imap::ImapServer FakeImapServer::server() const {
    // ImplicitTls gives Security::Tls; StartTls gives Security::StartTls.
    return imap::ImapServer("127.0.0.1", port(), mode_ == Mode::ImplicitTls ? Security::Tls : Security::StartTls);
}

imap::ImapConnectOptions FakeImapServer::connect_options(std::chrono::milliseconds limit) const {
    imap::ImapConnectOptions options;
    options.tls.trust_anchors_pem = ca_pem();
    // Only commands get the short limit: the session's set-up keeps ten seconds, since on a loaded machine
    // (the sanitizer build under a parallel ctest) the fake's greeting alone has taken over 300 ms. Tests
    // of a set-up limit shorten that one limit themselves.
    constexpr std::chrono::milliseconds kSetUp = std::chrono::seconds(10);
    // A `limit` above ten seconds raises the set-up limits as well.
    options.time_limits.connect = std::max(limit, kSetUp);
    options.time_limits.tls_handshake = std::max(limit, kSetUp);
    options.time_limits.greeting = std::max(limit, kSetUp);
    options.time_limits.starttls_response = std::max(limit, kSetUp);
    options.time_limits.command = limit;
    return options;
}

std::vector<std::string> FakeImapServer::received() const {
    std::lock_guard lk(mutex_);
    // Returns a copy, so the caller can read it while sessions keep adding lines.
    return received_;
}

void FakeImapServer::record(const std::string& line) {
    std::lock_guard lk(mutex_);
    received_.push_back(line);
}

void FakeImapServer::serve(asio::ip::tcp::socket& socket) {
    FakeImapSession session(*this, socket);
    std::shared_ptr<const Script> script;
    {
        std::lock_guard lk(mutex_);
        script = script_;
    }
    try {
        if (script) (*script)(session);
        else run_standard(session);
    } catch (const std::exception& e) {
        std::cerr << "fake IMAP session ended: " << e.what() << "\n";
    }
}

void FakeImapServer::run_standard(FakeImapSession& session) {
    // In ImplicitTls the handshake comes before the greeting; in StartTls the greeting goes out in
    // plain text.
    if (mode_ == Mode::ImplicitTls) session.start_tls();
    session.send(greeting_);
    if (mode_ == Mode::StartTls) {
        auto cmd = session.next_command();
        if (!cmd) return;
        // Only STARTTLS is accepted as the first command; anything else gets BAD and the
        // connection ends.
        if (cmd->verb != "STARTTLS") {
            session.send(cmd->tag + " BAD STARTTLS expected\r\n");
            return;
        }
        session.send(cmd->tag + " OK Begin TLS negotiation now\r\n");
        session.start_tls();
    }
    while (auto cmd = session.next_command()) {
        std::shared_ptr<const Interceptor> interceptor;
        {
            std::lock_guard lk(mutex_);
            interceptor = interceptor_;
        }
        // An interceptor returning true has answered the command itself, so the standard answer is
        // skipped.
        if (interceptor && (*interceptor)(session, *cmd)) continue;
        if (!session.answer(*cmd)) session.send(cmd->tag + " BAD Unknown command\r\n");
        // The session ends after LOGOUT's reply; otherwise the loop runs until the peer closes.
        if (cmd->verb == "LOGOUT") return;
    }
}

}  // namespace pelso::test
