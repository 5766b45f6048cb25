#pragma once

#include <cstdint>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <vector>

namespace quorvane::platform {
class Defaults;
}

namespace quorvane::client {

// The viewer's settings kept between runs, as read from the standard defaults domain at start. Each reading
// falls back to its default without a word for a missing or ill-typed value.
struct ClientSettings {
    std::vector<std::string> hosts;
    bool showStats = true;
    double pointerSpeed = 1;
    bool reverseScroll = false;
    bool keepScreenAwake = true;
    bool holdBackSecrets = false;
    std::int64_t frameRate = 60;
    bool sharpText = false;
    bool dataSaver = false;
    bool cursorInVideo = false;
    bool soundOn = true;
    bool hotCorners = false;
    double soundVolume = 1;
    bool clipboardAuto = true;
    std::string pointerMode = "trackpad";
    bool sendTrackpadGestures = true;
    bool pointerAlwaysRelative = false;
    // How long a finger rests on a touch screen before it drags ("holdToDrag", one of the fixed choices).
    double holdToDrag = 0.4;

    static ClientSettings read(const platform::Defaults& defaults);
};

// Typed readings of one stored value: the value only when it has the type asked for.
namespace stored {
std::optional<bool> boolean(const std::optional<nlohmann::json>& value);
std::optional<double> number(const std::optional<nlohmann::json>& value);
std::optional<std::int64_t> whole(const std::optional<nlohmann::json>& value);
std::optional<std::string> text(const std::optional<nlohmann::json>& value);
} // namespace stored

// Per-host settings: "hostSettings" (host name → setting key → value) and "scalePercent" (host name →
// percent), both in the standard domain. Another shape counts as empty and is replaced on the next write.
class HostSettings {
public:
    static constexpr const char* key = "hostSettings";
    static constexpr const char* scaleKey = "scalePercent";

    explicit HostSettings(std::shared_ptr<platform::Defaults> defaults) : defaults_(std::move(defaults)) {}

    void remember(const std::string& host, const std::string& setting, nlohmann::json value);
    std::optional<nlohmann::json> setting(const std::string& host, const std::string& setting) const;
    std::optional<std::int64_t> scalePercent(const std::string& host) const;
    void rememberScale(const std::string& host, std::int64_t percent);
    // A new default for every computer: each host's own value of `setting` goes (its other entries and
    // the host itself stay), and the dictionary is written back even when nothing was removed.
    void forgetEveryHost(const std::string& setting);
    // Every host's scale goes.
    void forgetScales();

private:
    nlohmann::json dictionary(const char* name) const;
    std::shared_ptr<platform::Defaults> defaults_;
};

} // namespace quorvane::client
