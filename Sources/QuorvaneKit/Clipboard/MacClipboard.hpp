#pragma once

// The one object through which a program touches the system clipboard during a session: notices changes,
// reads what changed off its own state queue under the clipboard read rules, reports it, answers asks for
// the current clipboard, and writes what the peer sent without reporting that write back as a change.

#include "Platform/Dispatch.hpp"
#include "Platform/Pasteboard.hpp"
#include "QuorvaneKit/Base/NewestWaiting.hpp"
#include "QuorvaneKit/Clipboard/OneReadAtATime.hpp"
#include "QuorvaneKit/Protocol/Clipboard.hpp"

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

namespace quorvane {

class MacClipboard : public std::enable_shared_from_this<MacClipboard> {
public:
    // When true, items a password manager marked are not shared. Set at start-up from the "holdBackSecrets"
    // default and whenever the user changes it; read at each read.
    static std::atomic<bool> holdBackSecrets;

    struct Queues {
        std::shared_ptr<platform::DispatchQueue> state; // where changes are noticed and answered
        std::shared_ptr<platform::DispatchQueue>
            reader; // where the clipboard is read (which may wait on its owner)
    };

    static std::shared_ptr<MacClipboard> make(std::shared_ptr<platform::Pasteboard> pasteboard,
                                              bool readsRich, Queues queues);

    // Install both before start(); they are called on the state queue.
    void setOnChange(std::function<void(const ClipboardContent&)> onChange);
    void setOnNote(std::function<void(const std::string&)> onNote);

    void start();
    void stop();
    // The current clipboard, or none when nothing may be shared; called back on the state queue.
    void current(std::function<void(std::optional<ClipboardContent>)> completion);
    // Writes the peer's content; the write is not reported as a local change. Failure is silent. The newest
    // wins: while a write waits on the clipboard's owner, only the last content given waits behind it.
    void apply(ClipboardContent content);

    // One synchronous read under the rules: the content and a note saying what was left out or why nothing
    // is shared.
    static std::pair<std::optional<ClipboardContent>, std::optional<std::string>>
    readNow(bool rich, platform::Pasteboard& pasteboard);
    // True when something was written. Pictures are checked by signature and size and written as they came;
    // links from the peer are kept only for http, https and mailto.
    // The content's bytes are handed on, not copied (a clipboard may be 3 MiB).
    static bool write(ClipboardContent content, platform::Pasteboard& pasteboard);

    const std::shared_ptr<platform::DispatchQueue>& queue() const { return queue_; }

private:
    MacClipboard(std::shared_ptr<platform::Pasteboard> pasteboard, bool readsRich, Queues queues);
    void poll();
    void read(bool again, std::function<void(std::optional<ClipboardContent>)> done);
    OneReadAtATime<ClipboardContent>& reads();
    void note(const std::string& text);

    std::shared_ptr<platform::Pasteboard> pasteboard_;
    std::shared_ptr<platform::DispatchQueue> queue_;
    std::shared_ptr<platform::DispatchQueue> reader_;
    std::mutex callbacksLock_;
    std::function<void(const ClipboardContent&)> onChange_;
    std::function<void(const std::string&)> onNote_;
    // Touched only on the state queue.
    bool started_ = false;
    std::int64_t lastCount_ = 0;
    std::unique_ptr<OneReadAtATime<ClipboardContent>> reads_;
    NewestWaiting<ClipboardContent> toWrite_;
    bool readsRich_;
};

} // namespace quorvane
