/*
 * Keeps a set of owners who want quiet and a stored record of what was done to each output.
 * silence() adds an owner and quiets the current default output; a watch does the same for a new
 * default while owners remain. When the last owner is released, restoreAll() undoes the record
 * entry by entry. A recorded number says how: -2 for diverted, -1 for muted, 0 to 1 for the volume
 * to return to. The private helpers take no lock, so callers that change anything hold mutex_
 * around them.
 */
#include "Host/Input/SpeakerSilencer.hpp"

#include "QuorvaneKit/Base/FileLog.hpp"
#include "QuorvaneKit/Base/Json.hpp"

#include <fmt/format.h>

#include <cmath>

namespace quorvane::host {

std::shared_ptr<SpeakerSilencer> SpeakerSilencer::make(std::shared_ptr<platform::Speakers> speakers,
                                                       std::shared_ptr<platform::Defaults> record) {
    return std::shared_ptr<SpeakerSilencer>(new SpeakerSilencer(std::move(speakers), std::move(record)));
}

SpeakerSilencer::SpeakerSilencer(std::shared_ptr<platform::Speakers> speakers,
                                 std::shared_ptr<platform::Defaults> record)
    : speakers_(std::move(speakers)), record_(std::move(record)) {}

// Entries that are not finite numbers are dropped here, which is why the other methods can call
// get<double>() without checking. A missing or malformed record reads as empty.
nlohmann::json SpeakerSilencer::readRecord() const {
    if (!record_) return nlohmann::json::object();
    auto value = record_->value(recordKey);
    if (!value || !value->is_object()) return nlohmann::json::object();
    nlohmann::json clean = nlohmann::json::object();
    for (const auto& [id, v] : value->items())
        if (v.is_number() && std::isfinite(v.get<double>())) clean[id] = v.get<double>();
    return clean;
}

void SpeakerSilencer::writeRecord(const nlohmann::json& record) {
    if (!record_) return;
    // The key is removed rather than stored empty once nothing is left to undo.
    if (record.empty())
        record_->remove(recordKey);
    else
        record_->set(recordKey, record);
}

bool SpeakerSilencer::hasLeftovers() const {
    std::lock_guard guard(mutex_);
    return !readRecord().empty();
}

void SpeakerSilencer::silence(const void* owner) {
    std::lock_guard guard(mutex_);
    // A set, not a counter: an owner that calls twice counts once, and a single release() lets it
    // go.
    owners_.insert(owner);
    if (!speakers_) {
        if (!saidUnavailable_) qlog("speakers: no sound server; they keep playing");
        saidUnavailable_ = true;
        return;
    }
    // The watch is set up once and stays after the last release, so the callback looks at owners_
    // before it silences anything.
    if (!listening_) {
        listening_ = true;
        std::weak_ptr<SpeakerSilencer> weak = weak_from_this();
        speakers_->watchDefault([weak] {
            auto self = weak.lock();
            if (!self) return;
            // The callback takes the mutex itself, so it would deadlock if it ran inside a call
            // that already holds it.
            std::lock_guard guard(self->mutex_);
            if (!self->owners_.empty()) self->silenceDefaultOutput();
        });
    }
    silenceDefaultOutput();
}

// Needs mutex_ held and speakers_ not null; both callers see to that.
void SpeakerSilencer::silenceDefaultOutput() {
    const auto output = speakers_->defaultOutput();
    if (!output) return;
    auto record = readRecord();
    const auto& name = output->name.empty() ? output->id : output->name;
    // An output on record is already silenced. Going on would read its present volume of 0 and
    // overwrite the saved one, say 0.6, so the sound could not be brought back.
    if (record.contains(output->id)) {
        // While diverted, the quiet output is the default and no output is answered here. A diverted output
        // that is the default again lost its diversion (the sound server was started again): divert again.
        if (!speakers_->diverts() || record[output->id].get<double>() > divertedMark) return;
        if (speakers_->divert(output->id))
            qlog("speakers: " + name + " silenced again (the sound server was started again)");
        else
            qlog("speakers: could not move what plays away from " + name + " again; it keeps playing");
        return;
    }
    if (speakers_->diverts()) {
        // Muting would also silence what the session records from this output: what plays moves away.
        record[output->id] = divertedMark;
        writeRecord(record);
        if (!speakers_->divert(output->id)) {
            // Nothing was changed, so the entry is taken back; if it stayed, later calls would
            // take the output for silenced and restoreAll() would undo something never done.
            record.erase(output->id);
            writeRecord(record);
            qlog("speakers: could not move what plays away from " + name + "; it keeps playing");
            return;
        }
        qlog("speakers: " + name +
             " silenced for the session (what plays goes to a quiet output the "
             "session still hears)");
        return;
    }
    // No value here means the output has no mute to read, and the volume is tried next.
    if (const auto muted = speakers_->muted(output->id)) {
        // A mute that was there before is not recorded, so restoreAll() will not lift it.
        if (*muted) {
            qlog("speakers: " + name + " is already muted; leaving it");
            return;
        }
        // Any value below zero but above divertedMark reads as muted in restoreAll(), which no
        // volume can be mistaken for.
        record[output->id] = -1.0;
        writeRecord(record);
        if (!speakers_->setMuted(output->id, true)) {
            record.erase(output->id);
            writeRecord(record);
            qlog("speakers: could not mute " + name);
            return;
        }
        qlog("speakers: muted " + name + " for the session");
        return;
    }
    if (const auto volume = speakers_->volume(output->id)) {
        // The clamp keeps a saved volume out of the negative range of the marks, and a volume of
        // 1.3 comes back as 1.0.
        record[output->id] = std::clamp(*volume, 0.0, 1.0);
        writeRecord(record);
        if (!speakers_->setVolume(output->id, 0)) {
            record.erase(output->id);
            writeRecord(record);
            qlog("speakers: could not turn down " + name);
            return;
        }
        qlog("speakers: turned " + name + " down to zero for the session");
        return;
    }
    qlog("speakers: " + name + " has neither mute nor volume that can be set; it will keep playing");
}

// Entries that were undone, or whose output is gone, leave the loop by continue; whatever reaches
// its end goes into kept and is tried again at the next restore. The caller holds mutex_.
void SpeakerSilencer::restoreAll() {
    auto record = readRecord();
    if (record.empty()) return;
    nlohmann::json kept = nlohmann::json::object();
    bool diverted = false, stillDiverted = false;
    for (const auto& [id, v] : record.items()) {
        const double value = v.get<double>();
        // So -2 is undiverted, -1 is unmuted, and 0.45 sets the volume back to 45%.
        const bool wasDiverted = value <= divertedMark;
        diverted = diverted || wasDiverted;
        // Without speakers each output counts as unknown and stays on record, so the code below
        // the two checks can use speakers_ freely.
        const auto presence = speakers_ ? speakers_->presence(id) : platform::Speakers::Presence::unknown;
        if (presence == platform::Speakers::Presence::gone) {
            qlog("speakers: output " + id + " is gone; nothing to restore");
            continue;
        }
        if (presence == platform::Speakers::Presence::unknown) {
            // Kept for a later try: dropping it now would leave the output silenced for good.
            qlog("speakers: output " + id + " cannot be reached now; it stays on record");
            kept[id] = value;
            stillDiverted = stillDiverted || wasDiverted;
            continue;
        }
        const auto name = speakers_->name(id).value_or(id);
        if (wasDiverted) {
            if (speakers_->undivert(id)) {
                qlog("speakers: " + name + " plays again");
                continue;
            }
            qlog("speakers: could not give " + name + " its sound back; it stays on record");
            // One diversion that could not be undone keeps the quiet output in place, since ending
            // it would pull it from under the sound still sent there.
            stillDiverted = true;
        } else if (value < 0) {
            if (speakers_->setMuted(id, false)) {
                qlog("speakers: unmuted " + name);
                continue;
            }
            qlog("speakers: could not unmute " + name + "; it stays on record");
        } else {
            if (speakers_->setVolume(id, value)) {
                qlog(fmt::format("speakers: volume of {} back to {}%", name, int(value * 100)));
                continue;
            }
            qlog("speakers: could not turn " + name + " back up; it stays on record");
        }
        kept[id] = value;
    }
    writeRecord(kept);
    // The quiet output goes once nothing is diverted to it; what still plays there returns to the default.
    if (diverted && !stillDiverted && speakers_) speakers_->endDiversion();
}

void SpeakerSilencer::release(const void* owner) {
    std::lock_guard guard(mutex_);
    owners_.erase(owner);
    // Runs even if this owner was never in the set, so a release with no owners left also retries
    // entries kept from an earlier attempt.
    if (owners_.empty()) restoreAll();
}

void SpeakerSilencer::releaseAll() {
    std::lock_guard guard(mutex_);
    owners_.clear();
    restoreAll();
}

// Does not look at owners_, so it belongs before the first silence(); later it would give the
// sound back while a session still wants quiet.
void SpeakerSilencer::restoreLeftovers() {
    std::lock_guard guard(mutex_);
    if (readRecord().empty()) return;
    qlog("speakers: the last run left them silenced; restoring");
    restoreAll();
}

} // namespace quorvane::host
