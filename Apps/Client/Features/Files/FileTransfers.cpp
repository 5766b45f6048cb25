/*
 * Decides which computer files go to, hands them to the send queue, and keeps what finished
 * batches leave for the screens until it is closed or times out. start() builds the worker, the
 * queue on top of it and the folder browser, with callbacks that reach back through weak pointers.
 * Files enter by sendFiles, directly or through handedOver and sendCopiedFiles; with several
 * paired computers they wait for placeFiles. The queue calls lineTo for routes and keys, and
 * batchDone when a batch ends. State is set before changed_.notify(), because observers read it
 * through the getters.
 */
#include "Client/Features/Files/FileTransfers.hpp"

#include "Client/Core/Connection.hpp"
#include "Client/Core/DeviceKeys.hpp"
#include "Client/Core/LinkText.hpp"
#include "Client/Core/ModelTime.hpp"
#include "Client/Core/Notices.hpp"
#include "Client/Core/SavedHosts.hpp"
#include "Client/Features/Status/Pairing.hpp"
#include "Platform/Pasteboard.hpp"
#include "Platform/Paths.hpp"
#include "QuorvaneKit/Base/TimeOfDay.hpp"
#include "QuorvaneKit/Files/FileNames.hpp"
#include "QuorvaneKit/Protocol/Kinds.hpp"
#include "QuorvaneKit/Session/ClientSession.hpp"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quorvane::client {

// Both modes share the folder and differ in the file name, so a scratch run does not read or write
// the normal history.
std::filesystem::path FileTransfers::historyFile(bool scratch) {
    return platform::Paths::applicationSupport() / "app.quorvane.client" /
           (scratch ? "file-history-scratch.json" : "file-history.json");
}

// Two steps, because weak_from_this() yields nothing until a shared_ptr owns the object: start()
// could not make its callbacks from inside the constructor.
std::shared_ptr<FileTransfers> FileTransfers::make(Setup setup) {
    auto made = std::shared_ptr<FileTransfers>(new FileTransfers(std::move(setup)));
    made->start();
    return made;
}

FileTransfers::FileTransfers(Setup setup) : setup_(std::move(setup)), changed_(setup_.main) {}

void FileTransfers::start() {
    FileWorker::Setup worker;
    worker.queue = setup_.queue;
    worker.channelQueue = setup_.channelQueue;
    worker.connector = setup_.connector;
    worker.log = setup_.log;
    FileSendQueue::Setup queue;
    queue.main = setup_.main;
    queue.worker = FileWorker::make(std::move(worker));
    queue.historyFile = historyFile(setup_.scratch);
    queue.downloads = platform::Paths::downloads() / std::string(FileTransfer::folderName);
    queue.outbox = outbox();
    queue.log = setup_.log;
    queue_ = FileSendQueue::make(std::move(queue));
    // The callbacks stored in queue_ and browser_ hold this weakly. This object owns both of them,
    // so a strong pointer would form a cycle and none of the three would ever be freed.
    std::weak_ptr<FileTransfers> weak = weak_from_this();
    queue_->line = [weak](const std::string& host) -> std::optional<FileLine> {
        auto self = weak.lock();
        return self ? self->lineTo(host) : std::nullopt;
    };
    browser_ = FileBrowserState::make(setup_.main, setup_.log);
    browser_->queue = queue_;
    browser_->show = [weak](bool shown) {
        if (auto self = weak.lock()) self->setBrowsingFiles(shown);
    };
    browser_->isShown = [weak] {
        auto self = weak.lock();
        return self && self->browsingFiles_;
    };
    // Copies left in the outbox by an earlier run go here, during start(), so a copy meant for
    // this run may be placed only after make() has returned.
    emptyOutbox();
    queue_->onBatchDone = [weak](int sent, const std::vector<std::filesystem::path>& fetched,
                                 const std::vector<FileRecord>& failed, const std::string& host) {
        if (auto self = weak.lock()) self->batchDone(sent, fetched, failed, host);
    };
}

