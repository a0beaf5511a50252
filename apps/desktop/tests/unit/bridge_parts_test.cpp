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
};

// Feeds the parts in order; answers the whole texts made (joined) and "refused" for each refused part.
std::vector<std::string> feed(BridgeParts& parts, const std::vector<Part>& sequence) {
    std::vector<std::string> out;
    for (const Part& p : sequence) {
        try {
            if (auto pieces = parts.add(p.transfer, p.index, p.last, p.text)) {
                std::string whole;
                for (const auto& piece : *pieces) whole += piece;
                out.push_back(whole);
            }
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
    std::optional<std::vector<std::string>> pieces;
    for (std::size_t at = 0, index = 0; at < text.size(); at += 7, ++index)
        pieces = parts.add(9, index, at + 7 >= text.size(), text.substr(at, 7));
    ASSERT_TRUE(pieces);
    EXPECT_EQ(json::parse_strict_pieces(std::move(*pieces)), json::parse_strict(text));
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
