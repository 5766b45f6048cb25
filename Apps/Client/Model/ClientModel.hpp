#pragma once

#include "Client/Core/HostRoutes.hpp"
#include "Client/Core/ModelSwitches.hpp"
#include "Client/Core/Observers.hpp"
#include "Client/Features/Apps/AppsFeature.hpp"
#include "Platform/Dispatch.hpp"
#include "QuorvaneKit/Pairing/SavedHost.hpp"

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvane {
class CardChoicesStore;
class ChannelConnector;
} // namespace quorvane

namespace quorvane::shared {
class InstallOffer;
}

namespace quorvane::platform {
class Defaults;
class Fetcher;
class KeyVault;
class Pasteboard;
} // namespace quorvane::platform

namespace quorvane::client {

class ClipboardSharing;
class Connection;
class DeviceKeys;
class Entry;
class FileTransfers;
class DecoderWatch;
class LinkWatch;
class Notices;
class OwnerCheck;
class OwnerGate;
class Pairing;
class RemoteApps;
class PendingApps;
class WindowBarState;
class RemoteDock;
class HostMenus;
class PinStore;
class SavedHosts;
class Settings;
class StatusProbes;
class Terminals;
class Updates;
struct ViewerSession;

// The viewer's model is a set of parts, each with its own observers: the core's (Client/Core: the saved
// hosts, the connection with the stream's quality, the settings, the notices) and the session's features
// (Client/Features: status and pairing, the clipboard, files, the terminal, the host's apps and Dock, the
// window bar and menus), each feature joined inside itself. This makes them, joins features to each other
// where one step spans several, and runs the command line's automation; the views hold the parts they show.
// Plain C++: every part runs on the main queue it is given and reads time only from that queue's clock, so
// tests drive it on a manual queue.
class ClientModel : public std::enable_shared_from_this<ClientModel> {
public:
    // The clipboard watcher's queues: its state, and its reads of the clipboard.
    struct ClipboardQueues {
        std::shared_ptr<platform::DispatchQueue> state;
        std::shared_ptr<platform::DispatchQueue> reader;
    };

    // What the model is built on; the app passes the real services, tests fakes.
    struct Environment {
        // The switches of this run, read once by the program.
        ModelSwitches switches;
        std::shared_ptr<platform::DispatchQueue> main;
        // The standard domain, and the domain of the saved hosts (a scratch suite in scratch mode; the
        // standard domain when none is given).
        std::shared_ptr<platform::Defaults> standard;
        std::shared_ptr<platform::Defaults> store;
        std::shared_ptr<const platform::KeyVault> vault;
        // Makes the session for one attempt (nothing started yet).
        std::function<ViewerSession(const std::string& host)> makeSession;
        std::shared_ptr<OwnerCheck> ownerCheck;
        std::function<void(std::string_view)> log;
        std::string clientName = "Linux";
        // The system's sleep inhibitor while a session runs; none: nothing is held.
        std::function<void(bool)> keepAwake;
        // Whether the sessions' decoder decodes 4:4:4 pictures; none: as this computer's 4:4:4 probe says.
        std::function<bool()> decodesFullColour;
        // Follows this machine's sleep: calls its argument, on any thread, with true as the machine is about
        // to sleep and false once it woke, for as long as the returned token is held; none: sleep and wake
        // are not heard.
        std::function<std::shared_ptr<void>(std::function<void(bool sleeping)>)> watchSleep;
        // Where the model's own dials (pairing, status probes) run and what they connect with.
        std::shared_ptr<platform::DispatchQueue> work;
        // Where terminal links dial and run their connections.
        std::shared_ptr<platform::DispatchQueue> terminal;
        std::shared_ptr<const ChannelConnector> connector;
        // The main screen's pixels per point and its highest refresh rate; none: 2.0 and 60.
        std::function<double()> screenScale;
        std::function<double()> screenMaxFrameRate;
        // This computer's clipboard, asked for at the first session that shares it; none, or none given: the
        // clipboard is not shared. The queues are the watcher's.
        std::function<std::shared_ptr<platform::Pasteboard>()> pasteboard;
        ClipboardQueues clipboardQueues;
        // Whether a Tailscale interface is up (words failures and advice); none: never. Whether Tailscale is
        // installed here: only then is it advised; none: it is not (unless up).
        std::function<bool()> tailscaleUp;
        std::function<bool()> tailscaleInstalled;
        // The file worker's queue ("app.quorvane.client.files"); none: `work`.
        std::shared_ptr<platform::DispatchQueue> files;
        // The files connection's queue ("app.quorvane.client.files.channel"); none: the file worker's.
        std::shared_ptr<platform::DispatchQueue> filesChannel;
        // Where the host's app icons are kept between runs; empty: in memory only.
        std::filesystem::path iconFolder;
        // Where the host's window pictures are decoded; none: on `main`.
        std::shared_ptr<platform::DispatchQueue> pictures;
        // Where the icon folder is written; none: on `main`.
        std::shared_ptr<platform::DispatchQueue> icons;
        // The update check: the web fetcher and the queue it waits on (none: the feed is read on `main`, and
        // the web is not reached), the wall clock and the short local time (none: the system's).
        std::shared_ptr<platform::Fetcher> fetcher;
        std::shared_ptr<platform::DispatchQueue> updates;
        std::function<std::chrono::system_clock::time_point()> wallClock;
        std::function<std::string(std::chrono::system_clock::time_point)> shortTime;
        // The offer to install this program for the user (its line is on the home screen); none: no offer.
        std::shared_ptr<shared::InstallOffer> install;

