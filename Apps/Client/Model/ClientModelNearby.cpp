// Pairing without a code: the hosts in sight that are not paired, and one attempt at a time by comparing a
// number or over a cable. The exchange runs on the work queue; every effect comes back to the main queue
// with the attempt's serial, and an effect of an attempt that is no longer current is dropped.
#include "Client/Model/ClientModel.hpp"

#include "QuorvaneKit/Crypto/KeyStore.hpp"

#include <algorithm>
#include <fmt/format.h>

namespace quorvane::client {

namespace {
// Joins several lambdas into one callable, so that std::visit in stepNearby picks the one matching
// the step's type.
template <class... Ts> struct Overloaded : Ts... { using Ts::operator()...; };
template <class... Ts> Overloaded(Ts...) -> Overloaded<Ts...>;
} // namespace

// Rebuilds the list of hosts that can be paired from the latest sighting. The map is taken by
// value because stepNearby passes nearbyHosts_ itself after a pairing, and that copy can then be
// moved back into the member.
void ClientModel::nearbyChanged(std::map<std::string, FoundHost> found) {
    nearbyHosts_ = std::move(found);
    std::set<std::string> seen;
    std::set<std::string> cabled;
    for (const auto& [id, host] : nearbyHosts_) {
        seen.insert(id);
        if (host.byCable()) cabled.insert(id);
    }
    nearby_ = std::move(seen);
    if (cabled != byCable_) byCable_ = std::move(cabled);

    std::set<std::string> pairedIDs;
    for (const auto& host : paired_)
        pairedIDs.insert(host.id());
    const std::string& here = env_.clientName;
    std::vector<NearbyMac> macs;
    for (const auto& [id, host] : nearbyHosts_) {
        if (pairedIDs.contains(id)) continue;
        // The host app running on this very computer announces this computer's name.
        if (!here.empty() && host.name == here) continue;
        macs.push_back({id, host.name, host.readyToPair, host.byCable(), host.offersCablePairing()});
    }
    // The map yields hosts in order of ID, and a stable sort keeps that order among equal names,
    // so two hosts with the same name do not swap places between updates.
    std::stable_sort(macs.begin(), macs.end(),
                     [](const NearbyMac& a, const NearbyMac& b) { return a.name < b.name; });
    // Inserted after the sort, so the pretend entry stays first whatever the other names are.
    if (scratch_ && env_.switches.pretendCableMac)
        macs.insert(macs.begin(), NearbyMac{pretendCableID, "Cable Mac", false, true, true});
    nearbyMacs_ = std::move(macs);
    notify();
}

// The entry comes from a list that may be out of date, so the host is looked up again by ID for
// its current endpoint. Passing no cable makes this an attempt by number.
void ClientModel::pairNearby(const NearbyMac& mac) {
    const auto found = nearbyHosts_.find(mac.id);
    if (found == nearbyHosts_.end()) {
        message_ = mac.name + " is no longer on this network.";
        notify();
        return;
    }
    pairNearby(found->second.endpoint, mac.name, std::nullopt);
}

void ClientModel::pairOverCable(const NearbyMac& mac) {
    if (scratch_ && mac.id == pretendCableID) {
        // Shows an attempt and dials nothing.
        if (nearbyAttempt_ || pairing()) return;
        message_.reset();
        // Every new attempt takes a new serial, even one without a link, so effects still queued
        // for an earlier attempt cannot touch it.
        ++nearbySerial_;
        nearbyAttempt_.emplace(mac.name, true);
        notify();
        return;
    }
    const auto found = nearbyHosts_.find(mac.id);
    if (found == nearbyHosts_.end()) {
        message_ = mac.name + " is no longer on this network.";
        notify();
        return;
    }
    // Takes the first cable that has a system interface and still passes DirectLink::isCable with
    // the addresses it has now. If the first entry lacks a system interface and the second fails
    // the test, the third is used.
    std::optional<LinkInterface> cable;
    for (const auto& interface : found->second.cables) {
        if (!interface.system) continue;
        if (!DirectLink::isCable(interface.kind, DirectLink::addresses(interface.name))) continue;
        cable = interface;
        break;
    }
    if (!cable) {
        message_ = mac.name + " is no longer connected by cable.";
        notify();
        return;
    }
    pairNearby(found->second.endpoint, mac.name, cable);
}

// The attempt itself decides what cancelling means and answers with a step; stepNearby carries
// that step out.
void ClientModel::cancelNearby() {
    stepNearby([](NearbyAttempt& attempt) { return attempt.cancel(); });
}

void ClientModel::confirmNearby() {
    stepNearby([](NearbyAttempt& attempt) { return attempt.confirm(); });
}

// Shows an attempt made elsewhere without opening a link, so stepNearby and endNearby have to cope
// with an empty nearbyLink_.
void ClientModel::stageNearbyAttempt(NearbyAttempt attempt) {
    if (nearbyAttempt_ || pairing()) return;
    ++nearbySerial_;
    nearbyAttempt_ = std::move(attempt);
    notify();
}

// The serial is compared when the work runs on the main queue, not when it is posted, because the
// attempt may end in between. If an effect of attempt 7 is waiting when the user cancels,
// endNearby raises the serial to 8 and the effect is dropped. The weak pointer keeps queued work
// from prolonging the model's life.
void ClientModel::onMainForAttempt(std::uint64_t serial, std::function<void(ClientModel&)> work) {
    std::weak_ptr<ClientModel> weak = weak_from_this();
    env_.main->async([weak, serial, work = std::move(work)] {
        auto self = weak.lock();
        if (self && self->nearbySerial_ == serial) work(*self);
    });
}

// Opens the link and wires its callbacks. They run away from the main queue, so they use only
// captured values and reach the model's members through onMainForAttempt. From there stepNearby
// turns each event into a change of the attempt.
void ClientModel::pairNearby(const HostEndpoint& endpoint, const std::string& name,
                             const std::optional<LinkInterface>& cable) {
    if (nearbyAttempt_ || pairing()) return;
    if (!env_.work || !env_.connector) return;
    auto key = deviceKey();
    if (!key) return;
    message_.reset();
    // The callbacks capture this copy, as the member moves on with the next attempt.
    const auto serial = ++nearbySerial_;
    nearbyAttempt_.emplace(name, cable.has_value());
    if (cable)
        log(fmt::format("pairing over the cable with {} on {}", name, DirectLink::note(*cable)));
    else
        log("pairing by number with " + name);

    const std::string here = env_.clientName.empty() ? std::string("Mac") : env_.clientName;
    auto client = std::make_shared<NearbyClient>(key->publicKeyBytes(), here);
    // The socket connector turns on no-delay and keep-alive (5 s idle, 2 s apart, 3 probes) itself.
    ConnectionWishes wishes;
    wishes.interface = cable;
    // Recorded for heldToCable, which later compares it with the interface the link really used.
    // That one is cleared here and becomes known when the offer arrives.
    nearbyCable_ = cable;
    nearbyRanOn_.reset();
    auto link = NearbyLink::make(env_.connector->transport(endpoint, wishes), env_.work);
    nearbyLink_ = link;

    std::weak_ptr<ClientModel> weak = weak_from_this();
    // The handler is stored in the link itself, so a strong pointer to the link in it would form a
    // cycle and neither would be freed.
    std::weak_ptr<NearbyLink> weakLink = link;
    // Confirms the number without a person, and needs both scratch_ and the switch.
    const bool automatic = scratch_ && env_.switches.pairNearby;
    link->onMessage = [weak, weakLink, client, serial, automatic](NearbyPairing::Message type,
                                                                  Bytes payload) {
        auto self = weak.lock();
        auto link = weakLink.lock();
        if (!self || !link) return;
        try {
            switch (type) {
            case NearbyPairing::Message::offer: {
                link->send(NearbyPairing::Message::nonce, client->nonce(payload));
                // An offer has arrived, so the connection exists and can name its interface. The
                // name is posted now because heldToCable needs it when the result comes.
                const auto interface = link->transport()->interface();
                std::optional<std::string> ranOn;
                if (interface) ranOn = interface->name;
                self->onMainForAttempt(serial, [ranOn](ClientModel& me) { me.nearbyRanOn_ = ranOn; });
                break;
            }
            case NearbyPairing::Message::reveal: {
                auto finished = client->finish(payload);
                self->onMainForAttempt(serial, [finished, automatic](ClientModel& me) {
                    me.stepNearby([&](NearbyAttempt& attempt) {
                        return attempt.numberCame(finished.number, finished.host);
                    });
                    // If numberCame ended the attempt, confirmNearby finds none and does nothing.
                    if (automatic) {
                        me.log("pairing by number: number " + finished.number);
                        me.confirmNearby();
                    }
                });
                break;
            }
            case NearbyPairing::Message::result: {
                // Only a first byte of exactly 1 means allowed. An empty payload counts as
                // refused, and testing for it first keeps payload[0] within bounds.
                const bool allowed = !payload.empty() && payload[0] == 1;
                self->onMainForAttempt(serial, [allowed](ClientModel& me) {
                    // Worked out on the main queue, where the members it reads are changed, and
                    // before the step, which may clear them. It is false for an attempt by number.
                    const bool held = me.nearbyAttempt_ && me.nearbyAttempt_->overCable && me.heldToCable();
                    me.stepNearby([&](NearbyAttempt& attempt) { return attempt.resultCame(allowed, held); });
                });
                break;
            }
            // These are the messages this side sends, so receiving one changes nothing.
            case NearbyPairing::Message::hello:
            case NearbyPairing::Message::nonce:
                break;
            }
        } catch (const std::exception& error) {
            // The text is built here because the exception is gone by the time the main queue runs
            // the work.
            const std::string line = fmt::format("pairing by number: stopped ({})", error.what());
            link->close("stopped");
            self->onMainForAttempt(serial, [line](ClientModel& me) {
                me.log(line);
                me.stepNearby([](NearbyAttempt& attempt) { return attempt.stopped(); });
            });
        }
    };
    // A close made by stepNearby or endNearby also raises the serial, so its echo through this
    // handler is dropped; only a close during a current attempt counts as the host hanging up.
    link->onClose = [weak, serial](const std::string&) {
        auto self = weak.lock();
        if (!self) return;
        self->onMainForAttempt(serial, [](ClientModel& me) {
            if (me.nearbyAttempt_ && me.nearbyAttempt_->allowed && !me.nearbyAttempt_->confirmed)
                me.log("pairing by number: allowed on the Mac, which hung up; waiting for Same number here");
            me.stepNearby([](NearbyAttempt& attempt) { return attempt.hungUp(); });
        });
    };
    // Started last, once both handlers are in place, so no message or close can arrive unheard.
    env_.work->async([link, client] { link->start(NearbyPairing::Message::hello, client->hello()); });
    // The timer is not cancelled when an attempt ends. The serial test makes a late one harmless:
    // a timer set for attempt 3 does nothing once the serial is 4.
    after(nearbyTimeLimit, [serial](ClientModel& self) {
        if (self.nearbySerial_ == serial)
            self.stepNearby([](NearbyAttempt& attempt) { return attempt.timedOut(); });
    });
    notify();
}

// The one place where an event changes the attempt. The change works on a copy, which is stored
// before the step is carried out, so endNearby sees the new state. Keep saves the pairing, End
// closes the attempt with an optional sentence, and Show only redraws. Without an attempt the
// event is ignored.
void ClientModel::stepNearby(const std::function<NearbyAttempt::Step(NearbyAttempt&)>& change) {
    if (!nearbyAttempt_) return;
    auto attempt = *nearbyAttempt_;
    const auto step = change(attempt);
    nearbyAttempt_ = attempt;
    std::visit(Overloaded{
                   [&](const NearbyAttempt::Keep& keep) {
                       ++nearbySerial_;
                       if (nearbyLink_) nearbyLink_->close("paired");
                       nearbyLink_.reset();
                       nearbyAttempt_.reset();
                       nearbyCable_.reset();
                       nearbyRanOn_.reset();
                       // Has to come before nearbyChanged, which leaves out paired hosts: in the
                       // other order the new host would still be listed as unpaired.
                       savePaired(keep.code, std::nullopt, std::nullopt);
                       nearbyChanged(nearbyHosts_);
                   },
                   [&](const NearbyAttempt::End& end) { endNearby(end.sentence); },
                   [](const NearbyAttempt::Show&) {},
               },
               step);
    notify();
}

// False while anything is unknown, as before the offer has named the interface. A link meant for
// "en5" that ran on "en0" does not count as held.
bool ClientModel::heldToCable() const {
    if (!nearbyCable_ || !nearbyLink_ || !nearbyRanOn_) return false;
    // The connection was made held to the recorded cable; it must also have run on it.
    return *nearbyRanOn_ == nearbyCable_->name && DirectLink::isCable(*nearbyCable_);
}

void ClientModel::endNearby(const std::optional<std::string>& reason) {
    // Read before the attempt is cleared below, since overCable goes with it.
    const std::string label =
        nearbyAttempt_ && nearbyAttempt_->overCable ? "pairing over the cable" : "pairing by number";
    ++nearbySerial_;
    if (nearbyLink_) nearbyLink_->close("ended");
    nearbyLink_.reset();
    nearbyAttempt_.reset();
    nearbyCable_.reset();
    nearbyRanOn_.reset();
    // Without a reason the attempt ends silently: message_ keeps what it had and nothing is
    // logged.
    if (reason) {
        message_ = *reason;
        log(label + ": " + *reason);
    }
    notify();
}

void ClientModel::pairNearbyThenQuit(const std::string& address) {
    pairNearby(HostEndpoint::hostPort(address, nearbyPort), address, std::nullopt);
    // Looks four times a second whether the attempt is gone. An attempt that ended with a reason
    // left it in message_, while savePaired clears message_, and this decides between exit codes 2
    // and 0.
    pairNearbyWatch_ = env_.main->repeating(std::chrono::milliseconds(250), [weak = weak_from_this()] {
        auto self = weak.lock();
        if (!self || self->nearbyAttempt_) return;
        // Cancelled first, so that the exit is asked for once.
        self->pairNearbyWatch_.cancel();
        if (self->message_) {
            self->log("pairing by number failed: " + *self->message_);
            self->exitWith(2);
        } else {
            self->log("pairing by number done; quitting");
            self->exitWith(0);
        }
    });
}

} // namespace quorvane::client
