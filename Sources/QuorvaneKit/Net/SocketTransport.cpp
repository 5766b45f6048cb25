/*
 * Carries one TCP connection, outgoing or accepted, over a non-blocking socket driven by an event
 * loop. An outgoing one goes from start() through lookUp(), lookedUp() and tryNext() to
 * becameConnected(); an accepted one counts as connected once started. Loop events then run
 * readSome(), which fills a buffer that serve() hands to waiting receives, and writeSome(), which
 * drains queued sends in order. These steps share their state under lock_, while handlers go out
 * as separate tasks through deliver() and emit(). Sock holds the socket helpers, SocketCensus
 * keeps counts, and SocketConnector turns an endpoint into a transport.
 */
#include "QuorvaneKit/Net/SocketTransport.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <thread>
#include <vector>

namespace quorvane {

namespace net = platform::net;

namespace {

constexpr std::size_t readChunk = 65536;
// Checked before a read, not after it, so the waiting bytes can pass it by almost one chunk:
// 262143 waiting bytes still allow a read of 65536.
constexpr std::size_t bufferLimit = 262144;
// Kept whole, a record that starts just below the limit is read on to its end in the same block: a block is
// made with room for a file's piece beyond the limit.
constexpr std::size_t recordRoom = 262144;

// The big-endian length in front of a record at `at`.
std::uint32_t recordLength(const Bytes& bytes, std::size_t at) {
    // Needs four bytes from `at` on, which callers check first. The bytes 0, 0, 1, 2 give 258.
    return std::uint32_t{bytes[at]} << 24 | std::uint32_t{bytes[at + 1]} << 16 |
           std::uint32_t{bytes[at + 2]} << 8 | std::uint32_t{bytes[at + 3]};
}
const char* const operationCanceled = "Operation canceled";

} // namespace

// Sock

std::vector<Sock::Address> Sock::resolve(const std::string& host, std::uint16_t port, bool numericHost,
                                         bool ipv4Only) {
    auto result = net::resolve(host, port, numericHost, ipv4Only);
    // Only a reported error throws; callers check for an empty list themselves.
    if (result.code != 0) throw ResolveError("cannot find " + host + ": " + result.message);
    return std::move(result.addresses);
}

std::optional<std::string> Sock::text(const Address& address) {
    return net::addressText(address);
}

std::optional<std::uint16_t> Sock::localPort(int fd) {
    auto local = net::localAddress(fd);
    // A socket of another family has no port to give, so it ends like a failed query.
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

// Takes numeric addresses only, so it never waits for a name lookup, and uses just the first
// address found. A default result means that this machine cannot offer the address, while
// cannotOpen and cannotBind carry the system's error number.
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
    // Counted as soon as it exists, so that the closeCounted() on the failure path below keeps the
    // census level.
    SocketCensus::shared().addDescriptors(1);
    // Each step runs only if the one before it succeeded, and `error` keeps the first failure. A
    // datagram socket is bound but not listened on.
    error = datagram ? net::prepareDatagram(fd, address.family) : net::prepareListener(fd, address.family);
    if (!error) error = net::bindTo(fd, address);
    if (!error && !datagram) error = net::listenOn(fd, backlog);
    if (!error) return {Outcome::ready, fd, address.family, 0};
    closeCounted(fd);
    if (error == EAFNOSUPPORT || error == EADDRNOTAVAIL) return {};
    return {Outcome::cannotBind, -1, address.family, error};
}

// For descriptors that were added to the census before; closing any other would push the count too
// low.
void Sock::closeCounted(int fd) {
    net::closeSocket(fd);
    SocketCensus::shared().addDescriptors(-1);
}

// Takes the descriptor out of the caller's variable at once, so nobody uses it from there again,
// and closes it later on the queue. `keep` holds its object alive until then.
void Sock::closeOnQueue(int& fd, bool& closeScheduled, platform::DispatchQueue& queue,
                        std::shared_ptr<const void> keep) {
    if (closeScheduled) return;
    closeScheduled = true;
    const int taken = fd;
    fd = -1;
    if (taken >= 0) queue.async([keep = std::move(keep), taken] { closeCounted(taken); });
}

// Closes a descriptor only if closeOnQueue() has not taken charge of it.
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
int SocketCensus::registrations() const {
    // Counts the shared loop only; a transport given another loop through setLoop() does not show
    // up here.
    return platform::EventLoop::shared()->registrations();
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
    // Drops an interface suffix: "fe80::1%en0" becomes "fe80::1". Without a '%' the whole text
    // stays.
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
    // Written as a negated comparison so that NaN fails it too. Zero, negative, NaN and infinite
    // values all give 10 seconds, and 200000 is cut to 86400.
    if (!(seconds > 0) || !std::isfinite(seconds)) return 10;
    return std::min(seconds, 86400.0);
}

ChannelTransportError SocketTransport::error(int errorNumber) {
    // The flag marks a refused connection, which callers can then tell from other failures.
    return ChannelTransportError(net::errorText(errorNumber), errorNumber == ECONNREFUSED);
}

SocketTransport::SocketTransport(std::string host, std::uint16_t port, double connectTimeout, bool ipv4Only)
    : host_(std::move(host)), port_(port), connectTimeout_(effectiveTimeout(connectTimeout)),
      ipv4Only_(ipv4Only) {
    // The default lookup takes names as well as numeric addresses; setLookUp() can replace it
    // before the start.
    lookUp_ = [](const std::string& h, std::uint16_t p, bool v4) { return Sock::resolve(h, p, false, v4); };
}

// Takes over the descriptor, which the one who accepted it has already counted. host_ stays unset,
// and that is how start() knows an accepted connection.
SocketTransport::SocketTransport(int accepted) : fd_(accepted) {
    // The loop reads and writes until the system says to wait; a blocking socket would hold it up instead.
    net::setNonBlocking(accepted);
    // Read now, so that remoteIP() has an answer before the start.
    if (auto address = net::peerAddress(accepted))
        if (auto text = net::addressText(*address)) peer_ = plainIP(*text);
}

SocketTransport::SocketTransport(ChannelTransportError cannotConnect)
    : host_(std::string()), cannotConnect_(std::move(cannotConnect)) {}

SocketTransport::~SocketTransport() {
    // Loop callbacks hold weak pointers, so none can be inside this object now and no lock is
    // needed.
    forgetSocket();
}

void SocketTransport::setLookUp(LookUp lookUp, bool always) {
    std::lock_guard lock(lock_);
    lookUp_ = std::move(lookUp);
    // When true, even a host written as a numeric address goes through lookUp_.
    alwaysLookUp_ = always;
}

void SocketTransport::setPrepare(Prepare prepare) {
    std::lock_guard lock(lock_);
    // Runs in tryNext() with lock_ held, for each new socket before it connects. It may change the
    // target address, and a result other than 0 counts as that address's error.
    prepare_ = std::move(prepare);
}

void SocketTransport::setHeldTo(std::optional<LinkInterface> interface) {
    std::lock_guard lock(lock_);
    heldTo_ = std::move(interface);
}

void SocketTransport::setLoop(std::shared_ptr<platform::EventLoop> loop) {
    std::lock_guard lock(lock_);
    // Ignored after the start, when a registration and timers may already live on the current
    // loop.
    if (!started_) loop_ = std::move(loop);
}

void SocketTransport::emit(const ChannelTransportState& state) {
    // The task carries its own copy of the handler, so a state already queued still arrives after
    // onState_ is cleared.
    if (queue_ && onState_) queue_->async([callback = onState_, state] { callback(state); });
}

// Handlers are never called directly from here, since callers hold lock_ and a handler may well
// call send() or receive(). Before start() there is no queue, so the loop runs the task.
void SocketTransport::deliver(std::function<void()> task) {
    if (queue_)
        queue_->async(std::move(task));
    else
        (loop_ ? loop_ : platform::EventLoop::shared())->post(std::move(task));
}

void SocketTransport::start(std::shared_ptr<platform::DispatchQueue> queue, StateHandler onState) {
    std::lock_guard lock(lock_);
    if (started_) return;
    started_ = true;
    queue_ = std::move(queue);
    onState_ = std::move(onState);
    // A cancel() before the start had no handler to tell, so the state is reported now and nothing
    // else happens.
    if (cancelled_) {
        emit(TransportCancelled{});
        onState_ = nullptr;
        return;
    }
    if (!loop_) loop_ = platform::EventLoop::shared();
    if (!host_) {
        phase_ = Phase::connected;
        // Ready is queued before the first read, so the owner hears of it ahead of any bytes.
        emit(TransportReady{});
        watch();
        // Bytes may have come, and sends been queued, before the start. If the registration
        // failed, watch() has already ended the reading side through broke().
        if (!readEnd_) readSome();
        if (!writeBroken_) writeSome();
        return;
    }
    if (cannotConnect_) {
        connectFailed(*cannotConnect_);
        return;
    }
    phase_ = Phase::looking;
    lookUp();
}

void SocketTransport::lookUp() {
    // Copied, because the lookup thread and the timer can outlive this object.
    const std::string host = *host_;
    // A numeric address needs no blocking lookup, so it is resolved right here without a thread.
    if (!alwaysLookUp_ && Sock::writtenFamily(host)) {
        Found found;
        try {
            found.addresses = Sock::resolve(host, port_, true, false);
        } catch (const Sock::ResolveError& e) {
            found.error = ChannelTransportError(e.text());
        }
        lookedUp(std::move(found));
        return;
    }
    // The system's name lookup blocks, so it runs on a thread of its own; its answer comes back through the
    // loop, and one that comes after the time limit is ignored.
    const std::uint64_t attempt = ++attempt_;
    std::weak_ptr<SocketTransport> weak = weak_from_this();
    SocketCensus::shared().addThreads(1);
    // The thread gets copies and a weak pointer, and touches the transport only through the task
    // it posts. Nothing may escape it, since an uncaught exception in a thread ends the process.
    std::thread([weak, loop = loop_, lookUp = lookUp_, host, port = port_, ipv4Only = ipv4Only_, attempt] {
        net::nameThisThread("Quorvane lookup");
        Found found;
        try {
            found.addresses = lookUp(host, port, ipv4Only);
        } catch (const Sock::ResolveError& e) {
            found.error = ChannelTransportError(e.text());
        } catch (const std::exception& e) {
            found.error = ChannelTransportError(e.what());
        } catch (...) {
            found.error = ChannelTransportError("cannot find " + host + ": the lookup failed");
        }
        loop->post([weak, attempt, found = std::move(found)]() mutable {
            if (auto self = weak.lock()) {
                std::lock_guard lock(self->lock_);
                // The answer counts only while this same lookup is still being waited for; the
                // time limit or a cancel makes one of these tests fail.
                if (self->phase_ == Phase::looking && self->attempt_ == attempt && !self->cancelled_)
                    self->lookedUp(std::move(found));
            }
        });
        SocketCensus::shared().addThreads(-1);
    }).detach();
    // The limit applies to the lookup and then afresh to each address. With 10 seconds and three
    // addresses that do not answer, failure can take up to 40 seconds.
    deadline_ = loop_->after(platform::seconds(connectTimeout_), [weak, attempt, host] {
        if (auto self = weak.lock()) {
            std::lock_guard lock(self->lock_);
            if (self->phase_ == Phase::looking && self->attempt_ == attempt && !self->cancelled_)
                self->lookedUp({ChannelTransportError("cannot find " + host +
                                                      ": the lookup was given up on at the time limit"),
                                {}});
        }
    });
}

void SocketTransport::lookedUp(Found found) {
    // An answer that came in time must not be followed by the lookup's time limit.
    deadline_.cancel();
    if (found.error || found.addresses.empty()) {
        connectFailed(found.error ? *found.error
                                  : ChannelTransportError("cannot find " + *host_ + ": no address"));
        return;
    }
    addresses_ = std::move(found.addresses);
    next_ = 0;
    // Set before tryNext(), because watch(), onEvents() and the timer choose what to do by the
    // phase.
    phase_ = Phase::connecting;
    tryNext();
}

// Tries the addresses in order, one at a time, and returns while a connection is pending.
// attemptEnded() calls it again for the next address.
void SocketTransport::tryNext() {
    while (next_ < addresses_.size()) {
        // next_ moves on before anything can fail, so each way back into this loop gets a new
        // address.
        const Sock::Address& address = addresses_[next_++];
        int error = 0;
        const int fd = net::openSocket(address.family, false, error);
        if (fd < 0) {
            lastText_ = net::errorText(error);
            continue;
        }
        SocketCensus::shared().addDescriptors(1);
        fd_ = fd;
        // A copy, since prepare_ may change it and the list should stay as the lookup gave it.
        Sock::Address target = address;
        error = net::configureConnection(fd, address.family);
        if (error == 0 && prepare_) error = prepare_(fd, target);
        if (error == 0) error = net::connectTo(fd, target);
        // The connection is still being made, and the loop reports its end as writability. An
        // interrupted connect also goes on by itself, so it is awaited rather than repeated.
        if (error == EINTR || error == EAGAIN || error == EINPROGRESS) {
            watch();
            if (watch_ == 0) continue; // the socket is gone and its error noted
            // A new number makes an older timer harmless, even one whose task was already on its
            // way.
            const std::uint64_t attempt = ++attempt_;
            std::weak_ptr<SocketTransport> weak = weak_from_this();
            deadline_ = loop_->after(platform::seconds(connectTimeout_), [weak, attempt] {
                if (auto self = weak.lock()) {
                    std::lock_guard lock(self->lock_);
                    if (self->phase_ == Phase::connecting && self->attempt_ == attempt && !self->cancelled_)
                        self->attemptEnded(ETIMEDOUT);
                }
            });
            return;
        }
        // Connected at once. The registration still comes before the first read, so bytes that
        // arrive in between raise an edge.
        if (error == 0) {
            watch();
            if (watch_ == 0) continue;
            becameConnected();
            return;
        }
        forgetSocket();
        lastText_ = net::errorText(error);
        // The first refusal outlives later errors: if one address refuses and the next times out,
        // the refusal is what gets reported, with its flag set.
        if (error == ECONNREFUSED && !refusal_) refusal_ = lastText_;
    }
    connectFailed(refusal_ ? ChannelTransportError(*refusal_, true)
                           : ChannelTransportError(lastText_, false));
}

void SocketTransport::attemptEnded(int error) {
    deadline_.cancel();
    // Must come before tryNext(), which overwrites fd_ and would leave the old descriptor open.
    forgetSocket();
    lastText_ = net::errorText(error);
    if (error == ECONNREFUSED && !refusal_) refusal_ = lastText_;
    tryNext();
}

void SocketTransport::becameConnected() {
    deadline_.cancel();
    // The address really reached, which may be any of those the lookup gave.
    if (auto peer = net::peerAddress(fd_))
        if (auto text = net::addressText(*peer)) peer_ = plainIP(*text);
    phase_ = Phase::connected;
    emit(TransportReady{});
    // Bytes may already be waiting, and sends made before the connection have been queued until
    // now.
    readSome();
    writeSome();
}

void SocketTransport::watch() {
    // Edge-triggered: each side reads and writes until the system says to wait, so the registration never
    // changes while the socket lives.
    std::weak_ptr<SocketTransport> weak = weak_from_this();
    const int fd = fd_;
    // The system can reuse a descriptor number for the next socket, so the number alone does not
    // identify a registration; the serial does.
    const std::uint64_t serial = ++watchSerial_;
    int error = 0;
    watch_ = loop_->add(
        fd, platform::EventLoop::read | platform::EventLoop::write | platform::EventLoop::edge,
        [weak, fd, serial](platform::IoEvents events) {
            auto self = weak.lock();
            if (!self) return;
            std::lock_guard lock(self->lock_);
            // A registration that was replaced while its event was on the way finds another socket here.
            if (self->fd_ != fd || self->watchSerial_ != serial || self->cancelled_) return;
            self->onEvents(events);
        },
        error);
    if (watch_ != 0) return;
    // On a live connection this is a failure to report. During connecting, only this address is
    // given up: tryNext() sees watch_ at 0 and goes on.
    if (phase_ == Phase::connected) {
        broke(ChannelTransportError(net::errorText(error)));
    } else {
        forgetSocket();
        lastText_ = net::errorText(error);
    }
}

void SocketTransport::onEvents(platform::IoEvents events) {
    if (phase_ == Phase::connecting) {
        // Only writability tells that a connect has ended, well or badly.
        if (!events.writable) return;
        int error = net::pendingError(fd_);
        // A socket without a pending error but also without a peer is not connected, so it counts
        // as a failure.
        if (error == 0 && !net::peerAddress(fd_)) error = ENOTCONN;
        if (error != 0)
            attemptEnded(error);
        else
            becameConnected();
        return;
    }
    if (phase_ != Phase::connected) return;
    if (events.readable && !readEnd_) readSome();
    if (events.writable && !writeBroken_) writeSome();
}

// Gives the size of the next read; 0 tells readSome() to stop and leave the rest in the socket.
std::size_t SocketTransport::readRoom() {
    const std::size_t free = buffered() < bufferLimit ? readChunk : 0;
    // The bytes of an unfinished record, counted from the end of the last whole one.
    const std::size_t have = buffer_.size() - wholeEnd_;
    if (!largestRecord_ || have == 0) return free;
    // Inside a record: only on to its end (its length first), so the block ends with it and goes at once.
    if (have < 4) return 4 - have;
    // With wholeEnd_ at 1000 and a record of 500 bytes, the record ends at 1504; if the buffer
    // holds 1200, the next read asks for 304. scanRecords() has already passed finished records,
    // so the result is never 0. The buffer limit does not apply inside a record.
    const std::size_t end = wholeEnd_ + 4 + recordLength(buffer_, wholeEnd_);
    if (end > buffer_.capacity()) buffer_.reserve(end + readChunk); // a long record: moved once, whole
    return std::min(readChunk, end - buffer_.size());
}

// Moves wholeEnd_ past each record that is complete. With records of 10 and 20 bytes and 30 bytes
// read, it stops at 14, because the second one ends only at 38.
void SocketTransport::scanRecords() {
    while (largestRecord_ && buffer_.size() - wholeEnd_ >= 4) {
        const std::uint32_t length = recordLength(buffer_, wholeEnd_);
        // A longer length than agreed ends the record handling for good; from here on the bytes
        // are passed on as a plain stream.
        if (length > *largestRecord_) {
            largestRecord_.reset();
            return;
        }
        if (buffer_.size() - wholeEnd_ - 4 < length) return;
        wholeEnd_ += 4 + std::size_t{length};
    }
}

void SocketTransport::keepRecordsWhole(std::uint32_t largest) {
    std::lock_guard lock(lock_);
    largestRecord_ = largest;
    // Counting starts at the first unread byte, so that byte must be the start of a record's
    // length.
    wholeEnd_ = head_;
    scanRecords();
}

// Reads until the system has no more, the buffer is full, or the stream ends. An edge comes once,
// so stopping early for another reason would leave bytes waiting unnoticed.
void SocketTransport::readSome() {
    bool any = false;
    while (!readEnd_ && fd_ >= 0) {
        const std::size_t room = readRoom();
        if (room == 0) break;
        // Straight into the buffer's end: the bytes are not copied again before a receive takes them.
        const std::size_t kept = buffer_.size();
        buffer_.resize(kept + room);
        int error = 0;
        const long n = net::receiveSome(fd_, buffer_.data() + kept, room, error);
        // Cuts off the part that was not filled; after an error, where n is negative, the buffer
        // is back at its old size.
        buffer_.resize(kept + static_cast<std::size_t>(std::max(n, 0L)));
        if (n > 0) {
            // Keeps a copy of the connection's first bytes, up to openingSize, for arrived();
            // later bytes are only counted.
            const auto opening = std::min(openingSize - arrived_.opening.size(), static_cast<std::size_t>(n));
            arrived_.opening.insert(arrived_.opening.end(),
                                    buffer_.begin() + static_cast<std::ptrdiff_t>(kept),
                                    buffer_.begin() + static_cast<std::ptrdiff_t>(kept + opening));
            arrived_.count += static_cast<std::uint64_t>(n);
            scanRecords();
            any = true;
            continue;
        }
        if (n == 0) {
            // readEnd_ has two layers: being set means that reading is over, and the value inside
            // is the error, or nothing for a normal end by the peer.
            readEnd_.emplace(std::nullopt);
            any = true;
            break;
        }
        if (error == EINTR) continue;
        if (error == EAGAIN || error == EWOULDBLOCK) break;
        // broke() serves the bytes read so far before it reports the failure.
        broke(ChannelTransportError(net::errorText(error)));
        return;
    }
    // Served once after the loop, so that one receive can take all that the reads brought
    // together.
    if (any) serve();
}

void SocketTransport::writeSome() {
    while (!outgoing_.empty() && fd_ >= 0 && !writeBroken_) {
        Outgoing& next = outgoing_.front();
        // A send with no bytes skips the system call, but its `done` still waits its turn.
        if (next.offset < next.bytes.size()) {
            int error = 0;
            const long n =
                net::sendSome(fd_, next.bytes.data() + next.offset, next.bytes.size() - next.offset, error);
            if (n > 0) {
                // The system may take only part; the entry stays in front and goes on from this
                // offset.
                next.offset += static_cast<std::size_t>(n);
                continue;
            }
            if (n < 0 && error == EINTR) continue;
            if (n < 0 && (error == EAGAIN || error == EWOULDBLOCK)) return; // the loop tells when to go on
            writeBroken_ = true;
            // A send that takes nothing yet gives no error is treated as a broken pipe.
            broke(ChannelTransportError(net::errorText(n < 0 ? error : EPIPE)));
            break;
        }
        // Tells that the system took the bytes, not that the peer received them.
        if (next.done) deliver(std::move(next.done));
        outgoing_.pop_front();
    }
    // The sends that are left, including the failed one, will not go out, but their `done` still
    // runs, so it is no proof of success.
    if (writeBroken_) {
        for (auto& entry : outgoing_)
            if (entry.done) deliver(std::move(entry.done));
        outgoing_.clear();
    }
}

void SocketTransport::forgetSocket() {
    // Removed before the close: once the number is free, a new socket may get it and would meet
    // the old registration. Calling this again without a socket does nothing.
    if (watch_ != 0 && loop_) loop_->remove(watch_);
    watch_ = 0;
    if (fd_ >= 0) Sock::closeCounted(fd_);
    fd_ = -1;
}

// Takes `count` unread bytes from the front; `count` must not exceed what is buffered.
Bytes SocketTransport::take(std::size_t count) {
    if (head_ == 0 && count == buffer_.size()) {
        // All of it: the buffer itself goes, and a fresh one takes the next bytes. After a large read it is
        // made as large as reads may fill it, so a stream that keeps coming is not moved as the buffer grows.
        Bytes out = std::move(buffer_);
        buffer_ = Bytes();
        wholeEnd_ = 0;
        // After a large read the new buffer has room for 327680 bytes, or 589824 when records are
        // kept whole.
        if (out.size() > readChunk)
            buffer_.reserve(bufferLimit + readChunk + (largestRecord_ ? recordRoom : 0));
        else
            buffer_.reserve(readChunk);
        return out;
    }
    Bytes out(buffer_.begin() + static_cast<std::ptrdiff_t>(head_),
              buffer_.begin() + static_cast<std::ptrdiff_t>(head_ + count));
    // A partial take only moves the read position, which saves shifting the remaining bytes each
    // time.
    head_ += count;
    if (head_ == buffer_.size()) {
        buffer_.clear();
        head_ = 0;
        wholeEnd_ = 0;
    } else if (head_ >= bufferLimit) {
        // Consumed bytes must not pile up in front of the waiting ones.
        buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(head_));
        // The read position may have passed wholeEnd_, for instance when no records are tracked;
        // the minimum keeps the subtraction from wrapping around.
        wholeEnd_ -= std::min(wholeEnd_, head_);
        head_ = 0;
    }
    return out;
}

