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
    std::visit(
        [this](const auto& m) {
            using M = std::decay_t<decltype(m)>;
            if constexpr (std::is_same_v<M, HelloAck>) {
                acknowledged(m);
            } else if constexpr (std::is_same_v<M, Reject>) {
                finish(m.userText(hostName_), EndKind::refused);
            } else if constexpr (std::is_same_v<M, Pong>) {
                const auto ping = pings_.find(m.seq);
                if (ping == pings_.end()) return;
                const std::uint64_t sent = ping->second;
                pings_.erase(ping);
                clock_.add(sent, m.hostMicros, now());
            } else if constexpr (std::is_same_v<M, Bye>) {
                finish(m.userText(hostName_), m.leavesSessionLost() ? EndKind::lost : EndKind::hostEnded);
            } else if constexpr (std::is_same_v<M, StreamInfo>) {
                stream_ = m;
                report([m](Engine& self) {
                    self.streamInfo_ = m;
                    return calling(self.callbacks_.onStreamInfo, m);
                });
            } else if constexpr (std::is_same_v<M, CursorPosition>) {
                report([m](Engine& self) {
                    self.cursorPosition_ = m;
                    return calling(self.callbacks_.onCursorPosition, m);
                });
            } else if constexpr (std::is_same_v<M, CursorShape>) {
                report([m](Engine& self) {
                    self.cursorShapes_.insert_or_assign(m.id, m);
                    return calling(self.callbacks_.onCursorShape, m);
                });
            } else if constexpr (std::is_same_v<M, HostState>) {
                hostStateArrived(m);
            } else if constexpr (std::is_same_v<M, ClipboardContent>) {
                tell(&Callbacks::onClipboard, m);
            } else if constexpr (std::is_same_v<M, DockList>) {
                tell(&Callbacks::onDockList, m);
            } else if constexpr (std::is_same_v<M, AppListReply>) {
                tell(&Callbacks::onAppList, m);
            } else if constexpr (std::is_same_v<M, WindowAnswer>) {
                tell(&Callbacks::onWindowAnswer, m);
            } else if constexpr (std::is_same_v<M, DevicePermissions>) {
                tell(&Callbacks::onPermissions, m);
            } else if constexpr (std::is_same_v<M, WindowList>) {
                tell(&Callbacks::onWindowList, m);
            } else if constexpr (std::is_same_v<M, WindowThumb>) {
                tell(&Callbacks::onWindowThumb, m);
            } else if constexpr (std::is_same_v<M, MenuItems>) {
                tell(&Callbacks::onMenuItems, m);
            } else if constexpr (std::is_same_v<M, Rumble>) {
                tell(&Callbacks::onRumble, m);
            } else if constexpr (std::is_same_v<M, PointerHeld>) {
                tell(&Callbacks::onPointerHeld, m.held);
            }
            // Anything else (messages meant for a host, files, terminal, unknown codes) only counted as
            // heard.
        },
        message.payload);
}

void ClientSession::Engine::hostStateArrived(const HostState& state) {
    report([state](Engine& self) {
        std::optional<Point> spot;
        if (state.focusX && state.focusY) spot = Point{*state.focusX, *state.focusY};
        if (!self.textSpot_ && spot)
            self.log("the host says where the text in focus is: " + percent(spot->first) + "% across, " +
                     percent(spot->second) + "% down");
        else if (self.textSpot_ && !spot)
            self.log("the host no longer says where the text in focus is");
        self.textSpot_ = spot;

        const auto& c = self.callbacks_;
        return inOrder(
            {calling(c.onTextSpot, spot),
             state.locked ? calling(c.onLocked, *state.locked) : std::function<void()>(),
             calling(c.onPasswordPrompt, state.passwordPrompt.value_or(false)),
             calling(c.onAdminWindowBlocks, state.adminWindowBlocks.value_or(false)),
             calling(c.onTextFocus, TextFocusTap::Report{state.textFocused, state.tapped.value_or(false),
                                                         state.secureText.value_or(false)})});
    });
}

// Sending

void ClientSession::Engine::post(const ControlMessage& message) {
    if (auto out = gate_.filter(message)) {
        if (channel_ && !channel_->isClosed()) channel_->send(*out);
    } else if (WatchOnly::worthSaying(message)) {
        tell(&Callbacks::onHeldBack, message);
    }
}

void ClientSession::Engine::request(ControlMessage message) {
    onQueue([message = std::move(message)](Engine& self) {
        if (self.ended_ || self.token_ == 0) return;
        self.post(message);
    });
}

void ClientSession::Engine::send(const HostAction& action) {
    request(action);
}
void ClientSession::Engine::send(const DockRequest& dockRequest) {
    request(dockRequest);
}
void ClientSession::Engine::send(const DockAction& action) {
    request(action);
}
void ClientSession::Engine::send(const AppListRequest& listRequest) {
    request(listRequest);
}
void ClientSession::Engine::send(const AppOpen& open) {
    request(open);
}
void ClientSession::Engine::send(const WindowAsk& ask) {
    request(ask);
}
void ClientSession::Engine::send(const MenuAsk& ask) {
    request(ask);
}
void ClientSession::Engine::send(const MenuPress& press) {
    request(press);
}
void ClientSession::Engine::send(const WindowWatch& watch) {
    request(watch);
}
void ClientSession::Engine::send(const WindowAction& action) {
    request(action);
}
void ClientSession::Engine::send(const InputEvent& event) {
    request(event);
}
void ClientSession::Engine::sendClipboard(const ClipboardContent& content) {
    request(content);
}

void ClientSession::Engine::send(SystemAction action) {
    // Decided on the session queue, from the capabilities the acknowledgement gave it: the owner's copy is
    // written on the callback queue and may not be settled yet.
    onQueue([action](Engine& self) {
        if (self.ended_ || self.token_ == 0) return;
        if (self.sessionCapabilities_.contains(Capabilities::systemActions)) {
            self.post(SystemActionRequest(action));
            return;
        }
        for (const auto& event : fallbackEvents(action))
            self.post(event);
    });
}

void ClientSession::Engine::sendViewport(const Viewport& viewport) {
    onQueue([viewport](Engine& self) {
        if (self.ended_ || self.token_ == 0) return;
        self.resizeAskedMicros_ = self.now();
        self.resizeAskedFor_ = {viewport.width, viewport.height};
        self.post(viewport);
    });
}

void ClientSession::Engine::sendOptions(const ClientOptions& options) {
    onQueue([options](Engine& self) {
        if (options.audio) {
            self.audioWanted_ = *options.audio;
            self.applyAudio();
        }
        if (self.ended_ || self.token_ == 0) return;
        self.post(options);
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
