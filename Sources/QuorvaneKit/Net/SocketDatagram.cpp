/*
 * Runs one connected UDP socket for a transport, from finding the address to reading and sending.
 * The shared core moves from start through lookup and connecting to ready, and goes back to a
 * timed retry whenever a step fails. Its lock guards the state, the event loop's thread reads and
 * closes the live socket, and the owner's handlers run only on the owner's queue. Datagrams sent
 * between start and ready wait in a bounded list that is written out when the socket becomes
 * ready. Tasks on the loop hold the core weakly, so pending work does not keep a released
 * transport alive.
 */
#include "QuorvaneKit/Net/SocketDatagram.hpp"

#include "QuorvaneKit/Base/Wire.hpp"

#include <cerrno>
#include <deque>
#include <mutex>
#include <thread>

namespace quorvane {

namespace net = platform::net;

namespace {

// Sets the thread's read buffer, 64 x 65536 bytes or 4 MiB, and is also the count below which a
// read is taken to have emptied the socket.
constexpr std::size_t batchSize = 64;
// Batches read in one turn before other sockets get theirs.
constexpr int roundsPerTurn = 64;

} // namespace

// DatagramReader

int DatagramReader::read(int fd, bool withSenders, std::size_t most, std::vector<Datagram>& out, int& error) {
    // One set of buffers per loop thread: reading happens only there.
    thread_local std::vector<std::uint8_t> storage(batchSize * 65536);
    std::array<net::ReceiveSlot, batchSize> slots;
    // The slots and the storage hold batchSize datagrams, so a larger wish is cut to that.
    most = std::min(most, batchSize);
    for (std::size_t i = 0; i < most; ++i) {
        // Slot i owns its own 64 KiB stretch, so slot 2 starts at byte 131072. That is more than a
        // UDP payload can be, so no datagram is cut short.
        slots[i].buffer = storage.data() + i * 65536;
        slots[i].capacity = 65536;
    }
    // On failure n is -1, the loop below does not run and out stays as it was. Results are
    // appended, so callers clear the list between reads.
    const int n = net::receiveBatch(fd, slots.data(), most, withSenders, error);
    for (int i = 0; i < n; ++i) {
        const auto& slot = slots[static_cast<std::size_t>(i)];
        // The bytes are copied out because the next read on this thread overwrites the buffers.
        out.push_back({Bytes(slot.buffer, slot.buffer + slot.length), slot.from});
    }
    return n;
}

bool DatagramReader::isFatal(int error) {
    // The callers deal with EINTR and EAGAIN before asking; other errors not listed here let them
    // go on reading.
    return error == EBADF || error == EFAULT || error == EINVAL || error == ENOTSOCK || error == ENOTCONN;
}

// SocketDatagramTransport

struct SocketDatagramTransport::Core : std::enable_shared_from_this<Core> {
    // The core is separate from the transport so that a lookup thread can hold it for a while
    // after its owner lets go.
    Core(std::string host, std::uint16_t port, bool ipv4Only, Options options)
        : host(std::move(host)), port(port), ipv4Only(ipv4Only), options(std::move(options)) {}

    ~Core() {
        // Cancel hands the socket to the loop and sets fd to -1, so this closes only a socket that
        // cancel did not take.
        if (fd >= 0) Sock::closeCounted(fd);
    }

    const std::string host;
    const std::uint16_t port;
    const bool ipv4Only;
    const Options options;

    mutable std::mutex lock;
    std::shared_ptr<platform::EventLoop> loop;
    int fd = -1;
    // 0 means no watch; cancel relies on this before it touches the loop.
    platform::EventLoop::Id watch = 0;
    std::shared_ptr<platform::DispatchQueue> queue;
    StateHandler onState;
    DatagramHandler onDatagram;
    bool started = false;
    bool cancelled = false;
    bool ready = false;
    // Numbers the name lookups, so an answer from an earlier one can be told apart and ignored.
    std::uint64_t attempt = 0;
    platform::TimerHandle retry;
    std::deque<Bytes> early;
    // The text of the last wait reported, kept so that the same reason is not repeated at each
    // retry.
    std::optional<std::string> lastWaiting;
    std::optional<net::SystemInterface> readyOn;
    std::optional<LinkInterface> readyOnLink;

    // Under `lock`.
    void emit(const DatagramTransportState& state) {
        // The handler is copied into the task, so a state queued here still arrives if cancel
        // clears the members right after.
        if (queue && onState) queue->async([callback = onState, state] { callback(state); });
    }

