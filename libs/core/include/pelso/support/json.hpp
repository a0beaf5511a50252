#pragma once

#include "pelso/support/error.hpp"
#include "pelso/support/time.hpp"
#include "pelso/support/uuid.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace pelso::json {

// Objects keep their members in insertion order, so records are written in declaration order.
using Json = nlohmann::ordered_json;

// Strict reading: the whole text must be one JSON value (white space around it only), and a key given
// twice in one object fails with "duplicate field `key`". Syntax errors fail with the parser's text.
Json parse_strict(std::string_view text);
// The same reading of a text handed over in consecutive pieces (a large message as it arrived). Each piece
// is released once the parser has passed it and string values take the parser's buffer over, so the text
// and the value it becomes are never both whole in memory. Syntax errors carry the parser's text too.
Json parse_strict_pieces(std::vector<std::string> pieces);

// Compact form, no white space.
std::string dump(const Json& value);

// How the reader names an unexpected value in its messages: `string "x"`, "integer `5`",
// "floating point `1.5`", "boolean `true`", "null", "map", "sequence".
std::string describe_unexpected(const Json& value);
// "invalid type: <unexpected>, expected <expected>"
Error invalid_type(const Json& value, std::string_view expected);
// "invalid value: <unexpected>, expected <expected>"
Error invalid_value(const Json& value, std::string_view expected);
// "missing field `key`"
Error missing_field(std::string_view key);
// "unknown variant `v`, expected `a` or `b`" (one: "expected `a`", three or more: "expected one of `a`, `b`, `c`")
Error unknown_variant(std::string_view variant, std::initializer_list<std::string_view> expected);

// Typed reading of one value; each throws the reader's error on a mismatch. Add overloads for new
// record types next to them (found by argument-dependent lookup).
void read_value(const Json& v, std::string& out);
// Takes the text over from a value its owner gives up (same checks and errors as the copying form).
void read_value(Json&& v, std::string& out);
void read_value(const Json& v, bool& out);
void read_value(const Json& v, std::uint16_t& out);
void read_value(const Json& v, std::uint32_t& out);
void read_value(const Json& v, std::uint64_t& out);
void read_value(const Json& v, std::int64_t& out);
void read_value(const Json& v, std::int32_t& out);
void read_value(const Json& v, double& out);
void read_value(const Json& v, Timestamp& out);  // RFC 3339 text, any offset
void read_value(const Json& v, Uuid& out);       // "a formatted UUID string"

template <class T>
T read_as(const Json& v) {
    T out{};
    read_value(v, out);
    return out;
}

// Reads a value its owner gives up: types with a consuming read_value (texts, records holding large texts)
// take the contents over instead of copying them; the rest read as read_as does. `v` is left unspecified.
template <class T>
T take_as(Json&& v) {
    T out{};
    read_value(std::move(v), out);
    return out;
}

// Reads the members of one JSON object: unknown keys are ignored, a missing required key fails with
// "missing field `key`", null for an optional key means absent.
class ObjectReader {
public:
    // Fails with "invalid type: <unexpected>, expected struct <record>" when `value` is not an object.
    ObjectReader(const Json& value, std::string_view record);

    const Json* find(std::string_view key) const;
    bool has(std::string_view key) const { return find(key) != nullptr; }

    template <class T>
    T required(std::string_view key) const {
        const Json* v = find(key);
        if (!v) throw missing_field(key);
        return read_as<T>(*v);
    }

    template <class T>
    std::optional<T> optional(std::string_view key) const {
        const Json* v = find(key);
        if (!v || v->is_null()) return std::nullopt;
        return read_as<T>(*v);
    }

private:
    const Json& value_;
};

// Writes an optional as its value or null.
template <class T>
Json optional_value(const std::optional<T>& v) {
    return v ? Json(*v) : Json(nullptr);
}

// Writes a record's members in the order they are added. `object["key"] = value` looks the key up among
// the members so far and grows the member list one by one, which is most of the cost of a list of
// records; the writer appends to room reserved once. The keys given must be distinct.
template <class T>
inline constexpr bool is_optional = false;
template <class T>
inline constexpr bool is_optional<std::optional<T>> = true;

class ObjectWriter {
public:
    explicit ObjectWriter(std::size_t members) { members_.reserve(members); }

    template <class V>
        requires(!is_optional<std::remove_cvref_t<V>>)
    ObjectWriter& add(std::string_view key, V&& value) {
        members_.Container::emplace_back(std::piecewise_construct, std::forward_as_tuple(key),
                                         std::forward_as_tuple(std::forward<V>(value)));
        return *this;
    }
    // An optional as its value or null; a value given up is moved.
    template <class O>
        requires is_optional<std::remove_cvref_t<O>>
    ObjectWriter& add(std::string_view key, O&& value) {
        if (!value) return add(key, nullptr);
        return add(key, *std::forward<O>(value));
    }

    Json take() { return Json(std::move(members_)); }

private:
    Json::object_t members_;
};

// An array of `write(item)` for each item (a writer may move from the items of a range given up).
template <class Range, class Write>
Json array_of(Range&& items, Write write) {
    Json out = Json::array();
    auto& values = out.get_ref<Json::array_t&>();
    values.reserve(items.size());
    for (auto& item : items) values.push_back(write(item));
    return out;
}

// An array of each item's JSON (its `to_json`, found by argument-dependent lookup); the items of a range
// given up are moved into it.
template <class Range>
Json array_of(Range&& items) {
    if constexpr (std::is_rvalue_reference_v<Range&&>)
        return array_of(items, [](auto& item) { return to_json(std::move(item)); });
    else
        return array_of(items, [](const auto& item) { return to_json(item); });
}

}  // namespace pelso::json
