/*
 * Checks, decodes and repairs UTF-8, and builds text helpers on top of that. step_at reads one
 * sequence by the RFC 3629 byte ranges and is shared by validation (first_invalid_utf8), error
 * messages (utf8_error), repair (utf8_lossy) and decoding (next_code_point). ascii_run_end lets
 * these scans skip ASCII eight bytes at a time. The white-space functions decode one code point at
 * a time and treat an ill-formed byte as not white space. The comparison and case helpers work on
 * ASCII only, except unicode_lowercase, which hands UTF-8 to GLib.
 */
#include "pelso/support/text.hpp"

#include <glib.h>

#include <cstdint>
#include <cstring>
#include <memory>

namespace pelso::text {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

// Example: C3 A9 gives {2, 0, false}, E2 41 gives {0, 1, false}, and E2 82 at the end of input
// gives {0, 2, true}.
struct Step {
    std::size_t length;  // bytes of a well-formed sequence, 0 when ill-formed
    std::size_t bad;     // when ill-formed: bytes of the maximal well-formed prefix, at least 1
    bool incomplete;     // the input ended inside an otherwise well-formed prefix
};

// One sequence at `i` under RFC 3629. The second byte's range rules out overlong forms (E0 80-9F,
// F0 80-8F), surrogates (ED A0-BF) and values past U+10FFFF (F4 90-BF); C0, C1 and F5-FF never lead.
Step step_at(std::string_view s, std::size_t i) {
    auto byte = [&](std::size_t k) { return static_cast<std::uint8_t>(s[k]); };
    const std::uint8_t b0 = byte(i);
    if (b0 < 0x80) return {1, 0, false};
    std::size_t need;
    // lo and hi bound only the second byte; every later byte must be in 80-BF.
    std::uint8_t lo = 0x80, hi = 0xBF;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        need = 2;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        need = 3;
        if (b0 == 0xE0) lo = 0xA0;
        if (b0 == 0xED) hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        need = 4;
        if (b0 == 0xF0) lo = 0x90;
        if (b0 == 0xF4) hi = 0x8F;
    } else {
        // A continuation byte (80-BF) in lead position is also one bad byte.
        return {0, 1, false};
    }
    for (std::size_t k = 1; k < need; ++k) {
        if (i + k >= s.size()) return {0, k, true};
        const std::uint8_t b = byte(i + k);
        // k counts the lead plus the continuation bytes that passed, which is the maximal
        // well-formed prefix. F0 90 41 gives bad 2, and F0 90 at the end of input gives bad 2 with
        // incomplete set.
        if (b < (k == 1 ? lo : 0x80) || b > (k == 1 ? hi : 0xBF)) return {0, k, false};
    }
    return {need, 0, false};
}

// The end of the ASCII run that starts at `i`, eight bytes at a time: mail text is mostly ASCII, and these
// checks run over every line the IMAP connection reads and every snippet.
std::size_t ascii_run_end(std::string_view s, std::size_t i) {
    const char* p = s.data();
    const std::size_t n = s.size();
    for (; i + 8 <= n; i += 8) {
        std::uint64_t word;
        // A byte with its top bit set makes the word fail the mask, and memcpy reads it without
        // any alignment demand. The byte loop after it then finds the exact end of the run.
        std::memcpy(&word, p + i, 8);
        if (word & 0x8080808080808080ULL) break;
    }
    while (i < n && static_cast<std::uint8_t>(p[i]) < 0x80) ++i;
    return i;
}

char32_t decode_valid(std::string_view s, std::size_t i, std::size_t length) {
    const auto b0 = static_cast<std::uint8_t>(s[i]);
    // The lead keeps 7, 5, 4 or 3 payload bits and each continuation byte adds 6: C3 A9 gives
    // (0x03 << 6) | 0x29 = U+00E9.
    char32_t cp = length == 1 ? b0 : length == 2 ? (b0 & 0x1F) : length == 3 ? (b0 & 0x0F) : (b0 & 0x07);
    for (std::size_t k = 1; k < length; ++k) cp = (cp << 6) | (static_cast<std::uint8_t>(s[i + k]) & 0x3F);
    return cp;
}

