#pragma once

// A message's MIME structure as the server's BODYSTRUCTURE describes it: the part tree, the sections by
// which parts are fetched, which parts are text bodies and which are offered as attachments, and a
// stand-alone header block for a part fetched on its own. Pure; built on the typed response reader.

#include "pelso/mail/imap/framing.hpp"
#include "pelso/mail/imap/response.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace pelso::imap {

// The joined response text a structure is read from.
inline constexpr std::size_t kMaxBodystructureTextBytes = 1024 * 1024;
// Values of one BODYSTRUCTURE item, and their nesting.
inline constexpr std::size_t kMaxBodystructureValues = 32'000;
inline constexpr std::size_t kMaxBodystructureValueDepth = 80;
// Parts of one tree, and their nesting below the root.
inline constexpr std::size_t kMaxBodystructureParts = 1'000;
inline constexpr std::size_t kMaxBodystructurePartDepth = 64;
// An encoded-word file name is decoded only up to this length.
inline constexpr std::size_t kMaxEncodedFilenameBytes = 1024 * 1024;

// Put in place of a "filename" or "name" parameter that cannot be decoded safely.
inline constexpr std::string_view kInvalidFilenameMarker = "x-pelso-invalid-filename";

using MimeParams = std::map<std::string, std::string>;
using MimePath = std::vector<std::uint32_t>;

// One node of the part tree.
struct MimePart {
    MimePath path;          // 1-based positions under each ancestor; empty for the root
    std::string mime_type;  // lower case, "multipart/<subtype>" for multiparts
    MimeParams params;      // names in lower case
    std::optional<std::string> content_id;
    std::optional<std::string> disposition;  // "inline" or "attachment" (or "" from real headers)
    MimeParams disposition_params;
    std::string transfer_encoding;  // lower case; empty when unknown and for multiparts
    std::uint64_t size = 0;         // encoded size as the server gave it
    std::vector<MimePart> children;

    bool is_explicit_attachment() const;
    bool is_attachment_candidate() const;
    static bool is_text_body(std::string_view mime_type);
    bool operator==(const MimePart&) const = default;
};

// The part tree of the first BODYSTRUCTURE item of a FETCH response.
MimePart parse_bodystructure_response(const ImapResponse& response);
// The tree of one BODYSTRUCTURE value.
MimePart bodystructure_part(const ImapValue& value);
// The parameter map of a parameter list; nothing, or a value that is not a list, gives the empty map.
MimeParams bodystructure_params(const ImapValue* list);
// The first "inline" or "attachment" disposition list among `values`.
const ImapValue* bodystructure_disposition(std::span<const ImapValue> values);

// "1.2.3"; the root's section is "".
std::string section_name(const MimePath& path);
// The section a part's body is fetched and echoed under: its section, or "TEXT" for the root.
std::string response_body_section(const MimePath& path);
// "UID FETCH <uid> (BODY.PEEK[<section>.MIME])"; nothing for the root.
std::optional<std::string> nested_section_mime_fetch_command(std::uint32_t uid, const MimePath& path);
// "UID FETCH <uid> (BODY.PEEK[<section or TEXT>])".
std::string section_fetch_command(std::uint32_t uid, const MimePath& path);

// A stand-alone MIME entity: Content-Type with the part's parameters (values quoted, with backslash
// and double quote escaped; a value with CR, LF or NUL is left out), Content-Transfer-Encoding, a
// blank line and the body.
std::string mime_part_headers(const MimePart& part, std::string_view body);

}  // namespace pelso::imap
