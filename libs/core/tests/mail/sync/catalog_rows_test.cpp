/*
 * Tests that turn one message's FETCH lines and header literal into a catalog row, and the helpers
 * behind that row: choosing the received time, parsing INTERNALDATE, reading FLAGS, listing
 * classification signals and picking a label category. frame() splits a fixture response into
 * per-UID text lines and header literals. dovecot() frames that fixture once and shares the result
 * across tests. Table tests instead pair a single fetch_line() with a small header block. Each
 * case checks the row field by field or checks the exact error text.
 */
#include "pelso/mail/sync/catalog_rows.hpp"
#include "pelso/mail/mime/parser.hpp"
#include "pelso/mail/mime/signals.hpp"
#include "pelso/support/error.hpp"
#include "support/error_of.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>

using namespace pelso;
using namespace pelso::mime;
using namespace pelso::mail;
using pelso::test::error_of;

namespace {

// One UID's share of a captured FETCH response: its text lines and its header literal.
struct CapturedFetch {
    // Each line keeps its CR LF. current is never reset, so the tagged completion line lands in
    // the last UID's lines.
    std::vector<std::string> lines;
    // Assigned on every literal, so if one UID's lines announce several literals, only the last
    // one survives here.
    std::string header;
};

// Frames a captured response the way the IMAP layer hands it over: lines with their CR LF, each
// announced literal taken out of the text, the tagged line given to the last FETCH.
std::map<std::uint32_t, CapturedFetch> frame(const std::string& response) {
    // std::map keeps the UIDs ascending and makes a repeated UID append to the same entry.
    std::map<std::uint32_t, CapturedFetch> out;
    // Stays null until the first untagged FETCH line. Lines and literals before that are consumed
    // but kept nowhere.
    CapturedFetch* current = nullptr;
    std::size_t pos = 0;
    while (pos < response.size()) {
        // Every line of the fixture, the last included, must end in CR LF for this scan to step
        // through it.
        auto end = response.find("\r\n", pos);
        // The line keeps its CR LF, matching what fetch_line() produces.
        std::string line = response.substr(pos, end + 2 - pos);
        pos = end + 2;
        // Only an untagged line containing " FETCH " starts a new UID. A continuation line after a
        // literal (it begins with a space) stays with the current one.
        if (line.rfind("* ", 0) == 0 && line.find(" FETCH ") != std::string::npos) {
            // The 4 skips "UID ", and stoul stops at the first non-digit. For example, "* 1 FETCH
            // (UID 9 FLAGS ())" files the line under 9.
            auto uid_at = line.find("UID ") + 4;
            current = &out[static_cast<std::uint32_t>(std::stoul(line.substr(uid_at)))];
        }
        if (current) current->lines.push_back(line);
        // A literal announcement ends "}\r\n", so '}' sits three characters from the end. For "...
        // BODY[HEADER] {342}\r\n", n is read as 342.
        if (line.size() > 3 && line[line.size() - 3] == '}') {
            auto open = line.rfind('{');
            auto n = std::stoul(line.substr(open + 1));
            // The n bytes right after the announcing line are the header. pos then skips them, so
            // the literal is never split into text lines.
            if (current) current->header = response.substr(pos, n);
            pos += n;
        }
    }
    return out;
}

// Binary mode keeps CR LF untranslated. A file that fails to open yields an empty string, which
// frame() turns into an empty map.
std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Its text form is the prefix of every row id and the whole account_id, as the first test asserts.
const Uuid account = *Uuid::parse("6f1c2b1e-9d4a-4c55-8a0e-1f2d3c4b5a69");

// A function-local static, so the fixture is read and framed once, on the first call.
// PELSO_SOURCE_DIR must be defined by the build.
const std::map<std::uint32_t, CapturedFetch>& dovecot() {
    static auto captured =
        frame(read_file(std::string(PELSO_SOURCE_DIR) + "/libs/core/tests/mail/sync/fixtures/dovecot_catalog_fetch.txt"));
    return captured;
}

// The fields are read as UTC wall time. For example, utc(1996, 7, 17, 9, 44, 25) is 02:44:25 at
// -0700 on the same day.
Timestamp utc(int y, unsigned mo, unsigned d, int h, int mi, int s) {
    using namespace std::chrono;
    return Timestamp(sys_days(year(y) / month(mo) / day(d)) + hours(h) + minutes(mi) + seconds(s));
}

// One untagged FETCH line for UID 9. The tests pass other UIDs to the parsers alongside it.
std::vector<std::string> fetch_line(const std::string& items) { return {"* 1 FETCH (UID 9 " + items + ")\r\n"}; }

}  // namespace

