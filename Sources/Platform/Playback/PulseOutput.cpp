#include "Platform/Playback/SoundOutput.hpp"
#include "Platform/X11/XConnect.hpp"

#include <pulse/pulseaudio.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <vector>

namespace quorvane::platform {

namespace {

// Starting succeeds, but neither callback is kept, so the owner is never asked for samples.
class NullOutput final : public SoundOutput {
public:
    bool start(Render, std::function<void()>) override {
        running_ = true;
        return true;
    }
    void stop() override { running_ = false; }
    bool running() const override { return running_; }
    void setMuted(bool) override {}
    std::string error() const override { return {}; }
    std::string name() const override { return "no sound output"; }

private:
    bool running_ = false;
};

// One playback stream on PulseAudio's threaded main loop; the server asks for samples when it wants them
// and the write callback pulls exactly that much from the owner.
class PulseOutput final : public SoundOutput {
public:
    explicit PulseOutput(std::string appName) : appName_(std::move(appName)) {}
    ~PulseOutput() override { stop(); }

    bool start(Render render, std::function<void()> lost) override {
        std::lock_guard guard(control_);
        // An output that already runs keeps its first callbacks; the ones passed now are dropped.
        if (loop_) return true;
        // Stored before the loop's thread exists, so the callbacks can read them without a lock.
        render_ = std::move(render);
        lost_ = std::move(lost);
        toldLost_ = false;
        loop_ = pa_threaded_mainloop_new();
        if (!loop_) return fail("no main loop");
        {
            // The sound library reads its settings from the X display too: an X connection, opened
            // under the program's one lock.
            std::lock_guard held(x11::connectLock());
            context_ = pa_context_new(pa_threaded_mainloop_get_api(loop_), appName_.c_str());
        }
        if (!context_) return fail("no context");
        // Registered before connecting so that no state change is missed. No lock is needed yet,
        // as the loop's thread has not started.
        pa_context_set_state_callback(context_, &PulseOutput::contextState, this);
        // NOAUTOSPAWN: a server that is not running is not launched, and the start fails instead.
        if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0)
            return fail(pa_strerror(pa_context_errno(context_)));
        // Taken before the thread starts, so that no callback can run until the wait below lets go
        // of the lock.
        pa_threaded_mainloop_lock(loop_);
        if (pa_threaded_mainloop_start(loop_) < 0) {
            // Released before fail: teardown joins the loop's thread, which would deadlock if that
            // thread were waiting for this lock.
            pa_threaded_mainloop_unlock(loop_);
            return fail("the main loop did not start");
        }
        // The state callback signals each change; the wait ends on ready or on failure.
        while (true) {
            const pa_context_state_t state = pa_context_get_state(context_);
            if (state == PA_CONTEXT_READY) break;
            if (!PA_CONTEXT_IS_GOOD(state)) {
                // Copied while the context still exists, since fail tears it down.
                const std::string why = pa_strerror(pa_context_errno(context_));
                pa_threaded_mainloop_unlock(loop_);
                return fail(why);
            }
            // Gives up the lock while it sleeps and has it again on return, so the state is read
            // under the lock each time round.
            pa_threaded_mainloop_wait(loop_);
        }
        const pa_sample_spec spec{PA_SAMPLE_FLOAT32NE, std::uint32_t(sampleRate), std::uint8_t(channels)};
        stream_ = pa_stream_new(context_, "Quorvane sound", &spec, nullptr);
        if (!stream_) {
            pa_threaded_mainloop_unlock(loop_);
            return fail(pa_strerror(pa_context_errno(context_)));
        }
        pa_stream_set_write_callback(stream_, &PulseOutput::writable, this);
        pa_stream_set_state_callback(stream_, &PulseOutput::streamState, this);
        // About 20 ms on the server's side: the jitter buffer in front of it does the waiting.
        const std::uint32_t frameBytes = sizeof(float) * channels;
        pa_buffer_attr attr{};
        // The highest value leaves the choice to the server, here and in the other fields set this
        // way.
        attr.maxlength = std::uint32_t(-1);
        // 960 frames of 8 bytes are 7680 bytes, 20 ms at 48 kHz. minreq is a quarter of that, so
        // the server asks for 5 ms or more at a time.
        attr.tlength = frameBytes * 960;
        attr.prebuf = std::uint32_t(-1);
        attr.minreq = frameBytes * 240;
        attr.fragsize = std::uint32_t(-1);
        const auto flags = pa_stream_flags_t(PA_STREAM_ADJUST_LATENCY | PA_STREAM_AUTO_TIMING_UPDATE |
                                             PA_STREAM_INTERPOLATE_TIMING);
        if (pa_stream_connect_playback(stream_, nullptr, &attr, flags, nullptr, nullptr) < 0) {
            const std::string why = pa_strerror(pa_context_errno(context_));
            pa_threaded_mainloop_unlock(loop_);
            return fail(why);
        }
        // The connect call only sent the request. If the server turns the stream down later, that
        // reaches the owner through lost_, which this flag enables.
        ready_ = true;
        pa_threaded_mainloop_unlock(loop_);
        return true;
    }

    void stop() override {
        std::lock_guard guard(control_);
        teardown();
    }

