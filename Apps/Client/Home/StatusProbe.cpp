/*
 * Turns a setup of queues, callbacks and a connector into a probe function that dials one saved
 * host and reports a single answer. A missing key or connector ends the probe early with a silent
 * answer; otherwise a dialer runs on the work queue, and its outcome is turned into a status line,
 * a locked flag and perhaps a reading. Both paths hand the answer over through the main queue.
 */
#include "Client/Home/StatusProbe.hpp"

#include "QuorvaneKit/Net/DirectLink.hpp"
#include "QuorvaneKit/Pairing/HostReach.hpp"
#include "QuorvaneKit/Protocol/Kinds.hpp"

#include <chrono>

namespace quorvane::client::home {

// The dial's own evidence picks the wording: only a failure that proves the host program is not
// running gets that specific line, and the rest fall back to the general silent one.
std::string silentLine(const Dialer::Failed& failed, bool tailscaleUp) {
    if (HostReach::provesHostNotRunning(failed.refusedBy, tailscaleUp, failed.reachedAHost))
        return std::string(HostReach::hostNotRunning);
    return HostReach::silent(true);
}

HomeServices::Probe statusProbe(ProbeSetup setup) {
    // The setup sits behind a shared pointer because the returned function can be copied and
    // called many times, and every copy then reads the same setup.
    auto shared = std::make_shared<ProbeSetup>(std::move(setup));
    return [shared](const SavedHost& host, std::function<void(ProbeAnswer)> done) {
        auto& s = *shared;
        auto finish = [main = s.main, done](ProbeAnswer answer) {
            main->async([done, answer] { done(answer); });
        };
        const auto key = s.deviceKey ? s.deviceKey() : std::nullopt;
        if (!key || !s.connector) {
            finish({HostReach::silent(true), std::nullopt, false, false});
            return;
        }
        auto routes = Dialer::routes(s.nearby ? s.nearby(host.id()) : std::nullopt, host.addresses, host.port,
                                     LinkJudge::system());
        HandshakeRequest request;
        request.intent = HandshakeIntent::status;
        request.name = s.clientName;
        request.kind = std::string(DeviceKind::mac);
        const auto started = std::chrono::steady_clock::now();
        // Read once before dialing, so the failure line is judged by the state the dial started
        // under, not by a later change.
        const bool tailscale = s.tailscaleUp && s.tailscaleUp();
        // The dialer keeps itself alive while it runs and lets go when it reports.
        auto holder = std::make_shared<std::shared_ptr<Dialer>>();
        auto outcome = [finish, started, tailscale, holder](Dialer::Outcome result) {
            ProbeAnswer answer;
            if (auto* failed = std::get_if<Dialer::Failed>(&result)) {
                answer.line = silentLine(*failed, tailscale);
            } else {
                auto& answered = std::get<Dialer::Answered>(result);
                const auto reply = answered.channel->reply();
                // The reply is taken before the channel is closed, and the channel has no further
                // use once the status is in.
                answered.channel->close("status answered");
                const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::steady_clock::now() - started)
                                        .count();
                answer.answered = true;
                // A missing reply and a reply without a locked value both count as not locked.
                answer.locked = reply && reply->locked.value_or(false);
                answer.line = HostReach::answered(answered.route, answer.locked, millis);
                if (reply) answer.status = reply->mac;
            }
            // The callback owns the holder and the holder owns the dialer that was given the
            // callback. Clearing it here breaks that ring, which would otherwise keep all three
            // alive.
            holder->reset();
            finish(answer);
        };
        *holder = Dialer::make(std::move(routes), s.connector, LinkJudge::system(), *key, host.key,
                               std::move(request), s.work, true, std::move(outcome));
        s.work->async([dialer = *holder, limit = s.timeLimit] { dialer->start(limit); });
    };
}

} // namespace quorvane::client::home
