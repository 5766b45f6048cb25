#pragma once

#include "Client/Core/ClientSettings.hpp"
#include "Client/Core/Observers.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quorvane::client {

// The viewer's stored choices: each setter keeps its value in the standard domain at once, and the choices
// kept per host (frame rate, sharp text, sound, pointer speed, scale, bitrate limit, favouring sharpness)
// also under the name of the host of the session. Setting a value it already has does nothing, except for the
// few switches that are stored again whatever they were. Main queue only.
class Settings {
public:
    enum class Key {
        pointerSpeed,
        reverseScroll,
        showStats,
        sendTrackpadGestures,
        pointerAlwaysRelative,
        holdToDrag,
        keepScreenAwake,
        cursorInVideo,
        soundOn,
        soundVolume,
        hotCorners,
        clipboardAuto,
        holdBackSecrets,
        frameRate,
        sharpText,
        dataSaver,
        scalePercent,
        bitrateLimit,
        favourSharp,
    };

    // Told at once of every stored change (the connection and the stream's quality, which pass it on to a
    // session).
    class Follower {
    public:
        virtual ~Follower() = default;
        virtual void settingChanged(Key key) = 0;
    };

    Settings(std::shared_ptr<platform::Defaults> standard, std::shared_ptr<platform::DispatchQueue> main);

    [[nodiscard]] Observers::Subscription observe(std::function<void()> observer) {
        return changed_.subscribe(std::move(observer));
    }
    void addFollower(std::weak_ptr<Follower> follower) { followers_.push_back(std::move(follower)); }

    const ClientSettings& values() const { return values_; }
    std::int64_t scalePercent() const { return scalePercent_; }
    std::int64_t bitrateLimit() const { return bitrateLimit_; }
    bool favourSharp() const { return favourSharp_; }

    // The host whose choices are remembered from now on (the session's); none between sessions.
    void setSessionHost(std::optional<std::string> host) { sessionHost_ = std::move(host); }
    // Takes the choices kept for `host`, or the defaults where it has none (at the start of a connect).
    void applyHost(const std::string& host);

    void setPointerSpeed(double speed);
    void setReverseScroll(bool on);
    void setShowStats(bool on);
    void setSendTrackpadGestures(bool on);
    void setPointerAlwaysRelative(bool on);
    // One of the fixed hold-to-drag choices; another value counts as the normal one.
    void setHoldToDrag(double seconds);
    void setKeepScreenAwake(bool on);
    void setCursorInVideo(bool on);
    void setSoundOn(bool on);
    // Held between silent and full.
    void setSoundVolume(double volume);
    void setHotCorners(bool on);
    void setClipboardAuto(bool on);
    void setHoldBackSecrets(bool on);
    void setFrameRate(std::int64_t rate);
    void setSharpText(bool on);
    // Sharp text for every computer: the default, and no computer's own choice left to differ from it.
    bool defaultSharpText() const;
    void setDefaultSharpText(bool on);
    void setDataSaver(bool on);
    void setScalePercent(std::int64_t percent);
    void setBitrateLimit(std::int64_t mbps);
    void setFavourSharp(bool on);

    // What every computer starts a session with when it has no value of its own: "defaultFrameRate", else
    // "frameRate", else 60; "defaultScalePercent", else 100. Setting one forgets the computers' own values.
    std::int64_t defaultFrameRate() const;
    std::int64_t defaultScalePercent() const;
    void setDefaultFrameRate(std::int64_t rate);
    void setDefaultScalePercent(std::int64_t percent);

private:
    template <class Value> void store(const char* key, Value value);
    template <class Value> void rememberForHost(const char* key, Value value);
    void changed(Key key);

    std::shared_ptr<platform::Defaults> standard_;
    HostSettings hostSettings_;
    Observers changed_;
    std::vector<std::weak_ptr<Follower>> followers_;
    ClientSettings values_;
    std::int64_t scalePercent_ = 100;
    std::int64_t bitrateLimit_ = 0;
    bool favourSharp_ = false;
    std::optional<std::string> sessionHost_;
};

} // namespace quorvane::client
