/*
 * Logs input reports as readable lines and answers a press or release of south with one motor
 * report through the handlers given at creation. StandInPadMaker::make passes its own log and
 * those handlers to the pad. Each send goes through describe, which checks length and report id
 * before buttonNames reads the button bytes.
 */
#include "Host/Diagnostics/StandInPads.hpp"

#include "QuorvaneKit/Input/DualSense.hpp"

#include <fmt/format.h>

#include <array>
#include <utility>

namespace quorvane::host {

namespace {

// The buttons of an input report by name, in report order.
std::string buttonNames(ByteView r) {
    // Reads bytes 8 to 10 with no length check, so the caller must check the size first. With r[8]
    // = 0x21 the low half 1 gives "up right" and bit 0x20 adds "south"; with 0x28 the hat rests
    // and only "south" is named.
    std::string names;
    const auto add = [&](bool on, const char* name) {
        if (on) names += (names.empty() ? "" : " ") + std::string(name);
    };
    // The hat: 0 up, then clockwise in eighths; 8 at rest.
    static constexpr std::array<const char*, 8> hat{"up",   "up right",  "right", "down right",
                                                    "down", "down left", "left",  "up left"};
    if (const auto h = r[8] & 0x0F; h < 8) add(true, hat[h]);
    add(r[8] & 0x10, "west");
    add(r[8] & 0x20, "south");
    add(r[8] & 0x40, "east");
    add(r[8] & 0x80, "north");
    add(r[9] & 0x01, "l1");
    add(r[9] & 0x02, "r1");
    add(r[9] & 0x10, "options");
    add(r[9] & 0x20, "menu");
    add(r[9] & 0x40, "l3");
    add(r[9] & 0x80, "r3");
    add(r[10] & 0x01, "home");
    add(r[10] & 0x02, "touchpad");
    return names.empty() ? "none" : names;
}

class StandInPad final : public platform::VirtualHidDevice {
public:
    StandInPad(std::string serial, Handlers handlers, std::function<void(const std::string&)> log)
        : serial_(std::move(serial)), handlers_(std::move(handlers)), log_(std::move(log)) {}

    bool send(ByteView report) override {
        if (log_) log_(StandInPadMaker::describe(serial_, report));
        // A short report, or one with another id, counts as south released.
        const bool south = report.size() > 8 && report[0] == 0x01 && (report[8] & 0x20);
        // Only a change of south gets an answer, so holding it over many reports starts the motors
        // once and letting go stops them once. Without an output handler the state stays as it
        // was.
        if (south != rumbling_ && handlers_.output) {
            rumbling_ = south;
            // What a game writes to the pad's motors: flags for both, then right and left strength.
            Bytes out(DualSense::outputReportLength, 0);
            out[0] = 0x02;
            out[1] = 0x03;
            out[3] = south ? StandInPadMaker::rumbleRight : 0;
            out[4] = south ? StandInPadMaker::rumbleLeft : 0;
            handlers_.output(out);
        }
        return true;
    }

private:
    std::string serial_;
    Handlers handlers_;
    std::function<void(const std::string&)> log_;
    bool rumbling_ = false;
};

} // namespace

std::shared_ptr<platform::VirtualHidDevice>
StandInPadMaker::make(const platform::HidIdentity& identity, platform::VirtualHidDevice::Handlers handlers,
                      std::string&) {
    if (log_) log_("stand-in pad " + identity.serial + ": made as " + identity.name);
    return std::make_shared<StandInPad>(identity.serial, std::move(handlers), log_);
}

std::string StandInPadMaker::describe(const std::string& serial, ByteView r) {
    if (r.size() < DualSense::inputReportLength || r[0] != 0x01)
        return fmt::format("stand-in pad {}: a report of {} bytes that is no input report", serial, r.size());
    return fmt::format("stand-in pad {}: {}: {} l2 {} r2 {}", serial, r[7], buttonNames(r), r[5], r[6]);
}

} // namespace quorvane::host
