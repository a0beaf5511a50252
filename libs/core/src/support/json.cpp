/*
 * Reads JSON text into Json values with a strict parser and writes Json values back as compact
 * text. The parser rejects a key repeated within one object and strips the library's prefix from
 * its error messages. There are two parse paths. parse_strict takes one contiguous string and
 * watches keys through the library's parse callback. parse_strict_pieces streams a list of strings
 * through PiecesBuffer into MovingDomBuilder. dump goes through Writer, which writes strings and
 * integers itself and hands floats, binary values and non-UTF-8 strings to the library's writer.
 * The remaining functions build invalid_input Errors with uniform wording and convert Json values
 * into plain C++ types, throwing those Errors on a wrong type or an out-of-range value.
 */
#include "pelso/support/json.hpp"

#include <charconv>
#include <cmath>
#include <cstring>
#include <istream>
#include <limits>
#ifdef __GLIBC__
#include <malloc.h>
#endif
#include <streambuf>
#include <unordered_set>
#include <vector>

namespace pelso::json {

namespace {

// Thrown from inside the parser callback; turned into an Error by parse_strict.
struct DuplicateKey {
    std::string key;
};

// Tests unsigned storage first, because the library also reports unsigned values as integers and a
// u64 above the int64 range would wrap if read as int64. For u16, 70000 fails the max check with
// invalid_value, -1 reaches the signed branch and fails i < 0, and 1.5 is not an integer at all,
// so it gives invalid_type.
template <class T>
T read_integer(const Json& v, std::string_view expected) {
    if (v.is_number_unsigned()) {
        auto u = v.get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) throw invalid_value(v, expected);
        return static_cast<T>(u);
    }
    if (v.is_number_integer()) {
        auto i = v.get<std::int64_t>();
        if constexpr (std::is_unsigned_v<T>) {
            if (i < 0 || static_cast<std::uint64_t>(i) > std::numeric_limits<T>::max())
                throw invalid_value(v, expected);
        } else {
            // Both sides are int64 here, so the comparison is exact; for T = int64 it can never
            // fail.
            if (i < std::numeric_limits<T>::min() || i > std::numeric_limits<T>::max())
                throw invalid_value(v, expected);
        }
        return static_cast<T>(i);
    }
    throw invalid_type(v, expected);
}

// Builds the value as nlohmann's own DOM reader does, except that string values are moved out of the
// lexer's buffer (it is cleared before the next token), and a key met twice in one object fails at once.
class MovingDomBuilder {
public:
    // Valid only after sax_parse has returned without throwing; it moves the finished root out.
    Json take() { return std::move(root_); }

    bool null() { return add(nullptr); }
    bool boolean(bool v) { return add(v); }
    bool number_integer(Json::number_integer_t v) { return add(v); }
    bool number_unsigned(Json::number_unsigned_t v) { return add(v); }
    bool number_float(Json::number_float_t v, const std::string&) { return add(v); }
    bool string(std::string& v) { return add(std::move(v)); }
    bool binary(Json::binary_t& v) { return add(std::move(v)); }
    // Places the new empty object in its parent, or as the root, and keeps its address so later
    // keys and values land inside it.
    bool start_object(std::size_t) {
        stack_.push_back(place(Json::object()));
        return true;
    }
    // The check comes before object[k], which would insert the member or return the existing one.
    // The new member starts as null, and element_ remembers it as the slot for the coming value.
    bool key(std::string& k) {
        Json& object = *stack_.back();
        if (object.contains(k)) throw DuplicateKey{k};
        element_ = &object[k];
        return true;
    }
    // No value is produced here because the container was filled in place; popping makes the
    // enclosing container current again.
    bool end_object() {
        stack_.pop_back();
        return true;
    }
    bool start_array(std::size_t) {
        stack_.push_back(place(Json::array()));
        return true;
    }
    bool end_array() {
        stack_.pop_back();
        return true;
    }
    template <class Exception>
    bool parse_error(std::size_t, const std::string&, const Exception& e) {
        throw e;
    }

private:
    template <class V>
    bool add(V&& v) {
        place(Json(std::forward<V>(v)));
        return true;
    }
    // Stores v where the parser is: as the root when no container is open, appended when the
    // innermost container is an array, otherwise into the slot the last key() created. Pointers on
    // the stack stay valid because only the innermost container grows, and none of its elements is
    // still open.
    Json* place(Json v) {
        if (stack_.empty()) {
            root_ = std::move(v);
            return &root_;
        }
        Json& parent = *stack_.back();
        if (parent.is_array()) {
            parent.push_back(std::move(v));
            return &parent.back();
        }
        *element_ = std::move(v);
        return element_;
    }

