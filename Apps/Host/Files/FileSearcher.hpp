#pragma once

// One file-name search of one device: a walk of the places the device may browse, in slices on the
// searcher's own queue, gathering names that hold every word. At 4 s the walk stops and what it gathered is
// answered, marked late; at 5 s (timed on the answering queue, so a walk stuck in one slow folder cannot
// hold it) whatever was picked is answered. Exactly one answer, unless stopped first.

#include "Platform/Dispatch.hpp"
#include "QuorvaneKit/Files/FileSearch.hpp"

#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <sys/types.h>
#include <vector>

namespace quorvane::host {

class FileSearcher : public std::enable_shared_from_this<FileSearcher> {
public:
    // Folders read per turn of the queue, so that the time limits and a stop get their turn.
    static constexpr std::size_t foldersPerTurn = 32;
    // Names looked at in one search at most, whatever the time.
    static constexpr std::size_t mostNames = 500000;

    struct Setup {
        std::uint32_t id = 0;
        std::vector<std::string> words;
        std::filesystem::path home;
        std::filesystem::path disks;
        std::shared_ptr<platform::DispatchQueue> queue;
        // Where the 5-s limit is timed.
        std::shared_ptr<platform::DispatchQueue> limitQueue;
        std::function<void(FileListing)> answer;
        std::function<void(std::string_view)> log;
    };
    static std::shared_ptr<FileSearcher> make(Setup setup);

    std::uint32_t id() const { return setup_.id; }
    void start();
    // True when no answer had been given yet; none follows.
    bool stop();

private:
    struct Found {
        std::string path;
        std::string name;
        std::optional<double> modified;
    };

    explicit FileSearcher(Setup setup);
    void begin();
    void walk();
    void collect(bool all);
    void timeUp();
    bool isOver();
    void log(const std::string& line) const;

    Setup setup_;
    platform::Duration started_;
    std::mutex lock_;
    bool over_ = false;
    std::vector<FileEntry> kept_;
    bool gathered_ = false;
    std::deque<std::filesystem::path> folders_;
    std::set<std::pair<dev_t, ino_t>> walked_;
    std::vector<Found> found_;
    std::size_t looked_ = 0;
    platform::TimerHandle gatherLimit_;
    platform::TimerHandle answerLimit_;
};

} // namespace quorvane::host
