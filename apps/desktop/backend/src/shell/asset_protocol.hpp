#pragma once

// The asset protocol: pages read files of the asset scope (the installed language packs) and nothing
// else on the disk, whole or by one byte range.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pelso::desktop {

// What a Range header asks of a representation of `size` bytes.
struct ByteRangeDecision {
    enum class Kind {
        whole,          // no usable range: the whole file, status 200
        partial,        // bytes first..last (inclusive), status 206
        unsatisfiable,  // status 416
    };
    Kind kind = Kind::whole;
    std::uint64_t first = 0;
    std::uint64_t last = 0;
};

// One "bytes=" range as HTTP reads it: an end past the file is clamped to its last byte, a suffix longer
// than the file is the whole file, a start past the end cannot be satisfied. A header that is not one
// well-formed byte range (another unit, several ranges, bad syntax) is ignored.
ByteRangeDecision decide_byte_range(std::optional<std::string_view> range_header, std::uint64_t size);

struct AssetAnswer {
    unsigned status = 200;
    std::string content_type;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
};

// Exactly `length` bytes of the open file from `offset`, or nothing when fewer could be read.
std::optional<std::string> read_file_range(int fd, std::uint64_t offset, std::uint64_t length);

// The answer to one asset-protocol request for `uri` ("asset://localhost/<percent-encoded path>") with
// its Range header, serving only regular files under `scope_root`; `app_origin` is named as allowed.
AssetAnswer answer_asset_request(const std::filesystem::path& scope_root, std::string_view uri,
                                 std::optional<std::string_view> range_header, std::string_view app_origin);

}  // namespace pelso::desktop
