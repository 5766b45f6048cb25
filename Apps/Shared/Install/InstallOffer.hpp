#pragma once

// The offer to install a program that runs from its build folder for this user, in ~/.local: made once per
// version when the rules of InstallPlace say so, shown by the host in its panel and by the viewer on its home
// screen. Accepted, it installs both programs there, points start at login, the desktop entries and the
// quorvane:// handler at the installed programs, and says where. Declined ("Not Now", "Keep Using This One"),
// it is not made again for this version. Plain C++ on the main queue; every outside effect is a service.

#include "Platform/Defaults.hpp"
#include "Platform/Dispatch.hpp"
#include "QuorvaneKit/Updates/InstallPlace.hpp"

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quorvane::shared {

class InstallOffer : public std::enable_shared_from_this<InstallOffer> {
public:
    // What the offer is made from, read once at start.
    struct Facts {
        // "Quorvane" or "Quorvane Host": the words name the program that asks.
        std::string appName;
        std::filesystem::path program;
        std::filesystem::path home;
        std::string version;
        std::string build;
        bool releasedBuild = false;
        bool startedAtLogin = false;
        // The program has a start-at-login switch of its own (the host); the viewer does not.
        bool canStartAtLogin = false;
        bool hasTestArguments = false;
        // The folder this program was built in, when it is still there to install from.
        std::optional<std::filesystem::path> buildFolder;
    };
    // A copy of this program already installed where the desktop finds it first.
    struct Installed {
        std::filesystem::path prefix;
        std::filesystem::path program;
        // Its build number, "?" when it cannot be read.
        std::string build;
    };
    struct Services {
        std::shared_ptr<platform::DispatchQueue> main;
        std::shared_ptr<platform::Defaults> store;
        std::function<std::optional<Installed>()> installed;
        // Process ids of this user's processes running that program file.
        std::function<std::vector<int>(const std::filesystem::path&)> running;
        std::function<void(const std::vector<int>&)> askToQuit;
        // Installs both programs from the build folder into the prefix; calls back on the main queue with
        // nothing, or what went wrong.
        std::function<void(const std::filesystem::path& buildFolder, const std::filesystem::path& prefix,
                           std::function<void(std::optional<std::string>)>)>
            install;
        // After an install: start at login, the desktop entries and the link handler name the programs there.
        // True when a start-at-login entry is on and now starts the copy under `prefix`.
        std::function<bool(const std::filesystem::path& prefix)> retarget;
        // Starts that program once this process has ended; false when it could not be started.
        std::function<bool(const std::filesystem::path&)> startInstead;
        // Ends this program through its own quit.
        std::function<void()> quit;
        std::function<void(const std::string&)> log;
    };

    enum class Stage { none, offered, newer, installing, installed, failed };
    // What the notice shows.
    struct Shown {
        Stage stage = Stage::none;
        std::string title;
        std::string text;
        // The answers, the first one the default ("Install" and "Not Now", or "Open That One" and "Keep Using
        // This One"); none while installing, and only "OK" once it is over.
        std::vector<std::string> answers;
    };

    static constexpr const char* declinedKey = "installDeclinedVersion";

    static std::shared_ptr<InstallOffer> make(Facts facts, Services services);
    // Decides once whether to offer (and logs why not).
    void start();
    const Shown& shown() const { return shown_; }
    // The answer by its position in `shown().answers`.
    void answer(std::size_t index);
    // Told of every change of what is shown; and, once installed, of the prefix (after the services'
    // retarget), so the views' own entries name the programs there.
    std::function<void()> onChange;
    std::function<void(const std::filesystem::path& prefix)> onInstalled;

    // Where the offer installs for this user: the home's .local.
    std::filesystem::path destination() const { return facts_.home / ".local"; }

private:
    InstallOffer(Facts facts, Services services) : facts_(std::move(facts)), services_(std::move(services)) {}
    void log(const std::string& line) const;
    void show(Shown shown);
    void decline(const std::string& why);
    void install();
    void waitForQuit(int checksLeft);
    std::string shortPath(const std::filesystem::path& path) const;

    Facts facts_;
    Services services_;
    Shown shown_;
    InstallPlace::Action action_ = InstallPlace::Action::nothing;
    std::optional<Installed> existing_;
    std::vector<int> runningOlder_;
};

} // namespace quorvane::shared