// Matches waiting receives with buffered bytes, first come first served, and after those with the
// end of the stream.
void SocketTransport::serve() {
    while (!receives_.empty()) {
        // Records kept whole go once the block ends with one (it goes whole, not copied); bytes that follow a
        // stream's end go as they are.
        const bool wait = largestRecord_ && !readEnd_ && wholeEnd_ != buffer_.size();
        if (buffered() > 0 && !wait) {
            Receive call = std::move(receives_.front());
            receives_.pop_front();
            // With 1000 bytes buffered and a maximum of 300, this receive gets 300 and the next
            // one continues from there.
            Bytes bytes = take(std::min(buffered(), call.maximum));
            bool complete = false;
            // When the last bytes go out after a normal end, the end is announced with them, and
            // only once.
            if (buffered() == 0 && readEnd_ && !*readEnd_ && !completeGiven_)
                complete = completeGiven_ = true;
            deliver([handler = std::move(call.handler), bytes = std::move(bytes), complete]() mutable {
                handler(std::move(bytes), complete, std::nullopt);
            });
            continue;
        }
        // Nothing to give yet, or a record is unfinished: the receive stays queued for the next
        // read.
        if (!readEnd_ || buffered() > 0) return;
        Receive call = std::move(receives_.front());
        receives_.pop_front();
        // After an error, each further receive gets that same error.
        if (*readEnd_) {
            deliver([handler = std::move(call.handler), error = **readEnd_] {
                handler(std::nullopt, true, error);
            });
        } else if (!completeGiven_) {
            completeGiven_ = true;
            deliver([handler = std::move(call.handler)] { handler(std::nullopt, true, std::nullopt); });
        } else {
            // The normal end was already given, so a later receive gets an error instead of a
            // second end.
            deliver([handler = std::move(call.handler)] { handler(std::nullopt, false, afterEndError()); });
        }
    }
}

