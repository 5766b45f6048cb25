#pragma once

#include "Platform/Bytes.hpp"
#include "QuorvaneKit/Protocol/GamepadState.hpp"

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <utility>

namespace quorvane {

// The identity and reports of the wired game pad the host presents for each remote pad. The byte layouts
// are the real pad's USB ones, so games treat the virtual pad as that pad.
struct DualSense {
    static constexpr std::uint16_t vendorID = 0x054C;
    static constexpr std::uint16_t productID = 0x0CE6;
    static constexpr const char* product = "DualSense Wireless Controller";
    static constexpr const char* manufacturer = "Sony Interactive Entertainment";
    static constexpr std::size_t inputReportLength = 64;
    static constexpr std::size_t outputReportLength = 48;
    static constexpr std::uint8_t unlistedFeatureReport = 0x0B;
    static constexpr std::array<std::uint8_t, 6> pairingAddress{1, 2, 3, 4, 5, 6};

    static const std::array<std::uint8_t, 273> reportDescriptor;
    // Report id to payload length (the id byte not counted).
    static const std::map<std::uint8_t, std::size_t> featureReportLengths;

    static Bytes inputReport(const GamepadState& state, std::uint8_t sequence);
    // The motor strengths (left, right) an output report asks for, or none when it is no rumble request.
    static std::optional<std::pair<std::uint8_t, std::uint8_t>> rumble(ByteView outputReport);
    static std::optional<Bytes> featureReport(std::uint8_t id);
    static std::uint8_t hat(GamepadButtons buttons);
    static std::uint8_t stickByte(std::int16_t value);
};

} // namespace quorvane
