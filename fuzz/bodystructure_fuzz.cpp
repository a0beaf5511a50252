// BODYSTRUCTURE from a hostile server: the bytes become the item's value inside a FETCH response (lines
// split at CR LF, so literal announcements are exercised too), then the part tree, the display plan and
// the synthetic part headers are built. Only pelso::Error may leave the parser.

#include "fuzz_support.hpp"
#include "pelso/mail/imap/bodystructure.hpp"
#include "pelso/mail/imap/display_plan.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view input = pelso::fuzz::as_text(data, size);
    pelso::imap::ImapResponse response;
    std::string text = "* 1 FETCH (UID 1 BODYSTRUCTURE " + std::string(input) + ")\r\n";
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find("\r\n", start);
        end = end == std::string::npos ? text.size() : end + 2;
        std::string line = text.substr(start, end - start);
        // A line announcing a literal is followed by as many bytes as fit.
        if (auto n = pelso::imap::literal_length(line); n && *n < 4096) {
            std::size_t take = std::min<std::size_t>(*n, text.size() - end);
            response.lines.push_back(std::move(line));
            response.literals.push_back({text.substr(end, take), pelso::imap::ImapLiteralItem::other(), 1});
            start = end + take;
            continue;
        }
        response.lines.push_back(std::move(line));
        start = end;
    }
    response.lines.push_back("D0001 OK done\r\n");
    pelso::fuzz::refusal_is_fine([&] {
        pelso::imap::MimePart root = pelso::imap::parse_bodystructure_response(response);
        pelso::imap::SelectivePlan plan = pelso::imap::selective_plan(root);
        for (const auto& part : plan.text_parts) (void)pelso::imap::mime_part_headers(part.part, "body");
    });
    return 0;
}
