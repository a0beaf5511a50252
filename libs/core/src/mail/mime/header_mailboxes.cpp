/*
 * Extracts the mailbox addresses from one address-header value. The value is wrapped into a
 * minimal message as a To header and parsed by GMime, with UTF-8 tried first for raw 8-bit text.
 * The resulting address list is walked recursively through groups. Only addresses that pass
 * is_bounded_mailbox_address are kept, in list order.
 */
#include "pelso/mail/mime/header_mailboxes.hpp"

#include "mail/mime/gmime_runtime.hpp"
#include "pelso/support/utf8.hpp"

#include <fcntl.h>
#include <gmime/gmime.h>

#include <memory>

namespace pelso::mime {

namespace {

constexpr std::size_t kMaxAddressBytes = 320;

struct GObjectDeleter {
    void operator()(gpointer object) const {
        if (object) g_object_unref(object);
    }
};
template <class T>
using GPtr = std::unique_ptr<T, GObjectDeleter>;

struct ParserOptionsDeleter {
    void operator()(GMimeParserOptions* options) const { g_mime_parser_options_free(options); }
};

// Raw 8-bit header text is read as UTF-8 first, whatever the process locale says.
std::unique_ptr<GMimeParserOptions, ParserOptionsDeleter> parser_options() {
    std::unique_ptr<GMimeParserOptions, ParserOptionsDeleter> options(g_mime_parser_options_new());
    const char* charsets[] = {"UTF-8", "ISO-8859-1", nullptr};
    g_mime_parser_options_set_fallback_charsets(options.get(), charsets);
    return options;
}

bool is_unicode_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

bool is_control(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

void collect(InternetAddressList* list, std::vector<std::string>& out) {
    if (!list) return;
    int count = internet_address_list_length(list);
    for (int i = 0; i < count; ++i) {
        InternetAddress* entry = internet_address_list_get_address(list, i);
        if (INTERNET_ADDRESS_IS_GROUP(entry)) {
            // Members of a group are flattened into the same output, in place of the group.
            collect(internet_address_group_get_members(INTERNET_ADDRESS_GROUP(entry)), out);
        } else if (INTERNET_ADDRESS_IS_MAILBOX(entry)) {
            const char* addr = internet_address_mailbox_get_addr(INTERNET_ADDRESS_MAILBOX(entry));
            if (addr && is_bounded_mailbox_address(addr)) out.emplace_back(addr);
        }
    }
}

}  // namespace

bool is_bounded_mailbox_address(std::string_view address) {
    if (address.empty() || address.size() > kMaxAddressBytes) return false;
    auto at = address.find('@');
    // Exactly one @ with a non-empty part on each side: "@b" and "a@" fail here, and "a@b@c" fails
    // on the next line.
    if (at == std::string_view::npos || at == 0 || at + 1 == address.size()) return false;
    if (address.find('@', at + 1) != std::string_view::npos) return false;
    // A dot may not start or end either side of the @, so ".a@b", "a.@b", "a@.b" and "a@b." are
    // all refused.
    if (address.front() == '.' || address[at - 1] == '.' || address[at + 1] == '.' || address.back() == '.')
        return false;
    std::size_t pos = 0;
    while (pos < address.size()) {
        // Each code point is decoded in turn; a failed decode rejects the whole address.
        auto c = next_code_point(address, pos);
        if (!c) return false;
        // White space and control code points, C1 controls included, are refused anywhere in the
        // address.
        if (is_unicode_white_space(*c) || is_control(*c)) return false;
        switch (*c) {
        case '"': case '(': case ')': case ',': case ':': case ';': case '<': case '>':
            return false;
        default:
            break;
        }
    }
    return true;
}

std::vector<std::string> parsed_header_mailboxes(std::string_view value) {
    ensure_gmime_initialized();
    std::string block = "To: ";
    block.append(value);
    // The blank line closes the header block that holds the value as a To header, with no body
    // after it.
    block.append("\r\n\r\n");

    GPtr<GMimeStream> stream(g_mime_stream_mem_new_with_buffer(block.data(), block.size()));
    GPtr<GMimeParser> parser(g_mime_parser_new_with_stream(stream.get()));
    auto options = parser_options();
    // Declared after the parser and the stream, the message is released before them.
    GPtr<GMimeMessage> message(g_mime_parser_construct_message(parser.get(), options.get()));
    std::vector<std::string> out;
    // A value from which GMime builds no message yields no addresses.
    if (!message) return out;
    collect(g_mime_message_get_addresses(message.get(), GMIME_ADDRESS_TYPE_TO), out);
    return out;
}

}  // namespace pelso::mime
