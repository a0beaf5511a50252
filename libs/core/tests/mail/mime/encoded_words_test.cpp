// RFC 2047 encoded words in the forms mail programs write, checked against Python's e-mail package as the
// reference decoder, through both header readers (the direct one and the MIME library's).
#include "pelso/mail/mime/addresses.hpp"
#include "pelso/mail/mime/parser.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

using namespace pelso::mime;

namespace {

struct Form {
    const char* what;
    const char* header;  // the header's name
    std::string raw;     // its value as written, folds included
};

const std::vector<Form>& forms() {
    static const std::vector<Form> all = {
        {"padded base64 word followed by another", "Subject", "=?utf-8?b?YWJjZA==?= =?utf-8?b?ZWY=?="},
        {"padded words folded over three lines", "Subject",
         "=?utf-8?b?0J7RgtGH0ZHRgiDQt9CwINGH0LXRgtCy0ZHRgNGC0YvQuSDQutCy0LDRgNGC0LA=?=\r\n"
         " =?utf-8?b?0Lsg0Lgg0L/Qu9Cw0L3RiyDQvdCwINGB0LvQtdC00YPRjtGJ0LjQuSDQs9C+?=\r\n =?utf-8?b?0LQ=?="},
        {"the same on one line", "Subject",
         "=?utf-8?b?0J7RgtGH0ZHRgiDQt9CwINGH0LXRgtCy0ZHRgNGC0YvQuSDQutCy0LDRgNGC0LA=?= "
         "=?utf-8?b?0Lsg0Lgg0L/Qu9Cw0L3RiyDQvdCwINGB0LvQtdC00YPRjtGJ0LjQuSDQs9C+?= =?utf-8?b?0LQ=?="},
        {"padded Greek words folded with a tab", "Subject",
         "=?UTF-8?B?zpXOu867zrfOvc65zrrPjCDOuM6tzrzOsSDOvM61IA==?=\r\n\t"
         "=?UTF-8?B?z4DOv867zrvOrc+CIM67zq3Ovs61zrnPgg==?="},
        {"unpadded base64 words", "Subject", "=?utf-8?b?w6k?= =?utf-8?b?YWI?="},
        {"Q words with underscores", "Subject", "=?iso-8859-1?q?caf=E9_cr=E8me?= =?iso-8859-1?q?_br=FBl=E9e?="},
        {"two charsets side by side", "Subject", "=?iso-8859-1?q?caf=E9?= =?koi8-r?b?8NLJ18XU?="},
        {"a UTF-8 character split between words", "Subject", "=?UTF-8?B?8J+Y?= =?UTF-8?B?gA==?= party"},
        {"a GB2312 character split between words", "Subject", "=?gb2312?b?ufq8yrs=?= =?gb2312?b?4dLpzajWqg==?="},
        {"a Shift_JIS character split between words", "Subject",
         "=?shift_jis?b?ie+L?=\r\n =?shift_jis?b?Y4LMgqiSbYLngrk=?="},
        {"charset names differing in case", "Subject", "=?UTF-8?B?8J+Y?= =?utf-8?B?gA==?="},
        {"text before and after the words", "Subject",
         "Re: [team] =?utf-8?b?R3LDvMOfZSwg?= =?utf-8?b?TcO8bGxlcg==?= from Berlin"},
        {"words glued without space", "Subject", "=?utf-8?b?YWJjZA==?==?utf-8?b?ZWY=?="},
        {"plain text alone", "Subject", "Quarterly report, final"},
        {"a sender's name in two padded words", "From", "=?utf-8?b?0JjQstCw0L0g0J8=?= =?utf-8?b?0LXRgtGA0L7Qsg==?= <ivan@example.ru>"},
        {"recipients' names folded", "To",
         "=?utf-8?b?R3LDvMOfZSwg?=\r\n =?utf-8?b?TcO8bGxlcg==?= <m@example.de>,\r\n"
         " =?utf-8?b?zpXOu867zrfOvc65zrrPjCDOuM6tzrzOsSDOvM61IA==?= =?utf-8?b?z4DOv867zrvOrc+CIM67zq3Ovs61zrnPgg==?= "
         "<g@example.gr>"},
        {"a copy recipient's Q name", "Cc", "=?iso-8859-1?q?J=F6rg_M=FCller?= <j@example.de>"},
    };
    return all;
}

// Unfolding as RFC 5322 says: a line break followed by white space is removed.
std::string unfold(std::string s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '\r' && i + 1 < s.size() && s[i + 1] == '\n') {
            ++i;
            continue;
        }
        out.push_back(s[i]);
    }
    return out;
}

