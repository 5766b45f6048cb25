// Asking every saved host how it is doing while the home screen shows: one short "status" handshake each.
#include "Client/Model/ClientModel.hpp"

#include "QuorvaneKit/Net/DirectLink.hpp"
#include "QuorvaneKit/Pairing/HostReach.hpp"
#include "QuorvaneKit/Pairing/MacStatusText.hpp"
#include "QuorvaneKit/Protocol/Handshake.hpp"
#include "QuorvaneKit/Protocol/Kinds.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace quorvane::client {

// What one probe found, as plain values, so that it can be filled in off the main queue and
// applied by probeAnswered on it.
struct ClientModel::ProbeResult {
    std::string id;
    std::string name;
    std::string line;
    std::optional<MacStatusSeen> reading;
    // How the host was reached, as route and interface; unset when the dial failed.
    std::optional<std::string> way;
    // Answered dials only: whether the host offers a terminal, and a second display.
    std::optional<bool> terminal;
    std::optional<bool> secondDisplay;
    std::optional<std::string> kind;
    std::optional<std::vector<std::string>> addresses;
    bool answered = false;
    std::optional<std::string> statusTestLine;
};

// Starts one probe for each saved host that has none running; the answers come back through
// probeAnswered. Nothing is asked during a session, and staged results take the place of real
// probes.
void ClientModel::refreshHostStatus() {
    if (session_) return;
    noNetwork_ = noNetworkCheck && noNetworkCheck();
    if (stagedStatus_) {
        applyStagedStatus();
        return;
    }
    auto key = deviceKey();
    if (!key) return;
    std::weak_ptr<ClientModel> weak = weak_from_this();
    auto main = env_.main;
    // This and the Tailscale state are read here and captured, since the callback must not read
    // the model off the main queue.
    const bool statusTest = env_.switches.statusTest;
    const bool tailscale = tailscaleUp();
    for (const auto& host : paired_) {
        const std::string id = host.id();
        // The repeating timer can come round while a slow probe is still out; that one is left to
        // finish.
        if (probes_.contains(id)) continue;
        const auto near = nearbyHosts_.find(id);
        auto routes = Dialer::routes(near == nearbyHosts_.end() ? std::nullopt : std::optional(near->second),
                                     host.addresses, host.port, LinkJudge::system());
        if (routes.empty()) {
            // With nowhere to dial no answer will ever come, so the line is set here.
            hostStatus_[id] = "no address known";
            continue;
        }
        const double started = now();
        HandshakeRequest request;
        request.intent = HandshakeIntent::status;
        request.name = env_.clientName;
        request.kind = std::string(DeviceKind::mac);
        auto clock = env_.main;
        auto done = [weak, main, clock, id, started, name = host.name, statusTest,
                     tailscale](Dialer::Outcome outcome) {
            ProbeResult r;
            r.id = id;
            r.name = name;
            if (auto* failed = std::get_if<Dialer::Failed>(&outcome)) {
                // hostStatusChanged looks for the words "no answer" at the start of a line and
                // rewrites such lines, so changing this text means changing the test there.
                r.line = HostReach::provesHostNotRunning(failed->refusedBy, tailscale, failed->reachedAHost)
                             ? std::string(HostReach::hostNotRunning)
                             : std::string("no answer");
            } else {
                auto& answered = std::get<Dialer::Answered>(outcome);
                r.answered = true;
                const auto interface = answered.channel->interface();
                r.way = answered.route + ", on " +
                        (interface ? DirectLink::note(*interface) : std::string("an interface not named"));
                const auto reply = answered.channel->reply();
                answered.channel->close("status answered");
                if (reply) {
                    r.kind = reply->kind;
                    r.addresses = reply->addresses;
                }
                const bool ok = reply && reply->status == HandshakeStatus::ok;
                const bool locked = reply && reply->locked.value_or(false);
                if (ok) {
                    // The host's own figures go through sanitized() before they are kept, with the
                    // time at which they were seen.
                    if (reply->mac) r.reading.emplace(reply->mac->sanitized(), locked, WallClock::now());
                    // Both times are in seconds and include the dial: started at 12.000 and
                    // answered at 12.042 gives 42 milliseconds.
                    const double elapsed = std::chrono::duration<double>(clock->now()).count() - started;
                    r.line =
                        HostReach::answered(answered.route, locked, static_cast<long long>(elapsed * 1000));
                    // An ok reply that does not mention a terminal counts as having none. Other
                    // replies leave the field unset, so what was known stays.
                    r.terminal = reply->terminal.value_or(false);
                } else if (reply && reply->status == HandshakeStatus::notPaired) {
                    r.line = "no longer paired with this device";
                } else {
                    r.line = "no answer";
                }
                // A locked host counts as not offering a second display, even if it says it does.
                r.secondDisplay = ok && reply->secondDisplay.value_or(false) && !locked;
            }
            if (statusTest) {
                std::string text = "nothing of how it is doing";
                if (r.reading) {
                    auto card = MacStatusText::card(r.reading->status, 0);
                    text = fmt::format("{}", fmt::join(card.figures, ", "));
                }
                r.statusTestLine = "status: " + id + " says " + text;
            }
            main->async([weak, r] {
                if (auto self = weak.lock()) self->probeAnswered(r);
            });
        };
        auto dialer = Dialer::make(std::move(routes), env_.connector, LinkJudge::system(), *key, host.key,
                                   std::move(request), env_.work, true, std::move(done));
        // An entry here means the host is being asked: it prevents a second probe, keeps
        // checkingHosts_ true, and stays until probeAnswered removes it.
        probes_[id] = dialer;
        env_.work->async([dialer] { dialer->start(probeTimeLimit); });
    }
    // Needed even if no probe was started, so that the advice takes in the lines and network state
    // set above.
    hostStatusChanged();
    notify();
}

