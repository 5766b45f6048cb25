#pragma once

// A session's answers to the device's window asks: where the window under the pointer or an app's new
// window stands on the display shown, and the asks that fill a window, toggle the one under the pointer or
// put filled windows back (carried out by the host's window filler). Only the newest ask is answered; the
// work runs on the finder's own queue. The session feature WindowAsksFeature opens one for each session.

#include "Host/Apps/WindowFiller.hpp"
#include "Host/Server/SessionFeature.hpp"
#include "Platform/Dispatch.hpp"
#include "Platform/Windows/HostWindows.hpp"
#include "QuorvaneKit/Desktop/WindowPick.hpp"
#include "QuorvaneKit/Protocol/Permissions.hpp"
#include "QuorvaneKit/Protocol/WindowAskMessages.hpp"

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace quorvane::host {

class WindowFinder final : public SessionFeatureHandler, public std::enable_shared_from_this<WindowFinder> {
public:
    struct AppWindows {
        std::string name;
        std::vector<std::uint32_t> windows; // front to back
    };
    struct Parts {
        std::shared_ptr<platform::DispatchQueue> queue;
        std::shared_ptr<platform::HostWindows> windows;
        std::shared_ptr<WindowFiller> filler;
        // An app by an id of the host's list or its Dock identifier, with its windows now; none when unknown.
        std::function<std::optional<AppWindows>(const std::string& id)> app;
        std::function<DeviceVerdict(DeviceAct)> verdict;
        std::function<void(const WindowAnswer&)> send;
        std::function<void(const std::string&)> log;
        std::string device;
        std::uint64_t session = 0;
        // False when the session shows a second display: nothing is filled there.
        bool fills = true;
        std::int32_t ownPid = 0;
    };
    static std::shared_ptr<WindowFinder> make(Parts parts);

    // The display the device sees (none until the picture begins and after the session), and where its
    // windows are filled (none when fills cannot be placed).
    void setShown(std::optional<ScreenRect> display);
    void setFillContext(std::optional<WindowFiller::Context> context);
    std::optional<WindowFiller::Context> fillContext() const;

    // On the session's queue: numbers the ask and answers later from the finder's queue.
    void ask(const WindowAsk& ask);
    // The session ended: no more answers.
    void end() override;

    bool take(const ControlMessage& message) override;
    // On the session's queue: the display shown and the shape windows are filled to; the filler fills again
    // the windows that still stand where it left them.
    void shows(const SessionView& view) override;

private:
    explicit WindowFinder(Parts parts);
    struct UnderPointer {
        std::optional<std::uint32_t> window;
        std::optional<FractionRect> frame;
        std::string reason;
    };
    std::optional<std::string> refusal(DeviceAct act) const;
    std::optional<ScreenRect> shown() const;
    UnderPointer windowUnderPointer(const ScreenRect& display) const;
    void lookUnderPointer(std::uint32_t seq, std::int64_t turn);
    void toggleUnderPointer(std::uint32_t seq, std::int64_t turn);
    void startWaiting(const std::string& app, std::uint32_t seq, std::int64_t turn, bool fill);
    void wait(std::string app, std::uint32_t seq, std::int64_t turn, bool fill, WindowSettle settle,
              std::optional<ScreenRect> lastFrame, platform::Duration started, int looks);
    void fillNow(std::uint32_t window, const std::string& name, std::uint32_t seq, std::int64_t turn,
                 double seconds, int looks);
    void answer(const WindowAnswer& a) const;
    void log(const std::string& line) const;
    double msSince(platform::Duration began) const;

    Parts p_;
    LatestAsk turns_;
    mutable std::mutex lock_;
    std::optional<ScreenRect> shown_;
    std::optional<WindowFiller::Context> fillContext_;
    // Where the device's windows are filled now (on the session's queue).
    std::optional<std::pair<std::uint32_t, std::pair<double, double>>> fillShape_;
};

// Window asks for every session, over the desktop's windows and the host's filler: `parts` but for what each
// session fills in (its verdicts, where it sends, the device and the session's token, whether it fills).
class WindowAsksFeature final : public SessionFeature {
public:
    explicit WindowAsksFeature(WindowFinder::Parts parts) : parts_(std::move(parts)) {}
    Capabilities capabilities() const override {
        return Capabilities::windowFrames | Capabilities::windowFill | Capabilities::windowFillPointer;
    }
    std::shared_ptr<SessionFeatureHandler> open(const std::shared_ptr<const SessionPeer>& peer,
                                                std::uint64_t token) override;

private:
    const WindowFinder::Parts parts_;
};

// A fraction rectangle in log lines.
std::string describeFraction(const FractionRect& r);

} // namespace quorvane::host
