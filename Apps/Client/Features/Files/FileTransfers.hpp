#pragma once

// The model's half of file transfer: which host files go to, the way to reach a host by name, and what a
// finished batch leaves for the screens (a notice, the failed and the fetched files). Main queue only.

#include "Client/Core/HostRoutes.hpp"
#include "Client/Core/Observers.hpp"
#include "Client/Features/Files/FileBrowserState.hpp"
#include "Client/Features/Files/FileSendQueue.hpp"

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quorvane::platform {
class Pasteboard;
}

namespace quorvane::client {

class Connection;
class DeviceKeys;
class Notices;
class Pairing;
class SavedHosts;

class FileTransfers : public std::enable_shared_from_this<FileTransfers> {
public:
    // The card of fetched files goes by itself after this long; the file list keeps them.
    static constexpr double fetchedShownSeconds = 20;
    static constexpr std::string_view pairFirst = "Pair with a computer first; then files can be sent to it.";

    struct Setup {
        std::shared_ptr<platform::DispatchQueue> main;
        // The file worker's own queue, and its connection's.
        std::shared_ptr<platform::DispatchQueue> queue;
        std::shared_ptr<platform::DispatchQueue> channelQueue;
        std::shared_ptr<const ChannelConnector> connector;
        std::shared_ptr<SavedHosts> savedHosts;
        std::shared_ptr<Pairing> pairing;
        std::shared_ptr<Connection> connection;
        std::shared_ptr<DeviceKeys> keys;
        std::shared_ptr<Notices> notices;
        std::string clientName;
        bool scratch = false;
        std::function<void(std::string_view)> log;
        // How every dial reaches a host ("--address" overrides it); the model's one.
        std::shared_ptr<const HostRoutes> routes = std::make_shared<const HostRoutes>();
    };
    static std::shared_ptr<FileTransfers> make(Setup setup);

    [[nodiscard]] Observers::Subscription observe(std::function<void()> observer) {
        return changed_.subscribe(std::move(observer));
    }

    const std::shared_ptr<FileSendQueue>& queue() const { return queue_; }
    const std::shared_ptr<FileBrowserState>& browser() const { return browser_; }

    // The host's file browser: opened on the session's host, shown while `browsingFiles`.
    void openFileBrowser();
    bool browsingFiles() const { return browsingFiles_; }
    void setBrowsingFiles(bool shown);
    // The list of files sent and fetched.
    bool showFileList() const { return showFileList_; }
    void setShowFileList(bool shown);

    // How many batches of files have ended in this run.
    std::int64_t batchesEnded() const { return batchesEnded_; }
    // The rows the File List window shows while it is open, top to bottom (set by the window that shows it).
    std::function<std::vector<std::string>()> shownFileList;

    // The folder of this user's own copies of files to send (0700, made afresh when it is not ours).
    static std::filesystem::path outbox();
    // A fresh place in the outbox for a copy called `name`; nothing when the outbox cannot be made.
    static std::optional<std::filesystem::path> outboxPlace(const std::string& name);
    static void emptyOutbox();

    // Sends the files to `host`, else to the viewed host, else to the only paired one; with several paired
    // and none chosen they wait for the user's choice in `filesToPlace`.
    void sendFiles(const std::vector<std::filesystem::path>& files, bool temporary,
                   const std::optional<std::string>& host = std::nullopt,
                   FileSendQueue::Watcher done = nullptr);
    // The user's answer to "which computer?": the waiting files go to `host`; with none they are dropped (the
    // copies this app made are deleted).
    void placeFiles(const std::optional<std::string>& host);
    // A file another app (or the command line) handed to the viewer: sent without naming a host.
    void handedOver(const std::filesystem::path& file);
    // "Send Files Copied in the File Manager": the files a file manager put on the clipboard (a URI list of
    // this machine's files) go as if handed over; anything else on the clipboard only earns a notice.
    void sendCopiedFiles(platform::Pasteboard* pasteboard);
    static constexpr const char* nothingCopied =
        "No files are copied on this computer. Select them in the file manager and copy them (Ctrl+C).";

    const std::optional<std::vector<std::filesystem::path>>& filesToPlace() const { return filesToPlace_; }
    // What ended batches leave for the screens' cards, until the user closes them.
    const std::vector<FileRecord>& failedFiles() const { return failedFiles_; }
    void closeFailed();
    const std::vector<std::filesystem::path>& fetched() const { return fetched_; }
    void closeFetched();
    const std::string& fetchedFrom() const { return fetchedFrom_; }
    // When the last batch's files arrived ("10:52").
    const std::string& fetchedAt() const { return fetchedAt_; }
    // The files of the last batch sent that arrived, to whom and when; none once closed or gone by itself.
    struct Sent {
        int count = 0;
        std::string host;
        std::string at;
        bool operator==(const Sent&) const = default;
    };
    const std::optional<Sent>& sent() const { return sent_; }
    void closeSent();

    // The history file of this run's mode.
    static std::filesystem::path historyFile(bool scratch);

private:
    explicit FileTransfers(Setup setup);
    void start();
    std::optional<FileLine> lineTo(const std::string& host) const;
    void batchDone(int sent, const std::vector<std::filesystem::path>& fetched,
                   const std::vector<FileRecord>& failed, const std::string& host);

    Setup setup_;
    Observers changed_;
    std::shared_ptr<FileSendQueue> queue_;
    std::shared_ptr<FileBrowserState> browser_;
    bool browsingFiles_ = false;
    bool showFileList_ = false;
    std::int64_t batchesEnded_ = 0;
    std::optional<std::vector<std::filesystem::path>> filesToPlace_;
    std::vector<FileRecord> failedFiles_;
    std::vector<std::filesystem::path> fetched_;
    platform::TimerHandle fetchedShown_;
    std::string fetchedFrom_;
    std::string fetchedAt_;
    std::optional<Sent> sent_;
    platform::TimerHandle sentShown_;
};

} // namespace quorvane::client