    void start(std::shared_ptr<platform::DispatchQueue> owner, StateHandler stateHandler,
               DatagramHandler datagramHandler) {
        std::lock_guard guard(lock);
        if (started) return;
        started = true;
        queue = std::move(owner);
        // Cancelled before start: the owner hears of the cancel now, as there was no queue to tell
        // it on earlier.
        if (cancelled) {
            if (queue && stateHandler) queue->async([stateHandler] { stateHandler(TransportCancelled{}); });
            return;
        }
        onState = std::move(stateHandler);
        onDatagram = std::move(datagramHandler);
        // Must be set before the first try, which posts and sets timers on it; after this the loop
        // does not change.
        loop = options.loop ? options.loop : platform::EventLoop::shared();
        tryToConnect();
    }

    struct Found {
        std::vector<Sock::Address> addresses;
        std::optional<ChannelTransportError> error;
    };

    Found addresses() const {
        Found found;
        // Resolver failures come back as a value, because this may run on the lookup thread, where
        // an escaping exception would end the process.
        try {
            // A lookup hook takes every host, written addresses included.
            if (options.lookUp) {
                found.addresses = options.lookUp(host, port, ipv4Only);
            } else if (const auto family = Sock::writtenFamily(host); !family) {
                found.addresses = Sock::resolve(host, port, false, ipv4Only);
            } else if (*family == net::familyInet) {
                // A zone means nothing to IPv4; an IPv6 zone picks the interface and is kept.
                found.addresses = Sock::resolve(host.substr(0, host.find('%')), port, true, false);
            } else {
                found.addresses = Sock::resolve(host, port, true, false);
            }
        } catch (const Sock::ResolveError& e) {
            found.error = ChannelTransportError(e.text());
        } catch (const std::exception& e) {
            found.error = ChannelTransportError(e.what());
        }
        return found;
    }

    // Under `lock`.
    void tryToConnect() {
        // A written address needs no name lookup, so it is connected right here, still under the
        // caller's lock.
        if (!options.lookUp && Sock::writtenFamily(host)) {
            connectWith(addresses());
            return;
        }
        // A name lookup blocks: it runs on a thread of its own and answers through the loop.
        const std::uint64_t current = ++attempt;
        std::weak_ptr<Core> weak = weak_from_this();
        // Counted before the thread exists and taken off as its last step, so the census covers
        // its whole life.
        SocketCensus::shared().addThreads(1);
        // The thread holds the core strongly while it looks up, since it uses the host and
        // options.
        std::thread([weak, current, self = shared_from_this()]() mutable {
            net::nameThisThread("Quorvane lookup");
            Found found = self->addresses();
            // The loop is copied out first: once self is let go the core may be destroyed, and the
            // post below still needs the loop.
            auto loop = self->loop;
            self.reset();
            loop->post([weak, current, found = std::move(found)]() mutable {
                if (auto core = weak.lock()) {
                    std::lock_guard guard(core->lock);
                    // Drops the answer if the transport was cancelled, or a newer lookup was
                    // begun, in the meantime.
                    if (!core->cancelled && core->attempt == current) core->connectWith(std::move(found));
                }
            });
            SocketCensus::shared().addThreads(-1);
        }).detach();
    }

    // Under `lock`.
    void connectWith(Found found) {
        if (cancelled) return;
        // A lookup that succeeds with no addresses would skip the loop below and wait with an
        // empty reason, so it gets a text here.
        if (!found.error && found.addresses.empty())
            found.error = ChannelTransportError("cannot find " + host + ": no address");
        if (found.error) {
            waitAndRetry(*found.error);
            return;
        }
        std::string lastText;
        // Addresses are tried in order and the first that connects is used; if none does, the last
        // failure's text is reported. The target is a copy, so the prepare hook may change it
        // before connecting.
        for (auto target : found.addresses) {
            int error = 0;
            const int socket = net::openSocket(target.family, true, error);
            if (socket < 0) {
                lastText = net::errorText(error);
                continue;
            }
            // Pairs with Sock::closeCounted, which every path that closes this socket goes
            // through.
            SocketCensus::shared().addDescriptors(1);
            error = net::prepareDatagram(socket, target.family);
            // The interface hook runs before connecting, because connecting a UDP socket fixes its
            // route and local address. No datagram is sent by it.
            if (!error && options.prepare) error = options.prepare(socket, target);
            if (!error) error = net::connectTo(socket, target);
            if (!error) {
                becomeReady(socket);
                return;
            }
            lastText = net::errorText(error);
            Sock::closeCounted(socket);
        }
        waitAndRetry(ChannelTransportError(lastText));
    }

