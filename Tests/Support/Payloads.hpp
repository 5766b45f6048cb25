#pragma once

// Helpers shared by the payload tests: JSON texts, round trips and the text of a codec's error.

#include "QuorvaneKit/Base/Json.hpp"
#include "QuorvaneKit/Base/Wire.hpp"

#include <gtest/gtest.h>
#include <string>
#include <string_view>

namespace quorvane::testing {

template <class T> std::string jsonOf(const T& value) {
    return toString(json::encodePayload(value));
}

template <class T> T read(std::string_view text) {
    return json::decodePayload<T>(asBytes(text));
}

template <class T> T overTheWire(const T& value) {
    return json::decodePayload<T>(json::encodePayload(value));
}

template <class T> void expectRoundTrip(const T& value) {
    EXPECT_EQ(overTheWire(value), value) << jsonOf(value);
}

// The WireError text that `f` throws, or "no error".
template <class F> std::string errorOf(F&& f) {
    try {
        f();
    } catch (const WireError& e) {
        return e.description();
    }
    return "no error";
}

} // namespace quorvane::testing
