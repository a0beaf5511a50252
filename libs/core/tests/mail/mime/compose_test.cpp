/*
 * Checks the outgoing-message builder by building messages from a fixed sender and a compose
 * record, then reading the formatted bytes back with the project's parser and comparing the MIME
 * tree, headers, envelope, bodies and decoded attachments. Two helpers reduce a parsed message to
 * a "type(child,...)" string and to a trimmed first header value. Attachment lines are compared
 * with what GMime itself writes when handed the same contents, and the streaming reader is
 * compared with to_string at several buffer sizes. Other tests cover recipient parsing, inline
 * data-URL images, size and count limits, and the JSON form of the compose record.
 */
#include "pelso/mail/mime/compose.hpp"

#include "mail/mime/gmime_support.hpp"
#include "pelso/mail/mime/html_resources.hpp"
#include "pelso/mail/mime/parser.hpp"
#include "pelso/support/base64.hpp"
#include "support/error_of.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <tuple>

using pelso::test::error_message_of;

namespace pelso::mime {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// A fixed sender whose non-ASCII display name makes the From header need encoding.
Account sender() {
    Account a;
    a.id = *Uuid::parse("6a1f3c1e-8a8c-4c59-9f60-0a8f1c2d3e4f");
    a.email = "me@example.org";
    a.display_name = "Zoë Sender";
    return a;
}

// A minimal message with a plain-text body ending in a bare LF; tests change single fields from
// here.
ComposeMessage message_to(std::vector<std::string> to) {
    ComposeMessage m;
    m.account_id = sender().id;
    m.to = std::move(to);
    m.subject = "Hello";
    m.body_text = "Body text\n";
    return m;
}

// The MIME tree as "type(child,child)", read back with the project's own parser.
std::string shape(const ParsedMessage& m, PartIndex i = 0) {
    // Recursive over the flat parts vector, where children are indices into it and index 0 is the
    // root. A message with only a text body gives
    // "multipart/mixed(multipart/alternative(text/plain))".
    const ParsedPart& p = m.parts[i];
    std::string out = mime_type(p);
    if (p.children.empty()) return out;
    out += "(";
    for (std::size_t c = 0; c < p.children.size(); ++c) out += (c ? "," : "") + shape(m, p.children[c]);
    return out + ")";
}

std::string header_of(const ParsedMessage& m, std::string_view name) {
    const HeaderField* h = first_header(m, name);
    if (!h) return "<none>";
    std::string v = h->raw_value;
    while (!v.empty() && (v.back() == '\n' || v.back() == '\r')) v.pop_back();
    while (!v.empty() && v.front() == ' ') v.erase(0, 1);
    return v;
}

// Base64 of n copies of fill, no real image. Three bytes give four base64 characters with no
// padding.
std::string png_base64(std::size_t n, char fill = 'x') { return base64_encode(std::string(n, fill)); }

TEST(Compose, LayoutFollowsTheBodies) {
    struct Case {
        std::optional<std::string> html;
        std::string shape;
    } cases[] = {
        {std::nullopt, "multipart/mixed(multipart/alternative(text/plain))"},
        {"<p>Hi <img src=\"https://example.org/a.png\"></p>", "multipart/mixed(multipart/alternative(text/plain,text/html))"},
        {"<img src=\"data:image/png;base64," + png_base64(3) + "\">",
         "multipart/mixed(multipart/alternative(text/plain,multipart/related(text/html,image/png)))"},
    };
    // Three layouts: no HTML gives an alternative with only text; a remote image stays a
    // reference; a data-URL image adds a related part holding the image.
    for (const auto& c : cases) {
        auto m = message_to({"you@example.com"});
        m.body_html = c.html;
        auto built = build_compose_message(sender(), m);
        const std::string whole = built.formatted.to_string();
        auto parsed = parse_complete_message(whole);
        EXPECT_EQ(shape(parsed), c.shape);
        // CR LF throughout: the same bytes are submitted and appended over IMAP.
        for (std::size_t i = 0; i < whole.size(); ++i) {
            // Every LF must come right after a CR. An LF at offset 0 also fails.
            if (whole[i] == '\n') {
                ASSERT_TRUE(i > 0 && whole[i - 1] == '\r') << "bare LF at " << i;
            }
        }
    }
}

TEST(Compose, HeadersEnvelopeAndMessageId) {
    auto m = message_to({"Ann <ann@example.com>", "bob@example.com"});
    m.cc = {"carol@example.com"};
    m.bcc = {"dave@example.com", "ann@example.com"};
    m.subject = "Grüße";
    m.in_reply_to = "<parent@example.net>";
    m.references = "<root@example.net> <parent@example.net>";
    auto built = build_compose_message(sender(), m);
    auto parsed = parse_complete_message(built.formatted.to_string());

    EXPECT_EQ(built.envelope.from, "me@example.org");
    // The envelope lists To, Cc and Bcc in that order, with bare addresses and duplicates kept:
    // ann appears twice.
    EXPECT_EQ(built.envelope.to, (std::vector<std::string>{"ann@example.com", "bob@example.com", "carol@example.com",
                                                           "dave@example.com", "ann@example.com"}));
    EXPECT_EQ(decoded_header(parsed, "Subject"), "Grüße");
    EXPECT_THAT(decoded_header(parsed, "From"), HasSubstr("me@example.org"));
    EXPECT_THAT(decoded_header(parsed, "From"), HasSubstr("Zoë Sender"));
    EXPECT_EQ(header_of(parsed, "In-Reply-To"), "<parent@example.net>");
    EXPECT_EQ(header_of(parsed, "References"), "<root@example.net> <parent@example.net>");
    EXPECT_EQ(header_of(parsed, "MIME-Version"), "1.0");
    EXPECT_NE(header_of(parsed, "Date"), "<none>");
    EXPECT_EQ(header_of(parsed, "Bcc"), "<none>");
    // Bcc recipients get no header and appear nowhere in the written bytes, only in the envelope.
    EXPECT_THAT(built.formatted.to_string(), Not(HasSubstr("dave@example.com")));
    // The Message-ID is generated at the sender's domain, so the delivered message and the Sent copy agree.
    EXPECT_EQ(header_of(parsed, "Message-ID"), "<" + built.message_id + ">");
    EXPECT_THAT(built.message_id, ::testing::EndsWith("@example.org"));
    // A second build of the same record gets a new Message-ID.
    EXPECT_NE(build_compose_message(sender(), m).message_id, built.message_id);
}

TEST(Compose, TextAndHtmlBodiesArriveAsWritten) {
    auto m = message_to({"you@example.com"});
    m.body_text = "Grüße aus Köln, 東京 ✓\n" + std::string(200, 'x') + "\n.dot line\n";
    m.body_html = "<p>Grüße ä</p>";
    m.subject = "";
    auto built = build_compose_message(sender(), m);
    auto parsed = parse_complete_message(built.formatted.to_string());
    std::string text, html;
    for (const auto& p : parsed.parts) {
        if (mime_type(p) == "text/plain" && p.text) text = *p.text;
        if (mime_type(p) == "text/html" && p.text) html = *p.text;
    }
    // The bare LFs of the text come back as CR LF. The 200-character line and the line starting
    // with a dot arrive unchanged.
    EXPECT_EQ(text, "Grüße aus Köln, 東京 ✓\r\n" + std::string(200, 'x') + "\r\n.dot line\r\n");
    EXPECT_EQ(html, "<p>Grüße ä</p>");
    // An empty subject is still written.
    EXPECT_EQ(header_of(parsed, "Subject"), "");
}

TEST(Compose, OnlyBccRecipients) {
    auto m = message_to({});
    m.bcc = {"hidden@example.com"};
    auto built = build_compose_message(sender(), m);
    auto parsed = parse_complete_message(built.formatted.to_string());
    // With only Bcc recipients, none of the three address headers is written.
    for (auto name : {"To", "Cc", "Bcc"}) EXPECT_EQ(header_of(parsed, name), "<none>") << name;
    EXPECT_EQ(built.envelope.to, std::vector<std::string>{"hidden@example.com"});

    // A message with no recipient at all is refused with this text.
    EXPECT_EQ(error_message_of([] { build_compose_message(sender(), message_to({})); }),
              "missing destination address, invalid envelope");
}

TEST(Compose, ReplyHeadersWithLineBreaksAreRefused) {
    // A CR LF, a bare LF and a bare CR are each refused, in both fields.
    for (std::string bad : {"<a@b>\r\nBcc: victim@example.com", "<a@b>\nX: y", "<a@b>\r"}) {
        auto m = message_to({"you@example.com"});
        m.in_reply_to = bad;
        EXPECT_EQ(error_message_of([&] { build_compose_message(sender(), m); }), "in_reply_to must not contain line breaks");
        // in_reply_to is cleared first so that its error cannot hide the one for references.
        m.in_reply_to.reset();
        m.references = bad;
        EXPECT_EQ(error_message_of([&] { build_compose_message(sender(), m); }), "references must not contain line breaks");
    }
}

TEST(Compose, RecipientMailboxes) {
    // A 70-character local part with a dot at 10 and a plus at 20 is accepted. Its domain is
    // lowercased; the local part keeps its case.
    std::string long_local(70, 'a');
    long_local[10] = '.';
    long_local[20] = '+';
    EXPECT_EQ(parse_recipient_mailbox("Ann Example <ann@example.com>"), (Mailbox{"Ann Example", "ann@example.com"}));
    EXPECT_EQ(parse_recipient_mailbox("bob@example.com"), (Mailbox{std::nullopt, "bob@example.com"}));
    EXPECT_EQ(parse_recipient_mailbox(long_local + "@Example.COM"), (Mailbox{std::nullopt, long_local + "@example.com"}));
    // An at sign in a quoted display name is the name's.
    EXPECT_EQ(parse_recipient_mailbox("\"ann@work\" <ann@example.com>"), (Mailbox{"ann@work", "ann@example.com"}));

    std::string dotted = long_local;
    // Two consecutive dots at 30 and 31 make the local part invalid.
    dotted[30] = '.';
    dotted[31] = '.';
    for (std::string bad : {std::string("not an address"), std::string("a@b.com, c@d.com"), std::string("@example.com"),
                            std::string("ann@"), std::string("ann@exa mple.com"), std::string("ann@example.com\r\nBcc: x@y.z"),
                            dotted + "@example.com", std::string(310, 'a') + "@example.com",
                            // The library would read the address "a@b" and drop the rest.
                            std::string("a@b@example.com"), std::string("Ann <a@b@example.com>")}) {
        // Every input in the list, from a list of two addresses to a CR LF header and a
        // 310-character local part, gives the same error text.
        EXPECT_EQ(error_message_of([&] { parse_recipient_mailbox(bad); }), "invalid recipient email address") << bad;
    }
}

// Where two texts part ways, for a readable failure on texts of hundreds of kilobytes.
std::string first_difference(const std::string& a, const std::string& b) {
    std::size_t at = 0;
    while (at < a.size() && at < b.size() && a[at] == b[at]) ++at;
    // Returns "identical" only for equal length and bytes. "abc" against "abd" gives: differ at
    // byte 2 of 3 / 3: "c" vs "d", with excerpts capped at 40 bytes.
    if (at == a.size() && at == b.size()) return "identical";
    return "differ at byte " + std::to_string(at) + " of " + std::to_string(a.size()) + " / " +
           std::to_string(b.size()) + ": \"" + a.substr(at, 40) + "\" vs \"" + b.substr(at, 40) + "\"";
}

// The message as the MIME library writes it when its attachment parts hold their bytes themselves, as the
// builder once made it whole: `whole` parsed back, each attachment part given `contents` in order, written.
std::string written_with_contents(const std::string& whole, const std::vector<std::string>& contents) {
    using detail::GPtr;
    // Only the top-level multipart's children are visited. Each leaf with an "attachment"
    // disposition gets the next entry of contents, in order; contents.at throws if the message
    // holds more attachments than entries.
    detail::ensure_gmime();
    detail::BorrowedStream input(whole);
    GPtr<GMimeParser> parser(g_mime_parser_new_with_stream(input.get()));
    g_mime_parser_set_format(parser.get(), GMIME_FORMAT_MESSAGE);
    GPtr<GMimeMessage> message(g_mime_parser_construct_message(parser.get(), detail::parser_options()));
    EXPECT_TRUE(message);
    if (!message) return {};
    GMimeObject* top = g_mime_message_get_mime_part(message.get());
    std::size_t next = 0;
    for (int i = 0; GMIME_IS_MULTIPART(top) && i < g_mime_multipart_get_count(GMIME_MULTIPART(top)); ++i) {
        GMimeObject* child = g_mime_multipart_get_part(GMIME_MULTIPART(top), i);
        GMimeContentDisposition* d = g_mime_object_get_content_disposition(child);
        if (!GMIME_IS_PART(child) || !d || std::string_view(g_mime_content_disposition_get_disposition(d)) != "attachment")
            continue;
        const std::string& bytes = contents.at(next++);
        GByteArray* array = g_byte_array_sized_new(static_cast<guint>(bytes.size()));
        g_byte_array_append(array, reinterpret_cast<const guint8*>(bytes.data()), static_cast<guint>(bytes.size()));
        GPtr<GMimeStream> stream(g_mime_stream_mem_new_with_byte_array(array));
        // GMIME_CONTENT_ENCODING_DEFAULT marks the data as unencoded, so the part's own transfer
        // encoding is applied when it is written.
        GPtr<GMimeDataWrapper> wrapper(g_mime_data_wrapper_new_with_stream(stream.get(), GMIME_CONTENT_ENCODING_DEFAULT));
        g_mime_part_set_content(GMIME_PART(child), wrapper.get());
    }
    // Every entry must have been used, so a missing attachment part shows as a failure.
    EXPECT_EQ(next, contents.size());
    GPtr<GMimeStream> output(g_mime_stream_mem_new_with_byte_array(g_byte_array_sized_new(0)));
    GMimeFormatOptions* options = g_mime_format_options_clone(g_mime_format_options_get_default());
    // DOS newlines, so the output is CR LF like the builder's.
    g_mime_format_options_set_newline_format(options, GMIME_NEWLINE_FORMAT_DOS);
    g_mime_object_write_to_stream(GMIME_OBJECT(message.get()), options, output.get());
    g_mime_format_options_free(options);
    GByteArray* written = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(output.get()));
    // The array still belongs to the output stream; its bytes are copied into the string before
    // the stream is released.
    return std::string(reinterpret_cast<const char*>(written->data), written->len);
}

