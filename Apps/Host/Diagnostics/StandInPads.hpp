#pragma once

// Stand-in virtual pads for scratch runs on a machine where /dev/uhid cannot be opened ("--scratch
// --stand-in-pads"). Each pad is a device of no kernel's: it logs every input report it is given as the pad's
// state, and plays a game that rumbles the pad while its south button is held (the output report a game
// writes), so a test can see both ways of the pad road. Never used where /dev/uhid opens.

#include "Platform/Input/VirtualHid.hpp"

#include <functional>
#include <string>

namespace quorvane::host {

class StandInPadMaker final : public platform::VirtualHidMaker {
public:
    // The rumble the stand-in game asks for while south is held, as the motors' strengths (left, right).
    static constexpr std::uint8_t rumbleLeft = 0xC0, rumbleRight = 0x40;

    explicit StandInPadMaker(std::function<void(const std::string&)> log) : log_(std::move(log)) {}
    std::shared_ptr<platform::VirtualHidDevice> make(const platform::HidIdentity& identity,
                                                     platform::VirtualHidDevice::Handlers handlers,
                                                     std::string& why) override;

    // The log line of one input report: "stand-in pad <serial>: <sequence>: <buttons> l2 <n> r2 <n>", the
    // buttons by name ("none" without one), or a line saying the report could not be read.
    static std::string describe(const std::string& serial, ByteView report);

private:
    std::function<void(const std::string&)> log_;
};

} // namespace quorvane::host