ChannelTransport::Arrived SocketTransport::arrived() const {
    std::lock_guard lock(lock_);
    Arrived out = arrived_;
    // Bytes the system holds that no read took yet count as well: a connection that waits to be started has
    // all of its there.
    const bool open = phase_ == Phase::connected || (phase_ == Phase::notStarted && !host_);
    // Otherwise there is nothing further to ask the system for, and the bytes already read are the
    // answer.
    if (!open || fd_ < 0 || readEnd_ || cancelled_) return out;
    std::uint8_t opening[openingSize];
    std::size_t copied = 0;
    int error = 0;
    // Looks at the waiting bytes without using them up, and copies only as many as the opening
    // still lacks.
    const long waiting = net::bytesWaiting(fd_, opening, openingSize - out.opening.size(), copied, error);
    if (waiting <= 0) return out;
    out.opening.insert(out.opening.end(), opening, opening + copied);
    out.count += static_cast<std::uint64_t>(waiting);
    return out;
}

void SocketTransport::receive(std::size_t maximum, ReceiveHandler handler) {
    std::lock_guard lock(lock_);
    if (cancelled_) {
        deliver([handler = std::move(handler)] {
            handler(std::nullopt, false, ChannelTransportError(operationCanceled));
        });
        return;
    }
    // A maximum of 0 is raised to 1; otherwise the receive would be used up while taking no bytes.
    receives_.push_back({std::max<std::size_t>(maximum, 1), std::move(handler)});
    serve();
    // Reading may have stopped at the limit before this receive took bytes away, and no new edge comes for
    // bytes that already wait in the socket: read on now that there is room (a read that finds none costs
    // one call).
    if (phase_ == Phase::connected && !readEnd_) readSome();
}

