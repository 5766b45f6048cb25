/*
 * Runs the terminals of paired devices and lets a shell outlive its connection for a set time.
 * shells_ holds each terminal by its own ID, connected or kept, while terminals_ maps a live
 * channel to the terminal it feeds, so a kept shell is in the first map alone. A first message
 * either opens a shell or resumes a kept one; a lost connection then ends the shell or detaches it
 * under a wall-clock deadline. Endings meet in terminalEnded, which clears both maps and
 * republishes the status. The maps have no lock here: work from other threads has to be posted to
 * queue_ first.
 */
#include "Host/Server/HostServer.hpp"

#include "QuorvaneKit/Base/FileLog.hpp"
#include "QuorvaneKit/Protocol/TermKeeping.hpp"

#include <algorithm>
#include <tuple>

namespace quorvane::host {

// Read from the preferences on each call, so a changed setting counts from the next decision on.
// Zero or less means that shells are not kept.
std::int64_t HostServer::keepSeconds() const {
    return seconds(env_.preferences->terminalKeep());
}

WallTime HostServer::wallNow() const {
    return env_.wallNow ? env_.wallNow() : std::chrono::system_clock::now();
}

// A first message that is not a TermOpen still starts a shell, one that is not kept. Once the
// terminal is registered, the first message falls through to the same handle call as later ones.
void HostServer::terminalMessage(bool first, const PairedDevice& device,
                                 const std::shared_ptr<ControlChannel>& channel,
                                 const ControlMessage& message) {
    ControlChannel* const id = channel.get();
    if (first) {
        const auto* open = message.as<TermOpen>();
        // Resuming comes before the limit check because it adds no shell: a device can return to
        // its kept one even when mostShells are open.
        if (open && open->resume) return resumeTerminal(*open->resume, *open, device, channel);
        const std::string name = device.shownName();
        if (shells_.size() >= mostShells) {
            qlog("terminal for " + name + " refused: " + std::to_string(shells_.size()) +
                 " are open already (kept ones included)");
            return channel->sendAndClose(TermEnd{std::string(TermEnd::busy)}, "too many terminals");
        }
        qlog("terminal: " + name + " opened a connection for a terminal");
        const auto keep = keepSeconds();
        // Keeping needs both sides: the device asks for it and the setting is above zero. With a
        // setting of 0, a request to keep gives a shell that ends with its connection.
        const bool asked = open && open->keep.value_or(false) && keep > 0;
        std::weak_ptr<HostServer> weak = weak_from_this();
        const std::string keyID = device.id();
        auto permissions = env_.permissions;
        // The check captures the permission store and the key ID by value, so it needs no live
        // server. It passes no lock state, so each call asks the lock watcher again.
        HostTerminal::Setup setup{env_.terminals, nullptr, env_.terminalShell, [permissions, keyID] {
                                      return permissions->verdict(DeviceAct::startShell, keyID);
                                  }};
        // The ended callback holds the server weakly and only posts to queue_, where the maps may
        // be changed. Both pointers are locked again there, since either object can be gone by the
        // time the block runs.
        auto terminal =
            HostTerminal::make(std::move(setup), channel, name, keyID,
                               asked ? std::optional(keep) : std::nullopt, [weak](HostTerminal& ended) {
                                   std::weak_ptr<HostTerminal> which = ended.weak_from_this();
                                   if (const auto self = weak.lock())
                                       self->queue_->async([weak, which] {
                                           const auto server = weak.lock();
                                           const auto terminal = which.lock();
                                           if (server && terminal) server->terminalEnded(terminal);
                                       });
                               });
        terminal->asked = asked;
        terminal->connection = id;
        // A terminal's connection no longer counts against an address's share of the connections still
        // proving themselves (the handshake table keeps holding the channel).
        connections_.erase(id);
        terminals_[id] = terminal;
        shells_[terminal->id] = terminal;
        terminalsChanged();
    }
    const auto it = terminals_.find(id);
    if (it == terminals_.end()) return;
    // Remembers that the user closed the terminal on purpose, so that terminalConnectionGone ends
    // the shell instead of keeping it.
    if (message.is<TermClose>()) it->second->closed = true;
    it->second->handle(message);
}

void HostServer::resumeTerminal(const std::string& shellID, const TermOpen& open, const PairedDevice& device,
                                const std::shared_ptr<ControlChannel>& channel) {
    const std::string name = device.shownName();
    std::shared_ptr<HostTerminal> candidate;
    // A shell opened without keeping is treated like an unknown ID: no candidate reaches the
    // decision.
    if (const auto it = shells_.find(shellID); it != shells_.end() && it->second->asked)
        candidate = it->second;
    const auto verdict = env_.permissions->verdict(DeviceAct::startShell, device.id());
    const auto keep = keepSeconds();
    const auto now = wallNow();
    const auto decision = TermKeeping::resume(candidate ? std::optional(candidate->keep) : std::nullopt,
                                              device.id(), verdict, keep, now);
    if (std::holds_alternative<TermKeeping::Resume::Take>(decision)) {
        // The old timer goes first, then the old channel's entry if one is still attached, so that
        // channel can no longer feed the shell. Pointing connection at the new channel also makes
        // a late terminalConnectionGone for the old one return early.
        candidate->expiry.cancel();
        if (candidate->connection) terminals_.erase(candidate->connection);
        candidate->keep.attach();
        // A close noted on an earlier connection must not count for this one, or the next dropped
        // connection would end the shell.
        candidate->closed = false;
        candidate->connection = channel.get();
        terminals_[channel.get()] = candidate;
        connections_.erase(channel.get());
        qlog("terminal for " + name + ": back in its kept shell");
        candidate->resume(channel, open, keep);
        return terminalsChanged();
    }
    if (std::holds_alternative<TermKeeping::Resume::NotAllowed>(decision)) {
        qlog("terminal for " + name + ": resume refused, it may not have a terminal; its shell is ended");
        channel->sendAndClose(
            TermEnd{std::string(TermEnd::notAllowed), {}, std::string(TermEnd::notAllowedDetail)},
            "terminal refused: not-allowed");
        if (candidate) candidate->endNotAllowed();
        return;
    }
    // Only the new channel is closed here. The shell stays detached with its timer running, and
    // the device is told how much time is left.
    if (const auto* locked = std::get_if<TermKeeping::Resume::Locked>(&decision)) {
        qlog("terminal for " + name + ": resume refused, this computer is locked; the shell stays kept (" +
             TermKeeping::words(locked->keptFor) + " left)");
        return channel->sendAndClose(TermEnd{std::string(TermEnd::locked), {}, {}, locked->keptFor},
                                     "terminal kept: locked");
    }
    qlog("terminal for " + name + ": asked to resume a shell that is not kept for it");
    channel->sendAndClose(TermEnd{std::string(TermEnd::gone)}, "terminal gone");
}

void HostServer::terminalConnectionGone(const std::shared_ptr<HostTerminal>& terminal,
                                        ControlChannel* connection) {
    // Ignores a channel the terminal has already left, through a resume on another channel or a
    // detach at the lock. Without this check, its late end would detach or end a shell that is in
    // use again.
    if (terminal->connection != connection) return;
    terminal->connection = nullptr;
    const auto keep = keepSeconds();
    // The setting is read now, not when the shell was opened: a shell opened with keeping on still
    // ends here if keeping has since been turned off.
    if (!terminal->asked || terminal->closed || keep <= 0) {
        terminal->close();
        return terminalEnded(terminal);
    }
    // The deadline is set before terminalsChanged, which publishes it.
    terminal->keep.detach(wallNow(), keep);
    scheduleExpiry(terminal, keep);
    terminalsChanged();
    terminal->detach(keep, false);
}

// Replaces any earlier timer, so a terminal has one at a time. The block holds weak pointers, so a
// waiting timer keeps neither the server nor the shell alive.
void HostServer::scheduleExpiry(const std::shared_ptr<HostTerminal>& terminal, std::int64_t after) {
    terminal->expiry.cancel();
    std::weak_ptr<HostServer> weak = weak_from_this();
    std::weak_ptr<HostTerminal> which = terminal;
    terminal->expiry = queue_->asyncAfter(platform::seconds(double(after)), [weak, which] {
        const auto self = weak.lock();
        const auto terminal = which.lock();
        if (!self || !terminal) return;
        const auto it = self->shells_.find(terminal->id);
        // A block already on its way may run after the shell has ended or its device has come
        // back; in both cases it must do nothing.
        if (it == self->shells_.end() || it->second != terminal || terminal->keep.attached()) return;
        const auto now = self->wallNow();
        // The wall clock decides, not the firing of the timer. If the clock is set back 60 s
        // during a 600 s keep, the timer fires with about 60 s left and is armed again for that
        // time. The floor of 1 s avoids firing again without a pause.
        if (terminal->keep.expired(now)) {
            terminal->endFromHost("hung up: kept for " + TermKeeping::words(terminal->keep.seconds) +
                                  " and nobody came back");
            return self->terminalEnded(terminal);
        }
        // The machine slept through part of the keep time: the deadline is on the wall clock.
        self->scheduleExpiry(terminal, std::max<std::int64_t>(1, terminal->keep.remaining(now).value_or(1)));
    });
}

// May run twice for one terminal, once directly and once through the ended callback. Each entry is
// erased only if it still points to this terminal, so the second run changes nothing and publishes
// nothing.
void HostServer::terminalEnded(const std::shared_ptr<HostTerminal>& terminal) {
    terminal->expiry.cancel();
    if (terminal->connection) {
        if (const auto it = terminals_.find(terminal->connection);
            it != terminals_.end() && it->second == terminal)
            terminals_.erase(it);
    }
    terminal->connection = nullptr;
    if (const auto it = shells_.find(terminal->id); it != shells_.end() && it->second == terminal) {
        shells_.erase(it);
        terminalsChanged();
    }
}

// Builds three lists in one order: the same index in names, ids and until means the same shell.
// Call it after every change to shells_ or to a deadline.
void HostServer::terminalsChanged() {
    std::vector<std::shared_ptr<HostTerminal>> list;
    for (const auto& [id, terminal] : shells_)
        list.push_back(terminal);
    std::stable_sort(list.begin(), list.end(), [](const auto& a, const auto& b) {
        // The shell ID breaks ties between shells of one device, so their order does not depend on
        // the map.
        return std::tie(a->device, a->deviceID, a->id) < std::tie(b->device, b->deviceID, b->id);
    });
    std::vector<std::string> names, ids;
    std::vector<std::optional<WallTime>> until;
    for (const auto& terminal : list) {
        names.push_back(terminal->device);
        ids.push_back(terminal->deviceID);
        until.push_back(terminal->keep.deadline());
    }
    setStatus([&](HostStatus& s) { s.terminals = names; });
    setStatus([&](HostStatus& s) { s.terminalIDs = ids; });
    setStatus([&](HostStatus& s) { s.terminalsKeptUntil = until; });
}

void HostServer::terminalKeepTurnedOff() {
    asyncWeak(*queue_, weak_from_this(), [](HostServer& self) {
        // Iterates over a copy because terminalEnded erases from shells_. Connected shells are
        // left alone here; with keeping off, they end when their connection goes.
        const auto all = self.shells_;
        for (const auto& [id, terminal] : all)
            if (!terminal->connection) {
                terminal->endFromHost("hung up: this computer no longer keeps terminals");
                self.terminalEnded(terminal);
            }
    });
}

void HostServer::endTerminals() {
    asyncWeak(*queue_, weak_from_this(), [](HostServer& self) {
        // The copy is needed because terminalEnded removes detached shells from shells_ during the
        // loop.
        const auto all = self.shells_;
        for (const auto& [id, terminal] : all) {
            if (terminal->connection) {
                // It reports its end itself once its shell is gone.
                terminal->endFromHost("ended from this computer");
            } else {
                terminal->endFromHost("ended from this computer while kept");
                self.terminalEnded(terminal);
            }
        }
    });
}

// Works on the maps directly without posting, so the caller must already be on queue_.
void HostServer::terminalsLockedAtTheMac() {
    const auto keep = keepSeconds();
    const auto all = shells_;
    for (const auto& [id, terminal] : all) {
        const auto decision =
            TermKeeping::atLockAtTheMac(terminal->connection != nullptr, terminal->asked, true, keep);
        if (std::holds_alternative<TermKeeping::AtLock::End>(decision)) {
            terminal->endLockedAtTheMac();
        } else if (const auto* detach = std::get_if<TermKeeping::AtLock::Detach>(&decision)) {
            // The entry is erased while connection still holds its key. Clearing connection
            // afterwards makes the later end of that channel a no-op in terminalConnectionGone, so
            // the keep time is not started again.
            terminals_.erase(terminal->connection);
            terminal->connection = nullptr;
            terminal->keep.detach(wallNow(), detach->keptFor);
            scheduleExpiry(terminal, detach->keptFor);
            terminal->detach(detach->keptFor, true);
        }
    }
    terminalsChanged();
}

void HostServer::terminalsNotAllowed(const std::string& keyID) {
    // Acts on notAllowed alone; any other verdict leaves the device's shells running.
    if (env_.permissions->verdict(DeviceAct::terminalConnection, keyID) != DeviceVerdict::notAllowed) return;
    // No copy is needed: the ended callback only posts to queue_, so entries leave shells_ after
    // this loop.
    for (const auto& [id, terminal] : shells_)
        if (terminal->deviceID == keyID) terminal->endNotAllowed();
}

} // namespace quorvane::host
