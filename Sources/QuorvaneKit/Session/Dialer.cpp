/*
 * Races several ways of reaching one host and hands over the first control channel to finish its
 * secure handshake. Each route gets a timer; when it fires, attempt() opens a channel whose
 * callbacks lead to answered() or closed(). The race ends through finish() on the first answer,
 * once every route has failed, or at the time limit, and finished_ lets only the first of these
 * report. That flag, the attempts and the timers have no lock, because everything runs on the one
 * queue.
 */
#include "QuorvaneKit/Session/Dialer.hpp"

#include "QuorvaneKit/Base/FileLog.hpp"

#include <utility>

namespace quorvane {

// With a cable found, the cable routes start at 0 s, the service at 0.25 and the addresses at 0.5.
// Without a cable the service starts at 0 and the addresses at 0.25; with no host found nearby the
// addresses start at 0. The addresses share one delay, so they race each other.
std::vector<Dialer::Route> Dialer::routes(const std::optional<FoundHost>& nearby,
                                          const std::vector<std::string>& addresses, std::uint16_t port,
                                          const LinkJudge& links) {
    std::vector<Route> out;
    double addressDelay = 0;
    if (nearby) {
        bool anyCable = false;
        for (const auto& cable : nearby->cables) {
            if (!links.isCable || !links.isCable(cable)) continue;
            out.emplace_back(nearby->endpoint, std::string(ReachPath::cable), false, 0.0, cable);
            anyCable = true;
        }
        const double serviceDelay = anyCable ? routeSpacing : 0.0;
        out.emplace_back(nearby->endpoint, std::string(ReachPath::localNetwork), false, serviceDelay);
        addressDelay = serviceDelay + routeSpacing;
    }
    for (const auto& address : addresses) {
        if (address.empty()) continue;
        out.emplace_back(HostEndpoint::hostPort(address, port), address, true, addressDelay);
    }
    return out;
}

std::shared_ptr<Dialer> Dialer::make(std::vector<Route> routes,
                                     std::shared_ptr<const ChannelConnector> connector, LinkJudge links,
                                     DeviceKey deviceKey, Bytes hostKey, HandshakeRequest request,
                                     std::shared_ptr<platform::DispatchQueue> queue, bool quiet,
                                     DoneHandler done) {
    return std::shared_ptr<Dialer>(new Dialer(std::move(routes), std::move(connector), std::move(links),
                                              std::move(deviceKey), std::move(hostKey), std::move(request),
                                              std::move(queue), quiet, std::move(done)));
}

Dialer::Dialer(std::vector<Route> routes, std::shared_ptr<const ChannelConnector> connector, LinkJudge links,
               DeviceKey deviceKey, Bytes hostKey, HandshakeRequest request,
               std::shared_ptr<platform::DispatchQueue> queue, bool quiet, DoneHandler done)
    : routes_(std::move(routes)), connector_(std::move(connector)), links_(std::move(links)),
      deviceKey_(std::move(deviceKey)), hostKey_(std::move(hostKey)), request_(std::move(request)),
      queue_(std::move(queue)), quiet_(quiet), done_(std::move(done)),
      log_([](std::string_view line) { qlog(line); }) {}

bool Dialer::reachedAHost(ChannelEnd::Cause cause) {
    switch (cause) {
    case ChannelEnd::Cause::closedInHandshake:
    case ChannelEnd::Cause::handshakeNotStarted:
    case ChannelEnd::Cause::protocolError:
        return true;
    default:
        return false;
    }
}

void Dialer::start(double timeout) {
    // Running out of routes is noticed in closed(), which never runs when there are none, so the
    // failure is reported here instead of at the time limit.
    if (routes_.empty()) {
        finish(Failed{false, {}});
        return;
    }
    std::weak_ptr<Dialer> weak = weak_from_this();
    for (const auto& route : routes_) {
        timers_.push_back(queue_->asyncAfter(platform::seconds(route.delay), [weak, route] {
            if (auto self = weak.lock()) self->attempt(route);
        }));
    }
    timers_.push_back(queue_->asyncAfter(platform::seconds(timeout), [weak] {
        if (auto self = weak.lock(); self && !self->finished_)
            self->finish(Failed{self->reachedAHost_, self->refusedBy_});
    }));
}

void Dialer::cancel() {
    // Set before the channels close, so a timer or callback that still runs finds the race over.
    // Dropping done_ also lets go of whatever the handler holds.
    finished_ = true;
    done_ = nullptr;
    closeAll(cancelledReason);
}

std::string Dialer::routeName(const Route& route) {
    std::string name = "route " + route.label;
    if (route.wishes.interface) name += " over " + route.wishes.interface->name;
    return name;
}

void Dialer::attempt(const Route& route) {
    QUORVANE_DCHECK_ON(queue_);
    if (finished_) return;
    auto transport = connector_->transport(route.endpoint, route.wishes);
    auto channel = ControlChannel::over(std::move(transport), queue_,
                                        ControlChannel::Initiator{deviceKey_, hostKey_, request_});
    // This map keeps the attempt alive. The callbacks below hold the channel weakly, since a
    // strong reference stored in its own handler would be a cycle.
    attempts_[channel.get()] = channel;
    std::weak_ptr<Dialer> weakSelf = weak_from_this();
    std::weak_ptr<ControlChannel> weakChannel = channel;
    channel->setOnReady([weakSelf, weakChannel, route] {
        auto self = weakSelf.lock();
        auto channel = weakChannel.lock();
        if (self && channel && !self->finished_) self->answered(channel, route);
    });
    channel->setOnClose([weakSelf, weakChannel, route](const ChannelEnd& end) {
        auto self = weakSelf.lock();
        if (self && !self->finished_) self->closed(weakChannel.lock(), route, end);
    });
    channel->start();
}

void Dialer::answered(const std::shared_ptr<ControlChannel>& channel, const Route& route) {
    QUORVANE_DCHECK_ON(queue_);
    // The winner leaves the map first because finish() closes every channel still in it. Its
    // handlers are cleared so that a later end does not come back to the dialer.
    attempts_.erase(channel.get());
    channel->setOnReady({});
    channel->setOnClose({});
    const auto interface = channel->interface();
    std::string label = route.label;
    // The service route asks for no interface, so only the connected channel can tell that it runs
    // over a cable.
    if (route.label == ReachPath::localNetwork && interface && links_.isCable && links_.isCable(*interface))
        label = std::string(ReachPath::cable);
    if (!quiet_) {
        std::string line = routeName(route) + " answered";
        if (label != route.label) line += " by " + label;
        line += ", on ";
        line += interface && links_.note ? links_.note(*interface) : std::string("an interface not named");
        log_(line);
    }
    finish(Answered{channel, std::move(label)});
}

void Dialer::closed(const std::shared_ptr<ControlChannel>& channel, const Route& route,
                    const ChannelEnd& end) {
    QUORVANE_DCHECK_ON(queue_);
    const bool refused = channel && channel->wasRefused();
    if (channel) attempts_.erase(channel.get());
    ++failed_;
    if (reachedAHost(end.cause)) reachedAHost_ = true;
    if (refused) refusedBy_.push_back(route.label);
    log_(routeName(route) + ": " + end.text + (refused ? " (refused)" : ""));
    // Counts against all routes, started or not: with three routes, two early failures make
    // failed_ 2, and the third still gets its turn when its timer fires.
    if (failed_ == routes_.size()) finish(Failed{reachedAHost_, refusedBy_});
}

void Dialer::finish(Outcome outcome) {
    if (finished_) return;
    finished_ = true;
    closeAll(lostRaceReason);
    // Released after this one call, so whatever the handler holds is let go with it.
    auto done = std::exchange(done_, nullptr);
    if (done) done(std::move(outcome));
}

void Dialer::closeAll(std::string_view reason) {
    for (const auto& timer : timers_)
        timer.cancel();
    timers_.clear();
    // Moved to a local so that nothing reached from the loop can change the map being walked;
    // clear() follows because a moved-from map has no guaranteed content.
    auto attempts = std::move(attempts_);
    attempts_.clear();
    for (auto& [_, channel] : attempts) {
        channel->setOnReady({});
        channel->setOnClose({});
        channel->close(std::string(reason));
    }
}

} // namespace quorvane
