#pragma once

// The viewer's one "files" side connection: dialled to one host at a time, apart from the streaming
// session, it carries sends, fetches and folder listings, and hangs up after a quiet while. All its state
// lives on its own serial queue; it reports only through the callbacks each request brings, on that queue.
// The connection itself (its dials, its socket, the sealing and opening of its records) runs on a queue of
// its own, so that a file's records are opened on one core while the worker writes the file on another, or
// sealed while the worker reads the next pieces. The two meet only by hops: the worker hands the connection
// what to send, in order, on the connection's queue, and is handed what arrived, and its end, on its own.

#include "QuorvaneKit/Crypto/KeyStore.hpp"
#include "QuorvaneKit/Files/FileOutbox.hpp"
#include "QuorvaneKit/Files/FileReceiver.hpp"
#include "QuorvaneKit/Files/FileSender.hpp"
#include "QuorvaneKit/Session/Dialer.hpp"

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quorvane::client {

// What a side connection to one host needs.
struct FileLine {
    std::vector<DialRoute> routes;
    DeviceKey deviceKey;
    Bytes hostKey;
    std::string clientName;
};

class FileWorker : public std::enable_shared_from_this<FileWorker> {
public:
    static constexpr double dialSeconds = 8;
    static constexpr double listSeconds = 10;
    static constexpr double lookIdleSeconds = 30;
    static constexpr double progressSpacing = 0.1;
    // The failure text of a fetch the host refused because it is locked; never shown.
    static constexpr std::string_view lockedMarker = "\x01locked";

    using Outcome = FileSendOperation::Outcome;
    using Progress = std::function<void(std::uint64_t)>;
    using Finished = std::function<void(const Outcome&)>;
    using Fetched = std::function<void(const Outcome&, std::optional<std::filesystem::path>)>;
    using Reply = std::function<void(const FileListing&)>;
    using Waiting = std::function<void(const std::string&)>;

    struct Setup {
        std::shared_ptr<platform::DispatchQueue> queue;
        // The connection's queue; none: `queue`.
        std::shared_ptr<platform::DispatchQueue> channelQueue;
        std::shared_ptr<const ChannelConnector> connector;
        LinkJudge links = LinkJudge::system();
        std::function<void(std::string_view)> log;
    };
    static std::shared_ptr<FileWorker> make(Setup setup);

    // `handedOver` is told once the file's last bytes and its end are on the connection (before the host's
    // answer): another send to the same host may then start. Several sends may await their answers at once.
    void send(std::uint32_t id, std::filesystem::path file, std::string name, std::string host, FileLine line,
              Progress progress, Finished finished, std::function<void()> handedOver = nullptr);
    void get(std::uint32_t id, std::string path, std::string host, FileLine line, std::filesystem::path into,
             Progress progress, Fetched finished);
    void list(std::string path, std::string host, FileLine line, Waiting waiting, Reply reply);
    // A newer search takes the place of an older one, which is then never answered.
    void search(std::string query, std::string host, FileLine line, Waiting waiting, Reply reply);
    // Stops the send of that id, or the fetch.
    void cancel(std::uint32_t id);
    void idle(double seconds);

private:
    using Then = std::function<void(std::optional<std::string>)>;
    struct Fetch {
        std::uint32_t id = 0;
        Progress progress;
        Fetched finished;
    };

    explicit FileWorker(Setup setup);
    // `forItem`: a send or fetch, else a look (a listing or a search). A request for another host either
    // takes the connection over or, while that host's work would be cut, waits its turn.
    void withChannel(const std::string& host, const FileLine& line, bool forItem, Then then);
    void serveParkedSoon();
    // `dial` numbers the dial the outcome, a message or an end comes from: anything from a dial or a
    // connection the worker has since let go is still on its way over, and is dropped.
    void dialled(std::uint64_t dial, const std::string& host, Dialer::Outcome outcome,
                 const std::optional<std::string>& status);
    void lost(std::uint64_t dial);
    void received(std::uint64_t dial, const ControlMessage& message);
    // On the connection's queue, as the dial answers: what it reads and its end go to the worker's queue.
    static void wire(ControlChannel& channel, std::weak_ptr<FileWorker> worker,
                     std::shared_ptr<platform::DispatchQueue> queue, std::uint64_t dial);
    // Sealed and sent after everything handed over before it (see FileOutbox).
    void toChannel(ControlMessage message);
    // Closed (its end untold) and let go of on the connection's queue.
    void shut(std::shared_ptr<ControlChannel> channel, std::string reason);
    void stopDial();
    void endFetch(std::uint32_t id, const Outcome& outcome, std::optional<std::filesystem::path> at);
    void hangUp(const std::string& reason);
    void ask(std::string path, std::optional<std::string> query, std::string host, FileLine line,
             Waiting waiting, Reply reply);
    Progress thinned(Progress progress);
    void log(const std::string& line) const;

    Setup setup_;
    // Handles only: the channel and the dialer are used on the connection's queue, but for the short messages
    // the worker seals itself when nothing is on its way (see toChannel).
    std::shared_ptr<ControlChannel> channel_;
    std::uint64_t channelDial_ = 0;
    std::optional<std::string> channelHost_;
    std::shared_ptr<Dialer> dialer_;
    std::uint64_t dials_ = 0;
    std::optional<std::string> dialingHost_;
    std::vector<Then> waiting_;
    struct Parked {
        std::string host;
        FileLine line;
        bool forItem = false;
        Then then;
    };
    std::vector<Parked> parked_;
    std::optional<std::string> workHost_;
    platform::TimerHandle closing_;
    bool acknowledged_ = false;
    std::map<std::uint32_t, std::shared_ptr<FileSendOperation>> sends_;
    std::unique_ptr<FileReceiver> receiver_;
    std::optional<Fetch> fetch_;
    std::map<std::uint32_t, Reply> listings_;
    std::map<std::uint32_t, platform::TimerHandle> listingLimits_;
    std::uint32_t nextListing_ = 1;
    std::optional<std::uint32_t> searching_;
    // What goes to the connection: pieces sealed on its queue, short messages at once when nothing is ahead.
    FileOutbox outbox_;
};

// "Studio" -> "Studio": the first character upper-cased and a full stop added, for receiver reasons.
std::string sentenceOf(const std::string& reason);

} // namespace quorvane::client
