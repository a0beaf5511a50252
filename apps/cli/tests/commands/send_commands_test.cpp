/*
 * Tests the helpers behind sending: guessing a MIME type from a filename, reading attachment files
 * into base64 under count, per-file and total size limits, refusing anything but regular files
 * with usable names, reading the body as UTF-8 only, and formatting the send result as text or
 * JSON. Each fixture test writes its files into its own temporary directory.
 */
#include "send_commands.hpp"

#include "pelso/support/base64.hpp"
#include "support/temp_dir.hpp"
#include "support/error_of.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include <unistd.h>

using pelso::test::error_of;

namespace pelso::cli {
namespace {

namespace fs = std::filesystem;

class Attachments : public ::testing::Test {
protected:
    // Writes `content` in binary mode, so bytes such as NUL and CR reach the file unchanged.
    fs::path file(const std::string& name, const std::string& content) {
        fs::path p = dir_.path() / name;
        std::ofstream(p, std::ios::binary) << content;
        return p;
    }
    // Sparse: a file of any size costs no disk and no time.
    fs::path sized(const std::string& name, std::uintmax_t size) {
        // Creates an empty file and then extends it with resize_file, so no bytes are written.
        fs::path p = file(name, "");
        fs::resize_file(p, size);
        return p;
    }
    test::TempDir dir_{"pelso-attach"};
};

TEST(MimeTypeForFilename, ByExtension) {
    struct Case {
        std::string name, type;
    } cases[] = {
        {"Report.PDF", "application/pdf"}, {"archive.tar.gz", "application/octet-stream"},
        {"ends.", "application/octet-stream"}, {"json", "application/json"},
        {"photo.JPG", "image/jpeg"},        {"a.jpeg", "image/jpeg"},
        {"notes.md", "text/markdown"},       {"data.csv", "text/csv"},
        {"x.svg", "image/svg+xml"},          {"x.webp", "image/webp"},
        {"x.zip", "application/zip"},        {"x.txt", "text/plain"},
        {"x.gif", "image/gif"},              {"x.png", "image/png"},
        {"", "application/octet-stream"},
    };
    // The extension match ignores case ("Report.PDF", "photo.JPG"). Only the last extension
    // counts, so "tar.gz" is unknown. A trailing dot or an empty name gives octet-stream, and a
    // bare "json" with no dot still maps to application/json.
    for (const auto& c : cases) EXPECT_EQ(mime_type_for_filename(c.name), c.type) << c.name;
}

TEST_F(Attachments, ReadInOrderAndEncoded) {
    auto a = file("a.txt", "hello");
    // The length 6 is given explicitly so the string keeps its embedded NUL byte.
    auto b = file("Bild.PNG", std::string("\x89PNG\0\1", 6));
    auto list = read_outbound_attachments({a, b});
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].filename, "a.txt");
    EXPECT_EQ(list[0].mime_type, "text/plain");
    EXPECT_EQ(list[0].content_base64, "aGVsbG8=");
    EXPECT_EQ(list[1].filename, "Bild.PNG");
    EXPECT_EQ(list[1].mime_type, "image/png");
    EXPECT_EQ(list[1].content_base64, base64_encode(std::string("\x89PNG\0\1", 6)));
}

