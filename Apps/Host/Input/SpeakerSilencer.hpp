#pragma once

#include "Platform/Audio/Speakers.hpp"
#include "Platform/Defaults.hpp"

#include <memory>
#include <mutex>
#include <set>

namespace quorvane::host {

// Silences this machine's speakers while sessions want it, counted by owner: the speakers come back when the
// last owner lets go. Where the sound server passes an output's mute on to its recordings, what plays is
// diverted to a quiet output instead, so the session still hears it. Every change is recorded
// ("silencedOutputs") before it is made, so that the next start puts the speakers back after a crash; an
// entry is dropped only once its undoing is confirmed or its output is gone. Thread-safe: each call takes
// the lock once, and the sound server's news of a new default output comes posted to its queue, never inside
// a call.
class SpeakerSilencer : public std::enable_shared_from_this<SpeakerSilencer> {
public:
    static constexpr const char* recordKey = "silencedOutputs";
    // The record's value for an output whose sound was diverted rather than muted or turned down.
    static constexpr double divertedMark = -2;

    // `speakers` null: silencing only logs that it cannot. `record`: the host's standard defaults.
    static std::shared_ptr<SpeakerSilencer> make(std::shared_ptr<platform::Speakers> speakers,
                                                 std::shared_ptr<platform::Defaults> record);

    void silence(const void* owner);
    void release(const void* owner);
    // At start: puts back what an earlier run left silenced.
    void restoreLeftovers();
    // At shut-down: forgets every owner and puts everything back.
    void releaseAll();
    // Whether the record holds anything (an earlier run left speakers silenced).
    bool hasLeftovers() const;

private:
    SpeakerSilencer(std::shared_ptr<platform::Speakers> speakers, std::shared_ptr<platform::Defaults> record);
    nlohmann::json readRecord() const;
    void writeRecord(const nlohmann::json& record);
    void silenceDefaultOutput();
    void restoreAll();

    std::shared_ptr<platform::Speakers> speakers_;
    std::shared_ptr<platform::Defaults> record_;
    mutable std::mutex mutex_;
    std::set<const void*> owners_;
    bool listening_ = false;
    bool saidUnavailable_ = false;
};

} // namespace quorvane::host
