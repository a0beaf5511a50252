/*
 * Converts AttachmentPresentation to and from its lowercase name, and maps Attachment records to
 * and from database rows and JSON. to_string, the row reader and the JSON reader all search the
 * one kPresentations table, so they agree on the four names. Rows and JSON objects are read field
 * by field into a local Attachment. The list helpers apply the per-element conversion to store a
 * whole attachment list as one JSON text.
 */
#include "pelso/storage/attachment.hpp"

#include "storage/row_values.hpp"

#include <array>
#include <utility>

namespace pelso {

namespace {

// Lookups in either direction scan this table, so each enum value and each name must appear
// exactly once.
constexpr std::array<std::pair<AttachmentPresentation, std::string_view>, 4> kPresentations{{
    {AttachmentPresentation::Unknown, "unknown"},
    {AttachmentPresentation::Embedded, "embedded"},
    {AttachmentPresentation::Downloadable, "downloadable"},
    {AttachmentPresentation::Both, "both"},
}};

// Matching is exact and case-sensitive: "Both" is not found.
std::optional<AttachmentPresentation> presentation_from_text(std::string_view text) {
    for (const auto& [value, name] : kPresentations)
        if (name == text) return value;
    return std::nullopt;
}

}  // namespace

std::string_view to_string(AttachmentPresentation presentation) {
    for (const auto& [value, name] : kPresentations)
        if (value == presentation) return name;
    // A value missing from the table, such as an integer cast to the enum, is written as
    // "unknown".
    return "unknown";
}

// Unlike to_string, this does not fall back: text outside the table throws, and the message quotes
// that text.
AttachmentPresentation presentation_from_row_text(std::string_view text) {
    auto value = presentation_from_text(text);
    if (!value) throw Error("invalid value \"" + std::string(text) + "\" for enum AttachmentPresentation");
    return *value;
}

template <>
Attachment from_row<Attachment>(const db::Statement& row) {
    using namespace storage_detail;
    Attachment a;
    a.id = required_text(row, "id");
    a.message_id = required_text(row, "message_id");
    a.filename = required_text(row, "filename");
    a.mime_type = required_text(row, "mime_type");
    a.size_bytes = required_int64(row, "size_bytes");
    a.is_inline = required_bool(row, "is_inline");
    a.presentation = presentation_from_row_text(required_text(row, "presentation"));
    a.is_potentially_unsafe = required_bool(row, "is_potentially_unsafe");
    return a;
}

json::Json to_json(AttachmentPresentation presentation) { return std::string(to_string(presentation)); }

json::Json to_json(const Attachment& a) {
    json::Json j = json::Json::object();
    j["id"] = a.id;
    j["message_id"] = a.message_id;
    j["filename"] = a.filename;
    j["mime_type"] = a.mime_type;
    j["size_bytes"] = a.size_bytes;
    j["is_inline"] = a.is_inline;
    j["presentation"] = to_json(a.presentation);
    j["is_potentially_unsafe"] = a.is_potentially_unsafe;
    return j;
}

void read_value(const json::Json& value, AttachmentPresentation& out) {
    // A value that is not a string gets the generic type error. A string that is not one of the
    // four names gets an error listing the accepted names.
    if (!value.is_string()) throw json::invalid_type(value, "enum AttachmentPresentation");
    const auto& text = value.get_ref<const std::string&>();
    auto parsed = presentation_from_text(text);
    if (!parsed)
        throw Error("unknown variant `" + text + "`, expected one of `unknown`, `embedded`, `downloadable`, `both`");
    out = *parsed;
}

// Fields are read into a local Attachment and moved into out only at the end, so out is unchanged
// when any field throws.
void read_value(const json::Json& value, Attachment& out) {
    json::ObjectReader r(value, "Attachment");
    Attachment a;
    a.id = r.required<std::string>("id");
    a.message_id = r.required<std::string>("message_id");
    a.filename = r.required<std::string>("filename");
    a.mime_type = r.required<std::string>("mime_type");
    a.size_bytes = r.required<std::int64_t>("size_bytes");
    a.is_inline = r.required<bool>("is_inline");
    // Left out means "unknown"; null is not a presentation.
    if (const auto* p = r.find("presentation")) read_value(*p, a.presentation);
    a.is_potentially_unsafe = r.required<bool>("is_potentially_unsafe");
    out = std::move(a);
}

// The array keeps the vector's order, and an empty vector becomes "[]".
std::string attachments_to_json_text(const std::vector<Attachment>& attachments) {
    json::Json list = json::Json::array();
    for (const auto& a : attachments) list.push_back(to_json(a));
    return json::dump(list);
}

// The top level must be an array, and an error in any element propagates. "[]" gives an empty
// vector.
std::vector<Attachment> attachments_from_json_text(std::string_view text) {
    auto value = json::parse_strict(text);
    if (!value.is_array()) throw json::invalid_type(value, "a sequence");
    std::vector<Attachment> out;
    out.reserve(value.size());
    for (const auto& element : value) out.push_back(json::read_as<Attachment>(element));
    return out;
}

}  // namespace pelso
