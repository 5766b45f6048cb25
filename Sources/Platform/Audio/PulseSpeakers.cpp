// Outputs are PulseAudio sinks, reached through a threaded main loop. Each call waits for the server's answer
// under the loop's lock; change events are handed to a queue of our own, since the loop's thread must never
// wait on the loop.
//
// A sink's monitor carries what the sink plays after its mute and volume, so muting the speakers would also
// silence the sound a session sends. Silencing therefore diverts: a null sink of ours becomes the default,
// the streams of the silenced sink move onto it, and this process's recordings of the silenced sink's
// monitor move to the null sink's monitor. The speakers get nothing; the session hears everything.

#include "Platform/Audio/PulseLink.hpp"
#include "Platform/Audio/Speakers.hpp"
#include "Platform/Dispatch.hpp"
#include "Platform/Log.hpp"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <map>
#include <set>
#include <vector>

namespace quorvane::platform {

namespace {

// The null sink is looked up by this name rather than by a remembered index, which is how one left
// by an earlier run is recognised and used again.
constexpr const char* quietSink = "quorvane_quiet";

// Requests go through run, which waits under linkMutex_ for the server's callback. Server events
// go the other way: event, on the loop's thread, only queues work, and streamAppeared or the
// watcher runs later on the queue. divertMutex_ is taken before linkMutex_, and watchMutex_ is
// released before either is taken. A shared_ptr must own the object, because queued work holds it
// weakly and does nothing once it is gone.
class PulseSpeakers final : public Speakers, public std::enable_shared_from_this<PulseSpeakers> {
public:
    explicit PulseSpeakers(std::shared_ptr<DispatchQueue> events) : queue_(std::move(events)) {}
    ~PulseSpeakers() override {
        // The event callback holds this object as a raw pointer, so the link is closed before the
        // members it reads are destroyed. events_ is null unless subscribe ran, and then the queue
        // is left open.
        std::lock_guard held(linkMutex_);
        link_.close();
        if (events_) events_->close();
    }

    // Kept apart from the constructor because connectLink needs weak_from_this, which is empty
    // until a shared_ptr owns the object.
    bool connect() {
        std::lock_guard held(linkMutex_);
        return connectLink();
    }

    // Takes two requests: the server's default sink name, then that sink's description. During a
    // diversion the default is the quiet sink, which is reported as no output so that callers
    // don't take it for real speakers.
    std::optional<Output> defaultOutput() override {
        std::string sink;
        if (!run([&](pa_context* c, void* d) { return pa_context_get_server_info(c, serverInfo, d); },
                 &sink) ||
            sink.empty() || sink == quietSink)
            return std::nullopt;
        const auto info = sinkInfo(sink);
        if (!info) return std::nullopt;
        return Output{sink, info->name};
    }

    // Asks directly instead of through sinkInfo, which folds "no such sink" and "no answer" into
    // one empty result. Only the server's own "no entity" error counts as gone.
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
        // Starts at 0, so a request that gets no answer counts as refused. The result is true only
        // if the request ran and the server accepted it.
        int success = 0;
        return run([&](pa_context* c,
                       void* d) { return pa_context_set_sink_mute_by_name(c, id.c_str(), on, done, d); },
                   &success) &&
               success;
    }

    bool setVolume(const std::string& id, double value) override {
        // The sink is read first because the new volume must have as many channels as the sink.
        // Every channel gets the same value, so a left-right balance is not kept.
        const auto info = sinkInfo(id);
        if (!info || !std::isfinite(value)) return false;
        pa_cvolume volume;
        // The fraction is scaled to PA_VOLUME_NORM, which is 65536: 0.5 becomes 32768, and 1.7 is
        // clamped to 1.0 and becomes 65536. NaN was turned away above, since clamping would let it
        // through to lround.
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
            // The watcher is stored before the events are asked for, so the first event already
            // finds it. The block ends the lock early because subscribe takes the same
            // non-recursive mutex.
            std::lock_guard guard(watchMutex_);
            watcher_ = std::move(changed);
        }
        subscribe();
    }

    bool diverts() const override { return true; }

