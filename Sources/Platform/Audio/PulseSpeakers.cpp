// Outputs are PulseAudio sinks, reached through a threaded main loop. Each call waits for the server's answer
// under the loop's lock; change events are handed to a queue of our own, since the loop's thread must never
// wait on the loop.

#include "Platform/Audio/Speakers.hpp"
#include "Platform/Dispatch.hpp"
#include "Platform/Log.hpp"

#include <pulse/pulseaudio.h>

#include <algorithm>
#include <cmath>

namespace quorvane::platform {

namespace {

class PulseSpeakers final : public Speakers {
public:
    PulseSpeakers() = default;
    ~PulseSpeakers() override {
        if (loop_) pa_threaded_mainloop_stop(loop_);
        if (context_) {
            pa_context_disconnect(context_);
            pa_context_unref(context_);
        }
        if (loop_) pa_threaded_mainloop_free(loop_);
        if (events_) events_->close();
    }

    bool connect() {
        loop_ = pa_threaded_mainloop_new();
        if (!loop_) return false;
        context_ = pa_context_new(pa_threaded_mainloop_get_api(loop_), "Quorvane Host speakers");
        if (!context_) return false;
        pa_context_set_state_callback(
            context_,
            [](pa_context*, void* loop) {
                pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(loop), 0);
            },
            loop_);
        if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) return false;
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
        pa_threaded_mainloop_unlock(loop_);
        return true;
    }

    std::optional<Output> defaultOutput() override {
        std::string sink;
        if (!run([&](pa_context* c, void* d) { return pa_context_get_server_info(c, serverInfo, d); },
                 &sink) ||
            sink.empty())
            return std::nullopt;
        const auto info = sinkInfo(sink);
        if (!info) return std::nullopt;
        return Output{sink, info->name};
    }

    Presence presence(const std::string& id) override {
        SinkState state;
        state.name = id;
        if (!run([&](pa_context* c,
                     void* d) { return pa_context_get_sink_info_by_name(c, id.c_str(), sinkCallback, d); },
                 &state))
            return Presence::unknown;
        if (state.found) return Presence::present;
        return state.noSuchEntity ? Presence::gone : Presence::unknown;
    }

    std::optional<std::string> name(const std::string& id) override {
        const auto info = sinkInfo(id);
        if (!info) return std::nullopt;
        return info->name;
    }
    std::optional<bool> muted(const std::string& id) override {
        const auto info = sinkInfo(id);
        if (!info) return std::nullopt;
        return info->muted;
    }
    std::optional<double> volume(const std::string& id) override {
        const auto info = sinkInfo(id);
        if (!info) return std::nullopt;
        return info->volume;
    }

    bool setMuted(const std::string& id, bool on) override {
        int success = 0;
        return run([&](pa_context* c,
                       void* d) { return pa_context_set_sink_mute_by_name(c, id.c_str(), on, done, d); },
                   &success) &&
               success;
    }

    bool setVolume(const std::string& id, double value) override {
        const auto info = sinkInfo(id);
        if (!info || !std::isfinite(value)) return false;
        pa_cvolume volume;
        pa_cvolume_set(&volume, info->channels,
                       pa_volume_t(std::lround(std::clamp(value, 0.0, 1.0) * double(PA_VOLUME_NORM))));
        int success = 0;
        return run(
                   [&](pa_context* c, void* d) {
                       return pa_context_set_sink_volume_by_name(c, id.c_str(), &volume, done, d);
                   },
                   &success) &&
               success;
    }

    void watchDefault(std::function<void()> changed) override {
        {
            std::lock_guard guard(watchMutex_);
            watcher_ = std::move(changed);
            if (subscribed_) return;
            subscribed_ = true;
        }
        events_ = SerialQueue::make("quorvane.speakers");
        pa_threaded_mainloop_lock(loop_);
        pa_context_set_subscribe_callback(context_, event, this);
        if (auto* op = pa_context_subscribe(context_, PA_SUBSCRIPTION_MASK_SERVER, nullptr, nullptr))
            pa_operation_unref(op);
        pa_threaded_mainloop_unlock(loop_);
    }

private:
    struct SinkState {
        std::string name;
        bool found = false;
        bool noSuchEntity = false;
        std::string description;
        bool muted = false;
        double volume = 0;
        std::uint8_t channels = 2;
    };
    struct Call {
        pa_threaded_mainloop* loop;
        void* data;
    };

    template <class Start> bool run(Start start, void* data) {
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

    struct Info {
        std::string name;
        bool muted;
        double volume;
        std::uint8_t channels;
    };
    std::optional<Info> sinkInfo(const std::string& id) {
        SinkState state;
        if (!run([&](pa_context* c,
                     void* d) { return pa_context_get_sink_info_by_name(c, id.c_str(), sinkCallback, d); },
                 &state) ||
            !state.found)
            return std::nullopt;
        return Info{state.description.empty() ? id : state.description, state.muted, state.volume,
                    state.channels};
    }

    static void serverInfo(pa_context*, const pa_server_info* info, void* d) {
        auto* call = static_cast<Call*>(d);
        if (info && info->default_sink_name) *static_cast<std::string*>(call->data) = info->default_sink_name;
        pa_threaded_mainloop_signal(call->loop, 0);
    }
    static void sinkCallback(pa_context* c, const pa_sink_info* info, int eol, void* d) {
        auto* call = static_cast<Call*>(d);
        auto* state = static_cast<SinkState*>(call->data);
        if (eol < 0 && pa_context_errno(c) == PA_ERR_NOENTITY) state->noSuchEntity = true;
        if (info && eol == 0) {
            state->found = true;
            state->description = info->description ? info->description : "";
            state->muted = info->mute != 0;
            state->volume = double(pa_cvolume_max(&info->volume)) / double(PA_VOLUME_NORM);
            state->channels = info->volume.channels;
        }
        if (eol != 0) pa_threaded_mainloop_signal(call->loop, 0);
    }
    static void done(pa_context*, int success, void* d) {
        auto* call = static_cast<Call*>(d);
        *static_cast<int*>(call->data) = success;
        pa_threaded_mainloop_signal(call->loop, 0);
    }
    static void event(pa_context*, pa_subscription_event_type_t, std::uint32_t, void* self) {
        auto* me = static_cast<PulseSpeakers*>(self);
        std::function<void()> call;
        {
            std::lock_guard guard(me->watchMutex_);
            call = me->watcher_;
        }
        if (call && me->events_) me->events_->async(call);
    }

    pa_threaded_mainloop* loop_ = nullptr;
    pa_context* context_ = nullptr;
    std::mutex watchMutex_;
    std::function<void()> watcher_;
    bool subscribed_ = false;
    std::shared_ptr<SerialQueue> events_;
};

} // namespace

std::shared_ptr<Speakers> connectSpeakers() {
    auto speakers = std::make_shared<PulseSpeakers>();
    if (!speakers->connect()) {
        platformLog("speakers: no sound server; the speakers cannot be silenced");
        return nullptr;
    }
    return speakers;
}

} // namespace quorvane::platform
