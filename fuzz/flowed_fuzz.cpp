// format=flowed decoding, with and without DelSp (chosen by the first byte), and the line reader.

#include "fuzz_support.hpp"
#include "pelso/mail/mime/flowed.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto [selector, text] = pelso::fuzz::select(data, size);
    (void)pelso::flowed::decode_format_flowed(text, (selector & 1) != 0);
    (void)pelso::flowed::parse_line(text);
    return 0;
}
