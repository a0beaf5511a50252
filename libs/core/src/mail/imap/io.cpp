#include "mail/imap/io.hpp"

namespace pelso::imap::io {

std::string describe_invalid_utf8(std::string_view s) {
    std::size_t i = 0;
    auto cont = [&](std::size_t k) {
        return i + k < s.size() && (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80;
    };
    while (i < s.size()) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        std::size_t len = 0;
        if (c < 0x80) {
            len = 1;
        } else if (c >= 0xC2 && c <= 0xDF) {
            len = cont(1) ? 2 : 0;
        } else if (c >= 0xE0 && c <= 0xEF) {
            if (cont(1) && cont(2)) {
                unsigned char c1 = static_cast<unsigned char>(s[i + 1]);
                bool overlong = c == 0xE0 && c1 < 0xA0;
                bool surrogate = c == 0xED && c1 >= 0xA0;
                len = (overlong || surrogate) ? 0 : 3;
            }
        } else if (c >= 0xF0 && c <= 0xF4) {
            if (cont(1) && cont(2) && cont(3)) {
                unsigned char c1 = static_cast<unsigned char>(s[i + 1]);
                bool overlong = c == 0xF0 && c1 < 0x90;
                bool too_big = c == 0xF4 && c1 >= 0x90;
                len = (overlong || too_big) ? 0 : 4;
            }
        }
        if (len == 0) return "invalid utf-8 sequence at byte " + std::to_string(i);
        i += len;
    }
    return {};
}

}  // namespace pelso::imap::io
