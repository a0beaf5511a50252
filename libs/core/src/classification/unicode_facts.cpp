/*
 * Character tests and text transforms used by the BERT-style normalizer and pre-tokenizer, built
 * on ICU's C interface. The control, punctuation and non-spacing-mark tests use ICU's general
 * category, but only for characters assigned by Unicode 8.0, so characters added later fall
 * outside those classes. nfd goes through UTF-16 for ICU and back to UTF-32; lowercasing maps one
 * code point at a time.
 */
#include "classification/unicode_facts.hpp"

#include "pelso/support/error.hpp"
#include "pelso/support/text.hpp"

#include <unicode/uchar.h>
#include <unicode/unorm2.h>
#include <unicode/ustring.h>
#include <unicode/utf16.h>

#include <vector>

namespace pelso::classification::unicode {

namespace {

// The reference implementation takes control, punctuation and non-spacing-mark categories from tables of
// Unicode 8.0; characters assigned later do not belong to them there, and must not here either.
bool assigned_by_unicode_8(char32_t c) {
    // u_charAge fills major and minor version numbers; age 8.0 passes and age 9.0 does not.
    UVersionInfo age;
    u_charAge(static_cast<UChar32>(c), age);
    return age[0] < 8 || (age[0] == 8 && age[1] == 0);
}

}  // namespace

// Tab, newline and carriage return are listed explicitly, in addition to whatever
// text::is_unicode_whitespace accepts.
bool is_bert_whitespace(char32_t c) { return c == U'\t' || c == U'\n' || c == U'\r' || text::is_unicode_whitespace(c); }

bool is_bert_control(char32_t c) {
    // These three are kept out of the control class, so clean_text turns them into spaces instead
    // of dropping them.
    if (c == U'\t' || c == U'\n' || c == U'\r') return false;
    switch (u_charType(static_cast<UChar32>(c))) {
        case U_CONTROL_CHAR:
        case U_FORMAT_CHAR:
        case U_PRIVATE_USE_CHAR:
        case U_SURROGATE:
            return assigned_by_unicode_8(c);
        default:
            return false;
    }
}

bool is_bert_punctuation(char32_t c) {
    // Below 0x80, the four fixed ranges alone decide, whatever ICU's category says; above it, the
    // seven punctuation categories count.
    if (c < 0x80) return (c >= 33 && c <= 47) || (c >= 58 && c <= 64) || (c >= 91 && c <= 96) || (c >= 123 && c <= 126);
    switch (u_charType(static_cast<UChar32>(c))) {
        case U_CONNECTOR_PUNCTUATION:
        case U_DASH_PUNCTUATION:
        case U_END_PUNCTUATION:
        case U_FINAL_PUNCTUATION:
        case U_INITIAL_PUNCTUATION:
        case U_OTHER_PUNCTUATION:
        case U_START_PUNCTUATION:
            return assigned_by_unicode_8(c);
        default:
            return false;
    }
}

// Eight fixed code point ranges, checked without ICU and without the Unicode 8.0 age limit.
bool is_chinese_char(char32_t c) {
    return (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0x3400 && c <= 0x4DBF) || (c >= 0x20000 && c <= 0x2A6DF) ||
           (c >= 0x2A700 && c <= 0x2B73F) || (c >= 0x2B740 && c <= 0x2B81F) || (c >= 0x2B920 && c <= 0x2CEAF) ||
           (c >= 0xF900 && c <= 0xFAFF) || (c >= 0x2F800 && c <= 0x2FA1F);
}

// ICU's Alphabetic property, with no age limit applied.
bool is_alphabetic(char32_t c) { return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC); }

std::u32string nfd(std::u32string_view text) {
    bool ascii = true;
    // Text that is all ASCII is returned unchanged, since NFD leaves it as it is and ICU is never
    // touched.
    for (char32_t c : text) ascii = ascii && c < 0x80;
    if (ascii) return std::u32string(text);
    // ICU's C interface: its C++ string class would tie the program to the library's data at start-up,
    // which is opened on the first call instead. Code points that are not characters become U+FFFD.
    UErrorCode status = U_ZERO_ERROR;
    const UNormalizer2* normalizer = unorm2_getNFDInstance(&status);
    if (U_FAILURE(status)) throw Error("ICU NFD normalizer is unavailable");
    // Each code point needs at most two UTF-16 units, and one more slot is left for the
    // terminator.
    std::vector<UChar> source(text.size() * 2 + 1);
    int32_t source_length = 0;
    // Code points that cannot be encoded in UTF-16 are replaced with U+FFFD instead of failing.
    u_strFromUTF32WithSub(source.data(), static_cast<int32_t>(source.size()), &source_length,
                          reinterpret_cast<const UChar32*>(text.data()), static_cast<int32_t>(text.size()), 0xFFFD,
                          nullptr, &status);
    if (U_FAILURE(status)) throw Error("ICU NFD normalization failed");
    // A first guess at the decomposed size; on overflow, ICU reports the exact length needed, and
    // the call is repeated once with that size.
    std::vector<UChar> result(static_cast<std::size_t>(source_length) * 3 + 16);
    int32_t length = unorm2_normalize(normalizer, source.data(), source_length, result.data(),
                                      static_cast<int32_t>(result.size()), &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
        status = U_ZERO_ERROR;
        result.resize(static_cast<std::size_t>(length));
        length = unorm2_normalize(normalizer, source.data(), source_length, result.data(),
                                  static_cast<int32_t>(result.size()), &status);
    }
    if (U_FAILURE(status)) throw Error("ICU NFD normalization failed");
    std::u32string out;
    out.reserve(static_cast<std::size_t>(length));
    for (int32_t i = 0; i < length;) {
        UChar32 c;
        // U16_NEXT joins surrogate pairs back into single code points.
        U16_NEXT(result.data(), i, length, c);
        out += static_cast<char32_t>(c);
    }
    return out;
}

// Drops non-spacing marks assigned by Unicode 8.0; code points below 0x300 are kept without
// consulting ICU, and later marks stay.
std::u32string strip_nonspacing_marks(std::u32string_view text) {
    std::u32string out;
    out.reserve(text.size());
    for (char32_t c : text)
        if (c < 0x300 || u_charType(static_cast<UChar32>(c)) != U_NON_SPACING_MARK || !assigned_by_unicode_8(c))
            out += c;
    return out;
}

std::u32string lowercase_each(std::u32string_view text) {
    std::u32string out;
    out.reserve(text.size());
    for (char32_t c : text) {
        // The only character whose unconditional lower-case mapping is longer than one character.
        if (c == 0x130) {
            out += U'i';
            out += U'\u0307';
        } else {
            // u_tolower gives the simple one-to-one mapping, so each character yields exactly one
            // character, except U+0130 above.
            out += static_cast<char32_t>(u_tolower(static_cast<UChar32>(c)));
        }
    }
    return out;
}

}  // namespace pelso::classification::unicode