TEST(CatalogRow, ListMessageWithAttachmentFromDovecot) {
    const auto& captured = dovecot();
    // The fixture holds exactly three UIDs. Any other count means the framing or the fixture
    // changed.
    ASSERT_EQ(captured.size(), 3u);
    const auto& f = captured.at(1);
    // The snippet argument is stored as given, and the body stays empty, because only headers were
    // fetched.
    auto row = parse_catalog_message(account, "INBOX", 1, f.lines, f.header, "hello snippet");
    // The id joins account, mailbox and UID with colons.
    EXPECT_EQ(row.id, "6f1c2b1e-9d4a-4c55-8a0e-1f2d3c4b5a69:INBOX:1");
    EXPECT_EQ(row.account_id, "6f1c2b1e-9d4a-4c55-8a0e-1f2d3c4b5a69");
    EXPECT_EQ(row.mailbox, "INBOX");
    EXPECT_EQ(row.uid, 1);
    EXPECT_EQ(row.subject, "Weekly café");
    EXPECT_EQ(row.from_name, "News, Team");
    EXPECT_EQ(row.from_address, "news@example.com");
    EXPECT_EQ(row.to_addresses, "you@example.org");
    EXPECT_EQ(row.cc_addresses, "");
    EXPECT_EQ(row.received_at, utc(1996, 7, 17, 2, 44, 25));
    EXPECT_EQ(row.message_id, "<m1@example.com>");
    EXPECT_EQ(row.in_reply_to, std::nullopt);
    // The thread key is the Message-ID without its angle brackets, while message_id keeps them.
    EXPECT_EQ(row.thread_id, "m1@example.com");
    EXPECT_TRUE(row.has_attachments);
    EXPECT_EQ(row.unsubscribe_kind, "mailto");
    EXPECT_EQ(row.unsubscribe_url, "mailto:unsub@example.com?subject=stop");
    EXPECT_TRUE(row.is_read);
    EXPECT_TRUE(row.is_flagged);
    EXPECT_EQ(row.classification_signals,
              "Mailing-list unsubscribe header present\nMailing-list identifier header present\n"
              "Bulk-mail precedence header");
    EXPECT_EQ(row.content_state, "headers_only");
    EXPECT_EQ(row.snippet, "hello snippet");
    EXPECT_EQ(row.body_text, "");
    EXPECT_EQ(row.body_html, std::nullopt);
    EXPECT_EQ(row.category, std::nullopt);
    EXPECT_EQ(row.classification_confidence, std::nullopt);
    EXPECT_EQ(row.classification_source, std::nullopt);
    EXPECT_TRUE(row.attachments.empty());
}

// Flag words inside quoted BODYSTRUCTURE strings must not count as the message's FLAGS.
TEST(CatalogRow, SenderTextInBodystructureCannotSetFlags) {
    // The part's name and file name carry "FLAGS (\Seen \Flagged)", quoted in BODYSTRUCTURE.
    const auto& f = dovecot().at(2);
    auto row = parse_catalog_message(account, "INBOX", 2, f.lines, f.header, "");
    EXPECT_FALSE(row.is_read);
    EXPECT_FALSE(row.is_flagged);
    EXPECT_FALSE(row.has_attachments);
    // reference_ids keeps brackets and spacing. The thread key is the first References entry,
    // stripped of its brackets.
    EXPECT_EQ(row.reference_ids, "<root@example.com> <m1@example.com>");
    EXPECT_EQ(row.in_reply_to, "<m1@example.com>");
    EXPECT_EQ(row.thread_id, "root@example.com");
    EXPECT_EQ(row.classification_signals, "Reply thread header present");
    EXPECT_EQ(row.unsubscribe_kind, std::nullopt);
}