    bool divert(const std::string& id) override {
        // Held to the end, so streamAppeared waits for a diversion in progress and then sees it
        // complete.
        std::lock_guard guard(divertMutex_);
        const auto from = sinkRef(id);
        if (!from || id == quietSink) return false;
        const auto quiet = quietRef();
        if (!quiet) return false;
        // Asked for before the default changes, so that a stream which names the silenced sink
        // itself and starts during the switch is still reported and moved by streamAppeared.
        subscribe();
        // The default first: a stream that moves to the default keeps no place of its own, and streams that
        // start meanwhile land on the quiet sink.
        if (!setDefault(quietSink)) return false;
        // Keyed by index because a stream reports its sink by index; the name is kept because
        // undivert is called with a name.
        diverted_[from->index] = id;
        for (const auto& input : sinkInputs())
            if (input.place == from->index) {
                // The note is written without knowing whether the move works. That does no harm:
                // undivert also checks that the stream really is on the quiet sink before moving
                // it.
                moved_[input.index] = id;
                moveInput(input.index, quiet->index);
            }
        // Recordings are attached to sources, not sinks, so they are matched against the sink's
        // monitor and moved to the quiet sink's monitor.
        for (const auto& recording : ownRecordings())
            if (recording.place == from->monitor) {
                movedRecordings_[recording.index] = id;
                moveRecording(recording.index, quiet->monitor);
            }
        return true;
    }

    bool undivert(const std::string& id) override {
        std::lock_guard guard(divertMutex_);
        const auto to = sinkRef(id);
        // The target must exist, otherwise the notes are kept and the call can be repeated later.
        // A missing quiet sink is no failure: there is then just nothing to move back.
        if (!to) return false;
        const auto quiet = sinkRef(quietSink);
        std::string current;
        run([&](pa_context* c, void* d) { return pa_context_get_server_info(c, serverInfo, d); }, &current);
        // The default is changed only if it is still the quiet sink or could not be read. If the
        // user has meanwhile chosen "hdmi", that choice stays, while the streams still return to
        // `id`.
        if ((current == quietSink || current.empty()) && !setDefault(id)) return false;
        if (quiet) {
            // Streams diverted from another sink wait for that sink's turn; the rest (also those of an
            // earlier run, which left no notes) come here.
            const auto mine = [&](const std::map<std::uint32_t, std::string>& notes, std::uint32_t index) {
                // With the note 7 to "hdmi", undivert("usb") leaves stream 7 on the quiet sink but
                // moves stream 9, which has no note, to "usb".
                const auto it = notes.find(index);
                return it == notes.end() || it->second == id;
            };
            for (const auto& input : sinkInputs())
                if (input.place == quiet->index && mine(moved_, input.index))
                    moveInput(input.index, to->index);
            for (const auto& recording : ownRecordings())
                if (recording.place == quiet->monitor && mine(movedRecordings_, recording.index))
                    moveRecording(recording.index, to->monitor);
        }
        // Erased by name rather than by the streams just moved, so notes of streams that have
        // ended since go as well.
        std::erase_if(moved_, [&](const auto& entry) { return entry.second == id; });
        std::erase_if(movedRecordings_, [&](const auto& entry) { return entry.second == id; });
        std::erase_if(diverted_, [&](const auto& entry) { return entry.second == id; });
        return true;
    }

    void endDiversion() override {
        std::lock_guard guard(divertMutex_);
        // Cleared first, so that a stream event handled after this call finds nothing diverted and
        // moves nothing.
        diverted_.clear();
        moved_.clear();
        movedRecordings_.clear();
        const auto quiet = sinkRef(quietSink);
        // The module number comes from the sink itself, so a sink made by an earlier run can be
        // unloaded too. A sink without an owning module is left alone.
        if (!quiet || quiet->module == PA_INVALID_INDEX) return;
        int success = 0;
        run([&](pa_context* c, void* d) { return pa_context_unload_module(c, quiet->module, done, d); },
            &success);
    }

private:
    // The server's numbers for one sink. They mean nothing to a restarted server, so they are
    // looked up by name when needed; the indexes kept in diverted_ are dropped by reconnect.
    struct SinkRef {
        std::uint32_t index = PA_INVALID_INDEX;
        std::uint32_t monitor = PA_INVALID_INDEX;
        std::uint32_t module = PA_INVALID_INDEX;
        bool found = false;
    };
    // A stream and the sink (or source) it is on.
    struct Placed {
        std::uint32_t index = PA_INVALID_INDEX;
        std::uint32_t place = PA_INVALID_INDEX;
    };