// The built message's bytes are the ones the MIME library writes with every attachment's bytes in hand,
// for contents around the 57-byte line of base64 and across the readers' pieces, however they are read.
TEST(Compose, AttachmentLinesAreTheBytesTheLibraryWrites) {
    // A fixed seed gives the same bytes every run.
    std::mt19937 random(40);
    std::vector<std::string> contents;
    // Sizes 0 to 3 cover each base64 padding case. 56, 57 and 58 bracket one 76-character base64
    // line of 57 bytes, and 114 is exactly two lines. 300,000 bytes spans many reader pieces.
    for (std::size_t size : {0u, 1u, 2u, 3u, 56u, 57u, 58u, 114u, 1000u, 300'000u}) {
        std::string bytes(size, '\0');
        for (char& c : bytes) c = static_cast<char>(random());
        contents.push_back(std::move(bytes));
    }
    contents[4].assign(56, '.');  // lines of base64 never start with a dot, but the text is dot-free anyway
    auto m = message_to({"you@example.com"});
    m.body_html = "<p>See the files.</p>";
    for (std::size_t i = 0; i < contents.size(); ++i)
        m.attachments.push_back({"file-" + std::to_string(i) + ".bin", "application/octet-stream", base64_encode(contents[i])});
    // Passing the record by rvalue lets the builder take the attachments over; the check below
    // expects them gone from m.
    auto built = build_compose_message(sender(), std::move(m));
    EXPECT_TRUE(m.attachments.empty());

    const std::string whole = built.formatted.to_string();
    // size() must agree with the string's length.
    EXPECT_EQ(built.formatted.size(), whole.size());
    EXPECT_EQ(first_difference(written_with_contents(whole, contents), whole), "identical");
    // A message without attachments goes through the same round trip unchanged: the comparison above
    // measures the attachments' lines, not the parser's rewriting.
    auto plain = build_compose_message(sender(), message_to({"you@example.com"})).formatted.to_string();
    EXPECT_EQ(first_difference(written_with_contents(plain, {}), plain), "identical");

    // Reading in pieces of 1, 7, 78, 4096 and 1 MiB bytes must give the same bytes, however a
    // piece boundary falls inside a line.
    for (std::size_t capacity : {1u, 7u, 78u, 4096u, 1u << 20}) {
        std::string read;
        std::string piece(capacity, '\0');
        auto reader = built.formatted.reader();
        while (std::size_t n = reader.read(piece.data(), piece.size())) read.append(piece, 0, n);
        EXPECT_EQ(first_difference(read, whole), "identical") << "pieces of " << capacity;
    }
    auto parsed = parse_complete_message(whole);
    std::size_t next = 0;
    for (const auto& p : parsed.parts) {
        if (p.content_disposition && p.content_disposition->type == "attachment") {
            // Each attachment decodes back to the exact random bytes it was built from.
            EXPECT_EQ(first_difference(decoded_part_bytes(parsed.raw, p).value_or("<undecodable>"), contents.at(next++)),
                      "identical");
        }
    }
    EXPECT_EQ(next, contents.size());
}

TEST(Compose, OneInlineImageReferencedThreeTimes) {
    std::string url = "data:image/png;base64," + png_base64(10, 'p');
    auto m = message_to({"you@example.com"});
    // One data URL is referenced three ways: double-quoted src, single-quoted src and CSS url().
    m.body_html = "<img src=\"" + url + "\"><img src='" + url + "'><div style=\"background: url(" + url + ")\"></div>";
    auto built = build_compose_message(sender(), m);
    auto parsed = parse_complete_message(built.formatted.to_string());
    EXPECT_EQ(shape(parsed), "multipart/mixed(multipart/alternative(text/plain,multipart/related(text/html,image/png)))");
    const ParsedPart* html = nullptr;
    const ParsedPart* image = nullptr;
    for (const auto& p : parsed.parts) {
        if (mime_type(p) == "text/html") html = &p;
        if (mime_type(p) == "image/png") image = &p;
    }
    ASSERT_TRUE(html && image && image->content_id);
    std::string cid = *image->content_id;
    ASSERT_TRUE(cid.starts_with("<pelso-inline-") && cid.ends_with("-0@pelso.local>")) << cid;
    std::string ref = "cid:" + cid.substr(1, cid.size() - 2);
    std::string text = *html->text;
    std::size_t count = 0;
    for (std::size_t at = text.find(ref); at != std::string::npos; at = text.find(ref, at + 1)) ++count;
    // All three references were rewritten to the one cid, so one part serves them all.
    EXPECT_EQ(count, 3u);
    EXPECT_THAT(text, Not(HasSubstr("data:")));
    EXPECT_EQ(decoded_part_bytes(parsed.raw, *image), std::string(10, 'p'));
    ASSERT_TRUE(image->content_disposition);
    EXPECT_EQ(image->content_disposition->type, "inline");
}

TEST(Compose, InlineImageRules) {
    auto decoded = [](const std::string& html) { return decode_outbound_inline_images(html); };
    std::string b64 = png_base64(4);

    // Same spelling twice is one image; a second spelling differing in case is ambiguous.
    EXPECT_EQ(decoded("<img src=\"data:image/png;base64," + b64 + "\"><img src=\"data:image/png;base64," + b64 + "\">")
                  .images.size(),
              1u);
    // The same URL spelled with a "DATA:" prefix counts as a different spelling and is refused.
    EXPECT_EQ(error_message_of([&] { decoded("<img src=\"data:image/png;base64," + b64 + "\"><img src=\"DATA:image/png;base64," + b64 + "\">"); }),
              "ambiguous inline image data URLs");

    // Percent-decoding without the base64 marker; the marker may stand after other pieces.
    auto pct = decoded("<img src=\"data:image/png,a%41b+%zz\">");
    ASSERT_EQ(pct.images.size(), 1u);
    // %41 becomes 'A'. The '+' stays, and the invalid escape %zz is kept as written.
    EXPECT_EQ(pct.images[0].data, "aAb+%zz");
    auto marked = decoded("<img src=\"data:image/png;charset=x;base64," + b64 + "\">");
    ASSERT_EQ(marked.images.size(), 1u);
    // The base64 marker may follow a charset parameter; the content type keeps only image/png.
    EXPECT_EQ(marked.images[0].data, "xxxx");
    EXPECT_EQ(marked.images[0].content_type, "image/png");

    // Other data: types, cid: and remote references stay, and make no part.
    std::string kept = "<img src=\"data:text/plain,hi\"><img src=\"cid:x\"><a href=\"https://e.org\">";
    // The HTML is returned unchanged when nothing is decoded.
    auto none = decoded(kept);
    EXPECT_TRUE(none.images.empty());
    EXPECT_EQ(none.html, kept);

    // No comma means no payload. "<" in the type is refused, and three base64 characters cannot be
    // a complete group.
    EXPECT_EQ(error_message_of([&] { decoded("<img src=\"data:image/png;base64\">"); }),
              "inline image data URL is missing its payload");
    EXPECT_EQ(error_message_of([&] { decoded("<img src=\"data:image/p<ng;base64,AAAA\">"); }),
              "inline image data URL has an unsafe MIME type");
    EXPECT_EQ(error_message_of([&] { decoded("<img src=\"data:image/png;base64,AAA\">"); }), "inline image data is not valid base64");

    std::string many;
    // The loop runs from 0 to 50 inclusive, making 51 images, one over the limit of 50.
    for (int i = 0; i <= 50; ++i) many += "<img src=\"data:image/png," + std::to_string(i) + "\">";
    EXPECT_EQ(error_message_of([&] { decoded(many); }), "a message can include at most 50 attachments");
}

TEST(Compose, SizeLimits) {
    // 25 MiB is 26,214,400 bytes. An image of exactly that size passes, and one more byte fails.
    const std::size_t mib25 = 26'214'400;
    auto html_with = [](const std::vector<std::string>& payloads) {
        std::string html;
        for (const auto& p : payloads) html += "<img src=\"data:image/png;base64," + p + "\">";
        return html;
    };
    std::string exact = png_base64(mib25, 'a');
    EXPECT_EQ(decode_outbound_inline_images(html_with({exact})).images.at(0).data.size(), mib25);
    EXPECT_EQ(error_message_of([&] { decode_outbound_inline_images(html_with({png_base64(mib25 + 1, 'a')})); }),
              "inline image exceeds the 25 MiB attachment limit");
    // Refused by its length before decoding: the payload is not even valid base64.
    EXPECT_EQ(error_message_of([&] { decode_outbound_inline_images(html_with({std::string(kMaxInlineBase64Chars + 1, '!')})); }),
              "inline image exceeds the 25 MiB attachment limit");

    // Two images of 25 MiB pass; a third item of one byte fails on the total.
    auto m = message_to({"you@example.com"});
    m.body_html = html_with({exact, png_base64(mib25, 'b')});
    m.attachments.push_back({"one.txt", "text/plain", base64_encode(std::string("z"))});
    // The two images total 52,428,800 bytes, exactly 50 MiB, and the one-byte attachment tips the
    // total over.
    EXPECT_EQ(error_message_of([&] { build_compose_message(sender(), m); }), "attachments exceed the 50 MiB total limit");

    auto big = message_to({"you@example.com"});
    big.attachments.push_back({"big.bin", "application/octet-stream", png_base64(mib25 + 1)});
    // The per-item error names the attachment's filename.
    EXPECT_EQ(error_message_of([&] { build_compose_message(sender(), big); }), "big.bin exceeds the 25 MiB attachment limit");
}

TEST(Compose, ItemLimitIsCheckedBeforeAttachmentsAreDecoded) {
    auto m = message_to({"you@example.com"});
    std::string html;
    // 30 inline images plus 21 attachments make 51 items. The count error comes first, although
    // the attachment data is not valid base64.
    for (int i = 0; i < 30; ++i) html += "<img src=\"data:image/gif," + std::to_string(i) + "\">";
    m.body_html = html;
    for (int i = 0; i < 21; ++i) m.attachments.push_back({"f" + std::to_string(i), "text/plain", "not base64!"});
    EXPECT_EQ(error_message_of([&] { build_compose_message(sender(), m); }), "a message can include at most 50 attachments");

    auto wrapped = message_to({"you@example.com"});
    // Base64 broken by a line break inside the data is refused.
    wrapped.attachments.push_back({"a.txt", "text/plain", "QUJD\nREVG"});
    EXPECT_EQ(error_message_of([&] { build_compose_message(sender(), wrapped); }), "attachment data is not valid base64");
}

TEST(Compose, AttachmentsKeepOrderNamesAndTypes) {
    auto m = message_to({"you@example.com"});
    m.attachments.push_back({"Résumé 2024.pdf", "application/pdf", base64_encode(std::string("%PDF-1.4"))});
    m.attachments.push_back({"../../etc/passwd", "text/plain", base64_encode(std::string("root"))});
    m.attachments.push_back({"odd", "not a type", base64_encode(std::string("?"))});
    auto built = build_compose_message(sender(), m);
    auto parsed = parse_complete_message(built.formatted.to_string());
    EXPECT_EQ(shape(parsed),
              "multipart/mixed(multipart/alternative(text/plain),application/pdf,text/plain,application/octet-stream)");
    // children[0] is the alternative part, so attachments start at index 1.
    const auto& children = parsed.root().children;
    auto filename = [&](std::size_t i) {
        const ParsedPart& p = parsed.parts[children[i]];
        const std::string* name = p.content_disposition ? mime_attribute(*p.content_disposition, "filename") : nullptr;
        return name ? *name : std::string("<none>");
    };
    EXPECT_EQ(filename(1), "Résumé 2024.pdf");
    // Only the last path segment of the filename is kept.
    EXPECT_EQ(filename(2), "passwd");
    EXPECT_EQ(decoded_part_bytes(parsed.raw, parsed.parts[children[1]]), "%PDF-1.4");
    // Every byte of the formatted message is ASCII: non-ASCII names and texts are encoded.
    for (unsigned char c : built.formatted.to_string()) ASSERT_LT(c, 0x80);
}

// The copying read and the consuming one (which takes the attachments' contents over) give the same record
// and fail with the same text.
TEST(Compose, JsonForm) {
    // The copying read, json::read_as, leaves the parsed document intact; take_as is the consuming
    // one.
    auto copied = [](const std::string& text) { return json::read_as<ComposeMessage>(json::parse_strict(text)); };
    auto taken = [](const std::string& text) { return json::take_as<ComposeMessage>(json::parse_strict(text)); };
    const std::string full = R"({"account_id":"6a1f3c1e-8a8c-4c59-9f60-0a8f1c2d3e4f","to":["a@b.c"],"cc":["d@e.f"],
        "bcc":["g@h.i","j@k.l"],"subject":"s","body_text":"t","body_html":"<p>t</p>","in_reply_to":"<r@x>",
        "references":"<q@x> <r@x>","extra":1,"attachments":[{"filename":"f","mime_type":"text/plain","content_base64":"eA=="},
        {"filename":"g.bin","mime_type":"application/octet-stream","content_base64":"AAEC","size":3}]})";
    // Unary plus turns each captureless lambda into a function pointer of the same type, so both
    // fit in one list.
    for (auto read : {+copied, +taken}) {
        // Unknown fields such as "extra" are ignored. A null body_html reads as absent, and a
        // missing cc as an empty list.
        auto m = read(R"({"account_id":"6a1f3c1e-8a8c-4c59-9f60-0a8f1c2d3e4f","to":["a@b.c"],"subject":"s","body_text":"t",
                         "body_html":null,"extra":1,"attachments":[{"filename":"f","mime_type":"text/plain","content_base64":"eA=="}]})");
        EXPECT_EQ(m.to, std::vector<std::string>{"a@b.c"});
        EXPECT_TRUE(m.cc.empty());
        EXPECT_FALSE(m.body_html);
        ASSERT_EQ(m.attachments.size(), 1u);
        EXPECT_EQ(m.attachments[0].content_base64, "eA==");

        auto f = read(full);
        EXPECT_EQ(f.account_id.to_string(), "6a1f3c1e-8a8c-4c59-9f60-0a8f1c2d3e4f");
        EXPECT_EQ(f.cc, std::vector<std::string>{"d@e.f"});
        EXPECT_EQ(f.bcc, (std::vector<std::string>{"g@h.i", "j@k.l"}));
        EXPECT_EQ(std::tie(f.subject, f.body_text), std::tie("s", "t"));
        EXPECT_EQ(f.body_html, "<p>t</p>");
        EXPECT_EQ(f.in_reply_to, "<r@x>");
        EXPECT_EQ(f.references, "<q@x> <r@x>");
        ASSERT_EQ(f.attachments.size(), 2u);
        // The "size" field of the second attachment is ignored; only the three known fields are
        // read.
        EXPECT_EQ(std::tie(f.attachments[1].filename, f.attachments[1].mime_type, f.attachments[1].content_base64),
                  std::tie("g.bin", "application/octet-stream", "AAEC"));
    }

    struct Case {
        std::string text;
        std::string error;
    } cases[] = {
        {R"({"account_id":"6a1f3c1e-8a8c-4c59-9f60-0a8f1c2d3e4f","to":[],"subject":"s"})", "missing field `body_text`"},
        {R"({"account_id":"x","to":[],"subject":"s","body_text":""})", "UUID parsing failed: invalid UUID text"},
        {R"({"account_id":5,"to":[],"subject":"s","body_text":""})", "invalid type: integer `5`, expected a formatted UUID string"},
        {R"({"account_id":"6a1f3c1e-8a8c-4c59-9f60-0a8f1c2d3e4f","to":[],"cc":null,"subject":"s","body_text":""})",
         "invalid type: null, expected a sequence"},
        {R"({"account_id":"6a1f3c1e-8a8c-4c59-9f60-0a8f1c2d3e4f","to":[],"subject":"s","body_text":"","attachments":[{"filename":"f"}]})",
         "missing field `mime_type`"},
        {R"({"account_id":"6a1f3c1e-8a8c-4c59-9f60-0a8f1c2d3e4f","to":[],"subject":"s","body_text":"","attachments":[{"filename":"f","mime_type":"m"}]})",
         "missing field `content_base64`"},
        {R"({"account_id":"6a1f3c1e-8a8c-4c59-9f60-0a8f1c2d3e4f","to":[],"subject":"s","body_text":"","attachments":[{"filename":"f","mime_type":"m","content_base64":7}]})",
         "invalid type: integer `7`, expected a string"},
        {R"({"account_id":"6a1f3c1e-8a8c-4c59-9f60-0a8f1c2d3e4f","to":[],"subject":"s","body_text":"","attachments":{}})",
         "invalid type: map, expected a sequence"},
        {R"({"account_id":"6a1f3c1e-8a8c-4c59-9f60-0a8f1c2d3e4f","to":[],"subject":"s","body_text":"","attachments":["x"]})",
         "invalid type: string \"x\", expected struct ComposeAttachment"},
        {R"([1])", "invalid type: sequence, expected struct ComposeMessage"},
    };
    // Both reads must fail with the very same text for each malformed input.
    for (const auto& c : cases) {
        EXPECT_EQ(error_message_of([&] { copied(c.text); }), c.error) << c.text;
        EXPECT_EQ(error_message_of([&] { taken(c.text); }), c.error) << c.text;
    }
}

}  // namespace
}  // namespace pelso::mime