// Looks the host up by name at the moment of the call, so the line carries the present addresses
// and keys. The result is empty when no paired host has that name or this device has no key. If
// two paired hosts shared a name, the first would be taken.
std::optional<FileLine> FileTransfers::lineTo(const std::string& host) const {
    const auto& paired = setup_.savedHosts->paired();
    const auto saved =
        std::find_if(paired.begin(), paired.end(), [&](const SavedHost& h) { return h.name == host; });
    if (saved == paired.end()) return std::nullopt;
    const auto key = setup_.keys->deviceKey();
    if (!key) return std::nullopt;
    // A host seen nearby is matched by its id, not its name. Without a match the routes are built
    // from the saved addresses and port alone.
    const auto& found = setup_.pairing->foundHosts();
    const auto near = found.find(saved->id());
    FileLine line{(*setup_.routes)(near == found.end() ? std::nullopt : std::optional(near->second),
                                   saved->addresses, saved->port),
                  *key, saved->key, setup_.clientName};
    return line;
}

void FileTransfers::sendFiles(const std::vector<std::filesystem::path>& files, bool temporary,
                              const std::optional<std::string>& host, FileSendQueue::Watcher done) {
    if (files.empty()) return;
    std::optional<std::string> target = host;
    if (!target)
        if (const auto& session = setup_.connection->session()) target = session->hostName();
    const auto& paired = setup_.savedHosts->paired();
    if (!target && paired.size() == 1) target = paired.front().name;
    // A second call while files already wait adds to the same list: 2 files waiting and 3 more
    // make 5, all placed by one answer. The temporary flag is not stored with them, so placeFiles
    // works it out again for each file.
    if (!target && paired.size() >= 2) {
        if (!filesToPlace_) filesToPlace_.emplace();
        filesToPlace_->insert(filesToPlace_->end(), files.begin(), files.end());
        changed_.notify();
        return;
    }
    // This point is reached only with nothing paired, since one paired host has become the target
    // and two or more have returned above. Temporary copies are deleted here because no queue
    // entry will take charge of them.
    if (!target) {
        setup_.notices->setMessage(std::string(pairFirst));
        if (temporary)
            for (const auto& file : files) {
                std::error_code ignored;
                std::filesystem::remove(file, ignored);
            }
        return;
    }
    queue_->add(files, *target, temporary, std::move(done));
}

void FileTransfers::placeFiles(const std::optional<std::string>& host) {
    if (!filesToPlace_) return;
    // The list is taken out and reset before the notification, so observers already see that
    // nothing waits and the question can go away.
    const auto files = std::move(*filesToPlace_);
    filesToPlace_.reset();
    changed_.notify();
    // Files are added one by one because each needs its own temporary flag: the waiting list may
    // mix the user's own files with copies made by this app. Without a host only the copies are
    // deleted, and the user's files stay untouched.
    for (const auto& file : files) {
        const bool ours = queue_->isOurCopy(file);
        if (host) {
            queue_->add({file}, *host, ours);
        } else if (ours) {
            std::error_code ignored;
            std::filesystem::remove(file, ignored);
        }
    }
}

// A single entry that is not a local file makes the whole clipboard count as "no files", so a
// mixed selection is never sent in part. A null pasteboard or one without a URI list ends in the
// same notice.
void FileTransfers::sendCopiedFiles(platform::Pasteboard* pasteboard) {
    std::vector<std::filesystem::path> files;
    bool onlyFiles = true;
    if (const auto list = pasteboard ? pasteboard->data("text/uri-list") : std::nullopt) {
        std::string text(list->begin(), list->end());
        std::size_t at = 0;
        while (at < text.size()) {
            auto end = text.find('\n', at);
            if (end == std::string::npos) end = text.size();
            auto line = text.substr(at, end - at);
            at = end + 1;
            if (!line.empty() && line.back() == '\r') line.pop_back();
            if (line.empty() || line.front() == '#') continue;
            if (const auto file = links::localFile(line))
                files.push_back(*file);
            else
                onlyFiles = false;
        }
    }
    if (files.empty() || !onlyFiles) {
        setup_.notices->showNotice(nothingCopied, 2.5);
        return;
    }
    sendFiles(files, false);
}

void FileTransfers::handedOver(const std::filesystem::path& file) {
    if (setup_.log)
        setup_.log(fmt::format("files: \"{}\" handed over by another app", file.filename().string()));
    // The file counts as temporary only if the queue recognises it as one of this app's copies;
    // otherwise it is handled as the user's own.
    sendFiles({file}, queue_->isOurCopy(file));
}