    // Under `lock`.
    void waitAndRetry(const ChannelTransportError& error) {
        // The retry is counted from before the owner hears of the wait.
        std::weak_ptr<Core> weak = weak_from_this();
        // Storing the timer lets cancel stop it; the check inside covers a timer that was already
        // firing.
        retry = loop->after(platform::seconds(retrySeconds), [weak] {
            if (auto core = weak.lock()) {
                std::lock_guard guard(core->lock);
                if (!core->cancelled) core->tryToConnect();
            }
        });
        // Ten failures in a row with the same text give one report; a different text is reported
        // again.
        if (lastWaiting != error.text()) {
            lastWaiting = error.text();
            emit(TransportWaiting{error});
        }
    }

    // Under `lock`.
    void becomeReady(int socket) {
        std::weak_ptr<Core> weak = weak_from_this();
        int error = 0;
        // Edge-triggered: the loop calls once when data arrives and not again for what is left
        // unread, so readAll must empty the socket or post itself.
        watch = loop->add(
            socket, platform::EventLoop::read | platform::EventLoop::edge,
            [weak](platform::IoEvents) {
                if (auto core = weak.lock()) core->readAll();
            },
            error);
        // Nothing watches this socket yet, so it can be closed directly instead of through the
        // loop.
        if (watch == 0) {
            Sock::closeCounted(socket);
            waitAndRetry(ChannelTransportError(net::errorText(error)));
            return;
        }
        // Set under the lock that readAll also takes, so a read event that comes early waits until
        // the socket is fully set up.
        fd = socket;
        ready = true;
        readyOn = net::interfaceOfSocket(socket);
        if (readyOn) readyOnLink = LinkInterface(*readyOn);
        emit(TransportReady{});
        // Still under the lock, so the early datagrams go out in their order and ahead of any send
        // made after ready.
        std::vector<Bytes> waiting(std::make_move_iterator(early.begin()),
                                   std::make_move_iterator(early.end()));
        early.clear();
        write(waiting);
    }

    // On the loop's thread, which alone reads and closes the socket, so the read needs no lock.
    void readAll() {
        int socket;
        {
            std::lock_guard guard(lock);
            if (cancelled || fd < 0) return;
            // The number stays valid after the lock is dropped: cancel only posts the close, which
            // runs on this same thread after this read.
            socket = fd;
        }
        std::vector<DatagramReader::Datagram> batch;
        for (int round = 0; round < roundsPerTurn; ++round) {
            batch.clear();
            int error = 0;
            const int n = DatagramReader::read(socket, false, batchSize, batch, error);
            // One time for the whole batch, taken straight after the read, so waiting on the
            // owner's queue does not distort it.
            const std::uint64_t arrival = monotonicMicros();
            if (n < 0) {
                if (error == EINTR) continue;
                if (error == EAGAIN || error == EWOULDBLOCK) return;
                if (DatagramReader::isFatal(error)) {
                    std::lock_guard guard(lock);
                    // Reports the failure and stops reading; the descriptor stays open until
                    // cancel or destruction.
                    if (!cancelled) emit(TransportFailed{ChannelTransportError(net::errorText(error))});
                    return;
                }
                continue; // such as a refusal from a port nobody listens on yet: the error is used up
            }
            std::vector<Bytes> datagrams;
            datagrams.reserve(batch.size());
            for (auto& d : batch)
                if (!d.bytes.empty()) datagrams.push_back(std::move(d.bytes));
            {
                std::lock_guard guard(lock);
                // Checked for each batch, so a cancel during a long turn stops delivery at the
                // next batch.
                if (cancelled) return;
                // The batch goes over as one task, which costs one queue hop instead of up to 64
                // and keeps the datagrams in order.
                if (queue && onDatagram && !datagrams.empty())
                    queue->async(
                        [callback = onDatagram, datagrams = std::move(datagrams), arrival]() mutable {
                            for (auto& datagram : datagrams)
                                callback(std::move(datagram), arrival);
                        });
            }
            if (static_cast<std::size_t>(n) < batchSize) return; // drained: the next datagram raises an edge
        }
        std::weak_ptr<Core> weak = weak_from_this();
        // After 64 full batches, or 4096 datagrams, the rest is left to a posted turn so other
        // sockets get theirs. Without the post no new edge would come for data already waiting.
        loop->post([weak] {
            if (auto core = weak.lock()) core->readAll();
        });
    }

