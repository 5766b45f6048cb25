// PulseAudio recording: a record stream on a named source, or on the monitor source of the default sink. Runs
// on libpulse's threaded main loop.

#include "Platform/Audio/SoundCapture.hpp"
#include "Platform/X11/XConnect.hpp"

#include <pulse/pulseaudio.h>

#include <chrono>
#include <cstdlib>
#include <cstring>

namespace quorvane::platform {
namespace {

// Taken from the steady clock, so the distance between two arrivals stays right when the wall
// clock is set.
std::uint64_t monotonicMicros() {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                          std::chrono::steady_clock::now().time_since_epoch())
                                          .count());
}

// Records 48 kHz stereo floats from one stream and hands each fragment to the buffer handler on
// the loop's thread. start connects the context and opens the first stream, listen swaps the
// stream on the same connection, and stop ends both. The loop's lock guards the stream and the two
// flags. libpulse calls the callbacks with that lock held, so they read the fields directly and
// must not wait on the loop.
class PulseSoundRecorder final : public SoundRecorder {
public:
    ~PulseSoundRecorder() override { stop(); }

    std::optional<SoundCapture::Error> start(const std::string& source,
                                             SoundCapture::Handlers handlers) override {
        using Error = SoundCapture::Error;
        // Stored before the loop's thread exists, so every callback finds the handlers in place.
        handlers_ = std::move(handlers);
        loop_ = pa_threaded_mainloop_new();
        if (!loop_) return Error{Error::Kind::failed, "cannot make a sound main loop"};
        {
            // The sound library reads its settings from the X display too: an X connection, opened
            // under the program's one lock.
            std::lock_guard held(x11::connectLock());
            context_ = pa_context_new(pa_threaded_mainloop_get_api(loop_), "Quorvane Host");
        }
        // This and the later failing returns leave the loop, and the context if there is one,
        // where they are; stop, which the destructor also calls, releases them.
        if (!context_) return Error{Error::Kind::failed, "cannot make a sound server context"};
        pa_context_set_state_callback(context_, &PulseSoundRecorder::contextState, this);
        if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0)
            return Error{Error::Kind::noServer, pa_strerror(pa_context_errno(context_))};
        // Holding the lock from before the thread starts keeps a state change from passing unseen
        // between the check and the wait below.
        pa_threaded_mainloop_lock(loop_);
        if (pa_threaded_mainloop_start(loop_) < 0) {
            pa_threaded_mainloop_unlock(loop_);
            return Error{Error::Kind::failed, "cannot start the sound main loop"};
        }
        for (;;) {
            const auto state = pa_context_get_state(context_);
            if (state == PA_CONTEXT_READY) break;
            if (!PA_CONTEXT_IS_GOOD(state)) {
                // Read before unlocking, while the loop's thread cannot change the context's
                // error.
                const std::string why = pa_strerror(pa_context_errno(context_));
                pa_threaded_mainloop_unlock(loop_);
                return Error{Error::Kind::noServer, why};
            }
            pa_threaded_mainloop_wait(loop_);
        }
        auto outcome = openStream(source);
        pa_threaded_mainloop_unlock(loop_);
        return outcome;
    }

    std::optional<SoundCapture::Error> listen(const std::string& source) override {
        using Error = SoundCapture::Error;
        if (!loop_ || !context_) return Error{Error::Kind::failed, "not running"};
        pa_threaded_mainloop_lock(loop_);
        // The old stream goes first, so nothing is recorded during the switch, nor after a failed
        // one until another listen succeeds. The connection stays up either way.
        closeStream();
        auto outcome = openStream(source);
        pa_threaded_mainloop_unlock(loop_);
        return outcome;
    }

    void stop() override {
        if (!loop_) return;
        pa_threaded_mainloop_lock(loop_);
        // Set before anything is closed, so that the teardown is not reported as a loss. It is
        // never cleared: a recorder serves one run.
        stopping_ = true;
        closeStream();
        if (context_) {
            // Disconnecting changes the context's state, which would otherwise call back into this
            // object.
            pa_context_set_state_callback(context_, nullptr, nullptr);
            pa_context_disconnect(context_);
            pa_context_unref(context_);
            context_ = nullptr;
        }
        // The thread needs the lock to finish and stop joins it, so the lock must be free by then.
        // For the same reason a handler must not call stop.
        pa_threaded_mainloop_unlock(loop_);
        pa_threaded_mainloop_stop(loop_);
        pa_threaded_mainloop_free(loop_);
        loop_ = nullptr;
    }

