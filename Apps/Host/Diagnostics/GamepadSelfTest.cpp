#include "Host/Diagnostics/GamepadSelfTest.hpp"

#include "Host/Input/VirtualGamepads.hpp"
#include "Platform/Input/InputPad.hpp"
#include "Platform/Input/VirtualHid.hpp"
#include "QuorvaneKit/Input/DualSense.hpp"

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <algorithm>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <mutex>
#include <sys/time.h>
#include <unistd.h>

namespace quorvane::host {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Checks `done` each time `wake` returns (it blocks until something may have changed, at most the time it is
// given) until `done` holds or `limit` has passed.
bool waitFor(std::chrono::milliseconds limit, const std::function<bool()>& done,
             const std::function<void(int)>& wake) {
    const auto end = Clock::now() + limit;
    while (!done()) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
        if (left.count() <= 0) return false;
        wake(int(left.count()));
    }
    return true;
}

// The checks of a virtual DualSense made through /dev/uhid and read back through the input device the
// kernel makes of it: found, button, stick, rumble, removal. Gives the failures, plus one for a stop early.
int padChecks(const GamepadSelfTest::Step& step) {
    int failures = 0;
    const auto check = [&](const std::string& name, bool passed, const std::string& detail) {
        step(name, passed, detail);
        if (!passed) ++failures;
    };
    struct Heard {
        std::mutex mutex;
        std::condition_variable arrived;
        std::vector<Rumble> rumbles;
    };
    auto heard = std::make_shared<Heard>();
    const auto pads = VirtualGamepads::make(
        "self-test",
        [heard](const Rumble& rumble) {
            std::lock_guard guard(heard->mutex);
            heard->rumbles.push_back(rumble);
            heard->arrived.notify_all();
        },
        std::make_shared<platform::UhidMaker>(), platform::SerialQueue::make("quorvane.gamepads"));
    const auto always = [] { return true; };
    const auto started = Clock::now();
    pads->update(GamepadState::neutral(0), always);

    std::unique_ptr<platform::InputPad> pad;
    std::string why;
    waitFor(
        3s,
        [&] {
            pad = platform::InputPad::find(DualSense::vendorID, DualSense::productID, why);
            return pad != nullptr;
        },
        platform::InputPad::waitForDevices);
    const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
    check("the pad appears as an input device within 3 s", pad != nullptr,
          pad           ? fmt::format("{:.2f} s, {}", seconds, pad->node())
          : why.empty() ? "never seen"
                        : why);
    if (!pad) {
        pads->removeAll(true);
        return failures + 1;
    }
    const auto news = [&pad](int ms) { pad->waitForNews(ms); };
    check("it is a DualSense", pad->name().find("DualSense") != std::string::npos, pad->name());

    GamepadState south = GamepadState::neutral(0);
    south.buttons = GamepadButtons::south;
    pads->update(south, always);
    waitFor(
        1s, [&] { return pad->southPressed() == true; }, news);
    check("south pressed reads as BTN_SOUTH pressed", pad->southPressed() == true, "");

    GamepadState stick = GamepadState::neutral(0);
    stick.leftX = 32767;
    pads->update(stick, always);
    waitFor(
        1s, [&] { return pad->leftStickX().value_or(0) > 0.9; }, news);
    const double x = pad->leftStickX().value_or(0);
    check("left stick right reads as x > 0.9", x > 0.9,
          fmt::format("x = {:.3f}, south {}", x, pad->southPressed() == true ? "still pressed" : "released"));
    pads->update(GamepadState::neutral(0), always);
    waitFor(
        1s, [&] { return pad->southPressed() == false && pad->leftStickX().value_or(1) < 0.1; }, news);

    // A game's rumble of 0.3 s goes to the pad, which reports it to the session and then its end.
    if (!pad->rumbles()) {
        check("controller rumble present", false, "the input device takes no rumble");
    } else if (const auto failed = pad->rumble(300)) {
        check("rumble played", false, *failed);
    }
    // The session hears the rumble start and, once the pad's 0.3 s are over, its end.
    const auto quietAfterStrong = [](const std::vector<Rumble>& list) {
        bool strong = false;
        for (const auto& r : list)
            if (r.left != 0 || r.right != 0)
                strong = true;
            else if (strong)
                return true;
        return false;
    };
    std::vector<Rumble> rumbles;
    {
        std::unique_lock guard(heard->mutex);
        heard->arrived.wait_for(guard, 1300ms, [&] { return quietAfterStrong(heard->rumbles); });
        rumbles = heard->rumbles;
    }
    bool strong = false, thenQuiet = false;
    std::string list;
    for (const auto& r : rumbles) {
        if (r.left != 0 || r.right != 0)
            strong = true;
        else if (strong)
            thenQuiet = true;
        list += (list.empty() ? "" : " ") + fmt::format("{}/{}", r.left, r.right);
    }
    check("rumble reported non-zero, then zero", strong && thenQuiet, list);

    pads->remove(0);
    const bool gone = waitFor(
        2s, [&] { return pad->gone(); }, news);
    check("removed: the input device is gone", gone, "");
    pads->removeAll(true);
    return failures;
}

} // namespace