// Full lower-casing of valid UTF-8. GLib stops at a NUL, so each NUL-separated piece goes on its own.
std::string lowercase_valid(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    std::size_t start = 0;
    for (;;) {
        const std::size_t nul = s.find('\0', start);
        // A NUL at the very end leaves an empty last piece that adds nothing. Passing npos as the
        // length takes the rest of the string.
        const std::string_view piece = s.substr(start, nul == std::string_view::npos ? nul : nul - start);
        if (!piece.empty()) {
            std::unique_ptr<gchar, decltype(&g_free)> lowered(
                g_utf8_strdown(piece.data(), static_cast<gssize>(piece.size())), &g_free);
            out += lowered ? std::string_view(lowered.get()) : piece;
        }
        if (nul == std::string_view::npos) break;
        // The NUL itself is kept, so the output has the same NULs in the same places between
        // pieces. If GLib returns null, the piece is copied unchanged.
        out += '\0';
        start = nul + 1;
    }
    return out;
}

}  // namespace

// On an ill-formed sequence, or at the end of the input, pos stays where it was and nullopt is
// returned.
std::optional<char32_t> next_code_point(std::string_view s, std::size_t& pos) {
    if (pos >= s.size()) return std::nullopt;
    const Step step = step_at(s, pos);
    if (step.length == 0) return std::nullopt;
    const char32_t cp = decode_valid(s, pos, step.length);
    pos += step.length;
    return cp;
}

char32_t next_code_point_lossy(std::string_view s, std::size_t& pos) {
    if (auto cp = next_code_point(s, pos)) return *cp;
    // Moves on by one byte only, unlike utf8_lossy, which replaces a whole maximal prefix with one
    // U+FFFD. Here E2 82 41 gives two U+FFFD and then "A".
    ++pos;
    return 0xFFFD;
}

// Picks the 1-4 byte form from the value's range: U+00E9 gives C3 A9 and U+20AC gives E2 82 AC.
void append_utf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

// Returns the offset of the first byte of the first ill-formed sequence, or nullopt when the whole
// input is well formed, empty input included.
std::optional<std::size_t> first_invalid_utf8(std::string_view bytes) {
    for (std::size_t i = 0;;) {
        i = ascii_run_end(bytes, i);
        if (i >= bytes.size()) return std::nullopt;
        const Step step = step_at(bytes, i);
        if (step.length == 0) return i;
        i += step.length;
    }
}

bool is_valid_utf8(std::string_view s) { return !first_invalid_utf8(s); }

std::optional<Error> utf8_error(std::string_view bytes) {
    const auto at = first_invalid_utf8(bytes);
    if (!at) return std::nullopt;
    // step_at runs again at that offset, only to choose between the two messages and to get the
    // prefix length.
    const Step step = step_at(bytes, *at);
    if (step.incomplete)
        return Error("incomplete utf-8 byte sequence from index " + std::to_string(*at), ErrorKind::invalid_input);
    return Error("invalid utf-8 sequence of " + std::to_string(step.bad) + " bytes from index " + std::to_string(*at),
                 ErrorKind::invalid_input);
}

std::string utf8_lossy(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    // Well-formed spans are copied whole; only an ill-formed sequence breaks one.
    std::size_t span = 0;
    for (std::size_t i = 0;;) {
        i = ascii_run_end(s, i);
        if (i >= s.size()) break;
        const Step step = step_at(s, i);
        if (step.length) {
            i += step.length;
            continue;
        }
        // Example: "a\xE2\x82b" copies "a", adds one U+FFFD for the prefix E2 82, and resumes at
        // "b", which the final append copies.
        out.append(s.substr(span, i - span));
        out.append(kReplacement);
        i += step.bad;
        span = i;
    }
    out.append(s.substr(span));
    return out;
}

std::string_view truncate_utf8(std::string_view s, std::size_t max_bytes) {
    if (s.size() <= max_bytes) return s;
    // Backs off over continuation bytes so that no sequence is split: "é" (C3 A9) with max_bytes 1
    // gives an empty view. s[cut] exists because cut <= max_bytes < size.
    std::size_t cut = max_bytes;
    while (cut > 0 && (static_cast<std::uint8_t>(s[cut]) & 0xC0) == 0x80) --cut;
    return s.substr(0, cut);
}

