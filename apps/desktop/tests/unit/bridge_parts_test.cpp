/*
 * Checks how the desktop bridge gathers a page's request sent in numbered parts, and how it
 * shrinks conversation answers. BridgeParts.add takes one part at a time per transfer, returns the
 * gathered text pieces and long values once the transfer's last part arrives, and throws
 * "malformed bridge request" for a part out of order. restore_long_values then puts the long
 * values back where the page's markers stand in the parsed JSON. On the reply side,
 * pack_reply_conversations replaces a conversation's sourceMessages and latest with 0 where they
 * repeat its messages, and the tests check that this matches to_json_copies_once and
 * reply_envelope_text.
 */
#include "shell/bridge_parts.hpp"

#include "pelso/storage/conversation.hpp"
#include "pelso/storage/search.hpp"
#include "pelso/support/error.hpp"
#include "pelso/support/json.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <set>

namespace pelso::desktop {
namespace {

// One part as the page sends it: its transfer, its index within that transfer, whether it ends the
// transfer, its text, and the number of the long value it belongs to, or none for a part of the
// JSON text.
struct Part {
    std::uint64_t transfer;
    std::uint64_t index;
    bool last;
    std::string text;
    std::optional<std::uint64_t> value = std::nullopt;
};

// The whole request as one text: its long values in brackets, then its JSON text.
std::string joined(const BridgeRequestText& request) {
    // Long values "ABCD" and "x" with pieces "{\"a\":" and "1}" give "[ABCD][x]{\"a\":1}", so one
    // string compares both the values and the text.
    std::string whole;
    for (const auto& v : request.long_values) whole += "[" + v + "]";
    for (const auto& piece : request.pieces) whole += piece;
    return whole;
}

// Feeds the parts in order; answers the whole requests made (joined) and "refused" for each refused part.
std::vector<std::string> feed(BridgeParts& parts, const std::vector<Part>& sequence) {
    // Parts that neither complete a request nor fail add nothing, so each expected list has one
    // entry per completed request or refused part.
    std::vector<std::string> out;
    for (const Part& p : sequence) {
        try {
            // add gets the part's fields with the text's byte count before the text itself; here
            // the count is the real one.
            if (auto request = parts.add({p.transfer, p.index, p.last, p.value, p.text.size(), p.text}))
                out.push_back(joined(*request));
        } catch (const Error& e) {
            // Any refusal with another message fails the test, since every malformed part must
            // carry this one message.
            EXPECT_EQ(e.message(), "malformed bridge request");
            out.push_back("refused");
        }
    }
    return out;
}

TEST(BridgeParts, GathersEachTransferInOrderAndRefusesPartsOutOfOrder) {
    struct Case {
        const char* name;
        std::vector<Part> sequence;
        std::vector<std::string> made;
    } cases[] = {
        {"one part", {{1, 0, true, "{}"}}, {"{}"}},
        {"three parts", {{1, 0, false, "{\"a\""}, {1, 1, false, ":"}, {1, 2, true, "1}"}}, {"{\"a\":1}"}},
        {"two transfers interleaved", {{1, 0, false, "ab"}, {2, 0, false, "xy"}, {2, 1, true, "z"}, {1, 1, true, "c"}},
         {"xyz", "abc"}},
        {"part 0 again starts afresh (a reloaded page)", {{1, 0, false, "old"}, {1, 0, false, "ne"}, {1, 1, true, "w"}},
         {"new"}},
        {"a part skipped", {{1, 0, false, "a"}, {1, 2, true, "c"}, {1, 1, true, "b"}}, {"refused", "refused"}},
        {"a part repeated", {{1, 0, false, "a"}, {1, 1, false, "b"}, {1, 1, true, "b"}}, {"refused"}},
        {"no first part", {{4, 1, true, "b"}}, {"refused"}},
        {"the same number used again after the last part", {{1, 0, true, "a"}, {1, 1, true, "b"}, {1, 0, true, "c"}},
         {"a", "refused", "c"}},
        {"long values in parts, then the text",
         {{1, 0, false, "AB", 0}, {1, 1, false, "CD", 0}, {1, 2, false, "x", 1}, {1, 3, false, "{\"a\":", std::nullopt},
          {1, 4, true, "1}"}},
         {"[ABCD][x]{\"a\":1}"}},
        {"an empty long value", {{1, 0, false, "", 0}, {1, 1, true, "{}"}}, {"[]{}"}},
        {"a value that skips a number", {{1, 0, false, "A", 0}, {1, 1, false, "B", 2}}, {"refused"}},
        {"a value's parts apart", {{1, 0, false, "A", 0}, {1, 1, false, "B", 1}, {1, 2, false, "C", 0}}, {"refused"}},
        {"a value after the text", {{1, 0, false, "A", 0}, {1, 1, false, "{", std::nullopt}, {1, 2, false, "B", 1}},
         {"refused"}},
        {"a value that ends the transfer", {{1, 0, false, "A", 0}, {1, 1, true, "B", 0}}, {"refused"}},
        {"a value that does not start at 0", {{1, 0, false, "A", 1}}, {"refused"}},
        {"values of two transfers interleaved",
         {{1, 0, false, "A", 0}, {2, 0, false, "X", 0}, {1, 1, true, "1"}, {2, 1, false, "Y", 1}, {2, 2, true, "2"}},
         {"[A]1", "[X][Y]2"}},
    };
    // A fresh BridgeParts per case, and no open transfer after it: in "a part skipped" part 1 is
    // refused after part 2 was, which shows a refusal drops what the transfer had gathered.
    for (const auto& c : cases) {
        BridgeParts parts;
        EXPECT_EQ(feed(parts, c.sequence), c.made) << c.name;
        EXPECT_EQ(parts.open_transfers(), 0u) << c.name;
    }
}

// The pieces gathered parse into the value of the whole text.
TEST(BridgeParts, PiecesParseAsTheWholeText) {
    const std::string text = R"({"id":3,"cmd":"send_message","args":{"draft":{"subject":"caf\u00e9 ☕","n":[1,2]}}})";
    BridgeParts parts;
    std::optional<BridgeRequestText> request;
    // A part is the last when at + 7 reaches the end, so a text of n bytes goes in ceil(n / 7)
    // parts, all of them JSON text.
    for (std::size_t at = 0, index = 0; at < text.size(); at += 7, ++index)
        request = parts.add({9, index, at + 7 >= text.size(), std::nullopt, 0, std::string_view(text).substr(at, 7)});
    ASSERT_TRUE(request);
    EXPECT_EQ(json::parse_strict_pieces(std::move(request->pieces)), json::parse_strict(text));
}

// What the page's interface and relay do to a request (pageScript: placeLong; the relay: post), here on
// UTF-8 text: string values of at least `long_size` bytes go beside the text, in parts of `part_size`,
// and the page's own strings that start with U+0000 get another in front.
std::vector<Part> as_page_sends(const json::Json& request, std::size_t long_size, std::size_t part_size) {
    // Works on a copy of the request with an explicit stack of pointers into it, replacing strings
    // in place.
    std::vector<std::string> long_values;
    json::Json placed = request;
    std::vector<json::Json*> pending{&placed};
    while (!pending.empty()) {
        json::Json* v = pending.back();
        pending.pop_back();
        // Only the items of objects and arrays are visited, so keys are never moved out or
        // escaped, matching the rule that keys are never markers.
        if (v->is_structured()) {
            for (auto& item : *v) pending.push_back(&item);
        } else if (v->is_string()) {
            std::string& s = v->get_ref<std::string&>();
            // A string of long_size bytes or more moves out and becomes U+0000 followed by its
            // index in decimal, so the third long value becomes "\0" "2".
            if (s.size() >= long_size) {
                long_values.push_back(std::move(s));
                s = std::string(1, '\0') + std::to_string(long_values.size() - 1);
            } else if (!s.empty() && s[0] == '\0') {
                s.insert(0, 1, '\0');
            }
        }
    }
    std::vector<Part> sent;
    // Cuts text into pieces of part_size, numbering each by the count sent so far, so indices run
    // on across values and text. Only the JSON text's final piece ends the transfer, and an empty
    // text still goes as one empty part, since end equals 0 on the first pass.
    auto send = [&](const std::string& text, std::optional<std::uint64_t> value) {
        for (std::size_t at = 0;;) {
            const std::size_t end = std::min(at + part_size, text.size());
            sent.push_back({5, sent.size(), !value && end == text.size(), text.substr(at, end - at), value});
            if (end == text.size()) return;
            at = end;
        }
    };
    // Values go first in number order and the text after them, the order BridgeParts requires ("a
    // value after the text" is refused).
    for (std::size_t i = 0; i < long_values.size(); ++i) send(long_values[i], i);
    send(json::dump(placed), std::nullopt);
    return sent;
}

TEST(BridgeParts, LongValuesTravelBesideTheTextAndComeBackInPlace) {
    // Long values: attachments' base64, a text with U+0000 and non-ASCII in it, one that starts with U+0000;
    // short ones that start with U+0000 or look like a placed value.
    std::string base64;
    // Each pass adds 12 bytes, so the loop stops at exactly 300000, well over the 65536 the test
    // uses as long.
    for (int i = 0; base64.size() < 300000; ++i) base64 += "QUJD" "ZGVm" + std::to_string(i % 10) + "A==";
    std::string body = "caf\xc3\xa9 \xe2\x98\x95 ";
    while (body.size() < 100000) body += std::string("line\0with nul ", 14) + "\xf0\x9f\x98\x80";
    // A long value that itself begins with U+0000 and "0": it travels beside the text, so it must
    // come back unescaped.
    const std::string nul_first = std::string(1, '\0') + "0" + std::string(70000, 'x');
    json::Json request = json::Json::object();
    request["id"] = 12;
    request["cmd"] = "send_message";
    json::Json draft = json::Json::object();
    // Short and shaped like the marker of value 0, so the page escapes it; restoring must not put
    // a long value here.
    draft["subject"] = std::string(1, '\0') + "0";
    draft["body_text"] = body;
    draft["body_html"] = nul_first;
    // Two NULs, and in "to" a lone NUL and an empty string, check the escaping at its edges.
    draft["cc"] = std::string(2, '\0');
    draft["to"] = json::Json::array({"a@example.org", std::string(1, '\0'), ""});
    draft["attachments"] = json::Json::array();
    // The two base64 texts, the body and nul_first are the four long values expected below; "AAAA"
    // is short and stays in the text.
    for (const auto& content : {base64, base64.substr(4), std::string("AAAA")})
        draft["attachments"].push_back({{"filename", "f.bin"}, {"mime_type", "application/octet-stream"},
                                        {"content_base64", content}});
    request["args"] = {{"draft", draft}};

    // 8192 cuts each long value into many parts; 1 MiB sends each in a single part.
    for (std::size_t part_size : {std::size_t{8192}, std::size_t{1} << 20}) {
        const auto sent = as_page_sends(request, 65536, part_size);
        BridgeParts parts;
        std::optional<BridgeRequestText> whole;
        for (const Part& p : sent) {
            // No request may be completed before the final part.
            ASSERT_FALSE(whole) << part_size;
            whole = parts.add({p.transfer, p.index, p.last, p.value, 0, p.text});
        }
        ASSERT_TRUE(whole) << part_size;
        EXPECT_EQ(whole->long_values.size(), 4u);
        json::Json back = json::parse_strict_pieces(std::move(whole->pieces));
        restore_long_values(back, std::move(whole->long_values));
        EXPECT_EQ(json::dump(back), json::dump(request)) << part_size;
    }
}

// Each case is what a request may hold after parsing; restore must return the expected value or
// throw.
TEST(BridgeParts, RestoringRefusesWhatThePageNeverWrites) {
    const std::string nul(1, '\0');
    struct Case {
        const char* name;
        json::Json request;
        std::vector<std::string> long_values;
        std::optional<json::Json> restored;  // none: refused
    } cases[] = {
        {"nothing placed", {{"a", "x"}, {"b", {1, "y"}}}, {}, json::Json{{"a", "x"}, {"b", {1, "y"}}}},
        {"a placed value in an array", {{"a", {nul + "0", "x"}}}, {"long"}, json::Json{{"a", {"long", "x"}}}},
        {"values in any order", {{"a", nul + "1"}, {"b", nul + "0"}}, {"zero", "one"},
         json::Json{{"a", "one"}, {"b", "zero"}}},
        {"the page's own U+0000 strings", {{"a", nul + nul}, {"b", nul + nul + "0"}}, {},
         json::Json{{"a", nul}, {"b", nul + "0"}}},
        {"a value placed alone", nul + "0", {"v"}, json::Json("v")},
        {"a number with no value", {{"a", nul + "1"}}, {"v"}, std::nullopt},
        {"a value used twice", {{"a", nul + "0"}, {"b", nul + "0"}}, {"v"}, std::nullopt},
        {"a value not used", {{"a", "x"}}, {"v"}, std::nullopt},
        {"U+0000 alone", {{"a", nul}}, {}, std::nullopt},
        {"U+0000 and not a number", {{"a", nul + "x"}}, {"v"}, std::nullopt},
        {"a number with a leading zero", {{"a", nul + "00"}}, {"v"}, std::nullopt},
        {"a signed number", {{"a", nul + "+0"}}, {"v"}, std::nullopt},
        {"a number with more after it", {{"a", nul + "0 "}}, {"v"}, std::nullopt},
        // Keys are the page's own names, never markers.
        {"a key that is a marker", {{nul + "0", 1}}, {}, std::nullopt},
        {"a key that is a marker of a sent value", {{nul + "0", 1}}, {"v"}, std::nullopt},
        {"a nested key that is a marker", json::Json{{"a", json::Json::array({json::Json{{"b", json::Json{{nul + "0", "x"}}}}})}}, {}, std::nullopt},
        {"a key that is the page's escaped U+0000", {{nul + nul + "k", 1}}, {}, std::nullopt},
        {"a key of U+0000 alone", {{nul, 1}}, {}, std::nullopt},
        {"U+0000 inside a key", {{"k" + nul, 1}}, {}, json::Json{{"k" + nul, 1}}},
    };
    // A case expecting a refusal that does not throw fails at ASSERT_TRUE, and one expecting a
    // value that throws fails in the catch.
    for (auto& c : cases) {
        json::Json request = c.request;
        try {
            restore_long_values(request, c.long_values);
            ASSERT_TRUE(c.restored) << c.name << ": restored as " << json::dump(request);
            EXPECT_EQ(json::dump(request), json::dump(*c.restored)) << c.name;
        } catch (const Error& e) {
            EXPECT_FALSE(c.restored) << c.name << ": " << e.message();
            EXPECT_EQ(e.message(), "malformed bridge request") << c.name;
        }
    }
}

}  // namespace
}  // namespace pelso::desktop

