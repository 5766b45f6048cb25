/*
 * Pairs this device with a host in two ways: by a typed code, or by a number compared on both
 * sides with a host found on the network. The code way runs from pair to dialPairing to keep, and
 * waits in awaited_ while the host has no route, until nearbyChanged sees it or the wait runs out.
 * The number way opens a link in pairNearby, and each message or button press becomes a step of
 * attempt_, which ends in keep or endNearby. Callbacks from the dialer and the link post to
 * setup_.main before they change this object's state. There serial_ tells a callback of the
 * present attempt from one left over by an earlier attempt, and changed_ tells the observers.
 */
#include "Client/Features/Status/Pairing.hpp"

#include "Client/Core/DeviceKeys.hpp"
#include "Client/Core/ModelSwitches.hpp"
#include "Client/Core/ModelTime.hpp"
#include "Client/Core/Notices.hpp"
#include "Client/Core/SavedHosts.hpp"
#include "Client/Core/ViewerKind.hpp"
#include "QuorvaneKit/Pairing/NearbyLink.hpp"
#include "QuorvaneKit/Protocol/Handshake.hpp"
#include "QuorvaneKit/Protocol/Kinds.hpp"

#include <algorithm>
#include <fmt/format.h>
#include <fmt/ranges.h>

namespace quorvane::client {

namespace {
// Joins several lambdas into one callable, so std::visit picks the lambda by the alternative's
// type. An alternative that no lambda accepts fails to compile.
template <class... Ts> struct Overloaded : Ts... { using Ts::operator()...; };
template <class... Ts> Overloaded(Ts...) -> Overloaded<Ts...>;

// Carries the dialer's outcome over to the main queue. An empty error means paired. kind and
// addresses are filled on success alone, while reachedAt is set whenever a host answered, even one
// that refused.
struct PairResult {
    std::optional<std::string> error;
    std::optional<std::string> kind;
    std::optional<std::vector<std::string>> addresses;
    std::optional<std::string> reachedAt;
};
} // namespace

// The object must be owned by a shared_ptr from the start: the methods below call shared_from_this
// and weak_from_this for their timers and callbacks.
std::shared_ptr<Pairing> Pairing::make(Setup setup, const ModelSwitches& switches) {
    return std::shared_ptr<Pairing>(new Pairing(std::move(setup), switches));
}

// changed_ takes its queue from the member setup_, since the parameter has been moved from by
// then. This needs setup_ to be declared before changed_ in the class.
Pairing::Pairing(Setup setup, const ModelSwitches& switches)
    : setup_(std::move(setup)), changed_(setup_.main) {
    // Both conditions are needed. With this set, the reveal message confirms the number at once,
    // and nobody is asked to compare it.
    confirmByItself_ = setup_.scratch && switches.pairNearby;
}

// Reads the code, looks for routes, then dials, waits or gives up. A call made while a pairing
// runs is dropped and its done is not called. Otherwise done may come much later, after the wait
// and the dialing.
void Pairing::pair(const std::string& text, std::function<void(bool)> done) {
    if (pairing()) return;
    // Holds done by reference, so it serves the early exits only; further down done is moved away.
    auto finish = [&](bool ok) {
        if (done) done(ok);
    };
    auto code = PairingCode::read(text);
    if (!code) {
        setup_.notices->setMessage(
            "That is not a Quorvane pairing code. On the computer you want to reach, open Quorvane Host and "
            "choose Pair a Device…");
        finish(false);
        return;
    }
    auto key = setup_.keys->deviceKey();
    if (!key) {
        finish(false);
        return;
    }
    // The host's announcement on this network is a route as good as an address the code carries.
    const auto near = found_.find(KeyID::of(code->hostKey));
    auto routes = (*setup_.routes)(near == found_.end() ? std::nullopt : std::optional(near->second),
                                   code->addresses, code->port);
    // A host that had no network address to put in its code (no network there), while no search of the
    // network runs here either, can only be reached on this very computer: it is asked there at once rather
    // than waited for on a search that finds nothing.
    if (routes.empty() && code->addresses.empty() && !setup_.routes->only() && nearbySearchRuns &&
        !nearbySearchRuns()) {
        // An unset nearbySearchRuns is tested for first, because calling an empty std::function
        // throws. Unset, it leaves the routes empty and the code goes on to the wait below.
        setup_.log(
            fmt::format("pairing: the code of {} carries no address; asking this computer", code->hostName));
        routes = (*setup_.routes)(std::nullopt, {"127.0.0.1"}, code->port);
    }
    if (routes.empty()) {
        // With only() set no wait is started: the call fails here with the sentence that a wait
        // would end with.
        if (setup_.routes->only()) {
            unfound(code->hostName, done);
            return;
        }
        setup_.notices->clearMessage();
        setup_.log(fmt::format("pairing: {} is not in sight yet; waiting up to {} s for it to be found",
                               code->hostName, seconds(discoveryWait)));
        auto timer = after<Pairing>(*setup_.main, discoveryWait, shared_from_this(), [](Pairing& self) {
            if (!self.awaited_) return;
            // The waiting code is taken out and awaited_ emptied before done runs. If done starts
            // a new pairing that has to wait, a later reset would wipe that new wait.
            auto waited = std::move(*self.awaited_);
            self.awaited_.reset();
            self.unfound(waited.code.hostName, waited.done);
            self.changed_.notify();
        });
        // The timer is kept beside the code so that nearbyChanged can cancel it when the host
        // turns up.
        awaited_ = Awaited{*code, std::move(done), timer};
        changed_.notify();
        return;
    }
    dialPairing(*code, std::move(routes), std::move(done));
}

// Affects wording only: whether the failure messages mention Tailscale. A callback that is not set
// counts as no.
bool Pairing::tailscaleHere() const {
    return (setup_.tailscaleUp && setup_.tailscaleUp()) ||
           (setup_.tailscaleInstalled && setup_.tailscaleInstalled());
}

// For a host "studio" with Tailscale here, the message reads "studio cannot be found. Put this
// device on the same network as it, or connect Tailscale on both, and try again." Observers are
// not told here; the timer, which has changed awaited_, does that itself.
void Pairing::unfound(const std::string& host, const std::function<void(bool)>& done) {
    setup_.notices->setMessage(host + " cannot be found. Put this device on the same network as it" +
                               (tailscaleHere() ? ", or connect Tailscale on both," : ",") +
                               " and try again.");
    if (done) done(false);
}

// Needs at least one route, which both callers see to: pair checks for it, and nearbyChanged has
// just found the host. The outcome comes back on the work side and is finished on the main queue.
void Pairing::dialPairing(const PairingCode& pairingCode, std::vector<Dialer::Route> routes,
                          std::function<void(bool)> done) {
    const auto* code = &pairingCode;
    // Asked for again because this can run long after pair checked it, when a wait ends.
    auto key = setup_.keys->deviceKey();
    if (!key) {
        if (done) done(false);
        return;
    }
    const std::string host = code->hostName;
    setup_.notices->clearMessage();
    std::vector<std::string> labels;
    for (const auto& r : routes)
        labels.push_back(r.label);
    setup_.log(fmt::format("pairing with {} (key ID {}) over {}", host, KeyID::of(code->hostKey),
                           fmt::join(labels, ", ")));

    HandshakeRequest request;
    request.intent = HandshakeIntent::pair;
    request.name = setup_.clientName;
    request.secret = code->secret;
    request.kind = viewerKind();

    std::weak_ptr<Pairing> weak = weak_from_this();
    auto main = setup_.main;
    // The code is copied, since the caller's may be a local that is gone before the answer comes.
    // The main queue is captured by itself and Tailscale is asked about now, so the callback reads
    // nothing from this object off the main queue.
    auto outcome = [weak, main, host, code = *code, done,
                    tailscale = tailscaleHere()](Dialer::Outcome result) {
        PairResult r;
        if (auto* failed = std::get_if<Dialer::Failed>(&result)) {
            // Two different failures: a machine answered without proving the key in the code,
            // which calls for a new code, or nothing answered, which is a matter of the network.
            r.error =
                failed->reachedAHost
                    ? "Something answered at " + host +
                          "'s address, but it is not the computer that made this code. Make a new code on " +
                          host + " and try again."
                    : host +
                          " did not answer. Check that Quorvane Host is running there, and that this "
                          "device is on the same network" +
                          (tailscale ? " or has Tailscale connected." : ".");
        } else {
            auto& answered = std::get<Dialer::Answered>(result);
            // The reply and the remote address are taken before the channel is closed; pairing
            // needs nothing more from this connection.
            auto reply = answered.channel->reply();
            r.reachedAt = answered.channel->remoteIP();
            answered.channel->close("pairing answered");
            if (reply && reply->status == HandshakeStatus::paired) {
                r.kind = DeviceKind::clean(reply->kind);
                r.addresses = reply->addresses;
            } else if (reply && reply->status == HandshakeStatus::pairingRefused) {
                r.error = host +
                          " refused that code: it has been used already or has expired. Make a new one on " +
                          host + ".";
            } else {
                // Covers an answer without a reply as well as any status other than paired or
                // pairingRefused.
                r.error = host + " did not pair. Make a new code on " + host + " and try again.";
            }
        }
        // If this object is gone by now, the result is dropped and done is not called. Otherwise
        // dialer_ is let go first, so neither the observers nor done find a finished dialer still
        // held.
        main->async([weak, r, code, done] {
            auto self = weak.lock();
            if (!self) return;
            self->dialer_.reset();
            if (r.error) {
                self->setup_.notices->setMessage(*r.error);
                self->setup_.log("pairing failed: " + *r.error);
            } else {
                self->keep(code, r.kind, r.addresses, r.reachedAt);
            }
            self->changed_.notify();
            if (done) done(!r.error);
        });
    };
    auto dialer = Dialer::make(std::move(routes), setup_.connector, LinkJudge::system(), *key, code->hostKey,
                               std::move(request), setup_.work, false, std::move(outcome));
    // Stored before start is queued, so that the outcome, which clears dialer_, cannot come first
    // and be undone by this assignment.
    dialer_ = dialer;
    changed_.notify();
    // The lambda holds the dialer, so it lives until start has run even if dialer_ is cleared
    // meanwhile.
    setup_.work->async([dialer] { dialer->start(8); });
}

// Both ways of pairing end here. The code way passes what the host said and the address it
// answered at; the number way passes none of these. The name and addresses reported come from the
// record that savedHosts returns, which may differ from those in the code.
void Pairing::keep(const PairingCode& code, const std::optional<std::string>& kind,
                   const std::optional<std::vector<std::string>>& said,
                   const std::optional<std::string>& reachedAt) {
    const SavedHost record = setup_.savedHosts->keepPairing(code, kind, said, reachedAt);
    setup_.notices->clearMessage();
    // A host that said no address it can be reached at (only loopback, say) is found nearby next time.
    const std::string kept = record.addresses.empty()
                                 ? std::string("no address kept, it is looked for nearby")
                                 : fmt::format("addresses {}", fmt::join(record.addresses, ", "));
    setup_.log(fmt::format("paired with {} (key ID {}); {}", record.name, KeyID::of(code.hostKey), kept));
    setup_.notices->showNotice("Paired with " + record.name);
}

// Takes the whole set of hosts in sight, not a change to it: a host left out of the map is no
// longer in sight. The IDs in byCable_ are a subset of those in nearby_, and both are rebuilt
// together from found_.
void Pairing::nearbyChanged(std::map<std::string, FoundHost> found) {
    found_ = std::move(found);
    std::set<std::string> seen;
    std::set<std::string> cabled;
    for (const auto& [id, host] : found_) {
        seen.insert(id);
        if (host.byCable()) cabled.insert(id);
    }
    nearby_ = std::move(seen);
    byCable_ = std::move(cabled);
    // A code waiting for its host goes on as soon as the host is in sight.
    if (awaited_ && found_.contains(KeyID::of(awaited_->code.hostKey))) {
        // Taken out and cleared before dialing, so a further change in the hosts in sight does not
        // dial the same code twice.
        auto waited = std::move(*awaited_);
        awaited_.reset();
        // The timer's handler checks that some code is waiting, not which one. Left running, it
        // could end a later wait too early.
        waited.timer.cancel();
        const auto& near = found_.at(KeyID::of(waited.code.hostKey));
        setup_.log(fmt::format("pairing: found {} on this network", waited.code.hostName));
        dialPairing(waited.code, (*setup_.routes)(near, waited.code.addresses, waited.code.port),
                    std::move(waited.done));
    }
    changed_.notify();
}

// Lists the hosts in sight that are not saved yet, by name. found_ is ordered by ID and the sort
// is stable, so hosts of the same name keep their order from one call to the next.
std::vector<NearbyMac> Pairing::nearbyMacs() const {
    // A host of this computer's own name is listed too: it may be another machine left with the same
    // default name, or the host on this computer, which can be paired as well.
    std::vector<NearbyMac> macs;
    for (const auto& [id, host] : found_) {
        if (setup_.savedHosts->contains(id)) continue;
        macs.push_back({id, host.name, host.readyToPair, host.byCable(), host.offersCablePairing(), {}});
    }
    std::stable_sort(macs.begin(), macs.end(),
                     [](const NearbyMac& a, const NearbyMac& b) { return a.name < b.name; });
    // Equal names are neighbours after the sort, so looking one row up and one down is enough. Two
    // hosts named "studio" each get a mark, such as "key 3f9a01bc" for an ID starting with those
    // eight characters; a name that occurs once gets none.
    for (std::size_t i = 0; i < macs.size(); ++i) {
        const bool shared = (i > 0 && macs[i - 1].name == macs[i].name) ||
                            (i + 1 < macs.size() && macs[i + 1].name == macs[i].name);
        if (shared) macs[i].apart = "key " + macs[i].id.substr(0, 8);
    }
    // Put in after the sort and the marking, so staged hosts stand first, in the order they were
    // added, with their fields untouched.
    macs.insert(macs.begin(), stagedNearby_.begin(), stagedNearby_.end());
    return macs;
}

// True means the row is a staged one and the caller must stop, even when nothing new is shown
// because an attempt is already running. Staged rows need no entry in found_, so going on could
// report them as no longer on the network.
bool Pairing::showStagedAttempt(const NearbyMac& mac, bool overCable) {
    const bool staged = std::any_of(stagedNearby_.begin(), stagedNearby_.end(),
                                    [&](const NearbyMac& shown) { return shown.id == mac.id; });
    if (!staged) return false;
    if (attempt_ || pairing()) return true;
    setup_.notices->clearMessage();
    stageNearbyAttempt(NearbyAttempt(mac.name, overCable));
    return true;
}

void Pairing::pairNearby(const NearbyMac& mac) {
    if (showStagedAttempt(mac, false)) return;
    // The row may be older than the present found_, so the host is looked up again by its ID.
    const auto found = found_.find(mac.id);
    if (found == found_.end()) {
        setup_.notices->setMessage(mac.name + " is no longer on this network.");
        return;
    }
    pairNearby(found->second.endpoint, mac.name, std::nullopt);
}

// Takes the first of the host's cable interfaces that has a system interface and that DirectLink
// still judges to be a cable. If none passes, the attempt is not started; it does not fall back to
// the ordinary network.
void Pairing::pairOverCable(const NearbyMac& mac) {
    if (showStagedAttempt(mac, true)) return;
    const auto found = found_.find(mac.id);
    if (found == found_.end()) {
        setup_.notices->setMessage(mac.name + " is no longer on this network.");
        return;
    }
    std::optional<LinkInterface> cable;
    for (const auto& interface : found->second.cables) {
        if (!interface.system) continue;
        if (!DirectLink::isCable(interface.kind, DirectLink::addresses(interface.name))) continue;
        cable = interface;
        break;
    }
    if (!cable) {
        setup_.notices->setMessage(mac.name + " is no longer connected by cable.");
        return;
    }
    pairNearby(found->second.endpoint, mac.name, cable);
}

// Goes straight to an address without looking in found_; the address also serves as the name
// shown.
void Pairing::pairNearbyAt(const std::string& address) {
    pairNearby(HostEndpoint::hostPort(address, nearbyPort), address, std::nullopt);
}

void Pairing::cancelNearby() {
    step([](NearbyAttempt& attempt) { return attempt.cancel(); });
}

void Pairing::confirmNearby() {
    step([](NearbyAttempt& attempt) { return attempt.confirm(); });
}

// Shows an attempt that has no link behind it. Raising serial_ makes callbacks still queued for an
// earlier attempt miss this one.
void Pairing::stageNearbyAttempt(NearbyAttempt attempt) {
    if (attempt_ || pairing()) return;
    ++serial_;
    attempt_ = std::move(attempt);
    changed_.notify();
}

void Pairing::stageNearbyHost(NearbyMac mac) {
    stagedNearby_.push_back(std::move(mac));
    changed_.notify();
}

// The serial is compared when the work runs, not when it is posted. If a message of attempt 4 is
// still queued when that attempt ends, serial_ has become 5 and the message is dropped.
void Pairing::onMainForAttempt(std::uint64_t serial, std::function<void(Pairing&)> work) {
    std::weak_ptr<Pairing> weak = weak_from_this();
    setup_.main->async([weak, serial, work = std::move(work)] {
        auto self = weak.lock();
        if (self && self->serial_ == serial) work(*self);
    });
}

// Starts a real attempt, unless one is already shown or a pairing runs. A given cable is both
// asked of the connector and remembered, so that the result can be checked against it.
void Pairing::pairNearby(const HostEndpoint& endpoint, const std::string& name,
                         const std::optional<LinkInterface>& cable) {
    if (attempt_ || pairing()) return;
    if (!setup_.work || !setup_.connector) return;
    auto key = setup_.keys->deviceKey();
    if (!key) return;
    setup_.notices->clearMessage();
    const auto serial = ++serial_;
    attempt_.emplace(name, cable.has_value());
    if (cable)
        setup_.log(fmt::format("pairing over the cable with {} on {}", name, DirectLink::note(*cable)));
    else
        setup_.log("pairing by number with " + name);

    // The name the host's question shows; this device is a Linux computer.
    const std::string here = setup_.clientName.empty() ? std::string("Computer") : setup_.clientName;
    auto client = std::make_shared<NearbyClient>(key->publicKeyBytes(), here);
    // The socket connector turns on no-delay and keep-alive (5 s idle, 2 s apart, 3 probes) itself.
    ConnectionWishes wishes;
    wishes.interface = cable;
    // ranOn_ is cleared with it, so an interface noted for an earlier connection cannot vouch for
    // this one.
    cable_ = cable;
    ranOn_.reset();
    auto link = NearbyLink::make(setup_.connector->transport(endpoint, wishes), setup_.work);
    link_ = link;

    std::weak_ptr<Pairing> weak = weak_from_this();
    // The link owns its handlers, so a strong pointer to it inside them would form a cycle and
    // keep it alive for good.
    std::weak_ptr<NearbyLink> weakLink = link;
    const bool automatic = confirmByItself_;
    link->onMessage = [weak, weakLink, client, serial, automatic](NearbyPairing::Message type,
                                                                  Bytes payload) {
        auto self = weak.lock();
        auto link = weakLink.lock();
        if (!self || !link) return;
        try {
            switch (type) {
            case NearbyPairing::Message::offer: {
                // Answered right here, without a turn on the main queue. Only the name of the
                // interface the link runs on goes there, for heldToCable to read later.
                link->send(NearbyPairing::Message::nonce, client->nonce(payload));
                const auto interface = link->transport()->interface();
                std::optional<std::string> ranOn;
                if (interface) ranOn = interface->name;
                self->onMainForAttempt(serial, [ranOn](Pairing& me) { me.ranOn_ = ranOn; });
                break;
            }
            case NearbyPairing::Message::reveal: {
                auto finished = client->finish(payload);
                self->onMainForAttempt(serial, [finished, automatic](Pairing& me) {
                    me.step([&](NearbyAttempt& attempt) {
                        return attempt.numberCame(finished.number, finished.host);
                    });
                    // Comes after numberCame in the same turn, so the attempt has its number
                    // before it is confirmed. If that step ended the attempt, confirmNearby does
                    // nothing.
                    if (automatic) {
                        me.setup_.log("pairing by number: number " + finished.number);
                        me.confirmNearby();
                    }
                });
                break;
            }
            case NearbyPairing::Message::result: {
                // Just a first byte of 1 counts as allowed; an empty payload or another value
                // counts as refused.
                const bool allowed = !payload.empty() && payload[0] == 1;
                self->onMainForAttempt(serial, [allowed](Pairing& me) {
                    // Worked out before the step, because a step that ends the attempt clears
                    // link_, cable_ and ranOn_. Without a cable wish, held is false and means
                    // nothing was checked.
                    const bool held = me.attempt_ && me.attempt_->overCable && me.heldToCable();
                    me.step([&](NearbyAttempt& attempt) { return attempt.resultCame(allowed, held); });
                });
                break;
            }
            // This side sends these two kinds, so they are ignored when they arrive.
            case NearbyPairing::Message::hello:
            case NearbyPairing::Message::nonce:
                break;
            }
        } catch (const std::exception& error) {
            // The text is built here because the exception is gone by the time the main queue runs
            // the work.
            const std::string line = fmt::format("pairing by number: stopped ({})", error.what());
            link->close("stopped");
            self->onMainForAttempt(serial, [line](Pairing& me) {
                me.setup_.log(line);
                me.step([](NearbyAttempt& attempt) { return attempt.stopped(); });
            });
        }
    };
    // A close made by step or endNearby has no effect here, since both raise serial_ before they
    // close the link.
    link->onClose = [weak, serial](const std::string&) {
        auto self = weak.lock();
        if (!self) return;
        self->onMainForAttempt(serial, [](Pairing& me) {
            // The host may hang up once it has allowed the pairing, while the person here has yet
            // to confirm the number.
            if (me.attempt_ && me.attempt_->allowed && !me.attempt_->confirmed)
                me.setup_.log(
                    "pairing by number: allowed on the host, which hung up; waiting for Same number here");
            me.step([](NearbyAttempt& attempt) { return attempt.hungUp(); });
        });
    };
    // Queued after both handlers are set, so no message can arrive before there is something to
    // take it.
    setup_.work->async([link, client] { link->start(NearbyPairing::Message::hello, client->hello()); });
    // The timer is not cancelled when an attempt ends, so it compares the serial itself and leaves
    // a later attempt alone.
    after<Pairing>(*setup_.main, nearbyTimeLimit, shared_from_this(), [serial](Pairing& self) {
        if (self.serial_ == serial) self.step([](NearbyAttempt& attempt) { return attempt.timedOut(); });
    });
    changed_.notify();
}

// Every change to a running attempt goes through here: the change works on a copy and returns what
// is to happen next. Does nothing when there is no attempt, so late presses of a button are
// harmless.
void Pairing::step(const std::function<NearbyAttempt::Step(NearbyAttempt&)>& change) {
    if (!attempt_) return;
    auto attempt = *attempt_;
    const auto next = change(attempt);
    // Must come before the visit. Keep and End clear attempt_, and storing the copy afterwards
    // would bring the ended attempt back.
    attempt_ = attempt;
    std::visit(Overloaded{
                   [&](const NearbyAttempt::Keep& keep) {
                       ++serial_;
                       if (link_) link_->close("paired");
                       link_.reset();
                       attempt_.reset();
                       cable_.reset();
                       ranOn_.reset();
                       // this-> is needed because the lambda's parameter hides the method of the
                       // same name.
                       this->keep(keep.code, std::nullopt, std::nullopt, std::nullopt);
                       // Called once the host is saved and the attempt cleared, so the listener
                       // may start something new.
                       if (pairedByNumber) pairedByNumber();
                   },
                   [&](const NearbyAttempt::End& end) { endNearby(end.sentence); },
                   [](const NearbyAttempt::Show&) {},
               },
               next);
    changed_.notify();
}

// Anything unknown counts as not held. With a recorded cable "enp3s0" and a connection that ran on
// "wlan0" the answer is false. The cable is also judged again now, not just when the attempt
// began.
bool Pairing::heldToCable() const {
    if (!cable_ || !link_ || !ranOn_) return false;
    // The connection was made held to the recorded cable; it must also have run on it.
    return *ranOn_ == cable_->name && DirectLink::isCable(*cable_);
}

// Ends the attempt from any state, with or without a link. Without a reason it ends quietly, with
// no message and no log line.
void Pairing::endNearby(const std::optional<std::string>& reason) {
    // Chosen before attempt_ is cleared below, since the log line needs it afterwards.
    const std::string label =
        attempt_ && attempt_->overCable ? "pairing over the cable" : "pairing by number";
    ++serial_;
    if (link_) link_->close("ended");
    link_.reset();
    attempt_.reset();
    cable_.reset();
    ranOn_.reset();
    if (reason) {
        setup_.notices->setMessage(*reason);
        setup_.log(label + ": " + *reason);
    }
    changed_.notify();
}

} // namespace quorvane::client
