// The connection's side of each session it makes: the session's own reports, and the host's replies passed
// to the parts that take them, each only while that session is still the connection's.
#include "Client/Core/Connection.hpp"

#include "Client/Session/Watching.hpp"
#include "QuorvaneKit/Base/PeerText.hpp"
#include "QuorvaneKit/Protocol/AppList.hpp"
#include "QuorvaneKit/Protocol/AppMenuMessages.hpp"
#include "QuorvaneKit/Protocol/Clipboard.hpp"
#include "QuorvaneKit/Protocol/Cursor.hpp"
#include "QuorvaneKit/Protocol/DockMessages.hpp"
#include "QuorvaneKit/Protocol/StreamMessages.hpp"
#include "QuorvaneKit/Protocol/WindowAskMessages.hpp"
#include "QuorvaneKit/Protocol/WindowBarMessages.hpp"

#include <fmt/format.h>

namespace quorvane::client {

// The host's replies to one session of the connection: each acts only while that session is still the
// connection's, and goes to the part that takes it.
class Connection::Replies final : public SessionReplies {
public:
    // What the host did not apply of the asked choices stays up long enough to read.
    static constexpr double choicesNoticeSeconds = 6;

    Replies(std::weak_ptr<Connection> connection, std::weak_ptr<ClientSession> session)
        : connection_(std::move(connection)), session_(std::move(session)) {}

    void helloAnswered(std::optional<bool> allowed) override {
        act([&](Connection& c) {
            c.hostSays_.inputAllowedReported(allowed);
            if (allowed == false) c.log("host cannot act on input: input is not allowed there");
        });
    }
    void choicesNotApplied(const std::string& sentence) override {
        act([&](Connection& c) {
            c.log("session choices: " + sentence);
            c.setup_.notices->showNotice(sentence, choicesNoticeSeconds);
        });
    }
    void received(const DevicePermissions& permissions) override {
        act([&](Connection& c) {
            c.watching_->permissionsReceived(c.pretendedPermissions_.value_or(permissions));
            c.notify();
        });
    }
    void received(const StreamInfo& info) override {
        pass(&HostReplies::streamInfoReceived, info);
        // What the stream is shows in the menus (the colour's check mark) and in the settings.
        act([](Connection& c) { c.notify(); });
    }
    void received(const CursorPosition& position) override {
        pass(&HostReplies::cursorPositionReceived, position);
    }
    void received(const CursorShape& shape) override { pass(&HostReplies::cursorShapeReceived, shape); }
    void received(const HostState& state) override {
        act([&](Connection& c) {
            if (state.locked) c.hostSays_.lockReported(*state.locked);
            c.hostSays_.adminWindowReported(state.adminWindowBlocks.value_or(false));
            c.hostSays_.textFocusReported(state.textFocused, state.secureText.value_or(false));
        });
    }
    void received(const PointerHeld& held) override {
        act([&](Connection& c) {
            c.hostSays_.pointerHeldReported(held.held);
            c.replies_.tell([&](HostReplies& r) { r.pointerHeld(held.held); });
        });
    }
    void received(const ClipboardContent& content) override {
        act([&](Connection& c) {
            if (auto follower = c.follower_.lock()) follower->clipboardReceived(content);
        });
    }
    void received(const AppListReply& reply) override { pass(&HostReplies::appListReceived, reply); }
    void received(const DockList& list) override { pass(&HostReplies::dockListReceived, list); }
    void received(const WindowAnswer& a) override {
        act([&](Connection& c) {
            std::string line =
                fmt::format("window ask {}: the host {}", a.seq, a.found ? "found a window" : "found none");
            if (a.state) line += ", " + cutPeerText(*a.state, 32);
            c.log(line);
        });
    }
    void received(const WindowList& list) override { pass(&HostReplies::windowListReceived, list); }
    void received(const WindowThumb& thumb) override { pass(&HostReplies::windowThumbReceived, thumb); }
    void received(const MenuItems& items) override { pass(&HostReplies::menuItemsReceived, items); }
    void received(const Rumble& rumble) override { pass(&HostReplies::rumble, rumble); }

    // Runs `work` with the connection while the session is still its own.
    template <class Work> void act(const Work& work) const {
        const auto connection = connection_.lock();
        const auto session = session_.lock();
        if (connection && session && connection->session_ == session) work(*connection);
    }

private:
    // To every part that subscribed.
    template <class Reply> void pass(void (HostReplies::*heard)(const Reply&), const Reply& reply) const {
        act([&](Connection& c) { c.replies_.tell([&](HostReplies& r) { (r.*heard)(reply); }); });
    }

    const std::weak_ptr<Connection> connection_;
    const std::weak_ptr<ClientSession> session_;
};

void Connection::wire(const std::shared_ptr<ClientSession>& session) {
    auto replies = std::make_shared<Replies>(weak_from_this(), session);
    ClientSession::Callbacks c = session->callbacks();
    c.onPhase = [replies, weak = std::weak_ptr(session)](const Phase& phase) {
        replies->act([&](Connection& self) { self.phaseChanged(weak.lock(), phase); });
    };
    c.onStats = [replies](const ClientStats& stats) {
        replies->act([&](Connection& self) {
            self.stats_ = stats;
            self.statsChanged_.notify();
        });
    };
    c.onDecoderBehind = [replies](double waitedMs, double decodeMs) {
        replies->act([&](Connection& self) {
            self.replies_.tell([&](HostReplies& r) { r.decoderBehind(waitedMs, decodeMs); });
        });
    };
    c.onFirstPicture = [replies] {
        replies->act([](Connection& self) {
            if (self.hasPicture_) return;
            self.hasPicture_ = true;
            // The moment a person sees the host: what `make run`'s time to a picture is measured by.
            self.log("first picture: on the screen");
            self.notify();
        });
    };
    session->setCallbacks(std::move(c));
    session->setReplies(std::move(replies));
}

void Connection::pretendPermissions(DevicePermissions permissions) {
    pretendedPermissions_ = permissions;
    watching_->permissionsReceived(permissions);
    notify();
}

} // namespace quorvane::client