// These are the code points of Unicode's White_Space property.
bool is_unicode_whitespace(char32_t cp) {
    return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
           (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
           cp == 0x3000;
}

// Returns the byte length of one white-space code point at the start of s, or else 0; empty or
// ill-formed input also gives 0.
std::size_t white_space_length(std::string_view s) {
    // An ASCII byte is its own code point: the IMAP reader asks this between every two values.
    if (!s.empty() && static_cast<std::uint8_t>(s[0]) < 0x80)
        return ((s[0] >= 0x09 && s[0] <= 0x0D) || s[0] == 0x20) ? 1 : 0;
    std::size_t pos = 0;
    auto cp = next_code_point(s, pos);
    return (cp && is_unicode_whitespace(*cp)) ? pos : 0;
}

std::size_t trailing_white_space_length(std::string_view s) {
    // White-space code points are at most three bytes long in UTF-8.
    for (std::size_t n = 1; n <= 3 && n <= s.size(); ++n) {
        // The first tail that starts on a non-continuation byte decides. For "a" followed by
        // U+3000 (E3 80 80), the one- and two-byte tails start on 80 and are skipped, and the
        // three-byte tail is one white-space code point, so the result is 3.
        const std::string_view tail = s.substr(s.size() - n);
        if ((static_cast<std::uint8_t>(tail.front()) & 0xC0) == 0x80) continue;
        return white_space_length(tail) == n ? n : 0;
    }
    return 0;
}

std::string_view trim_start(std::string_view s) {
    while (std::size_t n = white_space_length(s)) s.remove_prefix(n);
    return s;
}

std::string_view trim_end(std::string_view s) {
    while (std::size_t n = trailing_white_space_length(s)) s.remove_suffix(n);
    return s;
}

// Returns views into s, never empty ones, split on runs of white space; ill-formed bytes belong to
// words.
std::vector<std::string_view> split_whitespace(std::string_view s) {
    std::vector<std::string_view> out;
    std::size_t i = 0;
    while (i < s.size()) {
        if (std::size_t n = white_space_length(s.substr(i))) {
            i += n;
            continue;
        }
        // The scan moves byte by byte. A continuation byte decodes as ill-formed and so counts as
        // part of the word.
        const std::size_t start = i;
        while (i < s.size() && white_space_length(s.substr(i)) == 0) ++i;
        out.push_back(s.substr(start, i - start));
    }
    return out;
}

std::string_view trim_ascii_whitespace(std::string_view s) {
    while (!s.empty() && is_ascii_whitespace(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_ascii_whitespace(s.back())) s.remove_suffix(1);
    return s;
}

std::string ascii_lowercase(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = ascii_lower(c);
    return out;
}

std::string ascii_uppercase(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = ascii_upper(c);
    return out;
}

bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
    return true;
}

bool istarts_with(std::string_view s, std::string_view prefix) {
    return s.size() >= prefix.size() && iequals(s.substr(0, prefix.size()), prefix);
}

bool iends_with(std::string_view s, std::string_view suffix) {
    return s.size() >= suffix.size() && iequals(s.substr(s.size() - suffix.size()), suffix);
}

std::size_t ifind(std::string_view s, std::string_view needle, std::size_t from) {
    // An empty needle matches at from, or nowhere when from is past the end.
    if (needle.empty()) return from <= s.size() ? from : std::string_view::npos;
    const char first = ascii_lower(needle.front());
    for (std::size_t i = from; i + needle.size() <= s.size(); ++i) {
        // Each candidate start is screened on its first byte before the full comparison; the loop
        // bound keeps every compared slice inside s.
        if (ascii_lower(s[i]) != first) continue;
        if (iequals(s.substr(i, needle.size()), needle)) return i;
    }
    return std::string_view::npos;
}

// Drops the code points that is_bidi_control or is_bidi_mark accept and copies everything else. A
// byte that starts no well-formed sequence is copied on its own, and scanning goes on at the next
// byte.
std::string without_bidi_controls(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) {
        const std::size_t at = i;
        if (auto cp = next_code_point(s, i)) {
            if (!is_bidi_control(*cp) && !is_bidi_mark(*cp)) out.append(s.substr(at, i - at));
        } else {
            out.push_back(s[i++]);
        }
    }
    return out;
}

// ASCII input goes through ascii_lowercase and valid UTF-8 goes to GLib. For other input,
// ascii_only uses ascii_lowercase on the raw bytes; any other choice first replaces ill-formed
// sequences with U+FFFD.
std::string unicode_lowercase(std::string_view s, InvalidUtf8 invalid) {
    bool ascii = true;
    for (char c : s) ascii = ascii && static_cast<std::uint8_t>(c) < 0x80;
    if (ascii) return ascii_lowercase(s);
    if (is_valid_utf8(s)) return lowercase_valid(s);
    if (invalid == InvalidUtf8::ascii_only) return ascii_lowercase(s);
    return lowercase_valid(utf8_lossy(s));
}

}  // namespace pelso::text
