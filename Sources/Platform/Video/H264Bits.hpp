#pragma once

// Reading and writing the bits of H.264 units, and what the parameter sets say that pictures made here need
// (RawBlocks, RegionPicture). Private to this folder.

#include "Platform/Bytes.hpp"

#include <cstdint>
#include <optional>
#include <vector>

namespace quorvane::platform::h264 {

constexpr int spsType = 7, ppsType = 8, sliceType = 1, idrType = 5;

// The unit's payload without its header byte and without emulation prevention.
Bytes payloadOf(ByteView unit);

// The payloads of the first sequence and picture parameter sets among `sets`.
struct SetPayloads {
    std::optional<Bytes> sequence;
    std::optional<Bytes> picture;
};
SetPayloads setPayloads(const std::vector<Bytes>& sets);

class BitReader {
public:
    explicit BitReader(const Bytes& bytes) : bytes_(bytes) {}
    bool failed() const { return failed_; }
    std::size_t position() const { return at_; }
    std::uint32_t bits(int n) {
        std::uint32_t v = 0;
        for (int i = 0; i < n; ++i)
            v = (v << 1) | bit();
        return v;
    }
    std::uint32_t ue() {
        int zeros = 0;
        while (!failed_ && bit() == 0)
            if (++zeros > 31) failed_ = true;
        if (failed_) return 0;
        return (std::uint32_t(1) << zeros) - 1 + bits(zeros);
    }
    std::int32_t se() {
        const std::uint32_t k = ue();
        return (k & 1) ? std::int32_t((k + 1) / 2) : -std::int32_t(k / 2);
    }

private:
    std::uint32_t bit() {
        if (at_ >= bytes_.size() * 8) {
            failed_ = true;
            return 0;
        }
        const std::uint32_t b = (bytes_[at_ / 8] >> (7 - at_ % 8)) & 1;
        ++at_;
        return b;
    }
    const Bytes& bytes_;
    std::size_t at_ = 0;
    bool failed_ = false;
};

class BitWriter {
public:
    void bits(std::uint32_t value, int n) {
        for (int i = n - 1; i >= 0; --i)
            bit((value >> i) & 1);
    }
    void ue(std::uint32_t v);
    void se(std::int32_t v) { ue(v > 0 ? std::uint32_t(2 * v - 1) : std::uint32_t(-2 * v)); }
    void align() {
        while (used_ != 0)
            bit(0);
    }
    // Only ever called aligned.
    void bytes(const std::uint8_t* data, std::size_t count) { out_.insert(out_.end(), data, data + count); }
    // Bits [from, to) of a payload, as they are.
    void copy(const Bytes& payload, std::size_t from, std::size_t to);
    void trailing() {
        bit(1);
        align();
    }
    // The unit: its header byte, then the payload with emulation prevention.
    Bytes unit(std::uint8_t header) const;

private:
    void bit(std::uint32_t b) {
        current_ = std::uint8_t((current_ << 1) | (b & 1));
        if (++used_ == 8) {
            out_.push_back(current_);
            current_ = 0;
            used_ = 0;
        }
    }
    Bytes out_;
    std::uint8_t current_ = 0;
    int used_ = 0;
};

// Where a payload's stop bit is (its last bit set); 0 when there is none.
std::size_t stopBit(const Bytes& payload);

// What a sequence parameter set says; nothing for a set these pictures cannot follow (not 8-bit 4:2:0
// frames).
struct SequenceFacts {
    int id = 0;
    int log2MaxFrameNum = 4;
    int pocType = 0;
    int log2MaxPocLsb = 4;
    int blocksWide = 0;
    int blocksHigh = 0;
    static std::optional<SequenceFacts> of(const Bytes& payload);
};

// What a picture parameter set says, as far as slices written here read it.
struct PictureFacts {
    int id = 0;
    int sequence = 0;
    bool cabac = false;
    bool bottomFieldOrder = false;
    bool weighted = false;
    bool deblockingControl = false;
    bool redundantCounts = false;
    // Where the fields after the two ids start.
    std::size_t afterIds = 0;
    static std::optional<PictureFacts> of(const Bytes& payload);
};

} // namespace quorvane::platform::h264
