/*
 * Tests the structural budgets applied to a parsed message: the total bytes in part headers, the
 * number of parts and the depth of multipart nesting. Each failure has a fixed code and no added
 * context. validate_message_budget is first fed hand-built ParsedMessage part lists to probe the
 * exact boundaries. parse_complete_message is then run on generated raw messages to show that the
 * same limits hold end to end. Parts live in one vector and refer to their children and embedded
 * roots by index, so the builders append parts in order and record those indices.
 */
#include "pelso/mail/mime/parser.hpp"
#include "pelso/support/error.hpp"
#include "support/error_of.hpp"

#include <gtest/gtest.h>

#include <string>

using namespace pelso::mime;

namespace {

// The error's text; budget failures carry no context.
std::string error_of(auto&& f) {
    // Runs f and gives back the Error it threw, if any; an empty string means nothing was thrown.
    auto e = pelso::test::thrown_error(f);
    if (!e) return "";
    EXPECT_EQ(e->chain().size(), 1u) << "budget failures carry no context";
    return e->full_message();
}

// A text leaf whose header spans header_bytes and whose body is empty, so only header_bytes counts
// toward the header budget.
ParsedPart leaf(std::uint32_t header_bytes = 0) {
    ParsedPart p;
    p.kind = BodyKind::Text;
    p.header_start = 0;
    p.body_start = header_bytes;
    p.body_end = header_bytes;
    return p;
}

// A root multipart with `children` leaves.
ParsedMessage flat(std::size_t children) {
    ParsedMessage m;
    m.parts.push_back(leaf());
    m.parts[0].kind = BodyKind::Multipart;
    for (std::size_t i = 0; i < children; ++i) {
        // The child's index is the vector size before the push, which is where the leaf is about
        // to go.
        m.parts[0].children.push_back(static_cast<PartIndex>(m.parts.size()));
        m.parts.push_back(leaf());
    }
    return m;
}

// `levels` multiparts each holding the next, the last holding one leaf.
ParsedMessage chain(std::size_t levels) {
    ParsedMessage m;
    for (std::size_t i = 0; i < levels; ++i) {
        m.parts.push_back(leaf());
        m.parts.back().kind = BodyKind::Multipart;
        // Part i points at i + 1, which the next iteration or the final leaf fills.
        m.parts.back().children.push_back(static_cast<PartIndex>(i + 1));
    }
    m.parts.push_back(leaf());
    return m;
}

std::string validation(const ParsedMessage& m) {
    return error_of([&] { validate_message_budget(m); });
}

std::string mime_header(const std::string& type) { return "Content-Type: " + type + "\r\n\r\n"; }

// Opens each level with its own boundary and a delimiter, places one text leaf in the innermost
// level, then closes the boundaries innermost first.
std::string nested_multiparts(int levels) {
    std::string m = "From: a@example.com\r\n";
    for (int i = 0; i < levels; ++i)
        m += mime_header("multipart/mixed; boundary=b" + std::to_string(i)) + "--b" + std::to_string(i) + "\r\n";
    m += mime_header("text/plain") + "leaf\r\n";
    for (int i = levels - 1; i >= 0; --i) m += "--b" + std::to_string(i) + "--\r\n";
    return m;
}

// A multipart with `messages` attached messages and `texts` text parts: 1 + 2 * messages + texts parts.
std::string attached_messages(int messages, int texts) {
    std::string m = "From: a@example.com\r\n" + mime_header("multipart/mixed; boundary=b");
    // Each attached message adds its own part plus the root of its embedded message, which makes
    // two parts per message.
    for (int i = 0; i < messages; ++i) m += "--b\r\n" + mime_header("message/rfc822") + "Subject: s\r\n\r\nx\r\n";
    for (int i = 0; i < texts; ++i) m += "--b\r\n" + mime_header("text/plain") + "t\r\n";
    return m + "--b--\r\n";
}

}  // namespace

