/*
 * Tests the scan that checks a raw message without parsing it into parts, rejecting it on total
 * size, header size or the number of MIME boundaries and delimiters. Each failure has a fixed
 * code. preflight_raw_message returns a variant holding either PreflightSizes or a
 * MimeBudgetError. Lower-level tests feed lines one at a time to preflight_mime_part_count with a
 * PreflightScanState, and call record_mime_boundary on one collected header. The scan remembers
 * the boundaries declared by multipart Content-Type headers, counts delimiter lines that use them,
 * and retires a boundary at its closing delimiter.
 */
#include "pelso/mail/mime/budget_preflight.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

using namespace pelso::mime_budget;

namespace {

// Returns the error the message is rejected with, or nullopt when it passes.
std::optional<MimeBudgetError> failure(const std::string& raw) {
    auto r = preflight_raw_message(raw);
    if (auto* e = std::get_if<MimeBudgetError>(&r)) return *e;
    return std::nullopt;
}

// std::get throws bad_variant_access when the message fails, so this helper only suits inputs that
// pass.
std::size_t header_length(const std::string& raw) {
    auto r = preflight_raw_message(raw);
    return std::get<PreflightSizes>(r).header_length;
}

// A message of exactly `size` bytes with a short header block.
std::string message_of_size(std::size_t size) {
    // Subject: x with its CR LF is 12 bytes, the header length later expected; the empty line
    // comes next.
    std::string m = "Subject: x\r\n\r\n";
    // resize pads the body with a. A size below 14 would cut into the header itself.
    m.resize(size, 'a');
    return m;
}

// A header block of exactly `size` bytes before the blank line.
std::string header_block_of_size(std::size_t size) {
    std::string h = "X-Fill: ";
    // size - 2 leaves room for the CR LF, so the block is exactly size bytes; a size below 10
    // would truncate the X-Fill prefix.
    h.resize(size - 2, 'h');
    h += "\r\n";
    return h;
}

std::string multipart_header(const std::string& boundary) {
    return "Content-Type: multipart/mixed; boundary=\"" + boundary + "\"\r\n\r\n";
}

}  // namespace

