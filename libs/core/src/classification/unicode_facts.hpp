#pragma once

// Unicode facts for the tokenizer and the evidence rules, from ICU. The tokenizer's control, punctuation
// and non-spacing-mark tests count only characters assigned by Unicode 8.0, as the reference does.

#include <string>
#include <string_view>

namespace pelso::classification::unicode {

// Tab, line feed and carriage return count as white space beside White_Space.
bool is_bert_whitespace(char32_t c);
// General categories Cc, Cf, Co and Cs, except tab, line feed and carriage return. Unassigned code points
// are kept, as the reference implementation keeps them.
bool is_bert_control(char32_t c);
// ASCII punctuation and the general categories Pc, Pd, Pe, Pf, Pi, Po and Ps.
bool is_bert_punctuation(char32_t c);
// The CJK ideograph blocks the BERT normalizer surrounds with spaces.
bool is_chinese_char(char32_t c);
// The Alphabetic property.
bool is_alphabetic(char32_t c);

std::u32string nfd(std::u32string_view text);
// Drops the general category Mn.
std::u32string strip_nonspacing_marks(std::u32string_view text);
// Each character's own full lower-case mapping, without context (so no final-sigma rule).
std::u32string lowercase_each(std::u32string_view text);

}  // namespace pelso::classification::unicode