// flat(n) has n + 1 parts, so 1000 parts pass and 1001 fail.
TEST(ValidateMessageBudget, PartCountBoundary) {
    EXPECT_EQ(validation(flat(998)), "");
    EXPECT_EQ(validation(flat(999)), "");
    EXPECT_EQ(validation(flat(1000)), "mime_too_many_parts");
}

// chain(n) has n multipart levels above one leaf; 64 levels pass and 65 fail.
TEST(ValidateMessageBudget, NestingBoundary) {
    EXPECT_EQ(validation(chain(63)), "");
    EXPECT_EQ(validation(chain(64)), "");
    EXPECT_EQ(validation(chain(65)), "mime_multipart_nesting_too_deep");
    // A multipart without children still counts its level.
    ParsedMessage empty = chain(64);
    empty.parts.pop_back();
    empty.parts.back().children.clear();
    EXPECT_EQ(validation(empty), "");
    ParsedMessage deeper = chain(65);
    deeper.parts.pop_back();
    deeper.parts.back().children.clear();
    EXPECT_EQ(validation(deeper), "mime_multipart_nesting_too_deep");
}

// Header bytes are summed over all parts, including the embedded message's root. 500,000 + 500,000
// + 48,576 = 1,048,576, which is 1 MiB, passes, and one byte more fails.
TEST(ValidateMessageBudget, HeaderSumBoundaryCountsEmbeddedMessages) {
    auto with_headers = [](std::uint32_t a, std::uint32_t b, std::uint32_t c) {
        ParsedMessage m = flat(1);
        m.parts[0].body_start = a;
        m.parts[1].kind = BodyKind::Message;
        m.parts[1].body_start = b;
        m.parts[1].embedded_root = 2;
        m.parts.push_back(leaf(c));
        return m;
    };
    EXPECT_EQ(validation(with_headers(500'000, 500'000, 48'575)), "");
    EXPECT_EQ(validation(with_headers(500'000, 500'000, 48'576)), "");
    EXPECT_EQ(validation(with_headers(500'000, 500'000, 48'577)), "mime_headers_too_large");
    // A body that starts before its headers counts as no header bytes.
    ParsedMessage odd = flat(1);
    odd.parts[1].header_start = 9;
    odd.parts[1].body_start = 3;
    EXPECT_EQ(validation(odd), "");
}

TEST(ValidateMessageBudget, EmbeddedMessagesAddALevel) {
    // multipart > message > multipart > leaf: nesting 3.
    ParsedMessage m;
    m.parts = {leaf(), leaf(), leaf(), leaf()};
    m.parts[0].kind = BodyKind::Multipart;
    m.parts[0].children = {1};
    m.parts[1].kind = BodyKind::Message;
    m.parts[1].embedded_root = 2;
    m.parts[2].kind = BodyKind::Multipart;
    m.parts[2].children = {3};
    // Wrap it in 61 more multipart levels: 64 in all passes, one more fails.
    auto wrap = [](ParsedMessage inner, std::size_t levels) {
        // Reuses chain's multipart levels without its leaf, then appends the inner parts with
        // every child and embedded_root index shifted past them. The last wrapper's child index
        // therefore lands on the inner root.
        ParsedMessage out = chain(levels);
        out.parts.pop_back();
        auto offset = static_cast<PartIndex>(out.parts.size());
        for (auto p : inner.parts) {
            for (auto& c : p.children) c += offset;
            if (p.embedded_root) *p.embedded_root += offset;
            out.parts.push_back(p);
        }
        return out;
    };
    EXPECT_EQ(validation(wrap(m, 61)), "");
    EXPECT_EQ(validation(wrap(m, 62)), "mime_multipart_nesting_too_deep");
}

// chain(70) plus 1000 leaves breaks both the part count and the depth, yet the part error is
// reported. Once part 5 also carries 2,000,000 header bytes, the header error wins.
TEST(ValidateMessageBudget, ReportsHeadersThenPartsThenNesting) {
    ParsedMessage all = chain(70);
    for (int i = 0; i < 1000; ++i) {
        all.parts[0].children.push_back(static_cast<PartIndex>(all.parts.size()));
        all.parts.push_back(leaf());
    }
    EXPECT_EQ(validation(all), "mime_too_many_parts");
    all.parts[5].body_start = 2'000'000;
    EXPECT_EQ(validation(all), "mime_headers_too_large");
}

// Index 77 in a two-part list neither throws nor fails the budget.
TEST(ValidateMessageBudget, IndexOutOfRangeIsSkipped) {
    ParsedMessage m = flat(1);
    m.parts[0].children.push_back(77);
    EXPECT_EQ(validation(m), "");
}

// 64 nested multiparts parse, and 65 fail during parsing with the nesting code.
TEST(ParseBudgets, RealNestingBoundary) {
    EXPECT_NO_THROW(parse_complete_message(nested_multiparts(64)));
    EXPECT_EQ(error_of([] { parse_complete_message(nested_multiparts(65)); }), "mime_multipart_nesting_too_deep");
}

// attached_messages(499, 0) gives 1 + 998 = 999 parts, and one more text part makes 1000; both are
// accepted. 500 messages make 1001 parts and fail.
TEST(ParseBudgets, RealPartCountBoundaryWithEmbeddedMessages) {
    EXPECT_EQ(parse_complete_message(attached_messages(499, 0)).parts.size(), 999u);
    EXPECT_EQ(parse_complete_message(attached_messages(499, 1)).parts.size(), 1000u);
    EXPECT_EQ(error_of([] { parse_complete_message(attached_messages(500, 0)); }), "mime_too_many_parts");
}

// Each text part here comes from one delimiter line, so 999 texts plus the root pass, and 1000
// delimiters are stopped with the part-count code.
TEST(ParseBudgets, PartsFromDelimitersStopAtThePreflight) {
    EXPECT_EQ(parse_complete_message(attached_messages(0, 999)).parts.size(), 1000u);
    EXPECT_EQ(error_of([] { parse_complete_message(attached_messages(0, 1000)); }), "mime_too_many_parts");
}

TEST(ParseBudgets, HostileShapesFailWithTheirCodes) {
    // Deep message/rfc822 nesting needs no boundaries and adds no multipart level; the parser stops
    // descending at its own nesting limit, so the part list stays bounded and nothing recurses deeper.
    std::string deep_messages = "From: a@example.com\r\n";
    for (int i = 0; i < 100'000; ++i) deep_messages += mime_header("message/rfc822");
    deep_messages += "Subject: bottom\r\n\r\nx\r\n";
    auto deep = parse_complete_message(deep_messages);
    EXPECT_LT(deep.parts.size(), 1000u);
    EXPECT_EQ(deep.parts[0].kind, BodyKind::Message);

    // 999 levels stay under the boundary limit of the preflight scan, so the parse fails on
    // nesting. 5000 levels pass the boundary count first and report too many parts.
    EXPECT_EQ(error_of([] { parse_complete_message(nested_multiparts(999)); }), "mime_multipart_nesting_too_deep");
    EXPECT_EQ(error_of([] { parse_complete_message(nested_multiparts(5000)); }), "mime_too_many_parts");

    // 3 << 20 puts 3 MiB in one header line. The raw-size case below uses 52,428,801 bytes, one
    // past 50 MiB.
    std::string huge_header = "From: a@example.com\r\nX-Big: " + std::string(3 << 20, 'x') + "\r\n\r\nbody\r\n";
    EXPECT_EQ(error_of([&] { parse_complete_message(huge_header); }), "mime_headers_too_large");
    EXPECT_EQ(error_of([&] { parse_complete_message(std::string(52'428'801, 'x')); }), "mime_raw_message_too_large");

    // Many parts whose header blocks together pass 1 MiB, each of them small.
    std::string many_headers = "From: a@example.com\r\n" + mime_header("multipart/mixed; boundary=b");
    for (int i = 0; i < 900; ++i)
        many_headers += "--b\r\nX-Pad: " + std::string(1200, 'p') + "\r\n" + mime_header("text/plain") + "t\r\n";
    many_headers += "--b--\r\n";
    EXPECT_EQ(error_of([&] { parse_complete_message(many_headers); }), "mime_headers_too_large");
}
