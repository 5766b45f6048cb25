#include "QuorvaneKit/Net/SocketTransport.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <thread>

namespace quorvane {

namespace net = platform::net;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::size_t readChunk = 65536;
constexpr std::size_t bufferLimit = 262144;
const char* const operationCanceled = "Operation canceled";

Clock::time_point deadlineAfter(double seconds) {
    return Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

} // namespace

// Sock

std::vector<Sock::Address> Sock::resolve(const std::string& host, std::uint16_t port, bool numericHost,
                                         bool ipv4Only) {
    auto result = net::resolve(host, port, numericHost, ipv4Only);
    if (result.code != 0) throw ResolveError("cannot find " + host + ": " + result.message);
    return std::move(result.addresses);
}

std::optional<std::string> Sock::text(const Address& address) {
    return net::addressText(address);
}

std::optional<std::uint16_t> Sock::localPort(int fd) {
    auto local = net::localAddress(fd);
    if (!local || (local->family != net::familyInet && local->family != net::familyInet6))
        return std::nullopt;
    return net::addressPort(*local);
}

std::optional<int> Sock::writtenFamily(const std::string& text) {
    return net::writtenFamily(text);
}

bool Sock::configureConnection(int fd, int family) {
    return net::configureConnection(fd, family) == 0;
}

Sock::Passive Sock::openPassive(const std::string& host, std::uint16_t port, bool datagram, int backlog) {
    using Outcome = Passive::Outcome;
    std::vector<Address> found;
    try {
        found = resolve(host, port, true, false);
    } catch (const ResolveError&) {
        return {};
    }
    if (found.empty()) return {};
    const auto& address = found.front();
    int error = 0;
    const int fd = net::openSocket(address.family, datagram, error);
    if (fd < 0) {
        if (error == EAFNOSUPPORT) return {};
        return {Outcome::cannotOpen, -1, address.family, error};
    }
    SocketCensus::shared().addDescriptors(1);
    error = datagram ? net::prepareDatagram(fd, address.family) : net::prepareListener(fd, address.family);
    if (!error) error = net::bindTo(fd, address);
    if (!error && !datagram) error = net::listenOn(fd, backlog);
    if (!error) return {Outcome::ready, fd, address.family, 0};
    closeCounted(fd);
    if (error == EAFNOSUPPORT || error == EADDRNOTAVAIL) return {};
    return {Outcome::cannotBind, -1, address.family, error};
}

void Sock::closeCounted(int fd) {
    net::closeSocket(fd);
    SocketCensus::shared().addDescriptors(-1);
}

void Sock::closeOnQueue(int& fd, bool& closeScheduled, platform::DispatchQueue& queue,
                        std::shared_ptr<const void> keep) {
    if (closeScheduled) return;
    closeScheduled = true;
    const int taken = fd;
    fd = -1;
    if (taken >= 0) queue.async([keep = std::move(keep), taken] { closeCounted(taken); });
}

void Sock::closeLeft(int fd, bool closeScheduled) {
    if (!closeScheduled && fd >= 0) closeCounted(fd);
}

std::string Sock::Passive::failureText(std::string_view doing, const std::string& host,
                                       std::uint16_t port) const {
    std::string text = std::string(doing) + " " + host;
    if (outcome == Outcome::cannotBind) text += " port " + std::to_string(port);
    return text + ": " + net::errorText(error);
}

// SocketCensus

SocketCensus& SocketCensus::shared() {
    static SocketCensus census;
    return census;
}
int SocketCensus::threads() const {
    std::lock_guard lock(lock_);
    return threads_;
}
int SocketCensus::descriptors() const {
    std::lock_guard lock(lock_);
    return descriptors_;
}
void SocketCensus::addThreads(int delta) {
    std::lock_guard lock(lock_);
    threads_ += delta;
}
void SocketCensus::addDescriptors(int delta) {
    std::lock_guard lock(lock_);
    descriptors_ += delta;
}

// SocketTransport

std::string SocketTransport::plainIP(std::string_view text) {
    std::string out(text.substr(0, text.find('%')));
    std::string lower = out;
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return std::tolower(c); });
    if (lower.rfind("::ffff:", 0) == 0 && lower.find('.') != std::string::npos) out.erase(0, 7);
    return out;
}

