// What is read from a parsed message's parts: each part's transfer decoding and charset conversion,
// body selection, attachments and their safe names, classification signals and snippets.

#include "fuzz_support.hpp"
#include "pelso/mail/mime/attachments.hpp"
#include "pelso/mail/mime/body_selection.hpp"
#include "pelso/mail/mime/parser.hpp"
#include "pelso/mail/mime/signals.hpp"
#include "pelso/mail/mime/snippet.hpp"

namespace {

using namespace pelso::mime;
using pelso::fuzz::refusal_is_fine;

// For each part, the transfer decoding is applied to raw, and the result is converted only when
// Content-Type names a charset; then body selection, signals and attachment naming follow, each
// under its own guard so one refusal skips only that step.
void read_parsed(std::string_view raw, const ParsedMessage& message) {
    for (const ParsedPart& part : message.parts) {
        if (auto bytes = decoded_part_bytes(raw, part)) {
            if (part.content_type)
                if (const std::string* charset = mime_attribute(*part.content_type, "charset"))
                    (void)decode_charset(*bytes, *charset);
        }
        refusal_is_fine([&] { (void)supplied_attachment_name(message, part); });
    }
    refusal_is_fine([&] { (void)select_bodies(message); });
    (void)classification_signals(message, {});
    // position counts only the attachments that supplied a name, so the first named one gets 1 and
    // unnamed paths do not advance it.
    refusal_is_fine([&] {
        std::size_t position = 0;
        for (const auto& [index, path] : attachment_part_paths(message)) {
            (void)section_name(path);
            if (auto name = supplied_attachment_name(message, message.parts[index]))
                (void)safe_attachment_filename(*name, ++position);
        }
    });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view raw = pelso::fuzz::as_text(data, size);
    // Parsing and reading share one guard, so a refused message is never read; the snippet readers
    // below take raw whatever happened here.
    refusal_is_fine([&] {
        ParsedMessage message = parse_complete_message(raw);
        read_parsed(raw, message);
    });
    refusal_is_fine([&] { (void)parsed_snippet(raw); });
    (void)snippet_from_partial(raw);
    return 0;
}
