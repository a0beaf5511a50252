/*
 * Tests, each in a fresh /tmp directory, the receipts that carry dropped files to one window and
 * the saving of downloads. A receipt store checks the paths and issues a receipt; consume hands
 * the paths back once, to the window the receipt was issued for. materialize_dropped_files then
 * reads them into records with name, MIME type, base64 content and size. Downloads are saved under
 * numbered names with owner-only permissions, and a subject becomes an .eml file name.
 */
#include "shell/downloads.hpp"
#include "shell/dropped_files.hpp"

#include "pelso/support/error.hpp"
#include "support/error_of.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sys/stat.h>

using pelso::test::error_message_of;

namespace pelso::desktop {
namespace {

namespace fs = std::filesystem;

class TempDir : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the XXXXXX in the writable array and creates a uniquely named
        // directory.
        char templ[] = "/tmp/pelso-desktop-test-XXXXXX";
        dir_ = mkdtemp(templ);
    }
    void TearDown() override { fs::remove_all(dir_); }
    // Writes size copies of fill in binary. The stream is a temporary, so the file is closed at
    // the end of the statement, before anything reads it.
    fs::path file(const std::string& name, size_t size, char fill = 'x') {
        fs::path p = dir_ / name;
        std::ofstream(p, std::ios::binary) << std::string(size, fill);
        return p;
    }
    fs::path dir_;
};

using DroppedFiles = TempDir;

TEST_F(DroppedFiles, ReceiptReadsTheFilesOnceForItsOwnWindow) {
    DroppedFileReceiptStore store;
    auto receipt = store.issue("compose-1", {file("notes.TXT", 5), file("photo.JPG", 3), file("pdf", 1)});
    // A receipt presented by another window is refused without being spent, since the right
    // window's consume on the next line still succeeds.
    EXPECT_EQ(error_message_of([&] { store.consume(receipt, "main"); }), kInvalidReceipt);
    auto records = materialize_dropped_files(store.consume(receipt, "compose-1"));
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records[0].filename, "notes.TXT");
    // The MIME type follows the extension in any letter case, and the extensionless name "pdf"
    // still maps to application/pdf.
    EXPECT_EQ(records[0].mime_type, "text/plain");
    EXPECT_EQ(records[0].content_base64, "eHh4eHg=");
    EXPECT_EQ(records[0].size_bytes, 5u);
    EXPECT_EQ(records[1].mime_type, "image/jpeg");
    EXPECT_EQ(records[2].mime_type, "application/pdf");
    // A second consume by the right window fails, so each receipt is single use.
    EXPECT_EQ(error_message_of([&] { store.consume(receipt, "compose-1"); }), kInvalidReceipt);
}

TEST_F(DroppedFiles, ChecksCountKindAndSizeAtTheDrop) {
    DroppedFileReceiptStore store;
    EXPECT_EQ(error_message_of([&] { store.issue("main", {}); }), "No files were dropped");
    // 51 entries exceed the 50-attachment cap even though they are all the same path.
    std::vector<fs::path> many(51, file("a.txt", 1));
    EXPECT_EQ(error_message_of([&] { store.issue("main", many); }), "A message can include at most 50 attachments");
    // A symlink is refused even when it points at a regular file, and so is a directory.
    fs::create_symlink(file("target.txt", 1), dir_ / "link.txt");
    EXPECT_EQ(error_message_of([&] { store.issue("main", {dir_ / "link.txt"}); }), "Only regular files can be attached");
    EXPECT_EQ(error_message_of([&] { store.issue("main", {dir_}); }), "Only regular files can be attached");
    // A file of exactly kMaxDroppedFileBytes passes, while one byte more fails with a message
    // naming the file. Two files at the limit pass, and one more byte on top pushes the total past
    // 50 MiB.
    auto exact = file("exact.bin", kMaxDroppedFileBytes);
    EXPECT_NO_THROW(store.issue("main", {exact}));
    EXPECT_EQ(error_message_of([&] { store.issue("main", {file("big.bin", kMaxDroppedFileBytes + 1)}); }),
              "big.bin exceeds the 25 MiB attachment limit");
    auto second = file("second.bin", kMaxDroppedFileBytes);
    EXPECT_NO_THROW(store.issue("main", {exact, second}));
    EXPECT_EQ(error_message_of([&] { store.issue("main", {exact, second, file("one.bin", 1)}); }),
              "Attachments exceed the 50 MiB total limit");
    // Only the two successful issues left receipts behind; failed issues store nothing.
    EXPECT_EQ(store.size(), 2u);
}

