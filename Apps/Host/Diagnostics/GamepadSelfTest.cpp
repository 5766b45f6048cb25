#include "Host/Diagnostics/GamepadSelfTest.hpp"

#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

namespace quorvane::host {

int GamepadSelfTest::run(const Probe& probe, const std::function<void(const std::string&)>& print) {
    int failures = 0;
    const auto step = [&](const std::string& name, bool passed, const std::string& detail) {
        print(std::string(passed ? "PASS" : "FAIL") + " " + name + (detail.empty() ? "" : ": " + detail));
        if (!passed) ++failures;
    };
    const auto device = probe.canMakePads();
    step("entitlement com.apple.developer.hid.virtual.device in own signature", !device.has_value(),
         device.value_or(""));
    if (device || !probe.runPads) {
        step("GCControllerDidConnect within 3 s", false, "never seen");
        print("FAIL (" + std::to_string(failures + 1) + " failed)");
        return 1;
    }
    // The pads themselves run the remaining checks.
    const int more = probe.runPads(step);
    if (failures == 0 && more == 0) {
        print("PASS (all)");
        return 0;
    }
    print("FAIL (" + std::to_string(failures + more) + " failed)");
    return 1;
}

std::optional<std::string> GamepadSelfTest::uhidAccess(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) return path + " cannot be opened";
    ::close(fd);
    return std::nullopt;
}

int runGamepadSelfTest() {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    GamepadSelfTest::Probe probe;
    probe.canMakePads = [] { return GamepadSelfTest::uhidAccess("/dev/uhid"); };
    return GamepadSelfTest::run(probe, [](const std::string& line) { std::puts(line.c_str()); });
}

} // namespace quorvane::host
