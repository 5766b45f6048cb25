#pragma once

// Shared by the fuzz targets and the seed writer, so that seeds and targets agree on input layouts.

#include "Platform/Bytes.hpp"
#include "Platform/Crypto.hpp"
#include "QuorvaneKit/Base/Json.hpp"
#include "QuorvaneKit/Base/Wire.hpp"
#include "QuorvaneKit/Crypto/Noise.hpp"

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <vector>

// A broken invariant is a finding: abort so libFuzzer keeps the input.
#define FUZZ_CHECK(cond)                                                                                     \
    do {                                                                                                     \
        if (!(cond)) {                                                                                       \
            std::fprintf(stderr, "fuzz check failed: %s (%s:%d)\n", #cond, __FILE__, __LINE__);              \
            std::abort();                                                                                    \
        }                                                                                                    \
    } while (0)

namespace quorvane::fuzz {

// Fixed keys make handshakes and sealed records reproducible, so seeds written once stay valid.
inline Bytes fixedBytes(std::uint8_t start, std::size_t n = 32) {
    Bytes out(n);
    for (std::size_t i = 0; i < n; ++i)
        out[i] = static_cast<std::uint8_t>(start + 7 * i);
    return out;
}
inline Bytes hostStaticKey() {
    return fixedBytes(0x11);
}
inline Bytes clientStaticKey() {
    return fixedBytes(0x22);
}
inline Bytes hostEphemeralKey() {
    return fixedBytes(0x33);
}
inline Bytes clientEphemeralKey() {
    return fixedBytes(0x44);
}
inline Bytes recordKey() {
    return fixedBytes(0x55);
}

// Inputs that carry several messages: a sequence of records, each a 16-bit big-endian length and its bytes.
// A short last record takes what is left.
inline std::vector<ByteView> records(ByteView data) {
    std::vector<ByteView> out;
    std::size_t at = 0;
    while (at + 2 <= data.size()) {
        std::size_t n = (std::size_t{data[at]} << 8) | data[at + 1];
        at += 2;
        n = std::min(n, data.size() - at);
        out.push_back(data.subspan(at, n));
        at += n;
    }
    return out;
}

inline void appendRecord(Bytes& into, ByteView record) {
    into.push_back(static_cast<std::uint8_t>(record.size() >> 8));
    into.push_back(static_cast<std::uint8_t>(record.size()));
    into.insert(into.end(), record.begin(), record.end());
}

// Runs `body`, treating the errors a parser documents as a clean refusal.
template <class F> bool refusesCleanly(F&& body) {
    try {
        body();
        return true;
    } catch (const WireError&) {
    } catch (const json::JsonError&) {
    } catch (const SecureError&) {
    } catch (const platform::CryptoError&) {
    }
    return false;
}

} // namespace quorvane::fuzz
