/*
 * Keeps a host reachable: it gets the device key, opens TCP and UDP listeners on the networks the
 * preferences allow, announces them when every network is served, and reports the state through
 * one status value. rebindIfNeeded() is the centre; the start, a repeating check, path changes and
 * preference changes lead to it, and listeners that already match are kept. A failure clears the
 * state, and a later pass builds it again. Listener and timer callbacks are given queue_ to run on
 * and hold the server weakly. stop() sets a flag that ends rebinding for good.
 */
#include "Host/Server/HostServer.hpp"

#include "QuorvaneKit/Base/FileLog.hpp"
#include "QuorvaneKit/Net/NetworkTransports.hpp"
#include "QuorvaneKit/Net/SocketListener.hpp"

#include <stdexcept>

#include <unistd.h>

namespace quorvane::host {

namespace {

// Binds TCP for control and UDP for media to one port number and treats them as one listener. Its
// destructor cancels both, so dropping the pair is enough to end it.
class SocketListenerPair final : public ListenerPair {
public:
    // Room for a flood of dialling strangers to wait for accept() without the system dropping a device's
    // connection request (which it would ask again for only a second later).
    static constexpr int controlBacklog = 1024;

    SocketListenerPair(const std::optional<std::string>& host, std::uint16_t port) {
        if (host) {
            tcp_ = std::make_shared<SocketListener>(port, std::vector<std::string>{*host}, controlBacklog);
            // UDP takes the port the TCP listener reports, not the one asked for, so both share a
            // number even if TCP came up on another one.
            udp_ = std::make_shared<NetworkDatagramListener>(tcp_->port(), std::vector<std::string>{*host});
        } else {
            tcp_ = std::make_shared<SocketListener>(port, false, controlBacklog);
            udp_ = std::make_shared<NetworkDatagramListener>(tcp_->port(), false);
        }
    }
    ~SocketListenerPair() override { cancel(); }
    void start(std::shared_ptr<platform::DispatchQueue> queue, Handlers handlers) override {
        tcp_->start(queue, [control = handlers.control](std::shared_ptr<SocketTransport> accepted) {
            control(std::move(accepted));
        });
        udp_->start(
            queue,
            [media = handlers.media](std::shared_ptr<DatagramTransport> peer,
                                     const SocketDatagramListener::Peer& from) {
                media(std::move(peer), from.ip);
            },
            [failed = handlers.failed](const ChannelTransportError& error) { failed(error.description()); });
    }
    void cancel() override {
        tcp_->cancel();
        udp_->cancel();
    }
    std::uint16_t port() const override { return tcp_->port(); }

private:
    std::shared_ptr<SocketListener> tcp_;
    std::shared_ptr<NetworkDatagramListener> udp_;
};

std::string machineName() {
    char name[256] = {};
    // The buffer starts zeroed and its last byte is never offered to gethostname, so the name is
    // terminated even when it is cut short.
    if (::gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') return "Computer";
    return name;
}

} // namespace

ListenerMaker socketListeners() {
    return [](const std::optional<std::string>& host, std::uint16_t port) -> std::unique_ptr<ListenerPair> {
        return std::make_unique<SocketListenerPair>(host, port);
    };
}

// The methods below call weak_from_this(), which only works once a shared_ptr owns the server. The
// constructor could not use it, so the callbacks are set in start().
std::shared_ptr<HostServer> HostServer::make(Environment environment) {
    return std::shared_ptr<HostServer>(new HostServer(std::move(environment)));
}

HostServer::HostServer(Environment environment) : env_(std::move(environment)), queue_(env_.queue) {
    // Without queues of their own, background and main work runs on the server's queue. The order
    // below matters for the permission store, which is built from a lock watcher already known to
    // exist.
    if (!env_.background) env_.background = queue_;
    if (!env_.main) env_.main = queue_;
    if (!env_.tailscale) env_.tailscale = std::make_shared<SystemTailscale>();
    if (!env_.announcer) env_.announcer = platform::discovery::systemAnnouncer();
    // The screen lock and the sessions have no stand-in in the program: the assembly always gives both.
    if (!env_.lock || !env_.sessions)
        throw std::invalid_argument("the host server needs its lock watcher and its session starter");
    if (!env_.macStatus) env_.macStatus = std::make_shared<SystemMacStatus>();
    if (!env_.listeners) env_.listeners = socketListeners();
    if (!env_.hostName) env_.hostName = machineName;
    if (!env_.permissions)
        env_.permissions =
            std::make_shared<DevicePermissionStore>(env_.preferences->store(), env_.preferences, env_.lock);
    if (env_.descriptorLimit) {
        // At least one connection is allowed however low the limit is. The share of one address is
        // a quarter rounded up, before its own ceiling applies: a cap of 10 gives (10 + 3) / 4 =
        // 3, and a cap of 1 still gives 1.
        handshakeCap_ =
            std::clamp<std::uint64_t>(*env_.descriptorLimit / descriptorsPerHandshake, 1, mostHandshakes);
        perAddressCap_ = std::min(mostHandshakesPerAddress, (handshakeCap_ + 3) / 4);
        if (handshakeCap_ < mostHandshakes)
            qlog("file descriptors: at most " + std::to_string(*env_.descriptorLimit) + " open, so at most " +
                 std::to_string(handshakeCap_) + " connections are read at once, " +
                 std::to_string(perAddressCap_) + " from one address");
    }
}

HostServer::~HostServer() {
    retry_.cancel();
    if (pathMonitor_) pathMonitor_->cancel();
    if (listeners_) listeners_->cancel();
    if (loopback_) loopback_->cancel();
    if (announcement_) announcement_->cancel();
}

void HostServer::setOnStatus(std::function<void(const HostStatus&)> onStatus) {
    onStatus_ = std::move(onStatus);
}

void HostServer::setLoopbackTest(bool on) {
    loopbackTest_ = on;
}

void HostServer::start() {
    if (started_) return;
    started_ = true;
    std::weak_ptr<HostServer> weak = weak_from_this();
    queue_->async([weak] {
        if (auto self = weak.lock()) {
            self->refreshTailscaleName();
            self->rebindIfNeeded();
        }
    });
    if (env_.watchPaths) {
        pathMonitor_ = platform::net::PathMonitor::make();
        pathMonitor_->start(queue_, [weak] {
            if (auto self = weak.lock()) self->pathChanged();
        });
    }
    // This check is also the recovery path: a failed bind or a failed listener schedules nothing
    // itself, and the next tick tries to listen again.
    retry_ = queue_->repeating(platform::seconds(listenerCheckSeconds), [weak] {
        if (auto self = weak.lock()) self->rebindIfNeeded();
    });
    env_.permissions->setOnChange([weak](const std::string& keyID) {
        if (auto self = weak.lock()) self->permissionsChanged(keyID);
    });
    env_.sessions->attachStatus([weak](const std::function<void(HostStatus&)>& change) {
        if (auto self = weak.lock()) self->setStatus(change);
    });
    // The watcher is held weakly because its own listener would otherwise keep it alive.
    // atTheMac() is asked at once, when the lock is reported, and only then does the work move to
    // queue_.
    env_.lock->listen([weak, lock = std::weak_ptr<LockWatcher>(env_.lock)](bool locked) {
        const auto watcher = lock.lock();
        if (!locked || !watcher || !watcher->atTheMac()) return;
        if (auto self = weak.lock())
            self->queue_->async([weak] {
                if (auto server = weak.lock()) server->lockedAtTheMac();
            });
    });
}

void HostServer::stop() {
    queue_->sync([this] {
        if (env_.sessions->running()) env_.sessions->end(Bye{"host-quit", ""});
        // From here on nothing answers for this host: a device told it quit, probing at once, is refused
        // rather than told the host is there with its own session still on, while the program spends its
        // last seconds putting displays and windows back.
        stopped_ = true;
        // A pass that is already queued may still run after this; it finds stopped_ set and
        // returns before it can open listeners again.
        retry_.cancel();
        if (announcement_) announcement_->cancel();
        announcement_.reset();
        if (listeners_) listeners_->cancel();
        listeners_.reset();
        if (loopback_) loopback_->cancel();
        loopback_.reset();
        bound_.reset();
        // Connections the listeners took before that still wait to be let in are closed unread.
        for (auto& item : waiting_)
            item.connection->cancel();
        waiting_.clear();
        // The shells end with this program: their devices are told so now, rather than left to think them
        // kept for later.
        for (const auto& [id, terminal] : shells_)
            terminal->endWithTheHost();
    });
    // Their ends are handed to their connections before the program goes on to end.
    if (!env_.terminals) return;
    // The two empty blocks work as barriers, and their order matters: the first waits for what was
    // queued for the terminals, the second for what that work then queued back here.
    env_.terminals->sync([] {});
    queue_->sync([] {});
}

void HostServer::setDropPercent(double percent) {
    asyncWeak(*queue_, weak_from_this(), [percent](HostServer& self) {
        self.dropPercent_ = percent;
        // Admission keeps it for the sessions still to come, not only the running one: "--drop" is set at
        // start, before any session.
        self.env_.sessions->setDropPercent(percent);
    });
}

void HostServer::setEncoderPreference(std::optional<EncoderMode> mode) {
    asyncWeak(*queue_, weak_from_this(),
              [mode](HostServer& self) { self.env_.sessions->setEncoderPreference(mode); });
}

void HostServer::reachPreferenceChanged() {
    asyncWeak(*queue_, weak_from_this(), [](HostServer& self) {
        self.bound_.reset();
        self.rebindIfNeeded();
    });
}

void HostServer::pathChanged() {
    rebindIfNeeded();
    // A daemon that was missing may have come up with the network.
    if (announceFailed_ && listeners_ && bound_ == everyNetwork) announce();
}

void HostServer::setStatus(const std::function<void(HostStatus&)>& change) {
    // The change is tried on a copy, so a pass that finds nothing new notifies nobody. Callers
    // that make several changes in separate calls cause one notification for each real change, so
    // the callback can see the steps in between.
    HostStatus next = status_;
    change(next);
    if (next == status_) return;
    status_ = std::move(next);
    if (onStatus_) onStatus_(status_);
}

std::string HostServer::hostName() const {
    const auto name = env_.hostName();
    return name.empty() ? "Computer" : name;
}

PairingOffer::Clock::time_point HostServer::offerNow() const {
    // The queue's time is counted from the offer clock's epoch, so codeOnOffer() judges an offer
    // by the queue's time rather than by what the offer clock itself would say.
    return PairingOffer::Clock::time_point(
        std::chrono::duration_cast<PairingOffer::Clock::duration>(queue_->now()));
}

std::uint64_t HostServer::uptimeMicros() const {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(queue_->now()).count());
}

bool HostServer::codeOnOffer() const {
    return offer_ && offer_->isOpen(offerNow());
}

std::uint16_t HostServer::servingPort() const {
    if (listeners_) return listeners_->port();
    if (loopback_) return loopback_->port();
    return env_.listenPort;
}

std::optional<std::uint16_t> HostServer::listeningPort() const {
    if (!listeners_) return std::nullopt;
    return listeners_->port();
}

std::optional<std::uint16_t> HostServer::loopbackPort() const {
    if (!loopback_) return std::nullopt;
    return loopback_->port();
}

std::optional<Bytes> HostServer::publicKey() const {
    if (!identity_) return std::nullopt;
    return identity_->publicKeyBytes();
}

// MARK: listeners

void HostServer::rebindIfNeeded() {
    if (stopped_) return;
    // Tried again on each pass until it succeeds; without a key nothing below opens a new
    // listener.
    if (!identity_) loadKey();
    const auto tailscaleIP = env_.tailscale->ipv4Address();
    setStatus([&](HostStatus& s) { s.tailscaleIP = tailscaleIP; });
    const bool tailscaleInstalled = tailscaleIP || env_.tailscale->installed();
    setStatus([&](HostStatus& s) { s.tailscaleInstalled = tailscaleInstalled; });
    if (!identity_) {
        setStatus([](HostStatus& s) { s.listening = false; });
        return;
    }
    const bool localNetwork = env_.preferences->localNetwork();
    std::optional<std::string> wanted;
    if (localNetwork) {
        // Both pairs ask for the same listenPort, so the test pair lets go of it before every
        // network is bound.
        if (loopback_) loopback_->cancel();
        loopback_.reset();
        wanted = everyNetwork;
    } else {
        if (loopbackTest_ && !loopback_) {
            try {
                // A failure here is not reported: loopback_ stays empty, the main listeners go on,
                // and the next pass tries again.
                loopback_ = makeListeners(std::string(testAddress), testAddress);
                qlog("TEST MODE: also listening on 127.0.0.1:" + std::to_string(loopback_->port()));
            } catch (const std::exception&) {
                loopback_.reset();
            }
        }
        wanted = tailscaleIP;
    }
    const bool waiting = !wanted;
    // When an address is wanted and the listeners are already bound to it, they stay, so the
    // repeating check does not disturb them.
    if (listeners_ && (waiting ? !bound_ : bound_ == wanted)) return;

    // The old pair goes before the new one is made, since both may ask for the same port. The
    // status is cleared at the same time, so an early return below leaves no claim of listening
    // behind.
    if (listeners_) listeners_->cancel();
    listeners_.reset();
    if (announcement_) announcement_->cancel();
    announcement_.reset();
    bound_.reset();
    setStatus([](HostStatus& s) { s.listening = false; });
    setStatus([](HostStatus& s) { s.onLocalNetwork = false; });
    setStatus([](HostStatus& s) { s.announced = false; });
    if (waiting) {
        setStatus([](HostStatus& s) { s.note = "Waiting for Tailscale"; });
        return;
    }
    try {
        // everyNetwork serves as a marker in bound_, not as an address to bind, so in that case
        // makeListeners() gets no host, and a readable label for its failure text.
        listeners_ = makeListeners(localNetwork ? std::nullopt : wanted,
                                   localNetwork ? std::string("every network") : *wanted);
    } catch (const std::exception& error) {
        setStatus([](HostStatus& s) {
            s.note = "Quorvane Host could not start listening for devices. Quit it and open it again.";
        });
        setStatus([&](HostStatus& s) { s.noteDetail = error.what(); });
        qlog("listen failed (" + *wanted + "): " + error.what());
        // listeners_ and bound_ are both empty here, so the next pass does not stop early and
        // tries to listen again.
        return;
    }
    bound_ = wanted;
    // listeners_ has to be set by now, because the announcement carries the port they report.
    if (localNetwork) announce();
    setStatus([](HostStatus& s) { s.listening = true; });
    setStatus([&](HostStatus& s) { s.onLocalNetwork = localNetwork; });
    setStatus([](HostStatus& s) { s.note.clear(); });
    setStatus([](HostStatus& s) { s.noteDetail.clear(); });
    if (localNetwork) {
        qlog("listening on port " + std::to_string(listeners_->port()) + " on every network" +
             (tailscaleInstalled ? " (local network and Tailscale)" : "") + "; key ID " +
             KeyID::of(identity_->publicKeyBytes()));
    } else {
        qlog("listening on " + *wanted + ":" + std::to_string(listeners_->port()) +
             " only (TCP control, UDP media)");
    }
}

void HostServer::loadKey() {
    try {
        const auto vault = env_.vault ? *env_.vault : platform::KeyVault::standard();
        identity_ = KeyStore::deviceKey(env_.devices->keyAccount(), vault);
        setStatus([](HostStatus& s) { s.keyProblem.reset(); });
        qlog("this computer's Quorvane key is ready (key ID " + KeyID::of(identity_->publicKeyBytes()) +
             "); " + std::to_string(env_.devices->load().size()) + " paired devices");
    } catch (const std::exception& error) {
        // This can run on each pass while there is no key. Only the first failure, or one after
        // the problem had been cleared, is logged; the status still takes the newest text.
        if (!triedKey_ || !status_.keyProblem)
            qlog(std::string("cannot read this computer's Quorvane key from the key store: ") + error.what());
        setStatus([&](HostStatus& s) { s.keyProblem = error.what(); });
    }
    triedKey_ = true;
}

std::unique_ptr<ListenerPair> HostServer::makeListeners(const std::optional<std::string>& host,
                                                        const std::string& label) {
    auto pair = env_.listeners(host, env_.listenPort);
    // The pair belongs to the server and its handlers point back, so a strong pointer in them
    // would be a cycle that leaves neither destroyed.
    std::weak_ptr<HostServer> weak = weak_from_this();
    ListenerPair::Handlers handlers;
    handlers.control = [weak](std::shared_ptr<ChannelTransport> connection) {
        if (auto self = weak.lock()) self->acceptControl(std::move(connection));
    };
    handlers.media = [weak](std::shared_ptr<DatagramTransport> connection, const std::string& ip) {
        if (auto self = weak.lock()) {
            self->acceptMedia(std::move(connection), ip);
        } else {
            connection->cancel();
        }
    };
    handlers.failed = [weak, label](const std::string& reason) {
        if (auto self = weak.lock()) self->listenerFailed(label + ": " + reason);
    };
    pair->start(queue_, std::move(handlers));
    return pair;
}

// Needs identity_, which both callers check first. The pair entry is 1 only while a pairing code
// is open, so the record goes out of date when an offer opens or ends.
platform::discovery::Service HostServer::announcement() const {
    platform::discovery::Service service;
    service.type = "_quorvane._tcp";
    service.port = listeners_ ? listeners_->port() : env_.listenPort;
    service.txt = {{"id", KeyID::of(identity_->publicKeyBytes())},
                   {"v", "2"},
                   {"pair", codeOnOffer() ? "1" : "0"},
                   {std::string(CablePairing::txtKey), "1"}};
    return service;
}

void HostServer::announce() {
    if (!identity_) return;
    // An earlier registration is cancelled before a new one is made. Clearing the flag lets the
    // new attempt log its own failure, while repeats within that attempt stay quiet.
    if (announcement_) announcement_->cancel();
    announceFailed_ = false;
    std::weak_ptr<HostServer> weak = weak_from_this();
    announcement_ = env_.announcer->announce(
        announcement(), queue_, [weak](const platform::discovery::Registration& registration) {
            using platform::discovery::RegistrationState;
            const auto self = weak.lock();
            switch (registration.state) {
            case RegistrationState::added:
                qlog("announced on the local network: " + registration.endpoint);
                if (self) self->setStatus([](HostStatus& s) { s.announced = true; });
                break;
            case RegistrationState::removed:
                qlog("no longer announced on the local network: " + registration.endpoint);
                if (self) self->setStatus([](HostStatus& s) { s.announced = false; });
                break;
            case RegistrationState::failed:
                // Serving goes on; the next path change tries again.
                if (self && !self->announceFailed_)
                    qlog("not announced on the local network: " + registration.error);
                if (self) {
                    self->announceFailed_ = true;
                    self->setStatus([](HostStatus& s) { s.announced = false; });
                }
                break;
            }
        });
}

// Only the text entries are replaced, without withdrawing the service: pair goes from 0 to 1 when
// a code opens. The port can be left alone because a rebind makes a new announcement.
void HostServer::announceAgain() {
    if (!identity_ || !listeners_ || bound_ != everyNetwork || !announcement_) return;
    announcement_->update(announcement().txt);
}

void HostServer::listenerFailed(const std::string& reason) {
    qlog("listener failed (" + reason + "); will rebind");
    // The main pair and the test pair share this handler, so both are dropped whichever failed.
    // Nothing is rebound here; with listeners_ empty, the next repeating check starts over.
    if (listeners_) listeners_->cancel();
    listeners_.reset();
    if (announcement_) announcement_->cancel();
    announcement_.reset();
    bound_.reset();
    if (loopback_) loopback_->cancel();
    loopback_.reset();
    setStatus([](HostStatus& s) { s.listening = false; });
}

// One read at a time, made through env_.background, which keeps queue_ free when it is a queue of
// its own. The result comes back to queue_, where its three fields change together; if the server
// is gone by then, it is dropped.
void HostServer::refreshTailscaleName() {
    if (readingTailscaleName_) return;
    readingTailscaleName_ = true;
    std::weak_ptr<HostServer> weak = weak_from_this();
    env_.background->async([weak, tailscale = env_.tailscale, queue = queue_] {
        auto name = tailscale->selfDNSName();
        queue->async([weak, name] {
            if (auto self = weak.lock()) {
                self->tailscaleName_ = name;
                self->tailscaleNameRead_ = self->queue_->now();
                self->readingTailscaleName_ = false;
            }
        });
    });
}

// Answers from the cached name and never waits for a new one. A name that is too old is still
// returned while its refresh runs, and before the first read the list holds the IP address alone,
// if there is one.
std::vector<std::string> HostServer::answerAddresses() {
    if (!tailscaleNameRead_ || queue_->now() - *tailscaleNameRead_ > platform::seconds(tailscaleNameAge))
        refreshTailscaleName();
    std::vector<std::string> out;
    if (tailscaleName_) out.push_back(*tailscaleName_);
    if (const auto ip = env_.tailscale->ipv4Address()) out.push_back(*ip);
    return out;
}

// Terminals are told in any case; the log line and the loop follow only when files are on their
// way.
void HostServer::lockedAtTheMac() {
    terminalsLockedAtTheMac();
    if (fileIntakes_.empty()) return;
    qlog("this computer was locked at its own keyboard: stopping files on their way to devices");
    for (const auto& [channel, intake] : fileIntakes_)
        intake->lockedAtTheMac();
}

} // namespace quorvane::host