// Clearing comes before the readings, so an ID present in both ends up with its staged reading.
// The second-display set is replaced whole, not merged.
void ClientModel::applyStagedStatus() {
    const auto staged = stagedStatus_(paired_, WallClock::now());
    for (const auto& [id, line] : staged.lines)
        hostStatus_[id] = line;
    for (const auto& id : staged.cleared)
        macStatus_.erase(id);
    for (const auto& [id, seen] : staged.readings)
        macStatus_.insert_or_assign(id, seen);
    hostsOfferingSecondDisplay_ = staged.secondDisplay;
    notify();
}

void ClientModel::probeAnswered(const ProbeResult& r) {
    if (r.statusTestLine) log(*r.statusTestLine);
    // Removed before anything else, as hostStatusChanged takes an empty map to mean that all
    // answers are in.
    probes_.erase(r.id);
    // A host forgotten while its probe ran leaves no trace.
    if (!std::any_of(paired_.begin(), paired_.end(), [&](const SavedHost& h) { return h.id() == r.id; })) {
        hostStatusChanged();
        notify();
        return;
    }
    if (r.answered) {
        learn(r.kind, r.addresses, r.id);
        // Unset means the reply did not settle it and leaves the set alone; only a definite false
        // removes the host.
        if (r.terminal) {
            if (*r.terminal)
                hostsWithTerminal_.insert(r.id);
            else
                hostsWithTerminal_.erase(r.id);
        }
        if (r.secondDisplay.value_or(false))
            hostsOfferingSecondDisplay_.insert(r.id);
        else
            hostsOfferingSecondDisplay_.erase(r.id);
    }
    hostStatus_[r.id] = r.line;
    // A probe without a reading drops the earlier one, so old figures do not stay beside a new
    // line.
    if (r.reading)
        macStatus_.insert_or_assign(r.id, *r.reading);
    else
        macStatus_.erase(r.id);
    // Logs the way only when it differs from the last one, not at every refresh. A failed dial
    // forgets it, so the next answer is logged again.
    auto known = statusWays_.find(r.id);
    if (!r.way) {
        if (known != statusWays_.end()) statusWays_.erase(known);
    } else if (known == statusWays_.end() || known->second != *r.way) {
        statusWays_[r.id] = *r.way;
        log("status: " + r.name + " answers by " + *r.way);
    }
    hostStatusChanged();
    notify();
}

// Brings the summary up to date after lines or probes changed: the checking flag, the wording for
// silent hosts, and the advice.
void ClientModel::hostStatusChanged() {
    checkingHosts_ = !probes_.empty();
    // Waits for the last probe, because the wording for a silent host depends on whether another
    // was heard from. With one line starting "reachable" and one "no answer", allSilent turns
    // false and the second is reworded with silent(true).
    if (probes_.empty()) {
        bool allSilent = true;
        for (const auto& host : paired_) {
            auto line = hostStatus_.find(host.id());
            if (line == hostStatus_.end()) continue;
            if (line->second.starts_with("reachable") || line->second == HostReach::hostNotRunning)
                allSilent = false;
        }
        for (auto& [id, line] : hostStatus_)
            if (line.starts_with("no answer")) line = HostReach::silent(!allSilent);
    }
    // Three lists in step: entry i of each belongs to the same saved host. A host without a line
    // still gets an empty status, or the positions would shift.
    std::vector<HostReach::Status> statuses;
    std::vector<std::string> names;
    std::vector<KindText> kinds;
    bool anyNearby = false;
    for (const auto& host : paired_) {
        anyNearby = anyNearby || nearbyHosts_.contains(host.id());
        auto line = hostStatus_.find(host.id());
        statuses.push_back(line == hostStatus_.end() ? HostReach::Status() : HostReach::Status(line->second));
        names.push_back(host.name);
        kinds.push_back(host.kind);
    }
    auto advice = HostReach::advice(statuses, names, anyNearby, tailscaleUp(), noNetwork_, kinds);
    // Unchanged advice stops here, so the log shows only the turns.
    if (advice == reachAdvice_) return;
    reachAdvice_ = advice;
    log(advice ? "reach: " + *advice : std::string("reach: a Mac can be reached again, or is being asked"));
}

// Old lines are dropped before asking anew. A host whose probe is still running keeps its line,
// since refreshHostStatus will not ask it again.
void ClientModel::checkHostsNow() {
    for (const auto& host : paired_)
        if (!probes_.contains(host.id())) hostStatus_.erase(host.id());
    refreshHostStatus();
}

void ClientModel::keepHostStatusFresh(bool on) {
    // Stops the earlier timer first, so turning this on twice does not leave two running.
    probeTimer_.cancel();
    probeTimer_ = {};
    if (!on) return;
    // Asks at once instead of waiting for the first tick of the timer.
    refreshHostStatus();
    std::weak_ptr<ClientModel> weak = weak_from_this();
    probeTimer_ = env_.main->repeating(
        std::chrono::duration_cast<platform::Duration>(std::chrono::duration<double>(probeInterval)), [weak] {
            if (auto self = weak.lock()) self->refreshHostStatus();
        });
}

} // namespace quorvane::client
