#pragma once

// The host's installed apps in the viewer: whether the host offers them, the list it last sent with the
// search text, the icons asked for in batches as rows come into view (kept in memory and in the user's
// cache folder), opening an app, and the all-apps sheet's flag. Plain C++ on the main queue.

#include "Client/Core/HostReplies.hpp"
#include "Client/Core/Observers.hpp"
#include "Client/Core/SessionFeatureLink.hpp"
#include "Platform/Bytes.hpp"
#include "Platform/Dispatch.hpp"
#include "QuorvaneKit/Protocol/AppList.hpp"

#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace quorvane {
class ClientSession;
}

namespace quorvane::client {

class Connection;
class Notices;
class PinStore;

class RemoteApps : public HostReplies, public std::enable_shared_from_this<RemoteApps> {
public:
    static constexpr double flushSeconds = 0.1;
    static constexpr std::size_t idsPerRequest = 24;
    static constexpr double answerSeconds = 10;
    // More than any desktop lists: the rest of a longer list is not shown.
    static constexpr std::size_t mostApps = 5000;
    // A bigger icon, or one whose header declares more pixels a side (hosts send 128), is no icon of the
    // host's: it is not kept, and never decoded.
    static constexpr std::size_t mostIconBytes = 1 << 20;
    static constexpr std::uint32_t mostIconSide = 512;
    // Icons held in memory, by count and by their bytes (the first kept goes first; it is read back from the
    // folder when shown again), and the folder's bounds: past either, its files written longest ago are
    // removed.
    static constexpr std::size_t mostIconsHeld = 200;
    static constexpr std::size_t mostIconBytesHeld = 16 << 20;
    static constexpr std::size_t mostIconFiles = 400;
    static constexpr std::uintmax_t mostIconFolderBytes = 32ull << 20;

    // The live session as the app list needs it; linkTo() reads the model's connection.
    // Offered while the session's host lists apps to this device.
    struct Link : SessionFeatureLink {
        // The session's host; none without a session.
        std::function<std::optional<std::string>()> hostName{};
        // Send to the session's host; dropped without a session.
        std::function<void(const AppListRequest&)> ask{};
        std::function<void(const AppOpen&)> open{};
        std::function<bool()> hostLocked{};
        // Tells when what the host says of itself (its lock among it) may have changed.
        std::function<Observers::Subscription(std::function<void()>)> observeHost{};
        // The key id of the session's saved host (what its pins are kept under); none without one.
        std::function<std::optional<std::string>()> hostKeyID{};
        // Whether the session's host has an app list at all (whatever this device may do there); none
        // until the session is connected.
        std::function<std::optional<bool>()> listsApps{};
    };
    static Link linkTo(std::shared_ptr<Connection> connection);

    struct Setup {
        std::shared_ptr<platform::DispatchQueue> main;
        Link link;
        std::shared_ptr<Notices> notices;
        // Where icons are kept between runs; empty: in memory only.
        std::filesystem::path iconFolder;
        std::function<void(std::string_view)> log;
        // Pins of the session's host; null: nothing can be pinned.
        std::shared_ptr<PinStore> pins{};
        // Where the icon folder is written and trimmed; none: in place.
        std::shared_ptr<platform::DispatchQueue> disk{};
    };
    static std::shared_ptr<RemoteApps> make(Setup setup);
    // The folder in the user's cache folder.
    static std::filesystem::path defaultIconFolder();
    // An icon key's file name: the key percent-encoded but for letters, digits and ".-@_", then ".png".
    static std::string iconFileName(std::string_view key);

    [[nodiscard]] Observers::Subscription observe(std::function<void()> observer) {
        return changed_.subscribe(std::move(observer));
    }

    // The session's host lists its apps and lets this device control it.
    bool hostHasAppList() const;

    // The sheet.
    bool shown() const { return shown_; }
    void showAppList();
    void hideAppList();

