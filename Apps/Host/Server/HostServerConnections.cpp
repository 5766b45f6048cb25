#include "Host/Server/HostServer.hpp"

#include "QuorvaneKit/Base/FileLog.hpp"
#include "QuorvaneKit/Pairing/MacLock.hpp"

#include <algorithm>
#include <cmath>
#include <tuple>

namespace quorvane::host {

struct HostServer::Connection {
    std::weak_ptr<ControlChannel> channel;
    // Order of acceptance; the oldest makes room first.
    std::uint64_t serial = 0;
    std::optional<std::string> ip;
    platform::Duration acceptedAt{};
    // The first message arrived whole and was answered.
    bool answered = false;
    std::optional<PairedDevice> knownDevice;
    bool forFiles = false;
    bool forTerminal = false;
    bool forLock = false;
    bool taken = false;
};

namespace {

std::string quoted(const std::string& text) {
    return "\"" + text + "\"";
}

std::string permissionWords(const DevicePermissions& permissions) {
    if (permissions == DevicePermissions::everything) return "everything";
    if (permissions == DevicePermissions::watchOnly) return "watch only";
    std::string out = "everything but ";
    const auto withheld = permissions.withheld();
    for (std::size_t i = 0; i < withheld.size(); ++i)
        out += (i ? ", " : "") + std::string(toString(withheld[i]));
    return out;
}

} // namespace

// MARK: accepting

void HostServer::acceptControl(std::shared_ptr<ChannelTransport> connection) {
    if (!identity_) return connection->cancel();
    auto ip = connection->remoteIP();
    if (ip) dialsSeen_.take(*ip, queue_->now());
    // Dialling faster than the address's allowance is refused before it costs anything.
    if (ip && !dials_.take(*ip, queue_->now())) return connection->cancel();
    waiting_.push_back({std::move(connection), std::move(ip), ++arrivals_, queue_->now()});
    if (admissionDue_) return;
    admissionDue_ = true;
    asyncWeak(*queue_, weak_from_this(), [](HostServer& self) { self.admitWaiting(); });
}

std::tuple<bool, bool, double> HostServer::shown(const std::optional<std::string>& ip,
                                                 bool firstFlightArrived, platform::Duration now) const {
    return {ip && provenAddresses_.contains(*ip), firstFlightArrived,
            ip ? std::floor(dialsSeen_.tokens(*ip, now)) : 0.0};
}

void HostServer::admitWaiting() {
    admissionDue_ = false;
    if (waiting_.empty()) return;
    const auto now = queue_->now();
    // Old proofs are forgotten before anything is ranked, here and where admit() makes room.
    std::erase_if(provenAddresses_, [&](const auto& entry) {
        return now - entry.second > platform::seconds(provenAddressSeconds);
    });
    // The ones that have shown the most go first, the first come of those; a device's connection, its first
    // message there whole and its address not one that dialled again and again, goes ahead of a flood's. The
    // connections wait unread, so their first messages are looked for where the system holds them.
    std::vector<std::pair<std::tuple<bool, bool, double>, Waiting>> ranked;
    ranked.reserve(waiting_.size());
    for (auto& item : waiting_) {
        const bool arrived = ControlChannel::firstFlightArrived(item.connection->arrived());
        ranked.emplace_back(shown(item.ip, arrived, now), std::move(item));
    }
    waiting_.clear();
    std::stable_sort(ranked.begin(), ranked.end(),
                     [](const auto& a, const auto& b) { return a.first > b.first; });
    // A few go in at once, closing others to make room; more while the table has room without that.
    std::size_t admitted = 0;
    auto left = ranked.begin();
    for (; left != ranked.end(); ++left) {
        if (admitted >= mostAdmittedAtOnce && handshakes_.size() >= handshakeCap_) break;
        admit(std::move(left->second.connection), left->second.ip);
        ++admitted;
    }
    // Of those left that have shown as little, the one that came earlier has been silent for longer: it is
    // closed first, not a newcomer that has had no time yet to show anything.
    std::stable_sort(left, ranked.end(), [](const auto& a, const auto& b) {
        return std::tie(a.first, a.second.at) > std::tie(b.first, b.second.at);
    });
    for (; left != ranked.end(); ++left) {
        if (waiting_.size() < handshakeCap_)
            waiting_.push_back(std::move(left->second));
        else
            left->second.connection->cancel();
    }
    // Those left keep the order they came in.
    std::sort(waiting_.begin(), waiting_.end(),
              [](const auto& a, const auto& b) { return a.order < b.order; });
    if (waiting_.empty()) return;
    admissionDue_ = true;
    asyncWeak(*queue_, weak_from_this(), [](HostServer& self) { self.admitWaiting(); });
}

void HostServer::admit(std::shared_ptr<ChannelTransport> connection, const std::optional<std::string>& ip) {
    if (!identity_) return connection->cancel();
    const auto now = queue_->now();
    if (handshakes_.size() >= handshakePressure) closeSlowFirstMessages();
    if (ip) {
        const auto fromThere = std::count_if(connections_.begin(), connections_.end(),
                                             [&](const auto& entry) { return entry.second->ip == ip; });
        if (static_cast<std::size_t>(fromThere) >= perAddressCap_ && !makeRoom(ip))
            return connection->cancel();
    }
    if (handshakes_.size() >= handshakeCap_ && !makeRoom(std::nullopt)) return connection->cancel();

    std::weak_ptr<HostServer> weak = weak_from_this();
    std::weak_ptr<PairedDevices> devices = env_.devices;
    ControlChannel::Responder responder{*identity_, env_.replayGuard,
                                        [devices](ByteView key) {
                                            const auto list = devices.lock();
                                            return list && list->find(key).has_value();
                                        },
                                        [weak, from = ip.value_or("?")](const std::string& line) {
                                            if (const auto self = weak.lock()) self->refusalLine(from, line);
                                        }};
    auto channel = ControlChannel::over(std::move(connection), queue_, std::move(responder));
    ControlChannel* const id = channel.get();
    auto item = std::make_shared<Connection>();
    item->channel = channel;
    item->serial = ++accepted_;
    item->ip = ip;
    item->acceptedAt = now;
    handshakes_[id] = channel;
    connections_[id] = item;

    channel->setOnRequest(
        [weak, item](const Bytes& key,
                     const HandshakeRequest& request) -> std::optional<ControlChannel::Answer> {
            const auto self = weak.lock();
            if (!self) return std::nullopt;
            return self->onRequest(item, key, request);
        });
    channel->setOnMessage([weak, item](ControlMessage&& message) {
        if (auto self = weak.lock()) self->onMessage(item, std::move(message));
    });
    channel->setOnNearbyPairing([weak, item, id](std::shared_ptr<SocketTransport> handed, Bytes rest) {
        item->taken = true;
        const auto self = weak.lock();
        if (!self) return handed->cancel();
        // The connection is the pairing's now; its channel no longer holds a slot.
        self->handshakes_.erase(id);
        self->connections_.erase(id);
        self->nearbyCaller(std::move(handed), std::move(rest));
    });
    channel->setOnClose([weak, id](const ChannelEnd&) {
        if (auto self = weak.lock()) self->onClose(id);
    });
    channel->start();

    std::weak_ptr<ControlChannel> weakChannel = channel;
    queue_->asyncAfter(platform::seconds(firstMessageSeconds), [item, weakChannel] {
        if (item->taken) return;
        if (auto open = weakChannel.lock()) open->close("no hello");
    });
    queue_->asyncAfter(platform::seconds(slowFirstMessageSeconds), [weak] {
        if (auto self = weak.lock(); self && self->handshakes_.size() >= handshakePressure)
            self->closeSlowFirstMessages();
    });
}

bool HostServer::makeRoom(const std::optional<std::string>& address) {
    const auto now = queue_->now();
    // What makes room is judged by what each connection has shown, never by how new it is: a device's first
    // message may wait unread behind a flood the server is busy with, and a newcomer's address may be new.
    // First to go: the one that has shown the least, the oldest of those.
    const auto rank = [&](const Connection& item) {
        const auto channel = item.channel.lock();
        return std::tuple_cat(shown(item.ip, channel && channel->firstFlightArrived(), now),
                              std::tuple(item.serial));
    };
    std::shared_ptr<Connection> oldest;
    std::optional<decltype(rank(Connection{}))> oldestRank;
    for (const auto& [id, item] : connections_) {
        if (item->knownDevice || (address && item->ip != address)) continue;
        const auto itemRank = rank(*item);
        if (!oldest || itemRank < *oldestRank) {
            oldest = item;
            oldestRank = itemRank;
        }
    }
    if (!oldest) return false;
    const auto channel = oldest->channel.lock();
    // Out of the table at once, so the new connection has its slot; the close itself is reported later.
    std::erase_if(connections_, [&](const auto& entry) { return entry.second == oldest; });
    std::erase_if(handshakes_, [&](const auto& entry) { return entry.second == channel; });
    if (channel) channel->close("no room for unproven connections");
    return true;
}

void HostServer::proven(const std::string& address) {
    if (address == "?") return;
    if (!provenAddresses_.contains(address) && provenAddresses_.size() >= mostProvenAddresses)
        provenAddresses_.erase(
            std::min_element(provenAddresses_.begin(), provenAddresses_.end(),
                             [](const auto& a, const auto& b) { return a.second < b.second; }));
    provenAddresses_[address] = queue_->now();
}

void HostServer::closeSlowFirstMessages() {
    const auto late = queue_->now() - platform::seconds(slowFirstMessageSeconds);
    std::vector<std::shared_ptr<ControlChannel>> slow;
    // One whose first message has come whole is not slow: the server has not read it yet.
    for (const auto& [id, item] : connections_)
        if (!item->answered && !item->taken && item->acceptedAt <= late)
            if (auto channel = item->channel.lock(); channel && !channel->firstFlightArrived())
                slow.push_back(channel);
    for (const auto& channel : slow) {
        connections_.erase(channel.get());
        handshakes_.erase(channel.get());
        channel->close("first message too slow");
    }
}

void HostServer::onClose(ControlChannel* channel) {
    handshakes_.erase(channel);
    connections_.erase(channel);
    sideConnections_.erase(channel);
    if (const auto it = fileIntakes_.find(channel); it != fileIntakes_.end()) {
        const auto intake = it->second;
        fileIntakes_.erase(it);
        intake->close();
    }
    if (const auto it = terminals_.find(channel); it != terminals_.end()) {
        const auto terminal = it->second;
        terminals_.erase(it);
        terminalConnectionGone(terminal, channel);
    }
}

void HostServer::acceptMedia(std::shared_ptr<DatagramTransport> connection, const std::string& ip) {
    struct Route {
        bool arrived = false;
        SessionStarter::MediaSink onward;
    };
    auto route = std::make_shared<Route>();
    std::weak_ptr<HostServer> weak = weak_from_this();
    std::weak_ptr<DatagramTransport> weakConnection = connection;
    connection->start(
        queue_, [](const DatagramTransportState&) {},
        [weak, weakConnection, route, ip](Bytes datagram, std::uint64_t arrival) {
            if (route->arrived) {
                if (route->onward) route->onward(std::move(datagram), arrival);
                return;
            }
            route->arrived = true;
            const auto connection = weakConnection.lock();
            if (!connection) return;
            const auto self = weak.lock();
            const auto running = self ? self->env_.sessions->running() : std::nullopt;
            if (!self || datagram.empty() || !running || running->peerIP != ip) return connection->cancel();
            self->env_.sessions->offerMedia(
                connection, std::move(datagram),
                [route](SessionStarter::MediaSink sink) { route->onward = std::move(sink); });
        });
    queue_->asyncAfter(platform::seconds(firstDatagramSeconds), [connection, route] {
        if (!route->arrived) connection->cancel();
    });
}

// MARK: the handshake

std::optional<ControlChannel::Answer> HostServer::onRequest(const std::shared_ptr<Connection>& item,
                                                            const Bytes& key,
                                                            const HandshakeRequest& request) {
    item->answered = true;
    const auto channel = item->channel.lock();
    const std::string ip = channel ? channel->remoteIP().value_or("?") : "?";
    auto answered = answer(key, request, ip);
    item->knownDevice = answered.device;
    item->forFiles = request.intent == HandshakeIntent::files;
    item->forTerminal = request.intent == HandshakeIntent::terminal;
    item->forLock = request.intent == MacLock::intent;
    if (answered.device && channel && (item->forFiles || item->forTerminal || item->forLock))
        sideConnections_[channel.get()] = answered.device->id();
    const auto addresses = answered.reply.hostName.empty() ? std::vector<std::string>{} : answerAddresses();
    return ControlChannel::Answer{answered.reply.from(DeviceKind::pc, addresses),
                                  answered.device.has_value()};
}

HostServer::Answered HostServer::answer(const Bytes& key, const HandshakeRequest& request,
                                        const std::string& ip) {
    const std::string host = hostName();
    const std::string cleaned = DeviceKind::cleanName(request.name);
    if (request.intent == HandshakeIntent::pair) return pairingAnswer(key, request, ip, host, cleaned);

    auto device = env_.devices->find(key);
    if (!device) {
        refusalLine(ip, "refused " + quoted(cleaned) + " (key ID " + KeyID::of(key) + ") at " + ip +
                            ": not paired with this computer");
        HandshakeReply reply;
        reply.status = HandshakeStatus::notPaired;
        return {reply, std::nullopt};
    }
    proven(ip);
    // A device paired by number or over the cable said no kind then: its first status probe (which a viewer
    // sends at once after such a pairing) gives it, as a connect does, so its row names it rightly.
    if (request.intent == HandshakeIntent::connect || request.intent == HandshakeIntent::status) {
        const std::string oldName = device->name;
        if (const auto refreshed = env_.devices->refresh(key, cleaned, request.kind)) {
            if (refreshed->changed) {
                const auto& now = refreshed->device;
                std::string line = oldName + " (key ID " + now.id() + ") now says it is " + now.name;
                if (now.kind) line += ", a device of the kind " + *now.kind;
                if (now.localName) line += "; named " + *now.localName + " at this computer";
                qlog(line);
                setStatus([](HostStatus& s) { ++s.listVersion; });
            }
            device = refreshed->device;
        }
    }

    HandshakeReply reply;
    reply.status = HandshakeStatus::ok;
    reply.hostName = host;
    const std::string id = device->id();
    if (request.intent == HandshakeIntent::status) return statusAnswer(*device, host);
    if (request.intent == MacLock::intent) {
        const auto [status, keepOpen] =
            MacLock::handshakeAnswer(env_.permissions->verdict(DeviceAct::lockMac, id));
        reply.status = status;
        if (!keepOpen) {
            refusalLine(ip, "lock for " + device->name + " refused: it may not control this computer");
            return {reply, std::nullopt};
        }
        // Without a session manager nothing here can lock: the device is told at once, not left waiting.
        if (!env_.lock->canLock()) {
            qlog("lock for " + device->name + " refused: no session manager answers here");
            reply.status = HandshakeStatus::lockOff;
            return {reply, std::nullopt};
        }
        return {reply, device};
    }
    if (request.intent == HandshakeIntent::files) {
        if (env_.permissions->verdict(DeviceAct::filesConnection, id) == DeviceVerdict::notAllowed) {
            refusalLine(ip, "files for " + device->name + " refused: it may neither send nor get files");
            reply.status = HandshakeStatus::filesOff;
            return {reply, std::nullopt};
        }
        if (!env_.fileIntakes) {
            refusalLine(ip, "files for " + device->name + " refused: this host takes no files yet");
            reply.status = HandshakeStatus::filesOff;
            return {reply, std::nullopt};
        }
        return {reply, device};
    }
    if (request.intent == HandshakeIntent::terminal) {
        if (env_.permissions->verdict(DeviceAct::terminalConnection, id) == DeviceVerdict::notAllowed) {
            refusalLine(ip, "terminal for " + device->name + " refused: it may not open one");
        } else if (!env_.terminals) {
            refusalLine(ip, "terminal for " + device->name + " refused: this host has no terminals yet");
        } else {
            return {reply, device};
        }
        reply.status = HandshakeStatus::terminalOff;
        return {reply, std::nullopt};
    }
    return {reply, device};
}

HostServer::Answered HostServer::statusAnswer(const PairedDevice& device, const std::string& host) {
    const std::string id = device.id();
    const bool locked = env_.lock->locked();
    MacConditions mac;
    mac.locked = locked;
    mac.clientMayUnlock = env_.preferences->remoteUnlock();
    mac.shareClipboard = env_.preferences->shareClipboard();
    const bool presence = DeviceRules::verdict(DeviceAct::presence, env_.permissions->permissions(id), mac) ==
                          DeviceVerdict::allowed;
    const auto running = env_.sessions->running();
    const auto sampled = env_.macStatus
                             ->sample(locked, running ? std::optional(running->peerName) : std::nullopt,
                                      running && running->peerID == id, presence)
                             .sanitized();
    // "true" is a byte shorter than "false": the locked record's pad makes up for it, so a locked and an
    // unlocked reply are the same length.
    const auto fitted = sampled.fitted(macStatusBudget);
    HandshakeReply reply;
    reply.status = HandshakeStatus::ok;
    reply.hostName = host;
    reply.locked = locked;
    // What a "terminal" connection would be answered: a host without terminals offers none.
    reply.terminal = env_.terminals && env_.permissions->verdict(DeviceAct::terminalConnection, id) !=
                                           DeviceVerdict::notAllowed;
    reply.mac = fitted ? fitted->padded(MacStatus::budget + (locked ? 1 : 0)) : sampled;
    reply.secondDisplay =
        env_.permissions->verdict(DeviceAct::secondDisplay, id) != DeviceVerdict::notAllowed;
    // Without a session manager nothing can lock this machine: no device is offered it.
    reply.lock = env_.permissions->verdict(DeviceAct::lockMac, id) != DeviceVerdict::notAllowed &&
                 env_.lock->canLock();
    return {reply, std::nullopt};
}

HostServer::Answered HostServer::pairingAnswer(const Bytes& key, const HandshakeRequest& request,
                                               const std::string& ip, const std::string& host,
                                               const std::string& cleaned) {
    HandshakeReply reply;
    // The code is looked at first, whatever the guessing around it: a 16-byte secret compared in constant
    // time costs next to nothing beside the handshake that brought it, and nobody guesses 128 bits at any
    // rate, so the right code always pairs. What the limit below bounds is what wrong codes cost: their
    // lines, and the handshakes of their addresses, which are closed unread for a while.
    const auto now = offerNow();
    if (offer_ && offerUsedBy_ && *offerUsedBy_ == key && offer_->matches(request.secret, now, key)) {
        reply.status = HandshakeStatus::paired;
        reply.hostName = host;
        return {reply, std::nullopt};
    }
    if (offer_ && offer_->redeem(request.secret, now, key)) {
        const auto kind = DeviceKind::clean(request.kind);
        PairedDevice record;
        record.key = key;
        record.name = cleaned.empty() ? PairedDevices::unnamed : cleaned;
        record.added = std::chrono::system_clock::now();
        record.kind = kind;
        env_.devices->add(record);
        offerUsedBy_ = key;
        proven(ip);
        qlog("paired with " + cleaned + " (key ID " + KeyID::of(key) + ")" +
             (kind ? ", a device of the kind " + *kind + "," : "") + " at " + ip);
        const auto stored = env_.devices->find(key);
        const std::string shown = stored ? stored->shownName() : cleaned;
        setStatus([&](HostStatus& s) {
            s.lastPaired = shown;
            s.lastPairedID = KeyID::of(key);
        });
        setStatus([](HostStatus& s) { ++s.pairedEvents; });
        setStatus([](HostStatus& s) { ++s.listVersion; });
        dropNearby("the pairing code was used", true);
        announceAgain();
        reply.status = HandshakeStatus::paired;
        reply.hostName = host;
        return {reply, std::nullopt};
    }
    reply.status = HandshakeStatus::pairingRefused;
    if (!pairingAttempts_.take("", queue_->now())) {
        // Beyond what all addresses together may get wrong: refused without a line (counted, and the count
        // said once a minute), and the address waits before its next connection is even read.
        if (pairingHeld_++ == 0) pairingHeldSince_ = queue_->now();
        if (!provenAddresses_.contains(ip)) dials_.holdOff(ip, queue_->now(), pairingHoldOffSeconds);
        scheduleRefusalSweep();
        holdingGuessesOff();
        return {reply, std::nullopt};
    }
    refusalLine(ip, "pairing refused for " + quoted(cleaned) + " at " + ip +
                        ": the code is wrong, used or expired");
    return {reply, std::nullopt};
}

void HostServer::holdingGuessesOff() {
    guessesHeldUntil_ = queue_->now() + platform::seconds(pairingHoldOffSeconds);
    if (status_.guessesHeldOff) return;
    setStatus([](HostStatus& s) { s.guessesHeldOff = true; });
    checkGuessesHeldOff();
}

// Said until a hold-off's time has passed with no wrong code beyond the limit.
void HostServer::checkGuessesHeldOff() {
    const auto left = guessesHeldUntil_ - queue_->now();
    if (left <= platform::Duration::zero()) return setStatus([](HostStatus& s) { s.guessesHeldOff = false; });
    std::weak_ptr<HostServer> weak = weak_from_this();
    queue_->asyncAfter(left, [weak] {
        if (const auto self = weak.lock()) self->checkGuessesHeldOff();
    });
}

void HostServer::refusalLine(const std::string& ip, const std::string& line) {
    if (refusalLines_.allow(ip, queue_->now())) return qlog(line);
    scheduleRefusalSweep();
}

void HostServer::scheduleRefusalSweep() {
    auto due = refusalLines_.nextSweep();
    if (pairingHeld_ > 0) {
        const auto pairingDue = pairingHeldSince_ + platform::seconds(LogAllowance::minute);
        due = due ? std::min(*due, pairingDue) : pairingDue;
    }
    if (refusalSweepDue_ || !due) return;
    refusalSweepDue_ = true;
    // Counts are said at most once a minute, however many addresses' minutes end apart.
    if (lastRefusalSweep_) due = std::max(*due, *lastRefusalSweep_ + platform::seconds(LogAllowance::minute));
    std::weak_ptr<HostServer> weak = weak_from_this();
    queue_->asyncAfter(std::max(platform::Duration::zero(), *due - queue_->now()), [weak] {
        if (const auto self = weak.lock()) self->sweepRefusalLines();
    });
}

void HostServer::sweepRefusalLines() {
    refusalSweepDue_ = false;
    const auto now = queue_->now();
    lastRefusalSweep_ = now;
    auto held = refusalLines_.sweep(now);
    std::stable_sort(held.begin(), held.end(),
                     [](const auto& a, const auto& b) { return a.second > b.second; });
    constexpr std::size_t oneByOne = 4;
    std::size_t rest = 0;
    for (std::size_t i = 0; i < held.size(); ++i) {
        if (i < oneByOne || held.size() == oneByOne + 1)
            qlog("handshakes: " + std::to_string(held[i].second) + " more refusals at " + held[i].first +
                 " in the last minute were not logged one by one");
        else
            rest += held[i].second;
    }
    if (rest > 0)
        qlog("handshakes: " + std::to_string(rest) + " more refusals at " +
             std::to_string(held.size() - oneByOne) +
             " other addresses in the last minute were not logged one by one");
    if (pairingHeld_ > 0 && now - pairingHeldSince_ >= platform::seconds(LogAllowance::minute)) {
        qlog("pairing: " + std::to_string(pairingHeld_) +
             " wrong codes beyond the limit in the last minute were refused without a line of their own");
        pairingHeld_ = 0;
    }
    scheduleRefusalSweep();
}

// MARK: messages on open channels

void HostServer::onMessage(const std::shared_ptr<Connection>& item, ControlMessage&& message) {
    const auto channel = item->channel.lock();
    if (!channel || !item->knownDevice) return;
    const PairedDevice& device = *item->knownDevice;
    if (item->forLock) {
        if (item->taken) return;
        item->taken = true;
        return lockFromOutside(message, device, channel);
    }
    if (item->forFiles) {
        ControlChannel* const id = channel.get();
        if (!item->taken) {
            item->taken = true;
            qlog("files: " + device.shownName() + " opened a connection for files");
            std::weak_ptr<HostServer> weak = weak_from_this();
            auto intake =
                env_.fileIntakes(channel, device.shownName(), device.id(), [weak](std::string name) {
                    if (auto self = weak.lock())
                        self->queue_->async([weak, name] {
                            // One change for both: every change redraws the host's menu and windows.
                            if (auto server = weak.lock())
                                server->setStatus([&](HostStatus& s) {
                                    s.lastFile = name;
                                    ++s.filesReceived;
                                });
                        });
                });
            if (!intake) return channel->close("no file intake");
            fileIntakes_[id] = intake;
        }
        if (const auto it = fileIntakes_.find(id); it != fileIntakes_.end())
            it->second->handle(std::move(message));
        return;
    }
    if (item->forTerminal) {
        const bool first = !item->taken;
        item->taken = true;
        return terminalMessage(first, device, channel, message);
    }
    if (item->taken || !message.is<Hello>()) return;
    item->taken = true;
    std::weak_ptr<HostServer> weak = weak_from_this();
    ControlChannel* const id = channel.get();
    env_.sessions->identify(channel, *message.as<Hello>(), device, [weak, id] {
        if (auto self = weak.lock()) {
            // The session owns the channel now; it no longer counts against the handshake limit.
            self->handshakes_.erase(id);
            self->connections_.erase(id);
        }
    });
}

void HostServer::lockFromOutside(const ControlMessage& message, const PairedDevice& device,
                                 const std::shared_ptr<ControlChannel>& channel) {
    const auto verdict = env_.permissions->verdict(DeviceAct::lockMac, device.id());
    const bool locked = env_.lock->locked();
    switch (MacLock::step(message, verdict, locked)) {
    case MacLock::Step::hangUp:
        qlog("lock: " + device.shownName() +
             " asked to lock this computer: refused, it may not control this computer (or did not ask as "
             "expected)");
        return channel->close("lock refused");
    case MacLock::Step::answerLocked:
        qlog("lock: " + device.shownName() +
             " asked to lock this computer, from outside a session: it is locked already");
        break;
    case MacLock::Step::lock:
        qlog("lock: " + device.shownName() + " asked to lock this computer, from outside a session");
        env_.lock->lockForDevice();
        // The pong says "locked": a lock that did not take is not reported as done.
        if (!env_.lock->read()) {
            qlog("lock: " + device.shownName() + "'s lock request did not take; not confirmed");
            return channel->close("lock failed");
        }
        break;
    }
    channel->sendAndClose(MacLock::done(*message.as<Ping>(), uptimeMicros()), "locked");
}

void HostServer::permissionsChanged(const std::string& keyID) {
    asyncWeak(*queue_, weak_from_this(), [keyID](HostServer& self) {
        qlog("permissions for key ID " + keyID + ": " +
             permissionWords(self.env_.permissions->permissions(keyID)));
        if (const auto running = self.env_.sessions->running(); running && running->peerID == keyID)
            self.env_.sessions->permissionsChanged();
        for (const auto& [channel, intake] : self.fileIntakes_)
            if (intake->deviceID() == keyID) intake->permissionsChanged();
        self.terminalsNotAllowed(keyID);
    });
}

} // namespace quorvane::host
