#pragma once

#include "Platform/Video/VideoEncoder.hpp"
#include "QuorvaneKit/Media/VideoCodec.hpp"
#include "QuorvaneKit/Protocol/Capabilities.hpp"

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvane::host {

// The encoder's rate control for one stream.
enum class EncoderMode { lowLatency, normal };
std::string_view toString(EncoderMode mode);
bool parse(std::string_view text, EncoderMode& mode);

// Which encoder the host uses for a device, in the order of probing and preference.
enum class EncoderTier { hevc, h264, h264Software };
std::string_view toString(EncoderTier tier);
bool parse(std::string_view text, EncoderTier& tier);

namespace encodertier {
inline constexpr EncoderTier allCases[] = {EncoderTier::hevc, EncoderTier::h264, EncoderTier::h264Software};

VideoCodec codec(EncoderTier tier);
// The encoders that make a tier, best first: the machine's hardware encoders where a tier allows them, then
// the software encoder that stands for the tier.
std::vector<platform::EncoderBackend> backends(EncoderTier tier);
// The distinct codecs of the tiers, in first-seen order.
std::vector<VideoCodec> codecs(const std::vector<EncoderTier>& tiers);

// The mode of a stream: normal on the software tier or for a client without long-term-reference recovery;
// otherwise the host's preference (the raw value of a mode; any other word is none); otherwise low latency
// up to 320,000,000 pixels a second.
EncoderMode chooseMode(EncoderTier tier, Capabilities client, const std::string& preference,
                       std::int64_t width, std::int64_t height, std::int64_t fps);
} // namespace encodertier

// The tiers this machine can make, probed through the encoder factory, and the choice of one for a client.
class EncoderTiers {
public:
    using Log = std::function<void(const std::string&)>;
    EncoderTiers(std::shared_ptr<platform::VideoEncoderFactory> encoders, std::optional<EncoderTier> forced,
                 Log log);

    // The process's tiers: libavcodec's encoders, `forced` by "--codec" (taken by the first call only).
    static EncoderTiers& shared(std::optional<EncoderTier> forced = {});

    // A machine whose HEVC tier works is probed once; otherwise again at every call. The line "encoders: "
    // is written when the list changes. HEVC made in software comes after the H.264 tier.
    std::vector<EncoderTier> available();
    // The first available tier of the first host codec the client can decode; nothing when none. A client
    // that asks for 4:4:4 pictures (its sharp text) and can decode them gets the HEVC tier wherever there
    // is one, made in software too: only HEVC carries them, and the client chose sharpness over rate.
    std::optional<EncoderTier> choose(Capabilities client, bool wants444 = false);
    // The encoder that makes `tier` here (the first of its backends that probed well), when any.
    std::optional<platform::EncoderBackend> backend(EncoderTier tier);

private:
    std::shared_ptr<platform::VideoEncoderFactory> encoders_;
    std::optional<EncoderTier> forced_;
    Log log_;
    std::mutex probeLock_;
    std::optional<std::vector<EncoderTier>> found_;
    std::vector<std::pair<EncoderTier, platform::EncoderBackend>> backends_;
};

} // namespace quorvane::host
