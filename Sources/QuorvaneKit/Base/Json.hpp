#pragma once

// The protocol's JSON rules in one place. Every JSON payload is written and read through this helper:
// compact output; keys exactly as listed; a missing key and null read alike; integers read exactly and
// checked against their field's width; base64 (standard, padded) for bytes; bounded nesting.
//
// A payload type plugs in with two members:
//     json::Value toJson() const;                 // build with json::ObjectWriter
//     static T fromJson(const json::Value& v);    // read with json::ObjectReader
// Enumerations with text values plug in through `toString(E)` and `parse(std::string_view, E&)` found by
// argument-dependent lookup.

#include "Platform/Base64.hpp"
#include "Platform/Bytes.hpp"
#include "QuorvaneKit/Base/JsonValue.hpp"

#include <cmath>
#include <concepts>
#include <cstdint>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace quorvane::json {

constexpr int maxDepth = 32;

// Parses one JSON text. Throws JsonError on bad syntax, bad UTF-8 or nesting deeper than maxDepth.
Value parse(ByteView bytes);
Value parse(std::string_view text);
// Writes compactly. Throws JsonError for a value JSON cannot express (NaN, infinities, bad UTF-8).
Bytes write(const Value& value);
std::string writeText(const Value& value);

template <class T> struct Coding;

template <class T>
concept HasJsonMembers = requires(const T& t, const Value& v) {
    { t.toJson() } -> std::convertible_to<Value>;
    { T::fromJson(v) } -> std::same_as<T>;
};

template <class T>
concept TextEnum = std::is_enum_v<T> && requires(T e, std::string_view s) {
    { toString(e) } -> std::convertible_to<std::string_view>;
    { parse(s, e) } -> std::same_as<bool>;
};

template <class T> Value encode(const T& value) {
    return Coding<T>::encode(value);
}
template <class T> T decode(const Value& value) {
    return Coding<T>::decode(value);
}

[[noreturn]] void fail(const std::string& what);
std::string kindName(const Value& v);

template <> struct Coding<bool> {
    static Value encode(bool v) { return v; }
    static bool decode(const Value& v) {
        if (!v.is_boolean()) fail("expected true or false, found " + kindName(v));
        return v.get<bool>();
    }
};

template <std::integral T>
requires(!std::same_as<T, bool>) struct Coding<T> {
    static Value encode(T v) { return v; }
    static T decode(const Value& v) {
        using L = std::numeric_limits<T>;
        if (v.is_number_unsigned()) {
            const auto u = v.get<std::uint64_t>();
            if (u > static_cast<std::uint64_t>(L::max())) fail(std::to_string(u) + " is out of range");
            return static_cast<T>(u);
        }
        if (v.is_number_integer()) {
            const auto i = v.get<std::int64_t>();
            if constexpr (std::is_unsigned_v<T>) {
                if (i < 0) fail(std::to_string(i) + " is out of range");
                if (static_cast<std::uint64_t>(i) > static_cast<std::uint64_t>(L::max()))
                    fail(std::to_string(i) + " is out of range");
            } else {
                if (i < static_cast<std::int64_t>(L::min()) || i > static_cast<std::int64_t>(L::max()))
                    fail(std::to_string(i) + " is out of range");
            }
            return static_cast<T>(i);
        }
        if (v.is_number_float()) {
            // "3.0" and "3e0" spell a whole number too; beyond 2^53 a float cannot be exact, so refuse it.
            const double d = v.get<double>();
            if (!std::isfinite(d) || std::trunc(d) != d) fail("expected a whole number");
            if (std::fabs(d) > 9007199254740992.0) fail("whole number too large to be exact");
            if (d < static_cast<double>(L::min()) || d > static_cast<double>(L::max())) fail("out of range");
            return static_cast<T>(d);
        }
        fail("expected an integer, found " + kindName(v));
    }
};

template <std::floating_point T> struct Coding<T> {
    static Value encode(T v) { return static_cast<double>(v); }
    static T decode(const Value& v) {
        if (!v.is_number()) fail("expected a number, found " + kindName(v));
        return static_cast<T>(v.get<double>());
    }
};

template <> struct Coding<std::string> {
    static Value encode(const std::string& v) { return v; }
    static std::string decode(const Value& v) {
        if (!v.is_string()) fail("expected text, found " + kindName(v));
        return v.get<std::string>();
    }
};