    Json root_;
    // The open containers, outermost first.
    std::vector<Json*> stack_;
    Json* element_ = nullptr;
};

// Reads the pieces in order, releasing each one as the reader moves past it. Pieces of a megabyte or so
// are below the allocator's threshold for memory of their own, so their space is handed back to the system
// every few megabytes; kept for later use, it would stay resident beside the value being built.
class PiecesBuffer : public std::streambuf {
public:
    // The parser sees the pieces as one continuous stream, so a token may span two pieces.
    explicit PiecesBuffer(std::vector<std::string> pieces) : pieces_(std::move(pieces)) {}
    ~PiecesBuffer() override {
        // Frees the piece still being read; the trim runs only if bytes were counted since the
        // last one.
        pieces_.clear();
        if (released_ > 0) return_freed_memory();
    }

protected:
    // Called when the current piece is used up. Swapping with an empty string frees the piece's
    // storage, which clear() would keep. Empty pieces are skipped because an empty get area has no
    // character to return. The first byte of the new piece is returned without being consumed, as
    // underflow requires.
    int_type underflow() override {
        if (next_ > 0) {
            released_ += pieces_[next_ - 1].size();
            std::string().swap(pieces_[next_ - 1]);
            if (released_ >= kReturnEvery) return_freed_memory();
        }
        while (next_ < pieces_.size() && pieces_[next_].empty()) ++next_;
        if (next_ == pieces_.size()) return traits_type::eof();
        std::string& piece = pieces_[next_++];
        setg(piece.data(), piece.data(), piece.data() + piece.size());
        return traits_type::to_int_type(*gptr());
    }

private:
    // 8 << 20 is 8 MiB of released pieces between trims.
    static constexpr std::size_t kReturnEvery = 8 << 20;
    void return_freed_memory() {
#ifdef __GLIBC__
        // Asks glibc to give freed heap memory back to the system; on other platforms only the
        // counter is reset.
        malloc_trim(0);
#endif
        released_ = 0;
    }

    std::vector<std::string> pieces_;
    // Index of the piece after the one being read; the piece before it is the next to free.
    std::size_t next_ = 0;
    // Bytes freed since the last trim.
    std::size_t released_ = 0;
};

Error parse_failure(const nlohmann::json::exception& e) {
    // Drop the library's "[json.exception.parse_error.101] " prefix.
    std::string what = e.what();
    auto close = what.find("] ");
    if (!what.empty() && what[0] == '[' && close != std::string::npos) what.erase(0, close + 2);
    return Error(what, ErrorKind::invalid_input);
}

}  // namespace

// The fourth argument makes the parse strict, so text after the value is an error; the fifth
// leaves comments as errors. A duplicate key and any library error both come back as invalid_input
// Errors.
Json parse_strict_pieces(std::vector<std::string> pieces) {
    PiecesBuffer buffer(std::move(pieces));
    std::istream in(&buffer);
    MovingDomBuilder builder;
    try {
        Json::sax_parse(in, &builder, Json::input_format_t::json, true, false);
    } catch (const DuplicateKey& d) {
        throw Error("duplicate field `" + d.key + "`", ErrorKind::invalid_input);
    } catch (const nlohmann::json::exception& e) {
        throw parse_failure(e);
    }
    return builder.take();
}