    bool running() const override {
        std::lock_guard guard(control_);
        // Stays true after the server has gone away, until stop() or a failed start takes the loop
        // down.
        return loop_ != nullptr;
    }
    void setMuted(bool muted) override { muted_ = muted; }
    std::string error() const override {
        std::lock_guard guard(control_);
        return error_;
    }
    std::string name() const override { return "PulseAudio"; }

private:
    // Called with control_ held and the main loop's lock released. The message outlives the
    // teardown for error() to return.
    bool fail(std::string why) {
        error_ = std::move(why);
        teardown();
        return false;
    }

    void teardown() {
        // Stopping joins the thread, so a render under way finishes first and the rest needs no
        // main loop lock. From within a callback this would wait for itself.
        if (loop_) pa_threaded_mainloop_stop(loop_);
        ready_ = false;
        if (stream_) {
            // Detached first, because disconnecting is itself a state change that would be
            // reported; the context gets the same treatment.
            pa_stream_set_state_callback(stream_, nullptr, nullptr);
            pa_stream_disconnect(stream_);
            pa_stream_unref(stream_);
            stream_ = nullptr;
        }
        if (context_) {
            pa_context_set_state_callback(context_, nullptr, nullptr);
            pa_context_disconnect(context_);
            pa_context_unref(context_);
            context_ = nullptr;
        }
        if (loop_) {
            // Goes last, since the stream and the context are built on the loop's API.
            pa_threaded_mainloop_free(loop_);
            loop_ = nullptr;
        }
    }

    static void contextState(pa_context* context, void* raw) {
        auto* self = static_cast<PulseOutput*>(raw);
        // Wakes the wait in start, which reads the new state for itself.
        pa_threaded_mainloop_signal(self->loop_, 0);
        if (!PA_CONTEXT_IS_GOOD(pa_context_get_state(context))) self->wentAway();
    }

    static void streamState(pa_stream* stream, void* raw) {
        if (!PA_STREAM_IS_GOOD(pa_stream_get_state(stream))) static_cast<PulseOutput*>(raw)->wentAway();
    }

    // On the main loop's thread, with its lock held: only once, and only for an output that had started.
    void wentAway() {
        // While start is still connecting, its return value reports the failure. Later a dying
        // server can fail both context and stream, and toldLost_ makes that one call.
        if (!ready_ || toldLost_ || !lost_) return;
        toldLost_ = true;
        lost_();
    }

    // On the main loop's thread.
    static void writable(pa_stream* stream, std::size_t bytes, void* raw) {
        auto* self = static_cast<PulseOutput*>(raw);
        const std::size_t frameBytes = sizeof(float) * channels;
        // The server may lend less memory than it asked for, so pieces are written until less than
        // one frame is left.
        while (bytes >= frameBytes) {
            void* data = nullptr;
            std::size_t size = bytes;
            if (pa_stream_begin_write(stream, &data, &size) < 0 || !data) return;
            // At most 8192 frames per piece, the size of the scratch channels.
            std::size_t frames = std::min(size / frameBytes, self->left_.size());
            if (frames == 0) {
                // Hands back the memory begun above, which is too small for a frame.
                pa_stream_cancel_write(stream);
                return;
            }
            std::span<float> left(self->left_.data(), frames), right(self->right_.data(), frames);
            std::int64_t got = self->render_ ? self->render_(left, right) : 0;
            // A negative or oversized answer must not steer the copy; frames past the count become
            // silence.
            got = std::clamp<std::int64_t>(got, 0, std::int64_t(frames));
            auto* out = static_cast<float*>(data);
            // Read after the render call: a muted output keeps taking samples from its owner, so
            // the owner's queue does not back up.
            const bool muted = self->muted_;
            for (std::size_t i = 0; i < frames; ++i) {
                const bool have = std::int64_t(i) < got && !muted;
                out[i * 2] = have ? left[i] : 0.0f;
                out[i * 2 + 1] = have ? right[i] : 0.0f;
            }
            // No free callback, as the memory came from pa_stream_begin_write.
            pa_stream_write(stream, data, frames * frameBytes, nullptr, 0, PA_SEEK_RELATIVE);
            bytes -= std::min(bytes, frames * frameBytes);
        }
    }

    const std::string appName_;
    // Not recursive, so fail and teardown rely on the caller's lock.
    mutable std::mutex control_;
    Render render_;
    std::function<void()> lost_;
    // Touched under the main loop's lock (start holds it while it connects; callbacks run with it).
    bool ready_ = false;
    bool toldLost_ = false;
    pa_threaded_mainloop* loop_ = nullptr;
    pa_context* context_ = nullptr;
    pa_stream* stream_ = nullptr;
    std::string error_;
    // Atomic because setMuted takes neither lock while the audio thread reads it.
    std::atomic<bool> muted_{false};
    // Made once so that the audio thread never allocates.
    std::vector<float> left_ = std::vector<float>(8192);
    std::vector<float> right_ = std::vector<float>(8192);
};

} // namespace

std::unique_ptr<SoundOutput> makePulseOutput(std::string appName) {
    return std::make_unique<PulseOutput>(std::move(appName));
}

std::unique_ptr<SoundOutput> makeNullOutput() {
    return std::make_unique<NullOutput>();
}

} // namespace quorvane::platform
