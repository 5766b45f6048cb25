/*
 * Keeps what the file browser shows and takes its listings and searches from the file send queue.
 * Folders and searches run side by side on two counters, asked_ and searchAsked_: a request takes
 * the next number, its callbacks carry that number, and an answer whose number is no longer
 * current is dropped. load() lists the last folder of the trail, while setQuery() reaches search()
 * after a short pause in typing. The callbacks hold weak pointers, so they do nothing once the
 * object is gone. Without a live queue nothing is asked.
 */
#include "Client/Features/Files/FileBrowserState.hpp"

#include "QuorvaneKit/Base/FileLog.hpp"
#include "QuorvaneKit/Files/FileSearch.hpp"

#include <algorithm>

namespace quorvane::client {

std::shared_ptr<FileBrowserState> FileBrowserState::make(std::shared_ptr<platform::DispatchQueue> main,
                                                         std::function<void(std::string_view)> log) {
    // The constructor is private, and weak_from_this() needs a shared_ptr as owner, so this is the
    // way to make one.
    return std::shared_ptr<FileBrowserState>(new FileBrowserState(std::move(main), std::move(log)));
}

FileBrowserState::FileBrowserState(std::shared_ptr<platform::DispatchQueue> main,
                                   std::function<void(std::string_view)> log)
    : main_(std::move(main)), log_(std::move(log)), changed_(main_) {}

bool FileBrowserState::isSearching() const {
    return query_.find_first_not_of(" \t\r\n\v\f") != std::string::npos;
}

void FileBrowserState::start(const std::string& host, const std::string& hostWord,
                             Capabilities capabilities) {
    host_ = host;
    hostWord_ = hostWord;
    trail_.clear();
    picked_.clear();
    steppedAside_ = false;
    hostCapabilities_ = capabilities;
    clearSearch();
    load();
}

void FileBrowserState::load() {
    const auto files = queue.lock();
    if (!files) return;
    listing_.reset();
    waitingFor_.reset();
    // The new number outdates earlier requests: with 3 still out and 4 now current, the answer to
    // 3 is dropped even if it arrives last.
    const int number = ++asked_;
    const std::string path = trail_.empty() ? std::string() : trail_.back().path;
    changed_.notify();
    std::weak_ptr<FileBrowserState> weak = weak_from_this();
    files->list(
        path, host_,
        [weak, number](const std::string& sentence) {
            auto self = weak.lock();
            // A waiting sentence that comes after the listing would put the folder back into
            // waiting, so it is dropped.
            if (!self || self->asked_ != number || self->listing_) return;
            self->waitingFor_ = sentence;
            self->changed_.notify();
        },
        [weak, number](std::shared_ptr<const FileListing> answer) {
            auto self = weak.lock();
            if (!self || self->asked_ != number) return;
            self->listing_ = std::move(answer);
            self->waitingFor_.reset();
            // The listing the browser hid itself for has come, so it shows itself again.
            if (self->steppedAside_) {
                self->steppedAside_ = false;
                if (self->show) self->show(true);
            }
            self->changed_.notify();
        });
    main_->asyncAfter(platform::seconds(stepAsideSeconds), [weak, number] {
        if (auto self = weak.lock()) self->stepAside(number);
    });
}

void FileBrowserState::stepAside(int number) {
    // Only a current request with no listing and no word from the host leads to stepping aside; a
    // waiting sentence is enough to stay on screen.
    if (asked_ != number || listing_ || waitingFor_ || !isShown || !isShown()) return;
    const std::string folder = trail_.empty() ? std::string("its places") : trail_.back().name;
    const std::string line =
        "files: " + host_ + " is slow to show \"" + folder + "\": stepping aside so its screen can be seen";
    if (log_)
        log_(line);
    else
        qlog(line);
    steppedAside_ = true;
    if (show) show(false);
    changed_.notify();
}

void FileBrowserState::back() {
    if (trail_.empty()) return;
    trail_.pop_back();
    load();
}

void FileBrowserState::openFolder(const FileEntry& folder) {
    if (isSearching()) clearSearch();
    trail_.push_back(folder);
    load();
}

void FileBrowserState::loadIfNeeded() {
    // While stepped aside the request is still out, and loading again would outdate it.
    if (!listing_ && !steppedAside_) load();
}

void FileBrowserState::stopWaiting() {
    // Gives up the pending request: its late answer and its step-aside timer no longer match.
    ++asked_;
    steppedAside_ = false;
    waitingFor_.reset();
    if (!trail_.empty()) trail_.pop_back();
    listing_.reset();
    changed_.notify();
}

void FileBrowserState::tryAgain() {
    steppedAside_ = false;
    load();
}

void FileBrowserState::setQuery(const std::string& text) {
    if (text == query_) return;
    query_ = text;
    changed_.notify();
    queryChanged();
}

void FileBrowserState::queryChanged() {
    typing_.cancel();
    // Cancelling the timer cannot call back a search already handed to the queue, so the number
    // goes up to have its answer dropped.
    const int number = ++searchAsked_;
    results_.reset();
    searchWaitingFor_.reset();
    changed_.notify();
    if (!FileSearch::ask(query_, hostCapabilities_)) return;
    std::weak_ptr<FileBrowserState> weak = weak_from_this();
    typing_ = main_->asyncAfter(platform::seconds(typingSeconds), [weak, number, text = query_] {
        auto self = weak.lock();
        if (!self || self->queue.expired() || self->searchAsked_ != number) return;
        self->search(text, number);
    });
}

void FileBrowserState::search(const std::string& text, int number) {
    const auto files = queue.lock();
    if (!files) return;
    std::weak_ptr<FileBrowserState> weak = weak_from_this();
    files->search(
        text, host_,
        [weak, number](const std::string& sentence) {
            auto self = weak.lock();
            if (!self || self->searchAsked_ != number || self->results_) return;
            self->searchWaitingFor_ = sentence;
            self->changed_.notify();
        },
        [weak, number](std::shared_ptr<const FileListing> answer) {
            auto self = weak.lock();
            if (!self || self->searchAsked_ != number) return;
            self->results_ = std::move(answer);
            self->searchWaitingFor_.reset();
            self->changed_.notify();
        });
}

void FileBrowserState::clearSearch() {
    typing_.cancel();
    ++searchAsked_;
    results_.reset();
    searchWaitingFor_.reset();
    changed_.notify();
    if (!query_.empty()) {
        query_.clear();
        queryChanged();
    }
}

void FileBrowserState::togglePick(const FileEntry& entry) {
    if (entry.folder || !entry.gettable) return;
    // erase() returns 0 when the path was not picked, and only then is it added.
    if (!picked_.erase(entry.path)) picked_[entry.path] = entry;
    changed_.notify();
}

std::vector<FileEntry> FileBrowserState::takePicks() {
    std::vector<FileEntry> picks;
    for (const auto& [path, entry] : picked_)
        picks.push_back(entry);
    std::stable_sort(picks.begin(), picks.end(), [](const FileEntry& a, const FileEntry& b) {
        return FileSearch::compareNames(a.name, b.name) < 0;
    });
    picked_.clear();
    changed_.notify();
    return picks;
}

} // namespace quorvane::client
