#include "translation/detect.hpp"

#include "pelso/support/text.hpp"

// The detector's public header uses FILE without including its declaration.
#include <cstdio>

#include <cld2/public/compact_lang_det.h>

#include <array>
#include <utility>

namespace CLD2 {
// Declared in the library's internal headers, exported by it.
const char* LanguageCode(Language lang);
}  // namespace CLD2

namespace pelso::desktop::translation {

namespace {

constexpr std::size_t kMaxCharacters = 10'000;

struct Known {
    std::string_view code;  // the detector's code
    std::string_view language;
    std::string_view name;
};

// The languages a detection answers, under their ISO 639-1 codes and English names. The detector's
// own codes differ for a few (Hebrew "iw", Javanese "jw", Norwegian "no"), and it tells Traditional from
// Simplified Chinese where the packs do not: both read as Chinese.
constexpr std::array<Known, 71> kKnown = {{
    {"eo", "eo", "Esperanto"}, {"en", "en", "English"}, {"ru", "ru", "Russian"}, {"zh", "zh", "Chinese"},
    {"zh-Hant", "zh", "Chinese"}, {"es", "es", "Spanish"}, {"pt", "pt", "Portuguese"}, {"it", "it", "Italian"},
    {"bn", "bn", "Bengali"}, {"fr", "fr", "French"}, {"de", "de", "German"}, {"uk", "uk", "Ukrainian"},
    {"ka", "ka", "Georgian"}, {"ar", "ar", "Arabic"}, {"hi", "hi", "Hindi"}, {"ja", "ja", "Japanese"},
    {"iw", "he", "Hebrew"}, {"yi", "yi", "Yiddish"}, {"pl", "pl", "Polish"}, {"am", "am", "Amharic"},
    {"jw", "jv", "Javanese"}, {"ko", "ko", "Korean"}, {"no", "nb", "Bokmal"}, {"da", "da", "Danish"},
    {"sv", "sv", "Swedish"}, {"fi", "fi", "Finnish"}, {"tr", "tr", "Turkish"}, {"nl", "nl", "Dutch"},
    {"hu", "hu", "Hungarian"}, {"cs", "cs", "Czech"}, {"el", "el", "Greek"}, {"bg", "bg", "Bulgarian"},
    {"be", "be", "Belarusian"}, {"mr", "mr", "Marathi"}, {"kn", "kn", "Kannada"}, {"ro", "ro", "Romanian"},
    {"sl", "sl", "Slovene"}, {"hr", "hr", "Croatian"}, {"sr", "sr", "Serbian"}, {"mk", "mk", "Macedonian"},
    {"lt", "lt", "Lithuanian"}, {"lv", "lv", "Latvian"}, {"et", "et", "Estonian"}, {"ta", "ta", "Tamil"},
    {"vi", "vi", "Vietnamese"}, {"ur", "ur", "Urdu"}, {"th", "th", "Thai"}, {"gu", "gu", "Gujarati"},
    {"uz", "uz", "Uzbek"}, {"pa", "pa", "Punjabi"}, {"az", "az", "Azerbaijani"}, {"id", "id", "Indonesian"},
    {"te", "te", "Telugu"}, {"fa", "fa", "Persian"}, {"ml", "ml", "Malayalam"}, {"or", "or", "Oriya"},
    {"my", "my", "Burmese"}, {"ne", "ne", "Nepali"}, {"si", "si", "Sinhalese"}, {"km", "km", "Khmer"},
    {"tk", "tk", "Turkmen"}, {"ak", "ak", "Akan"}, {"zu", "zu", "Zulu"}, {"sn", "sn", "Shona"},
    {"af", "af", "Afrikaans"}, {"la", "la", "Latin"}, {"sk", "sk", "Slovak"}, {"ca", "ca", "Catalan"},
    {"tl", "tl", "Tagalog"}, {"hy", "hy", "Armenian"}, {"cy", "cy", "Welsh"},
}};

Detection undetermined() { return {"und", "Unknown language", false}; }

bool quoted(std::string_view line) { return text::trim_start(line).starts_with('>'); }

}  // namespace

std::string detection_text(std::string_view input) {
    std::string out;
    std::size_t characters = 0;
    std::size_t start = 0;
    while (start <= input.size() && characters < kMaxCharacters) {
        auto end = input.find('\n', start);
        std::string_view line = input.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (!quoted(line)) {
            for (std::string_view word : text::split_whitespace(line)) {
                if (characters >= kMaxCharacters) break;
                if (!out.empty()) {
                    out += ' ';
                    if (++characters >= kMaxCharacters) break;
                }
                std::size_t pos = 0;
                while (pos < word.size() && characters < kMaxCharacters) {
                    const std::size_t from = pos;
                    text::next_code_point_lossy(word, pos);
                    out.append(word.substr(from, pos - from));
                    ++characters;
                }
            }
        }
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    // A blank kept last at the limit carries nothing.
    if (!out.empty() && out.back() == ' ') out.pop_back();
    return out;
}

Detection detect_language(std::string_view input) {
    const std::string sample = text::utf8_lossy(detection_text(input));
    if (sample.empty()) return undetermined();
    CLD2::Language top3[3];
    int percent3[3] = {0, 0, 0};
    int text_bytes = 0;
    bool reliable = false;
    const CLD2::Language found = CLD2::DetectLanguageSummary(sample.data(), static_cast<int>(sample.size()), true,
                                                             top3, percent3, &text_bytes, &reliable);
    // No evidence at all: the detector names a default with a share of nothing.
    if (found == CLD2::UNKNOWN_LANGUAGE || percent3[0] == 0) return undetermined();
    const std::string_view code = CLD2::LanguageCode(found);
    for (const Known& k : kKnown) {
        if (k.code != code) continue;
        // The detector's confidence is the share of the text it gives the language, counted only when it
        // calls its own answer reliable.
        const double confidence = reliable ? percent3[0] / 100.0 : 0.0;
        return {std::string(k.language), std::string(k.name), confidence > 0.9};
    }
    return undetermined();
}

}  // namespace pelso::desktop::translation
