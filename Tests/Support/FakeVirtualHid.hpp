#pragma once

#include "Platform/Input/VirtualHid.hpp"

#include <memory>
#include <vector>

namespace quorvane::platform {

// Virtual devices that record the reports sent to them; a test plays the game's side through each device's
// handlers, and `refuse` stands for a machine where /dev/uhid cannot be opened.
struct FakeVirtualHidMaker final : VirtualHidMaker {
    struct Device final : VirtualHidDevice {
        HidIdentity identity;
        Handlers handlers;
        std::vector<Bytes> reports;
        bool send(ByteView report) override {
            reports.emplace_back(report.begin(), report.end());
            return true;
        }
    };
    std::vector<std::shared_ptr<Device>> made;
    bool refuse = false;
    std::shared_ptr<VirtualHidDevice> make(const HidIdentity& identity, VirtualHidDevice::Handlers handlers,
                                           std::string& why) override {
        if (refuse) {
            why = "/dev/uhid cannot be opened";
            return nullptr;
        }
        auto d = std::make_shared<Device>();
        d->identity = identity;
        d->handlers = std::move(handlers);
        made.push_back(d);
        return d;
    }
};

} // namespace quorvane::platform
