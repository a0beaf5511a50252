// The asset protocol's answers over real files: the scope, and byte ranges as HTTP reads them (an end past
// the file clamped, a start past it unsatisfiable), so no request can end the application.

#include "shell/asset_protocol.hpp"
#include "shell/context.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <fstream>
#include <unistd.h>

namespace pelso::desktop {
namespace {

namespace fs = std::filesystem;

// Each test gets a fresh directory from mkdtemp, holding a scope "translation-models" with
// de-en/vocab.spm of ten bytes and an empty de-en/empty.bin, and secret.txt beside the scope
// rather than in it. TearDown removes the whole tree.
class AssetProtocol : public ::testing::Test {
protected:
    void SetUp() override {
        char templ[] = "/tmp/pelso-asset-test-XXXXXX";
        dir_ = mkdtemp(templ);
        scope_ = dir_ / "translation-models";
        fs::create_directories(scope_ / "de-en");
        // The ten bytes "0123456789" make each byte's value its offset, so every expected body
        // below can be read straight off its range.
        std::ofstream(scope_ / "de-en" / "vocab.spm", std::ios::binary) << "0123456789";
        // This file lies in dir_, outside scope_, so every request that reaches it, by path, by
        // ".." or by a link, must be refused.
        std::ofstream(dir_ / "secret.txt") << "not for pages";
        std::ofstream(scope_ / "de-en" / "empty.bin", std::ios::binary);
    }
    void TearDown() override { fs::remove_all(dir_); }

    AssetAnswer get(const fs::path& file, std::optional<std::string> range = std::nullopt) const {
        return answer_asset_request(scope_, std::string(kAssetScheme) + "://localhost/" + encode(file.string()), range,
                                    kAppOrigin);
    }
    // Keeps ASCII letters, digits, '-', '_' and '.', and writes each other byte as '%' and two
    // uppercase hex digits, so "/tmp" becomes "%2Ftmp"; buf holds the '%', two digits and the
    // terminating NUL.
    static std::string encode(const std::string& path) {
        std::string out;
        for (unsigned char c : path) {
            if (std::isalnum(c) || c == '-' || c == '_' || c == '.') out += static_cast<char>(c);
            else {
                char buf[4];
                std::snprintf(buf, sizeof buf, "%%%02X", c);
                out += buf;
            }
        }
        return out;
    }
    // Returns the value of the first header whose name matches exactly, case included, or nullopt
    // when there is none.
    static std::optional<std::string> header(const AssetAnswer& a, const std::string& name) {
        for (const auto& [k, v] : a.headers)
            if (k == name) return v;
        return std::nullopt;
    }

    fs::path dir_, scope_;
};

TEST_F(AssetProtocol, RangesAreAnsweredAsHttpSaysOverATenByteFile) {
    struct Case {
        std::optional<std::string> range;
        unsigned status;
        std::string body;
        std::optional<std::string> content_range;
    } cases[] = {
        {std::nullopt, 200, "0123456789", std::nullopt},
        {"bytes=2-4", 206, "234", "bytes 2-4/10"},
        {"bytes=5-1000", 206, "56789", "bytes 5-9/10"},
        {"bytes=7-", 206, "789", "bytes 7-9/10"},
        {"bytes=-3", 206, "789", "bytes 7-9/10"},
        {"bytes=-100", 206, "0123456789", "bytes 0-9/10"},
        {"bytes=9-9", 206, "9", "bytes 9-9/10"},
        {"bytes=100-200", 416, "range not satisfiable", "bytes */10"},
        {"bytes=10-", 416, "range not satisfiable", "bytes */10"},
        {"bytes=-0", 416, "range not satisfiable", "bytes */10"},
        // Not one well-formed byte range: ignored, the whole file.
        {"bytes=4-2", 200, "0123456789", std::nullopt},
        {"bytes=0-1,4-5", 200, "0123456789", std::nullopt},
        {"items=0-1", 200, "0123456789", std::nullopt},
        {"bytes=x-2", 200, "0123456789", std::nullopt},
        {"bytes=99999999999999999999-", 200, "0123456789", std::nullopt},
    };
    // The origin header is expected on every answer, the 416 ones included.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.range.value_or("(none)"));
        auto a = get(scope_ / "de-en" / "vocab.spm", c.range);
        EXPECT_EQ(a.status, c.status);
        EXPECT_EQ(a.body, c.body);
        EXPECT_EQ(header(a, "Content-Range"), c.content_range);
        EXPECT_EQ(header(a, "Access-Control-Allow-Origin"), std::string(kAppOrigin));
    }
}

TEST_F(AssetProtocol, AnyRangeOfAnEmptyFileIsUnsatisfiable) {
    auto whole = get(scope_ / "de-en" / "empty.bin");
    EXPECT_EQ(whole.status, 200u);
    EXPECT_EQ(whole.body, "");
    for (const char* range : {"bytes=0-", "bytes=-5", "bytes=0-0"}) {
        SCOPED_TRACE(range);
        auto a = get(scope_ / "de-en" / "empty.bin", std::string(range));
        EXPECT_EQ(a.status, 416u);
        EXPECT_EQ(header(a, "Content-Range"), "bytes */0");
    }
}

// read_file_range(fd, offset, length) gives exactly the bytes asked for or nothing: 0 and 11 or 8
// and 5 reach past the tenth byte, so both give nullopt.
TEST_F(AssetProtocol, AFileShorterThanMeasuredIsNoAnswer) {
    // What a pack file that shrank after it was measured gives: the read comes up short and fails, where a
    // cut body would have gone out as the whole file.
    const int fd = ::open((scope_ / "de-en" / "vocab.spm").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(read_file_range(fd, 0, 10), "0123456789");
    EXPECT_EQ(read_file_range(fd, 4, 3), "456");
    EXPECT_EQ(read_file_range(fd, 0, 11), std::nullopt);
    EXPECT_EQ(read_file_range(fd, 8, 5), std::nullopt);
    ::close(fd);
}

// Every request carries the unsatisfiable range bytes=100-200, so a 403 or 404 rather than 416
// shows the scope and file checks answer before the range is looked at.
TEST_F(AssetProtocol, OnlyRegularFilesInsideTheScopeAreServed) {
    // The link lies inside the scope but leads to secret.txt outside it, and must be refused like
    // the file itself.
    fs::create_symlink(dir_ / "secret.txt", scope_ / "de-en" / "link.txt");
    struct Case {
        std::string uri;
        unsigned status;
    } cases[] = {
        {std::string(kAssetScheme) + "://localhost/" + encode((dir_ / "secret.txt").string()), 403},
        {std::string(kAssetScheme) + "://localhost/" + encode((scope_ / "de-en" / ".." / ".." / "secret.txt").string()),
         403},
        {std::string(kAssetScheme) + "://localhost/" + encode((scope_ / "de-en" / "link.txt").string()), 403},
        {std::string(kAssetScheme) + "://localhost/" + encode((scope_ / "de-en" / "missing").string()), 404},
        {std::string(kAssetScheme) + "://localhost/" + encode((scope_ / "de-en").string()), 404},
        {"http://localhost/" + encode((scope_ / "de-en" / "vocab.spm").string()), 403},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.uri);
        EXPECT_EQ(answer_asset_request(scope_, c.uri, std::string("bytes=100-200"), kAppOrigin).status, c.status);
    }
}

}  // namespace
}  // namespace pelso::desktop
