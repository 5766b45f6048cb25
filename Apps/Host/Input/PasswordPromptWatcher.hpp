#pragma once

#include "Platform/Dispatch.hpp"
#include "Platform/Session/FocusReader.hpp"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace quorvane::host {

// Whether a system password prompt is in front with its password field focused. Looks twice a second, but
// only while somebody listens, and tells listeners whenever the answer changes.
class PasswordPromptWatcher : public std::enable_shared_from_this<PasswordPromptWatcher> {
public:
    static constexpr double everySeconds = 0.5;

    // `queue` the host's accessibility queue.
    static std::shared_ptr<PasswordPromptWatcher> make(std::shared_ptr<platform::DispatchQueue> queue,
                                                       std::shared_ptr<platform::FocusReader> reader);

    void listen(const void* key, std::function<void(bool)> onChange);
    void forget(const void* key);
    bool showing() const;
    // A look now, on the caller's thread (for typing).
    bool readNow();

private:
    PasswordPromptWatcher(std::shared_ptr<platform::DispatchQueue> queue,
                          std::shared_ptr<platform::FocusReader> reader);
    void startOrStop();
    void look();
    void say(const std::string& text);

    std::shared_ptr<platform::DispatchQueue> queue_;
    std::shared_ptr<platform::FocusReader> reader_;
    mutable std::mutex mutex_;
    bool showing_ = false;
    std::map<const void*, std::function<void(bool)>> listeners_;
    // On the queue only.
    platform::TimerHandle timer_;
    bool polling_ = false;
    std::optional<std::string> lastSaid_;
};

} // namespace quorvane::host
