// The client session's control messages: what the host says, and the owner's requests to it.

#include "QuorvaneKit/Session/ClientSessionEngine.hpp"

#include <fmt/format.h>

#include <cmath>

namespace quorvane {

namespace {

// A focus fraction as a whole percentage, the fraction part dropped.
std::string percent(double fraction) {
    const double value = std::trunc(fraction * 100);
    return std::isfinite(value) ? fmt::format("{:.0f}", value) : fmt::format("{}", value);
}

} // namespace

// Received

void ClientSession::Engine::received(const ControlMessage& message) {
    QUORVANE_DCHECK_ON(q_);
    if (ended_) return;
    lastHeardMicros_ = now();
    // Every kind the owner's replies name is handed on (the last handler; its constraint is a
    // requires-clause, the form in which clang 14 also prefers it to the dispatch's fallback); anything else
    // (messages meant for a host, files, terminal, unknown codes) only counts as heard.
    byKind(
        message, [this](const HelloAck& ack) { acknowledged(ack); },
        [this](const Reject& reject) { finish(reject.userText(hostName_), EndKind::refused); },
        [this](const Bye& bye) {
            byeHostQuit_ = bye.reason == Bye::hostQuit;
            finish(bye.userText(hostName_), bye.leavesSessionLost() ? EndKind::lost : EndKind::hostEnded);
        },
        [this](const Pong& pong) { pongArrived(pong); },
        [this](const StreamInfo& info) {
            stream_ = info;
            handOn(info, [](Engine& self, const StreamInfo& m) { self.streamInfo_ = m; });
        },
        [this](const CursorPosition& position) {
            handOn(position, [](Engine& self, const CursorPosition& m) { self.cursorPosition_ = m; });
        },
        [this](const CursorShape& shape) {
            handOn(shape,
                   [](Engine& self, const CursorShape& m) { self.cursorShapes_.insert_or_assign(m.id, m); });
        },
        [this](const HostState& state) { handOn(state, &Engine::hostStateArrived); },
        [this]<class Kind>(const Kind& reply) requires HandedOn<Kind> { handOn(reply); });
}

void ClientSession::Engine::pongArrived(const Pong& pong) {
    const auto ping = pings_.find(pong.seq);
    if (ping == pings_.end()) return;
    const std::uint64_t sent = ping->second;
    pings_.erase(ping);
    clock_.add(sent, pong.hostMicros, now());
}

// On the callback queue: the text spot as the public state keeps it.
void ClientSession::Engine::hostStateArrived(const HostState& state) {
    std::optional<Point> spot;
    if (state.focusX && state.focusY) spot = Point{*state.focusX, *state.focusY};
    if (!textSpot_ && spot)
        log("the host says where the text in focus is: " + percent(spot->first) + "% across, " +
            percent(spot->second) + "% down");
    else if (textSpot_ && !spot)
        log("the host no longer says where the text in focus is");
    textSpot_ = spot;
}

// Sending

void ClientSession::Engine::post(const ControlMessage& message) {
    if (auto out = gate_.filter(message)) {
        if (channel_ && !channel_->isClosed()) channel_->send(*out);
    } else if (WatchOnly::worthSaying(message)) {
        tell(&Callbacks::onHeldBack, message);
    }
}

void ClientSession::Engine::send(ControlMessage message) {
    onQueue([message = std::move(message)](Engine& self) {
        if (const auto* options = message.as<ClientOptions>(); options && options->audio) {
            self.audioWanted_ = *options->audio;
            self.applyAudio();
        }
        if (self.ended_ || self.token_ == 0) return;
        if (const auto* viewport = message.as<Viewport>()) {
            self.resizeAskedMicros_ = self.now();
            self.resizeAskedFor_ = {viewport->width, viewport->height};
        } else if (const auto* action = message.as<SystemActionRequest>()) {
            // Decided here, from the capabilities the acknowledgement gave the session queue: the owner's
            // copy is written on the callback queue and may not be settled yet.
            const auto known = action->known();
            if (known && !self.sessionCapabilities_.contains(Capabilities::systemActions)) {
                for (const auto& event : fallbackEvents(*known))
                    self.post(event);
                return;
            }
        }
        self.post(message);
    });
}

void ClientSession::Engine::setWatchOnly(bool on) {
    store(watchOnlyShown_, on);
    onQueue([on](Engine& self) { self.gate_.on = on; });
}

void ClientSession::Engine::setVolume(double volume) {
    store(volume_, volume);
    onQueue([volume](Engine& self) {
        self.playVolume_ = volume;
        if (self.audio_) self.audio_->setVolume(volume);
    });
}

void ClientSession::Engine::setDropPercent(double percent) {
    store(dropPercent_, percent);
    onQueue([percent](Engine& self) { self.loss_.percent = percent; });
}

void ClientSession::Engine::applyAudio() {
    if (audioWanted_ && sessionCapabilities_.contains(Capabilities::audio) && !ended_) {
        if (audio_ || !makeSound_) return;
        auto player = makeSound_();
        if (!player) return;
        player->setVolume(playVolume_);
        audio_ = player;
        player->start();
        return;
    }
    if (auto player = std::exchange(audio_, nullptr)) player->stop();
}

} // namespace quorvane
