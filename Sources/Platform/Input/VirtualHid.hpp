#pragma once

#include "Platform/Bytes.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace quorvane::platform {

// What a virtual HID device presents itself as.
struct HidIdentity {
    std::string name;
    std::string serial;
    std::uint16_t vendor = 0;
    std::uint16_t product = 0;
    Bytes descriptor;
};

// One virtual HID device. The handlers run on the device's own reader thread.
class VirtualHidDevice {
public:
    struct Handlers {
        // An output report a program wrote (the report id first).
        std::function<void(ByteView)> output;
        // The answer to a get-feature-report request, or none for "unsupported".
        std::function<std::optional<Bytes>(std::uint8_t id)> feature;
    };
    virtual ~VirtualHidDevice() = default;
    // Posts one input report; false when the device is gone.
    virtual bool send(ByteView report) = 0;
};

class VirtualHidMaker {
public:
    virtual ~VirtualHidMaker() = default;
    // A new device, or null with the reason in `why`.
    virtual std::shared_ptr<VirtualHidDevice> make(const HidIdentity& identity,
                                                   VirtualHidDevice::Handlers handlers, std::string& why) = 0;
};

// Devices through the kernel's user-space HID driver (/dev/uhid, or another path for tests).
class UhidMaker final : public VirtualHidMaker {
public:
    explicit UhidMaker(std::string path = "/dev/uhid") : path_(std::move(path)) {}
    std::shared_ptr<VirtualHidDevice> make(const HidIdentity& identity, VirtualHidDevice::Handlers handlers,
                                           std::string& why) override;
    // A device over an open descriptor that speaks the uhid event protocol (takes the descriptor).
    static std::shared_ptr<VirtualHidDevice> over(int fd, const HidIdentity& identity,
                                                  VirtualHidDevice::Handlers handlers, std::string& why);

private:
    std::string path_;
};

} // namespace quorvane::platform