TEST(CatalogRow, InternalDateStandsInForAMissingDate) {
    const auto& f = dovecot().at(3);
    // The mailbox "Sent::Work" shows up in the id as "Sent__Work", with "::" replaced by "__".
    auto row = parse_catalog_message(account, "Sent::Work", 3, f.lines, f.header, "");
    EXPECT_EQ(row.received_at, utc(2026, 12, 14, 9, 31, 14));
    EXPECT_EQ(row.id, "6f1c2b1e-9d4a-4c55-8a0e-1f2d3c4b5a69:Sent__Work:3");
    // With no thread source taken from the headers, the thread key falls back to the row's own id.
    EXPECT_EQ(row.thread_id, row.id);
    EXPECT_EQ(row.classification_signals, "Automatically replied message header");
    EXPECT_TRUE(row.is_read);
}

// The header-only parse still fills subject, flags, Message-ID and time. It leaves unsubscribe,
// attachments and snippet empty and keys the thread by the row id.
TEST(HeaderRow, LeavesOutUnsubscribeAttachmentsAndThread) {
    const auto& f = dovecot().at(1);
    auto row = parse_header_message(account, "INBOX", 1, f.lines, f.header);
    EXPECT_EQ(row.subject, "Weekly café");
    EXPECT_FALSE(row.has_attachments);
    EXPECT_EQ(row.unsubscribe_kind, std::nullopt);
    EXPECT_EQ(row.unsubscribe_url, std::nullopt);
    EXPECT_EQ(row.snippet, "");
    EXPECT_EQ(row.thread_id, row.id);
    EXPECT_EQ(row.message_id, "<m1@example.com>");
    EXPECT_TRUE(row.is_read);
    EXPECT_TRUE(row.is_flagged);
    EXPECT_EQ(row.content_state, "headers_only");
    EXPECT_EQ(row.received_at, utc(1996, 7, 17, 2, 44, 25));
}

