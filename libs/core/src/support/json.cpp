#include "pelso/support/json.hpp"

#include <cmath>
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
    Json take() { return std::move(root_); }

    bool null() { return add(nullptr); }
    bool boolean(bool v) { return add(v); }
    bool number_integer(Json::number_integer_t v) { return add(v); }
    bool number_unsigned(Json::number_unsigned_t v) { return add(v); }
    bool number_float(Json::number_float_t v, const std::string&) { return add(v); }
    bool string(std::string& v) { return add(std::move(v)); }
    bool binary(Json::binary_t& v) { return add(std::move(v)); }
    bool start_object(std::size_t) {
        stack_.push_back(place(Json::object()));
        return true;
    }
    bool key(std::string& k) {
        Json& object = *stack_.back();
        if (object.contains(k)) throw DuplicateKey{k};
        element_ = &object[k];
        return true;
    }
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
    std::vector<Json*> stack_;
    Json* element_ = nullptr;
};

// Reads the pieces in order, releasing each one as the reader moves past it. Pieces of a megabyte or so
// are below the allocator's threshold for memory of their own, so their space is handed back to the system
// every few megabytes; kept for later use, it would stay resident beside the value being built.
class PiecesBuffer : public std::streambuf {
public:
    explicit PiecesBuffer(std::vector<std::string> pieces) : pieces_(std::move(pieces)) {}
    ~PiecesBuffer() override {
        pieces_.clear();
        if (released_ > 0) return_freed_memory();
    }

protected:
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
    static constexpr std::size_t kReturnEvery = 8 << 20;
    void return_freed_memory() {
#ifdef __GLIBC__
        malloc_trim(0);
#endif
        released_ = 0;
    }

    std::vector<std::string> pieces_;
    std::size_t next_ = 0;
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

Json parse_strict(std::string_view text) {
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
                if (!keys.back().insert(key).second) throw DuplicateKey{std::move(key)};
                break;
            }
            default:
                break;
        }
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

std::string dump(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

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

Error invalid_type(const Json& value, std::string_view expected) {
    return Error("invalid type: " + describe_unexpected(value) + ", expected " + std::string(expected), ErrorKind::invalid_input);
}

Error invalid_value(const Json& value, std::string_view expected) {
    return Error("invalid value: " + describe_unexpected(value) + ", expected " + std::string(expected), ErrorKind::invalid_input);
}

Error missing_field(std::string_view key) { return Error("missing field `" + std::string(key) + "`", ErrorKind::invalid_input); }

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
    if (!v.is_number()) throw invalid_type(v, "f64");
    out = v.get<double>();
}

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
    if (!value.is_object()) throw invalid_type(value, "struct " + std::string(record));
}

const Json* ObjectReader::find(std::string_view key) const {
    auto it = value_.find(key);
    return it == value_.end() ? nullptr : &*it;
}

}  // namespace pelso::json
