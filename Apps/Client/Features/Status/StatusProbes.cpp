// Asking every saved host how it is doing while the home screen shows: one short "status" handshake each.
#include "Client/Features/Status/StatusProbes.hpp"

#include "Client/Core/Connection.hpp"
#include "Client/Core/DeviceKeys.hpp"
#include "Client/Core/ModelTime.hpp"
#include "Client/Core/SavedHosts.hpp"
#include "Client/Core/ViewerKind.hpp"
#include "Client/Features/Status/Pairing.hpp"
#include "QuorvaneKit/Net/DirectLink.hpp"
#include "QuorvaneKit/Pairing/HostReach.hpp"
#include "QuorvaneKit/Protocol/Handshake.hpp"
#include "QuorvaneKit/Protocol/Kinds.hpp"
#include "QuorvaneKit/Session/Dialer.hpp"

#include <algorithm>
#include <fmt/format.h>
#include <fmt/ranges.h>

namespace quorvane::client {

// What one finished dial brings back to the main queue. The dial's callback fills it and
// answered() is the only reader, so no map of this object is touched off the main queue. An empty
// optional means the dial did not say, which answered() treats differently from a plain false.
struct StatusProbes::Result {
    std::string id;
    std::string name;
    std::string line;
    std::optional<MacStatusSeen> reading;
    // Set for any answered dial, a refusing one too: the route's label and the interface it went
    // over. answered() compares it with the last one to log changes.
    std::optional<std::string> way;
    // Answered dials only: whether the host offers a terminal, and a second display.
    std::optional<bool> terminal;
    std::optional<bool> secondDisplay;
    // Whether this device may lock the host (absent from hosts too old to say).
    std::optional<bool> lock;
    std::optional<std::string> kind;
    std::optional<std::vector<std::string>> addresses;
    bool answered = false;
    // Asked during a session for what the session's menus need: only the lock answer is taken.
    bool lockOnly = false;
};

std::shared_ptr<StatusProbes> StatusProbes::make(Setup setup) {
    return std::shared_ptr<StatusProbes>(new StatusProbes(std::move(setup)));
}

StatusProbes::StatusProbes(Setup setup) : setup_(std::move(setup)), changed_(setup_.main) {}

StatusProbes::~StatusProbes() = default;

// Starts a probe for each paired host that has none under way and is not settling after a session.
// Calling it often is harmless, since a host already being asked is skipped.
void StatusProbes::refreshHostStatus() {
    if (setup_.connection->session()) return;
    // An address named on the command line is the way to every host: whether it answers is the probe's to
    // say.
    noNetwork_ = !setup_.routes->only() && noNetworkCheck_ && noNetworkCheck_();
    if (staged_) {
        applyStaged();
        return;
    }
    auto key = setup_.keys->deviceKey();
    if (!key) return;
    const double now = secondsNow(*setup_.main);
    // Waits that have run out go first, so the loop below sees just the hosts still to be left
    // alone. A session that ended at second 100 gives 101.5: a refresh at 101 skips the host, one
    // at 101.5 asks it.
    std::erase_if(settling_, [now](const auto& entry) { return entry.second <= now; });
    for (const auto& host : setup_.savedHosts->paired())
        if (!probes_.contains(host.id()) && !settling_.contains(host.id())) probe(host, *key);
    // Runs after the loop so that the checking mark sees the probes just started, and so that a
    // host without an address, which got its line at once, counts in the advice.
    review();
    changed_.notify();
}

// Dials one host and has answered() called on the main queue with the outcome. Whether Tailscale
// is up is read here, on the main queue, and carried along, because the callback must not reach
// into this object.
void StatusProbes::probe(const SavedHost& host, const DeviceKey& key, bool lockOnly) {
    const std::string id = host.id();
    std::weak_ptr<StatusProbes> weak = weak_from_this();
    auto main = setup_.main;
    const bool tailscale = tailscaleUp();
    const auto& found = setup_.pairing->foundHosts();
    const auto near = found.find(id);
    auto routes = (*setup_.routes)(near == found.end() ? std::nullopt : std::optional(near->second),
                                   host.addresses, host.port);
    // With no route there is nothing to dial: the line is written at once, no probe is recorded
    // and probesEnded_ does not go up.
    if (routes.empty()) {
        hostStatus_[id] = "no address known";
        return;
    }
    // Taken before the dial is handed to the work queue, so the time reported includes the wait
    // there. An answer 0.042 s later is reported as 42 ms.
    const double started = secondsNow(*main);
    HandshakeRequest request;
    request.intent = HandshakeIntent::status;
    request.name = setup_.clientName;
    request.kind = viewerKind();
    // The captures are copies and a weak pointer: the saved host may be changed or forgotten
    // before the answer comes, and a probe must not keep this object alive.
    auto done = [weak, main, id, started, name = host.name, tailscale, lockOnly](Dialer::Outcome outcome) {
        Result r;
        r.id = id;
        r.name = name;
        r.lockOnly = lockOnly;
        if (auto* failed = std::get_if<Dialer::Failed>(&outcome)) {
            // A refused connection can show that the machine is up while the host program is not
            // running; any other failure is plain silence, which review() may word more closely
            // later.
            r.line = HostReach::provesHostNotRunning(failed->refusedBy, tailscale, failed->reachedAHost)
                         ? std::string(HostReach::hostNotRunning)
                         : std::string("no answer");
        } else {
            auto& answered = std::get<Dialer::Answered>(outcome);
            r.answered = true;
            const auto interface = answered.channel->interface();
            r.way = answered.route + ", on " +
                    (interface ? DirectLink::note(*interface) : std::string("an interface not named"));
            // The reply is read before the channel is closed, as the probe needs nothing more from
            // it.
            const auto reply = answered.channel->reply();
            answered.channel->close("status answered");
            if (reply) {
                r.kind = reply->kind;
                r.addresses = reply->addresses;
            }
            const bool ok = reply && reply->status == HandshakeStatus::ok;
            const bool locked = reply && reply->locked.value_or(false);
            if (ok) {
                if (reply->mac) r.reading.emplace(reply->mac->sanitized(), locked, WallClock::now());
                const double elapsed = secondsNow(*main) - started;
                r.line = HostReach::answered(answered.route, locked, static_cast<long long>(elapsed * 1000));
                r.terminal = reply->terminal.value_or(false);
                // Passed on as it came, empty included, unlike the terminal answer above, where a
                // missing value counts as no.
                r.lock = reply->lock;
            } else if (reply && reply->status == HandshakeStatus::notPaired) {
                r.line = "no longer paired with this device";
            } else {
                r.line = "no answer";
            }
            // A locked host counts as offering no second display. The test of ok comes first
            // because it also guarantees that there is a reply to read.
            r.secondDisplay = ok && reply->secondDisplay.value_or(false) && !locked;
        }
        main->async([weak, r] {
            if (auto self = weak.lock()) self->answered(r);
        });
    };
    auto dialer = Dialer::make(std::move(routes), setup_.connector, LinkJudge::system(), key, host.key,
                               std::move(request), setup_.work, true, std::move(done));
    // Recorded before the dial starts. The result comes back through the main queue, so answered()
    // cannot look for this entry before it is there.
    probes_[id] = dialer;
    setup_.work->async([dialer] { dialer->start(probeTimeLimit); });
}

// Writes the made-up statuses into the same maps the probes fill. Readings are cleared before new
// ones are written, so an id in both sets ends up with its new reading. Lines of ids not named
// stay, while the second display set is replaced whole.
void StatusProbes::applyStaged() {
    const auto staged = staged_(setup_.savedHosts->paired(), WallClock::now());
    for (const auto& [id, line] : staged.lines)
        hostStatus_[id] = line;
    for (const auto& id : staged.cleared)
        macStatus_.erase(id);
    for (const auto& [id, seen] : staged.readings)
        macStatus_.insert_or_assign(id, seen);
    offeringSecondDisplay_ = staged.secondDisplay;
    changed_.notify();
}

// Takes in one finished probe on the main queue. The probe is counted and removed before anything
// else, so that review() finds probes_ empty once the last one is in.
void StatusProbes::answered(const Result& r) {
    ++probesEnded_[r.id];
    probes_.erase(r.id);
    // A host forgotten while its probe ran leaves no trace.
    if (!setup_.savedHosts->contains(r.id)) {
        review();
        changed_.notify();
        return;
    }
    // An answer that does not mention the lock changes nothing here, whereas in a full probe below
    // it clears an earlier refusal. The line, the reading and the way stay as they were.
    if (r.lockOnly) {
        if (r.answered && r.lock == false) refusingLock_.insert(r.id);
        if (r.answered && r.lock == true) refusingLock_.erase(r.id);
        changed_.notify();
        return;
    }
    // What a host can do is changed by an answer alone: a silent host keeps its last known
    // terminal, lock and second display entries.
    if (r.answered) {
        setup_.savedHosts->learn(r.kind, r.addresses, r.id);
        if (r.terminal) {
            if (*r.terminal)
                withTerminal_.insert(r.id);
            else
                withTerminal_.erase(r.id);
        }
        if (r.lock == false)
            refusingLock_.insert(r.id);
        else
            refusingLock_.erase(r.id);
        if (r.secondDisplay.value_or(false))
            offeringSecondDisplay_.insert(r.id);
        else
            offeringSecondDisplay_.erase(r.id);
    }
    hostStatus_[r.id] = r.line;
    if (r.reading)
        macStatus_.insert_or_assign(r.id, *r.reading);
    else
        macStatus_.erase(r.id);
    // The way is logged when it differs from the last one, not at every probe. Silence erases it,
    // so a host that comes back by the same way is logged again.
    auto known = ways_.find(r.id);
    if (!r.way) {
        if (known != ways_.end()) ways_.erase(known);
    } else if (known == ways_.end() || known->second != *r.way) {
        ways_[r.id] = *r.way;
        log("status: " + r.name + " answers by " + *r.way);
    }
    review();
    changed_.notify();
}

void StatusProbes::review() {
    checking_ = !probes_.empty();
    const auto& paired = setup_.savedHosts->paired();
    // Silence can be judged only once no probe is left, since one still running may yet show that
    // the network works. With one host "reachable" and another at "no answer", allSilent is false
    // and the second line is worded for a host silent on its own.
    if (probes_.empty()) {
        bool allSilent = true;
        for (const auto& host : paired) {
            auto line = hostStatus_.find(host.id());
            if (line == hostStatus_.end()) continue;
            if (line->second.starts_with("reachable") || line->second == HostReach::hostNotRunning)
                allSilent = false;
        }
        for (auto& [id, line] : hostStatus_)
            if (line.starts_with("no answer")) line = HostReach::silent(!allSilent);
    }
    // Three parallel lists, one entry per paired host in the same order. A host without a line
    // still gets an empty status, or the names and kinds would shift against the statuses.
    std::vector<HostReach::Status> statuses;
    std::vector<std::string> names;
    std::vector<KindText> kinds;
    bool anyNearby = false;
    const auto& found = setup_.pairing->foundHosts();
    for (const auto& host : paired) {
        anyNearby = anyNearby || found.contains(host.id());
        auto line = hostStatus_.find(host.id());
        statuses.push_back(line == hostStatus_.end() ? HostReach::Status() : HostReach::Status(line->second));
        names.push_back(host.name);
        kinds.push_back(host.kind);
    }
    auto advice = HostReach::advice(statuses, names, anyNearby, tailscaleUp(), noNetwork_, kinds,
                                    setup_.tailscaleInstalled && setup_.tailscaleInstalled());
    // Unchanged advice is neither logged nor announced again; callers that changed something else
    // notify for themselves.
    if (advice == reachAdvice_) return;
    reachAdvice_ = advice;
    log(advice ? "reach: " + *advice : std::string("reach: a host can be reached again, or is being asked"));
    changed_.notify();
}

void StatusProbes::sessionConnected(const std::string& hostID) {
    // Without a way to dial (a model made for one part alone) nothing is asked.
    if (staged_ || !setup_.work || !setup_.connector || probes_.contains(hostID) ||
        probesEnded_.contains(hostID))
        return;
    const auto& paired = setup_.savedHosts->paired();
    const auto found =
        std::find_if(paired.begin(), paired.end(), [&](const SavedHost& h) { return h.id() == hostID; });
    const SavedHost* host = found == paired.end() ? nullptr : &*found;
    const auto key = setup_.keys->deviceKey();
    if (!host || !key) return;
    // Calls probe() directly, because refreshHostStatus() does nothing while a session is on. The
    // flag keeps this answer from overwriting the host's line and reading.
    probe(*host, *key, true);
    changed_.notify();
}

void StatusProbes::sessionEnded(const std::string& hostID, bool hostQuit) {
    if (hostQuit) {
        hostStatus_[hostID] = std::string(HostReach::hostNotRunning);
        macStatus_.erase(hostID);
    }
    // Set before the timer, so a periodic refresh that falls within the wait skips this host. The
    // timer runs for the same length, and its refresh finds the entry expired.
    settling_[hostID] = secondsNow(*setup_.main) + afterSessionSeconds;
    std::weak_ptr<StatusProbes> weak = weak_from_this();
    settled_ = setup_.main->asyncAfter(platform::seconds(afterSessionSeconds), [weak] {
        if (const auto self = weak.lock()) self->refreshHostStatus();
    });
    review();
    changed_.notify();
}

void StatusProbes::forget(const std::string& hostID) {
    if (auto probe = probes_.find(hostID); probe != probes_.end()) {
        auto dialer = probe->second;
        // The dialer is cancelled on the queue it runs on, and the captured pointer keeps it alive
        // until then. Should its answer already be on the way, answered() drops it once the host
        // is no longer saved.
        setup_.work->async([dialer] { dialer->cancel(); });
        probes_.erase(probe);
    }
    hostStatus_.erase(hostID);
    macStatus_.erase(hostID);
    ways_.erase(hostID);
    changed_.notify();
}

// A host with a probe under way keeps its line, as that probe will replace it shortly. Readings
// are left alone, so they stay until the next result.
void StatusProbes::checkHostsNow() {
    for (const auto& host : setup_.savedHosts->paired())
        if (!probes_.contains(host.id())) hostStatus_.erase(host.id());
    refreshHostStatus();
}

void StatusProbes::keepHostStatusFresh(bool on) {
    // Any earlier timer goes first, so turning this on twice still leaves a single one running.
    timer_.cancel();
    timer_ = {};
    if (!on) return;
    refreshHostStatus();
    std::weak_ptr<StatusProbes> weak = weak_from_this();
    timer_ = setup_.main->repeating(platform::seconds(probeInterval), [weak] {
        if (auto self = weak.lock()) self->refreshHostStatus();
    });
}

} // namespace quorvane::client
