// CPython's e-mail test messages, written by others over many years, run through every entry point.
#include "pelso/mail/mime/addresses.hpp"
#include "pelso/mail/mime/attachments.hpp"
#include "pelso/mail/mime/body_selection.hpp"
#include "pelso/mail/sync/catalog_rows.hpp"
#include "pelso/mail/mime/parser.hpp"
#include "pelso/mail/mime/signals.hpp"
#include "pelso/mail/mime/snippet.hpp"
#include "pelso/support/error.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

using namespace pelso;
using namespace pelso::mime;
using namespace pelso::mail;
using ::testing::ElementsAre;

namespace {

// Installed by scripts/bootstrap (Debian's libpython3.11-testsuite).
const std::filesystem::path corpus_dir = "/usr/lib/python3.11/test/test_email/data";

constexpr std::size_t partial_bytes = 8192;

// Opens in binary mode so CRLF line ends reach the parsers unchanged. A file that cannot be opened
// yields an empty string, because neither stream is checked.
std::string read_file(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Collects only entries whose file names begin with "msg_", keyed by file name. If the directory
// is absent it returns an empty map, and IsInstalled is the test that reports why.
std::map<std::string, std::string> corpus() {
    std::map<std::string, std::string> out;
    if (!std::filesystem::is_directory(corpus_dir)) return out;
    for (const auto& e : std::filesystem::directory_iterator(corpus_dir)) {
        std::string name = e.path().filename().string();
        // rfind with start position 0 can only match at the beginning, so this is a prefix test.
        if (name.rfind("msg_", 0) == 0) out[name] = read_file(e.path());
    }
    return out;
}

// The function-local static reads the directory once, on first use, and every later test shares
// that map.
const std::map<std::string, std::string>& messages() {
    static const auto all = corpus();
    return all;
}

// at() throws std::out_of_range for an unknown name, so a renamed or missing corpus file fails the
// test that asked for it.
const std::string& message(const std::string& name) { return messages().at(name); }

// Returns the header block with its blank-line separator included. The CRLF pair is tried first,
// so in a file with mixed line ends "A: b\n\nC\r\n\r\n" is cut after the CRLF pair. With no
// separator at all, the whole text is returned.
std::string header_block_of(const std::string& raw) {
    for (std::string_view sep : {"\r\n\r\n", "\n\n"})
        if (auto at = raw.find(sep); at != std::string::npos) return raw.substr(0, at + sep.size());
    return raw;
}

// Turns each attachment path into its section name, in the order attachment_part_paths gives them,
// so tests can compare lists like {"2", "2.2"}.
std::vector<std::string> sections(const ParsedMessage& m) {
    std::vector<std::string> out;
    for (const auto& [index, path] : attachment_part_paths(m)) out.push_back(section_name(path));
    return out;
}

// Runs the full parse, body selection and snippet cleaning; any parser exception propagates into
// the calling test.
std::string text_snippet(const std::string& raw) { return clean_snippet(select_bodies(parse_complete_message(raw)).text); }

// The Uuid is dereferenced without a check, and one fixed account id serves every catalog row
// built below.
const Uuid account = *Uuid::parse("00000000-0000-4000-8000-000000000001");

}  // namespace

TEST(CPythonCorpus, IsInstalled) {
    // The ASSERT stops the test here, so a missing corpus gives one clear message instead of
    // out_of_range failures elsewhere.
    ASSERT_TRUE(std::filesystem::is_directory(corpus_dir)) << corpus_dir << " is missing: run scripts/bootstrap";
    EXPECT_GE(messages().size(), 45u);
}

// Every message through every entry point: no crash, and only the failures a message may have.
TEST(CPythonCorpus, EveryEntryPointAcceptsEveryMessage) {
    // A scripted IMAP exchange: an untagged FETCH for UID 7 with the \Seen flag and a one-part
    // text/plain BODYSTRUCTURE, then the literal's closing parenthesis and a tagged OK. The header
    // block is passed separately to the catalog functions.
    std::vector<std::string> lines = {"* 1 FETCH (UID 7 FLAGS (\\Seen) INTERNALDATE \"01-Jan-2024 00:00:00 +0000\" "
                                      "BODYSTRUCTURE (\"text\" \"plain\" NIL NIL NIL \"7bit\" 1 1) BODY[HEADER] {10}\r\n",
                                      ")\r\n", "D0001 OK done\r\n"};
    for (const auto& [name, raw] : messages()) {
        SCOPED_TRACE(name);
        // msg_19.txt is the only message allowed to have no header block; it alone may make the
        // parser and the catalog functions throw.
        bool headers_expected = name != "msg_19.txt";
        // Computed before parsing so that the catalog calls below also run for a message the
        // parser refuses.
        std::string header = header_block_of(raw);

        // Stays empty when the parser throws, which skips every check that needs a parsed message.
        std::optional<ParsedMessage> parsed;
        try {
            parsed = parse_complete_message(raw);
        } catch (const Error& e) {
            EXPECT_FALSE(headers_expected) << e.full_message();
            // The exact error text is pinned, so any other parser failure shows up as a mismatch.
            EXPECT_EQ(e.full_message(), "message parser could not find RFC 5322 headers");
        }
        if (parsed) {
            validate_message_budget(*parsed);
            try {
                auto bodies = select_bodies(*parsed);
                (void)clean_snippet(bodies.text);
            } catch (const Error& e) {
                ADD_FAILURE() << "select_bodies: " << e.full_message();
            }
            // Even with no supplied name (an empty string is passed), the sanitized filename must
            // be non-empty and at most 180 bytes.
            for (const auto& [index, path] : attachment_part_paths(*parsed)) {
                const ParsedPart& part = parsed->parts.at(index);
                auto supplied = supplied_attachment_name(*parsed, part);
                std::string safe = safe_attachment_filename(supplied.value_or(""), 0);
                EXPECT_FALSE(safe.empty());
                EXPECT_LE(safe.size(), 180u);
                (void)is_potentially_unsafe(safe, mime_type(part));
                (void)decoded_part_bytes(parsed->raw, part);
                EXPECT_FALSE(mime_attachment_id("m", path).empty());
            }
            // Each part's offsets must be ordered, header_start ≤ body_start ≤ body_end ≤
            // raw.size(), so slicing raw with them stays in bounds.
            for (std::size_t i = 0; i < parsed->parts.size(); ++i) {
                const auto& p = parsed->parts[i];
                EXPECT_LE(p.header_start, p.body_start);
                EXPECT_LE(p.body_start, p.body_end);
                EXPECT_LE(p.body_end, parsed->raw.size());
                (void)select_body_part(*parsed, static_cast<PartIndex>(i));
            }
            (void)first_parsed_address(*parsed);
            (void)classification_signals(*parsed, lines);
            // These results are discarded; only the absence of exceptions and crashes is checked
            // for each header.
            for (const char* h : {"To", "Cc", "From"}) (void)parsed_header_mailboxes(decoded_header(*parsed, h));
            for (const char* h : {"Message-ID", "In-Reply-To", "References"})
                (void)canonical_message_ids(decoded_header(*parsed, h));
            for (const auto& v : header_values(*parsed, "List-Unsubscribe")) (void)parse_list_urls(v);
        }

        (void)snippet_from_partial(raw.substr(0, partial_bytes));
        (void)snippet_from_partial(raw);
        (void)parsed_snippet(raw);

        // Uses UID 7 to match the scripted FETCH line. The \Seen flag there is what makes is_read
        // true.
        try {
            auto row = parse_catalog_message(account, "INBOX", 7, lines, header, "s");
            EXPECT_EQ(row.content_state, "headers_only");
            EXPECT_TRUE(row.is_read);
            auto head = parse_header_message(account, "INBOX", 7, lines, header);
            // For every corpus message, the header-only row must carry a thread id equal to its
            // own id.
            EXPECT_EQ(head.thread_id, head.id);
        } catch (const Error& e) {
            EXPECT_FALSE(headers_expected) << e.full_message();
        }
    }
}

TEST(CPythonCorpus, SimpleTextMessage) {
    auto m = parse_complete_message(message("msg_01.txt"));
    EXPECT_EQ(parse_first_address(decoded_header(m, "From")).address, "bbb@ddd.com");
    EXPECT_EQ(decoded_header(m, "Subject"), "This is a test message");
    EXPECT_EQ(text_snippet(message("msg_01.txt")), "Hi, Do you like this message? -Me");
    // The full parse and the partial scan must give the same snippet for this simple message.
    EXPECT_EQ(snippet_from_partial(message("msg_01.txt")), "Hi, Do you like this message? -Me");
}

TEST(CPythonCorpus, AttachedImageAndNestedParts) {
    auto fish = parse_complete_message(message("msg_07.txt"));
    // The GIF is the only attachment, at section "2". Its decoded bytes must begin with the GIF87a
    // signature.
    EXPECT_THAT(sections(fish), ElementsAre("2"));
    const auto& gif = fish.parts.at(attachment_part_paths(fish)[0].first);
    EXPECT_EQ(supplied_attachment_name(fish, gif), "dingusfish.gif");
    EXPECT_EQ(mime_type(gif), "image/gif");
    auto bytes = decoded_part_bytes(fish.raw, gif);
    ASSERT_TRUE(bytes);
    EXPECT_EQ(bytes->substr(0, 6), "GIF87a");
    EXPECT_EQ(text_snippet(message("msg_07.txt")), "Hi there, This is the dingus fish.");

    auto nested = parse_complete_message(message("msg_13.txt"));
    // In msg_13.txt the only attachment lies one level down, at section "2.2".
    EXPECT_THAT(sections(nested), ElementsAre("2.2"));
}

TEST(CPythonCorpus, NamedTextPartsAreAttachments) {
    auto m = parse_complete_message(message("msg_04.txt"));
    // Text parts that carry names count as attachments, so no text body remains and no HTML body
    // is selected.
    EXPECT_THAT(sections(m), ElementsAre("1", "2"));
    auto bodies = select_bodies(m);
    EXPECT_EQ(bodies.text, "");
    EXPECT_EQ(bodies.html, std::nullopt);
}

TEST(CPythonCorpus, ForwardedMessageIsOneAttachment) {
    for (const char* name : {"msg_06.txt", "msg_11.txt", "msg_46.txt"}) {
        auto m = parse_complete_message(message(name));
        // When the root is itself a message, the whole message is one attachment named "root", and
        // its id has the form "M:mime-v1:root".
        EXPECT_EQ(m.root().kind, BodyKind::Message) << name;
        EXPECT_THAT(sections(m), ElementsAre("root")) << name;
        EXPECT_EQ(mime_attachment_id("M", attachment_part_paths(m)[0].second), "M:mime-v1:root");
    }
}

TEST(CPythonCorpus, DeliveryReportKeepsItsTextAndAttachments) {
    auto m = parse_complete_message(message("msg_16.txt"));
    EXPECT_THAT(sections(m), ElementsAre("2", "3"));
    // The report keeps its first text part as the body and lists the later parts as attachments
    // "2" and "3".
    EXPECT_THAT(select_bodies(m).text, ::testing::StartsWith("This report relates to a message you sent"));
}

TEST(CPythonCorpus, EveryTransferEncodingDecodes) {
    auto bodies = select_bodies(parse_complete_message(message("msg_10.txt")));
    // Text from several parts, each with a different transfer encoding, is joined into one text
    // body.
    EXPECT_EQ(bodies.text,
              "This is a 7bit encoded message.\n\n\nThis is a Base64 encoded message.\n\nThis is a Base64 encoded "
              "message.\n\n\nThis has no Content-Transfer-Encoding: header.\n");
    EXPECT_EQ(bodies.html, "\xc2\xa1This is a Quoted Printable encoded message!\n");
}

TEST(CPythonCorpus, ReusedBoundaryStillGivesBothAlternatives) {
    auto m = parse_complete_message(message("msg_15.txt"));
    auto bodies = select_bodies(m);
    // The two snippets differ by one word ("test" against "text"), which proves each alternative
    // was read from its own part.
    EXPECT_EQ(clean_snippet(bodies.text), "Some removed test.");
    ASSERT_TRUE(bodies.html);
    EXPECT_EQ(clean_snippet(*bodies.html), "Some removed text.");
}

TEST(CPythonCorpus, Rfc2231ParametersAndMixedCaseHeaders) {
    EXPECT_EQ(text_snippet(message("msg_32.txt")), "Some message.");
    auto m = parse_complete_message(message("msg_36.txt"));
    EXPECT_EQ(text_snippet(message("msg_36.txt")), "Blah blah blah");
    // The RFC 2231 message still exposes both nested parts, at sections 2.1 and 2.2.
    EXPECT_THAT(sections(m), ElementsAre("2.1", "2.2"));
}

TEST(CPythonCorpus, SignedMessage) {
    auto m = parse_complete_message(message("msg_45.txt"));
    EXPECT_EQ(text_snippet(message("msg_45.txt")), "This is the signed contents.");
    auto paths = attachment_part_paths(m);
    ASSERT_EQ(paths.size(), 1u);
    // The detached signature is the single attachment; the signed text becomes the body.
    EXPECT_EQ(supplied_attachment_name(m, m.parts[paths[0].first]), "signature.asc");
    EXPECT_EQ(mime_type(m.parts[paths[0].first]), "application/pgp-signature");
}

TEST(CPythonCorpus, BrokenStructuresGiveNoBodyButNoFailure) {
    // A multipart/alternative without a boundary, and one whose boundary never occurs.
    for (const char* name : {"msg_41.txt", "msg_31.txt", "msg_17.txt"}) {
        // Broken structures must parse without throwing and give an empty text body.
        auto bodies = select_bodies(parse_complete_message(message(name)));
        EXPECT_EQ(bodies.text, "") << name;
    }
    // The partial scan still finds the text part that the declared boundary misses.
    EXPECT_EQ(snippet_from_partial(message("msg_31.txt")), "message 1");
}

TEST(CPythonCorpus, BodyWithoutHeadersIsRefused) {
    const auto& raw = message("msg_19.txt");
    try {
        // Parsing must throw; reaching the next line fails the test.
        parse_complete_message(raw);
        FAIL() << "parsed";
    } catch (const Error& e) {
        EXPECT_EQ(e.full_message(), "message parser could not find RFC 5322 headers");
    }
    // With no headers, the partial scan also gives an empty snippet rather than throwing.
    EXPECT_EQ(snippet_from_partial(raw), "");
}

TEST(CPythonCorpus, MboxFromLineAndFoldedSubject) {
    auto m = parse_complete_message(message("msg_25.txt"));
    EXPECT_EQ(parse_first_address(decoded_header(m, "From")).address, "MAILER-DAEMON@zinfandel.lacita.com");
    // Called with an empty FETCH line list, so the signal string comes from the message's own
    // headers alone.
    auto signals = classification_signals(m, {});
    EXPECT_EQ(signals, "Auto-Submitted header present");
    auto long_subject = parse_complete_message(message("msg_27.txt"));
    EXPECT_THAT(decoded_header(long_subject, "Subject"), ::testing::StartsWith("bug demonstration"));
    EXPECT_THAT(decoded_header(long_subject, "Subject"), ::testing::EndsWith("more text"));
}

TEST(CPythonCorpus, HtmlPartThatIsReallyMimeGivesNoSnippet) {
    // A text/html part whose body is itself MIME syntax.
    const auto& raw = message("msg_40.txt");
    // An HTML body is still selected, yet the partial scan yields no snippet for it.
    EXPECT_TRUE(select_bodies(parse_complete_message(raw)).html);
    EXPECT_EQ(snippet_from_partial(raw), "");
}
