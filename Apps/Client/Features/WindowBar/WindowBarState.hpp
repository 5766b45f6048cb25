#pragma once

// The host's windows in the viewer: whether the host offers its window bar, the bar's flag, the newest list
// and a JPEG picture of each window as the host sent them, and the acts on a window (bring forward, close,
// minimise or show again, full screen in or out). Turning the bar on asks the host to watch its windows;
// turning it off, a new session or a host that withdraws control ends the watch. Plain C++ on the main queue.

#include "Client/Core/HostReplies.hpp"
#include "Client/Core/Observers.hpp"
#include "Client/Core/SessionFeatureLink.hpp"
#include "Platform/Bytes.hpp"
#include "Platform/Image/Jpeg.hpp"
#include "QuorvaneKit/Desktop/WindowBarTracker.hpp"
#include "QuorvaneKit/Protocol/WindowBarMessages.hpp"

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace quorvane::client {

class Connection;

class WindowBarState : public HostReplies, public std::enable_shared_from_this<WindowBarState> {
public:
    // Pictures as wide as a tile of the bar, in pixels.
    static constexpr std::int64_t thumbWidth = 200;

    // A window's picture as the host declared it, decoded to about the size of a tile of the bar.
    struct Thumb {
        std::uint16_t width = 0, height = 0;
        platform::jpeg::Picture picture;
    };
    // Pictures are decoded to cover this, what a tile shows, and never kept larger.
    static constexpr platform::jpeg::Size pictureFit{160, 100};
    // A picture that says it is larger (in its header or in the JPEG's own) is dropped undecoded: the host
    // makes them as wide as asked, and the widest a watch may ask for is maxThumbWidth.
    static constexpr platform::jpeg::Size mostDeclared{WindowWatch::maxThumbWidth,
                                                       4 * WindowWatch::maxThumbWidth};

    // The live session as the window bar needs it; linkTo() reads the model's connection.
    struct Link : SessionFeatureLink {
        // Sent to the session's host; dropped without a session.
        std::function<void(const WindowWatch&)> watch{};
        std::function<void(const WindowAction&)> act{};
    };
    static Link linkTo(const std::shared_ptr<Connection>& connection);

    struct Setup {
        std::shared_ptr<platform::DispatchQueue> main;
        Link link;
        std::function<void(std::string_view)> log;
        // Where pictures are decoded, off the window's thread; none: on the main queue (tests).
        std::shared_ptr<platform::DispatchQueue> pictures{};
    };
    static std::shared_ptr<WindowBarState> make(Setup setup);

    [[nodiscard]] Observers::Subscription observe(std::function<void()> observer) {
        return changed_.subscribe(std::move(observer));
    }

    bool offered() const;
    bool shown() const { return shown_; }
    // Turning it on does nothing while the host does not offer the bar.
    void setShown(bool on);

    const WindowBarTracker<Thumb>& kept() const { return kept_; }

    // Each acts only on a window of the current list, while the bar is offered.
    void bringForward(std::uint32_t id) { act(id, WindowAction::front); }
    void close(std::uint32_t id) { act(id, WindowAction::close); }
    void minimise(std::uint32_t id) { act(id, WindowAction::minimise); }
    void fullScreen(std::uint32_t id) { act(id, WindowAction::fullScreen); }

    // From the session.
    void windowListReceived(const WindowList& list) override;
    void windowThumbReceived(const WindowThumb& thumb) override;

private:
    explicit WindowBarState(Setup setup);
    void act(std::uint32_t id, std::string_view act);
    void sessionMayHaveChanged();
    void log(std::string_view line) const;
    void startOver();
    // Before the first list: a picture is taken for no more windows than a list may name.
    bool heldBeforeTheList(std::uint32_t id) const;
    // Decodes the newest picture waiting for `id`, one at a time for each window.
    void decodeNext(std::uint32_t id);
    void decoded(std::uint32_t id, std::uint64_t round, std::uint16_t width, std::uint16_t height,
                 std::optional<platform::jpeg::Picture> picture);

    Setup s_;
    Observers changed_;
    Observers::Subscription connectionWatch_;
    const void* lastSession_ = nullptr;
    bool shown_ = false;
    WindowBarTracker<Thumb> kept_;
    // Pictures waiting to be decoded, the newest for each window only, and the windows whose picture is
    // being decoded. A start over (a new watch or session) makes a new round: older decodes are dropped.
    std::map<std::uint32_t, WindowThumb> waiting_;
    std::set<std::uint32_t> decoding_;
    std::uint64_t round_ = 0;
    std::uint64_t refused_ = 0;
};

} // namespace quorvane::client
