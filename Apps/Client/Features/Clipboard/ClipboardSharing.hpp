#pragma once

#include "Client/Core/Observers.hpp"
#include "Client/Core/SessionFollower.hpp"
#include "Platform/Dispatch.hpp"
#include "QuorvaneKit/Clipboard/ClipboardEcho.hpp"
#include "QuorvaneKit/Protocol/Permissions.hpp"

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorvane {
class MacClipboard;
}

namespace quorvane::platform {
class Pasteboard;
}

namespace quorvane::client {

class Connection;
class Notices;
class Settings;

// The clipboard shared with the host during a session, both ways, and text typed on the host as keystrokes.
// It follows the connection's session: a watcher of this computer's clipboard runs while a session that
// shares the clipboard is connected. Main queue only.
class ClipboardSharing : public SessionFollower, public std::enable_shared_from_this<ClipboardSharing> {
public:
    static constexpr double clipboardAnswerWindow = 10;
    static constexpr std::size_t typingLimit = 20'000;
    static constexpr std::size_t typingConfirmAbove = 1'000;
    static constexpr std::size_t typingPiece = 40;
    static constexpr double typingPace = 0.03;

    struct Setup {
        std::shared_ptr<platform::DispatchQueue> main;
        std::shared_ptr<Connection> connection;
        std::shared_ptr<Settings> settings;
        std::shared_ptr<Notices> notices;
        // This computer's clipboard, asked for at the first session that shares it; none, or none given: the
        // clipboard is not shared.
        std::function<std::shared_ptr<platform::Pasteboard>()> pasteboard;
        // The watcher's queues: its state, and its reads of the clipboard.
        std::shared_ptr<platform::DispatchQueue> watchQueue;
        std::shared_ptr<platform::DispatchQueue> readQueue;
        std::function<void(std::string_view)> log;
    };
    // Follows the connection's session from the start.
    static std::shared_ptr<ClipboardSharing> make(Setup setup);

    [[nodiscard]] Observers::Subscription observe(std::function<void()> observer) {
        return changed_.subscribe(std::move(observer));
    }

    bool hostSharesClipboard() const;
    // This computer's clipboard (asked for once); null where the display has none.
    std::shared_ptr<platform::Pasteboard> pasteboard();
    // The user's own requests: this clipboard to the host, the host's here, and this clipboard's text typed
    // on the host.
    void sendClipboardNow();
    void getHostClipboard();
    void typeClipboard();
    void typeOnHost(const std::optional<std::string>& text);
    // Types what was confirmed (or needs no confirming).
    void startTyping(const std::string& text);
    void stopTyping() override;
    void endTyping();
    std::optional<std::size_t> typingLeft() const { return typingLeft_; }
    const std::optional<std::string>& typingToConfirm() const { return typingToConfirm_; }
    // The user answered the typing question (either way): the text no longer waits.
    void dropTypingQuestion();

    void sessionConnected() override;
    void sessionStopped() override;
    void clipboardReceived(const ClipboardContent& content) override;
    bool typing() const override { return typingLeft_.has_value(); }

private:
    explicit ClipboardSharing(Setup setup);
    void log(std::string_view line) const { setup_.log(line); }
    void notice(const std::string& text);
    std::string hostWord() const;
    void localClipboardChanged(const ClipboardContent& content);
    void sendOnRequest(const std::optional<ClipboardContent>& content);
    void clipboardRefused(DevicePermissions::Kind kind);
    void notSharedNotice();
    void stopWatching();
    void typeNextPiece();

    Setup setup_;
    Observers changed_;
    ClipboardEcho echo_;
    std::shared_ptr<platform::Pasteboard> pasteboard_;
    bool pasteboardAsked_ = false;
    std::optional<double> askedForClipboardAt_;
    std::shared_ptr<MacClipboard> watcher_;
    // Pieces still to type, each with its count of characters.
    std::vector<std::pair<std::string, std::size_t>> typingQueue_;
    std::optional<std::size_t> typingLeft_;
    std::optional<std::string> typingToConfirm_;
    platform::TimerHandle typingWork_;
};

} // namespace quorvane::client
