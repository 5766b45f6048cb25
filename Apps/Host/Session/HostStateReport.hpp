#pragma once

// What a device is told of this machine (`HostState`): the lock, the text field in focus with its caret,
// whether that field takes a password, and a password prompt on screen. Sent whenever something may have
// changed, also when nothing did: the device counts on hearing it.
//
// Queue: the session's. The text-focus watcher, the screen lock and the password-prompt watcher report on
// queues of their own and hop here (changed() may be called from any queue); the watcher is told of clicks
// by the input gate on the control queue through its own thread-safe checkSoon().

#include "Host/Server/SessionPeer.hpp"
#include "Host/Session/SessionEnvironment.hpp"
#include "Platform/Dispatch.hpp"
#include "Platform/ScreenCapture.hpp"
#include "QuorvaneKit/Desktop/WindowPick.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

namespace quorvane::host {

class LockWatcher;
class PasswordPromptWatcher;
class SessionInjector;
class TextFocusWatcher;

class HostStateReport : public std::enable_shared_from_this<HostStateReport> {
public:
    struct Parts {
        std::shared_ptr<const SessionPeer> peer;
        std::shared_ptr<platform::DispatchQueue> queue;
        // Absent: text focus is not watched.
        std::shared_ptr<TextFocusWatcher> textFocus;
        std::shared_ptr<SessionInjector> injector;
        std::shared_ptr<LockWatcher> lock;
        std::shared_ptr<PasswordPromptWatcher> prompt;
        // Where the displays' areas in the screen's coordinates are read.
        std::shared_ptr<SessionEnvironment> environment;
    };

    static std::shared_ptr<HostStateReport> make(Parts parts);
    HostStateReport(const HostStateReport&) = delete;
    HostStateReport& operator=(const HostStateReport&) = delete;

    // At the session's start: the prompt watcher's changes are reported too.
    void listenToPrompt();
    // The stream began on `shown` (a second display's own): the watcher starts, the first state goes out.
    void streamBegan(std::optional<std::uint32_t> shown);
    // The session ended: nothing more is sent and the watchers let go.
    void stop();

    // From any queue: the lock or the prompt may have changed.
    void changed();
    void send(bool tapped = false);

private:
    explicit HostStateReport(Parts parts);
    void focusChanged(bool focused, std::optional<ScreenPoint> spot, bool tapped, bool secure);
    std::uint64_t now() const;

    const std::shared_ptr<const SessionPeer> peer_;
    const std::shared_ptr<platform::DispatchQueue> queue_;
    const std::shared_ptr<TextFocusWatcher> textFocus_;
    const std::shared_ptr<SessionInjector> injector_;
    const std::shared_ptr<LockWatcher> lock_;
    const std::shared_ptr<PasswordPromptWatcher> prompt_;
    const std::shared_ptr<SessionEnvironment> environment_;

    // On the queue: the focus as the watcher last reported it, and the lock as last sent.
    bool stopped_ = false;
    bool watching_ = false;
    std::optional<std::uint32_t> shown_;
    bool textFocused_ = false;
    std::optional<ScreenPoint> textSpot_;
    bool textSecure_ = false;
    bool reportedLocked_ = false;
    std::optional<std::uint64_t> unlockedAt_;
};

} // namespace quorvane::host