    // The list as last received; none until the host answered since the last reset.
    const std::optional<std::vector<InstalledApp>>& apps() const { return apps_; }
    const std::string& host() const { return host_; }
    const std::string& query() const { return query_; }
    void setQuery(std::string query);
    // The apps that fit the search; without a search the pinned ones come first, in the order pinned.
    std::vector<InstalledApp> matches() const;
    // Pins of the session's host, among the apps listed.
    bool canPin() const;
    bool pinned(const InstalledApp& app) const;
    std::set<std::string> pinnedIDs() const;
    void setPinned(const InstalledApp& app, bool on);
    // The host did not answer within answerSeconds of the last ask.
    bool noAnswer() const { return noAnswer_; }
    std::uint64_t iconsArrived() const { return iconsArrived_; }
    bool hostLocked() const;

    // Asks the host for its list (a new host forgets the old one's).
    void open(const std::string& hostName);
    // How many times the host was asked for its list in this run.
    std::uint64_t listsAsked() const { return listsAsked_; }
    void askAgain();
    void reset();
    // A row came into view: its icon is asked for with the others of the next tenth of a second.
    void rowAppeared(const InstalledApp& app);
    void fetchIcon(const InstalledApp& app);
    void openApp(const InstalledApp& app);
    // Told after the host was asked to open an app (the model drops a pending open, then tells what was set
    // before it).
    std::function<void()> opened;
    // Told of each reply once it is taken in (a pending open from a link waits for the list).
    std::function<void(const AppListReply&)> replyTaken;

    // An icon's PNG, from memory or the cache folder; none when not held.
    std::optional<Bytes> icon(const std::string& key);
    // Keeps a PNG the host sent (the Dock's icons share this cache); anything else is dropped.
    void keepIcon(const Bytes& png, const std::string& key);
    // Keeps the icon folder within its bounds; done at start and as icons are written, on the disk queue.
    void trimIconFolder();
    // The keys of the icons held: those in the cache folder and those in memory (the same ones while the
    // folder can be written).
    std::vector<std::string> iconKeysHeld() const;
    // The bytes of the icons held in memory.
    std::size_t iconBytesHeld() const { return iconBytesHeld_; }

    // From the session.
    void appListReceived(const AppListReply& reply) override;

private:
    explicit RemoteApps(Setup setup);
    void send(const AppListRequest& request) const;
    void flush();
    void sessionMayHaveChanged();
    void noteListsApps();
    void notify() { changed_.notify(); }
    void log(std::string_view line) const;
    void onDisk(std::function<void()> work) const;
    static void trimFolder(const std::filesystem::path& folder,
                           const std::function<void(std::string_view)>& log);
    // An icon the host sent is kept only when it is the icon of an app of the list: one the list can show.
    bool listed(const std::string& key) const;
    void hold(const std::string& key, Bytes png);

    Setup s_;
    Observers changed_;
    Observers::Subscription connectionWatch_;
    Observers::Subscription pinsWatch_;
    // The lock as last told: the empty list's words follow it.
    Observers::Subscription hostWatch_;
    bool lockTold_ = false;
    const void* lastSession_ = nullptr;
    const void* notedSession_ = nullptr;
    bool shown_ = false;
    std::optional<std::vector<InstalledApp>> apps_;
    std::string host_;
    std::string query_;
    bool noAnswer_ = false;
    platform::TimerHandle answerWait_;
    std::uint64_t iconsArrived_ = 0;
    std::uint64_t listsAsked_ = 0;
    std::set<std::string> asked_;
    std::vector<std::string> wanted_;
    bool flushing_ = false;
    std::map<std::string, Bytes> icons_;
    std::deque<std::string> iconOrder_;
    std::size_t iconBytesHeld_ = 0;
    // The keys whose icons the folder holds, as far as this run knows.
    std::set<std::string> inFolder_;
    std::size_t writtenSinceTrim_ = 0;
    std::uint64_t unaskedIcons_ = 0;
};

} // namespace quorvane::client