void SocketTransport::send(Bytes bytes, std::function<void()> done) {
    std::lock_guard lock(lock_);
    // Nothing can be written after a failed connection either; holding such sends until the cancel would only
    // pile them up.
    if (cancelled_ || writeBroken_ || phase_ == Phase::notConnected) {
        if (done) deliver(std::move(done));
        return;
    }
    outgoing_.push_back({std::move(bytes), 0, std::move(done)});
    // With other entries ahead, the socket is waiting to become writable, and the loop will reach
    // this one in order.
    if (phase_ == Phase::connected && outgoing_.size() == 1) writeSome();
}

void SocketTransport::broke(const ChannelTransportError& error) {
    // If the reading side has already ended, its result stays as it was and only the state report
    // below follows.
    if (!readEnd_) {
        // What arrived before the failure is still the peer's: a peer that says goodbye and closes while
        // this side's words are unread resets the connection, and its goodbye must not be lost with it.
        readEnd_.emplace(error);
        serve();
    }
    // Reading and writing can both hit the same broken connection; the owner hears of it once.
    if (!cancelled_ && !failureReported_) {
        failureReported_ = true;
        emit(TransportFailed{error});
    }
}

// Ends the connecting phase with no usable address: waiting receives get the error, and queued
// sends are dropped with their `done` still run.
void SocketTransport::connectFailed(const ChannelTransportError& error) {
    deadline_.cancel();
    if (!cancelled_) phase_ = Phase::notConnected;
    for (auto& call : receives_)
        deliver([handler = std::move(call.handler), error] { handler(std::nullopt, true, error); });
    receives_.clear();
    for (auto& entry : outgoing_)
        if (entry.done) deliver(std::move(entry.done));
    outgoing_.clear();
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
    // The timer goes first, and cancelled_ stops a callback that is already waiting for the lock.
    deadline_.cancel();
    if (fd_ >= 0) net::shutdownBoth(fd_);
    forgetSocket();
    // After a failed connection, receives end with a cancel error; otherwise they get a plain end
    // of stream.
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
    wholeEnd_ = 0;
    for (auto& entry : outgoing_)
        if (entry.done) deliver(std::move(entry.done));
    outgoing_.clear();
    // Without a start there is no handler yet; start() reports the cancel itself. The handler is
    // released after its last state.
    if (started_) {
        emit(TransportCancelled{});
        onState_ = nullptr;
    }
}

