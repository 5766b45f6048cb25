/*
 * Runs one shell for a remote device and joins it to whichever control channel is attached.
 * Messages and requests are posted to the shell's queue, where over_ and started_ decide what they
 * may still do. Output goes into the ring first and then to the channel, and flow control holds
 * the shell back until the device acknowledges what it took. The channel can be dropped and
 * replaced while the shell runs on; the ring then supplies what the device missed. Once over_ is
 * set, messages and output are ignored and what remains is the shell's exit and the call to
 * onEnd_.
 */
#include "Host/Terminal/HostTerminal.hpp"

#include "QuorvaneKit/Base/FileLog.hpp"
#include "QuorvaneKit/Protocol/TermKeeping.hpp"

#include <algorithm>
#include <cstdlib>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

namespace quorvane::host {

// Clamped before it is narrowed: 70,000 columns become 400, where a bare cast to 16 bits would
// wrap to 4,464.
std::uint16_t boundedColumns(std::int64_t columns) {
    return std::uint16_t(std::clamp(columns, HostTerminal::fewestColumns, HostTerminal::mostColumns));
}
std::uint16_t boundedRows(std::int64_t rows) {
    return std::uint16_t(std::clamp(rows, HostTerminal::fewestRows, HostTerminal::mostRows));
}

std::shared_ptr<HostTerminal> HostTerminal::make(Setup setup, std::shared_ptr<ControlChannel> channel,
                                                 std::string device, std::string deviceID,
                                                 std::optional<std::int64_t> keptSeconds,
                                                 std::function<void(HostTerminal&)> onEnd) {
    auto terminal = std::shared_ptr<HostTerminal>(new HostTerminal(std::move(setup), std::move(channel),
                                                                   std::move(device), std::move(deviceID),
                                                                   keptSeconds, std::move(onEnd)));
    // The terminal owns the shell and the shell owns these callbacks, so a strong pointer here
    // would be a cycle that keeps both alive. They are set after construction because a weak
    // pointer needs the finished shared one.
    std::weak_ptr<HostTerminal> weak = terminal;
    terminal->shell_->onOutput = [weak](Bytes piece) {
        if (const auto self = weak.lock()) self->printed(std::move(piece));
    };
    terminal->shell_->onExit = [weak](int status) {
        if (const auto self = weak.lock()) self->exited(status);
    };
    return terminal;
}

// Members are initialised in the order the class declares them: keep reads id and deviceID, and
// shell_ reads setup_, so those must stay declared first. The channel is held weakly, so the
// terminal does not keep a connection alive.
HostTerminal::HostTerminal(Setup setup, std::shared_ptr<ControlChannel> channel, std::string deviceName,
                           std::string key, std::optional<std::int64_t> kept,
                           std::function<void(HostTerminal&)> onEnd)
    : device(std::move(deviceName)), deviceID(std::move(key)), id(TermKeeping::newID()), keep{id, deviceID},
      keptSeconds(kept), setup_(std::move(setup)), channel_(channel),
      shell_(
          platform::PtyShell::make(setup_.queue, setup_.loop ? setup_.loop : platform::EventLoop::shared())),
      onEnd_(std::move(onEnd)) {}

platform::PtyShell::Environment HostTerminal::environment() {
    const passwd* entry = ::getpwuid(::getuid());
    // The home the host itself runs with, as its own folders are found (the account's where none is set):
    // a host started in a home of its own gives its shells that home and its shell profile.
    const char* set = std::getenv("HOME");
    const std::string home = set && *set ? set : entry && entry->pw_dir ? entry->pw_dir : "/";
    const std::string user = entry && entry->pw_name ? entry->pw_name : "";
    const char* lang = std::getenv("LANG");
    platform::PtyShell::Environment out{
        {"PATH", "/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin"},
        {"HOME", home},
        {"USER", user},
        {"LOGNAME", user},
        {"SHELL", platform::PtyShell::usersShell()},
        {"TERM", "xterm-256color"},
        {"COLORTERM", "truecolor"},
        // C.UTF-8 is the UTF-8 locale every Debian system has.
        {"LANG", lang && *lang ? lang : "C.UTF-8"},
        {"TERM_PROGRAM", "Quorvane"},
    };
    // Passed on only where the host has them set, so a missing one stays missing rather than
    // becoming empty.
    for (const char* key : {"TMPDIR", "SSH_AUTH_SOCK", "LC_ALL", "LC_CTYPE"})
        if (const char* value = std::getenv(key)) out.emplace_back(key, value);
    return out;
}

void HostTerminal::handle(const ControlMessage& message) {
    onShellQueue([message](HostTerminal& self) { self.route(message); });
}

// The shell must have been started by a TermOpen before input or a size has any effect, and a
// further TermOpen is ignored while it runs.
void HostTerminal::route(const ControlMessage& message) {
    if (over_) return;
    if (const auto* open = message.as<TermOpen>()) {
        if (!started_) this->open(*open);
    } else if (const auto* input = message.as<TermInput>()) {
        if (started_) shell_->write(input->bytes.bytes);
    } else if (const auto* size = message.as<TermSize>()) {
        if (started_) shell_->resize(boundedColumns(size->columns), boundedRows(size->rows));
    } else if (const auto* ack = message.as<TermAck>()) {
        if (flow_.acknowledged(ack->taken)) shell_->releaseOutput();
    } else if (message.is<TermClose>()) {
        // Set before the hang-up so that exited() does not answer on a channel closed here. With a
        // shell running, ended() is left to exited(); without one no exit will come, so it is
        // called at once.
        over_ = true;
        if (started_) {
            qlog(who() + ": closed on the device; hanging up the shell");
            hangUp();
        }
        if (const auto channel = channel_.lock()) channel->close("terminal closed");
        if (!started_) ended();
    }
}

void HostTerminal::open(const TermOpen& request) {
    const auto columns = boundedColumns(request.columns);
    const auto rows = boundedRows(request.rows);
    // A setup without a verdict function counts as a refusal.
    const auto verdict = setup_.verdict ? setup_.verdict() : DeviceVerdict::notAllowed;
    if (verdict == DeviceVerdict::locked) {
        qlog(who() + " refused: this computer is locked");
        return refuse(TermEnd{std::string(TermEnd::locked)});
    }
    if (verdict != DeviceVerdict::allowed) {
        qlog(who() + " refused: it may not open one");
        return refuse(TermEnd{std::string(TermEnd::notAllowed), {}, std::string(TermEnd::notAllowedDetail)});
    }
    const std::string shell = setup_.shell.empty() ? platform::PtyShell::usersShell() : setup_.shell;
    try {
        shell_->start(shell, columns, rows, environment());
    } catch (const std::exception& e) {
        qlog(who() + ": the shell could not be started: " + e.what());
        return refuse(TermEnd{std::string(TermEnd::failed), {}, std::string(e.what())});
    }
    // Set only once start() has returned: after a throw the terminal is refused with started_
    // still false, and nothing tries to hang up a shell that never ran.
    started_ = true;
    std::string line = who() + ": " + shell + " started (pid " + std::to_string(shell_->pid()) + ", " +
                       shell_->terminalName() + ", " + std::to_string(columns) + " x " +
                       std::to_string(rows) + ")";
    if (keptSeconds) line += ", kept for " + TermKeeping::words(*keptSeconds) + " if the connection drops";
    qlog(line);
    if (keptSeconds)
        if (const auto channel = channel_.lock()) channel->send(TermKept{id, *keptSeconds, 0});
}

// Also used on running shells by the methods that end a terminal; they hang up afterwards. There
// ended() runs here and can run again from exited(), so onEnd_ must bear more than one call.
void HostTerminal::refuse(const TermEnd& end) {
    over_ = true;
    if (const auto channel = channel_.lock()) channel->sendAndClose(end, "terminal refused: " + end.reason);
    ended();
}

void HostTerminal::printed(Bytes piece) {
    if (over_) return;
    // Kept even with no channel attached, since this is what resume() replays.
    ring_.append(piece);
    send(piece);
}

// Does not touch the ring, so a replay can pass through here without being recorded twice. With no
// channel nothing is counted, and a detached shell is not held back for want of acknowledgements.
void HostTerminal::send(const Bytes& piece) {
    const auto channel = channel_.lock();
    if (!channel) return;
    channel->send(TermOutput{TermBytes{piece}});
    if (flow_.sentBytes(piece.size())) shell_->holdOutput();
}

void HostTerminal::exited(int status) {
    if (!over_) {
        over_ = true;
        // A shell that exits with 3 gives 3; one killed by signal 9 gives -9, so the sign tells
        // the two apart.
        const int code = WIFSIGNALED(status) ? -WTERMSIG(status) : WEXITSTATUS(status);
        const auto channel = channel_.lock();
        qlog(who() + ": the shell ended (" + std::to_string(code) + ")" +
             (!channel && keptSeconds ? " while kept" : ""));
        if (channel) channel->sendAndClose(TermEnd{std::string(TermEnd::exited), code}, "the shell ended");
    }
    ended();
}

void HostTerminal::ended() {
    if (onEnd_) onEnd_(*this);
}

void HostTerminal::hangUp() {
    // Once over_ is set, route() drops the acknowledgements that would release held output, so it
    // is released here.
    shell_->releaseOutput();
    shell_->hangUp();
}

void HostTerminal::detach(std::int64_t seconds, bool locked) {
    asyncWeak(*setup_.queue, weak_from_this(), [seconds, locked](HostTerminal& self) {
        if (self.over_) return self.ended();
        // Without a shell there is nothing to keep: a locked computer is given as the reason to
        // the device, and a dropped connection just ends the terminal.
        if (!self.started_) {
            if (locked) return self.refuse(TermEnd{std::string(TermEnd::locked)});
            self.over_ = true;
            return self.ended();
        }
        qlog(self.who() + ": kept for " + TermKeeping::words(seconds) + ", as " +
             (locked ? "this computer was locked at its own keyboard" : "the connection dropped") + " (" +
             std::to_string(self.ring_.total()) + " bytes printed so far)");
        if (const auto channel = self.channel_.lock(); locked && channel)
            channel->sendAndClose(TermEnd{std::string(TermEnd::locked), {}, {}, seconds},
                                  "terminal kept: locked at this computer");
        self.channel_.reset();
        // Bytes still unacknowledged on the old connection will not be acknowledged now. The count
        // starts afresh and the shell is released, or it could stay held while nobody is attached.
        self.flow_ = {};
        self.shell_->releaseOutput();
    });
}

void HostTerminal::resume(std::shared_ptr<ControlChannel> channel, const TermOpen& open,
                          std::int64_t seconds) {
    asyncWeak(*setup_.queue, weak_from_this(), [channel, open, seconds](HostTerminal& self) {
        if (self.over_ || !self.started_) {
            channel->sendAndClose(TermEnd{std::string(TermEnd::gone)}, "terminal gone");
            return;
        }
        // The old channel is told before it is replaced. The same channel resuming again must not
        // be closed, hence the comparison.
        if (const auto old = self.channel_.lock(); old && old != channel) {
            qlog(self.who() + ": taken over by a new connection of the same device");
            old->sendAndClose(TermEnd{std::string(TermEnd::takenOver), {}, {}, seconds},
                              "terminal taken over");
        }
        self.channel_ = channel;
        self.flow_ = {};
        self.shell_->releaseOutput();
        self.shell_->resize(boundedColumns(open.columns), boundedRows(open.rows));
        auto replay = self.ring_.since(open.from.value_or(0));
        // A device that has output up to 1,000 when the ring now begins at 5,000 has lost 4,000
        // bytes. One that names no offset has lost everything before the ring's start.
        const std::uint64_t lost =
            open.from ? (replay.from > *open.from ? replay.from - *open.from : 0) : replay.from;
        qlog(self.who() + ": resumed from offset " + std::to_string(replay.from) + " (" +
             std::to_string(replay.bytes.size()) + " bytes to send again" +
             (lost ? ", " + std::to_string(lost) + " bytes no longer held" : "") + ")");
        // Goes ahead of the replay, as it carries the offset at which the replayed bytes begin.
        channel->send(TermKept{self.id, seconds, replay.from});
        // Cut into pieces that each count towards flow control. Reaching the limit holds new shell
        // output but does not stop this loop, so the whole replay is sent.
        for (std::size_t at = 0; at < replay.bytes.size(); at += TermFlow::piece) {
            const auto end = std::min(replay.bytes.size(), at + TermFlow::piece);
            self.send(
                Bytes(replay.bytes.begin() + std::ptrdiff_t(at), replay.bytes.begin() + std::ptrdiff_t(end)));
        }
    });
}

void HostTerminal::endFromHost(std::string reason) {
    onShellQueue([reason](HostTerminal& self) {
        if (self.over_) return;
        qlog(self.who() + ": " + reason);
        // over_ stays false here, so exited() still sends the device the exit code. Without a
        // shell, the terminal ends only if its channel is gone too.
        if (self.started_) return self.hangUp();
        if (!self.channel_.lock()) {
            self.over_ = true;
            self.ended();
        }
    });
}

void HostTerminal::endLockedAtTheMac() {
    onShellQueue([](HostTerminal& self) {
        if (self.over_) return;
        qlog(self.who() + ": ended, as this computer was locked at its own keyboard");
        // Comes before the hang-up: it sets over_, so the device is told of the lock and exited()
        // sends no second ending.
        self.refuse(TermEnd{std::string(TermEnd::locked)});
        if (self.started_) self.hangUp();
    });
}

void HostTerminal::endWithTheHost() {
    onShellQueue([](HostTerminal& self) {
        if (self.over_) return;
        qlog(self.who() + ": ended, as Quorvane Host quits");
        const bool started = self.started_;
        self.refuse(TermEnd{std::string(TermEnd::exited)});
        if (started) self.hangUp();
    });
}

void HostTerminal::endNotAllowed() {
    onShellQueue([](HostTerminal& self) {
        if (self.over_) return;
        qlog(self.who() + ": ended, as this device may no longer have one");
        // The refusal gives the device its reason first; the exit that follows the hang-up then
        // only reaches ended().
        self.refuse(TermEnd{std::string(TermEnd::notAllowed), {}, std::string(TermEnd::notAllowedDetail)});
        if (self.started_) self.hangUp();
    });
}

void HostTerminal::close() {
    onShellQueue([](HostTerminal& self) {
        if (self.over_) return;
        self.over_ = true;
        // A terminal that never had a shell is just marked over, without a call to onEnd_; with
        // one, that call follows from exited().
        if (!self.started_) return;
        qlog(self.who() + ": the connection closed; hanging up the shell");
        self.hangUp();
    });
}

} // namespace quorvane::host