const ChannelTransportError& SocketTransport::afterEndError() {
    static const ChannelTransportError error(net::errorText(ENOTCONN), false);
    return error;
}

double SocketTransport::effectiveTimeout(double seconds) {
    if (!(seconds > 0) || !std::isfinite(seconds)) return 10;
    return std::min(seconds, 86400.0);
}

SocketTransport::SocketTransport(std::string host, std::uint16_t port, double connectTimeout, bool ipv4Only)
    : host_(std::move(host)), port_(port), connectTimeout_(effectiveTimeout(connectTimeout)),
      ipv4Only_(ipv4Only), writer_(platform::SerialQueue::make("Quorvane socket writer")) {
    lookUp_ = [](const std::string& h, std::uint16_t p, bool v4) { return Sock::resolve(h, p, false, v4); };
}

SocketTransport::SocketTransport(int accepted)
    : writer_(platform::SerialQueue::make("Quorvane socket writer")), fd_(accepted) {
    if (auto address = net::peerAddress(accepted))
        if (auto text = net::addressText(*address)) peer_ = plainIP(*text);
}

SocketTransport::SocketTransport(ChannelTransportError cannotConnect)
    : host_(std::string()), cannotConnect_(std::move(cannotConnect)),
      writer_(platform::SerialQueue::make("Quorvane socket writer")) {}

SocketTransport::~SocketTransport() {
    Sock::closeLeft(fd_, closeScheduled_);
}

void SocketTransport::setLookUp(LookUp lookUp, bool always) {
    std::lock_guard lock(lock_);
    lookUp_ = std::move(lookUp);
    alwaysLookUp_ = always;
}

void SocketTransport::setPrepare(Prepare prepare) {
    std::lock_guard lock(lock_);
    prepare_ = std::move(prepare);
}

void SocketTransport::emit(const ChannelTransportState& state) {
    if (queue_ && onState_) queue_->async([callback = onState_, state] { callback(state); });
}

void SocketTransport::deliver(std::function<void()> task) {
    if (queue_) {
        queue_->async(std::move(task));
    } else {
        // Keep the transport alive so that its writer queue cannot drop the delivery.
        writer_->async([self = weak_from_this().lock(), task = std::move(task)] { task(); });
    }
}

void SocketTransport::start(std::shared_ptr<platform::DispatchQueue> queue, StateHandler onState) {
    std::lock_guard lock(lock_);
    if (started_) return;
    started_ = true;
    queue_ = std::move(queue);
    onState_ = std::move(onState);
    if (cancelled_) {
        emit(TransportCancelled{});
        onState_ = nullptr;
        return;
    }
    if (host_) {
        phase_ = Phase::connecting;
    } else {
        phase_ = Phase::connected;
        emit(TransportReady{});
        flushEarly();
    }
    readerRunning_ = true;
    SocketCensus::shared().addThreads(1);
    std::thread([self = shared_from_this()] { self->run(); }).detach();
}

void SocketTransport::run() {
    net::nameThisThread("Quorvane socket");
    if (!host_ || connect()) readLoop();
    {
        std::lock_guard lock(lock_);
        readerRunning_ = false;
        if (cancelled_) scheduleClose();
    }
    SocketCensus::shared().addThreads(-1);
}

bool SocketTransport::connect() {
    if (cannotConnect_) {
        std::lock_guard lock(lock_);
        connectFailed(*cannotConnect_);
        return false;
    }
    Found found = addressesWithinTheLimit();
    if (found.cancelled) return false;
    if (found.error || found.addresses.empty()) {
        std::lock_guard lock(lock_);
        connectFailed(found.error ? *found.error
                                  : ChannelTransportError("cannot find " + *host_ + ": no address"));
        return false;
    }
    Prepare prepare;
    {
        std::lock_guard lock(lock_);
        prepare = prepare_;
    }
    std::string lastText;
    std::optional<std::string> refusal;
    for (const auto& address : found.addresses) {
        {
            std::lock_guard lock(lock_);
            if (cancelled_) return false;
        }
        int error = 0;
        const int fd = net::openSocket(address.family, false, error);
        if (fd < 0) {
            lastText = net::errorText(error);
            continue;
        }
        SocketCensus::shared().addDescriptors(1);
        Sock::Address target = address;
        error = net::configureConnection(fd, address.family);
        if (error == 0 && prepare) error = prepare(fd, target);
        if (error != 0) {
            lastText = net::errorText(error);
            Sock::closeCounted(fd);
            continue;
        }
        {
            std::lock_guard lock(lock_);
            if (cancelled_) {
                Sock::closeCounted(fd);
                return false;
            }
            fd_ = fd;
        }
        error = net::connectTo(fd, target);
        if (error == EINTR || error == EAGAIN || error == EINPROGRESS) error = waitForConnect(fd);
        std::lock_guard lock(lock_);
        if (cancelled_) return false; // the thread's end closes the descriptor
        if (error == 0) {
            if (auto peer = net::peerAddress(fd))
                if (auto text = net::addressText(*peer)) peer_ = plainIP(*text);
            phase_ = Phase::connected;
            emit(TransportReady{});
            flushEarly();
            return true;
        }
        fd_ = -1;
        Sock::closeCounted(fd);
        lastText = net::errorText(error);
        if (error == ECONNREFUSED && !refusal) refusal = lastText;
    }
    std::lock_guard lock(lock_);
    connectFailed(refusal ? ChannelTransportError(*refusal, true) : ChannelTransportError(lastText, false));
    return false;
}

