#pragma once

#include "Platform/Bytes.hpp"
#include "Platform/Dispatch.hpp"
#include "QuorvaneKit/Base/FileLog.hpp"
#include "QuorvaneKit/Crypto/KeyStore.hpp"
#include "QuorvaneKit/Net/DirectLink.hpp"
#include "QuorvaneKit/Net/Transport.hpp"
#include "QuorvaneKit/Protocol/Handshake.hpp"
#include "QuorvaneKit/Session/ControlChannel.hpp"
#include "QuorvaneKit/Session/DialRoute.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

namespace quorvane {

// What service discovery saw of one host.
struct FoundHost {
    HostEndpoint endpoint;
    std::string name;
    bool readyToPair = false;
    std::vector<LinkInterface> interfaces;
    // The interfaces judged cable links when the host was found.
    std::vector<LinkInterface> cables;
    // Set after the record is made, from the host's announcement.
    bool announcesCablePairing = false;

    FoundHost(HostEndpoint endpoint, std::string name, bool readyToPair,
              std::vector<LinkInterface> interfaces, std::vector<LinkInterface> cables)
        : endpoint(std::move(endpoint)), name(std::move(name)), readyToPair(readyToPair),
          interfaces(std::move(interfaces)), cables(std::move(cables)) {}

    bool byCable() const { return !cables.empty(); }
    bool offersCablePairing() const { return announcesCablePairing && byCable(); }
    bool operator==(const FoundHost&) const = default;
};

// Races the routes to one host and keeps the first control channel whose secure handshake completes.
// Everything runs on the dialer's queue; start() and cancel() are called there. Scheduled work holds the
// dialer weakly: a dialer released before its outcome never reports.
class Dialer : public std::enable_shared_from_this<Dialer> {
public:
    using Route = DialRoute;

    struct Answered {
        std::shared_ptr<ControlChannel> channel;
        // The way it answered: a service route that answered over a cable is "cable".
        std::string route;
    };
    struct Failed {
        bool reachedAHost = false;
        // In the order the refusals arrived.
        std::vector<std::string> refusedBy;
        bool operator==(const Failed&) const = default;
    };
    using Outcome = std::variant<Answered, Failed>;
    using DoneHandler = std::function<void(Outcome)>;

    static constexpr double routeSpacing = 0.25;
    static constexpr std::string_view lostRaceReason = "another route answered first";
    static constexpr std::string_view cancelledReason = "cancelled";

    // The routes to one host in racing order: cable interfaces, the discovered service, then known addresses.
    static std::vector<Route> routes(const std::optional<FoundHost>& nearby,
                                     const std::vector<std::string>& addresses, std::uint16_t port,
                                     const LinkJudge& links);

    // Starts nothing.
    static std::shared_ptr<Dialer> make(std::vector<Route> routes,
                                        std::shared_ptr<const ChannelConnector> connector, LinkJudge links,
                                        DeviceKey deviceKey, Bytes hostKey, HandshakeRequest request,
                                        std::shared_ptr<platform::DispatchQueue> queue, bool quiet,
                                        DoneHandler done);

    Dialer(const Dialer&) = delete;
    Dialer& operator=(const Dialer&) = delete;

    // Where log lines go (qlog unless replaced). Set before start().
    void setLog(LogSink log) { log_ = std::move(log); }

    // Once, on the queue. The time limit counts from now; with no routes the failure is reported at once.
    void start(double timeout);
    // Closes every running attempt; nothing is reported afterwards.
    void cancel();

    // Whether a channel that ended so shows that a peer speaking the protocol answered.
    static bool reachedAHost(ChannelEnd::Cause cause);

private:
    Dialer(std::vector<Route> routes, std::shared_ptr<const ChannelConnector> connector, LinkJudge links,
           DeviceKey deviceKey, Bytes hostKey, HandshakeRequest request,
           std::shared_ptr<platform::DispatchQueue> queue, bool quiet, DoneHandler done);

    void attempt(const Route& route);
    void answered(const std::shared_ptr<ControlChannel>& channel, const Route& route);
    void closed(const std::shared_ptr<ControlChannel>& channel, const Route& route, const ChannelEnd& end);
    void finish(Outcome outcome);
    void closeAll(std::string_view reason);
    static std::string routeName(const Route& route);

    const std::vector<Route> routes_;
    const std::shared_ptr<const ChannelConnector> connector_;
    const LinkJudge links_;
    const DeviceKey deviceKey_;
    const Bytes hostKey_;
    const HandshakeRequest request_;
    const std::shared_ptr<platform::DispatchQueue> queue_;
    const bool quiet_;
    DoneHandler done_;
    LogSink log_;

    std::unordered_map<const ControlChannel*, std::shared_ptr<ControlChannel>> attempts_;
    std::vector<platform::TimerHandle> timers_;
    std::size_t failed_ = 0;
    bool reachedAHost_ = false;
    std::vector<std::string> refusedBy_;
    bool finished_ = false;
};

} // namespace quorvane
