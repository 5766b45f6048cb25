#pragma once

#include "Client/Core/Observers.hpp"
#include "Platform/Dispatch.hpp"
#include "QuorvaneKit/Protocol/Handshake.hpp"
#include "QuorvaneKit/Session/Dialer.hpp"
#include "QuorvaneKit/Terminal/TermClientTrack.hpp"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quorvane::client {

// How to reach one saved host for a side connection of its own.
struct HostLine {
    std::vector<Dialer::Route> routes;
    DeviceKey deviceKey;
    Bytes hostKey;
    std::string clientName;
};

// The viewer's end of one remote terminal: its own "terminal" connection to the host, the shell's output
// and the person's typing, and the way back into a shell the host keeps when the connection drops. Every
// call and report is on the main queue; the dial and the channel run on the link's queue.
class TerminalLink : public std::enable_shared_from_this<TerminalLink> {
public:
    static constexpr double dialTimeLimit = 8;
    static constexpr double sizeWait = 1.5;
    static constexpr std::int64_t fallbackColumns = 80, fallbackRows = 24;
    // Output read from a connection and not yet taken by the screen, past which the connection reads no
    // further until the screen catches up: twice what a host may send unacknowledged, so a host that keeps
    // to its window is never held, and one that ignores the acknowledgements is held by the connection.
    static constexpr std::uint64_t readAhead = 2 * 0x40000;

    struct State {
        enum class Kind { connecting, open, reconnecting, detached, ended };
        Kind kind = Kind::connecting;
        std::string text;
        bool canStartNew = false;
        bool operator==(const State&) const = default;
        // "connecting", "detached(<text>)", "ended(<text>, <canStartNew>)".
        std::string describe() const;
    };

    struct Setup {
        std::shared_ptr<platform::DispatchQueue> main;
        // The link's own queue ("app.quorvane.client.terminal").
        std::shared_ptr<platform::DispatchQueue> queue;
        std::shared_ptr<const ChannelConnector> connector;
        std::function<bool()> tailscaleUp;
        // Told every handshake reply, so the model learns the host's kind and addresses.
        std::function<void(const std::optional<HandshakeReply>&, const Bytes& hostKey)> heard;
        std::function<void(std::string_view)> log;
        // Only where Tailscale is installed is it advised; none: it is not (unless up).
        std::function<bool()> tailscaleInstalled = {};
    };

    static std::shared_ptr<TerminalLink> make(Setup setup, std::string host, HostLine line,
                                              std::optional<std::string> kept);
    ~TerminalLink();

    [[nodiscard]] Observers::Subscription observe(std::function<void()> observer) {
        return changed_.subscribe(std::move(observer));
    }

    void dial();
    void type(const Bytes& bytes);
    void viewSize(std::int64_t columns, std::int64_t rows);
    void close();
    // Closes the screen but leaves the shell running where the host keeps it: the next terminal on that
    // host comes back to it. Where the host does not keep this shell, the same as close().
    void leaveRunning();
    // The host keeps this shell for a while if the connection goes, so it can be left running.
    bool canLeaveRunning() const;
    void wentToBackground();
    void cameToFront();
    // The screen's buttons.
    void reconnectAsked();
    void newShell();

    const std::string& host() const { return host_; }
    const State& state() const { return state_; }
    // Output and notes that came before the screen listened; the screen takes them, then sets onOutput.
    // Taken this way, the host's output among them counts as consumed at once.
    std::vector<Bytes> takeEarly();
    // Output and notes, with the host's bytes among them: `counted` of them.
    struct Block {
        Bytes bytes;
        std::uint64_t counted = 0;
    };
    // The same for a screen that takes output later than it is handed over (paced output).
    std::vector<Block> takeEarlyBlocks();
    // Where output goes; it counts as consumed once handed over.
    std::function<void(const Bytes&)> onOutput;
    // Where output goes for a screen that feeds it to its terminal in slices: the host's `counted` bytes are
    // acknowledged only when the screen says it has taken them (taken), so the host sends no faster than
    // the screen shows and what waits for the screen stays within the host's window.
    std::function<void(const Block&)> onPacedOutput;
    void taken(std::uint64_t counted);
    // Output read and not yet taken, on this connection and those before.
    std::uint64_t untaken() const { return untaken_ + staleUntaken_; }
    std::function<void(std::optional<std::string>)> onKeptName;
    std::uint64_t bytesIn() const { return bytesIn_; }
    std::uint64_t bytesOut() const { return bytesOut_; }
    const TermClientTrack& track() const { return track_; }

private:
    TerminalLink(Setup setup, std::string host, HostLine line, std::optional<std::string> kept);
    void outcome(int attempt, Dialer::Outcome result);
    void couldNotConnect(int attempt, const std::string& sentence);
    void refused(int attempt, const std::optional<HandshakeReply>& reply);
    void connected(int attempt, std::shared_ptr<ControlChannel> channel, const std::string& route);
    void openIfReady();
    void received(int attempt, const ControlMessage& message);
    void lost(int attempt);
    void reconnect(const std::string& reason);
    std::optional<std::string> keepTimeLeft() const;
    void letGo();
    void end(const std::string& text, bool canStartNew);
    void attached();
    void show(Bytes bytes, std::uint64_t counted);
    // What the current connection has read against what the screen has taken.
    struct ReadGate;
    void note(const std::string& text);
    void send(ControlMessage message);
    void setState(State state);
    std::string noAnswer() const;
    double now() const;
    void log(const std::string& line) const;

    Setup setup_;
    Observers changed_;
    const std::string host_;
    const HostLine line_;
    State state_;
    std::shared_ptr<Dialer> dialer_;
    std::shared_ptr<ControlChannel> channel_;
    std::optional<std::pair<std::int64_t, std::int64_t>> size_;
    bool opened_ = false;
    TermClientTrack track_;
    std::vector<Block> early_;
    std::shared_ptr<ReadGate> gate_;
    std::uint64_t untaken_ = 0;
    // Untaken output of connections let go of: taken first, and acknowledged on none.
    std::uint64_t staleUntaken_ = 0;
    int attempt_ = 0;
    int tries_ = 0;
    platform::TimerHandle retry_;
    std::optional<double> droppedAt_;
    std::optional<double> awaySince_;
    bool inBackground_ = false;
    bool detachedForLock_ = false;
    std::uint64_t bytesIn_ = 0;
    std::uint64_t bytesOut_ = 0;
    const double started_;
};

} // namespace quorvane::client