// Read and encoded in pieces, the text is the encoding of the whole file, for sizes around the pieces'.
TEST_F(Attachments, EncodedInPiecesAsAWhole) {
    // Sizes 0 to 3 cover every base64 padding case. The others sit at 786,432 and one byte either
    // side of it, and at 2,359,297, one past three times that.
    for (std::size_t size : {0u, 1u, 2u, 3u, 786'431u, 786'432u, 786'433u, 2'359'297u}) {
        std::string bytes(size, '\0');
        std::uint32_t state = static_cast<std::uint32_t>(size);
        // A linear congruential generator seeded with the size fills each file with differing
        // bytes, taking the top byte of each state.
        for (char& c : bytes) c = static_cast<char>((state = state * 1664525u + 1013904223u) >> 24);
        auto path = file("piece-" + std::to_string(size), bytes);
        // 26,214,400 is 25 × 1,048,576, the 25 MiB per-file limit.
        EncodedAttachment read = read_attachment_base64(path, 26'214'400);
        EXPECT_EQ(read.bytes, size);
        EXPECT_TRUE(read.base64 == base64_encode(bytes)) << size;
    }
}

TEST_F(Attachments, CountAndSizeLimits) {
    std::vector<fs::path> fifty;
    for (int i = 0; i < 50; ++i) fifty.push_back(file("f" + std::to_string(i), "x"));
    EXPECT_EQ(read_outbound_attachments(fifty).size(), 50u);
    // The 51st is refused before any file is looked at: the missing one would fail otherwise.
    fifty.push_back(dir_.path() / "missing");
    EXPECT_EQ(error_of([&] { read_outbound_attachments(fifty); }), "a message can include at most 50 attachments");

    // Exactly 25 MiB is accepted, and one byte more is refused with the file's path in the
    // message.
    auto exact = sized("exact.bin", 26'214'400);
    EXPECT_EQ(read_outbound_attachments({exact}).size(), 1u);
    auto over = sized("over.bin", 26'214'401);
    EXPECT_EQ(error_of([&] { read_outbound_attachments({over}); }),
              over.string() + " exceeds the 25 MiB attachment limit");
    // 20u << 20 is 20 MiB. Each file passes the per-file limit, but three of them make 60 MiB,
    // over the 50 MiB total.
    auto t1 = sized("t1", 20u << 20), t2 = sized("t2", 20u << 20), t3 = sized("t3", 20u << 20);
    EXPECT_EQ(error_of([&] { read_outbound_attachments({t1, t2, t3}); }), "attachments exceed the 50 MiB total limit");
}

TEST_F(Attachments, ReadingStopsOneByteAfterTheLimit) {
    // Stands for a file that grew past the limit after its size was checked.
    auto grown = file("grown.log", std::string(100, 'g'));
    // With a limit of 99, the 100-byte file fails as soon as the 100th byte is read. A limit of
    // exactly 100 reads it whole.
    EXPECT_EQ(error_of([&] { read_attachment_base64(grown, 99); }),
              grown.string() + " exceeds the 25 MiB attachment limit");
    EXPECT_EQ(read_attachment_base64(grown, 100).base64, base64_encode(std::string(100, 'g')));
    // What is read counts, not what the metadata said: procfs files report size 0.
    auto status = read_outbound_attachments({"/proc/self/status"});
    ASSERT_EQ(status.size(), 1u);
    EXPECT_GT(status[0].content_base64.size(), 100u);
}

TEST_F(Attachments, OnlyRegularFilesWithUsableNames) {
    auto target = file("real.txt", "x");
    fs::path link = dir_.path() / "link.txt";
    fs::create_symlink(target, link);
    EXPECT_EQ(error_of([&] { read_outbound_attachments({link}); }),
              "attachments must be regular files: " + link.string());
    EXPECT_EQ(error_of([&] { read_outbound_attachments({dir_.path()}); }),
              "attachments must be regular files: " + dir_.path().string());
    fs::path missing = dir_.path() / "missing.txt";
    EXPECT_EQ(error_of([&] { read_outbound_attachments({missing}); }),
              "could not inspect " + missing.string() + ": No such file or directory (os error 2)");
    // A name that is not valid UTF-8 is refused even though the file itself is readable.
    auto bad_name = file(std::string("caf\xe9.txt"), "x");
    EXPECT_EQ(error_of([&] { read_outbound_attachments({bad_name}); }), "attachment filename is invalid");
    // The check runs only when not root, since root reads the file despite its permissions.
    if (::geteuid() != 0) {
        auto unreadable = file("secret.txt", "x");
        fs::permissions(unreadable, fs::perms::none);
        EXPECT_EQ(error_of([&] { read_outbound_attachments({unreadable}); }), "Permission denied (os error 13)");
    }
}

TEST(BodyText, Utf8OnlyAndOutputForms) {
    std::istringstream good("Grüße\n");
    EXPECT_EQ(read_body_text(good), "Grüße\n");
    std::istringstream empty("");
    EXPECT_EQ(read_body_text(empty), "");
    std::istringstream bad("caf\xe9");
    EXPECT_EQ(error_of([&] { read_body_text(bad); }), "stream did not contain valid UTF-8");

    EXPECT_EQ(send_result_text("2.0.0 Ok: queued", false), "Sent: 2.0.0 Ok: queued\n");
    // Control and direction-changing characters in the server's response are each replaced by
    // U+FFFD before the line is printed.
    EXPECT_EQ(send_result_text("2.0.0 Ok \xc2\x9b" "2J \xe2\x80\xae" "x", false), "Sent: 2.0.0 Ok \xef\xbf\xbd" "2J \xef\xbf\xbd" "x\n");
    // JSON output is one compact line with its keys in sorted order and the response's quotes
    // escaped.
    EXPECT_EQ(send_result_text("2.0.0 Ok: \"queued\"", true), "{\"response\":\"2.0.0 Ok: \\\"queued\\\"\",\"status\":\"sent\"}\n");
}

}  // namespace
}  // namespace pelso::cli
