#pragma once

#include "Platform/Bytes.hpp"

#include <cstdint>
#include <exception>
#include <string>

namespace quorvane {

// The numbers both peers agree on.
namespace Wire {
inline constexpr std::uint16_t protocolVersion = 2;
inline constexpr std::uint16_t defaultPort = 47800;
inline constexpr int maxDatagram = 1200;
} // namespace Wire

// The error every byte codec of the protocol throws; one descriptive text.
class WireError : public std::exception {
public:
    explicit WireError(std::string description) : description_(std::move(description)) {}
    const char* what() const noexcept override { return description_.c_str(); }
    const std::string& description() const { return description_; }
    bool operator==(const WireError& other) const { return description_ == other.description_; }

private:
    std::string description_;
};

// Appends big-endian integers and raw bytes.
class ByteWriter {
public:
    explicit ByteWriter(std::size_t capacity = 0) { data_.reserve(capacity); }

    void u8(std::uint8_t v) { data_.push_back(v); }
    void u16(std::uint16_t v) { put(v, 2); }
    void u32(std::uint32_t v) { put(v, 4); }
    void u64(std::uint64_t v) { put(v, 8); }
    void bytes(ByteView b) { data_.insert(data_.end(), b.begin(), b.end()); }

    const Bytes& data() const& { return data_; }
    Bytes data() && { return std::move(data_); }
    Bytes take() { return std::move(data_); }

private:
    void put(std::uint64_t v, int n) {
        for (int i = n - 1; i >= 0; --i)
            data_.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    }
    Bytes data_;
};

// Reads big-endian integers and raw bytes from a view it does not own. A failed read throws
// "truncated: wanted <N> bytes, have <M>" and leaves the position where it was.
class ByteReader {
public:
    explicit ByteReader(ByteView data) : data_(data) {}

    std::uint8_t u8() { return static_cast<std::uint8_t>(read(1)); }
    std::uint16_t u16() { return static_cast<std::uint16_t>(read(2)); }
    std::uint32_t u32() { return static_cast<std::uint32_t>(read(4)); }
    std::uint64_t u64() { return read(8); }
    // Exactly `count` bytes, copied; a negative count throws.
    Bytes bytes(std::int64_t count) {
        auto v = take(count);
        return Bytes(v.begin(), v.end());
    }
    // Exactly `count` bytes, as a view into the input.
    ByteView view(std::int64_t count) { return take(count); }
    // Every remaining byte; never throws.
    Bytes rest() {
        auto v = data_.subspan(offset_);
        offset_ = data_.size();
        return Bytes(v.begin(), v.end());
    }
    ByteView restView() {
        auto v = data_.subspan(offset_);
        offset_ = data_.size();
        return v;
    }
    std::size_t remaining() const { return data_.size() - offset_; }
    std::size_t offset() const { return offset_; }

private:
    ByteView take(std::int64_t count);
    std::uint64_t read(int n) {
        auto v = take(n);
        std::uint64_t value = 0;
        for (auto b : v)
            value = (value << 8) | b;
        return value;
    }

    ByteView data_;
    std::size_t offset_ = 0;
};

// Microseconds of the machine's monotonic clock; comparable only with readings of the same machine.
std::uint64_t monotonicMicros();

// Serial-number arithmetic for 32-bit counters that wrap (frame IDs, datagram sequence numbers): `a` comes
// before `b` when b - a, taken modulo 2^32, is in (0, 2^31).
constexpr bool serialLess(std::uint32_t a, std::uint32_t b) {
    return a != b && static_cast<std::uint32_t>(b - a) < 0x80000000u;
}
constexpr bool serialLessOrEqual(std::uint32_t a, std::uint32_t b) {
    return a == b || serialLess(a, b);
}
// Signed distance from a to b (positive when b is after a).
constexpr std::int32_t serialDistance(std::uint32_t a, std::uint32_t b) {
    return static_cast<std::int32_t>(b - a);
}
constexpr std::uint32_t serialMax(std::uint32_t a, std::uint32_t b) {
    return serialLess(a, b) ? b : a;
}

} // namespace quorvane
