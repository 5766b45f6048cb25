/*
 * Opens a connection to the sound server, follows its state and tears it down, while the loop's
 * thread drives the context. Connecting sleeps on the loop until the state callback signals a
 * change; once the link is ready, the same callback turns a lost connection into a single call of
 * `ended_`. Once the thread runs, the context is touched under the loop's lock, except in close,
 * which stops the thread first.
 */
#include "Platform/Audio/PulseLink.hpp"

#include "Platform/X11/XConnect.hpp"

#include <mutex>

namespace quorvane::platform {

void PulseLink::stateChanged(pa_context* context, void* raw) {
    auto* self = static_cast<PulseLink*>(raw);
    pa_threaded_mainloop_signal(self->loop_, 0);
    // ready_ is set only at the end of connect, so a failure before that is told by connect's
    // result and not by `ended_`.
    if (PA_CONTEXT_IS_GOOD(pa_context_get_state(context)) || !self->ready_) return;
    self->ready_ = false;
    if (self->ended_) self->ended_();
}

bool PulseLink::connect(const char* name, std::function<void()> ended) {
    ended_ = std::move(ended);
    ready_ = false;
    loop_ = pa_threaded_mainloop_new();
    if (!loop_) return false;
    {
        // The sound library reads its settings from the X display too: an X connection, opened under the
        // program's one lock.
        std::lock_guard held(x11::connectLock());
        context_ = pa_context_new(pa_threaded_mainloop_get_api(loop_), name);
    }
    if (!context_) return false;
    pa_context_set_state_callback(context_, &PulseLink::stateChanged, this);
    if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) return false;
    // Locked before the thread starts, so no state change can slip in between reading the state
    // and waiting for the next one.
    pa_threaded_mainloop_lock(loop_);
    if (pa_threaded_mainloop_start(loop_) < 0) {
        pa_threaded_mainloop_unlock(loop_);
        return false;
    }
    for (;;) {
        const auto state = pa_context_get_state(context_);
        if (state == PA_CONTEXT_READY) break;
        if (!PA_CONTEXT_IS_GOOD(state)) {
            pa_threaded_mainloop_unlock(loop_);
            return false;
        }
        pa_threaded_mainloop_wait(loop_);
    }
    ready_ = true;
    pa_threaded_mainloop_unlock(loop_);
    return true;
}

void PulseLink::close() {
    // Stopping joins the loop's thread, so close must be called neither with the lock held nor
    // from a callback.
    if (loop_) pa_threaded_mainloop_stop(loop_);
    ready_ = false;
    if (context_) {
        pa_context_set_subscribe_callback(context_, nullptr, nullptr);
        pa_context_set_state_callback(context_, nullptr, nullptr);
        pa_context_disconnect(context_);
        pa_context_unref(context_);
        context_ = nullptr;
    }
    if (loop_) pa_threaded_mainloop_free(loop_);
    loop_ = nullptr;
}

void PulseLink::subscribe(pa_subscription_mask_t mask, pa_context_subscribe_cb_t event, void* self) {
    if (!loop_ || !context_) return;
    pa_threaded_mainloop_lock(loop_);
    pa_context_set_subscribe_callback(context_, event, self);
    if (auto* op = pa_context_subscribe(context_, mask, nullptr, nullptr)) pa_operation_unref(op);
    pa_threaded_mainloop_unlock(loop_);
}

} // namespace quorvane::platform
