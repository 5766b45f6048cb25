/*
 * Lets a new device pair with this computer, either by a code with a number shown on both ends or
 * over a cable, and cuts off devices that are no longer paired. A caller becomes the single
 * current attempt in nearby_; its hello and nonce messages drive the exchange, the resulting
 * request is put in the status, and the answer given here either stores the device or drops the
 * attempt. Entry points called from elsewhere hop to queue_, where the offer, the attempt and the
 * status are changed without further locking. Link callbacks and timers hold weak pointers and act
 * only while their attempt is still the one in nearby_.
 */
#include "Host/Server/HostServer.hpp"
#include "QuorvaneKit/Base/TimeOfDay.hpp"

#include "Platform/Net.hpp"
#include "QuorvaneKit/Base/FileLog.hpp"
#include "QuorvaneKit/Net/DirectLink.hpp"
#include "QuorvaneKit/Net/NetworkTransports.hpp"
#include "QuorvaneKit/Pairing/PermissionBook.hpp"
#include "QuorvaneKit/Protocol/Handshake.hpp"

#include <ctime>
#include <set>

namespace quorvane::host {

// One caller's pairing from connection to answer. It counts as current for as long as nearby_
// points at it, so clearing nearby_ is what ends it.
struct HostServer::NearbyAttempt {
    int id = 0;
    std::shared_ptr<NearbyLink> link;
    std::optional<NearbyHost> exchange;
    // Set once the reveal has been sent. Until then there is no request to answer, and
    // answerPairRequestOnQueue ignores the attempt.
    std::optional<std::string> number;
    bool byCable = false;
    std::string address;