namespace pelso::desktop {
namespace {

// A message summary that differs between calls only in its id and mailbox.
json::Json summary(const std::string& id, const std::string& mailbox) {
    return json::parse_strict(R"({"id":")" + id + R"(","account_id":"a","mailbox":")" + mailbox +
                       R"(","uid":7,"subject":"Plans","to_addresses":[{"name":"Ann","address":"ann@example.org"}],"is_read":false})");
}

// A conversation in the JSON shape the packer reads, with messageCount taken from the messages
// given.
json::Json conversation(std::vector<json::Json> messages, std::vector<json::Json> sources, json::Json latest) {
    json::Json c = json::Json::object();
    c["id"] = "a:t";
    c["accountId"] = "a";
    c["threadId"] = "t";
    c["messages"] = messages;
    c["sourceMessages"] = sources;
    c["latest"] = latest;
    c["messageCount"] = messages.size();
    c["unread"] = true;
    c["hasAttachments"] = false;
    c["participants"] = json::Json::array({"Ann"});
    return c;
}

TEST(PackReplyConversations, SendsEachConversationsCopiesOnceAndLeavesEverythingElse) {
    const auto m1 = summary("m1", "INBOX"), m2 = summary("m2", "INBOX"), m2_sent = summary("m2s", "Sent");
    // Sources equal to the messages and a latest equal to the last message, so both can go as 0.
    const auto plain = conversation({m1, m2}, {m1, m2}, m2);
    // Copies removed from the messages: the sources differ and are sent whole.
    const auto with_copy = conversation({m1, m2}, {m1, m2, m2_sent}, m2);
    auto odd = conversation({m1, m2}, {m1, m2}, m1);  // a latest other than the last message stays as it is

    json::Json page = json::Json::object();
    page["conversations"] = json::Json::array({plain, with_copy});
    page["nextCursor"] = nullptr;
    json::Json packed_page = page;
    // The return value says whether anything was packed.
    ASSERT_TRUE(pack_reply_conversations(packed_page));
    const auto& c = packed_page["conversations"];
    EXPECT_EQ(c[0]["sourceMessages"], 0);
    EXPECT_EQ(c[0]["latest"], 0);
    EXPECT_EQ(c[1]["sourceMessages"], with_copy["sourceMessages"]);
    EXPECT_EQ(c[1]["latest"], 0);
    // Everything else as it was, keys in their order.
    for (int i = 0; i < 2; ++i) {
        json::Json back = page["conversations"][i];
        back["latest"] = c[i]["latest"];
        back["sourceMessages"] = c[i]["sourceMessages"];
        EXPECT_EQ(json::dump(back), json::dump(c[i]));
    }
    EXPECT_TRUE(packed_page["nextCursor"].is_null());

    // Inside smart-inbox sections, and a conversation on its own.
    json::Json sections = json::parse_strict(R"({"sections":[{"id":"people","conversations":[]},{"id":"seen","conversations":[]}]})");
    sections["sections"][1]["conversations"].push_back(plain);
    ASSERT_TRUE(pack_reply_conversations(sections));
    EXPECT_EQ(sections["sections"][1]["conversations"][0]["sourceMessages"], 0);
    json::Json alone = plain;
    ASSERT_TRUE(pack_reply_conversations(alone));
    EXPECT_EQ(alone["latest"], 0);

    json::Json odd_packed = odd;
    ASSERT_TRUE(pack_reply_conversations(odd_packed));
    EXPECT_EQ(odd_packed["latest"], m1);
    EXPECT_EQ(odd_packed["sourceMessages"], 0);

    // Answers with no conversation in them go unchanged.
    for (const char* text : {R"([{"id":"acc","email":"me@example.org"}])", R"({"messages":[1],"latest":{}})",
                             R"({"body_text":"hi","attachments":[]})", "null", "\"text\"", "[]"}) {
        json::Json v = json::parse_strict(text);
        EXPECT_FALSE(pack_reply_conversations(v)) << text;
        EXPECT_EQ(v, json::parse_strict(text)) << text;
    }
}