SocketTransport::Found SocketTransport::addressesWithinTheLimit() {
    Found found;
    const std::string host = *host_;
    LookUp lookUp;
    bool always;
    {
        std::lock_guard lock(lock_);
        lookUp = lookUp_;
        always = alwaysLookUp_;
    }
    if (!always && Sock::writtenFamily(host)) {
        try {
            found.addresses = Sock::resolve(host, port_, true, false);
        } catch (const Sock::ResolveError& e) {
            found.error = ChannelTransportError(e.text());
        }
        return found;
    }
    struct LookupAnswer {
        std::mutex lock;
        std::condition_variable done;
        std::optional<std::vector<Sock::Address>> addresses;
        std::optional<ChannelTransportError> error;
    };
    auto answer = std::make_shared<LookupAnswer>();
    std::thread([answer, lookUp, host, port = port_, ipv4Only = ipv4Only_] {
        net::nameThisThread("Quorvane lookup");
        std::optional<std::vector<Sock::Address>> addresses;
        std::optional<ChannelTransportError> error;
        try {
            addresses = lookUp(host, port, ipv4Only);
        } catch (const Sock::ResolveError& e) {
            error = ChannelTransportError(e.text());
        } catch (const std::exception& e) {
            error = ChannelTransportError(e.what());
        } catch (...) {
            error = ChannelTransportError("cannot find " + host + ": the lookup failed");
        }
        std::lock_guard lock(answer->lock);
        answer->addresses = std::move(addresses);
        answer->error = std::move(error);
        answer->done.notify_all();
    }).detach();

    const auto deadline = deadlineAfter(connectTimeout_);
    std::unique_lock wait(answer->lock);
    while (!answer->addresses && !answer->error) {
        {
            std::lock_guard lock(lock_);
            if (cancelled_) {
                found.cancelled = true;
                return found;
            }
        }
        const auto now = Clock::now();
        if (now >= deadline) {
            found.error = ChannelTransportError("cannot find " + host +
                                                ": the lookup was given up on at the time limit");
            return found;
        }
        answer->done.wait_for(wait,
                              std::min<Clock::duration>(deadline - now, std::chrono::milliseconds(100)));
    }
    if (answer->error)
        found.error = answer->error;
    else
        found.addresses = std::move(*answer->addresses);
    return found;
}

int SocketTransport::waitForConnect(int fd) {
    const auto deadline = deadlineAfter(connectTimeout_);
    auto cancelled = [this] {
        std::lock_guard lock(lock_);
        return cancelled_;
    };
    if (cancelled()) return EINTR;
    for (;;) {
        const auto now = Clock::now();
        if (now >= deadline) return ETIMEDOUT;
        const auto remaining = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
        int error = 0;
        const int n =
            net::pollOne(fd, true, static_cast<int>(std::clamp<long long>(remaining, 1, 100)), error);
        if (cancelled()) return EINTR;
        if (n < 0) {
            if (error != EINTR) return error;
            continue;
        }
        if (const int pending = net::pendingError(fd)) return pending;
        if (n > 0) return net::peerAddress(fd) ? 0 : ENOTCONN;
    }
}

