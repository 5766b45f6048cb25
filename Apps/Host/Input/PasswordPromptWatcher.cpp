/*
 * Polls a focus reader for a focused password prompt and passes changes on to listeners. listen()
 * and forget() edit the listener map under the mutex, then queue startOrStop(), which starts the
 * timer for the first listener and cancels it after the last. Each look() stores its answer for
 * showing() before calling anyone. readNow() asks the reader directly and leaves this state
 * untouched.
 */
#include "Host/Input/PasswordPromptWatcher.hpp"

#include "QuorvaneKit/Base/FileLog.hpp"

#include <vector>

namespace quorvane::host {

namespace {
constexpr const char* quiet = "no password prompt has focus";
}

std::shared_ptr<PasswordPromptWatcher>
PasswordPromptWatcher::make(std::shared_ptr<platform::DispatchQueue> queue,
                            std::shared_ptr<platform::FocusReader> reader) {
    // A null reader is replaced here, so the other methods use reader_ unchecked.
    if (!reader) reader = std::make_shared<platform::NoFocusReader>();
    return std::shared_ptr<PasswordPromptWatcher>(
        new PasswordPromptWatcher(std::move(queue), std::move(reader)));
}

PasswordPromptWatcher::PasswordPromptWatcher(std::shared_ptr<platform::DispatchQueue> queue,
                                             std::shared_ptr<platform::FocusReader> reader)
    : queue_(std::move(queue)), reader_(std::move(reader)) {}

void PasswordPromptWatcher::listen(const void* key, std::function<void(bool)> onChange) {
    {
        std::lock_guard guard(mutex_);
        // The same key replaces its earlier callback. Only changes are reported, so a newcomer
        // learns the present answer from showing().
        listeners_[key] = std::move(onChange);
    }
    asyncWeak(*queue_, weak_from_this(), [](PasswordPromptWatcher& self) { self.startOrStop(); });
}

void PasswordPromptWatcher::forget(const void* key) {
    {
        std::lock_guard guard(mutex_);
        listeners_.erase(key);
    }
    asyncWeak(*queue_, weak_from_this(), [](PasswordPromptWatcher& self) { self.startOrStop(); });
}

bool PasswordPromptWatcher::showing() const {
    std::lock_guard guard(mutex_);
    return showing_;
}

bool PasswordPromptWatcher::readNow() {
    if (!reader_->secureInput()) return false;
    for (const auto& prompt : reader_->prompts())
        if (prompt.hasFocus) return true;
    return false;
}

void PasswordPromptWatcher::startOrStop() {
    bool any = false;
    {
        std::lock_guard guard(mutex_);
        any = !listeners_.empty();
    }
    if (any && !polling_) {
        polling_ = true;
        std::weak_ptr<PasswordPromptWatcher> weak = weak_from_this();
        auto tick = [weak] {
            if (auto self = weak.lock()) self->look();
        };
        queue_->async(tick);
        timer_ = queue_->repeating(platform::seconds(everySeconds), tick);
    } else if (!any && polling_) {
        polling_ = false;
        timer_.cancel();
        lastSaid_.reset();
        std::lock_guard guard(mutex_);
        // Reset so that after a later start, a prompt still in focus counts as a change and is
        // reported.
        showing_ = false;
    }
}

void PasswordPromptWatcher::look() {
    // A tick queued before the stop may still run, and must not set showing_ again.
    if (!polling_) return;
    std::string text = quiet;
    bool found = false;
    if (reader_->secureInput()) {
        const auto seen = reader_->prompts();
        for (const auto& prompt : seen)
            if (prompt.hasFocus) found = true;
        if (found)
            text = "one of the system's password prompts has its password field in focus";
        else if (!seen.empty())
            text = seen.front().name +
                   " is in front, but its password field does not have focus (focus: " + seen.front().focus +
                   ")";
    }
    say(text);
    // Callbacks are copied under the lock and called after its release, so they may call listen(),
    // forget() or showing() without deadlock. One forgotten in between can still get this call.
    std::vector<std::function<void(bool)>> calls;
    bool changed = false;
    {
        std::lock_guard guard(mutex_);
        changed = showing_ != found;
        showing_ = found;
        for (const auto& [key, call] : listeners_)
            calls.push_back(call);
    }
    if (changed)
        for (const auto& call : calls)
            call(found);
}

void PasswordPromptWatcher::say(const std::string& text) {
    if (lastSaid_ == text) return;
    // A quiet first look is remembered but not logged.
    if (!lastSaid_ && text == quiet) {
        lastSaid_ = text;
        return;
    }
    qlog("password prompt: " + text);
    lastSaid_ = text;
}

} // namespace quorvane::host
