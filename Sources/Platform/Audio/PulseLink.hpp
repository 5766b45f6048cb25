// One connection to the sound server on a threaded main loop of its own. `run` starts one request under the
// loop's lock and waits for the server's answer; the request's callback gets a `Call` (the loop to signal and
// the caller's data). Callbacks run on the loop's thread and must never wait on the loop.
#pragma once

#include <pulse/pulseaudio.h>

#include <functional>

namespace quorvane::platform {

class PulseLink {
public:
    struct Call {
        pa_threaded_mainloop* loop;
        void* data;
    };

    PulseLink() = default;
    PulseLink(const PulseLink&) = delete;
    PulseLink& operator=(const PulseLink&) = delete;
    ~PulseLink() { close(); }

    // Connects as `name` and waits until the server is ready; false when there is no server to reach.
    // `ended`, when given, runs once on the loop's thread when the connection fails after it was ready (the
    // server ended or was killed): it must only hand work on, and a new `connect` needs `close` first.
    bool connect(const char* name, std::function<void()> ended = {});
    // Stops the loop and disconnects; no callback runs after it. Safe to call twice.
    void close();

    // False, with nothing asked, while there is no connection (never made, closed, or its server gone and
    // not back): the sound library aborts the program on a request to a loop that is not there.
    template <class Start> bool run(Start start, void* data) {
        if (!loop_ || !context_) return false;
        Call call{loop_, data};
        pa_threaded_mainloop_lock(loop_);
        if (pa_context_get_state(context_) != PA_CONTEXT_READY) {
            pa_threaded_mainloop_unlock(loop_);
            return false;
        }
        pa_operation* op = start(context_, &call);
        if (!op) {
            pa_threaded_mainloop_unlock(loop_);
            return false;
        }
        while (pa_operation_get_state(op) == PA_OPERATION_RUNNING)
            pa_threaded_mainloop_wait(loop_);
        const bool completed = pa_operation_get_state(op) == PA_OPERATION_DONE;
        pa_operation_unref(op);
        pa_threaded_mainloop_unlock(loop_);
        return completed;
    }

    // Subscribes to the server's events of `mask`; `event` runs on the loop's thread with `self`. Nothing
    // while there is no connection.
    void subscribe(pa_subscription_mask_t mask, pa_context_subscribe_cb_t event, void* self);

    // A success callback for `run` whose data is an int.
    static void done(pa_context*, int success, void* d) {
        auto* call = static_cast<Call*>(d);
        *static_cast<int*>(call->data) = success;
        pa_threaded_mainloop_signal(call->loop, 0);
    }

private:
    static void stateChanged(pa_context* context, void* self);

    pa_threaded_mainloop* loop_ = nullptr;
    pa_context* context_ = nullptr;
    std::function<void()> ended_;
    // Under the loop's lock.
    bool ready_ = false;
};

} // namespace quorvane::platform