Bytes SocketTransport::take(std::size_t count) {
    Bytes out(buffer_.begin() + static_cast<std::ptrdiff_t>(head_),
              buffer_.begin() + static_cast<std::ptrdiff_t>(head_ + count));
    head_ += count;
    if (head_ == buffer_.size()) {
        buffer_.clear();
        head_ = 0;
    } else if (head_ >= bufferLimit) {
        // Consumed bytes must not pile up in front of the waiting ones.
        buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(head_));
        head_ = 0;
    }
    return out;
}

void SocketTransport::readLoop() {
    std::vector<std::uint8_t> chunk(readChunk);
    for (;;) {
        int fd;
        {
            std::unique_lock lock(lock_);
            if (cancelled_ || readEnd_) return;
            while (buffered() >= bufferLimit) {
                changed_.wait(lock);
                if (cancelled_ || readEnd_) return;
            }
            fd = fd_;
        }
        // One read: bytes, the end of the stream, an error, or cancellation.
        long n = 0;
        int error = 0;
        bool wasCancelled = false;
        for (;;) {
            error = 0;
            n = net::receiveSome(fd, chunk.data(), chunk.size(), error);
            if (n >= 0 || (error != EAGAIN && error != EWOULDBLOCK && error != EINTR)) break;
            auto isCancelled = [this] {
                std::lock_guard lock(lock_);
                return cancelled_;
            };
            if ((wasCancelled = isCancelled())) break;
            int pollError = 0;
            net::pollOne(fd, false, 250, pollError);
            if ((wasCancelled = isCancelled())) break;
        }
        std::lock_guard lock(lock_);
        if (wasCancelled || cancelled_ || readEnd_) return;
        if (n > 0) {
            buffer_.insert(buffer_.end(), chunk.begin(), chunk.begin() + n);
            serve();
        } else if (n == 0) {
            readEnd_.emplace(std::nullopt);
            serve();
            return;
        } else {
            broke(ChannelTransportError(net::errorText(error)));
            return;
        }
    }
}

void SocketTransport::serve() {
    while (!receives_.empty()) {
        if (buffered() > 0) {
            Receive call = std::move(receives_.front());
            receives_.pop_front();
            Bytes bytes = take(std::min(buffered(), call.maximum));
            bool complete = false;
            if (buffered() == 0 && readEnd_ && !*readEnd_ && !completeGiven_)
                complete = completeGiven_ = true;
            deliver([handler = std::move(call.handler), bytes = std::move(bytes), complete]() mutable {
                handler(std::move(bytes), complete, std::nullopt);
            });
            continue;
        }
        if (!readEnd_) return;
        Receive call = std::move(receives_.front());
        receives_.pop_front();
        if (*readEnd_) {
            deliver([handler = std::move(call.handler), error = **readEnd_] {
                handler(std::nullopt, true, error);
            });
        } else if (!completeGiven_) {
            completeGiven_ = true;
            deliver([handler = std::move(call.handler)] { handler(std::nullopt, true, std::nullopt); });
        } else {
            deliver([handler = std::move(call.handler)] { handler(std::nullopt, false, afterEndError()); });
        }
    }
}

void SocketTransport::receive(std::size_t maximum, ReceiveHandler handler) {
    std::lock_guard lock(lock_);
    if (cancelled_) {
        deliver([handler = std::move(handler)] {
            handler(std::nullopt, false, ChannelTransportError(operationCanceled));
        });
        return;
    }
    receives_.push_back({std::max<std::size_t>(maximum, 1), std::move(handler)});
    serve();
    changed_.notify_all();
}

void SocketTransport::send(Bytes bytes, std::function<void()> done) {
    std::lock_guard lock(lock_);
    // Nothing can be written after a failed connection either; holding such sends until the cancel would only
    // pile them up.
    if (cancelled_ || writeBroken_ || phase_ == Phase::notConnected) {
        if (done) deliver(std::move(done));
        return;
    }
    if (phase_ == Phase::connected) {
        writer_->async([self = shared_from_this(), bytes = std::move(bytes), done = std::move(done)] {
            self->write(bytes, done);
        });
    } else {
        early_.emplace_back(std::move(bytes), std::move(done));
    }
}

void SocketTransport::flushEarly() {
    for (auto& [bytes, done] : early_)
        writer_->async([self = shared_from_this(), bytes = std::move(bytes), done = std::move(done)] {
            self->write(bytes, done);
        });
    early_.clear();
}