// Cases in order: an ftp URL is passed over for the mailto that follows it. HTTPS in capitals
// becomes lowercase scheme and host, with port 443 dropped, as kind "web". A second header is
// searched when the first yields nothing. A javascript URL and an unbracketed URL give nothing.
TEST(CatalogRow, UnsubscribeTakesTheFirstUsableUrlAcrossHeaders) {
    struct Case {
        std::string headers;
        std::optional<std::string> kind;
        std::optional<std::string> url;
    } cases[] = {
        {"List-Unsubscribe: <ftp://x.example/u>, <mailto:u@x.example>\r\n", "mailto", "mailto:u@x.example"},
        {"List-Unsubscribe: <HTTPS://X.example:443/u?a=1>, <mailto:u@x.example>\r\n", "web", "https://x.example/u?a=1"},
        {"List-Unsubscribe: <ftp://x.example/u>\r\nList-Unsubscribe: <http://y.example/>\r\n", "web",
         "http://y.example/"},
        {"List-Unsubscribe: <javascript:alert(1)>\r\n", std::nullopt, std::nullopt},
        {"List-Unsubscribe: https://x.example/unbracketed\r\n", std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        // The Date header is required; without it the parse throws (see FailuresOfOneMessage).
        std::string header = "Date: Tue, 16 Jul 1996 19:44:25 -0700\r\n" + c.headers + "\r\n";
        auto row = parse_catalog_message(account, "INBOX", 5, fetch_line("FLAGS ()"), header, "");
        EXPECT_EQ(row.unsubscribe_kind, c.kind) << c.headers;
        EXPECT_EQ(row.unsubscribe_url, c.url) << c.headers;
    }
}

// The word is looked for in the structure's own values only: a Gmail label or a quoted name elsewhere in
// the response says nothing about attachments.
TEST(CatalogRow, TheAttachmentFlagComesFromTheBodyStructureAlone) {
    // A single part with no disposition and no name, so it has no attachment.
    const std::string plain = "BODYSTRUCTURE (\"text\" \"plain\" NIL NIL NIL \"7bit\" 1 1 NIL NIL NIL NIL)";
    struct Case {
        std::string items;
        bool has_attachments;
    } cases[] = {
        {"BODYSTRUCTURE ((\"text\" \"plain\" NIL NIL NIL \"7bit\" 1 1 NIL (\"ATTACHMENT\" NIL) NIL NIL) \"mixed\" NIL "
         "NIL NIL NIL)",
         true},
        {"BODYSTRUCTURE ((\"application\" \"pdf\" (\"name\" \"My-Attachment.pdf\") NIL NIL \"base64\" 10 NIL NIL NIL "
         "NIL) \"mixed\" NIL NIL NIL NIL)",
         true},
        {plain, false},
        {"X-GM-LABELS (\"Attachments\" \\Inbox) " + plain, false},
        {"FLAGS (attachment) " + plain, false},
    };
    std::string header = "Date: Tue, 16 Jul 1996 19:44:25 -0700\r\n\r\n";
    for (const auto& c : cases) {
        auto row = parse_catalog_message(account, "INBOX", 5, fetch_line(c.items), header, "");
        EXPECT_EQ(row.has_attachments, c.has_attachments) << c.items;
    }
}

// The encoded word decodes to text with no address. The parse then reports no display name and
// keeps the decoded text as the address.
TEST(CatalogRow, UnreadableFromKeepsItsText) {
    std::string header = "Date: Tue, 16 Jul 1996 19:44:25 -0700\r\nFrom: =?utf-8?q?Just_a_name?=\r\n\r\n";
    auto row = parse_catalog_message(account, "INBOX", 5, fetch_line("FLAGS ()"), header, "");
    EXPECT_EQ(row.from_name, std::nullopt);
    EXPECT_EQ(row.from_address, "Just a name");
}

// The stored key is the one the account's thread rebuild gives a row that joins no other.
TEST(CatalogRow, ThreadFallsBackThroughInReplyToAndMessageId) {
    struct Case {
        std::string headers;
        std::string thread;
    } cases[] = {
        {"References: <r1@x> <r2@x>\r\nIn-Reply-To: <other@x>\r\nMessage-ID: <me@x>\r\n", "r1@x"},
        {"In-Reply-To: <p1@x> <p2@x>\r\nMessage-ID: <me@x>\r\n", "p1@x"},
        {"References: no-brackets\r\nMessage-ID: <me@x>\r\n", "me@x"},
        {"In-Reply-To: <P1@X>\r\nMessage-ID: <me@x>\r\n", "p1@x"},
        {"Message-ID: <Me@Example.COM>\r\n", "me@example.com"},
    };
    for (const auto& c : cases) {
        std::string header = "Date: Tue, 16 Jul 1996 19:44:25 -0700\r\n" + c.headers + "\r\n";
        auto row = parse_catalog_message(account, "INBOX", 5, fetch_line("FLAGS ()"), header, "");
        EXPECT_EQ(row.thread_id, c.thread) << c.headers;
    }
}

TEST(CatalogRow, FailuresOfOneMessage) {
    auto lines = fetch_line("FLAGS ()");
    // Neither a Date header nor INTERNALDATE is available here, so the catalog parse must throw.
    EXPECT_EQ(error_of([&] { parse_catalog_message(account, "INBOX", 1, lines, "Subject: x\r\n\r\n", ""); }),
              "message has no valid Date header and the IMAP server omitted a valid INTERNALDATE");
    EXPECT_EQ(error_of([&] { parse_header_message(account, "INBOX", 1, lines, "not a header block"); }),
              "message parser could not find RFC 5322 headers");
    // 2 << 20 is 2,097,152 bytes of subject, over the header size limit, which raises
    // mime_headers_too_large.
    std::string big = "Subject: " + std::string(2 << 20, 'x') + "\r\n\r\n";
    EXPECT_EQ(error_of([&] { parse_catalog_message(account, "INBOX", 1, lines, big, ""); }), "mime_headers_too_large");
}

// The first valid Date wins: 02:44:25 -0700 gives 09:44:25 UTC. A bad Date falls back to the first
// valid INTERNALDATE. " 7-jul-1996 02:44:25 +0130" gives 01:14:25 UTC. A Date in year 9999 is
// passed over for INTERNALDATE. Having neither throws.
TEST(MessageReceivedAt, DateHeadersAndInternalDate) {
    struct Case {
        std::string headers;
        std::vector<std::string> lines;
        std::optional<Timestamp> expected;
    } cases[] = {
        {"Date: not a date\r\nDate: Wed, 17 Jul 1996 02:44:25 -0700\r\n", {}, utc(1996, 7, 17, 9, 44, 25)},
        {"Date: not a date\r\n", {"* 1 FETCH (INTERNALDATE \"17-Jul-1996 02:44:25 -0700\")\r\n"},
         utc(1996, 7, 17, 9, 44, 25)},
        {"Subject: none\r\n",
         {"* 1 FETCH (INTERNALDATE \"garbage\")\r\n", "* 1 FETCH (INTERNALDATE \" 7-jul-1996 02:44:25 +0130\")\r\n"},
         utc(1996, 7, 7, 1, 14, 25)},
        {"Date: Fri, 1 Jan 9999 00:00:00 +0000\r\n", {"* 1 FETCH (INTERNALDATE \"01-Feb-2024 10:00:00 +0000\")\r\n"},
         utc(2024, 2, 1, 10, 0, 0)},
        {"Subject: none\r\n", {"* 1 FETCH (FLAGS ())\r\n"}, std::nullopt},
    };
    for (const auto& c : cases) {
        auto m = parse_header_block(c.headers + "\r\n");
        if (c.expected) {
            EXPECT_EQ(message_received_at(m, c.lines), *c.expected) << c.headers;
        } else {
            EXPECT_EQ(error_of([&] { message_received_at(m, c.lines); }),
                      "message has no valid Date header and the IMAP server omitted a valid INTERNALDATE");
        }
    }
}

// Month names match in any case and the day may be one digit. "+0100" at midnight on 1 Jan 2000
// lands on 31 Dec 1999 at 23:00. Rejected: an impossible day, a wrong month name, a two-digit
// year, a missing zone, hour 24, trailing text, and years 1677 and 9999. Year 1678 is accepted.
TEST(MessageReceivedAt, InternalDateForms) {
    struct Case {
        const char* text;
        std::optional<Timestamp> t;
    } cases[] = {
        {"17-Jul-1996 02:44:25 -0700", utc(1996, 7, 17, 9, 44, 25)},
        {"01-JAN-2000 00:00:00 +0000", utc(2000, 1, 1, 0, 0, 0)},
        {"1-Jan-2000 00:00:00 +0100", utc(1999, 12, 31, 23, 0, 0)},
        {"31-Feb-2000 00:00:00 +0000", std::nullopt},
        {"17-Jly-1996 02:44:25 -0700", std::nullopt},
        {"17-Jul-96 02:44:25 -0700", std::nullopt},
        {"17-Jul-1996 02:44:25", std::nullopt},
        {"17-Jul-1996 24:00:00 +0000", std::nullopt},
        {"17-Jul-1996 02:44:25 -0700 x", std::nullopt},
        {"01-Jan-1678 00:00:00 +0000", utc(1678, 1, 1, 0, 0, 0)},
        {"01-Jan-1677 00:00:00 +0000", std::nullopt},
        {"01-Jan-9999 00:00:00 +0000", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_internal_date(c.text), c.t) << c.text;
}

// Flag names match in any case but as whole words, so "\Seenx" does not count as seen. Quoted
// label or structure text is ignored, even around an escaped quote. FLAGS on the line after a
// literal still count. A later FETCH for the same message replaces the earlier state. No FLAGS at
// all means unread and unflagged.
TEST(FetchFlags, ReadFromTheParsedFlagsList) {
    struct Case {
        std::vector<std::string> lines;
        bool read;
        bool flagged;
    } cases[] = {
        {fetch_line("FLAGS (\\Seen \\Flagged)"), true, true},
        {fetch_line("FLAGS (\\seen)"), true, false},
        {fetch_line("FLAGS (\\FLAGGED $Junk)"), false, true},
        {fetch_line("FLAGS ()"), false, false},
        {fetch_line("FLAGS (\\Seenx \\Recent)"), false, false},
        {fetch_line("X-GM-LABELS (\"\\\\Seen\" \\Important) FLAGS (\\Answered)"), false, false},
        {fetch_line("BODYSTRUCTURE (\"text\" \"plain\" (\"name\" \"FLAGS (\\\\Seen)\") NIL NIL \"7bit\" 1 1) FLAGS ()"),
         false, false},
        {fetch_line("BODYSTRUCTURE (\"text\" \"plain\" (\"name\" \"a\\\"b FLAGS (\\\\Seen)\") NIL NIL \"7bit\" 1 1)"),
         false, false},
        {{"* 1 FETCH (BODY[HEADER] {10}\r\n", " UID 9 FLAGS (\\Seen))\r\n", "D0001 OK done\r\n"}, true, false},
        // An unsolicited update later in the response is the current state.
        {{"* 1 FETCH (UID 9 FLAGS (\\Seen))\r\n", "* 1 FETCH (UID 9 FLAGS (\\Flagged))\r\n"}, false, true},
        {fetch_line("RFC822.SIZE 10"), false, false},
        {{}, false, false},
    };
    for (const auto& c : cases) {
        auto flags = fetch_flags(c.lines);
        // Labels a failing case by its first line, or "(none)" when there are no lines.
        std::string text = c.lines.empty() ? "(none)" : c.lines.front();
        EXPECT_EQ(flags.is_read, c.read) << text;
        EXPECT_EQ(flags.is_flagged, c.flagged) << text;
    }
}

// Signals come one per line in a fixed order. A Precedence of bulk or list has its own signal, and
// any other value gives the generic one. When there are two Precedence headers, the first decides,
// empty or not. An empty In-Reply-To adds nothing. Of the two category labels, Personal is
// reported over Social.
TEST(ClassificationSignals, Table) {
    struct Case {
        std::string headers;
        std::vector<std::string> lines;
        std::string signals;
    } cases[] = {
        {"List-Unsubscribe: <mailto:u@x>\r\nList-Id: <l.x>\r\nPrecedence: Bulk\r\n", {},
         "Mailing-list unsubscribe header present\nMailing-list identifier header present\nBulk-mail precedence header"},
        {"Precedence:  LIST \r\n", {}, "Mailing-list precedence header"},
        {"Precedence: junk\r\n", {}, "Precedence header present"},
        {"Precedence:\r\nPrecedence: bulk\r\n", {}, "Precedence header present"},
        {"Auto-Submitted: no\r\n", {}, "Auto-Submitted header present"},
        {"Auto-Submitted: Auto-Generated\r\n", {}, "Automatically generated message header"},
        {"Auto-Submitted: auto-replied\r\nAuto-Submitted: auto-generated\r\n", {},
         "Automatically replied message header"},
        {"In-Reply-To:\r\n", {}, ""},
        {"In-Reply-To: <a@x>\r\nReply-To: r@x\r\n", {}, "Reply thread header present\nReply-To header present"},
        {"Subject: nothing\r\n", {}, ""},
        {"Subject: labels\r\n", {"* 1 FETCH (X-GM-LABELS (\\Category_Social \\CATEGORY_PERSONAL))\r\n"},
         "Gmail category: Personal"},
        {"Precedence: bulk\r\n", {"* 1 FETCH (X-GM-LABELS (\\category_forums))\r\n"},
         "Bulk-mail precedence header\nGmail category: Forums"},
    };
    for (const auto& c : cases) {
        auto m = parse_header_block(c.headers + "\r\n");
        EXPECT_EQ(classification_signals(m, c.lines), c.signals) << c.headers;
    }
}

// Promotions outranks Updates, and Social outranks Updates. Labels outside the category set give
// no signal.
TEST(GmailCategorySignal, PriorityOrder) {
    struct Case {
        std::string labels;
        std::optional<std::string> line;
    } cases[] = {
        {"\\Category_Updates \\Category_Promotions", "Gmail category: Promotions"},
        {"\\category_social \\category_updates", "Gmail category: Social"},
        {"\\category_updates", "Gmail category: Updates"},
        {"\\Inbox \\Important", std::nullopt},
    };
    for (const auto& c : cases) {
        std::vector<std::string> lines = {"* 1 FETCH (UID 1 X-GM-LABELS (" + c.labels + "))\r\n"};
        EXPECT_EQ(gmail_category_signal(lines), c.line) << c.labels;
    }
}

TEST(CatalogRow, UnlabelledEightBitHeadersBecomeUtf8) {
    // The subject and From name carry bare 8-bit bytes with no charset label. The row must hold
    // them as UTF-8: é and è.
    std::string header = "Date: Tue, 16 Jul 1996 19:44:25 -0700\r\nSubject: caf\xe9 cr\xe8me\r\nFrom: Ren\xe9 <r@example.fr>\r\n\r\n";
    auto row = parse_catalog_message(account, "INBOX", 5, fetch_line("FLAGS ()"), header, "");
    EXPECT_EQ(row.subject, "café crème");
    EXPECT_EQ(row.from_name, "René");
    EXPECT_EQ(row.from_address, "r@example.fr");
}