std::optional<std::string> SocketTransport::remoteIP() const {
    std::lock_guard lock(lock_);
    // Stays available after the socket is closed, since forgetSocket() leaves peer_ alone.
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

std::optional<LinkInterface> SocketTransport::interface() const {
    {
        std::lock_guard lock(lock_);
        if (heldTo_) return heldTo_;
    }
    if (auto system = systemInterface()) return LinkInterface(*system);
    return std::nullopt;
}

// SocketConnector

std::shared_ptr<ChannelTransport> SocketConnector::transport(const HostEndpoint& endpoint,
                                                             const ConnectionWishes& wishes) const {
    // Requests that plain sockets cannot meet still get a transport: it reports the reason through
    // its state after start(), so callers need no separate error path.
    const auto* hostPort = std::get_if<HostEndpoint::HostPort>(&endpoint.value);
    if (!hostPort)
        return std::make_shared<SocketTransport>(ChannelTransportError(
            "a service found on the network cannot be looked up over this system's own sockets"));
    if (wishes.interface)
        return std::make_shared<SocketTransport>(
            ChannelTransportError("this system's own sockets cannot hold a connection to one interface"));
    // A missing time limit becomes 0 here, which effectiveTimeout() turns into 10 seconds.
    return std::make_shared<SocketTransport>(hostPort->host, hostPort->port,
                                             SocketTransport::effectiveTimeout(wishes.timeLimit.value_or(0)),
                                             wishes.ipv4Only);
}

} // namespace quorvane
