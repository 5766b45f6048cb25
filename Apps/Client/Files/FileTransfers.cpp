/*
 * Decides which paired host outgoing files go to, hands them to a send queue, and records what
 * comes back. With several paired hosts and no host to assume, the files wait here until
 * placeFiles() names one. The queue reaches back through two hooks: one turns a host name into
 * routes and keys, the other reports a finished batch. Changes to the waiting, failed and fetched
 * files are announced through changed_, while the wording for the user goes through the notices.
 */
#include "Client/Files/FileTransfers.hpp"

#include "Client/Model/Connection.hpp"
#include "Client/Model/DeviceKeys.hpp"
#include "Client/Model/Notices.hpp"
#include "Client/Model/Pairing.hpp"
#include "Client/Model/SavedHosts.hpp"
#include "Platform/Paths.hpp"
#include "QuorvaneKit/Session/ClientSession.hpp"

namespace quorvane::client {

std::filesystem::path FileTransfers::historyFile(bool scratch) {
    return platform::Paths::applicationSupport() / "app.quorvane.client" /
           (scratch ? "file-history-scratch.json" : "file-history.json");
}

// start() is a separate step because it calls weak_from_this(), which gives an empty pointer until
// a shared_ptr owns the object. In the constructor both hooks would capture nothing and do
// nothing.
std::shared_ptr<FileTransfers> FileTransfers::make(Setup setup) {
    auto made = std::shared_ptr<FileTransfers>(new FileTransfers(std::move(setup)));
    made->start();
    return made;
}

FileTransfers::FileTransfers(Setup setup) : setup_(std::move(setup)), changed_(setup_.main) {}

void FileTransfers::start() {
    FileWorker::Setup worker;
    worker.queue = setup_.queue;
    worker.connector = setup_.connector;
    worker.log = setup_.log;
    FileSendQueue::Setup queue;
    queue.main = setup_.main;
    queue.worker = FileWorker::make(std::move(worker));
    queue.historyFile = historyFile(setup_.scratch);
    queue.downloads = platform::Paths::downloads() / std::string(FileTransfer::folderName);
    queue.log = setup_.log;
    queue_ = FileSendQueue::make(std::move(queue));
    // This object owns the queue and the queue holds these hooks, so a strong capture would be a
    // cycle that keeps both alive. Once the object is gone, the first hook answers with no line
    // and the second does nothing.
    std::weak_ptr<FileTransfers> weak = weak_from_this();
    queue_->line = [weak](const std::string& host) -> std::optional<FileLine> {
        auto self = weak.lock();
        return self ? self->lineTo(host) : std::nullopt;
    };
    queue_->onBatchDone = [weak](int sent, const std::vector<std::filesystem::path>& fetched,
                                 const std::vector<FileRecord>& failed, const std::string& host) {
        if (auto self = weak.lock()) self->batchDone(sent, fetched, failed, host);
    };
}

// Matches by name, and the first saved host of that name wins. Discovery results are looked up by
// the host's id instead, and merely add a nearby route: a host not found nearby still gets its
// saved addresses. Without a saved host or a device key there is no line.
std::optional<FileLine> FileTransfers::lineTo(const std::string& host) const {
    const auto& paired = setup_.savedHosts->paired();
    const auto saved =
        std::find_if(paired.begin(), paired.end(), [&](const SavedHost& h) { return h.name == host; });
    if (saved == paired.end()) return std::nullopt;
    const auto key = setup_.keys->deviceKey();
    if (!key) return std::nullopt;
    const auto& found = setup_.pairing->foundHosts();
    const auto near = found.find(saved->id());
    std::optional<FoundHost> nearby;
    std::vector<std::string> addresses = saved->addresses;
    if (near != found.end()) nearby = near->second;
    // A forced address replaces both the nearby find and the saved addresses, so no other route
    // can be tried. The port and the host's key still come from the saved entry.
    if (setup_.onlyAddress) {
        nearby.reset();
        addresses = {*setup_.onlyAddress};
    }
    FileLine line{Dialer::routes(nearby, addresses, saved->port, LinkJudge::system()), *key, saved->key,
                  setup_.clientName};
    return line;
}

// The target is the first of these that exists: the given host, the host of the current session,
// the sole paired host. With two or more paired and none of the first two, the files are parked
// and observers told; with none paired, the user is asked to pair first.
void FileTransfers::sendFiles(const std::vector<std::filesystem::path>& files, bool temporary,
                              const std::optional<std::string>& host, FileSendQueue::Watcher done) {
    if (files.empty()) return;
    std::optional<std::string> target = host;
    if (!target)
        if (const auto& session = setup_.connection->session()) target = session->hostName();
    const auto& paired = setup_.savedHosts->paired();
    if (!target && paired.size() == 1) target = paired.front().name;
    if (!target && paired.size() >= 2) {
        if (!filesToPlace_) filesToPlace_.emplace();
        // Appended, not assigned, so a second request before the choice adds to the first: 2 files
        // waiting and 3 more make 5.
        filesToPlace_->insert(filesToPlace_->end(), files.begin(), files.end());
        changed_.notify();
        return;
    }
    if (!target) {
        setup_.notices->setMessage(std::string(pairFirst));
        // These files never reach the queue, so temporary ones are removed here. The error_code
        // overload keeps a failed removal from throwing.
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
    // The list is moved out and the optional reset before observers run, so they see nothing
    // waiting. The reset is needed because a moved-from optional still holds a value. With no host
    // the waiting files are simply dropped from the list.
    const auto files = std::move(*filesToPlace_);
    filesToPlace_.reset();
    changed_.notify();
    if (host)
        for (const auto& file : files)
            queue_->add({file}, *host, false);
}

void FileTransfers::batchDone(int sent, const std::vector<std::filesystem::path>& fetched,
                              const std::vector<FileRecord>& failed, const std::string& host) {
    if (sent == 1)
        setup_.notices->showNotice("Sent to " + host + ": it is in Downloads, in the Quorvane folder");
    else if (sent > 1)
        setup_.notices->showNotice(std::to_string(sent) + " files sent to " + host +
                                   ": in Downloads, in the Quorvane folder");
    // Failures pile up across batches, whereas the fetched files are replaced, and just by a batch
    // that fetched something; a batch of sends leaves the earlier result and its host in place.
    failedFiles_.insert(failedFiles_.end(), failed.begin(), failed.end());
    if (!fetched.empty()) {
        fetched_ = fetched;
        fetchedFrom_ = host;
    }
    changed_.notify();
}

} // namespace quorvane::client
