#include "shell/bridge_parts.hpp"

#include "pelso/support/error.hpp"
#include "pelso/support/json.hpp"

#include <gtest/gtest.h>

namespace pelso::desktop {
namespace {

struct Part {
    std::uint64_t transfer;
    std::uint64_t index;
    bool last;
    std::string text;
    std::optional<std::uint64_t> value = std::nullopt;
};

// The whole request as one text: its long values in brackets, then its JSON text.
std::string joined(const BridgeRequestText& request) {
    std::string whole;
    for (const auto& v : request.long_values) whole += "[" + v + "]";
    for (const auto& piece : request.pieces) whole += piece;
    return whole;
}

// Feeds the parts in order; answers the whole requests made (joined) and "refused" for each refused part.
std::vector<std::string> feed(BridgeParts& parts, const std::vector<Part>& sequence) {
    std::vector<std::string> out;
    for (const Part& p : sequence) {
        try {
            if (auto request = parts.add({p.transfer, p.index, p.last, p.value, p.text.size(), p.text}))
                out.push_back(joined(*request));
        } catch (const Error& e) {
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
    for (std::size_t at = 0, index = 0; at < text.size(); at += 7, ++index)
        request = parts.add({9, index, at + 7 >= text.size(), std::nullopt, 0, std::string_view(text).substr(at, 7)});
    ASSERT_TRUE(request);
    EXPECT_EQ(json::parse_strict_pieces(std::move(request->pieces)), json::parse_strict(text));
}

// What the page's interface and relay do to a request (pageScript: placeLong; the relay: post), here on
// UTF-8 text: string values of at least `long_size` bytes go beside the text, in parts of `part_size`,
// and the page's own strings that start with U+0000 get another in front.
std::vector<Part> as_page_sends(const json::Json& request, std::size_t long_size, std::size_t part_size) {
    std::vector<std::string> long_values;
    json::Json placed = request;
    std::vector<json::Json*> pending{&placed};
    while (!pending.empty()) {
        json::Json* v = pending.back();
        pending.pop_back();
        if (v->is_structured()) {
            for (auto& item : *v) pending.push_back(&item);
        } else if (v->is_string()) {
            std::string& s = v->get_ref<std::string&>();
            if (s.size() >= long_size) {
                long_values.push_back(std::move(s));
                s = std::string(1, '\0') + std::to_string(long_values.size() - 1);
            } else if (!s.empty() && s[0] == '\0') {
                s.insert(0, 1, '\0');
            }
        }
    }
    std::vector<Part> sent;
    auto send = [&](const std::string& text, std::optional<std::uint64_t> value) {
        for (std::size_t at = 0;;) {
            const std::size_t end = std::min(at + part_size, text.size());
            sent.push_back({5, sent.size(), !value && end == text.size(), text.substr(at, end - at), value});
            if (end == text.size()) return;
            at = end;
        }
    };
    for (std::size_t i = 0; i < long_values.size(); ++i) send(long_values[i], i);
    send(json::dump(placed), std::nullopt);
    return sent;
}

TEST(BridgeParts, LongValuesTravelBesideTheTextAndComeBackInPlace) {
    // Long values: attachments' base64, a text with U+0000 and non-ASCII in it, one that starts with U+0000;
    // short ones that start with U+0000 or look like a placed value, and keys that do.
    std::string base64;
    for (int i = 0; base64.size() < 300000; ++i) base64 += "QUJD" "ZGVm" + std::to_string(i % 10) + "A==";
    std::string body = "caf\xc3\xa9 \xe2\x98\x95 ";
    while (body.size() < 100000) body += std::string("line\0with nul ", 14) + "\xf0\x9f\x98\x80";
    const std::string nul_first = std::string(1, '\0') + "0" + std::string(70000, 'x');
    json::Json request = json::Json::object();
    request["id"] = 12;
    request["cmd"] = "send_message";
    json::Json draft = json::Json::object();
    draft["subject"] = std::string(1, '\0') + "0";
    draft["body_text"] = body;
    draft["body_html"] = nul_first;
    draft[std::string(1, '\0') + "1"] = std::string(2, '\0');
    draft["to"] = json::Json::array({"a@example.org", std::string(1, '\0'), ""});
    draft["attachments"] = json::Json::array();
    for (const auto& content : {base64, base64.substr(4), std::string("AAAA")})
        draft["attachments"].push_back({{"filename", "f.bin"}, {"mime_type", "application/octet-stream"},
                                        {"content_base64", content}});
    request["args"] = {{"draft", draft}};

    for (std::size_t part_size : {std::size_t{8192}, std::size_t{1} << 20}) {
        const auto sent = as_page_sends(request, 65536, part_size);
        BridgeParts parts;
        std::optional<BridgeRequestText> whole;
        for (const Part& p : sent) {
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
    };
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

json::Json summary(const std::string& id, const std::string& mailbox) {
    return json::parse_strict(R"({"id":")" + id + R"(","account_id":"a","mailbox":")" + mailbox +
                       R"(","uid":7,"subject":"Plans","to_addresses":[{"name":"Ann","address":"ann@example.org"}],"is_read":false})");
}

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
    const auto plain = conversation({m1, m2}, {m1, m2}, m2);
    // Copies removed from the messages: the sources differ and are sent whole.
    const auto with_copy = conversation({m1, m2}, {m1, m2, m2_sent}, m2);
    auto odd = conversation({m1, m2}, {m1, m2}, m1);  // a latest other than the last message stays as it is

    json::Json page = json::Json::object();
    page["conversations"] = json::Json::array({plain, with_copy});
    page["nextCursor"] = nullptr;
    json::Json packed_page = page;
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

}  // namespace
}  // namespace pelso::desktop
