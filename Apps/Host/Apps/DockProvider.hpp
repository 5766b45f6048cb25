#pragma once

// The host's Dock for remote devices: the desktop's running apps (the window manager's client list, each
// window matched to its desktop entry by its class name, its program or its command line), most recently
// in front first, then the apps kept in the Dock; lists to the sessions that ask, pushed again shortly after
// something changes while they watch, with only the icons each session lacks; and opening, quitting
// (the app's windows asked to close) and force-quitting (SIGKILL of its processes, only those of this
// host's own user). One for the host, shared by the sessions; everything runs on the app catalog's queue.

#include "Host/Apps/AppCatalog.hpp"
#include "Platform/Dispatch.hpp"
#include "Platform/Windows/HostWindows.hpp"
#include "Platform/Workspace/DesktopApps.hpp"
#include "QuorvaneKit/Protocol/DockMessages.hpp"

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quorvane::host {

class DockProvider : public std::enable_shared_from_this<DockProvider> {
public:
    // While a session watches, the windows are looked at this often; a change is pushed `settle` after the
    // last one seen, so a burst of launches makes one list.
    static constexpr auto lookEvery = std::chrono::milliseconds(250);
    static constexpr auto settle = std::chrono::milliseconds(300);
    static constexpr auto quitCheck = std::chrono::seconds(3);
    // The "dock" defaults' key of the kept apps.
    static constexpr const char* keptKey = "persistent-apps";

    // An app kept in the Dock: its identifier (the desktop-file id without ".desktop") and, when the entry
    // names one that exists, its desktop entry file.
    struct Kept {
        std::string id;
        std::optional<std::string> entry;
        bool operator==(const Kept&) const = default;
    };
    // Reads the kept apps from the "dock" defaults' value, the same shape a Dock's own preferences have:
    // a list of {"tile-data": {"bundle-identifier": id, "file-data": {"_CFURLString": file URL or path}}}.
    // Items without an identifier are skipped; a file that does not exist is dropped from its item.
    static std::vector<Kept> keptFrom(const std::optional<nlohmann::json>& value);

    // What the provider reads and does on this desktop; `desktop()` is the real one.
    struct Source {
        std::function<std::optional<std::vector<platform::HostWindow>>()> windows;
        // The program a process runs (/proc/<pid>/exe) and its arguments (/proc/<pid>/cmdline).
        std::function<std::optional<std::string>(std::int32_t pid)> program;
        std::function<std::vector<std::string>(std::int32_t pid)> commandLine;
        // A program named by an entry's command, as a path (looked up in PATH, links resolved).
        std::function<std::optional<std::string>(const std::string& name)> resolve;
        std::function<bool(std::uint32_t window)> activate;
        std::function<bool(std::uint32_t window)> close;
        // SIGKILL, refused for a process of another user.
        std::function<bool(std::int32_t pid)> kill;
        std::function<std::vector<Kept>()> kept;
        // An entry file read as an app; none when it is no app.
        std::function<std::optional<platform::DesktopApp>(const std::string& entry, const std::string& id)>
            readEntry;

        static Source desktop(std::shared_ptr<platform::HostWindows> windows);
    };

    struct Parts {
        std::shared_ptr<AppCatalog> catalog;
        Source source;
        std::function<void(const std::string&)> log;
        // This process: its windows are never listed.
        std::int32_t ownPid = 0;
    };
    static std::shared_ptr<DockProvider> make(Parts parts);

    // A session's feed: `send` delivers a list, `allowed` says whether the device may still see the Dock
    // (a feed that may not is dropped).
    using Session = const void*;
    struct Feed {
        std::function<void(DockList)> send;
        std::function<bool()> allowed;
    };

    // Each hops to the queue. A request records or replaces the session's feed and, when it watches, sends a
    // list at once; `perform` does the act and hands back its log line.
    void request(DockRequest request, Session session, Feed feed);
    void perform(DockAction action, Session session, std::function<void(std::string)> done);
    void remove(Session session);

    // An app by an id of the list this host made or, failing that, by its Dock identifier, with its windows
    // now, front to back; none when it is neither. Waits for the catalog's queue; never call it from there.
    struct AppWindows {
        std::string name;
        std::vector<std::uint32_t> windows;
    };
    std::optional<AppWindows> windowsOf(const std::string& id);

    // Which of `apps` a window belongs to, by the rules in order: the entry's StartupWMClass is the window's
    // class; the entry's program is the process's program (with several, the one whose arguments the
    // process was given); the class is the entry's id, its last dotted part, or its program's name (case
    // folded). `program` and `commandLine` are of the window's process (none or empty when unknown).
    static std::optional<std::size_t> match(const platform::HostWindow& window,
                                            const std::vector<platform::DesktopApp>& apps,
                                            const std::vector<std::optional<std::string>>& programs,
                                            const std::optional<std::string>& program,
                                            const std::vector<std::string>& commandLine);

private:
    explicit DockProvider(Parts parts);

    // One app with windows, as one look found it.
    struct Running {
        platform::DesktopApp app;
        std::vector<std::uint32_t> windows; // front to back
        std::vector<std::int32_t> windowPids;
        std::vector<std::int32_t> pids; // each once, 0 for windows that name none
        bool front = false;
    };
    struct Look {
        std::vector<Running> running; // in the windows' stacking order
        std::optional<std::string> front;
    };
    struct FeedState {
        DockIconBook book;
        Feed feed;
    };

    Look look();
    void remember(const Look& seen);
    static std::string summary(const Look& seen);
    void watchTick();
    void schedulePush();
    void pushToWatchers();
    void push(Session session, std::optional<std::string> note);
    std::vector<DockApp> list(const Look& seen, std::map<std::string, platform::DesktopApp>& entries);
    std::vector<platform::DesktopApp> keptApps(const std::vector<platform::DesktopApp>& catalog);
    std::string act(const DockAction& action, Session session);
    void updateTimer();
    void log(const std::string& line) const;

    Parts p_;
    std::shared_ptr<platform::DispatchQueue> q_;
    std::vector<std::string> recency_;
    std::map<Session, FeedState> feeds_;
    platform::TimerHandle pending_;
    platform::TimerHandle ticking_;
    // What the last look saw, to tell a change: the running ids in order with the front one.
    std::optional<std::string> lastSeen_;
    // Entries' programs as paths, by the name their command gives.
    std::map<std::string, std::optional<std::string>> resolved_;
};

} // namespace quorvane::host
