#pragma once

#include "QuorvaneKit/Input/ControllerMapping.hpp"

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace quorvane::platform {
class Defaults;
}

namespace quorvane::client {

class SavedHosts;

// How a game controller plays on each host: as a pad the host presents to its games, or as keys and mouse
// through the host's mapping. Kept in the standard defaults per host; nothing is cached, so every read sees
// the last write. Main queue only.
class ControllerChoices {
public:
    enum class PlayAs { controller, keys };

    static constexpr const char* mappingsKey = "controllerMappings";
    static constexpr const char* playAsKey = "controllerPlayAs";

    ControllerChoices(std::shared_ptr<platform::Defaults> defaults,
                      std::shared_ptr<const SavedHosts> savedHosts);

    // A paired host's choices follow its key; any other name is kept under "name:" and the name.
    std::string hostKey(const std::string& hostName) const;

    ControllerMapping mapping(const std::string& host) const;
    void setMapping(const ControllerMapping& mapping, const std::string& host);
    PlayAs playAs(const std::string& host) const;
    void setPlayAs(PlayAs choice, const std::string& host);
    // Whether controllers play as pads now, given whether the session's host takes them and its name.
    bool asPad(bool hostTakesController, const std::optional<std::string>& sessionHost) const;

    // Told after a stored change, with the host it was for (the wiring hands it to the controller reader and
    // the views).
    std::function<void(const std::string& host)> mappingStored;
    std::function<void(const std::string& host, PlayAs choice)> playAsStored;

private:
    std::shared_ptr<platform::Defaults> defaults_;
    std::shared_ptr<const SavedHosts> savedHosts_;
};

} // namespace quorvane::client
