#pragma once

// An in-memory display server for tests: a few displays of the host's own, spare outputs for virtual
// displays, and switches that make each step fail or lag.

#include "Platform/Displays/DisplayServer.hpp"

#include <map>
#include <mutex>

namespace quorvane::platform {

class FakeDisplayServer final : public DisplayServer {
public:
    struct Output {
        DisplayInfo info;
        std::vector<DisplayMode> modes;
        bool shown = false;
        bool isVirtual = false;
        GammaRamp ramp;
    };

    FakeDisplayServer();

    // A display of the host's own, shown at (x, y) in its first mode (w x h at 60 Hz).
    std::uint32_t addOwn(int x, int y, int w, int h, double refresh = 60);
    // Unplugs a display (own or virtual).
    void unplug(std::uint32_t id);

    std::vector<DisplayInfo> online() override;
    std::vector<DisplayMode> modes(std::uint32_t display) override;
    std::optional<std::uint32_t> createVirtual(const VirtualDisplayDescriptor& descriptor) override;
    bool applySettings(std::uint32_t display, bool hiDPI, int pointsWide, int pointsHigh,
                       double refresh) override;
    void destroyVirtual(std::uint32_t display) override;
    int configure(const DisplayConfiguration& configuration) override;
    bool mirrorsScaled() const override { return mirrors; }
    std::optional<GammaRamp> gamma(std::uint32_t display) override;
    void darken(std::uint32_t display) override;
    bool setGamma(const GammaRamp& ramp) override;
    std::optional<std::string> sleepDisplays() override;
    void setOnChange(std::function<void()> onChange) override;

    // Switches.
    int spareOutputs = 2;
    bool refuseSettings = false;
    // The virtual display's mode shows up only on settle() (a server that is slow to switch).
    bool modeLags = false;
    // The mode comes up at this pixel size whatever was asked.
    std::optional<std::pair<int, int>> comesUpAs;
    // The virtual display runs at this rate whatever was asked, and offers no other (as a compositor that
    // chooses it).
    std::optional<double> onlyRate;
    // configure() answers this without changing anything.
    int configureError = 0;
    // Whether a display mirrors another of another size, scaled (as X does); else they stand side by side.
    bool mirrors = true;
    // configure() answers 0 but changes nothing.
    bool configureIgnored = false;
    // A destroyed virtual display stays listed until settle().
    bool destroyLingers = false;
    std::optional<std::string> sleepError;
    // setGamma() cannot reach the server: nothing changes and it says so.
    bool gammaUnreachable = false;

    // Lets lagging modes and lingering displays catch up.
    void settle();

    // Observations.
    int sleeps = 0;
    int darkenings = 0;
    int configurations = 0;
    std::vector<std::string> descriptorNames;
    std::map<std::uint32_t, Output> outputs() const;
    bool isDark(std::uint32_t display) const;

private:
    void changed();
    std::vector<DisplayInfo> onlineLocked() const;

    mutable std::mutex lock_;
    std::map<std::uint32_t, Output> outputs_;
    std::map<std::uint32_t, DisplayMode> lagging_;
    std::vector<std::uint32_t> lingering_;
    std::uint32_t nextId_ = 1;
    std::uint32_t nextMode_ = 100;
    std::uint32_t main_ = 0;
    std::function<void()> onChange_;
};

} // namespace quorvane::platform
