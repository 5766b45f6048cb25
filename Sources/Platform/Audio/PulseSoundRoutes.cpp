// PulseAudio routes through a threaded main loop: each call waits for the server's answer under the loop's
// lock. An output of ours is a null sink (a loaded module, which outlives this process: the host's record
// puts it away after a crash); a loop is a loopback module from its monitor. Stream events go to a queue of
// our own, since the loop's thread must never wait on the loop.

#include "Platform/Audio/SoundRoutes.hpp"
#include "Platform/Audio/PulseLink.hpp"

#include <cstdlib>
#include <mutex>

namespace quorvane::platform {

namespace {

// Each request passes a local result through `Call::data`; the callback fills it on the loop's
// thread while the caller sleeps in run, so the local outlives its use. The callbacks are plain
// function pointers for libpulse, which is why the lambdas given to it capture nothing and get all
// they need from that pointer. The object must be owned by a shared_ptr, because event takes a
// weak reference to it.
class PulseSoundRoutes final : public SoundRoutes, public std::enable_shared_from_this<PulseSoundRoutes> {
public:
    explicit PulseSoundRoutes(std::shared_ptr<DispatchQueue> events) : events_(std::move(events)) {}
    // link_ is declared first and so would be destroyed last. Closing it here stops the loop's
    // thread before the members that event uses go away.
    ~PulseSoundRoutes() override { link_.close(); }

    bool connect() { return link_.connect("Quorvane Host sound routes"); }

    std::vector<Stream> streams() override {
        struct Query {
            std::vector<Stream> streams;
            std::vector<std::pair<std::uint32_t, std::string>> sinks;
        } query;
        // Called once per stream and once more with a non-zero `eol`, which alone wakes the
        // caller. Strings are copied, as `info` is valid only during the call.
        const auto gotInput = [](pa_context*, const pa_sink_input_info* info, int eol, void* d) {
            auto* call = static_cast<Call*>(d);
            if (info && eol == 0) {
                Stream stream;
                stream.id = info->index;
                stream.pid = number(pa_proplist_gets(info->proplist, PA_PROP_APPLICATION_PROCESS_ID));
                stream.appID = text(pa_proplist_gets(info->proplist, PA_PROP_APPLICATION_ID));
                stream.appName = text(pa_proplist_gets(info->proplist, PA_PROP_APPLICATION_NAME));
                // The sink's index for now; named below.
                stream.output = std::to_string(info->sink);
                static_cast<Query*>(call->data)->streams.push_back(std::move(stream));
            }
            if (eol != 0) pa_threaded_mainloop_signal(call->loop, 0);
        };
        if (!run([&](pa_context* c, void* d) { return pa_context_get_sink_input_info_list(c, gotInput, d); },
                 &query))
            return {};
        // Asked only after the first request has ended: the callback runs on the loop's thread and
        // could not wait for a second answer.
        const auto names = sinks();
        for (auto& stream : query.streams) {
            const auto index = std::strtoul(stream.output.c_str(), nullptr, 10);
            // A sink that went away between the two requests has no match, and its stream keeps an
            // empty output. Otherwise, with 3 listed as "a", a stream holding "3" ends up with
            // "a".
            stream.output.clear();
            for (const auto& [i, name] : names)
                if (i == index) stream.output = name;
        }
        return query.streams;
    }

    std::vector<std::string> outputs() override {
        std::vector<std::string> out;
        // A failed request gives an empty list, the same as a server without sinks.
        for (auto& [index, name] : sinks())
            out.push_back(std::move(name));
        return out;
    }

    std::optional<std::string> defaultOutput() override {
        std::string sink;
        // The server's info comes in a single call with no end marker, so this one signals every
        // time.
        const auto got = [](pa_context*, const pa_server_info* info, void* d) {
            auto* call = static_cast<Call*>(d);
            if (info && info->default_sink_name)
                *static_cast<std::string*>(call->data) = info->default_sink_name;
            pa_threaded_mainloop_signal(call->loop, 0);
        };
        if (!run([&](pa_context* c, void* d) { return pa_context_get_server_info(c, got, d); }, &sink) ||
            sink.empty())
            return std::nullopt;
        return sink;
    }