// Byte fields travel as base64 text.
template <> struct Coding<Bytes> {
    static Value encode(const Bytes& v) { return platform::base64Encode(v); }
    static Bytes decode(const Value& v) {
        if (!v.is_string()) fail("expected base64 text, found " + kindName(v));
        auto bytes = platform::base64Decode(v.get_ref<const std::string&>());
        if (!bytes) fail("bad base64 text");
        return std::move(*bytes);
    }
};

template <class T> struct Coding<std::vector<T>> {
    static Value encode(const std::vector<T>& list) {
        Value out = Value::array();
        for (const auto& item : list)
            out.push_back(Coding<T>::encode(item));
        return out;
    }
    static std::vector<T> decode(const Value& v) {
        if (!v.is_array()) fail("expected a list, found " + kindName(v));
        std::vector<T> out;
        out.reserve(v.size());
        for (const auto& item : v)
            out.push_back(Coding<T>::decode(item));
        return out;
    }
};

template <class T> struct Coding<std::map<std::string, T>> {
    static Value encode(const std::map<std::string, T>& map) {
        Value out = Value::object();
        for (const auto& [key, item] : map)
            out[key] = Coding<T>::encode(item);
        return out;
    }
    static std::map<std::string, T> decode(const Value& v) {
        if (!v.is_object()) fail("expected an object, found " + kindName(v));
        std::map<std::string, T> out;
        for (auto it = v.begin(); it != v.end(); ++it)
            out.emplace(it.key(), Coding<T>::decode(it.value()));
        return out;
    }
};

template <HasJsonMembers T> struct Coding<T> {
    static Value encode(const T& v) { return v.toJson(); }
    static T decode(const Value& v) { return T::fromJson(v); }
};

template <TextEnum T> struct Coding<T> {
    static Value encode(T v) { return std::string(toString(v)); }
    static T decode(const Value& v) {
        if (!v.is_string()) fail("expected text, found " + kindName(v));
        T out{};
        if (!parse(v.get_ref<const std::string&>(), out))
            fail("unknown value \"" + v.get<std::string>() + "\"");
        return out;
    }
};

// Reads the fields of one JSON object. Errors name the key they concern.
class ObjectReader {
public:
    explicit ObjectReader(const Value& value);
    // Keeps a temporary alive, as in ObjectReader r(json::parse(bytes)).
    explicit ObjectReader(Value&& value);
    ObjectReader(const ObjectReader&) = delete;

    // Present and not null.
    bool has(std::string_view key) const;
    const Value* find(std::string_view key) const;

    template <class T> T required(std::string_view key) const {
        const Value* v = find(key);
        if (!v) fail("missing \"" + std::string(key) + "\"");
        return field<T>(key, *v);
    }
    template <class T> std::optional<T> optional(std::string_view key) const {
        const Value* v = find(key);
        if (!v) return std::nullopt;
        return field<T>(key, *v);
    }
    template <class T> T optional(std::string_view key, T fallback) const {
        const Value* v = find(key);
        if (!v) return fallback;
        return field<T>(key, *v);
    }

    const Value& value() const { return *value_; }

private:
    template <class T> static T field(std::string_view key, const Value& v) {
        try {
            return Coding<T>::decode(v);
        } catch (const JsonError& e) {
            throw JsonError("\"" + std::string(key) + "\": " + e.what());
        }
    }
    Value owned_;
    const Value* value_;
};

// Builds one JSON object; absent optional fields are left out.
class ObjectWriter {
public:
    template <class T> ObjectWriter& set(const char* key, const T& value) {
        value_[key] = Coding<T>::encode(value);
        return *this;
    }
    template <class T> ObjectWriter& set(const char* key, const std::optional<T>& value) {
        if (value) value_[key] = Coding<T>::encode(*value);
        return *this;
    }
    ObjectWriter& set(const char* key, const char* text) { return set(key, std::string(text)); }
    Value done() { return std::move(value_); }

private:
    Value value_ = Value::object();
};

// A whole payload: the type's JSON as compact UTF-8 bytes, and back.
template <class T> Bytes encodePayload(const T& value) {
    return write(Coding<T>::encode(value));
}
template <class T> T decodePayload(ByteView bytes) {
    return Coding<T>::decode(parse(bytes));
}

} // namespace quorvane::json
