// A raw message through the size and shape budgets and the parser's entry points: the streaming
// preflight, the whole-message and header-block parsers with their shape check, and the header readers.
// What is read from the parts (bodies, attachments, snippets) has its own target, mime_parts.

#include "fuzz_support.hpp"
#include "pelso/mail/mime/parser.hpp"
#include "pelso/mail/mime/budget_preflight.hpp"

namespace {

using namespace pelso::mime;
using pelso::fuzz::refusal_is_fine;

void read_headers(const ParsedMessage& message) {
    refusal_is_fine([&] { validate_message_budget(message); });
    for (std::string_view name : {"Subject", "From", "Content-Type"}) {
        (void)decoded_header(message, name);
        (void)header_values(message, name);
        if (const HeaderField* field = first_header(message, name)) (void)unstructured_header_text(field->raw_value);
    }
    for (const ParsedPart& part : message.parts) (void)mime_type(part);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view raw = pelso::fuzz::as_text(data, size);
    (void)pelso::mime_budget::preflight_raw_message(raw);
    refusal_is_fine([&] { read_headers(parse_complete_message(raw)); });
    refusal_is_fine([&] { read_headers(parse_header_block(raw)); });
    return 0;
}