    std::string label() const { return byCable ? "pairing over the cable" : "pairing by number"; }
};

// MARK: the code

void HostServer::makePairingCode(CodeDone done, bool givenOut) {
    std::weak_ptr<HostServer> weak = weak_from_this();
    auto local =
        env_.localAddresses ? env_.localAddresses : [] { return platform::net::localNetworkAddresses(); };
    // The address lookups run here so that they don't hold up queue_. What they need is captured
    // by value, because the server may be destroyed meanwhile.
    env_.background->async([weak, done, givenOut, tailscale = env_.tailscale, local, queue = queue_] {
        std::vector<std::string> hints;
        if (auto name = tailscale->selfDNSName()) hints.push_back(*name);
        if (auto ip = tailscale->ipv4Address()) hints.push_back(*ip);
        // Then this machine's addresses on its networks: a viewer where no discovery daemon answers dials
        // them.
        for (auto& address : local())
            hints.push_back(std::move(address));
        hints = HandshakeReply::fittedAddresses(hints, PairingCode::mostAddresses);
        queue->async([weak, done, givenOut, hints] {
            const auto self = weak.lock();
            if (!self) return;
            if (!self->identity_) {
                // Without an identity there is no key to put in a code, so the caller gets two
                // empty values and any earlier offer stays as it was.
                self->env_.main->async([done] { done(std::nullopt, std::nullopt); });
                return;
            }
            self->offer_.emplace(self->offerNow());
            self->offerHints_ = hints;
            self->offerUsedBy_.reset();
            // A by-number attempt belongs to the previous code and ends with it. The true spares
            // an attempt over the cable, which doesn't depend on a code.
            self->dropNearby("a new pairing code was made", true);
            self->announceAgain();
            self->setStatus([](HostStatus& s) {
                s.lastPaired.reset();
                s.lastPairedID.reset();
            });
            PairingCode code(self->identity_->publicKeyBytes(), self->offer_->secret(), self->servingPort(),
                             self->hostName(), hints);
            self->offerCode_ = code;
            self->offerGivenOut_ = givenOut;
            const WallTime expiry = self->offerExpiry();
            qlog("pairing: a code is on offer until " + timeOfDay(expiry));
            self->env_.main->async([done, code, expiry] { done(code, expiry); });
        });
    });
}

// Turns the offer's expiry, kept on the clock of offerNow, into a wall-clock time by adding the
// time left to the present: with 90 seconds left at 12:00:00 the result is 12:01:30. offer_ must
// be set.
WallTime HostServer::offerExpiry() const {
    return std::chrono::system_clock::now() +
           std::chrono::duration_cast<WallTime::duration>(offer_->expires() - offerNow());
}

void HostServer::pairingCodeForWindow(CodeDone done) {
    std::weak_ptr<HostServer> weak = weak_from_this();
    queue_->async([weak, done] {
        const auto self = weak.lock();
        if (!self) return;
        // A code already given out is shown again while it is still on offer; making a new one
        // would replace the offer and leave the code someone was handed useless.
        if (self->offerGivenOut_ && self->offerCode_ && self->codeOnOffer()) {
            qlog("pairing: the window shows the code given out, on offer until " +
                 timeOfDay(self->offerExpiry()));
            self->env_.main->async(
                [done, code = *self->offerCode_, expiry = self->offerExpiry()] { done(code, expiry); });
            return;
        }
        self->makePairingCode(done);
    });
}

void HostServer::cancelPairing() {
    asyncWeak(*queue_, weak_from_this(), [](HostServer& self) {
        // Closing the window must not cancel a code that was given out, so that one stays on offer
        // until it runs out or is used.
        if (self.offerGivenOut_ && self.codeOnOffer()) return;
        if (self.codeOnOffer()) qlog("pairing: the code was withdrawn");
        // offerCode_ keeps its old value here, so its presence alone does not mean that a code is
        // open; check codeOnOffer as well.
        self.offer_.reset();
        self.dropNearby("pairing was closed on this computer", true);
        self.announceAgain();
    });
}

// MARK: nearby callers

void HostServer::nearbyCaller(std::shared_ptr<SocketTransport> connection, Bytes rest) {
    if (!identity_) return connection->cancel();
    const auto interface = connection->interface();
    // A connection with no known interface is treated as not coming by cable.
    const bool cameByCable = interface && DirectLink::isCable(*interface);
    const bool macLocked = env_.lock->locked() || env_.lock->read();
    const bool panelOpen = codeOnOffer();
    const bool busy = nearby_ != nullptr;
    const std::string address = connection->remoteIP().value_or("?");
    const auto admission = CablePairing::admit(cameByCable, panelOpen, busy, macLocked);
    if (admission == CablePairing::Admission::hangUp) {
        if (cameByCable)
            qlog("pairing over the cable: hung up on the caller at " + address + " on " +
                 (interface ? DirectLink::note(*interface) : std::string("?")) + " (" +
                 (macLocked ? "this computer is locked" : "another pairing is running") + ")");
        return connection->cancel();
    }
    auto attempt = std::make_shared<NearbyAttempt>();
    // Each attempt gets a new number, so an answer meant for an earlier request can't be applied
    // to this one.
    attempt->id = ++nearbySerial_;
    attempt->byCable = admission == CablePairing::Admission::byCable;
    attempt->address = address;
    attempt->link = NearbyLink::make(connection, queue_, std::move(rest));
    // A cable caller can arrive with no code on offer, so its addresses are worked out now; a
    // by-number caller gets the ones gathered when the code was made.
    attempt->exchange.emplace(identity_->publicKeyBytes(), hostName(), servingPort(),
                              attempt->byCable ? answerAddresses() : offerHints_);
    nearby_ = attempt;
    std::weak_ptr<HostServer> weak = weak_from_this();
    // The attempt owns the link and the link owns these callbacks, so a strong pointer here would
    // form a cycle that keeps both alive.
    std::weak_ptr<NearbyAttempt> weakAttempt = attempt;
    attempt->link->onMessage = [weak, weakAttempt](NearbyPairing::Message type, Bytes payload) {
        const auto self = weak.lock();
        const auto attempt = weakAttempt.lock();
        if (self && attempt && self->nearby_ == attempt) self->nearbyMessage(attempt, type, payload);
    };
    attempt->link->onClose = [weak, weakAttempt](const std::string&) {
        const auto self = weak.lock();
        const auto attempt = weakAttempt.lock();
        if (self && attempt && self->nearby_ == attempt) self->nearbyClosed(attempt);
    };
    // This timer isn't cancelled when an attempt ends. If attempt 3 is over and attempt 4 is
    // current when the timer of 3 fires, the comparison fails and nothing happens. The time runs
    // from the connection, not from when the request is shown.
    queue_->asyncAfter(platform::seconds(CablePairing::answerSeconds), [weak, weakAttempt] {
        const auto self = weak.lock();
        const auto attempt = weakAttempt.lock();
        if (self && attempt && self->nearby_ == attempt)
            self->dropNearby("nobody answered at this computer", false);
    });
    // Comes last, since a message arriving before the callbacks and nearby_ are set would be lost.
    attempt->link->adopt();
}

// Answers hello with an offer and nonce with a reveal; other types are ignored. An exception from
// any step is caught below and ends the attempt.
void HostServer::nearbyMessage(const std::shared_ptr<NearbyAttempt>& attempt, NearbyPairing::Message type,
                               const Bytes& payload) {
    try {
        if (type == NearbyPairing::Message::hello) {
            const Bytes offer = attempt->exchange->offer(payload);
            const Bytes& deviceKey = attempt->exchange->clientKey();
            // The check has to follow the call to offer, which reads the hello that carries the
            // device's key.
            if (attempt->byCable && cableRefusals_.isRefused(deviceKey, uptimeMicros())) {
                qlog("pairing over the cable: hung up on " + KeyID::of(deviceKey) +
                     ", turned away at this computer less than two minutes ago");
                // Cleared before the close, so that onClose no longer finds this attempt current
                // and nearbyClosed doesn't run.
                nearby_.reset();
                attempt->link->close("refused recently");
                return;
            }
            attempt->link->send(NearbyPairing::Message::offer, offer);
        } else if (type == NearbyPairing::Message::nonce) {
            auto reveal = attempt->exchange->reveal(payload);
            attempt->link->send(NearbyPairing::Message::reveal, reveal.body);
            attempt->number = reveal.number;
            const std::string name = DeviceKind::cleanName(attempt->exchange->clientName());
            qlog(attempt->label() + ": \"" + name + "\" at " + attempt->address +
                 " is asking; waiting for an answer at this computer");
            PairRequest request;
            request.id = attempt->id;
            request.name = name.empty() ? PairedDevices::unnamed : name;
            // Left empty for a cable request, although the attempt keeps its number as the mark
            // that it can be answered.
            request.number = attempt->byCable ? "" : reveal.number;
            request.byCable = attempt->byCable;
            setStatus([&](HostStatus& s) { s.pairRequest = request; });
        }
    } catch (const std::exception& error) {
        qlog(attempt->label() + ": dropped the caller at " + attempt->address + " (" + error.what() + ")");
        dropNearby(std::nullopt, false);
    }
}

void HostServer::nearbyClosed(const std::shared_ptr<NearbyAttempt>& attempt) {
    if (attempt->number) qlog(attempt->label() + ": the device went away");
    nearby_.reset();
    setStatus([](HostStatus& s) { s.pairRequest.reset(); });
}

// Ends the current attempt, telling the device no if its link is still open. Pass no reason when
// the caller has already logged one. With byNumberOnly, a cable attempt is left running.
void HostServer::dropNearby(const std::optional<std::string>& reason, bool byNumberOnly) {
    if (!nearby_ || (byNumberOnly && nearby_->byCable)) return;
    // Holds the attempt past the reset below, which may release the last other reference while the
    // link is still needed.
    const auto attempt = nearby_;
    if (reason && attempt->number) qlog(attempt->label() + ": ended (" + *reason + ")");
    nearby_.reset();
    setStatus([](HostStatus& s) { s.pairRequest.reset(); });
    // A single 0 byte means not paired; pairNearby sends 1.
    if (!attempt->link->closed()) attempt->link->send(NearbyPairing::Message::result, Bytes{0}, true);
}

// MARK: the Mac's answer

void HostServer::answerPairRequest(int id, bool allow) {
    // Measured before the hop to queue_, so that waiting there can't make a connected device's
    // input look older than it was when the answer was given.
    const auto mark = env_.lastRemoteInput ? env_.lastRemoteInput() : std::nullopt;
    const bool recentInput = PermissionChangeGuard::askedFromSession(mark, uptimeMicros());
    asyncWeak(*queue_, weak_from_this(), [id, allow, recentInput](HostServer& self) {
        self.answerPairRequestOnQueue(id, allow, recentInput);
    });
}

void HostServer::answerPairRequestOnQueue(int id, bool allow, bool recentInput) {
    const auto attempt = nearby_;
    // Covers late and repeated answers: after a first answer that ended the attempt, nearby_ is
    // empty or has another id.
    if (!attempt || attempt->id != id || !attempt->number) return;
    const Bytes deviceKey = attempt->exchange->clientKey();
    if (attempt->byCable && !allow) {
        // A refusal that may have come from a connected device's own input still ends the attempt,
        // but it doesn't get the new device hung up on for two minutes.
        if (recentInput) {
            qlog("pairing over the cable: not allowed (straight after a connected device's input, so not "
                 "turned "
                 "away)");
        } else {
            qlog("pairing over the cable: not allowed at this computer; " + KeyID::of(deviceKey) +
                 " is hung up on for two minutes");
            cableRefusals_.refuse(deviceKey, uptimeMicros());
        }
        return dropNearby(std::nullopt, false);
    }
    if (attempt->byCable) {
        const bool macLocked = env_.lock->locked() || env_.lock->read();
        // An Allow that doesn't count leaves the attempt and its request in place with a note, so
        // someone at the computer can answer again until the time runs out.
        if (!CablePairing::allowCounts(recentInput, macLocked)) {
            qlog(std::string("pairing over the cable: Allow did not count (") +
                 (recentInput ? "it came straight after a connected device's input"
                              : "this computer is locked") +
                 ")");
            if (status_.pairRequest) {
                setStatus([&](HostStatus& s) {
                    s.pairRequest->note = recentInput
                                              ? "Only someone at this computer can allow this. A connected "
                                                "device was using the keyboard or pointer just then."
                                              : "Unlock this computer first.";
                });
                // Raised after the note is set, so whoever reacts to the new count finds the
                // matching note.
                setStatus([](HostStatus& s) { ++s.pairRequest->asked; });
            }
            return;
        }
        if (codeOnOffer()) qlog("pairing: the code was withdrawn, as a device was paired over the cable");
        offer_.reset();
        return pairNearby(attempt);
    }
    // A by-number answer that comes straight after a connected device's input may be that device's own
    // click: it is not taken as the Mac's user's.
    if (allow && codeOnOffer() && !recentInput) {
        offer_->close();
        return pairNearby(attempt);
    }
    qlog(std::string("pairing by number: not allowed at this computer") +
         (allow && recentInput ? " (straight after a connected device's input)" : ""));
    dropNearby(std::nullopt, false);
}

// Finishes an allowed attempt. The device is stored before it is told yes, so it is already on the
// list if it connects as soon as the result arrives.
void HostServer::pairNearby(const std::shared_ptr<NearbyAttempt>& attempt) {
    const std::string name = DeviceKind::cleanName(attempt->exchange->clientName());
    PairedDevice record;
    record.key = attempt->exchange->clientKey();
    record.name = name.empty() ? PairedDevices::unnamed : name;
    record.added = std::chrono::system_clock::now();
    env_.devices->add(record);
    // What the device sent before it was paired stays refused.
    if (env_.replayGuard) env_.replayGuard->becamePaired(record.key);
    qlog("paired with " + name + " (key ID " + record.id() + ") " +
         (attempt->byCable ? "over the cable" : "by number"));
    nearby_.reset();
    setStatus([](HostStatus& s) { s.pairRequest.reset(); });
    // Read back from the list so that the status shows the name the list uses for this device; the
    // name it sent is the fallback.
    const auto stored = env_.devices->find(record.key);
    setStatus([&](HostStatus& s) {
        s.lastPaired = stored ? stored->shownName() : name;
        s.lastPairedID = record.id();
    });
    setStatus([](HostStatus& s) { ++s.pairedEvents; });
    setStatus([](HostStatus& s) { ++s.listVersion; });
    attempt->link->send(NearbyPairing::Message::result, Bytes{1}, true);
    announceAgain();
}

// This and the two methods below pass the call on to the sessions from queue_. The queued work
// holds the server weakly, so it doesn't prolong its life.
void HostServer::disconnectClient() {
    asyncWeak(*queue_, weak_from_this(), [](HostServer& self) { self.env_.sessions->disconnectClient(); });
}

void HostServer::blackoutPreferenceChanged(bool on) {
    asyncWeak(*queue_, weak_from_this(),
              [on](HostServer& self) { self.env_.sessions->blackoutPreferenceChanged(on); });
}

void HostServer::speakerPreferenceChanged() {
    asyncWeak(*queue_, weak_from_this(),
              [](HostServer& self) { self.env_.sessions->speakerPreferenceChanged(); });
}

// MARK: unpairing

void HostServer::pairingsChanged() {
    asyncWeak(*queue_, weak_from_this(), [](HostServer& self) {
        if (!self.env_.devices->readable()) {
            // An unreadable list names nobody; that is not everybody unpaired.
            qlog("paired devices: the list cannot be read, so nothing is ended for unpairing");
            return;
        }
        std::set<std::string> ids;
        for (const auto& device : self.env_.devices->load())
            ids.insert(device.id());
        if (const auto running = self.env_.sessions->running(); running && !ids.count(running->peerID))
            self.env_.sessions->end(Bye{"unpaired", ""});
        for (const auto& [channel, intake] : self.fileIntakes_)
            if (!ids.count(intake->deviceID())) intake->endUnpaired();
        // Channels are collected first and closed afterwards, so a close that leads to changes in
        // these maps can't disturb the loop over them. The shared pointers also keep each channel
        // alive until its close returns.
        std::vector<std::shared_ptr<ControlChannel>> closing;
        for (const auto& [channel, keyID] : self.sideConnections_) {
            if (ids.count(keyID)) continue;
            if (const auto it = self.handshakes_.find(channel); it != self.handshakes_.end())
                closing.push_back(it->second);
        }
        for (const auto& channel : closing)
            channel->close("unpaired");
    });
}

} // namespace quorvane::host
