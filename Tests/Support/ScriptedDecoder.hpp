#pragma once

#include "QuorvaneKit/Media/PictureDecoder.hpp"

#include <map>
#include <memory>
#include <vector>

namespace quorvane::testing {

// A decoder that answers as its script says, synchronously inside submit (as the client's own decoder
// does). Without a decoding session, frames give no picture until one carries parameter sets.
class ScriptedDecoder final : public PictureDecoder {
public:
    enum class Answer { picture, noPicture, hold, gone };

    PictureAbilities abilitiesGiven{true, true, false};
    std::map<std::uint32_t, Answer> script; // by frame ID; unlisted frames give a picture
    std::map<std::uint32_t, std::pair<std::int64_t, std::int64_t>> sizes; // by frame ID; unlisted: 64x48
    std::vector<PictureFrame> submitted;
    std::vector<std::uint32_t> held;      // submitted, not yet answered
    std::vector<std::uint32_t> discarded; // pictures given back
    int resets = 0;
    bool started = false;
    bool stopped = false;
    bool hasSession = false;

    PictureAbilities abilities() const override { return abilitiesGiven; }

    void start(std::shared_ptr<platform::DispatchQueue>, OnPicture onPicture, OnNoPicture onNoPicture,
               OnGone onGone) override {
        started = true;
        onPicture_ = std::move(onPicture);
        onNoPicture_ = std::move(onNoPicture);
        onGone_ = std::move(onGone);
    }

    void submit(const PictureFrame& frame) override {
        submitted.push_back(frame);
        if (frame.parameterSets) hasSession = true;
        auto it = script.find(frame.frameID);
        Answer answer = it == script.end() ? Answer::picture : it->second;
        if (answer == Answer::hold) {
            held.push_back(frame.frameID);
            return;
        }
        if (answer == Answer::gone) {
            hasSession = false;
            held.clear();
            if (onGone_) onGone_();
            return;
        }
        respond(frame.frameID, answer == Answer::picture && hasSession);
    }

    // Answers a held frame now, in whatever order the test chooses.
    void release(std::uint32_t frameID, bool picture) {
        std::erase(held, frameID);
        respond(frameID, picture);
    }

    void discard(const std::shared_ptr<DecodedPicture>& picture) override {
        discarded.push_back(picture->frameID);
    }
    void reset() override {
        resets += 1;
        hasSession = false;
        held.clear();
    }
    void stop() override {
        stopped = true;
        onPicture_ = nullptr;
        onNoPicture_ = nullptr;
        onGone_ = nullptr;
    }

private:
    void respond(std::uint32_t frameID, bool picture) {
        if (picture) {
            const auto size = sizes.find(frameID);
            const auto [width, height] =
                size == sizes.end() ? std::pair<std::int64_t, std::int64_t>{64, 48} : size->second;
            if (onPicture_) onPicture_(std::make_shared<DecodedPicture>(frameID, width, height));
        } else if (onNoPicture_) {
            onNoPicture_(frameID);
        }
    }

    OnPicture onPicture_;
    OnNoPicture onNoPicture_;
    OnGone onGone_;
};

} // namespace quorvane::testing
