/*
 * Reports the byte offset where a string first breaks UTF-8, or returns empty when the string is
 * valid.
 */
#include "mail/imap/io.hpp"

#include "pelso/support/text.hpp"

namespace pelso::imap::io {

std::string describe_invalid_utf8(std::string_view s) {
    if (auto at = text::first_invalid_utf8(s)) return "invalid utf-8 sequence at byte " + std::to_string(*at);
    return {};
}

}  // namespace pelso::imap::io