int GamepadSelfTest::run(const Probe& probe, const std::function<void(const std::string&)>& print) {
    int failures = 0;
    const auto step = [&](const std::string& name, bool passed, const std::string& detail) {
        print(std::string(passed ? "PASS" : "FAIL") + " " + name + (detail.empty() ? "" : ": " + detail));
        if (!passed) ++failures;
    };
    const auto device = probe.canMakePads();
    step("/dev/uhid opens", !device.has_value(), device.value_or(""));
    if (device || !probe.runPads) {
        print("FAIL (" + std::to_string(failures) + " failed)");
        return 1;
    }
    // The pads themselves run the remaining checks and count their failures (the first check passed).
    const int more = probe.runPads(step);
    if (more == 0) {
        print("PASS (all)");
        return 0;
    }
    print("FAIL (" + std::to_string(more) + " failed)");
    return 1;
}

std::optional<std::string> GamepadSelfTest::uhidAccess(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) return path + " cannot be opened: " + std::strerror(errno);
    ::close(fd);
    return std::nullopt;
}

namespace {

// What the watchdog prints as it ends the run, made before it is armed (a signal handler may only write).
char overLimitLine[64];
std::size_t overLimitLength = 0;

} // namespace

std::chrono::milliseconds GamepadSelfTest::limit(const char* override) {
    if (override && *override) {
        char* end = nullptr;
        const long long millis = std::strtoll(override, &end, 10);
        if (end && *end == '\0' && millis >= 0) return std::chrono::milliseconds(millis);
    }
    return std::chrono::seconds(limitSeconds);
}

int runGamepadSelfTest() {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    // Whatever hangs, the test ends within its limit: the kernel's timer ends it. The limit is read once; a
    // limit of nothing has run out before the checks begin.
    const auto limit = GamepadSelfTest::limit(std::getenv(GamepadSelfTest::limitVariable));
    const auto line = limit.count() > 0 && limit.count() % 1000 == 0
                          ? fmt::format("FAIL the self-test took over {} s\n", limit.count() / 1000)
                          : fmt::format("FAIL the self-test took over {} ms\n", limit.count());
    overLimitLength = std::min(line.size(), sizeof overLimitLine);
    std::memcpy(overLimitLine, line.data(), overLimitLength);
    struct sigaction onAlarm {};
    onAlarm.sa_handler = [](int) {
        [[maybe_unused]] const auto written = ::write(STDOUT_FILENO, overLimitLine, overLimitLength);
        ::_exit(3);
    };
    ::sigaction(SIGALRM, &onAlarm, nullptr);
    if (limit.count() == 0) {
        ::raise(SIGALRM);
    } else {
        itimerval timer{};
        timer.it_value.tv_sec = limit.count() / 1000;
        timer.it_value.tv_usec = (limit.count() % 1000) * 1000;
        ::setitimer(ITIMER_REAL, &timer, nullptr);
    }
    if (!std::filesystem::exists("/dev/uhid")) {
        // Not a failure of this program: the kernel here offers no user-space HID devices.
        std::puts("skipped: /dev/uhid is missing");
        return 0;
    }
    GamepadSelfTest::Probe probe;
    probe.canMakePads = [] { return GamepadSelfTest::uhidAccess("/dev/uhid"); };
    probe.runPads = padChecks;
    return GamepadSelfTest::run(probe, [](const std::string& line) { std::puts(line.c_str()); });
}

} // namespace quorvane::host
