#include "QuorvaneKit/Net/Transport.hpp"

namespace quorvane {

namespace {

template <class State> std::string describeState(const State& state) {
    // Picks the text by type, not by index, because the two state variants list failed and waiting
    // in opposite order.
    return std::visit(
        [](const auto& s) -> std::string {
            using T = std::decay_t<decltype(s)>;
            if constexpr (std::is_same_v<T, TransportReady>)
                return "ready";
            else if constexpr (std::is_same_v<T, TransportCancelled>)
                return "cancelled";
            else {
                std::string out = std::is_same_v<T, TransportWaiting> ? "waiting: " : "failed: ";
                out += s.error.text();
                if (s.error.refused()) out += ", refused";
                return out;
            }
        },
        state);
}

// Mixing depends on order, so swapping two fields' values generally gives another hash; unsigned
// overflow simply wraps.
void combine(std::size_t& seed, std::size_t value) {
    seed ^= value + 0x9e3779b97f4a7c15ull + (seed << 6) + (seed >> 2);
}

} // namespace

std::string describe(const ChannelTransportState& state) {
    return describeState(state);
}
std::string describe(const DatagramTransportState& state) {
    return describeState(state);
}

LinkInterface::LinkInterface(const platform::net::SystemInterface& interface)
    : name(interface.name), kind(DirectLink::kind(platform::net::interfaceType(interface.name))),
      system(interface) {}

void UnmadeDatagramTransport::start(std::shared_ptr<platform::DispatchQueue> queue, StateHandler onState,
                                    DatagramHandler) {
    std::lock_guard lock(lock_);
    if (started_) return;
    started_ = true;
    // Cancelled before it started: the owner hears only of the cancellation, never of waiting, and
    // no handler is kept.
    if (cancelled_) {
        if (queue && onState) queue->async([onState] { onState(TransportCancelled{}); });
        return;
    }
    queue_ = queue;
    onState_ = onState;
    if (queue && onState) queue->async([onState, error = error_] { onState(TransportWaiting{error}); });
}

void UnmadeDatagramTransport::cancel() {
    std::lock_guard lock(lock_);
    if (cancelled_) return;
    cancelled_ = true;
    // Before start there is no queue yet, so nothing is sent here and start reports the
    // cancellation instead.
    if (queue_ && onState_) queue_->async([onState = onState_] { onState(TransportCancelled{}); });
    // Lets go of whatever the handler captured; tasks already queued hold their own copies.
    onState_ = nullptr;
}

} // namespace quorvane

std::size_t std::hash<quorvane::LinkInterface>::operator()(const quorvane::LinkInterface& i) const noexcept {
    std::size_t seed = std::hash<std::string>()(i.name);
    quorvane::combine(seed, std::hash<std::string_view>()(quorvane::toString(i.kind)));
    quorvane::combine(seed, i.system ? std::hash<quorvane::platform::net::SystemInterface>()(*i.system) : 0);
    return seed;
}

std::size_t std::hash<quorvane::HostEndpoint>::operator()(const quorvane::HostEndpoint& e) const noexcept {
    // The seed starts from the alternative held, 0 for a host and port, 1 for a service.
    std::size_t seed = e.value.index();
    if (const auto* hp = std::get_if<quorvane::HostEndpoint::HostPort>(&e.value)) {
        quorvane::combine(seed, std::hash<std::string>()(hp->host));
        quorvane::combine(seed, hp->port);
    } else {
        const auto& s = std::get<quorvane::HostEndpoint::Service>(e.value);
        quorvane::combine(seed, std::hash<std::string>()(s.name));
        quorvane::combine(seed, std::hash<std::string>()(s.type));
        quorvane::combine(seed, std::hash<std::string>()(s.domain));
        quorvane::combine(seed, s.interface ? std::hash<quorvane::LinkInterface>()(*s.interface) : 0);
    }
    return seed;
}

std::size_t
std::hash<quorvane::ConnectionWishes>::operator()(const quorvane::ConnectionWishes& w) const noexcept {
    std::size_t seed = w.ipv4Only ? 1 : 0;
    quorvane::combine(seed, w.interface ? std::hash<quorvane::LinkInterface>()(*w.interface) : 0);
    // No limit and a limit that hashes to 0 may collide; equality still tells them apart.
    quorvane::combine(seed, w.timeLimit ? std::hash<double>()(*w.timeLimit) : 0);
    return seed;
}