// The codes become the message text of the converted Error and must stay fixed. The static_assert
// pins the enum to one byte.
TEST(MimeBudgetError, CodesAndNamesAreStable) {
    struct Case {
        MimeBudgetError e;
        const char* code;
        const char* name;
    } cases[] = {
        {MimeBudgetError::RawMessageTooLarge, "mime_raw_message_too_large", "RawMessageTooLarge"},
        {MimeBudgetError::MimeHeadersTooLarge, "mime_headers_too_large", "MimeHeadersTooLarge"},
        {MimeBudgetError::TooManyMimeParts, "mime_too_many_parts", "TooManyMimeParts"},
        {MimeBudgetError::MultipartNestingTooDeep, "mime_multipart_nesting_too_deep", "MultipartNestingTooDeep"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(code(c.e), c.code);
        EXPECT_EQ(debug_name(c.e), c.name);
        auto err = to_error(c.e);
        EXPECT_EQ(err.message(), c.code);
        EXPECT_EQ(err.chain().size(), 1u) << "no context is added";
    }
    static_assert(sizeof(MimeBudgetError) == 1);
}

// max_raw_message_bytes is 52,428,800, or 50 MiB, and a message of exactly that size passes. Its
// header length is 12: the Subject line with its CR LF, without the empty line.
TEST(Preflight, RawSizeBoundary) {
    EXPECT_EQ(failure(message_of_size(max_raw_message_bytes - 1)), std::nullopt);
    auto at = message_of_size(max_raw_message_bytes);
    auto sizes = std::get<PreflightSizes>(preflight_raw_message(at));
    EXPECT_EQ(sizes.raw_length, 52'428'800u);
    EXPECT_EQ(sizes.header_length, 12u);
    // One byte more fails on size before anything else is looked at, even with oversized headers.
    std::string over(max_raw_message_bytes + 1, 'h');
    EXPECT_EQ(failure(over), MimeBudgetError::RawMessageTooLarge);
}

// A header block of exactly max_header_bytes passes and one byte more fails, so the limit is
// inclusive. header_length does not include the empty line.
TEST(Preflight, TopLevelHeaderBoundary) {
    for (std::size_t size : {max_header_bytes - 1, max_header_bytes}) {
        std::string m = header_block_of_size(size) + "\r\nbody\r\n";
        EXPECT_EQ(failure(m), std::nullopt) << size;
        EXPECT_EQ(header_length(m), size);
    }
    EXPECT_EQ(failure(header_block_of_size(max_header_bytes + 1) + "\r\nbody\r\n"),
              MimeBudgetError::MimeHeadersTooLarge);
    // Without an empty line the whole message is header.
    std::string no_blank(max_header_bytes, 'h');
    EXPECT_EQ(failure(no_blank), std::nullopt);
    no_blank.push_back('h');
    EXPECT_EQ(failure(no_blank), MimeBudgetError::MimeHeadersTooLarge);
}

// header_length stops before the first empty line, whichever of CR LF, LF or a lone CR ends the
// surrounding lines. In A: b CR CR body, the first CR ends the header line and the second is the
// empty line, giving 5. In the mixed row, 6 + 5 = 11. With no empty line the whole text counts,
// and a leading empty line gives 0.
TEST(Preflight, LineTerminatorsMayBeMixed) {
    struct Case {
        std::string raw;
        std::size_t header_length;
    } cases[] = {
        {"A: b\r\n\r\nbody", 6},
        {"A: b\n\nbody", 5},
        {"A: b\r\rbody", 5},
        {"A: b\r\nC: d\n\rbody", 11},
        {"A: b", 4},
        {"\r\nbody", 0},
    };
    for (const auto& c : cases) EXPECT_EQ(header_length(c.raw), c.header_length) << c.raw;
    // A part header block after a bare-CR delimiter is still recognised.
    std::string cr = "Content-Type: multipart/mixed; boundary=b\r\r--b\rContent-Type: text/plain\r\rx\r--b--\r";
    EXPECT_EQ(failure(cr), std::nullopt);
}

// Within part headers only the Content-Type header and its folded continuation lines are gathered.
// Its two 600,000-byte fillers make 1,200,000 bytes, which passes the 1 MiB limit.
TEST(Preflight, ContentTypeContinuationBudgetAppliesInPartHeaders) {
    std::string fill(600'000, 'x');
    std::string part_header = "Content-Type: text/plain;\r\n " + fill + "\r\n " + fill + "\r\n\r\nbody\r\n";
    std::string m = multipart_header("b") + "--b\r\n" + part_header + "--b--\r\n";
    EXPECT_EQ(failure(m), MimeBudgetError::MimeHeadersTooLarge);

    // The same size spread over an unrelated header is not collected.
    std::string other = "X-Other: a\r\n " + fill + "\r\n " + fill + "\r\n\r\nbody\r\n";
    EXPECT_EQ(failure(multipart_header("b") + "--b\r\n" + other + "--b--\r\n"), std::nullopt);

    // Exactly at the limit passes: "Content-Type: a" (15) + " " + rest = 1 MiB.
    std::string exact = "Content-Type: a\r\n " + std::string(max_header_bytes - 16, 'y') + "\r\n\r\n";
    EXPECT_EQ(failure(multipart_header("b") + "--b\r\n" + exact + "--b--\r\n"), std::nullopt);
    // Here the gathered header is 15 + 1 + (max_header_bytes - 15) bytes, one byte over.
    std::string over = "Content-Type: a\r\n " + std::string(max_header_bytes - 15, 'y') + "\r\n\r\n";
    EXPECT_EQ(failure(multipart_header("b") + "--b\r\n" + over + "--b--\r\n"), MimeBudgetError::MimeHeadersTooLarge);
}

// Recognition ignores letter case and tolerates spaces around the slash, the semicolon and the
// equals sign, but not before the colon. The type must be multipart with a non-empty subtype and
// must carry a boundary.
TEST(Preflight, ContentTypeRecognition) {
    struct Case {
        const char* header;
        bool recognised;
    } cases[] = {
        {"Content-Type: multipart/mixed; boundary=b", true},
        {"CONTENT-TYPE: MULTIPART/MIXED; BOUNDARY=b", true},
        {"Content-Type : multipart/mixed; boundary=b", false},
        {"Content-Type: multipart / mixed ; boundary = \"b\"", true},
        {"Content-Type: multipart/mixed", false},
        {"Content-Type: text/plain; boundary=b", false},
        {"Content-Type: multipart/; boundary=b", false},
        {"Content-Type: multiparts/mixed; boundary=b", false},
    };
    for (const auto& c : cases) {
        PreflightScanState state;
        // The empty line ends the header block, so the state is checked after the scan has left
        // it.
        preflight_mime_part_count(c.header, state);
        preflight_mime_part_count("", state);
        EXPECT_EQ(state.boundaries.count("b"), c.recognised ? 1u : 0u) << c.header;
        EXPECT_FALSE(state.in_header_block);
    }
}

// Only the first boundary parameter is considered, and it must give a non-empty value of at most
// 200 bytes. An unterminated quote, even one ending in an escaped quote, or an empty quoted value,
// stops the search, so a later boundary is not read. Quoted semicolons do not split parameters,
// the name must match whole so xboundary is passed over, and an unquoted value ends at whitespace.
TEST(Preflight, RecordMimeBoundaryReadsTheFirstBoundaryThatGivesAValue) {
    struct Case {
        std::string header;
        std::optional<std::string> boundary;
    } cases[] = {
        {"Content-Type: multipart/mixed; boundary=plain", "plain"},
        {"Content-Type: multipart/mixed; boundary=\"with space\"", "with space"},
        {"Content-Type: multipart/mixed; boundary=\"esc\\\"aped\"", "esc\"aped"},
        {"Content-Type: multipart/mixed; charset=\"a;b\"; boundary=after", "after"},
        {"Content-Type: multipart/mixed; boundary=\"unterminated; boundary=second", std::nullopt},
        {"Content-Type: multipart/mixed; boundary=\"unterminated\\\"; boundary=second", std::nullopt},
        {"Content-Type: multipart/mixed; boundary=\"open; Boundary=second", std::nullopt},
        {"Content-Type: multipart/mixed; xboundary=no; boundary=yes", "yes"},
        {"Content-Type: multipart/mixed; boundary=unquoted tail", "unquoted"},
        {"Content-Type: multipart/mixed; boundary=\"\"; boundary=second", std::nullopt},
        {"Content-Type: multipart/mixed; boundary=" + std::string(200, 'z'), std::string(200, 'z')},
        {"Content-Type: multipart/mixed; boundary=" + std::string(201, 'z'), std::nullopt},
        {"Content-Type:", std::nullopt},
        {"no colon", std::nullopt},
    };
    for (const auto& c : cases) {
        std::string collected = c.header;
        BoundarySet set;
        bool overflow = false;
        // record_mime_boundary empties the collected text whether or not it finds a boundary, and
        // a single header never sets overflow.
        record_mime_boundary(collected, set, overflow);
        EXPECT_TRUE(collected.empty());
        EXPECT_FALSE(overflow);
        if (c.boundary) {
            EXPECT_EQ(set.size(), 1u) << c.header;
            EXPECT_EQ(set.count(*c.boundary), 1u) << c.header;
        } else {
            EXPECT_TRUE(set.empty()) << c.header;
        }
    }
}

// A 201-byte boundary is never recorded, so its 1500 delimiter lines count as body text and do not
// reach the part budget.
TEST(Preflight, LongBoundaryIsIgnoredAndItsDelimitersAreBodyText) {
    std::string b(201, 'q');
    std::string m = multipart_header(b);
    for (int i = 0; i < 1500; ++i) m += "--" + b + "\r\nContent-Type: text/plain\r\n\r\nx\r\n";
    EXPECT_EQ(failure(m), std::nullopt);
}

namespace {

// `open` boundaries declared by nested part headers, none of them closed.
std::string nested_boundaries(int open) {
    std::string m = multipart_header("b0");
    // The loop declares b1 up to b(open-1), each inside a part of the boundary before it, which
    // gives open declarations in all.
    for (int i = 1; i < open; ++i) m += "--b" + std::to_string(i - 1) + "\r\n" + multipart_header("b" + std::to_string(i));
    return m;
}

// Each part has an empty header block and the body x, and one closing delimiter follows the count
// delimiter lines.
std::string delimiter_lines(int count) {
    std::string m = multipart_header("b");
    for (int i = 0; i < count; ++i) m += "--b\r\n\r\nx\r\n";
    return m + "--b--\r\n";
}

}  // namespace

// 999 known boundaries pass. The thousandth fails with the part-count code, not a nesting code.
TEST(Preflight, KnownBoundaryBudget) {
    EXPECT_EQ(failure(nested_boundaries(998)), std::nullopt);
    EXPECT_EQ(failure(nested_boundaries(999)), std::nullopt);
    EXPECT_EQ(failure(nested_boundaries(1000)), MimeBudgetError::TooManyMimeParts);
}

// 999 delimiter lines, plus the closing one, pass; 1000 fail with the same code as too many
// boundaries.
TEST(Preflight, DelimiterLineBudget) {
    EXPECT_EQ(failure(delimiter_lines(998)), std::nullopt);
    EXPECT_EQ(failure(delimiter_lines(999)), std::nullopt);
    EXPECT_EQ(failure(delimiter_lines(1000)), MimeBudgetError::TooManyMimeParts);
}

TEST(Preflight, ClosingDelimiterRetiresItsBoundary) {
    // 600 boundaries declared and closed one after another never hold more than one at a time.
    std::string m = multipart_header("outer");
    for (int i = 0; i < 600; ++i) {
        std::string b = "r" + std::to_string(i);
        m += "--outer\r\n" + multipart_header(b) + "--" + b + "--\r\n";
    }
    m += "--outer--\r\n";
    EXPECT_EQ(failure(m), std::nullopt);

    // After the closing delimiter, "--b" is plain text: 1500 of them are not counted.
    std::string closed = multipart_header("b") + "--b\r\n\r\nx\r\n--b--\r\n";
    for (int i = 0; i < 1500; ++i) closed += "--b\r\n";
    EXPECT_EQ(failure(closed), std::nullopt);
}

// The state is set by hand as if the scan were inside a body that knows boundary b. A delimiter
// followed by spaces or tabs still counts and opens a part header block. A line with a leading
// space, or a lone dash, is not a delimiter.
TEST(Preflight, DelimiterWithTrailingBlanksCounts) {
    PreflightScanState state;
    state.in_header_block = false;
    state.boundaries.insert("b");
    preflight_mime_part_count("--b \t", state);
    EXPECT_EQ(state.delimiter_lines, 1u);
    EXPECT_TRUE(state.in_header_block);
    state.in_header_block = false;
    preflight_mime_part_count(" --b", state);
    preflight_mime_part_count("-", state);
    EXPECT_EQ(state.delimiter_lines, 1u);
}

// A 3 MiB Subject line followed by an empty line is rejected on header size.
TEST(Preflight, HugeHeaderFailsFast) {
    std::string m = "Subject: " + std::string(3 * max_header_bytes, 's') + "\r\n\r\nbody";
    EXPECT_EQ(failure(m), MimeBudgetError::MimeHeadersTooLarge);
}