TEST_F(DroppedFiles, ReceiptsExpireAndEndWithTheirWindow) {
    DroppedFileReceiptStore store;
    auto clock = DroppedFileReceiptStore::Clock::now();
    // The store reads time through now, so a test clock can move it. 31 s later the receipt no
    // longer consumes.
    store.now = [&] { return clock; };
    auto receipt = store.issue("compose-1", {file("a.txt", 1)});
    auto other = store.issue("compose-2", {file("b.txt", 1)});
    clock += std::chrono::seconds(31);
    EXPECT_EQ(error_message_of([&] { store.consume(receipt, "compose-1"); }), kInvalidReceipt);
    store.now = [] { return DroppedFileReceiptStore::Clock::now(); };
    auto kept = store.issue("compose-3", {file("c.txt", 1)});
    // Revoking a window drops its receipt before it expires.
    store.revoke_window("compose-3");
    EXPECT_EQ(error_message_of([&] { store.consume(kept, "compose-3"); }), kInvalidReceipt);
    (void)other;
}

TEST_F(DroppedFiles, AFileGrownSinceTheDropIsRefusedAtReading) {
    DroppedFileReceiptStore store;
    auto path = file("grow.bin", 10);
    auto receipt = store.issue("main", {path});
    // Grows the file past the limit after the receipt was issued. Reading checks the size again
    // and fails with the same per-file message as issue does.
    std::ofstream(path, std::ios::binary | std::ios::app) << std::string(kMaxDroppedFileBytes, 'y');
    EXPECT_EQ(error_message_of([&] { materialize_dropped_files(store.consume(receipt, "main")); }),
              "grow.bin exceeds the 25 MiB attachment limit");
}

using Downloads = TempDir;

TEST_F(Downloads, NeverOverwritesAndNumbersTheNames) {
    // Each save takes the first free name, and the counter goes before the last extension only.
    // The first file keeps its original content.
    EXPECT_EQ(save_private_download(dir_, "report.pdf", "1").filename(), "report.pdf");
    EXPECT_EQ(save_private_download(dir_, "report.pdf", "2").filename(), "report (1).pdf");
    EXPECT_EQ(save_private_download(dir_, "report.pdf", "3").filename(), "report (2).pdf");
    save_private_download(dir_, "archive.tar.gz", "x");
    EXPECT_EQ(save_private_download(dir_, "archive.tar.gz", "y").filename(), "archive.tar (1).gz");
    save_private_download(dir_, "notes", "x");
    EXPECT_EQ(save_private_download(dir_, "notes", "y").filename(), "notes (1)");
    std::ifstream first(dir_ / "report.pdf");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(first), {}), "1");
}

TEST_F(Downloads, FilesAreOwnerOnlyWhateverTheMask) {
    // With umask 0, permissions taken from the mask would let everyone read the file, yet it must
    // still be 0600. The missing "sub" directory gets created on the way, and the old mask is
    // restored before any assertion can stop the test.
    mode_t old = umask(0);
    auto path = save_private_download(dir_ / "sub", "a.txt", "secret");
    umask(old);
    struct stat st{};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(EmlName, FallsBackToMessageWhenTheSubjectNamesNothing) {
    EXPECT_EQ(eml_file_name("Quarterly report"), "Quarterly report.eml");
    // Subjects made only of blanks, dots, question marks or slashes fall back to message.eml.
    for (const char* subject : {"", "   ", "...", "???", "a/", "re: x/ . "})
        EXPECT_EQ(eml_file_name(subject), "message.eml") << subject;
    auto long_name = eml_file_name(std::string(400, 'a'));
    // A 400-character subject is cut to 180 characters before ".eml" is added.
    EXPECT_EQ(long_name.size(), 180u + 4);
}

}  // namespace
}  // namespace pelso::desktop