    // Under `lock`, once ready. A datagram the system cannot take now is dropped, as the network would.
    void write(const std::vector<Bytes>& datagrams) {
        if (datagrams.empty() || fd < 0) return;
        int error = 0;
        if (datagrams.size() == 1)
            net::sendSome(fd, datagrams[0].data(), datagrams[0].size(), error);
        else
            net::sendBatch(fd, datagrams.data(), datagrams.size(), nullptr, error);
    }

    void send(std::vector<Bytes> datagrams) {
        std::lock_guard guard(lock);
        // Before start and after cancel, datagrams are dropped silently; only those between start
        // and ready are kept.
        if (!started || cancelled) return;
        if (ready) {
            write(datagrams);
            return;
        }
        // When the list is full the newest are dropped: with 250 waiting, a batch of 10 keeps its
        // first 6.
        for (auto& datagram : datagrams)
            if (early.size() < earlyLimit) early.push_back(std::move(datagram));
    }

    void sendOne(Bytes datagram) {
        std::lock_guard guard(lock);
        if (!started || cancelled) return;
        // The same rules as send, without building a list for a single datagram.
        if (ready) {
            int error = 0;
            if (fd >= 0) net::sendSome(fd, datagram.data(), datagram.size(), error);
        } else if (early.size() < earlyLimit) {
            early.push_back(std::move(datagram));
        }
    }

    void cancel() {
        std::lock_guard guard(lock);
        if (cancelled) return;
        cancelled = true;
        early.clear();
        retry.cancel();
        // Queued before the handlers are cleared, or there would be nobody to tell. Before start
        // there is no queue, and start reports the cancel instead.
        emit(TransportCancelled{});
        onState = nullptr;
        onDatagram = nullptr;
        // Before start the loop is null, but then watch is 0 and fd is -1, so neither use of the
        // loop is reached.
        if (watch != 0) loop->remove(watch);
        watch = 0;
        if (fd >= 0) {
            // Closed on the loop, after any read that is under way there.
            loop->post([socket = fd] { Sock::closeCounted(socket); });
            fd = -1;
        }
    }
};

SocketDatagramTransport::SocketDatagramTransport(std::string host, std::uint16_t port, bool ipv4Only)
    : SocketDatagramTransport(std::move(host), port, ipv4Only, Options{}) {}

SocketDatagramTransport::SocketDatagramTransport(std::string host, std::uint16_t port, bool ipv4Only,
                                                 Options options)
    : core_(std::make_shared<Core>(std::move(host), port, ipv4Only, std::move(options))) {}

SocketDatagramTransport::~SocketDatagramTransport() {
    // Needed although the core may go too: a running lookup can still hold it, and its answer must
    // then find it cancelled.
    core_->cancel();
}

void SocketDatagramTransport::start(std::shared_ptr<platform::DispatchQueue> queue, StateHandler onState,
                                    DatagramHandler onDatagram) {
    core_->start(std::move(queue), std::move(onState), std::move(onDatagram));
}

void SocketDatagramTransport::send(Bytes datagram) {
    core_->sendOne(std::move(datagram));
}

void SocketDatagramTransport::sendBatch(std::vector<Bytes> datagrams) {
    core_->send(std::move(datagrams));
}

void SocketDatagramTransport::cancel() {
    core_->cancel();
}

std::optional<platform::net::SystemInterface> SocketDatagramTransport::readyOn() const {
    std::lock_guard guard(core_->lock);
    return core_->readyOn;
}

std::optional<LinkInterface> SocketDatagramTransport::interface() const {
    std::lock_guard guard(core_->lock);
    if (!core_->readyOn) return std::nullopt;
    // The interface asked for is reported in preference to the one the system names, though only
    // once the latter is known.
    if (core_->options.heldTo) return core_->options.heldTo;
    return core_->readyOnLink;
}

std::shared_ptr<DatagramTransport> SocketDatagramConnector::transport(const HostEndpoint& endpoint,
                                                                      const ConnectionWishes& wishes) const {
    const auto* hostPort = std::get_if<HostEndpoint::HostPort>(&endpoint.value);
    // What this connector cannot do comes back as a transport that carries the reason, so the
    // caller handles it like any other transport.
    if (!hostPort)
        return std::make_shared<UnmadeDatagramTransport>(ChannelTransportError(
            "a service found on the network cannot be looked up over this system's own sockets"));
    if (wishes.interface)
        return std::make_shared<UnmadeDatagramTransport>(
            ChannelTransportError("this system's own sockets cannot hold datagrams to one interface"));
    return std::make_shared<SocketDatagramTransport>(hostPort->host, hostPort->port, wishes.ipv4Only);
}

} // namespace quorvane
