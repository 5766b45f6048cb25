/*
 * Searches the browsable folders by file name and hands back a listing unless it is stopped first.
 * Control runs from start() to begin(); walk() then posts itself again for each slice until the
 * folders run out or the gathering timer fires, and collect() orders, picks and answers. That
 * chain stays on the search queue, so the walk's own fields take no lock. `over_` and `kept_` are
 * shared with timeUp() and stop(), which may run on other threads, and are guarded by `lock_`.
 * Whoever turns `over_` from false to true owns the answer.
 */
#include "Host/Files/FileSearcher.hpp"

#include "Platform/Text.hpp"
#include "QuorvaneKit/Base/FileLog.hpp"
#include "QuorvaneKit/Files/FileReach.hpp"

#include <dirent.h>
#include <fmt/format.h>
#include <sys/stat.h>

namespace quorvane::host {

std::shared_ptr<FileSearcher> FileSearcher::make(Setup setup) {
    return std::shared_ptr<FileSearcher>(new FileSearcher(std::move(setup)));
}

FileSearcher::FileSearcher(Setup setup) : setup_(std::move(setup)), started_(setup_.queue->now()) {}

void FileSearcher::log(const std::string& line) const {
    if (setup_.log)
        setup_.log(line);
    else
        qlog(line);
}

void FileSearcher::start() {
    // The limit is armed before the walk can start: the walk's end reads it from its own thread.
    std::weak_ptr<FileSearcher> weak = weak_from_this();
    // Without a limit queue the limit shares the walk's queue, and a folder that blocks there
    // holds the limit up too.
    auto& limits = setup_.limitQueue ? *setup_.limitQueue : *setup_.queue;
    answerLimit_ = limits.asyncAfter(platform::seconds(FileSearch::patience), [weak] {
        if (auto self = weak.lock()) self->timeUp();
    });
    asyncWeak(*setup_.queue, weak_from_this(), [](FileSearcher& self) { self.begin(); });
}

bool FileSearcher::isOver() {
    std::lock_guard guard(lock_);
    return over_;
}

void FileSearcher::begin() {
    if (isOver()) return;
    const FileReach reach(setup_.home, setup_.disks);
    for (const auto& root : reach.roots())
        folders_.emplace_back(root);
    std::weak_ptr<FileSearcher> weak = weak_from_this();
    // Timed on the walk's own queue, so it gets its chance between two turns of walk(), which is
    // why walk() gives the queue back after each slice.
    gatherLimit_ = setup_.queue->asyncAfter(platform::seconds(FileSearch::gathering), [weak] {
        if (auto self = weak.lock()) self->collect(false);
    });
    walk();
}

void FileSearcher::walk() {
    if (gathered_ || isOver()) return;
    // Folders that are skipped use up a turn's share as well: 70 queued folders with no subfolders
    // take turns of 32, 32 and 6.
    for (std::size_t turn = 0; turn < foldersPerTurn && !folders_.empty(); ++turn) {
        const auto folder = std::move(folders_.front());
        folders_.pop_front();
        struct stat info {};
        // lstat does not follow links, so a link to a folder is never entered. The device and
        // inode pair then drops a folder reached by a second path, such as one root lying inside
        // another.
        if (::lstat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) continue;
        if (!walked_.insert({info.st_dev, info.st_ino}).second) continue;
        DIR* dir = ::opendir(folder.c_str());
        if (!dir) continue;
        while (const dirent* item = ::readdir(dir)) {
            const std::string name = item->d_name;
            // Hidden items are neither shown nor entered; names that are not UTF-8 cannot travel.
            if (name.empty() || name[0] == '.' || !platform::Text::isValidUtf8(name)) continue;
            if (++looked_ > mostNames) break;
            const auto path = folder / name;
            if (item->d_type == DT_DIR) folders_.push_back(path);
            // Some file systems leave the type out of readdir; without this lstat their subfolders
            // would never be walked.
            if (item->d_type == DT_UNKNOWN) {
                struct stat own {};
                if (::lstat(path.c_str(), &own) == 0 && S_ISDIR(own.st_mode)) folders_.push_back(path);
            }
            if (!FileSearch::matches(name, setup_.words)) continue;
            struct stat target {};
            std::optional<double> modified;
            // stat follows a link, so the time is its target's; a dangling link stays a hit,
            // without a time.
            if (::stat(path.c_str(), &target) == 0)
                modified = double(target.st_mtim.tv_sec) + double(target.st_mtim.tv_nsec) / 1e9;
            found_.push_back(Found{path.string(), name, modified});
        }
        ::closedir(dir);
        // The break above leaves only this folder's loop; emptying the queue is what ends the
        // whole walk, at name 500001.
        if (looked_ > mostNames) folders_.clear();
    }
    if (folders_.empty()) return collect(true);
    asyncWeak(*setup_.queue, weak_from_this(), [](FileSearcher& self) { self.walk(); });
}

void FileSearcher::collect(bool all) {
    if (gathered_) return;
    // Set by the finished walk or the gathering timer, whichever comes first; a walk() turn
    // already posted then returns at once.
    gathered_ = true;
    gatherLimit_.cancel();
    const auto ordered = FileSearch::ordered(
        found_, setup_.words, [](const Found& f) -> const std::string& { return f.name; },
        [](const Found& f) { return f.modified; });
    std::vector<FileSearch::Hit> hits;
    hits.reserve(ordered.size());
    for (const auto& f : ordered)
        hits.push_back(FileSearch::Hit{f.path, f.name, f.modified});
    FileReach reach(setup_.home, setup_.disks);
    std::weak_ptr<FileSearcher> weak = weak_from_this();
    const auto picked = FileSearch::pick(
        hits, setup_.words, FileSearch::most,
        [&](const FileSearch::Hit& hit) { return reach.entry(hit.path); }, [&] { return isOver(); },
        [&](const FileEntry& e) {
            // Kept as they are picked, so that timeUp() can answer with the part that is ready
            // while pick() is still at work.
            std::lock_guard guard(lock_);
            kept_.push_back(e);
        });
    folders_.clear();
    found_.clear();
    if (picked.stopped) return;
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(setup_.queue->now() - started_);
    log(fmt::format("files: a search found {} by name, {} shown{}{}, in {} ms", hits.size(),
                    picked.entries.size(), picked.cut ? " (cut short)" : "",
                    all ? "" : fmt::format(" (the walk stopped at {} s)", FileSearch::gathering),
                    ms.count()));
    {
        // Checked and set under one lock, as timeUp() or stop() may have come in since pick()
        // returned. The answer is called after the lock is released.
        std::lock_guard guard(lock_);
        if (over_) return;
        over_ = true;
    }
    answerLimit_.cancel();
    setup_.answer(FileSearch::listing(setup_.id, picked.entries, picked.cut, !all));
}

void FileSearcher::timeUp() {
    std::vector<FileEntry> kept;
    {
        std::lock_guard guard(lock_);
        if (over_) return;
        over_ = true;
        kept = kept_;
    }
    log(fmt::format("files: a search ran out of its {} s; {} shown", FileSearch::patience, kept.size()));
    setup_.answer(FileSearch::listing(setup_.id, std::move(kept), false, true));
}

// Does not wait for the walk: the search queue sees `over_` at its next isOver() check and gives
// up there.
bool FileSearcher::stop() {
    bool was;
    {
        std::lock_guard guard(lock_);
        was = over_;
        over_ = true;
    }
    answerLimit_.cancel();
    return !was;
}

} // namespace quorvane::host
