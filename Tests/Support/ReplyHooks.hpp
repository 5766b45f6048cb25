/*
 * Turns each reply a client session delivers into a call of the std::function field kept for that
 * kind. The overload of received is picked by the message's type, and every override goes through
 * call, which runs the hook at once on the calling thread. There is no lock or queue, so hooks
 * should be set before replies can arrive from another thread.
 */
#pragma once

#include "QuorvaneKit/Protocol/ControlMessage.hpp"
#include "QuorvaneKit/Session/SessionReplies.hpp"

#include <functional>
#include <optional>

namespace quorvane::testing {

// A client session's replies as hooks a test sets for the kinds it listens to; the rest are dropped.
struct ReplyHooks final : SessionReplies {
    // Gets the optional as it came: an empty one still runs the hook, so a test can tell no answer
    // from false.
    std::function<void(std::optional<bool>)> onInputAllowed;
    std::function<void(const DevicePermissions&)> onPermissions;
    std::function<void(const StreamInfo&)> onStreamInfo;
    std::function<void(const CursorPosition&)> onCursorPosition;
    std::function<void(const CursorShape&)> onCursorShape;
    std::function<void(const HostState&)> onHostState;
    std::function<void(bool)> onPointerHeld;
    std::function<void(const ClipboardContent&)> onClipboard;
    std::function<void(const AppListReply&)> onAppList;
    std::function<void(const DockList&)> onDockList;
    std::function<void(const WindowAnswer&)> onWindowAnswer;
    std::function<void(const WindowList&)> onWindowList;
    std::function<void(const WindowThumb&)> onWindowThumb;
    std::function<void(const MenuItems&)> onMenuItems;
    std::function<void(const Rumble&)> onRumble;
    std::function<void(const std::string&)> onChoicesNotApplied;

    void helloAnswered(std::optional<bool> allowed) override { call(onInputAllowed, allowed); }
    void choicesNotApplied(const std::string& sentence) override { call(onChoicesNotApplied, sentence); }
    void received(const DevicePermissions& m) override { call(onPermissions, m); }
    void received(const StreamInfo& m) override { call(onStreamInfo, m); }
    void received(const CursorPosition& m) override { call(onCursorPosition, m); }
    void received(const CursorShape& m) override { call(onCursorShape, m); }
    void received(const HostState& m) override { call(onHostState, m); }
    // Passes the bare flag, the one message unwrapped here, so a hook takes true or false without
    // naming PointerHeld.
    void received(const PointerHeld& m) override { call(onPointerHeld, m.held); }
    void received(const ClipboardContent& m) override { call(onClipboard, m); }
    void received(const AppListReply& m) override { call(onAppList, m); }
    void received(const DockList& m) override { call(onDockList, m); }
    void received(const WindowAnswer& m) override { call(onWindowAnswer, m); }
    void received(const WindowList& m) override { call(onWindowList, m); }
    void received(const WindowThumb& m) override { call(onWindowThumb, m); }
    void received(const MenuItems& m) override { call(onMenuItems, m); }
    void received(const Rumble& m) override { call(onRumble, m); }

private:
    // Hands on a reference, not a copy; a hook that keeps a message beyond its call must copy it.
    template <class F, class M> static void call(const F& hook, const M& message) {
        // Calling an empty std::function throws std::bad_function_call, so without this check an
        // unset hook would throw into the session.
        if (hook) hook(message);
    }
};

} // namespace quorvane::testing
