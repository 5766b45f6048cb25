#pragma once

// The JSON value and error types alone, for headers that only name them (a payload's toJson and fromJson
// declarations). The parser and the coding rules are in Json.hpp: a unit that builds, reads or copies values
// includes that one. Kept apart because the parser's header is large and most units never touch a value.

#include <nlohmann/json_fwd.hpp>
#include <stdexcept>

namespace quorvane::json {

using Value = nlohmann::json;

// A payload that cannot be read or written as JSON.
class JsonError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Defined in Json.hpp.
template <class T> Value encode(const T& value);
template <class T> T decode(const Value& value);

} // namespace quorvane::json