    std::optional<std::string> makeOutput(const std::string& name) override {
        // An output that exists already is reused, so asking twice does not load a second module.
        // The result is the name of the monitor to record from, not of the sink.
        if (auto monitor = monitorOf(name)) return monitor;
        // The name goes in unquoted, so it must hold no spaces. removeOutput also finds the module
        // again by its space-separated words.
        const std::string arguments =
            "sink_name=" + name + " sink_properties=device.description=" + name + " rate=48000 channels=2";
        if (!load("module-null-sink", arguments)) return std::nullopt;
        // Looked up afresh, so success means that the server really lists the new sink.
        return monitorOf(name);
    }

    bool removeOutput(const std::string& name) override {
        const std::string source = "source=" + name + ".monitor";
        const std::string sink = "sink_name=" + name;
        bool ok = true;
        // Modules are recognised by their arguments and not by remembered indexes, so outputs left
        // by an earlier process are found too. For "a" these are loopbacks with "source=a.monitor"
        // and null sinks with "sink_name=a". One failed unload does not stop the rest, and finding
        // nothing counts as success.
        for (const auto& [index, module, argument] : modules()) {
            const bool ours = (module == "module-loopback" && contains(argument, source)) ||
                              (module == "module-null-sink" && contains(argument, sink));
            if (ours && !unload(index)) ok = false;
        }
        return ok;
    }

    bool loop(const std::string& from, const std::string& to) override {
        // source_dont_move ties the loop to this monitor, so the server does not move it to
        // another source.
        return load("module-loopback",
                    "source=" + from + ".monitor sink=" + to + " latency_msec=50 source_dont_move=true");
    }

    bool move(std::uint32_t stream, const std::string& output) override {
        // run tells only that an answer came; done stores here whether the server agreed. Both
        // must hold.
        int success = 0;
        return run(
                   [&](pa_context* c, void* d) {
                       return pa_context_move_sink_input_by_name(c, stream, output.c_str(), done, d);
                   },
                   &success) &&
               success;
    }

    void watch(std::function<void(std::uint32_t stream)> started) override {
        {
            std::lock_guard guard(watchMutex_);
            watcher_ = std::move(started);
            // The server is asked once. Later calls just swap the watcher, and an empty one
            // silences the events while the subscription stays.
            if (subscribed_ || !watcher_) return;
            subscribed_ = true;
        }
        // Outside the block above, so the mutex is not held while waiting for the loop's lock.
        link_.subscribe(PA_SUBSCRIPTION_MASK_SINK_INPUT, event, this);
    }

private:
    using Call = PulseLink::Call;
    struct Module {
        std::uint32_t index;
        std::string name;
        std::string argument;
    };

    static std::string text(const char* value) { return value ? value : ""; }
    static std::int32_t number(const char* value) {
        if (!value) return 0;
        char* end = nullptr;
        const long n = std::strtol(value, &end, 10);
        // 0 stands for an unknown process: a missing value, "12a", "-5" and numbers beyond 32 bits
        // signed all give it, while "1234" gives 1234.
        return (end == value || *end != '\0' || n <= 0 || n > 0x7fffffff) ? 0 : std::int32_t(n);
    }
    static bool contains(const std::string& argument, const std::string& word) {
        // Whole words only: "sink_name=a" is not "sink_name=ab".
        for (std::size_t at = argument.find(word); at != std::string::npos;
             at = argument.find(word, at + 1)) {
            // In "sink_name=ab sink_name=a" the search for "sink_name=a" first hits at 0, where a
            // "b" follows, and goes on; the hit at 13 follows a space and ends the text, so it
            // counts.
            const auto end = at + word.size();
            if ((at == 0 || argument[at - 1] == ' ') && (end == argument.size() || argument[end] == ' '))
                return true;
        }
        return false;
    }

    std::vector<std::pair<std::uint32_t, std::string>> sinks() {
        std::vector<std::pair<std::uint32_t, std::string>> out;
        const auto got = [](pa_context*, const pa_sink_info* info, int eol, void* d) {
            auto* call = static_cast<Call*>(d);
            if (info && eol == 0 && info->name)
                static_cast<std::vector<std::pair<std::uint32_t, std::string>>*>(call->data)
                    ->emplace_back(info->index, info->name);
            if (eol != 0) pa_threaded_mainloop_signal(call->loop, 0);
        };
        run([&](pa_context* c, void* d) { return pa_context_get_sink_info_list(c, got, d); }, &out);
        return out;
    }

