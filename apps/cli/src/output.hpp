#pragma once

// Results go to standard output, as pretty JSON documents, compact JSON lines or text lines; logs and
// error reports go to standard error and never mix with them.

#include "pelso/support/json.hpp"

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

namespace pelso::cli {

// Objects a command builds itself: members are kept sorted by key, so they print in ascending order.
using BuiltObject = nlohmann::json;

// The pretty form: two-space indentation, "[]" and "{}" for empty containers, UTF-8 as is. Throws
// Error when the value cannot be serialised (for example a text that is not valid UTF-8).
std::string pretty_json(const json::Json& value);
std::string pretty_json(const BuiltObject& value);
// The compact form: no spaces or line breaks at all.
std::string compact_json(const BuiltObject& value);

// Writes the whole text in one print; throws Error when standard output cannot be written.
void write_stdout(std::string_view text);

// Pretty JSON and one newline. The mode is accepted and not consulted: both modes print the same.
void print_value(const json::Json& value, bool json_mode);
void print_value(const BuiltObject& value, bool json_mode);
template <class T>
void print_value(const T& record, bool json_mode) {
    print_value(json::Json(record), json_mode);
}

// Text made safe to show on a terminal: control characters (C0, DEL, C1), the bidirectional overrides,
// isolates and marks, and bytes that are not UTF-8 each become U+FFFD, so that text a stranger wrote
// (a subject, a name) can neither drive the terminal (escape sequences set the title, clear the screen)
// nor forge lines or columns. Tabs are kept only when `keep_tabs` (the separators of a line's columns).
std::string terminal_safe(std::string_view text, bool keep_tabs = false);

// A compact JSON line: the object's text and one newline.
void print_compact_line(const BuiltObject& value);
// One text line, made terminal-safe with its tabs kept; the newline is added. Fields that may hold a tab
// of their own go through terminal_safe first.
void print_line(std::string_view line);

}  // namespace pelso::cli
