/*
 * Records the whole desktop or only chosen processes, where an empty set of processes means the
 * whole. For a choice, narrow() creates an output of the capture's own and place() moves the
 * matching streams onto it; start() and follow() then have the recorder listen there, and
 * putBack() undoes it all. A new stream on the sound server runs place() again. lock_ guards one
 * capture's state and recordLock the record that all captures share; where both are needed, lock_
 * is taken first.
 */
#include "Host/Sound/AppSoundCapture.hpp"

#include "QuorvaneKit/Base/Json.hpp"
#include "QuorvaneKit/Desktop/AppSound.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>

namespace quorvane::host {

namespace {

// Every capture of this process shares the one record.
std::mutex recordLock;
// Tells apart captures within one process: process 4100 names its outputs quorvane_apps_4100_1,
// then quorvane_apps_4100_2.
std::atomic<int> outputSerial{0};

using Edit = std::function<void(nlohmann::json&)>;
// The whole value is read, edited and written back under one lock, so that two captures can't
// overwrite each other's entries. The edit runs with that lock held and must not call editRecord()
// or originOf(), which take it too.
void editRecord(platform::Defaults* record, const Edit& edit) {
    if (!record) return;
    std::lock_guard guard(recordLock);
    auto value = record->value(AppSoundCapture::recordKey).value_or(nlohmann::json::object());
    if (!value.is_object()) value = nlohmann::json::object();
    edit(value);
    if (value.empty())
        record->remove(AppSoundCapture::recordKey);
    else
        record->set(AppSoundCapture::recordKey, value);
}

bool has(const std::vector<std::string>& list, const std::string& item) {
    return std::find(list.begin(), list.end(), item) != list.end();
}

} // namespace

std::shared_ptr<AppSoundCapture> AppSoundCapture::make(Parts parts) {
    if (!parts.log) parts.log = [](const std::string&) {};
    return std::shared_ptr<AppSoundCapture>(new AppSoundCapture(std::move(parts)));
}

AppSoundCapture::AppSoundCapture(Parts parts)
    : parts_(std::move(parts)),
      output_(outputPrefix + std::to_string(::getpid()) + "_" + std::to_string(++outputSerial)) {}

// stop() returns early the second time, so it does no harm if the owner has already called it.
AppSoundCapture::~AppSoundCapture() {
    stop();
}

std::string AppSoundCapture::logLine(const std::set<std::int32_t>& chosen,
                                     const std::vector<std::string>& names) {
    // Chosen apps that play nothing give silence, not the whole sound.
    if (!chosen.empty() && names.empty())
        return "audio: none of the chosen apps plays sound now; nothing else is captured";
    return AppSound::logLine(names);
}

platform::SoundCapture::Outcome AppSoundCapture::start(const std::set<std::int32_t>& processes,
                                                       Handlers handlers) {
    std::lock_guard guard(lock_);
    if (stopped_) return Error{Error::Kind::failed, "stopped"};
    Outcome narrowed = Started{};
    if (!processes.empty()) {
        narrowed = narrow(processes);
        if (std::holds_alternative<Error>(narrowed)) return narrowed;
    }
    // By now the chosen streams may already sit on our output, so a recorder that fails to start
    // has them moved back before the error is returned.
    if (auto failed = parts_.recorder->start(source_.value_or(""), std::move(handlers))) {
        putBack();
        return *failed;
    }
    return narrowed;
}

platform::SoundCapture::Outcome AppSoundCapture::follow(const std::set<std::int32_t>& processes) {
    std::lock_guard guard(lock_);
    if (stopped_) return Error{Error::Kind::failed, "stopped"};
    if (processes.empty()) {
        if (!source_) return Started{};
        // The recording leaves our output before the output goes.
        if (auto failed = parts_.recorder->listen("")) return *failed;
        putBack();
        return Started{};
    }
    // Read before narrow(), which fills source_. If our output already existed the recorder is
    // listening to it, and moving streams is enough.
    const bool had = source_.has_value();
    auto narrowed = narrow(processes);
    if (std::holds_alternative<Error>(narrowed)) return narrowed;
    if (!had)
        if (auto failed = parts_.recorder->listen(*source_)) return *failed;
    return narrowed;
}

void AppSoundCapture::stop() {
    std::lock_guard guard(lock_);
    if (stopped_) return;
    stopped_ = true;
    // The recorder stops before putBack() removes the output it may be listening to. A stream
    // event waiting for the lock then finds stopped_ set and does nothing.
    parts_.recorder->stop();
    putBack();
    if (routes_) routes_->watch({});
}

// The server connection and the output are made on the first choice and reused; a later choice
// only replaces chosen_ and places the streams again.
platform::SoundCapture::Outcome AppSoundCapture::narrow(const std::set<std::int32_t>& processes) {
    if (!routes_) {
        routes_ = parts_.connectRoutes ? parts_.connectRoutes() : nullptr;
        if (!routes_)
            return Error{Error::Kind::noServer, "no sound server to take the chosen apps' sound from"};
        // routes_ belongs to this object, so a strong pointer in its watcher would be a cycle.
        std::weak_ptr<AppSoundCapture> weak = weak_from_this();
        routes_->watch([weak](std::uint32_t stream) {
            if (const auto self = weak.lock()) self->streamStarted(stream);
        });
    }
    if (!source_) {
        // What the person at this computer hears now is where the chosen apps keep playing.
        const auto heard = routes_->defaultOutput();
        // Entered before the output exists, so that a crash right after its creation still leaves
        // its name for putBackLeftovers(). If no output comes of it, the entry is taken out again.
        editRecord(parts_.record.get(), [&](nlohmann::json& r) { r[output_] = nlohmann::json::object(); });
        source_ = routes_->makeOutput(output_);
        if (!source_) {
            editRecord(parts_.record.get(), [&](nlohmann::json& r) { r.erase(output_); });
            return Error{Error::Kind::failed, "the sound server made no output for the chosen apps"};
        }
        // Not fatal: the recording works without the loop, so the person here is only told through
        // the log.
        if (!heard || !routes_->loop(output_, *heard))
            parts_.log("audio: the chosen apps' sound could not be looped back to this computer's output, so "
                       "it is not heard here during the session");
    }
    chosen_ = processes;
    names_ = place();
    return Started{names_};
}

// Stores where a stream came from, or forgets it when given nothing. The record then reads like
// {"quorvane_apps_4100_1": {"57": "speakers"}}.
void AppSoundCapture::remember(std::uint32_t stream, const std::optional<std::string>& from) {
    editRecord(parts_.record.get(), [&](nlohmann::json& r) {
        auto& entry = r[output_];
        if (!entry.is_object()) entry = nlohmann::json::object();
        if (from)
            entry[std::to_string(stream)] = *from;
        else
            entry.erase(std::to_string(stream));
    });
}

// Brings the streams in line with chosen_ in three passes: forget those that ended, send back
// those no longer chosen, and take in those that are. Streams already in the right place aren't
// moved, so it can run again on every event. Returns the names of the chosen apps that play.
std::vector<std::string> AppSoundCapture::place() {
    const auto streams = routes_->streams();
    std::vector<AppSound::Running> running;
    for (const auto& s : streams)
        if (s.pid > 0) running.push_back({s.pid, s.appID});
    const auto included = AppSound::included(chosen_, running);

    // An ended stream must not leave its origin behind, or a later stream given the same id would
    // inherit it.
    for (auto it = moved_.begin(); it != moved_.end();) {
        const bool plays =
            std::any_of(streams.begin(), streams.end(), [&](const auto& s) { return s.id == it->first; });
        if (plays) {
            ++it;
            continue;
        }
        remember(it->first, std::nullopt);
        it = moved_.erase(it);
    }
    const auto outputs = routes_->outputs();
    const auto fallback = routes_->defaultOutput();
    for (const auto& s : streams) {
        if (s.output != output_ || included.count(s.pid)) continue;
        const auto from = moved_.find(s.id);
        // The origin may have disappeared meanwhile, as when headphones are unplugged; the default
        // output then takes its place. With neither, the stream stays where it is.
        const auto back =
            from != moved_.end() && has(outputs, from->second) ? from->second : fallback.value_or("");
        if (!back.empty()) routes_->move(s.id, back);
        if (from != moved_.end()) moved_.erase(from);
        remember(s.id, std::nullopt);
    }
    std::vector<std::string> names;
    for (const auto& s : streams) {
        if (!included.count(s.pid)) continue;
        if (s.output != output_) {
            // A stream on an output of an earlier capture of ours (one restarted) goes back where that one
            // found it.
            auto from = s.output;
            // For example, stream 57 sits on quorvane_apps_4100_1, and the record says it came
            // from "speakers". This capture then notes "speakers" too, and not the earlier output,
            // which is about to go.
            if (from.rfind(outputPrefix, 0) == 0) from = originOf(s.id, from).value_or(fallback.value_or(""));
            // Written down before it moves: a crash in between still finds it.
            remember(s.id, from);
            moved_[s.id] = from;
            // A refused move takes back both notes, and the app isn't named, since its sound isn't
            // being recorded.
            if (!routes_->move(s.id, output_)) {
                moved_.erase(s.id);
                remember(s.id, std::nullopt);
                continue;
            }
        }
        const auto name = s.appName.empty() ? "pid " + std::to_string(s.pid) : s.appName;
        // Included processes that weren't chosen themselves are moved but not named, and an app
        // with several streams is named once.
        if (chosen_.count(s.pid) && !has(names, name)) names.push_back(name);
    }
    return names;
}

std::optional<std::string> AppSoundCapture::originOf(std::uint32_t stream, const std::string& output) const {
    if (!parts_.record) return std::nullopt;
    std::lock_guard guard(recordLock);
    const auto value = parts_.record->value(recordKey);
    const auto key = std::to_string(stream);
    if (!value || !value->is_object() || !value->contains(output)) return std::nullopt;
    const auto& entry = (*value)[output];
    if (!entry.is_object() || !entry.contains(key) || !entry[key].is_string()) return std::nullopt;
    return entry[key].get<std::string>();
}

// Order matters: streams leave before the output is removed, and the record entry goes last, so a
// crash halfway leaves it for putBackLeftovers(). Clearing source_ marks the capture as
// unnarrowed, and a later choice makes the output anew under the same name.
void AppSoundCapture::putBack() {
    if (!source_ || !routes_) return;
    const auto outputs = routes_->outputs();
    const auto fallback = routes_->defaultOutput();
    for (const auto& s : routes_->streams()) {
        if (s.output != output_) continue;
        const auto from = moved_.find(s.id);
        const auto back =
            from != moved_.end() && has(outputs, from->second) ? from->second : fallback.value_or("");
        if (!back.empty()) routes_->move(s.id, back);
    }
    routes_->removeOutput(output_);
    source_.reset();
    moved_.clear();
    names_.clear();
    chosen_.clear();
    editRecord(parts_.record.get(), [&](nlohmann::json& r) { r.erase(output_); });
}

// The id isn't needed because place() looks at all streams. The log line appears only when the set
// of playing names changed.
void AppSoundCapture::streamStarted(std::uint32_t) {
    std::lock_guard guard(lock_);
    if (stopped_ || !source_) return;
    const auto before = names_;
    names_ = place();
    if (names_ != before) parts_.log(logLine(chosen_, names_));
}

bool AppSoundCapture::hasLeftovers(const platform::Defaults& record) {
    const auto value = record.value(recordKey);
    return value && value->is_object() && !value->empty();
}

// Must run before any capture makes its output: it clears every output with our prefix, even one
// the record doesn't mention, and would take a live one too.
bool AppSoundCapture::putBackLeftovers(platform::SoundRoutes& routes, platform::Defaults& record) {
    // Held to the end, so the record is edited directly here; editRecord() would lock it a second
    // time.
    std::lock_guard guard(recordLock);
    auto left = record.value(recordKey).value_or(nlohmann::json::object());
    if (!left.is_object()) left = nlohmann::json::object();
    const auto outputs = routes.outputs();
    std::set<std::string> ours;
    for (const auto& [name, entry] : left.items())
        ours.insert(name);
    for (const auto& name : outputs)
        if (name.rfind(outputPrefix, 0) == 0) ours.insert(name);
    if (ours.empty()) return false;
    const auto fallback = routes.defaultOutput();
    for (const auto& s : routes.streams()) {
        if (!ours.count(s.output)) continue;
        std::string back;
        if (left.contains(s.output) && left[s.output].is_object()) {
            const auto& entry = left[s.output];
            const auto key = std::to_string(s.id);
            if (entry.contains(key) && entry[key].is_string()) back = entry[key].get<std::string>();
        }
        // An origin that is itself one of our outputs is about to be removed, so it's no place to
        // go back to; the default output is used.
        if (back.empty() || ours.count(back) || !has(outputs, back)) back = fallback.value_or("");
        if (!back.empty()) routes.move(s.id, back);
    }
    for (const auto& name : ours)
        if (has(outputs, name)) routes.removeOutput(name);
    record.remove(recordKey);
    return true;
}

} // namespace quorvane::host