// Applies the same rules as parse_strict_pieces, but the library builds the value itself and the
// callback only watches keys.
Json parse_strict(std::string_view text) {
    // One set of seen keys per open object, innermost last.
    std::vector<std::unordered_set<std::string>> keys;
    auto callback = [&keys](int /*depth*/, Json::parse_event_t event, Json& parsed) {
        switch (event) {
            case Json::parse_event_t::object_start:
                keys.emplace_back();
                break;
            case Json::parse_event_t::object_end:
                keys.pop_back();
                break;
            case Json::parse_event_t::key: {
                auto key = parsed.get<std::string>();
                // For {"a":1,"a":2}, insert reports false on the second "a". {"a":{"a":1}} is
                // accepted because the inner object has its own set.
                if (!keys.back().insert(key).second) throw DuplicateKey{std::move(key)};
                break;
            }
            default:
                break;
        }
        // Returning true keeps every element in the result.
        return true;
    };
    try {
        return Json::parse(text.begin(), text.end(), callback, true, false);
    } catch (const DuplicateKey& d) {
        throw Error("duplicate field `" + d.key + "`", ErrorKind::invalid_input);
    } catch (const nlohmann::json::exception& e) {
        throw parse_failure(e);
    }
}

namespace {

// The library's own writer, for what the fast writer below leaves to it.
std::string library_dump(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

// The length of the well-formed UTF-8 sequence that starts at `p` with a byte of 0x80 or above (no overlong
// form, no surrogate, nothing above U+10FFFF), or 0: exactly what the library's writer copies as it is.
std::size_t utf8_sequence(const unsigned char* p, const unsigned char* end) {
    // continuation(i) checks that byte i lies before end and within [low, high]. The narrower
    // second-byte ranges after E0, ED, F0 and F4 exclude the forbidden forms. E0 A0 80 gives 3,
    // while E0 80 80 and ED A0 80 give 0. Lead bytes C0, C1 and F5 to FF, and stray continuation
    // bytes, also give 0.
    const unsigned char c = *p;
    auto continuation = [&](std::ptrdiff_t i, unsigned char low = 0x80, unsigned char high = 0xBF) {
        return end - p > i && p[i] >= low && p[i] <= high;
    };
    if (c >= 0xC2 && c <= 0xDF) return continuation(1) ? 2 : 0;
    if (c >= 0xE0 && c <= 0xEF) {
        const unsigned char low = c == 0xE0 ? 0xA0 : 0x80, high = c == 0xED ? 0x9F : 0xBF;
        return continuation(1, low, high) && continuation(2) ? 3 : 0;
    }
    if (c >= 0xF0 && c <= 0xF4) {
        const unsigned char low = c == 0xF0 ? 0x90 : 0x80, high = c == 0xF4 ? 0x8F : 0xBF;
        return continuation(1, low, high) && continuation(2) && continuation(3) ? 4 : 0;
    }
    return 0;
}

// Whether eight bytes are all printable ASCII that needs no escape (nothing below 0x20, no quote, no
// backslash, nothing from 0x80): most of a message's text is passed over eight bytes at a time.
bool plain_word(std::uint64_t w) {
    constexpr std::uint64_t ones = 0x0101010101010101ull, high = 0x8080808080808080ull;
    // Sets a byte's top bit when that byte is zero; XOR with a repeated quote or backslash zeroes
    // exactly the bytes equal to it.
    auto has_zero = [](std::uint64_t v) { return (v - ones) & ~v & high; };
    const std::uint64_t below_space = (w - ones * 0x20) & ~w & high;
    // below_space flags bytes under 0x20, and w itself flags bytes of 0x80 and up. Borrows can
    // flag extra bytes only above a real match, so the yes or no answer is exact; 0x7F counts as
    // plain.
    return ((w | below_space | has_zero(w ^ (ones * '"')) | has_zero(w ^ (ones * '\\'))) & high) == 0;
}

// The text being written, grown by doubling; small pieces are copied without a call into the string each.
class Writer {
public:
    void put(char c) { *room(1) = c; ++length_; }
    void put(std::string_view text) {
        if (text.empty()) return;
        std::memcpy(room(text.size()), text.data(), text.size());
        length_ += text.size();
    }
    // Callable only on an rvalue, as dump does; trimming to length_ drops the spare room.
    std::string take() && {
        text_.resize(length_);
        return std::move(text_);
    }
    void value(const Json& value);

private:
    // text_'s size is the room allocated and length_ the part written. Growth is at least double
    // and at least 256 bytes past the need, so a first one-byte put resizes to 257. The pointer is
    // valid only until the next growth.
    char* room(std::size_t n) {
        if (text_.size() - length_ < n) text_.resize(std::max(text_.size() * 2, length_ + n + 256));
        return text_.data() + length_;
    }
    void string(std::string_view text);
    template <class Integer>
    void integer(Integer n) {
        // 24 bytes exceed the 20 characters of the longest 64-bit values, -9223372036854775808 and
        // 18446744073709551615, so to_chars cannot run short.
        char* at = room(24);
        length_ += static_cast<std::size_t>(std::to_chars(at, at + 24, n).ptr - at);
    }

    std::string text_;
    std::size_t length_ = 0;
};

void Writer::string(std::string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    // Lets the fallback below discard the opening quote and anything already written for this
    // string.
    const std::size_t start = length_;
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const auto* end = p + text.size();
    const auto* run = p;
    auto flush = [&] { put({reinterpret_cast<const char*>(run), static_cast<std::size_t>(p - run)}); };
    put('"');
    while (p < end) {
        // Only when eight bytes remain. A word with any byte needing attention falls through to
        // the checks below, which advance by one byte or one UTF-8 sequence.
        if (end - p >= 8) {
            std::uint64_t w;
            std::memcpy(&w, p, 8);
            if (plain_word(w)) {
                p += 8;
                continue;
            }
        }
        const unsigned char c = *p;
        if (c >= 0x80) {
            const std::size_t n = utf8_sequence(p, end);
            if (n == 0) {
                // Replacing what is not UTF-8 follows the library's own rules: left to it.
                length_ = start;
                put(library_dump(Json(text)));
                return;
            }
            p += n;
            continue;
        }
        // 0x7F is copied as it is, matching plain_word.
        if (c >= 0x20 && c != '"' && c != '\\') {
            ++p;
            continue;
        }
        flush();
        switch (c) {
            case '"': put("\\\""); break;
            case '\\': put("\\\\"); break;
            case '\b': put("\\b"); break;
            case '\f': put("\\f"); break;
            case '\n': put("\\n"); break;
            case '\r': put("\\r"); break;
            case '\t': put("\\t"); break;
            default: {
                const char escape[] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
                put({escape, sizeof escape});
            }
        }
        // The escape is written already, so the next stretch starts after this byte.
        run = ++p;
    }
    flush();
    put('"');
}

// The compact text of `value`, byte for byte the library's: an answer of hundreds of kilobytes is written
// several times faster than the library writes it, which goes byte by byte through its UTF-8 decoder.
void Writer::value(const Json& value) {
    switch (value.type()) {
        case Json::value_t::null: put("null"); return;
        case Json::value_t::boolean: put(value.get_ref<const Json::boolean_t&>() ? "true" : "false"); return;
        case Json::value_t::number_integer: integer(value.get_ref<const Json::number_integer_t&>()); return;
        case Json::value_t::number_unsigned: integer(value.get_ref<const Json::number_unsigned_t&>()); return;
        case Json::value_t::string: string(value.get_ref<const Json::string_t&>()); return;
        case Json::value_t::object: {
            put('{');
            bool first = true;
            // Members come out in the order the object stores them, which is the order the
            // library's writer uses too.
            for (const auto& [key, member] : value.get_ref<const Json::object_t&>()) {
                if (!first) put(',');
                first = false;
                string(key);
                put(':');
                // Recurses per element, so the nesting depth of the value sets the call depth.
                this->value(member);
            }
            put('}');
            return;
        }
        case Json::value_t::array: {
            put('[');
            bool first = true;
            for (const auto& item : value.get_ref<const Json::array_t&>()) {
                if (!first) put(',');
                first = false;
                this->value(item);
            }
            put(']');
            return;
        }
        default:
            // Floating-point numbers and binary values, as the library writes them.
            put(library_dump(value));
            return;
    }
}

}  // namespace

std::string dump(const Json& value) {
    Writer out;
    out.value(value);
    // take is rvalue-qualified, hence the move.
    return std::move(out).take();
}

std::string describe_unexpected(const Json& v) {
    switch (v.type()) {
        case Json::value_t::null:
            return "null";
        case Json::value_t::boolean:
            return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
        case Json::value_t::number_integer:
        case Json::value_t::number_unsigned:
            return "integer `" + v.dump() + "`";
        case Json::value_t::number_float:
            return "floating point `" + v.dump() + "`";
        case Json::value_t::string:
            return "string " + v.dump();
        case Json::value_t::array:
            return "sequence";
        case Json::value_t::object:
            return "map";
        default:
            return "value";
    }
}

// A string "a" read as u16 gives: invalid type: string "a", expected u16.
Error invalid_type(const Json& value, std::string_view expected) {
    return Error("invalid type: " + describe_unexpected(value) + ", expected " + std::string(expected), ErrorKind::invalid_input);
}

// Used when the type fits but the content does not; 70000 read as u16 gives: invalid value:
// integer `70000`, expected u16.
Error invalid_value(const Json& value, std::string_view expected) {
    return Error("invalid value: " + describe_unexpected(value) + ", expected " + std::string(expected), ErrorKind::invalid_input);
}

Error missing_field(std::string_view key) { return Error("missing field `" + std::string(key) + "`", ErrorKind::invalid_input); }

// The wording follows the number of names. Variant x with a, b and c gives: unknown variant `x`,
// expected one of `a`, `b`, `c`. With no names it says there are no variants.
Error unknown_variant(std::string_view variant, std::initializer_list<std::string_view> expected) {
    std::string text = "unknown variant `" + std::string(variant) + "`, ";
    auto quoted = [](std::string_view name) { return "`" + std::string(name) + "`"; };
    const auto* names = expected.begin();
    switch (expected.size()) {
        case 0:
            text += "there are no variants";
            break;
        case 1:
            text += "expected " + quoted(names[0]);
            break;
        case 2:
            text += "expected " + quoted(names[0]) + " or " + quoted(names[1]);
            break;
        default:
            text += "expected one of ";
            for (size_t i = 0; i < expected.size(); ++i) text += (i ? ", " : "") + quoted(names[i]);
    }
    return Error(std::move(text), ErrorKind::invalid_input);
}

void read_value(const Json& v, std::string& out) {
    if (!v.is_string()) throw invalid_type(v, "a string");
    out = v.get<std::string>();
}

void read_value(Json&& v, std::string& out) {
    if (!v.is_string()) throw invalid_type(v, "a string");
    // Moves the string out instead of copying it; v is left holding a moved-from string.
    out = std::move(v.get_ref<std::string&>());
}

void read_value(const Json& v, bool& out) {
    if (!v.is_boolean()) throw invalid_type(v, "a boolean");
    out = v.get<bool>();
}

void read_value(const Json& v, std::uint16_t& out) { out = read_integer<std::uint16_t>(v, "u16"); }
void read_value(const Json& v, std::uint32_t& out) { out = read_integer<std::uint32_t>(v, "u32"); }
void read_value(const Json& v, std::uint64_t& out) { out = read_integer<std::uint64_t>(v, "u64"); }
void read_value(const Json& v, std::int64_t& out) { out = read_integer<std::int64_t>(v, "i64"); }
void read_value(const Json& v, std::int32_t& out) { out = read_integer<std::int32_t>(v, "i32"); }

void read_value(const Json& v, double& out) {
    // Integers are accepted too and converted to double.
    if (!v.is_number()) throw invalid_type(v, "f64");
    out = v.get<double>();
}

// A value that is not a string gives invalid_type; a string that parse_rfc3339 rejects gives
// invalid_value.
void read_value(const Json& v, Timestamp& out) {
    constexpr std::string_view expected = "an RFC 3339 date and time string";
    if (!v.is_string()) throw invalid_type(v, expected);
    auto t = parse_rfc3339(v.get_ref<const std::string&>());
    if (!t) throw invalid_value(v, expected);
    out = *t;
}

void read_value(const Json& v, Uuid& out) {
    constexpr std::string_view expected = "a formatted UUID string";
    if (!v.is_string()) throw invalid_type(v, expected);
    auto u = Uuid::parse(v.get_ref<const std::string&>());
    if (!u) throw invalid_value(v, expected);
    out = *u;
}

ObjectReader::ObjectReader(const Json& value, std::string_view record) : value_(value) {
    // Checked once at construction, so find can look members up without testing the type again;
    // record names the struct in the message.
    if (!value.is_object()) throw invalid_type(value, "struct " + std::string(record));
}

const Json* ObjectReader::find(std::string_view key) const {
    auto it = value_.find(key);
    // Points into the object's own storage, or is nullptr when the member is absent.
    return it == value_.end() ? nullptr : &*it;
}

}  // namespace pelso::json