// Failures pile up over batches until closed, while the sent and fetched cards show the latest
// batch that had any. With 2 failures on show, a batch of 3 sent and 1 failed leaves 3 failures
// and a sent card saying 3.
void FileTransfers::batchDone(int sent, const std::vector<std::filesystem::path>& fetched,
                              const std::vector<FileRecord>& failed, const std::string& host) {
    if (sent == 1)
        setup_.notices->showNotice("Sent to " + host + ": it is in Downloads, in the Quorvane folder");
    else if (sent > 1)
        setup_.notices->showNotice(std::to_string(sent) + " files sent to " + host +
                                   ": in Downloads, in the Quorvane folder");
    failedFiles_.insert(failedFiles_.end(), failed.begin(), failed.end());
    // The notice goes in seconds; the card says what arrived, when and where until it is closed or goes
    // by itself, as the fetched files' card does.
    if (sent > 0) {
        sent_ = Sent{sent, host, timeOfDay(std::chrono::system_clock::now())};
        // The old timer must go first, or it would close the new card before its full time is up.
        sentShown_.cancel();
        sentShown_ = after<FileTransfers>(*setup_.main, fetchedShownSeconds, shared_from_this(),
                                          [](FileTransfers& self) { self.closeSent(); });
    }
    if (!fetched.empty()) {
        fetched_ = fetched;
        fetchedFrom_ = host;
        fetchedAt_ = timeOfDay(std::chrono::system_clock::now());
        fetchedShown_.cancel();
        fetchedShown_ = after<FileTransfers>(*setup_.main, fetchedShownSeconds, shared_from_this(),
                                             [](FileTransfers& self) { self.closeFetched(); });
    }
    ++batchesEnded_;
    changed_.notify();
}

} // namespace quorvane::client

namespace quorvane::client {

// Does nothing without a session. The browser is started on the session's host before it is shown,
// so observers told of the change find it already set up.
void FileTransfers::openFileBrowser() {
    const auto& session = setup_.connection->session();
    if (!session) return;
    browser_->start(session->hostName(), HostKind::word(session->hostKind()), session->hostCapabilities());
    setBrowsingFiles(true);
}

// The browser's own show callback lands here too; a call that changes nothing stays silent.
void FileTransfers::setBrowsingFiles(bool shown) {
    if (browsingFiles_ == shown) return;
    browsingFiles_ = shown;
    changed_.notify();
}

void FileTransfers::closeFailed() {
    if (failedFiles_.empty()) return;
    failedFiles_.clear();
    changed_.notify();
}

// Called by the timer and by the user alike. The timer is cancelled even when no card is left, so
// it cannot fire later on the card of another batch.
void FileTransfers::closeSent() {
    sentShown_.cancel();
    if (!sent_) return;
    sent_.reset();
    changed_.notify();
}

void FileTransfers::closeFetched() {
    fetchedShown_.cancel();
    if (fetched_.empty()) return;
    fetched_.clear();
    changed_.notify();
}

void FileTransfers::setShowFileList(bool shown) {
    if (showFileList_ == shown) return;
    showFileList_ = shown;
    changed_.notify();
}

// The user id in the name gives each user of a shared temporary folder a separate outbox. The path
// is worked out once per run.
std::filesystem::path FileTransfers::outbox() {
    static const std::filesystem::path folder =
        platform::Paths::temporary() / ("quorvane-outgoing-" + std::to_string(::getuid()));
    return folder;
}

std::optional<std::filesystem::path> FileTransfers::outboxPlace(const std::string& name) {
    const auto folder = outbox();
    std::error_code ignored;
    std::filesystem::create_directories(folder.parent_path(), ignored);
    // lstat does not follow links, so a symbolic link in the folder's place fails the directory
    // test. The mask 0077 picks the group and other bits: 0700 leaves 0 and passes, 0755 leaves
    // 055 and is turned down.
    struct stat info {};
    // Only a folder of our own that nobody else can enter holds copies: anything else there is not ours.
    if (::lstat(folder.c_str(), &info) == 0 &&
        (!S_ISDIR(info.st_mode) || info.st_uid != ::getuid() || (info.st_mode & 0077) != 0))
        return std::nullopt;
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return std::nullopt;
    // Each copy gets a folder of its own under a new ID, so two copies of "a.txt" can both keep
    // that name. Unlike the outbox itself, this folder must not exist yet.
    const auto place = folder / FileRecord::newID();
    if (::mkdir(place.c_str(), 0700) != 0) return std::nullopt;
    return place / FileNames::safe(name);
}

void FileTransfers::emptyOutbox() {
    const auto folder = outbox();
    struct stat info {};
    // Removes only a real directory owned by this user; a missing outbox, a link or another user's
    // folder is left as it is. Its mode is not looked at, unlike in outboxPlace.
    if (::lstat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != ::getuid()) return;
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
}

} // namespace quorvane::client