        // What a staged demonstration plays in place of real hosts, set by whoever stages the run; a user's
        // run has none of it.
        struct StandIns {
            // Hosts that stand in for the saved ones: nothing stored is read.
            std::optional<std::vector<SavedHost>> hosts;
            // The staged demonstration ("--stage"): no session dials, and the window switches screens
            // without motion.
            bool stagedHost = false;
        };
        StandIns standIns;
        // Plays its part beside the model once the parts are made, before start-up; the model holds what it
        // returns for its life.
        std::function<std::shared_ptr<void>(ClientModel&)> besideModel;
    };

    static std::shared_ptr<ClientModel> make(Environment environment);
    static bool scratchMode(const ModelSwitches& switches);
    ~ClientModel();

    // The parts.
    const std::shared_ptr<SavedHosts>& savedHosts() const { return savedHosts_; }
    const std::shared_ptr<Pairing>& pairing() const { return pairing_; }
    const std::shared_ptr<StatusProbes>& probes() const { return probes_; }
    const std::shared_ptr<FileTransfers>& files() const { return files_; }
    const std::shared_ptr<Connection>& connection() const { return connection_; }
    const std::shared_ptr<ClipboardSharing>& clipboard() const { return clipboard_; }
    const std::shared_ptr<LinkWatch>& linkWatch() const { return link_; }
    const std::shared_ptr<DecoderWatch>& decoderWatch() const { return decoder_; }
    const std::shared_ptr<Settings>& settings() const { return settings_; }
    const std::shared_ptr<Notices>& notices() const { return notices_; }
    const std::shared_ptr<DeviceKeys>& keys() const { return keys_; }
    const std::shared_ptr<OwnerGate>& ownerGate() const { return owner_; }
    const std::shared_ptr<Terminals>& terminals() const { return terminals_; }
    const std::shared_ptr<RemoteApps>& remoteApps() const { return apps_.list; }
    const std::shared_ptr<PendingApps>& pendingApps() const { return apps_.pending; }
    const std::shared_ptr<WindowBarState>& windowBar() const { return windowBar_; }
    const std::shared_ptr<RemoteDock>& dock() const { return apps_.dock; }
    const std::shared_ptr<HostMenus>& hostMenus() const { return hostMenus_; }
    // The update check and what it last said.
    const std::shared_ptr<Updates>& updates() const { return updates_; }
    const std::shared_ptr<shared::InstallOffer>& install() const { return env_.install; }
    // The pinned apps of every host ("appPins" in the model's store).
    const std::shared_ptr<PinStore>& pins() const { return apps_.pins; }
    // What each paired computer is asked for at the start of a session ("cardChoices", in the store domain).
    const std::shared_ptr<CardChoicesStore>& cardChoices() const { return cardChoices_; }
    Entry& entry() const { return *entry_; }
    const ModelSwitches& switches() const { return env_.switches; }
    const Environment::StandIns& standIns() const { return env_.standIns; }
    const std::shared_ptr<platform::DispatchQueue>& mainQueue() const { return env_.main; }
    // The model's log (the environment's, or the process log).
    void log(std::string_view line) const;