void SocketTransport::write(const Bytes& bytes, const std::function<void()>& done) {
    std::size_t offset = 0;
    while (offset < bytes.size()) {
        int fd;
        {
            std::lock_guard lock(lock_);
            if (cancelled_ || writeBroken_) break;
            fd = fd_;
        }
        if (fd < 0) break;
        int error = 0;
        const long n = net::sendSome(fd, bytes.data() + offset, bytes.size() - offset, error);
        if (n > 0) {
            offset += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && error != EAGAIN && error != EWOULDBLOCK && error != EINTR) {
            std::lock_guard lock(lock_);
            writeBroken_ = true;
            broke(ChannelTransportError(net::errorText(error)));
            break;
        }
        int pollError = 0;
        net::pollOne(fd, true, 250, pollError);
    }
    if (done) {
        std::lock_guard lock(lock_);
        deliver(done);
    }
}

void SocketTransport::broke(const ChannelTransportError& error) {
    if (!readEnd_) {
        buffer_.clear();
        head_ = 0;
        readEnd_.emplace(error);
        serve();
    }
    if (!cancelled_ && !failureReported_) {
        failureReported_ = true;
        emit(TransportFailed{error});
    }
    changed_.notify_all();
}

void SocketTransport::connectFailed(const ChannelTransportError& error) {
    if (!cancelled_) phase_ = Phase::notConnected;
    for (auto& call : receives_)
        deliver([handler = std::move(call.handler), error] { handler(std::nullopt, true, error); });
    receives_.clear();
    for (auto& entry : early_)
        if (entry.second) deliver(std::move(entry.second));
    early_.clear();
    // A report after `cancelled` would break the promise that it is the last one.
    if (!failureReported_ && !cancelled_) {
        failureReported_ = true;
        emit(TransportWaiting{error});
    }
}

void SocketTransport::cancel() {
    std::lock_guard lock(lock_);
    if (cancelled_) return;
    cancelled_ = true;
    if (fd_ >= 0) net::shutdownBoth(fd_);
    const bool failed = phase_ == Phase::notConnected;
    for (auto& call : receives_)
        deliver([handler = std::move(call.handler), failed] {
            if (failed)
                handler(std::nullopt, false, ChannelTransportError(operationCanceled));
            else
                handler(std::nullopt, true, std::nullopt);
        });
    receives_.clear();
    buffer_.clear();
    head_ = 0;
    for (auto& entry : early_)
        if (entry.second) deliver(std::move(entry.second));
    early_.clear();
    if (started_) {
        writer_->async([self = weak_from_this().lock(), this] {
            std::lock_guard inner(lock_);
            emit(TransportCancelled{});
            onState_ = nullptr;
        });
    }
    if (!readerRunning_) scheduleClose();
    changed_.notify_all();
}

void SocketTransport::scheduleClose() {
    Sock::closeOnQueue(fd_, closeScheduled_, *writer_, weak_from_this().lock());
}

std::optional<std::string> SocketTransport::remoteIP() const {
    std::lock_guard lock(lock_);
    return peer_;
}

std::optional<std::string> SocketTransport::remoteAddress() const {
    std::lock_guard lock(lock_);
    return peer_;
}

std::optional<platform::net::SystemInterface> SocketTransport::systemInterface() const {
    std::lock_guard lock(lock_);
    if (fd_ < 0 || phase_ != Phase::connected) return std::nullopt;
    return net::interfaceOfSocket(fd_);
}

// SocketConnector

std::shared_ptr<ChannelTransport> SocketConnector::transport(const HostEndpoint& endpoint,
                                                             const ConnectionWishes& wishes) const {
    const auto* hostPort = std::get_if<HostEndpoint::HostPort>(&endpoint.value);
    if (!hostPort)
        return std::make_shared<SocketTransport>(ChannelTransportError(
            "a service found on the network cannot be looked up over this system's own sockets"));
    if (wishes.interface)
        return std::make_shared<SocketTransport>(
            ChannelTransportError("this system's own sockets cannot hold a connection to one interface"));
    return std::make_shared<SocketTransport>(hostPort->host, hostPort->port,
                                             SocketTransport::effectiveTimeout(wishes.timeLimit.value_or(0)),
                                             wishes.ipv4Only);
}

} // namespace quorvane
