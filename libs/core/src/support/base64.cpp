/*
 * Encodes bytes as padded base64 text with the standard alphabet and decodes such text back,
 * rejecting input that is not well formed. The decoder builds its reverse lookup from the same
 * alphabet, so the two directions cannot disagree. base64_decode sizes a vector with
 * base64_decoded_capacity, lets base64_decode_into fill it, and trims it to the bytes written.
 */
#include "pelso/support/base64.hpp"

#include <array>

namespace pelso {

namespace {
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

}  // namespace

std::string base64_encode(std::span<const std::uint8_t> in) {
    std::string out;
    // (n + 2) / 3 * 4 is the exact padded length; for example, 4 bytes give 8 characters.
    out.reserve((in.size() + 2) / 3 * 4);
    size_t i = 0;
    // Each whole 3-byte group becomes 4 symbols, each taken as 6 bits from the high end of a
    // 24-bit value.
    for (; i + 3 <= in.size(); i += 3) {
        std::uint32_t v = (in[i] << 16) | (in[i + 1] << 8) | in[i + 2];
        out += kAlphabet[v >> 18];
        out += kAlphabet[(v >> 12) & 63];
        out += kAlphabet[(v >> 6) & 63];
        out += kAlphabet[v & 63];
    }
    // One or two trailing bytes are padded with '=' to a full quantum; for example, "Ma" gives v =
    // 0x4D6100, symbols 19, 22 and 4, and so "TWE=".
    size_t rest = in.size() - i;
    if (rest == 1) {
        std::uint32_t v = in[i] << 16;
        out += kAlphabet[v >> 18];
        out += kAlphabet[(v >> 12) & 63];
        out += "==";
    } else if (rest == 2) {
        std::uint32_t v = (in[i] << 16) | (in[i + 1] << 8);
        out += kAlphabet[v >> 18];
        out += kAlphabet[(v >> 12) & 63];
        out += kAlphabet[(v >> 6) & 63];
        out += '=';
    }
    return out;
}

std::string base64_encode(std::string_view in) {
    return base64_encode(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(in.data()), in.size()));
}

// out needs room for 3 bytes per 4 input characters. On failure, some bytes may already have been
// written.
std::optional<std::size_t> base64_decode_into(std::string_view in, std::uint8_t* out) {
    // Every byte outside the alphabet, '=' included, maps to -1, so a single sign test rejects it.
    static constexpr auto kTable = [] {
        std::array<std::int8_t, 256> t{};
        t.fill(-1);
        for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::int8_t>(i);
        return t;
    }();
    auto value = [](char c) { return kTable[static_cast<unsigned char>(c)]; };
    // Padding is honoured only in the final quantum; anywhere else '=' reads as -1 and the input
    // fails. Empty input returns 0.
    if (in.size() % 4 != 0) return std::nullopt;
    std::size_t n = 0;
    for (size_t i = 0; i < in.size(); i += 4) {
        bool last = i + 4 == in.size();
        int a = value(in[i]), b = value(in[i + 1]);
        if (a < 0 || b < 0) return std::nullopt;
        if (last && in[i + 2] == '=' && in[i + 3] == '=') {
            if (b & 0x0f) return std::nullopt;  // stray bits in the last symbol
            out[n++] = static_cast<std::uint8_t>(a << 2 | b >> 4);
            break;
        }
        int c = value(in[i + 2]);
        if (c < 0) return std::nullopt;
        if (last && in[i + 3] == '=') {
            // With one '=' only 16 bits are carried, so the low 2 bits of c must be zero.
            if (c & 0x03) return std::nullopt;
            out[n++] = static_cast<std::uint8_t>(a << 2 | b >> 4);
            out[n++] = static_cast<std::uint8_t>((b & 0x0f) << 4 | c >> 2);
            break;
        }
        int d = value(in[i + 3]);
        if (d < 0) return std::nullopt;
        out[n++] = static_cast<std::uint8_t>(a << 2 | b >> 4);
        out[n++] = static_cast<std::uint8_t>((b & 0x0f) << 4 | c >> 2);
        out[n++] = static_cast<std::uint8_t>((c & 0x03) << 6 | d);
    }
    return n;
}

std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view in) {
    std::vector<std::uint8_t> out(base64_decoded_capacity(in));
    auto n = base64_decode_into(in, out.data());
    if (!n) return std::nullopt;
    out.resize(*n);
    return out;
}

}  // namespace pelso
