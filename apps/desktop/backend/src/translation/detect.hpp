#pragma once

// Guessing the language of a message so that the reader can pick a language pack. Runs on the device.

#include <string>
#include <string_view>

namespace pelso::desktop::translation {

struct Detection {
    std::string language;       // two-letter code, or "und" when nothing was recognised
    std::string language_name;  // English name, or "Unknown language"
    bool reliable = false;      // the detector's confidence is above 0.9
};

// The text the detector reads: quoted lines ("> ...") left out, white space runs made single blanks,
// at most 10,000 characters.
std::string detection_text(std::string_view text);

// Detects the language of detection_text(text). Never fails.
Detection detect_language(std::string_view text);

}  // namespace pelso::desktop::translation
