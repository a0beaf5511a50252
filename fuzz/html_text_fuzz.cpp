// HTML to text: the nesting estimate that guards the tree parser, the conversion, and snippet cleaning.

#include "fuzz_support.hpp"
#include "pelso/mail/mime/html_text.hpp"
#include "pelso/mail/mime/snippet.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view html = pelso::fuzz::as_text(data, size);
    (void)pelso::mime::estimated_html_nesting(html);
    (void)pelso::mime::html_to_text(html);
    (void)pelso::mime::clean_snippet(html);
    return 0;
}