    // Forgetting a saved host also ends its session and its status probe.
    void forget(const SavedHost& host);

    // Automation: the root view was shown (also called 1.5 s after start with "--connect").
    void viewAppeared();
    // Asked to end the program (automation) with this status.
    std::function<void(int)> quit;
    // Runs the viewer's input self-test (the app sets it).
    std::function<void()> runInputTest;
    // Minimises the viewer's windows, for "--minimize" (the window's wiring sets it).
    std::function<void()> minimizeWindows;
    // Runs the quick action with this id or name, for "--run-action" (the controller wiring sets it).
    std::function<void(const std::string&)> runAction;
    // Automation values from the command line.
    const std::optional<std::string>& autoHost() const { return autoHost_; }
    const std::optional<double>& autoSeconds() const { return autoSeconds_; }
    const std::optional<std::string>& autoPair() const { return autoPair_; }

private:
    explicit ClientModel(Environment environment);
    // The steps of making the parts, in the order they depend on each other.
    void makeStores();
    void makePairing();
    void makeConnection();
    void makeSessionWatches();
    void makeProbes();
    void makeFilesAndTerminals();
    void makeApps();
    void makeWindowParts();
    void makeEntry();
    void makeUpdates();
    std::function<void(std::string_view)> logger();
    void startUp();
    platform::TimerHandle after(double seconds, std::function<void(ClientModel&)> work);
    void scheduleStartAutomation();
    void pairThenQuit(const std::string& code);
    void pairNearbyThenQuit(const std::string& address);
    void resizeStep(std::size_t step);
    void exitWith(int status);
    void watchSleep();

    Environment env_;
    bool scratch_ = false;
    std::shared_ptr<Notices> notices_;
    std::shared_ptr<Settings> settings_;
    std::shared_ptr<DeviceKeys> keys_;
    std::shared_ptr<OwnerGate> owner_;
    std::shared_ptr<SavedHosts> savedHosts_;
    // The one way every part dials a host, "--address" in it.
    std::shared_ptr<const HostRoutes> routes_;
    std::shared_ptr<Pairing> pairing_;
    std::shared_ptr<Connection> connection_;
    std::shared_ptr<ClipboardSharing> clipboard_;
    std::shared_ptr<DecoderWatch> decoder_;
    std::shared_ptr<LinkWatch> link_;
    std::shared_ptr<StatusProbes> probes_;
    std::shared_ptr<FileTransfers> files_;
    std::shared_ptr<Terminals> terminals_;
    AppsFeature apps_;
    std::shared_ptr<WindowBarState> windowBar_;
    std::shared_ptr<HostMenus> hostMenus_;
    std::shared_ptr<Updates> updates_;
    std::shared_ptr<CardChoicesStore> cardChoices_;
    std::unique_ptr<Entry> entry_;

    std::optional<std::string> autoHost_;
    std::optional<double> autoSeconds_;
    std::optional<std::string> autoPair_;
    bool appeared_ = false;
    platform::TimerHandle pairNearbyWatch_;
    std::shared_ptr<void> sleepWatch_;
    std::shared_ptr<void> beside_;
};

} // namespace quorvane::client