private:
    // Waits (with the loop's lock held) until the operation ends.
    void await(pa_operation* op) {
        // No operation means that the request could not be sent; the caller's result then keeps
        // its initial value.
        if (!op) return;
        // The state is checked again after each wake-up, because the state callbacks signal the
        // same loop. That also ends the wait when the connection fails and the operation is
        // cancelled.
        while (pa_operation_get_state(op) == PA_OPERATION_RUNNING)
            pa_threaded_mainloop_wait(loop_);
        pa_operation_unref(op);
    }

    std::optional<SoundCapture::Error> openStream(const std::string& wanted) {
        using Error = SoundCapture::Error;
        std::string source = wanted;
        // An empty name asks for what the default sink plays. The sink is looked up at each
        // opening, so listen with an empty name picks up a new default.
        if (source.empty()) {
            struct SinkQuery {
                PulseSoundRecorder* self;
                std::string* source;
            } sinkQuery{this, &source};
            // "@DEFAULT_SINK@" names whatever sink is the default now.
            await(pa_context_get_sink_info_by_name(
                context_, "@DEFAULT_SINK@",
                [](pa_context*, const pa_sink_info* info, int eol, void* data) {
                    auto* q = static_cast<SinkQuery*>(data);
                    // `eol` is 0 for an entry and non-zero at the end or on an error, so only the
                    // closing call signals. The name is copied because `info` lasts only for the
                    // callback.
                    if (!eol && info && info->monitor_source_name) *q->source = info->monitor_source_name;
                    if (eol) pa_threaded_mainloop_signal(q->self->loop_, 0);
                },
                &sinkQuery));
        }
        if (source.empty()) return Error{Error::Kind::failed, "the sound server has no output to listen to"};

        // readable depends on this layout: two interleaved 4-byte floats, so 8 bytes per frame.
        const pa_sample_spec format{PA_SAMPLE_FLOAT32LE, 48000, 2};
        stream_ = pa_stream_new(context_, "Quorvane system sound", &format, nullptr);
        if (!stream_) return Error{Error::Kind::failed, pa_strerror(pa_context_errno(context_))};
        pa_stream_set_state_callback(stream_, &PulseSoundRecorder::streamState, this);
        pa_stream_set_read_callback(stream_, &PulseSoundRecorder::readable, this);
        pa_buffer_attr attr;
        // All bits set leaves a field to the server's default; only the fragment size is chosen
        // here.
        std::memset(&attr, 0xff, sizeof attr);
        // 10 ms is 480 frames, or 3840 bytes. With the latency flag below, the server adjusts the
        // source's latency to suit it.
        attr.fragsize = static_cast<std::uint32_t>(pa_usec_to_bytes(10000, &format));
        if (pa_stream_connect_record(stream_, source.c_str(), &attr, PA_STREAM_ADJUST_LATENCY) < 0)
            return Error{Error::Kind::failed, pa_strerror(pa_context_errno(context_))};
        for (;;) {
            const auto state = pa_stream_get_state(stream_);
            if (state == PA_STREAM_READY) break;
            if (!PA_STREAM_IS_GOOD(state)) {
                // Taken before closeStream, whose own requests could change the context's error.
                const std::string why = pa_strerror(pa_context_errno(context_));
                closeStream();
                return Error{Error::Kind::failed, why};
            }
            pa_threaded_mainloop_wait(loop_);
        }
        // Only now do failures go to the `stopped` handler; those during opening are returned to
        // the caller.
        ready_ = true;
        return std::nullopt;
    }

    void closeStream() {
        ready_ = false;
        if (!stream_) return;
        // The callbacks are removed before disconnecting, so the stream's end does not reach lost
        // or readable.
        pa_stream_set_state_callback(stream_, nullptr, nullptr);
        pa_stream_set_read_callback(stream_, nullptr, nullptr);
        pa_stream_disconnect(stream_);
        pa_stream_unref(stream_);
        stream_ = nullptr;
    }

    void lost(int code) {
        if (stopping_ || !ready_) return;
        // A dying connection can be reported by both the stream and the context. Clearing the flag
        // first lets `stopped` run once for each opened stream.
        ready_ = false;
        if (handlers_.stopped) handlers_.stopped(code, pa_strerror(code));
    }

    static void contextState(pa_context* c, void* data) {
        auto* self = static_cast<PulseSoundRecorder*>(data);
        const auto state = pa_context_get_state(c);
        if (state == PA_CONTEXT_FAILED || state == PA_CONTEXT_TERMINATED) self->lost(pa_context_errno(c));
        pa_threaded_mainloop_signal(self->loop_, 0);
    }

    static void streamState(pa_stream* s, void* data) {
        auto* self = static_cast<PulseSoundRecorder*>(data);
        const auto state = pa_stream_get_state(s);
        if (state == PA_STREAM_FAILED || state == PA_STREAM_TERMINATED)
            self->lost(pa_context_errno(pa_stream_get_context(s)));
        pa_threaded_mainloop_signal(self->loop_, 0);
    }

    static void readable(pa_stream* s, std::size_t, void* data) {
        auto* self = static_cast<PulseSoundRecorder*>(data);
        // Taken once, before any copying, so all fragments found in this wake-up carry the same
        // arrival time.
        const auto arrival = monotonicMicros();
        const void* bytes = nullptr;
        std::size_t length = 0;
        while (pa_stream_readable_size(s) > 0) {
            // A length of 0 means that nothing is queued and there is nothing to drop. A hole has
            // a length but no data, and must still be dropped below.
            if (pa_stream_peek(s, &bytes, &length) < 0 || length == 0) return;
            // A hole (no data) is skipped; the gap rule of the packetiser takes care of the time lost.
            if (bytes && self->handlers_.buffer && !self->stopping_) {
                SoundBuffer buffer;
                // A fragment of 3840 bytes gives 480 frames; the single plane then holds 960
                // samples, left and right in turn.
                buffer.frames = static_cast<int>(length / (2 * sizeof(float)));
                const auto* samples = static_cast<const float*>(bytes);
                buffer.planes.emplace_back(samples, samples + buffer.frames * 2);
                buffer.arrivalMicros = arrival;
                if (buffer.frames > 0) self->handlers_.buffer(std::move(buffer));
            }
            // peek returns the same fragment until it is dropped, and its memory is not valid
            // afterwards, so the copy above has to come first.
            pa_stream_drop(s);
        }
    }

    pa_threaded_mainloop* loop_ = nullptr;
    pa_context* context_ = nullptr;
    pa_stream* stream_ = nullptr;
    SoundCapture::Handlers handlers_;
    bool stopping_ = false;
    bool ready_ = false;
};

} // namespace

std::shared_ptr<SoundRecorder> makePulseSoundRecorder() {
    return std::make_shared<PulseSoundRecorder>();
}

} // namespace quorvane::platform
