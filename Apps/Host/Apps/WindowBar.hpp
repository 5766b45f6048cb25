#pragma once

// The host's side of the window bar: while a device watches, the desktop's app windows go to it whenever
// the list changes, with a small JPEG picture of each, and the four acts it asks for (front, close, minimise
// or show again, full screen in or out) go to the window manager. One per session, on its own queue: the
// session feature WindowBarFeature opens it.

#include "Host/Server/SessionFeature.hpp"
#include "Platform/Dispatch.hpp"
#include "Platform/Windows/HostWindows.hpp"
#include "QuorvaneKit/Protocol/ControlMessage.hpp"
#include "QuorvaneKit/Protocol/Permissions.hpp"
#include "QuorvaneKit/Protocol/WindowBarMessages.hpp"

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quorvane::host {

class WindowBar final : public SessionFeatureHandler, public std::enable_shared_from_this<WindowBar> {
public:
    static constexpr auto lookEvery = std::chrono::milliseconds(500);
    static constexpr auto afterAct = std::chrono::milliseconds(600);
    static constexpr auto betweenPictures = std::chrono::milliseconds(100);
    static constexpr std::uint64_t shownPictureMicros = 999'999;
    static constexpr int smallestSide = 50;
    static constexpr int jpegQuality = 60;
    static constexpr Capabilities bits = Capabilities::windowBar;

    struct Parts {
        std::shared_ptr<platform::DispatchQueue> queue;
        std::shared_ptr<platform::HostWindows> windows;
        std::function<DeviceVerdict(DeviceAct)> verdict;
        std::function<void(const ControlMessage&)> send;
        std::function<void(const std::string&)> log;
        // This process: its own windows are never listed.
        std::int32_t ownPid = 0;
    };
    static std::shared_ptr<WindowBar> make(Parts parts);

    // Each hops to the queue.
    void watch(const WindowWatch& watch);
    void act(const WindowAction& action);
    void stop();

    bool take(const ControlMessage& message) override;
    void end() override { stop(); }

    // Read on the queue (tests).
    bool watching() const { return watching_; }
    std::int64_t thumbWidth() const { return thumbWidth_; }

private:
    explicit WindowBar(Parts parts);
    struct Listed {
        WindowEntry entry;
        int width = 0, height = 0;
    };
    void stopWatching();
    void look();
    void sendList(std::vector<WindowEntry> windows);
    void pumpThumbs();
    void perform(const std::string& act, std::uint32_t id);
    std::uint64_t nowMicros() const;
    void log(const std::string& line) const;

    Parts p_;
    bool watching_ = false;
    std::uint64_t generation_ = 0;
    bool ended_ = false;
    std::int64_t thumbWidth_ = WindowWatch::defaultThumbWidth;
    platform::TimerHandle timer_;
    std::uint32_t seq_ = 0;
    std::optional<std::vector<WindowEntry>> lastSent_;
    std::map<std::uint32_t, Listed> listed_;
    std::vector<std::uint32_t> order_;
    // A picture was taken and the next waits for its turn.
    bool pumping_ = false;
    struct Thumb {
        std::uint64_t at = 0;
        Bytes jpeg;
    };
    std::map<std::uint32_t, Thumb> thumbs_;
    bool allowedLastLook_ = true;
    bool readFailed_ = false;
};

// A window bar for every session over the desktop's windows.
using WindowBarFeature = MadePartFeature<WindowBar>;

} // namespace quorvane::host