    void subscribe() {
        {
            // The flag lets one subscription serve both watchDefault and divert. This lock must be
            // released before linkMutex_ is taken: event needs it on the loop's thread, and a
            // request waiting for that thread while holding it would deadlock.
            std::lock_guard guard(watchMutex_);
            if (subscribed_) return;
            subscribed_ = true;
            events_ = queue_;
        }
        std::lock_guard held(linkMutex_);
        // Server events cover a change of the default sink; sink input events cover streams that
        // start playing.
        link_.subscribe(static_cast<pa_subscription_mask_t>(PA_SUBSCRIPTION_MASK_SERVER |
                                                            PA_SUBSCRIPTION_MASK_SINK_INPUT),
                        event, this);
    }

    std::optional<SinkRef> sinkRef(const std::string& name) {
        SinkRef ref;
        // libpulse calls this once for the sink with eol 0, then once more with a nonzero eol for
        // the end or an error. Signalling only at that last call keeps the waiting thread from
        // leaving while `ref`, on its stack, may still be written.
        const auto got = [](pa_context*, const pa_sink_info* info, int eol, void* d) {
            auto* call = static_cast<Call*>(d);
            auto* out = static_cast<SinkRef*>(call->data);
            if (info && eol == 0) {
                out->found = true;
                out->index = info->index;
                out->monitor = info->monitor_source;
                out->module = info->owner_module;
            }
            if (eol != 0) pa_threaded_mainloop_signal(call->loop, 0);
        };
        if (!run([&](pa_context* c,
                     void* d) { return pa_context_get_sink_info_by_name(c, name.c_str(), got, d); },
                 &ref) ||
            !ref.found)
            return std::nullopt;
        return ref;
    }

    // Our null sink, made when missing (an earlier run's is taken over).
    std::optional<SinkRef> quietRef() {
        if (auto ref = sinkRef(quietSink)) return ref;
        const std::string arguments =
            std::string("sink_name=") + quietSink +
            " sink_properties=device.description=Quorvane-quiet rate=48000 channels=2";
        // Stays invalid if no answer comes, and the server reports a failed load with the same
        // value, so one test covers both.
        std::uint32_t module = PA_INVALID_INDEX;
        const auto loaded = [](pa_context*, std::uint32_t index, void* d) {
            auto* call = static_cast<Call*>(d);
            *static_cast<std::uint32_t*>(call->data) = index;
            pa_threaded_mainloop_signal(call->loop, 0);
        };
        if (!run(
                [&](pa_context* c, void* d) {
                    return pa_context_load_module(c, "module-null-sink", arguments.c_str(), loaded, d);
                },
                &module) ||
            module == PA_INVALID_INDEX)
            return std::nullopt;
        // Loading gives the module's index, not the sink's, so the new sink is looked up by name
        // to get its index and monitor.
        return sinkRef(quietSink);
    }

    bool setDefault(const std::string& name) {
        int success = 0;
        return run([&](pa_context* c,
                       void* d) { return pa_context_set_default_sink(c, name.c_str(), done, d); },
                   &success) &&
               success;
    }

    std::vector<Placed> sinkInputs() {
        std::vector<Placed> out;
        const auto got = [](pa_context*, const pa_sink_input_info* info, int eol, void* d) {
            auto* call = static_cast<Call*>(d);
            if (info && eol == 0)
                static_cast<std::vector<Placed>*>(call->data)->push_back({info->index, info->sink});
            if (eol != 0) pa_threaded_mainloop_signal(call->loop, 0);
        };
        // The result of run is not looked at: on failure the list is empty or partial, and callers
        // move just what is in it.
        run([&](pa_context* c, void* d) { return pa_context_get_sink_input_info_list(c, got, d); }, &out);
        return out;
    }

    // This process's own recording streams (the session's sound capture among them).
    std::vector<Placed> ownRecordings() {
        std::vector<Placed> out;
        const auto got = [](pa_context*, const pa_source_output_info* info, int eol, void* d) {
            auto* call = static_cast<Call*>(d);
            if (info && eol == 0) {
                // The process id is a text property that a client may leave out. The whole text
                // must be a number: "1234" can match, while "1234x", an empty text and a missing
                // property cannot.
                const char* pid = pa_proplist_gets(info->proplist, PA_PROP_APPLICATION_PROCESS_ID);
                char* end = nullptr;
                const long value = pid ? std::strtol(pid, &end, 10) : -1;
                if (pid && end != pid && *end == '\0' && value == long(::getpid()))
                    static_cast<std::vector<Placed>*>(call->data)->push_back({info->index, info->source});
            }
            if (eol != 0) pa_threaded_mainloop_signal(call->loop, 0);
        };
        run([&](pa_context* c, void* d) { return pa_context_get_source_output_info_list(c, got, d); }, &out);
        return out;
    }

