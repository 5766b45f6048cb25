#pragma once

#include "Platform/Pty/PtyShell.hpp"
#include "QuorvaneKit/Protocol/ControlMessage.hpp"
#include "QuorvaneKit/Session/ControlChannel.hpp"
#include "QuorvaneKit/Terminal/KeptShell.hpp"
#include "QuorvaneKit/Terminal/TermFlow.hpp"
#include "QuorvaneKit/Terminal/TermRing.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace quorvane::host {

// The host's side of one remote terminal: the shell in its pseudo-terminal, the messages of the connection
// attached to it, flow control, and the ring of output replayed to a device that comes back. Its own work
// runs on the shell's queue; the fields marked "server" belong to the host server's queue.
class HostTerminal : public std::enable_shared_from_this<HostTerminal> {
public:
    static constexpr std::int64_t fewestColumns = 20, mostColumns = 400, fewestRows = 5, mostRows = 200;

    struct Setup {
        std::shared_ptr<platform::DispatchQueue> queue;
        std::shared_ptr<platform::EventLoop> loop;
        // The shell to run; the user's login shell when empty.
        std::string shell;
        // The verdict on starting a shell for this device, asked when it opens one.
        std::function<DeviceVerdict()> verdict;
    };

    static std::shared_ptr<HostTerminal> make(Setup setup, std::shared_ptr<ControlChannel> channel,
                                              std::string device, std::string deviceID,
                                              std::optional<std::int64_t> keptSeconds,
                                              std::function<void(HostTerminal&)> onEnd);

    // The shell's whole environment; nothing else of this program's reaches it.
    static platform::PtyShell::Environment environment();

    void handle(const ControlMessage& message);
    void detach(std::int64_t seconds, bool locked);
    void resume(std::shared_ptr<ControlChannel> channel, const TermOpen& open, std::int64_t seconds);
    void endFromHost(std::string reason);
    void endLockedAtTheMac();
    void endNotAllowed();
    // The program quits: the shell ends with it, and its device is told so.
    void endWithTheHost();
    void close();

    const std::string device;
    const std::string deviceID;
    const std::string id;
    // Server fields.
    KeptShell keep;
    bool asked = false;
    bool closed = false;
    ControlChannel* connection = nullptr;
    platform::TimerHandle expiry;
    const std::optional<std::int64_t> keptSeconds;

    // On the shell's queue (tests read them there).
    const std::shared_ptr<platform::PtyShell>& shell() const { return shell_; }
    const TermRing& ring() const { return ring_; }
    const TermFlow& flow() const { return flow_; }
    bool started() const { return started_; }
    bool over() const { return over_; }

private:
    HostTerminal(Setup setup, std::shared_ptr<ControlChannel> channel, std::string device,
                 std::string deviceID, std::optional<std::int64_t> keptSeconds,
                 std::function<void(HostTerminal&)> onEnd);
    void route(const ControlMessage& message);
    // Posts work that answers or ends the shell. It runs even when the server lets this terminal go
    // meanwhile (a viewer's goodbye and the end of its connection reach the server together): the task holds
    // the terminal until it has run, so the shell is hung up as asked rather than killed with the terminal.
    template <class Fn> void onShellQueue(Fn fn) {
        setup_.queue->async([self = shared_from_this(), fn = std::move(fn)]() mutable { fn(*self); });
    }
    void open(const TermOpen& open);
    void refuse(const TermEnd& end);
    void printed(Bytes piece);
    void exited(int status);
    void send(const Bytes& piece);
    void hangUp();
    void ended();
    std::string who() const { return "terminal for " + device; }

    Setup setup_;
    std::weak_ptr<ControlChannel> channel_;
    std::shared_ptr<platform::PtyShell> shell_;
    TermFlow flow_;
    TermRing ring_;
    bool started_ = false;
    bool over_ = false;
    std::function<void(HostTerminal&)> onEnd_;
};

// A window size from the device, within the bounds a shell is given.
std::uint16_t boundedColumns(std::int64_t columns);
std::uint16_t boundedRows(std::int64_t rows);

} // namespace quorvane::host
