#pragma once

// The host's sound capture for one session. The whole sound is the default output's monitor. The sound of
// chosen apps is taken off the output it played on: their streams move to an output of the session's own,
// whose monitor is recorded, and that output is looped back to the output the person at this computer hears,
// so they still hear those apps. Streams the chosen apps start later follow. Chosen apps that play nothing
// give silence, never the rest of the desktop. Every move is recorded ("appSoundRoutes") before it is made,
// so the next start puts things back after a crash.

#include "Platform/Audio/SoundCapture.hpp"
#include "Platform/Audio/SoundRoutes.hpp"
#include "Platform/Defaults.hpp"

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace quorvane::host {

class AppSoundCapture final : public platform::SoundCapture,
                              public std::enable_shared_from_this<AppSoundCapture> {
public:
    static constexpr const char* recordKey = "appSoundRoutes";
    // Outputs of ours are named this and a number.
    static constexpr const char* outputPrefix = "quorvane_apps_";

    struct Parts {
        std::shared_ptr<platform::SoundRecorder> recorder;
        // Asked the first time apps are chosen; null when there is no sound server.
        std::function<std::shared_ptr<platform::SoundRoutes>()> connectRoutes;
        // The host's standard defaults; null keeps no record.
        std::shared_ptr<platform::Defaults> record;
        std::function<void(const std::string&)> log;
    };

    static std::shared_ptr<AppSoundCapture> make(Parts parts);
    ~AppSoundCapture() override;

    Outcome start(const std::set<std::int32_t>& processes, Handlers handlers) override;
    Outcome follow(const std::set<std::int32_t>& processes) override;
    void stop() override;

    // The name of this capture's own output (made only once apps are chosen).
    const std::string& outputName() const { return output_; }

    // At start: puts back what an earlier run left moved (streams to their outputs, our outputs and loops
    // gone) and forgets the record. False when nothing was left.
    static bool putBackLeftovers(platform::SoundRoutes& routes, platform::Defaults& record);
    static bool hasLeftovers(const platform::Defaults& record);
    // The log line for whose sound is captured when `chosen` were asked for and `names` play.
    static std::string logLine(const std::set<std::int32_t>& chosen, const std::vector<std::string>& names);

private:
    explicit AppSoundCapture(Parts parts);
    // With the lock held.
    Outcome narrow(const std::set<std::int32_t>& processes);
    std::vector<std::string> place();
    void putBack();
    void streamStarted(std::uint32_t stream);
    void remember(std::uint32_t stream, const std::optional<std::string>& from);
    std::optional<std::string> originOf(std::uint32_t stream, const std::string& output) const;

    Parts parts_;
    const std::string output_;
    std::mutex lock_;
    std::shared_ptr<platform::SoundRoutes> routes_;
    // Our output's monitor while apps are chosen.
    std::optional<std::string> source_;
    std::set<std::int32_t> chosen_;
    // Streams we moved, and the output each came from.
    std::map<std::uint32_t, std::string> moved_;
    std::vector<std::string> names_;
    bool stopped_ = false;
};

} // namespace quorvane::host
