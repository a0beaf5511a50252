#pragma once

#include "pelso/support/json.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pelso::desktop {

// A page request larger than one bridge message (a message with large attachments), or one with long
// string values, arrives as numbered parts; sent whole, it would be copied several times over inside the
// webview on its way here, and its long values would be parsed as JSON text. The long values come first,
// each in its own parts and taken as they are, then the parts of the JSON text. BridgeParts gathers the
// parts of each transfer of one window until the last one.
// The request as it arrived: its JSON text in pieces, and the long string values that
// travelled beside the text (restore_long_values puts them back in their places).
struct BridgeRequestText {
    std::vector<std::string> pieces;
    std::vector<std::string> long_values;
};

// One bridge message of a request sent in parts.
struct BridgePart {
    std::uint64_t transfer = 0;
    std::uint64_t index = 0;
    bool last = false;
    // The long value the part belongs to, none for the request's JSON text; with its size as the page
    // counts it (UTF-16 units, no more than its UTF-8 bytes), so that it is held in one piece from the start.
    std::optional<std::uint64_t> value;
    std::uint64_t value_size = 0;
    std::string_view text;
};

class BridgeParts {
public:
    // Adds one part; part 0 starts its transfer afresh. Answers the whole request once the last part is in;
    // fails with "malformed bridge request" (and forgets the transfer) when a part comes out of order: a
    // part skipped or repeated, a value's parts apart or out of turn, a value after the text, or a last
    // part that is not the text's.
    std::optional<BridgeRequestText> add(const BridgePart& part);
    std::size_t open_transfers() const { return open_.size(); }

private:
    struct Open {
        std::uint64_t parts = 0;
        BridgeRequestText request;
    };
    std::map<std::uint64_t, Open> open_;
};

// Puts the long values of a request back in place of the strings that stand for them in its JSON text: a
// string value "\u0000" followed by a value's number in decimal is that value; one that starts with two
// U+0000 is the page's own string with the first taken off (the page writes its strings that start with
// U+0000 that way). Fails with "malformed bridge request" on any other string starting with U+0000, a number
// with no value, a value used twice or not at all, or an object key starting with U+0000 (the page writes
// keys as they are, so such a key is never its own).
void restore_long_values(json::Json& request, std::vector<std::string> long_values);

// An answer on its way to the page carries each conversation's copies of its messages once: where a
// conversation's "sourceMessages" equal its "messages" they are sent as 0, and where its "latest" equals the
// last of its messages, so is that; the page's bridge makes them again as separate values before the caller
// sees the answer (page_interface_script). A list page is about half its size that way. A conversation its
// command already wrote so (to_json_copies_once, which compares the rows before any JSON is built) is left as
// it is. Answers whether anything was left out.
bool pack_reply_conversations(json::Json& value);

// The text of the answer to request `id` as the page reads it: {"id", "ok", "packed" (only when something
// was left out), "value"}. The value is packed in place and kept by the caller, so that a large one can be
// let go after the text is on its way; any thread may write it.
std::string reply_envelope_text(std::uint64_t id, bool ok, json::Json& value);

}  // namespace pelso::desktop