TEST(ReplyEnvelopeText, SaysWhetherConversationsWerePackedAndPacksOnlySuccess) {
    const auto m1 = summary("m1", "INBOX");
    json::Json page = json::Json::object();
    page["conversations"] = json::Json::array({conversation({m1}, {m1}, m1)});
    json::Json value = page;
    // The value is packed in place: afterwards the caller's value equals what went into the reply.
    json::Json reply = json::parse_strict(reply_envelope_text(42, true, value));
    EXPECT_EQ(reply["id"], 42);
    EXPECT_EQ(reply["ok"], true);
    EXPECT_EQ(reply["packed"], true);
    EXPECT_EQ(reply["value"], value) << "the caller's value is the packed one it sent";
    EXPECT_EQ(reply["value"]["conversations"][0]["latest"], 0);

    // A failure's value and an answer with nothing to pack go as they are, without "packed".
    for (bool ok : {false, true}) {
        json::Json same = ok ? json::parse_strict(R"({"body_text":"hi \"there\"","n":[1,2]})") : page;
        const json::Json before = same;
        json::Json r = json::parse_strict(reply_envelope_text(7, ok, same));
        EXPECT_EQ(r["ok"], ok);
        EXPECT_FALSE(r.contains("packed"));
        EXPECT_EQ(r["value"], before);
    }
}

}  // namespace
}  // namespace pelso::desktop

