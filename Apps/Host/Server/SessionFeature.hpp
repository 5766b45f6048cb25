#pragma once

// A part of a session beyond its core (input, sound, the pointer and the clipboard): the app list, the Dock,
// the window bar, window asks, app menus. A feature names the capability bits a device is told of and opens
// one handler for each session, which takes that feature's own kinds of control message. The session's
// environment makes the features as a list (Host/Session/SessionEnvironment.hpp); admission announces their
// bits and the session's dispatch asks each handler in turn for a kind its core does not take.

#include "Host/Server/SessionPeer.hpp"
#include "QuorvaneKit/Desktop/WindowPick.hpp"
#include "QuorvaneKit/Protocol/Capabilities.hpp"
#include "QuorvaneKit/Protocol/ControlMessage.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <variant>

namespace quorvane::host {

// What a session shows its device now, told to its handlers on the session's queue when the stream begins
// and when the display or the view's size changes.
struct SessionView {
    std::uint32_t display = 0;
    // The display's area in the screen's coordinates.
    ScreenRect area;
    // The display was made for this session (a virtual display of the device's size).
    bool madeDisplay = false;
    // The device's view in points; none on a second display or before the device said its size.
    std::optional<std::pair<double, double>> view;
    // The display itself moved or changed size, not only the view.
    bool displayMoved = false;
};

// One session's handler of a feature.
class SessionFeatureHandler {
public:
    virtual ~SessionFeatureHandler() = default;
    // On the control channel's queue: true when the message is of this feature's kinds (it is then this
    // handler's, whatever it does with it).
    virtual bool take(const ControlMessage& message) = 0;
    // On the session's queue.
    virtual void shows(const SessionView&) {}
    // The session ended; nothing more is sent.
    virtual void end() {}
};

class SessionFeature {
public:
    virtual ~SessionFeature() = default;
    // The bits of the hello's answer this feature adds.
    virtual Capabilities capabilities() const = 0;
    // The handler of the session with this token, sending to `peer`; null: none for this session.
    virtual std::shared_ptr<SessionFeatureHandler> open(const std::shared_ptr<const SessionPeer>& peer,
                                                        std::uint64_t token) = 0;
};

// What a part of a session asks of its peer and sends to it, the peer held weakly: a part that outlives its
// session is refused and sends nothing.
std::function<DeviceVerdict(DeviceAct)> verdictOf(const std::shared_ptr<const SessionPeer>& peer);
std::function<void(const ControlMessage&)> sendTo(const std::shared_ptr<const SessionPeer>& peer);

// A feature whose handler is made per session from a part of the host all sessions share (an app catalog,
// the Dock), as `Handler(peer, shared)`; the handler names the feature's bits (`Handler::bits`).
template <class Handler, class Shared> class SharedPartFeature final : public SessionFeature {
public:
    explicit SharedPartFeature(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
    Capabilities capabilities() const override { return Handler::bits; }
    std::shared_ptr<SessionFeatureHandler> open(const std::shared_ptr<const SessionPeer>& peer,
                                                std::uint64_t) override {
        return std::make_shared<Handler>(peer, shared_);
    }

private:
    const std::shared_ptr<Shared> shared_;
};

// A feature whose handler is made per session from the same parts (`Handler::make(parts)`), each session's
// verdicts and sends filled in; the handler names the feature's bits (`Handler::bits`).
template <class Handler> class MadePartFeature final : public SessionFeature {
public:
    explicit MadePartFeature(typename Handler::Parts parts) : parts_(std::move(parts)) {}
    Capabilities capabilities() const override { return Handler::bits; }
    std::shared_ptr<SessionFeatureHandler> open(const std::shared_ptr<const SessionPeer>& peer,
                                                std::uint64_t) override {
        auto parts = parts_;
        parts.verdict = verdictOf(peer);
        parts.send = sendTo(peer);
        return Handler::make(std::move(parts));
    }

private:
    const typename Handler::Parts parts_;
};

namespace detail {
template <class Method> struct KindTaken;
template <class Owner, class Result, class Kind> struct KindTaken<Result (Owner::*)(const Kind&) const> {
    using type = Kind;
};
// One handler of one kind, saying it took the message.
template <class Handler> struct Taker {
    Handler handler;
    bool operator()(const typename KindTaken<decltype(&Handler::operator())>::type& message) const {
        handler(message);
        return true;
    }
};
template <class... Handlers> struct Takers : Taker<Handlers>... {
    using Taker<Handlers>::operator()...;
    template <class Kind> bool operator()(const Kind&) const { return false; }
};
} // namespace detail

// As byKind, for handlers that each take one kind (`const Kind&`): true when one of them took the message.
template <class... Handlers> bool takeByKind(const ControlMessage& message, Handlers... handlers) {
    return std::visit(detail::Takers<Handlers...>{{std::move(handlers)}...}, message.payload);
}

} // namespace quorvane::host
