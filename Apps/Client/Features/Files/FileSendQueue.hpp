#pragma once

// The viewer's one queue of file transfers: files waiting to go to a host and host files waiting to be
// fetched, run one at a time through the file worker, each ending as a history record. Main queue only;
// the worker's callbacks hop back onto it.

#include "Client/Core/Observers.hpp"
#include "Client/Features/Files/FileWorker.hpp"
#include "QuorvaneKit/Files/FileRecord.hpp"

#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace quorvane::client {

class FileSendQueue : public std::enable_shared_from_this<FileSendQueue> {
public:
    static constexpr double lockedWaitSeconds = 900;
    static constexpr double lockedRetrySeconds = 5;
    static constexpr double batchIdleSeconds = 5;
    // Sends to one host that may be under way at once, so that a run of small files does not wait a round
    // trip for each: no more than a receiver takes at once (it refuses a fifth file). The next one starts as
    // soon as the bytes of those before are all on their way: at once after a file smaller than the sender's
    // window, which goes whole without waiting, else when its end has been sent.
    static constexpr std::size_t sendsAwaitingAnswers = 4;
    // While more transfers wait the history is written at most this often; it is written at once when the
    // last one ends and after every change the user makes.
    static constexpr double historySpacingSeconds = 1;

    struct Item {
        enum class State { waiting, sending, sent, failed };
        std::uint32_t id = 0;
        std::string name;
        std::uint64_t size = 0;
        std::string host;
        std::optional<std::string> remotePath;
        std::uint64_t done = 0;
        State state = State::waiting;
        // The saved name (sent) or the failure text (failed).
        std::string outcome;
        std::optional<std::filesystem::path> savedAt;
        std::optional<platform::Duration> lockedSince;
        std::optional<platform::Duration> notBefore;
        // A send whose bytes are all on their way to the host, which has yet to answer.
        bool handedOver = false;
        bool operator==(const Item&) const = default;
    };
    using Watcher = std::function<void(const Item&)>;
    using BatchDone = std::function<void(int sent, const std::vector<std::filesystem::path>& fetched,
                                         const std::vector<FileRecord>& failed, const std::string& host)>;

    struct Setup {
        std::shared_ptr<platform::DispatchQueue> main;
        std::shared_ptr<FileWorker> worker;
        // The history file; where fetched files go.
        std::filesystem::path historyFile;
        std::filesystem::path downloads;
        // The folder of the viewer's own copies of files to send.
        std::filesystem::path outbox;
        std::function<void(std::string_view)> log;
    };
    static std::shared_ptr<FileSendQueue> make(Setup setup);
    ~FileSendQueue();

    [[nodiscard]] Observers::Subscription observe(std::function<void()> observer) {
        return changed_.subscribe(std::move(observer));
    }

    // How to reach a host by name; nothing when it is not paired.
    std::function<std::optional<FileLine>(const std::string&)> line;
    BatchDone onBatchDone;

    void add(const std::vector<std::filesystem::path>& files, const std::string& host, bool temporary,
             Watcher done = nullptr);
    void get(const std::vector<FileEntry>& entries, const std::string& host);
    // A listing or search results as the browser shows them: cut to `mostShown` entries on the worker's
    // queue (the note then says how many were left out), and handed to the main queue without a copy.
    static constexpr std::size_t mostShown = 10000;
    using Listed = std::function<void(std::shared_ptr<const FileListing>)>;
    static std::shared_ptr<const FileListing> bounded(FileListing listing);
    void list(const std::string& path, const std::string& host, FileWorker::Waiting waiting, Listed reply);
    void search(const std::string& query, const std::string& host, FileWorker::Waiting waiting, Listed reply);
    void cancel(std::uint32_t id);
    void cancelAll();
    // Nothing when queued again; a sentence for the user when it cannot be.
    std::optional<std::string> retry(const FileRecord& record);
    // Whether sending or fetching again may work: not for a source that is there but is no ordinary file (a
    // pipe, a device, a folder), which fails the same way every time.
    static bool canTryAgain(const FileRecord& record);
    void remove(const FileRecord& record);
    void clearHistory();

    // A copy the viewer made itself (in the outbox), which it may delete.
    bool isOurCopy(const std::filesystem::path& file) const;
    // The fetched file of an incoming record while it is still in the received-files folder.
    std::optional<std::filesystem::path> fileOf(const FileRecord& record) const;

    // A deque: ending the first of ten thousand waiting items moves none of the others. It holds only the
    // items that wait or are under way: an item leaves it when it ends.
    using Items = std::deque<Item>;
    const Items& items() const { return items_; }
    const std::vector<FileRecord>& history() const { return history_; }
    double progress() const;

private:
    struct Source {
        std::filesystem::path file;
        bool temporary = false;
    };

    explicit FileSendQueue(Setup setup);
    void next();
    void finish(std::uint32_t id, const FileWorker::Outcome& outcome,
                std::optional<std::filesystem::path> at);
    void progressOf(std::uint32_t id, std::uint64_t done);
    void handedOver(std::uint32_t id);
    void record(FileRecord record);
    void dropCopy(const FileRecord& record) const;
    void save();
    void saveSoon();
    void log(const std::string& line) const;
    Item* find(std::uint32_t id);
    template <class Fn> auto onMain(Fn fn);
    FileWorker::Reply shownOnMain(Listed reply);

    Setup setup_;
    Observers changed_;
    Items items_;
    // The sums over items_, kept as it changes, so that the share done is read without a walk of the queue.
    std::uint64_t itemsDone_ = 0;
    std::uint64_t itemsSize_ = 0;
    std::vector<FileRecord> history_;
    std::map<std::uint32_t, Source> sources_;
    std::map<std::uint32_t, Watcher> watchers_;
    std::uint32_t nextID_ = 1;
    int batchSent_ = 0;
    int batchStopped_ = 0;
    std::vector<FileRecord> batchFailed_;
    std::string batchHost_;
    std::vector<std::filesystem::path> batchFetched_;
    bool retryPending_ = false;
    // The items that are sending, in the order they started.
    std::vector<std::uint32_t> running_;
    bool unsaved_ = false;
    bool savePending_ = false;
    bool settling_ = false;
    bool nextAgain_ = false;
};

} // namespace quorvane::client