    void moveInput(std::uint32_t input, std::uint32_t sink) {
        int success = 0;
        // The stream may have ended since it was listed; the move then fails without stopping the
        // caller's loop over the others.
        run([&](pa_context* c,
                void* d) { return pa_context_move_sink_input_by_index(c, input, sink, done, d); },
            &success);
    }
    void moveRecording(std::uint32_t output, std::uint32_t source) {
        int success = 0;
        run([&](pa_context* c,
                void* d) { return pa_context_move_source_output_by_index(c, output, source, done, d); },
            &success);
    }

    // A stream that starts playing on a diverted sink while diverted follows the others.
    void streamAppeared(std::uint32_t index) {
        // Runs on the events queue, since it waits for the server and the loop's thread must not.
        std::lock_guard guard(divertMutex_);
        if (diverted_.empty()) return;
        const auto quiet = sinkRef(quietSink);
        if (!quiet) return;
        // The event brings only the stream's index, so its sink is found by listing the streams.
        // One already on the quiet sink is left alone, because divert never enters that sink in
        // diverted_.
        for (const auto& input : sinkInputs()) {
            if (input.index != index) continue;
            const auto from = diverted_.find(input.place);
            if (from == diverted_.end()) return;
            moved_[input.index] = from->second;
            moveInput(input.index, quiet->index);
        }
    }

    struct SinkState {
        std::string name;
        bool found = false;
        bool noSuchEntity = false;
        std::string description;
        bool muted = false;
        double volume = 0;
        std::uint8_t channels = 2;
    };
    using Call = PulseLink::Call;
    // `start` gets the context and a pointer to pass to libpulse as user data. Callbacks cast that
    // pointer to Call, write their answer through call->data, which is `data` here, and signal
    // call->loop.
    template <class Start> bool run(Start start, void* data) {
        std::lock_guard held(linkMutex_);
        return link_.run(start, data);
    }

    // Under linkMutex_. The link tells its end on the loop's thread, which must not wait on the loop: the
    // reconnection runs on the events queue.
    bool connectLink() {
        // A strong pointer here would make the object own itself through link_ and never be
        // destroyed. The queue is captured separately so the callback can use it without touching
        // the object.
        std::weak_ptr<PulseSpeakers> weak = weak_from_this();
        return link_.connect("Quorvane Host speakers", [weak, queue = queue_] {
            queue->async([weak] {
                if (const auto self = weak.lock()) self->linkEnded();
            });
        });
    }

    // The sound server ended (killed, or started again): a new server knows nothing of our diversion or our
    // events, so the link is made again as soon as one answers, the events asked for again, and the watcher
    // told, so that a session's silencing is made again on the new server.
    void linkEnded() {
        platformLog("speakers: the sound server went away; reconnecting when it is back");
        // Each new outage starts again with the short waits.
        retries_ = 0;
        reconnect();
    }

    void reconnect() {
        {
            // Released before divertMutex_ is taken below. divert takes the two in the opposite
            // order, so holding both here could deadlock.
            std::lock_guard held(linkMutex_);
            link_.close();
            if (!connectLink()) {
                link_.close();
                // Failures 1 to 10 are followed by a wait of one second, later ones by five,
                // without a limit. The retry is scheduled rather than slept through, which leaves
                // the queue and linkMutex_ free in between.
                const double wait = ++retries_ <= 10 ? 1.0 : 5.0;
                std::weak_ptr<PulseSpeakers> weak = weak_from_this();
                queue_->asyncAfter(seconds(wait), [weak] {
                    if (const auto self = weak.lock()) self->reconnect();
                });
                return;
            }
        }
        {
            std::lock_guard guard(divertMutex_);
            // The new server numbers its sinks and streams afresh, so an old index could now match
            // an unrelated stream.
            diverted_.clear();
            moved_.clear();
            movedRecordings_.clear();
        }
        bool watched = false;
        std::function<void()> call;
        {
            std::lock_guard guard(watchMutex_);
            watched = subscribed_;
            // Without this reset, subscribe would return at once and the new link would deliver no
            // events.
            subscribed_ = false;
            call = watcher_;
        }
        platformLog("speakers: reconnected to the sound server");
        if (watched) subscribe();
        if (call) queue_->async(call);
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
        // A sink without a description is shown under its id, so the name is not empty for a sink
        // that has an id.
        return Info{state.description.empty() ? id : state.description, state.muted, state.volume,
                    state.channels};
    }

