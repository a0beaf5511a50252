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
