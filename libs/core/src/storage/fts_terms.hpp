#pragma once

#include "pelso/storage/db.hpp"

#include <string>
#include <string_view>

namespace pelso::storage_detail {

// The full-text match expression of a search text, keeping only the words in which the index's tokenizer
// finds a token (a word of punctuation alone would match nothing and empty the whole search); empty when
// no word is left.
std::string indexed_fts_query(db::Connection& conn, std::string_view text);

}  // namespace pelso::storage_detail
