/*
 * Runs sends and fetches in order through the worker and keeps the history of how they ended.
 * add() and get() append items, next() picks what may start, and the worker's callbacks come back
 * to the main queue as progressOf(), handedOver() and finish(). An item leaves the queue through
 * finish(), which settles the totals, runs the watcher, writes the record and calls next() again.
 * settling_ keeps that circle from nesting. Listings and searches go past the items: they are
 * handed straight to the worker and their answers are cut to length before the main queue sees
 * them.
 */
#include "Client/Features/Files/FileSendQueue.hpp"

#include "Platform/AtomicFile.hpp"
#include "QuorvaneKit/Base/FileLog.hpp"

#include <fmt/format.h>
#include <fstream>
#include <sys/stat.h>

namespace quorvane::client {

namespace {

std::optional<Bytes> readWhole(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

} // namespace

std::shared_ptr<FileSendQueue> FileSendQueue::make(Setup setup) {
    return std::shared_ptr<FileSendQueue>(new FileSendQueue(std::move(setup)));
}

FileSendQueue::FileSendQueue(Setup setup) : setup_(std::move(setup)), changed_(setup_.main) {
    // A history that cannot be opened or decoded counts as an empty one.
    if (const auto bytes = readWhole(setup_.historyFile))
        history_ = FileRecord::decodeList(*bytes).value_or(std::vector<FileRecord>{});
}

FileSendQueue::~FileSendQueue() {
    // The delayed save holds only a weak pointer and would find no queue, so a write still owed is
    // made here.
    if (unsaved_) save();
}

void FileSendQueue::log(const std::string& line) const {
    if (setup_.log)
        setup_.log(line);
    else
        qlog(line);
}

FileSendQueue::Item* FileSendQueue::find(std::uint32_t id) {
    for (auto& item : items_)
        if (item.id == id) return &item;
    return nullptr;
}

// Wraps a worker callback so that it runs on the main queue, and only while the queue lives.
template <class Fn> auto FileSendQueue::onMain(Fn fn) {
    std::weak_ptr<FileSendQueue> weak = weak_from_this();
    auto main = setup_.main;
    // The arguments are copied into the posted call, since the worker's references may be gone
    // when the main queue gets to it. The callback receives the live queue as its first argument,
    // so it need not capture a pointer to it.
    return [weak, main, fn = std::move(fn)](auto&&... args) {
        main->async([weak, fn, args...]() mutable {
            if (auto self = weak.lock()) fn(*self, args...);
        });
    };
}

void FileSendQueue::add(const std::vector<std::filesystem::path>& files, const std::string& host,
                        bool temporary, Watcher done) {
    std::vector<std::uint32_t> folders;
    for (const auto& file : files) {
        Item item;
        item.id = nextID_++;
        item.name = file.filename().string();
        item.host = host;
        struct stat info {};
        // Only a regular file brings a size. A path that cannot be looked up is still queued with
        // size 0, and its send decides the outcome.
        const bool known = ::stat(file.c_str(), &info) == 0;
        item.size = known && S_ISREG(info.st_mode) ? std::uint64_t(info.st_size) : 0;
        if (done) watchers_[item.id] = done;
        if (known && S_ISDIR(info.st_mode))
            folders.push_back(item.id);
        else
            sources_[item.id] = Source{file, temporary};
        itemsSize_ += item.size;
        items_.push_back(std::move(item));
    }
    log("files: " + std::to_string(files.size()) + " queued for " + host);
    // finish() calls next() for each refused folder. With settling_ set, that call only leaves a
    // mark, and the one next() below starts transfers after the folders have their records.
    settling_ = true;
    for (const auto id : folders)
        finish(id, FileSendOperation::Failed{"Folders cannot be sent yet."}, std::nullopt);
    settling_ = false;
    changed_.notify();
    next();
}

void FileSendQueue::get(const std::vector<FileEntry>& entries, const std::string& host) {
    for (const auto& entry : entries) {
        if (entry.folder || !entry.gettable) continue;
        Item item;
        item.id = nextID_++;
        item.name = entry.name;
        item.size = entry.size.value_or(0);
        item.host = host;
        item.remotePath = entry.path;
        itemsSize_ += item.size;
        items_.push_back(std::move(item));
    }
    log("files: " + std::to_string(entries.size()) + " to fetch from " + host);
    changed_.notify();
    next();
}

// Cuts a listing to mostShown entries and says so after any note it already had. Were the limit
// 100, a listing of 110 would gain "10 of the 110 items are not shown."
std::shared_ptr<const FileListing> FileSendQueue::bounded(FileListing listing) {
    const std::size_t all = listing.entries.size();
    if (all > mostShown) {
        listing.entries.resize(mostShown);
        listing.entries.shrink_to_fit();
        const std::string left = fmt::format("{} of the {} items are not shown.", all - mostShown, all);
        listing.note = listing.note ? *listing.note + " " + left : left;
    }
    return std::make_shared<const FileListing>(std::move(listing));
}

FileWorker::Reply FileSendQueue::shownOnMain(Listed reply) {
    // Cut where the answer arrives, on the worker's queue: the main queue is handed only what it shows.
    std::weak_ptr<FileSendQueue> weak = weak_from_this();
    return [weak, main = setup_.main, reply = std::move(reply)](const FileListing& listing) {
        auto shown = bounded(listing);
        main->async([weak, reply, shown = std::move(shown)] {
            if (weak.lock()) reply(shown);
        });
    };
}

// Without a way to reach the host the reply runs at once, before list() returns; otherwise it
// comes later on the main queue. A caller must be ready for both, as FileBrowserState::load() is
// by taking its number and clearing its listing first.
void FileSendQueue::list(const std::string& path, const std::string& host, FileWorker::Waiting waiting,
                         Listed reply) {
    const auto reach = line ? line(host) : std::nullopt;
    if (!reach) {
        FileListing none;
        none.path = path;
        none.note = "This device is not paired with " + host + ".";
        return reply(bounded(std::move(none)));
    }
    setup_.worker->list(path, host, *reach, onMain([waiting](FileSendQueue&, const std::string& text) {
                            if (waiting) waiting(text);
                        }),
                        shownOnMain(std::move(reply)));
}

void FileSendQueue::search(const std::string& query, const std::string& host, FileWorker::Waiting waiting,
                           Listed reply) {
    const auto reach = line ? line(host) : std::nullopt;
    if (!reach) {
        FileListing none;
        none.note = "This device is not paired with " + host + ".";
        return reply(bounded(std::move(none)));
    }
    setup_.worker->search(query, host, *reach, onMain([waiting](FileSendQueue&, const std::string& text) {
                              if (waiting) waiting(text);
                          }),
                          shownOnMain(std::move(reply)));
}

// Starts at most one transfer per call. handedOver(), finish() and the retry timer call it again,
// which is how further items get their turn.
void FileSendQueue::next() {
    // Settling an item runs next() again; a loop here keeps a long run of items that end at once flat.
    if (settling_) {
        nextAgain_ = true;
        return;
    }
    settling_ = true;
    do {
        nextAgain_ = false;
        // A fetch runs alone; sends to one host overlap only once the bytes of those before are on their way.
        const Item* last = nullptr;
        // sendsAwaitingAnswers caps how many transfers are open at once. A running fetch blocks
        // everything, and so does a send of at least FileTransfer::window bytes that is not yet
        // handed over; a smaller one does not.
        bool wait = running_.size() >= sendsAwaitingAnswers;
        for (const auto id : running_)
            if (const Item* running = find(id)) {
                if (running->remotePath || !(running->handedOver || running->size < FileTransfer::window))
                    wait = true;
                last = running;
            }
        if (wait) break;
        const auto now = setup_.main->now();
        // The first waiting item that is due wins, so one held back by a locked host lets later
        // items pass.
        Item* due = nullptr;
        for (auto& item : items_)
            if (item.state == Item::State::waiting && (!item.notBefore || *item.notBefore <= now)) {
                due = &item;
                break;
            }
        // A fetch, or a send to another host, has to wait until nothing runs. Later items are not
        // tried in its place, which keeps the order.
        if (due && last && (due->remotePath || due->host != last->host)) break;
        if (due) {
            const std::uint32_t id = due->id;
            const auto reach = line ? line(due->host) : std::nullopt;
            if (!reach) {
                finish(id, FileSendOperation::Failed{"This device is not paired with " + due->host + "."},
                       std::nullopt);
                // finish() has called next(), which set nextAgain_, so continue reaches the loop
                // condition and goes round once more.
                continue;
            }
            if (due->remotePath) {
                due->state = Item::State::sending;
                running_.push_back(id);
                setup_.worker->get(
                    id, *due->remotePath, due->host, *reach, setup_.downloads,
                    onMain([id](FileSendQueue& q, std::uint64_t bytes) { q.progressOf(id, bytes); }),
                    onMain(
                        [id](FileSendQueue& q, const FileWorker::Outcome& o,
                             std::optional<std::filesystem::path> at) { q.finish(id, o, std::move(at)); }));
                break;
            }
            const auto source = sources_.find(id);
            if (source == sources_.end()) {
                finish(id, FileSendOperation::Failed{"The file is no longer there."}, std::nullopt);
                continue;
            }
            due->state = Item::State::sending;
            running_.push_back(id);
            setup_.worker->send(
                id, source->second.file, due->name, due->host, *reach,
                onMain([id](FileSendQueue& q, std::uint64_t bytes) { q.progressOf(id, bytes); }),
                onMain(
                    [id](FileSendQueue& q, const FileWorker::Outcome& o) { q.finish(id, o, std::nullopt); }),
                onMain([id](FileSendQueue& q) { q.handedOver(id); }));
            // The next one starts when this one's bytes are on their way.
            break;
        }
        // Nothing is due now. If an item waits for its time, one timer wakes next() for the
        // earliest of them, after no less than 0.2 seconds: with 0.05 seconds left it still waits
        // 0.2.
        std::optional<platform::Duration> earliest;
        for (const auto& item : items_)
            if (item.state == Item::State::waiting && item.notBefore &&
                (!earliest || *item.notBefore < *earliest))
                earliest = item.notBefore;
        if (earliest) {
            if (retryPending_) break;
            retryPending_ = true;
            const auto wait = std::max(platform::seconds(0.2), *earliest - now);
            std::weak_ptr<FileSendQueue> weak = weak_from_this();
            setup_.main->asyncAfter(wait, [weak] {
                if (auto self = weak.lock()) {
                    self->retryPending_ = false;
                    self->next();
                }
            });
            break;
        }
        if (!items_.empty()) break;
        if (!running_.empty()) break;
        // The queue has run empty, so the batch is reported. A batch in which everything was
        // stopped is reported too, with no sends and empty lists.
        if (batchSent_ + int(batchFetched_.size()) + int(batchFailed_.size()) + batchStopped_ >= 1 &&
            onBatchDone)
            onBatchDone(batchSent_, batchFetched_, batchFailed_, batchHost_);
        batchSent_ = 0;
        batchStopped_ = 0;
        batchFetched_.clear();
        batchFailed_.clear();
        setup_.worker->idle(batchIdleSeconds);
    } while (nextAgain_);
    settling_ = false;
}

void FileSendQueue::progressOf(std::uint32_t id, std::uint64_t done) {
    if (Item* item = find(id); item && item->state == Item::State::sending) {
        // Takes the item's old share out and puts the new one in: going from 300 to 500 raises the
        // total by 200.
        itemsDone_ = itemsDone_ - item->done + done;
        item->done = done;
        changed_.notify();
    }
}

void FileSendQueue::handedOver(std::uint32_t id) {
    Item* item = find(id);
    if (!item || item->state != Item::State::sending || item->remotePath) return;
    item->handedOver = true;
    next();
}

void FileSendQueue::finish(std::uint32_t id, const FileWorker::Outcome& outcome,
                           std::optional<std::filesystem::path> at) {
    Item* found = find(id);
    if (!found) return;
    running_.erase(std::remove(running_.begin(), running_.end(), id), running_.end());
    const auto now = setup_.main->now();
    const auto* failed = std::get_if<FileSendOperation::Failed>(&outcome);
    if (failed && failed->reason == FileWorker::lockedMarker) {
        // lockedSince stays at the first refusal, so retries do not extend the wait: refused at
        // 100 and again at 130 seconds, 30 of lockedWaitSeconds are used up.
        const auto since = found->lockedSince.value_or(now);
        if (now - since < platform::seconds(lockedWaitSeconds)) {
            if (!found->lockedSince)
                log("files: " + found->host + " is locked; \"" + found->name +
                    "\" waits for it to be unlocked");
            found->state = Item::State::waiting;
            found->lockedSince = since;
            found->notBefore = now + platform::seconds(lockedRetrySeconds);
            changed_.notify();
            return next();
        }
        return finish(id, FileSendOperation::Failed{found->host + " stayed locked."}, std::nullopt);
    }
    // A copy, as the item is erased below while the watcher and the record still need it.
    Item item = *found;
    batchHost_ = item.host;
    if (failed) {
        item.state = Item::State::failed;
        item.outcome = failed->reason;
    } else {
        item.state = Item::State::sent;
        item.outcome = std::get<FileSendOperation::Saved>(outcome).as;
        item.savedAt = at;
        std::error_code error;
        if (at)
            if (const auto size = std::filesystem::file_size(*at, error); !error) item.size = size;
        item.done = item.size;
        if (item.remotePath && at) batchFetched_.push_back(*at);
        if (!item.remotePath) ++batchSent_;
    }
    log("files: \"" + item.name + "\"" + (item.remotePath ? " from " : " to ") + item.host + ": " +
        FileSendOperation::describe(outcome));
    std::optional<Bytes> source;
    if (const auto it = sources_.find(id); it != sources_.end()) {
        const std::string path = it->second.file.string();
        // A failed send keeps its path in the record for retry(), and its file stays even if
        // temporary; after a success a temporary file is deleted.
        if (failed)
            source = Bytes(path.begin(), path.end());
        else if (it->second.temporary) {
            std::error_code ignored;
            std::filesystem::remove(it->second.file, ignored);
        }
        sources_.erase(it);
    }
    const auto ending =
        std::find_if(items_.begin(), items_.end(), [id](const Item& i) { return i.id == id; });
    // Subtracts what the entry in items_ still holds and not what the copy says: listed at 100
    // bytes but 120 on disk, the item added 100 to itemsSize_ and must take 100 away.
    itemsDone_ -= ending->done;
    itemsSize_ -= ending->size;
    items_.erase(ending);
    if (const auto it = watchers_.find(id); it != watchers_.end()) {
        // Moved out and erased before the call, so that a watcher calling back into the queue does
        // not meet its own entry and cannot be run twice.
        auto watcher = std::move(it->second);
        watchers_.erase(it);
        watcher(item);
    }
    FileRecord entry;
    entry.id = FileRecord::newID();
    entry.name = item.name;
    entry.size = item.size;
    entry.host = item.host;
    entry.incoming = item.remotePath.has_value();
    entry.date = FileRecord::now();
    if (failed) {
        entry.failure = failed->reason;
        entry.remotePath = item.remotePath;
        entry.source = source;
        if (entry.stopped())
            ++batchStopped_;
        else
            batchFailed_.push_back(entry);
    } else {
        entry.savedAs = item.outcome;
    }
    record(std::move(entry));
    changed_.notify();
    next();
}

void FileSendQueue::record(FileRecord entry) {
    // Newest first, so the back is the oldest; a kept copy goes with the record that is pushed
    // out.
    history_.insert(history_.begin(), std::move(entry));
    while (history_.size() > FileRecord::most) {
        dropCopy(history_.back());
        history_.pop_back();
    }
    saveSoon();
}

// A run of many short transfers would spend its time writing the whole history after each one.
void FileSendQueue::saveSoon() {
    // finish() has erased its item by now, so an empty queue means the run is over and the history
    // is written at once.
    if (items_.empty()) return save();
    unsaved_ = true;
    if (savePending_) return;
    savePending_ = true;
    std::weak_ptr<FileSendQueue> weak = weak_from_this();
    setup_.main->asyncAfter(platform::seconds(historySpacingSeconds), [weak] {
        auto self = weak.lock();
        if (!self) return;
        self->savePending_ = false;
        if (self->unsaved_) self->save();
    });
}

void FileSendQueue::save() {
    unsaved_ = false;
    std::error_code ignored;
    std::filesystem::create_directories(setup_.historyFile.parent_path(), ignored);
    platform::AtomicFile::write(setup_.historyFile, FileRecord::encodeList(history_));
}

void FileSendQueue::cancel(std::uint32_t id) {
    Item* item = find(id);
    if (!item) return;
    // A running transfer is only asked to stop and stays in items_ until its outcome reaches
    // finish(). A waiting one ends here at once.
    if (item->state == Item::State::sending) return setup_.worker->cancel(id);
    finish(id, FileSendOperation::Failed{std::string(FileSendOperation::cancelled)}, std::nullopt);
}

void FileSendQueue::cancelAll() {
    std::vector<std::uint32_t> ids;
    for (const auto& item : items_)
        ids.push_back(item.id);
    // Goes by copied ids, because cancel() can erase items, and from the back, since ending an
    // item at the front could let next() start the one behind it just before its own turn.
    for (auto it = ids.rbegin(); it != ids.rend(); ++it)
        cancel(*it);
}

bool FileSendQueue::canTryAgain(const FileRecord& record) {
    if (!record.canRetry()) return false;
    if (record.remotePath || !record.source) return true;
    const std::filesystem::path file(std::string(record.source->begin(), record.source->end()));
    std::error_code error;
    // A file that moved away is told so when tried again.
    return !std::filesystem::exists(file, error) || std::filesystem::is_regular_file(file, error);
}

std::optional<std::string> FileSendQueue::retry(const FileRecord& record) {
    const auto it = std::find_if(history_.begin(), history_.end(),
                                 [&](const FileRecord& r) { return r.id == record.id; });
    if (it == history_.end() || !canTryAgain(*it)) return std::nullopt;
    // Copied before erase() invalidates the iterator. The old record goes, and the new attempt
    // writes its own when it ends.
    const FileRecord kept = *it;
    if (kept.remotePath) {
        history_.erase(it);
        save();
        get({FileEntry{kept.name, *kept.remotePath, false, kept.size, std::nullopt, true}}, kept.host);
        return std::nullopt;
    }
    const std::filesystem::path file(std::string(kept.source->begin(), kept.source->end()));
    std::error_code error;
    if (!std::filesystem::exists(file, error))
        return "\"" + kept.name + "\" is no longer where it was. Send it again from where it is now.";
    history_.erase(it);
    save();
    add({file}, kept.host, false);
    return std::nullopt;
}

// Tells a copy in the outbox from the user's own file. canonical() resolves links and "..", so
// with an outbox of /out the path /out/../notes.txt becomes /notes.txt and fails the prefix test;
// the added slash keeps /out2/a from matching. An error answers false, and dropCopy() then leaves
// the file alone.
bool FileSendQueue::isOurCopy(const std::filesystem::path& file) const {
    if (setup_.outbox.empty()) return false;
    std::error_code error;
    const auto resolved = std::filesystem::canonical(file, error);
    if (error) return false;
    const auto out = std::filesystem::weakly_canonical(setup_.outbox, error);
    if (error) return false;
    const std::string below = out.string() + "/";
    return resolved.string().rfind(below, 0) == 0;
}

// Only a fetched and saved file can have one, and the disk is asked each time, as the file may
// have been moved away.
std::optional<std::filesystem::path> FileSendQueue::fileOf(const FileRecord& record) const {
    if (!record.incoming || !record.savedAs) return std::nullopt;
    const auto file = setup_.downloads / *record.savedAs;
    std::error_code error;
    if (!std::filesystem::exists(file, error)) return std::nullopt;
    return file;
}

void FileSendQueue::dropCopy(const FileRecord& record) const {
    if (!record.source) return;
    const std::filesystem::path file(std::string(record.source->begin(), record.source->end()));
    if (!isOurCopy(file)) return;
    std::error_code ignored;
    std::filesystem::remove(file, ignored);
}

void FileSendQueue::remove(const FileRecord& record) {
    for (const auto& r : history_)
        if (r.id == record.id) dropCopy(r);
    history_.erase(std::remove_if(history_.begin(), history_.end(),
                                  [&](const FileRecord& r) { return r.id == record.id; }),
                   history_.end());
    save();
    changed_.notify();
}

void FileSendQueue::clearHistory() {
    for (const auto& r : history_)
        dropCopy(r);
    history_.clear();
    save();
    changed_.notify();
}

double FileSendQueue::progress() const {
    // Covers only items still in the queue, as finish() takes both shares out: 30 of 120 bytes
    // gives 0.25, and a total of zero gives 0.
    return itemsSize_ == 0 ? 0.0 : double(itemsDone_) / double(itemsSize_);
}

} // namespace quorvane::client