    // An unknown sink makes the server answer with an error, which arrives as a negative `eol`
    // without info. The text then stays empty, and none is returned, as it is without a
    // connection.
    std::optional<std::string> monitorOf(const std::string& name) {
        std::string monitor;
        const auto got = [](pa_context*, const pa_sink_info* info, int eol, void* d) {
            auto* call = static_cast<Call*>(d);
            if (info && eol == 0 && info->monitor_source_name)
                *static_cast<std::string*>(call->data) = info->monitor_source_name;
            if (eol != 0) pa_threaded_mainloop_signal(call->loop, 0);
        };
        run([&](pa_context* c, void* d) { return pa_context_get_sink_info_by_name(c, name.c_str(), got, d); },
            &monitor);
        if (monitor.empty()) return std::nullopt;
        return monitor;
    }

    std::vector<Module> modules() {
        std::vector<Module> out;
        const auto got = [](pa_context*, const pa_module_info* info, int eol, void* d) {
            auto* call = static_cast<Call*>(d);
            // A module loaded without arguments has a null argument, which text turns into an
            // empty string for the search in removeOutput.
            if (info && eol == 0)
                static_cast<std::vector<Module>*>(call->data)
                    ->push_back({info->index, text(info->name), text(info->argument)});
            if (eol != 0) pa_threaded_mainloop_signal(call->loop, 0);
        };
        run([&](pa_context* c, void* d) { return pa_context_get_module_info_list(c, got, d); }, &out);
        return out;
    }

    bool load(const char* module, const std::string& arguments) {
        // The server also reports a failed load with this value, so an answer counts as success
        // only when it brings a real index.
        std::uint32_t index = PA_INVALID_INDEX;
        const auto loaded = [](pa_context*, std::uint32_t i, void* d) {
            auto* call = static_cast<Call*>(d);
            *static_cast<std::uint32_t*>(call->data) = i;
            pa_threaded_mainloop_signal(call->loop, 0);
        };
        return run([&](pa_context* c,
                       void* d) { return pa_context_load_module(c, module, arguments.c_str(), loaded, d); },
                   &index) &&
               index != PA_INVALID_INDEX;
    }

    bool unload(std::uint32_t index) {
        int success = 0;
        return run([&](pa_context* c, void* d) { return pa_context_unload_module(c, index, done, d); },
                   &success) &&
               success;
    }

    template <class Start> bool run(Start start, void* data) { return link_.run(start, data); }
    static void done(pa_context* c, int success, void* d) { PulseLink::done(c, success, d); }

    static void event(pa_context*, pa_subscription_event_type_t type, std::uint32_t index, void* self) {
        auto* me = static_cast<PulseSoundRoutes*>(self);
        // The type packs the kind of object and what happened to it into one number, so each part
        // is masked out before comparing. Changed and removed streams are ignored.
        if ((type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK) != PA_SUBSCRIPTION_EVENT_SINK_INPUT ||
            (type & PA_SUBSCRIPTION_EVENT_TYPE_MASK) != PA_SUBSCRIPTION_EVENT_NEW)
            return;
        // The watcher may want to call streams or move, which wait on the loop, so it runs on the
        // queue and not here. The weak reference keeps a queued event from touching an object that
        // has gone, or from keeping it alive while it waits.
        me->events_->async([weak = me->weak_from_this(), index] {
            const auto routes = weak.lock();
            if (!routes) return;
            std::function<void(std::uint32_t)> call;
            {
                std::lock_guard guard(routes->watchMutex_);
                // Copied under the mutex and called without it, so a watcher may call watch
                // itself. An event goes to the watcher set when it is handled, not when it was
                // queued.
                call = routes->watcher_;
            }
            if (call) call(index);
        });
    }

    PulseLink link_;
    const std::shared_ptr<DispatchQueue> events_;
    // Guards the two members below, which watch sets on the caller's thread and the queued events
    // read on theirs.
    std::mutex watchMutex_;
    std::function<void(std::uint32_t)> watcher_;
    bool subscribed_ = false;
};

} // namespace

std::shared_ptr<SoundRoutes> connectSoundRoutes(std::shared_ptr<DispatchQueue> events) {
    auto routes = std::make_shared<PulseSoundRoutes>(std::move(events));
    // On failure the routes are dropped here, and their destructor cleans up the half-made link.
    if (!routes->connect()) return nullptr;
    return routes;
}

} // namespace quorvane::platform