// The reference decoding of each unfolded value: Python's email.header (decode_header joins the bytes
// of adjacent words of one charset before converting them, as the RFC asks).
std::vector<std::string> reference_decodings() {
    nlohmann::json input = nlohmann::json::array();
    for (const auto& f : forms()) input.push_back(unfold(f.raw));
    auto dir = std::filesystem::temp_directory_path() / ("pelso-ew-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    std::ofstream(dir / "in.json") << input.dump();
    std::ofstream(dir / "ref.py") << "import json, sys\n"
                                     "from email.header import decode_header, make_header\n"
                                     "values = json.load(open(sys.argv[1]))\n"
                                     "print(json.dumps([str(make_header(decode_header(v))) for v in values]))\n";
    std::string command = "/usr/bin/python3 " + (dir / "ref.py").string() + " " + (dir / "in.json").string();
    std::string output;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        char buffer[4096];
        std::size_t n;
        while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, n);
        ::pclose(pipe);
    }
    std::filesystem::remove_all(dir);
    return nlohmann::json::parse(output).get<std::vector<std::string>>();
}

}  // namespace

TEST(EncodedWords, BothHeaderReadersDecodeAsTheReferenceDecoderDoes) {
    const auto expected = reference_decodings();
    ASSERT_EQ(expected.size(), forms().size());
    for (std::size_t i = 0; i < forms().size(); ++i) {
        const Form& f = forms()[i];
        SCOPED_TRACE(f.what);
        const std::string block = std::string(f.header) + ": " + f.raw + "\r\n\r\n";
        auto direct = parse_plain_header_block(block);
        ASSERT_TRUE(direct.has_value());
        EXPECT_EQ(decoded_header(*direct, f.header), expected[i]);
        EXPECT_EQ(decoded_header(parse_header_block(block), f.header), expected[i]);
        // The same value among Content- headers, which only the MIME library's reader takes.
        const std::string mime_block = block.substr(0, block.size() - 2) + "Content-Type: text/plain\r\n\r\n";
        EXPECT_FALSE(parse_plain_header_block(mime_block).has_value());
        EXPECT_EQ(decoded_header(parse_header_block(mime_block), f.header), expected[i]);
    }
}

TEST(EncodedWords, NamesOfAddressesKeepEveryWord) {
    auto from = parse_first_address(decoded_header(
        parse_header_block("From: =?utf-8?b?0JjQstCw0L0g0J8=?= =?utf-8?b?0LXRgtGA0L7Qsg==?= <ivan@example.ru>\r\n\r\n"),
        "From"));
    EXPECT_EQ(from.name, "Иван Петров");
    EXPECT_EQ(from.address, "ivan@example.ru");
    // Quoted, as some programs write it: the words inside the quotes are decoded too.
    auto quoted = parse_first_address(decoded_header(
        parse_header_block("From: \"=?utf-8?b?R3LDvMOfZSwg?= =?utf-8?b?TcO8bGxlcg==?=\" <m@example.de>\r\n\r\n"),
        "From"));
    EXPECT_EQ(quoted.name, "Grüße, Müller");
    EXPECT_EQ(quoted.address, "m@example.de");
}

TEST(EncodedWords, MalformedWordsStayReadable) {
    struct Case {
        const char* raw;
        const char* decoded;
    };
    const Case cases[] = {
        {"=?utf-8?x?abc?= tail", "=?utf-8?x?abc?= tail"},       // no such encoding: left as written
        {"=?utf-8?q?a?= =?utf-8?q?b", "a =?utf-8?q?b"},          // an unclosed word is text
        {"=?utf-8?b?/w==?=", "\xEF\xBF\xBD"},                    // invalid UTF-8 becomes a replacement character
        {"=?x-unknown?q?abc?=", "abc"},                          // an unknown charset reads as raw text
        {"=?utf-8*en?q?hello?= =?utf-8?q?_world?=", "hello world"},  // a language suffix does not split a run
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.raw);
        EXPECT_EQ(unstructured_header_text(c.raw), c.decoded);
    }
}