    static void serverInfo(pa_context*, const pa_server_info* info, void* d) {
        auto* call = static_cast<Call*>(d);
        // Copied because `info` is valid only during the callback. Without a default sink the
        // string stays empty, which defaultOutput and undivert both check for.
        if (info && info->default_sink_name) *static_cast<std::string*>(call->data) = info->default_sink_name;
        pa_threaded_mainloop_signal(call->loop, 0);
    }
    static void sinkCallback(pa_context* c, const pa_sink_info* info, int eol, void* d) {
        auto* call = static_cast<Call*>(d);
        auto* state = static_cast<SinkState*>(call->data);
        // A negative eol means the request failed, and the context's error is read here, before
        // another request can replace it.
        if (eol < 0 && pa_context_errno(c) == PA_ERR_NOENTITY) state->noSuchEntity = true;
        if (info && eol == 0) {
            state->found = true;
            state->description = info->description ? info->description : "";
            state->muted = info->mute != 0;
            // The loudest channel stands for the sink: left at 32768 and right at 65536 read as
            // 1.0.
            state->volume = double(pa_cvolume_max(&info->volume)) / double(PA_VOLUME_NORM);
            state->channels = info->volume.channels;
        }
        if (eol != 0) pa_threaded_mainloop_signal(call->loop, 0);
    }
    static void done(pa_context* c, int success, void* d) { PulseLink::done(c, success, d); }
    // Runs on the loop's thread, so it copies what it needs under watchMutex_ and hands the rest
    // to the queue. Asking the server from here would wait on the very thread that must deliver
    // the answer.
    static void event(pa_context*, pa_subscription_event_type_t type, std::uint32_t index, void* self) {
        auto* me = static_cast<PulseSpeakers*>(self);
        const auto facility = type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
        std::function<void()> call;
        std::shared_ptr<DispatchQueue> events;
        {
            std::lock_guard guard(me->watchMutex_);
            call = me->watcher_;
            events = me->events_;
        }
        if (!events) return;
        if (facility == PA_SUBSCRIPTION_EVENT_SINK_INPUT) {
            // Changes and ends of streams are ignored, and no stream event reaches the watcher.
            if ((type & PA_SUBSCRIPTION_EVENT_TYPE_MASK) == PA_SUBSCRIPTION_EVENT_NEW)
                events->async([weak = me->weak_from_this(), index] {
                    if (const auto self = weak.lock()) self->streamAppeared(index);
                });
            return;
        }
        // A server event does not say what changed, so the watcher may be called while the default
        // is still the same.
        if (call) events->async(call);
    }

    // Held around every use of the link, so that a reconnection never swaps it under a call.
    std::recursive_mutex linkMutex_;
    PulseLink link_;
    // Has no lock of its own: linkEnded and reconnect, which use it, both run on the events queue.
    int retries_ = 0;
    std::mutex watchMutex_;
    std::function<void()> watcher_;
    bool subscribed_ = false;
    const std::shared_ptr<DispatchQueue> queue_;
    // Set once the events are asked for.
    std::shared_ptr<DispatchQueue> events_;
    // Diversion: diverted sinks by index, and where each moved stream and recording came from.
    std::recursive_mutex divertMutex_;
    std::map<std::uint32_t, std::string> diverted_;
    std::map<std::uint32_t, std::string> moved_;
    std::map<std::uint32_t, std::string> movedRecordings_;
};

} // namespace

std::shared_ptr<Speakers> connectSpeakers(std::shared_ptr<DispatchQueue> events) {
    auto speakers = std::make_shared<PulseSpeakers>(std::move(events));
    // On failure the object is dropped, so the retries in reconnect serve only a link that was
    // made once and then ended.
    if (!speakers->connect()) {
        platformLog("speakers: no sound server; the speakers cannot be silenced");
        return nullptr;
    }
    return speakers;
}

} // namespace quorvane::platform