namespace pelso::desktop {
namespace {

// A fixed message row; the fields not set stay at their defaults, which the changes below move one
// by one.
MailSummary row(const std::string& id, Timestamp at) {
    MailSummary m;
    m.id = id;
    m.account_id = "a";
    m.mailbox = "INBOX";
    m.uid = 7;
    m.message_id = "<" + id + "@example.org>";
    m.thread_id = "t";
    m.subject = "Plans";
    m.from_name = "Ann";
    m.from_address = "ann@example.org";
    m.received_at = at;
    m.snippet = "See you";
    m.content_state = "complete";
    m.category = "people";
    m.classification_confidence = 0.5;
    return m;
}

// A conversation written with its copies once by its command is what the bridge makes of it written whole:
// the same text and the same answer whether anything was left out, for a latest and a source copy that
// differ from the messages in each member the JSON has, or only in what it never shows.
TEST(PackReplyConversations, ACommandsCopiesOnceAreWhatTheBridgeMakesOfTheWholeConversation) {
    const Timestamp t0 = Timestamp{} + std::chrono::hours(24 * 20000);
    // shown says whether the changed member appears in the message's JSON; unshown changes must
    // still let the copies be left out.
    struct Change {
        const char* name;
        bool shown;  // whether the JSON shows it
        std::function<void(MailSummary&)> make;
    };
    const std::vector<Change> changes = {
        {"nothing", false, [](MailSummary&) {}},
        {"id", true, [](MailSummary& m) { m.id += "x"; }},
        {"account_id", true, [](MailSummary& m) { m.account_id = "b"; }},
        {"mailbox", true, [](MailSummary& m) { m.mailbox = "Sent"; }},
        {"uid", true, [](MailSummary& m) { m.uid = 8; }},
        {"message_id absent", true, [](MailSummary& m) { m.message_id.reset(); }},
        {"in_reply_to", true, [](MailSummary& m) { m.in_reply_to = "<r@example.org>"; }},
        {"reference_ids", true, [](MailSummary& m) { m.reference_ids = ""; }},
        {"thread_id", true, [](MailSummary& m) { m.thread_id = "u"; }},
        {"subject", true, [](MailSummary& m) { m.subject = "Plans!"; }},
        {"from_name empty, not absent", true, [](MailSummary& m) { m.from_name = ""; }},
        {"from_address", true, [](MailSummary& m) { m.from_address = "bob@example.org"; }},
        {"to_addresses", true, [](MailSummary& m) { m.to_addresses = "me@example.org"; }},
        {"cc_addresses", true, [](MailSummary& m) { m.cc_addresses = "cc@example.org"; }},
        {"bcc_addresses", true, [](MailSummary& m) { m.bcc_addresses = "bcc@example.org"; }},
        {"reply_to_addresses", true, [](MailSummary& m) { m.reply_to_addresses = "r@example.org"; }},
        {"received_at by a nanosecond", true, [](MailSummary& m) { m.received_at += std::chrono::nanoseconds(1); }},
        {"snippet", true, [](MailSummary& m) { m.snippet = "See you soon"; }},
        {"body_text", true, [](MailSummary& m) { m.body_text = "Body"; }},
        {"body_html", true, [](MailSummary& m) { m.body_html = "<p>Body</p>"; }},
        {"content_state", true, [](MailSummary& m) { m.content_state = "headers_only"; }},
        {"unsubscribe_kind", true, [](MailSummary& m) { m.unsubscribe_kind = "mailto"; }},
        {"is_read", true, [](MailSummary& m) { m.is_read = true; }},
        {"is_flagged", true, [](MailSummary& m) { m.is_flagged = true; }},
        {"has_attachments", true, [](MailSummary& m) { m.has_attachments = true; }},
        {"category absent", true, [](MailSummary& m) { m.category.reset(); }},
        {"classification_confidence", true, [](MailSummary& m) { m.classification_confidence = 0.75; }},
        {"classification_confidence absent", true, [](MailSummary& m) { m.classification_confidence.reset(); }},
        {"classification_source", true, [](MailSummary& m) { m.classification_source = "model"; }},
        {"classification_signals", true, [](MailSummary& m) { m.classification_signals = "s"; }},
        {"unsubscribe_url only", false, [](MailSummary& m) { m.unsubscribe_url = "https://example.org/u"; }},
        {"attachments only", false, [](MailSummary& m) { m.attachments.resize(1); }},
    };
    const MailSummary first = row("m1", t0), last = row("m2", t0 + std::chrono::minutes(5));
    // Every member a message's JSON has is changed above (a member it gains must be compared by same_json).
    std::set<std::string> changed, written;
    // A change's name up to its first space is the member's name, and the set must equal the keys
    // to_json writes, so a new member with no change here fails.
    for (const Change& change : changes)
        if (change.shown) changed.insert(std::string(change.name).substr(0, std::string(change.name).find(' ')));
    const json::Json first_json = to_json(first);
    for (auto it = first_json.begin(); it != first_json.end(); ++it) written.insert(it.key());
    ASSERT_EQ(changed, written);
    for (const Change& change : changes) {
        // The change made to the latest (0), to the last source (1), to both (2), to an extra source (3).
        for (int shape = 0; shape < 4; ++shape) {
            const std::string where = std::string(change.name) + ", shape " + std::to_string(shape);
            MailConversation c;
            c.id = "a:t";
            c.account_id = "a";
            c.thread_id = "t";
            c.messages = {first, last};
            c.source_messages = c.messages;
            c.latest = last;
            // Only shape 2 with a shown change makes both latest and sources differ from the
            // messages, so that is the one case where nothing is packed.
            if (shape == 0 || shape == 2) change.make(c.latest);
            if (shape == 1 || shape == 2) change.make(c.source_messages.back());
            if (shape == 3) {
                c.source_messages.push_back(last);
                change.make(c.source_messages.back());
            }
            c.message_count = 2;
            c.participants = {"Ann"};
            MailConversationPage page;
            // A second conversation with no messages must come through unchanged beside the first.
            page.conversations = {c, MailConversation{}};
            page.conversations[1].id = "a:empty";  // no messages: nothing to leave out

            // to_json then packing must give the same text as to_json_copies_once, and packing
            // that text again must report the same result and change nothing.
            json::Json whole = to_json(MailConversationPage(page));
            const bool packed_whole = pack_reply_conversations(whole);
            EXPECT_EQ(packed_whole, shape != 2 || !change.shown) << where;
            json::Json once = to_json_copies_once(MailConversationPage(page));
            const std::string once_written = json::dump(once);
            EXPECT_EQ(json::dump(whole), once_written) << where;
            EXPECT_EQ(pack_reply_conversations(once), packed_whole) << where;
            EXPECT_EQ(json::dump(once), once_written) << where << ": changed by the bridge";

            // A section of the smart inbox and a conversation on its own, the same way.
            SmartInboxSectionPage section{"people", page.conversations, std::nullopt};
            json::Json section_whole = to_json(SmartInboxSectionPage(section));
            pack_reply_conversations(section_whole);
            EXPECT_EQ(json::dump(section_whole), json::dump(to_json_copies_once(std::move(section)))) << where;
            json::Json alone = to_json(c);
            pack_reply_conversations(alone);
            EXPECT_EQ(json::dump(alone), json::dump(to_json_copies_once(MailConversation(c)))) << where;
        }
    }
}

// Conversations already written with their copies once count as packed and stay as they are; a value that
// only looks like one is not taken for one.
TEST(PackReplyConversations, ConversationsWrittenWithTheirCopiesOnceCountAsPacked) {
    // Builds a conversation whose sourceMessages and latest are set directly, so they can be 0, a
    // text or a message.
    const auto m1 = summary("m1", "INBOX");
    auto with = [&](std::vector<json::Json> messages, json::Json sources, json::Json latest) {
        json::Json c = conversation(std::move(messages), {}, std::move(latest));
        c["sourceMessages"] = std::move(sources);
        return c;
    };
    struct Case {
        const char* name;
        json::Json value;
        bool packed;
    };
    // A 0 in either member counts as packed; with no messages, or with a text "0", nothing does.
    const std::vector<Case> cases = {
        {"both once", with({m1}, 0, 0), true},
        {"latest once", with({m1}, json::Json::array({m1, summary("m1s", "Sent")}), 0), true},
        {"sources once", with({m1}, 0, summary("m0", "INBOX")), true},
        {"no messages", with({}, 0, 0), false},
        {"sources a text", with({m1}, "0", 0), false},
        {"latest a text", with({m1}, 0, "0"), false},
    };
    // Each value must also stay exactly as it was.
    for (const Case& c : cases) {
        json::Json v = c.value;
        EXPECT_EQ(pack_reply_conversations(v), c.packed) << c.name;
        EXPECT_EQ(json::dump(v), json::dump(c.value)) << c.name;
    }
}

}  // namespace
}  // namespace pelso::desktop
