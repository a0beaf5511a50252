/*
 * Checks the support kit's behaviour by its outputs: how time stamps are written and read back,
 * how UUIDs are parsed and generated, strict base64, strict JSON parsing of whole and split texts,
 * the field reader's error texts, byte-exact JSON writing, and log filter strings. Each test
 * builds its inputs inline and compares them against literal expected values or a reference
 * writer. No test depends on another's state.
 */
#include "pelso/support/base64.hpp"
#include "pelso/support/json.hpp"
#include "pelso/support/log.hpp"
#include "pelso/support/time.hpp"
#include "pelso/support/uuid.hpp"
#include "support/error_of.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <random>
#include <set>

using namespace pelso;
using namespace std::chrono;

// Fractions are written in whole groups of three digits, using the fewest groups that keep the
// value exact. For example, 123400us is not a whole number of milliseconds, so it takes six
// digits. The store form ends in +00:00, the JSON form in Z, and both read back to the same
// instant.
TEST(Time, FormatsWithFewestExactFractionDigits) {
    Timestamp base = sys_days{year{2024} / 3 / 9} + hours{7} + minutes{5} + seconds{2};
    struct Case {
        nanoseconds frac;
        const char* store;
        const char* json;
    } cases[] = {
        {0ns, "2024-03-09T07:05:02+00:00", "2024-03-09T07:05:02Z"},
        {500ms, "2024-03-09T07:05:02.500+00:00", "2024-03-09T07:05:02.500Z"},
        {1ms, "2024-03-09T07:05:02.001+00:00", "2024-03-09T07:05:02.001Z"},
        {123400us, "2024-03-09T07:05:02.123400+00:00", "2024-03-09T07:05:02.123400Z"},
        {1ns, "2024-03-09T07:05:02.000000001+00:00", "2024-03-09T07:05:02.000000001Z"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(format_store_time(base + c.frac), c.store);
        EXPECT_EQ(format_json_time(base + c.frac), c.json);
        // Both written forms must parse back to exactly the instant that was formatted.
        EXPECT_EQ(parse_rfc3339(c.store), base + c.frac);
        EXPECT_EQ(parse_rfc3339(c.json), base + c.frac);
    }
}

TEST(Time, ParsesAnyOffsetToUtcAndRejectsMalformedText) {
    Timestamp expected = sys_days{year{2023} / 12 / 31} + hours{22} + minutes{30};
    // Each text is the same instant. 00:00 at +01:30 on the first of January is 22:30 UTC the day
    // before, and 17:30 at -05:00 is also 22:30 UTC. Lower-case t and z, a space as separator, and
    // twelve zero fraction digits are all accepted.
    for (const char* text : {"2024-01-01T00:00:00+01:30", "2023-12-31T22:30:00Z", "2023-12-31t22:30:00z",
                             "2023-12-31 17:30:00-05:00", "2023-12-31T22:30:00.000000000000Z"})
        EXPECT_EQ(parse_rfc3339(text), expected) << text;
    // Rejected: a missing offset, an offset without a colon, 30 February, hour 24, white space at
    // either end, an empty fraction, month 13, the compact form, and the years 1677, 2262 and
    // 9999.
    for (const char* bad : {"", "2023-12-31", "2023-12-31T22:30:00", "2023-12-31T22:30:00+0100", "2023-02-30T00:00:00Z",
                            "2023-12-31T24:00:00Z", "2023-12-31T22:30:00Z ", " 2023-12-31T22:30:00Z",
                            "2023-12-31T22:30:00.Z", "2023-13-01T00:00:00Z", "20231231T223000Z",
                            "1677-01-01T00:00:00Z", "2262-12-31T00:00:00Z", "9999-12-31T23:59:59Z"})
        EXPECT_FALSE(parse_rfc3339(bad)) << bad;
    // The edges of the representable years still read exactly.
    EXPECT_EQ(format_json_time(*parse_rfc3339("1678-01-01T00:00:00Z")), "1678-01-01T00:00:00Z");
    EXPECT_EQ(format_json_time(*parse_rfc3339("2261-12-31T23:59:59Z")), "2261-12-31T23:59:59Z");
}

// In the store form, lexical order must equal time order. A whole second such as "01+00:00" sorts
// before "01.001+00:00" because '+' is a lower byte than '.', and ".000000100" sorts before
// ".001".
TEST(Time, StoreFormTextOrderIsTimeOrder) {
    Timestamp t = sys_days{year{2024} / 1 / 1} + seconds{1};
    std::vector<Timestamp> times = {t, t + 1ms, t + 10ms, t + 1s, t + 100ns, t + 999ms};
    // The times are sorted by value first, so each formatted text must be strictly greater than
    // the one before it.
    std::sort(times.begin(), times.end());
    for (size_t i = 1; i < times.size(); ++i)
        EXPECT_LT(format_store_time(times[i - 1]), format_store_time(times[i]));
}

TEST(Uuid, ParsesStandardFormsAndWritesLowerHyphenated) {
    const std::string canonical = "67e55044-10b1-426f-9247-bb680e5fe0c8";
    // Upper case, no hyphens, braces and the urn:uuid: prefix all give the same lower-case
    // hyphenated text.
    for (const char* text : {"67e55044-10b1-426f-9247-bb680e5fe0c8", "67E55044-10B1-426F-9247-BB680E5FE0C8",
                             "67e5504410b1426f9247bb680e5fe0c8", "{67e55044-10b1-426f-9247-bb680e5fe0c8}",
                             "urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0c8"}) {
        auto u = Uuid::parse(text);
        ASSERT_TRUE(u) << text;
        EXPECT_EQ(u->to_string(), canonical);
    }
    // Rejected: one digit short, an underscore in place of a hyphen, a non-hex digit, and 33
    // digits without hyphens.
    for (const char* bad : {"", "67e55044-10b1-426f-9247-bb680e5fe0c", "67e55044-10b1-426f-9247_bb680e5fe0c8",
                            "g7e55044-10b1-426f-9247-bb680e5fe0c8", "67e5504410b1426f9247bb680e5fe0c8a"})
        EXPECT_FALSE(Uuid::parse(bad)) << bad;
}

TEST(Uuid, NewV4IsRandomVersion4) {
    std::set<std::string> seen;
    for (int i = 0; i < 100; ++i) {
        auto s = Uuid::new_v4().to_string();
        // Index 14 is the first digit of the third group, which holds the version. Index 19 starts
        // the fourth group, whose first digit must be 8, 9, a or b.
        EXPECT_EQ(s[14], '4');
        EXPECT_NE(std::string("89ab").find(s[19]), std::string::npos);
        seen.insert(s);
    }
    // One hundred distinct strings show that successive calls do not repeat.
    EXPECT_EQ(seen.size(), 100u);
}

TEST(Base64, RoundTripsAndIsStrict) {
    // Lengths zero through six cover every padding case, and the last input holds a NUL and 0xff.
    for (const std::string& plain : std::vector<std::string>{"", "f", "fo", "foo", "foob", "fooba", "foobar", std::string("\0\xff\x10", 3)}) {
        auto enc = base64_encode(plain);
        auto dec = base64_decode(enc);
        ASSERT_TRUE(dec) << enc;
        EXPECT_EQ(std::string(dec->begin(), dec->end()), plain);
    }
    EXPECT_EQ(base64_encode(std::string_view("foobar")), "Zm9vYmFy");
    // Rejected: missing or partial padding, inner or trailing white space, the '-' alphabet,
    // padding only, and padding mid-text. "Zh==" and "Zm9=" fail because their unused low bits are
    // not zero.
    for (const char* bad : {"Zg", "Zg=", "Zm9v YmFy", "Zh==", "Zm9=", "Zm9vYmFy\n", "Zm-v", "====", "Zg==Zg=="})
        EXPECT_FALSE(base64_decode(bad)) << bad;
}

// A text read in pieces, cut at every place (inside keys, numbers, escapes and multi-byte characters, with
// empty pieces among them), gives the value or the error the whole text gives.
TEST(Json, StrictParsingOfPiecesMatchesTheWholeText) {
    // The texts include a nested duplicate key, trailing text, a cut-off value, a missing colon, a
    // byte that is not UTF-8, and an empty text. Most of these must fail in the same way whether
    // the text is read whole or in pieces.
    const std::string texts[] = {
        R"({"id":7,"cmd":"send","args":{"n":-3,"u":18446744073709551615,"f":1.5e3,"b":[true,false,null],"e":{}}})",
        "{\"s\":\"caf\u00e9 \\u00e9 \\ud83d\\ude00 \xf0\x9f\x98\x80\",\"k\":[\"\",\"x\"]}",
        " [1, {\"a\":\"b\"}, [[]]]\n",
        R"({"a":1,"b":{"c":2,"c":3}})",
        R"({"a":1} x)",
        R"({"a":)",
        R"({"a" 1})",
        "{\"bad\":\"\xff\"}",
        "",
    };
    for (const std::string& text : texts) {
        std::string whole;
        // The whole text's result, whether a dump or an error message, becomes the string that
        // every split reading must reproduce.
        try {
            whole = json::dump(json::parse_strict(text));
        } catch (const Error& e) {
            whole = "error: " + e.message();
        }
        // Every error from split reading must also be of kind invalid_input.
        auto pieces_give = [](std::vector<std::string> pieces) {
            try {
                return json::dump(json::parse_strict_pieces(std::move(pieces)));
            } catch (const Error& e) {
                EXPECT_EQ(e.kind(), ErrorKind::invalid_input);
                return "error: " + e.message();
            }
        };
        EXPECT_EQ(pieces_give({text}), whole) << text;
        // Cut positions run from 0 to the text's size inclusive, and an empty piece sits at each
        // cut.
        for (std::size_t cut = 0; cut <= text.size(); ++cut)
            EXPECT_EQ(pieces_give({text.substr(0, cut), "", text.substr(cut)}), whole) << text << " cut at " << cut;
        // One piece per byte splits every multi-byte character and escape.
        std::vector<std::string> bytes;
        for (char c : text) bytes.emplace_back(1, c);
        EXPECT_EQ(pieces_give(std::move(bytes)), whole) << text;
    }
    // Keys keep their order, as in the whole text's value.
    EXPECT_EQ(json::dump(json::parse_strict_pieces({R"({"z":1,"a":{"y":2,"b":3}})"})), R"({"z":1,"a":{"y":2,"b":3}})");
}

TEST(Json, StrictParsingRejectsDuplicateKeysAtAnyDepth) {
    // The same key in different objects is allowed; only a repeat within one object is rejected.
    EXPECT_NO_THROW(json::parse_strict(R"({"a":1,"b":{"a":2}})"));
    struct Case {
        const char* text;
        const char* message;
    } cases[] = {
        {R"({"a":1,"a":2})", "duplicate field `a`"},
        {R"({"x":{"k":1,"k":1}})", "duplicate field `k`"},
        {R"([{"id":1},{"id":2,"id":3}])", "duplicate field `id`"},
    };
    for (const auto& c : cases) {
        try {
            json::parse_strict(c.text);
            ADD_FAILURE() << c.text;
        } catch (const Error& e) {
            EXPECT_EQ(e.message(), c.message);
            EXPECT_EQ(e.kind(), ErrorKind::invalid_input);
        }
    }
    try {
        json::parse_strict(R"({"a":)");
        ADD_FAILURE() << "a cut-off document parsed";
    } catch (const Error& e) {
        EXPECT_EQ(e.kind(), ErrorKind::invalid_input);
    }
    // Text after the value is an error, but white space around it is not.
    EXPECT_THROW(json::parse_strict(R"({"a":1} x)"), Error);
    EXPECT_THROW(json::parse_strict(R"({"a":)"), Error);
    EXPECT_NO_THROW(json::parse_strict(" {\"a\":1}\n "));
}

TEST(Json, ReaderTextsNameTheFieldAndTheMismatch) {
    auto j = json::parse_strict(R"({"port":70000,"name":5,"ok":"yes","neg":-1,"f":1.5,"when":"2024-01-01T00:00:00+02:00","id":"nope","n":null})");
    json::ObjectReader r(j, "Account");
    auto message = [](auto fn) { return pelso::test::error_message_of(fn); };
    // 70000 is above the u16 maximum of 65535, so it is an invalid value rather than an invalid
    // type.
    EXPECT_EQ(message([&] { r.required<std::uint16_t>("port"); }), "invalid value: integer `70000`, expected u16");
    EXPECT_EQ(message([&] { r.required<std::string>("name"); }), "invalid type: integer `5`, expected a string");
    EXPECT_EQ(message([&] { r.required<bool>("ok"); }), "invalid type: string \"yes\", expected a boolean");
    EXPECT_EQ(message([&] { r.required<std::uint64_t>("neg"); }), "invalid value: integer `-1`, expected u64");
    EXPECT_EQ(message([&] { r.required<std::uint32_t>("f"); }), "invalid type: floating point `1.5`, expected u32");
    EXPECT_EQ(message([&] { r.required<std::string>("absent"); }), "missing field `absent`");
    EXPECT_EQ(message([&] { r.required<Uuid>("id"); }), "invalid value: string \"nope\", expected a formatted UUID string");
    EXPECT_EQ(message([&] { json::ObjectReader(json::Json::array(), "Account"); }),
              "invalid type: sequence, expected struct Account");
    // 00:00 at +02:00 on the first of January reads as 22:00 UTC on the day before.
    EXPECT_EQ(r.required<Timestamp>("when"), sys_days{year{2023} / 12 / 31} + hours{22});
    // An explicit null and an absent key both give an empty optional.
    EXPECT_FALSE(r.optional<std::string>("n"));
    EXPECT_FALSE(r.optional<std::string>("absent"));
    EXPECT_EQ(r.optional<double>("f"), 1.5);
}

TEST(Json, WritesInInsertionOrderCompactly) {
    json::Json j;
    // Keys are written in insertion order, so "z" precedes "a". An empty optional is written as
    // null, and é stays a raw character rather than an escape.
    j["z"] = 1;
    j["a"] = json::optional_value(std::optional<std::string>{});
    j["m"] = "é";
    EXPECT_EQ(json::dump(j), R"({"z":1,"a":null,"m":"é"})");
}

// The writer is byte for byte the library's own compact writer (with bytes that are not UTF-8 replaced), which
// stored files and the pages read: checked on the texts each rule is about, then on random values.
TEST(Json, WritesExactlyWhatTheLibraryWrites) {
    // The reference is the Json type's own dump: compact, with non-ASCII kept as is and bytes that
    // are not UTF-8 replaced.
    const auto library = [](const json::Json& v) { return v.dump(-1, ' ', false, json::Json::error_handler_t::replace); };
    const std::vector<std::string> texts = {
        "", "plain", "quote \" backslash \\ slash /", "\b\f\n\r\t", std::string("nul \0 one \x01 us \x1f", 17),
        "\x7f del", "é ü 日本語 𝄞", "\xc0\x80 overlong", "\xe0\x80\x80", "\xed\xa0\x80 surrogate", "\xf4\x90\x80\x80",
        "\xf5\x80\x80\x80", "\x80 lone continuation", "cut at the end \xe2\x82", "\xc3", "\xe2\x82\xac\"\xf0\x9f\x98"};
    for (const auto& t : texts) {
        EXPECT_EQ(json::dump(json::Json(t)), library(json::Json(t))) << ::testing::PrintToString(t);
        json::Json keyed = json::Json::object();
        // Each text is checked as a key as well as a value, since keys pass through the same
        // escaping.
        keyed[t] = t;
        EXPECT_EQ(json::dump(keyed), library(keyed)) << ::testing::PrintToString(t);
    }
    // This covers the int64 extremes, the uint64 maximum, negative zero, the smallest subnormal,
    // NaN, infinity, and a binary value.
    const json::Json numbers = {0, -1, std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max(),
                                std::numeric_limits<std::uint64_t>::max(), 1.5, -0.0, 1e300, 5e-324, 0.1,
                                std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
                                json::Json::binary({1, 2, 3}), true, false, nullptr, json::Json::object(),
                                json::Json::array()};
    EXPECT_EQ(json::dump(numbers), library(numbers));

    // Random nested values whose texts mix ASCII, escapes, valid sequences and broken ones.
    std::mt19937 rng(57);
    // Single pieces such as "\xc3" and "\xe2\x82" are cut-off sequences, and adjacent pieces can
    // join them into valid ones.
    const std::vector<std::string> pieces = {"a", "Z9 ", "\"", "\\", "\n", "\x01", "\x7f", "é", "€", "𝄞", "\xc3",
                                             "\xe2\x82", "\x80", "\xff", "\xed\xbf\xbf", "\xf0\x8f\xbf\xbf"};
    auto text = [&] {
        std::string t;
        for (int n = static_cast<int>(rng() % 8); n > 0; --n) t += pieces[rng() % pieces.size()];
        return t;
    };
    std::function<json::Json(int)> value = [&](int depth) -> json::Json {
        // Beyond depth 3, only cases 0 to 4 (scalars) can be chosen, so nesting stays bounded.
        switch (rng() % (depth > 3 ? 5 : 7)) {
            case 0: return text();
            // mt19937 yields values from 0 to 2^32-1; subtracting 2^31 gives the full signed
            // 32-bit range.
            case 1: return static_cast<std::int64_t>(rng()) - (1ll << 31);
            // Shifting left by 32 often produces values above the int64 maximum.
            case 2: return static_cast<std::uint64_t>(rng()) << 32;
            // The random mantissa is scaled by a power of two between -40 and 39.
            case 3: return std::ldexp(static_cast<double>(rng()), static_cast<int>(rng() % 80) - 40);
            case 4: return rng() % 3 == 0 ? json::Json(nullptr) : json::Json(rng() % 2 == 0);
            case 5: {
                json::Json a = json::Json::array();
                for (int n = static_cast<int>(rng() % 5); n > 0; --n) a.push_back(value(depth + 1));
                return a;
            }
            default: {
                json::Json o = json::Json::object();
                for (int n = static_cast<int>(rng() % 5); n > 0; --n) o[text()] = value(depth + 1);
                return o;
            }
        }
    };
    // The fixed seed makes every run the same, and the assertion reports the failing iteration.
    for (int i = 0; i < 3000; ++i) {
        const json::Json v = value(0);
        ASSERT_EQ(json::dump(v), library(v)) << i;
    }
}

TEST(LogFilter, DirectivesThatApplyToPelso) {
    using L = spdlog::level::level_enum;
    struct Case {
        const char* filter;
        std::optional<L> level;
    } cases[] = {
        {"", std::nullopt},
        {"info", L::info},
        {"DEBUG", L::debug},
        {"warn,pelso=trace", L::trace},
        {"pelso_core::imap=debug", L::debug},
        {"hyper=debug", L::off},
        {"=debug,foo=nonsense", std::nullopt},
        {"error, info", L::info},
        {"pelso", L::trace},
    };
    // A bare level applies to pelso, and level names ignore case. A pelso target, or a target
    // beginning with pelso_, sets the level; other targets alone give off. A later bare level
    // overrides an earlier one, a malformed filter gives nullopt, and the bare target "pelso"
    // means trace.
    for (const auto& c : cases) EXPECT_EQ(parse_log_filter(c.filter), c.level) << c.filter;
}
