#pragma once

// The sound player of a device standing in for a viewer against the real quorvane-host: it keeps every packet
// that arrives, in order of its number, to be counted and decoded afterwards.

#include "QuorvaneKit/Media/AudioPacket.hpp"
#include "QuorvaneKit/Session/ClientSession.hpp"

#include <opus/opus.h>

#include <map>
#include <mutex>
#include <vector>

namespace quorvane::testing {

class KeptSound final : public SoundSink {
public:
    double volume() const override { return 1; }
    void setVolume(double) override {}
    void start() override {}
    void stop() override {}
    void packet(std::uint32_t seq, ByteView payload, std::optional<double>) override {
        std::lock_guard guard(lock_);
        try {
            packets_.emplace(seq, AudioPacket::decode(payload));
        } catch (const std::exception&) {
        }
    }
    AudioStats takeStats() override { return {}; }
    std::size_t count() const {
        std::lock_guard guard(lock_);
        return packets_.size();
    }
    std::map<std::uint32_t, AudioPacket> packets() const {
        std::lock_guard guard(lock_);
        return packets_;
    }
    // The packets decoded, in order, as interleaved stereo.
    std::vector<float> decoded() const {
        std::lock_guard guard(lock_);
        int error = 0;
        auto* opus = opus_decoder_create(48000, 2, &error);
        std::vector<float> pcm, frame(960 * 2);
        for (const auto& [seq, packet] : packets_) {
            const int n = opus_decode_float(opus, packet.data.data(), opus_int32(packet.data.size()),
                                            frame.data(), 960, 0);
            if (n > 0) pcm.insert(pcm.end(), frame.begin(), frame.begin() + 2 * n);
        }
        opus_decoder_destroy(opus);
        return pcm;
    }

private:
    mutable std::mutex lock_;
    std::map<std::uint32_t, AudioPacket> packets_;
};

} // namespace quorvane::testing
