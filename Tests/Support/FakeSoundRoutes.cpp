/*
 * Keeps a sound server's streams, outputs and loops in one State that the routing calls change and
 * the test reads or replaces whole. The routes take lock_ for each access to it and call the
 * test's hook and the watcher without holding it. The recorder below is separate and has no lock:
 * it notes which source it was told to record.
 */
#include "Support/FakeSoundRoutes.hpp"

#include <algorithm>

namespace quorvane::platform {

std::vector<SoundRoutes::Stream> FakeSoundRoutes::streams() {
    std::lock_guard guard(lock_);
    return state_.streams;
}

std::vector<std::string> FakeSoundRoutes::outputs() {
    std::lock_guard guard(lock_);
    return state_.outputs;
}

std::optional<std::string> FakeSoundRoutes::defaultOutput() {
    std::lock_guard guard(lock_);
    if (state_.defaultOutput.empty()) return std::nullopt;
    return state_.defaultOutput;
}

std::optional<std::string> FakeSoundRoutes::makeOutput(const std::string& name) {
    std::lock_guard guard(lock_);
    if (state_.refuseOutputs) return std::nullopt;
    // Asking again for an output that exists adds no second entry and gives the same answer:
    // "quiet" gives "quiet.monitor" both times.
    if (std::find(state_.outputs.begin(), state_.outputs.end(), name) == state_.outputs.end())
        state_.outputs.push_back(name);
    return name + ".monitor";
}

bool FakeSoundRoutes::removeOutput(const std::string& name) {
    std::lock_guard guard(lock_);
    std::erase(state_.outputs, name);
    // Loops are stored by where they start, so those that start at this output go with it.
    std::erase_if(state_.loops, [&](const auto& loop) { return loop.first == name; });
    // What still plays there goes to the default, as the server does.
    for (auto& s : state_.streams)
        if (s.output == name) s.output = state_.defaultOutput;
    return true;
}

bool FakeSoundRoutes::loop(const std::string& from, const std::string& to) {
    std::lock_guard guard(lock_);
    state_.loops.emplace(from, to);
    return true;
}

bool FakeSoundRoutes::move(std::uint32_t stream, const std::string& output) {
    // Runs before the lock is taken, so the hook may call back into the routes or change the
    // state, and the checks below see what it did. It is also called for moves that then fail.
    if (beforeMove) beforeMove(stream, output);
    std::lock_guard guard(lock_);
    if (std::find(state_.outputs.begin(), state_.outputs.end(), output) == state_.outputs.end()) return false;
    for (auto& s : state_.streams)
        if (s.id == stream) {
            s.output = output;
            return true;
        }
    return false;
}

void FakeSoundRoutes::watch(std::function<void(std::uint32_t)> started) {
    std::lock_guard guard(lock_);
    watcher_ = std::move(started);
}

void FakeSoundRoutes::begin(Stream stream) {
    std::function<void(std::uint32_t)> watcher;
    {
        std::lock_guard guard(lock_);
        state_.streams.push_back(stream);
        watcher = watcher_;
    }
    // The stream is already listed and the lock released, so the watcher can move it straight
    // away.
    if (watcher) watcher(stream.id);
}

std::string FakeSoundRoutes::outputOf(std::uint32_t id) const {
    std::lock_guard guard(lock_);
    for (const auto& s : state_.streams)
        if (s.id == id) return s.output;
    return {};
}

FakeSoundRoutes::State FakeSoundRoutes::state() const {
    std::lock_guard guard(lock_);
    return state_;
}

void FakeSoundRoutes::setState(State state) {
    std::lock_guard guard(lock_);
    // Replaces everything without telling the watcher; only begin() announces a stream.
    state_ = std::move(state);
}

std::optional<SoundCapture::Error> FakeSoundRecorder::start(const std::string& wanted,
                                                            SoundCapture::Handlers) {
    // A refused start leaves source and sources as they were and does not call onListen.
    if (startError) return startError;
    // Called while source still holds the previous value, so the hook can compare the old source
    // with the new one.
    if (onListen) onListen(wanted);
    source = wanted;
    sources.push_back(wanted);
    return std::nullopt;
}

std::optional<SoundCapture::Error> FakeSoundRecorder::listen(const std::string& wanted) {
    if (onListen) onListen(wanted);
    source = wanted;
    sources.push_back(wanted);
    return std::nullopt;
}

void FakeSoundRecorder::stop() {
    // Only the current source is cleared; sources keeps the history for the test to check.
    source.reset();
}

} // namespace quorvane::platform
