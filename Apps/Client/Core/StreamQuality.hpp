#pragma once

#include "Client/Core/Observers.hpp"
#include "Client/Core/Settings.hpp"
#include "Platform/Dispatch.hpp"
#include "QuorvaneKit/Protocol/Capabilities.hpp"
#include "QuorvaneKit/Protocol/StreamMessages.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

namespace quorvane {
class ClientSession;
} // namespace quorvane

namespace quorvane::client {

struct ModelSwitches;
class Notices;

// What the stream's quality reads of the session it asks for. The connection that owns the quality answers,
// and the quality knows nothing else of it.
class StreamedSession {
public:
    virtual const std::shared_ptr<ClientSession>& session() const = 0;
    virtual bool connected() const = 0;
    virtual Capabilities hostCapabilities() const = 0;
    virtual bool secondDisplay() const = 0;
    virtual bool pictureInPicture() const = 0;

protected:
    ~StreamedSession() = default;
};

// What the viewer asks the host to send, kept up to date during a session with as few messages as the changes
// allow: the viewport (the window's size in pixels, settled before it goes out), the frame rate, the bitrate
// limit, colour and sharpness, the pointer in the picture, sound and hot corners. A value goes out only when
// what it comes to differs from what was last asked for. Part of the connection: its changes are told to the
// connection's observers. Main queue only.
class StreamQuality : public Settings::Follower, public std::enable_shared_from_this<StreamQuality> {
public:
    static constexpr double viewportSettle = 0.25;

    struct Setup {
        std::shared_ptr<platform::DispatchQueue> main;
        std::shared_ptr<Settings> settings;
        std::shared_ptr<Notices> notices;
        // The main screen's pixels per point and its highest refresh rate; none: 2.0 and 60.
        std::function<double()> screenScale;
        std::function<double()> screenMaxFrameRate;
        std::function<void(std::string_view)> log;
    };
    static std::shared_ptr<StreamQuality> make(Setup setup, const StreamedSession& connection,
                                               Observers changed, const ModelSwitches& switches);

    Viewport viewport() const;
    bool dataSaverOn() const;
    std::int64_t effectiveLimitBits() const;
    std::int64_t effectiveFrameRate() const;
    bool wantedSharpText() const;
    // Sharp text as the user asks for it (the menus, the settings): the setting stored, and "--chroma444"
    // no longer counts once it is asked off.
    void chooseSharpText(bool on);
    // Whether the user wants sharp text at all (the setting, or "--chroma444" until asked off).
    bool sharpTextWished() const { return setup_.settings->values().sharpText || sharpTextSwitch_; }
    bool favourSharpWanted() const;
    bool cursorInVideoForHost() const;
    std::int64_t sentFrameRate() const { return sentFrameRate_; }
    // The frame rate this computer's decoder keeps up with for the present stream (the decoder watch sets and
    // clears it); the effective frame rate never goes above it.
    const std::optional<std::int64_t>& decodeCap() const { return decodeCap_; }
    void setDecodeCap(std::optional<std::int64_t> cap);
    // Told when a choice of frame rate (true) or colour, or a connect (false), lets go of the decoder's cap.
    std::function<void(bool frameRateChosen)> decodeCapCleared;
    const std::optional<Viewport>& lastSentViewport() const { return lastSentViewport_; }

    // The menus' data-saver switch; switching it off also ends a data saver taken for this session.
    void setDataSaver(bool on);
    bool lowDataMode() const { return lowDataMode_; }
    void setLowDataMode(bool on);
    bool sessionDataSaver() const { return sessionDataSaver_; }
    void setSessionDataSaver(bool on);
    void stopSavingDataForSession() { setSessionDataSaver(false); }

    void setWindowSize(double width, double height);
    // Window changes come in bursts while the user drags: only the size it settles on is sent.
    void viewportChanged(bool immediately);
    void sendFrameRate();
    void sendQuality();
    // The window's picture was hidden or shown (minimised, on another desktop): a picture nobody sees is
    // paused at the host, unless it plays in the floating window.
    void pictureVisible(bool visible);

    // A session is made: what its hello asks for counts as asked.
    void sessionStarting();
    void helloSent(const Viewport& viewport) { lastSentViewport_ = viewport; }
    // The session is connected: what changed while it connected goes out.
    void sessionConnected();

    void settingChanged(Settings::Key key) override;

private:
    StreamQuality(Setup setup, const StreamedSession& connection, Observers changed,
                  const ModelSwitches& switches);
    void log(std::string_view line) const { setup_.log(line); }
    double screenScale() const;
    bool hostHas(Capabilities capability) const;
    void sendToHost(const ClientOptions& options);
    void sendViewportNow();
    void clearDecodeCap(bool frameRateChosen);
    void applyHotCorners();

    Setup setup_;
    const StreamedSession& connection_;
    Observers changed_;
    std::optional<std::pair<std::int64_t, std::int64_t>> fixedViewport_;
    std::optional<std::int64_t> testFPS_;
    std::optional<std::int64_t> testLimit_;
    bool dataSaverSwitch_ = false;
    bool sharpTextSwitch_ = false;
    bool favourSharpSwitch_ = false;

    double windowWidth_ = 1280;
    double windowHeight_ = 800;
    bool lowDataMode_ = false;
    bool sessionDataSaver_ = false;
    std::optional<Viewport> lastSentViewport_;
    platform::TimerHandle viewportDebounce_;
    std::int64_t sentFrameRate_ = 0;
    std::optional<std::int64_t> decodeCap_;
    std::int64_t sentLimitBits_ = 0;
    bool sentFavourSharp_ = false;
    bool sentSharpText_ = false;
    std::optional<bool> sentHotCorners_;
};

} // namespace quorvane::client
