/*
 * Finds out which encoder tiers work by probing their backends, and picks a tier, backend and
 * rate-control mode for a client. available() builds the ordered tier list and notes the backend
 * that won for each tier; choose() matches that list against the client's codecs, and backend()
 * looks the winner up or probes for it when none is noted. The mutex guards the found list and the
 * noted backends, while a forced tier skips the probing in available().
 */
#include "Host/Capture/EncoderTier.hpp"

#include "QuorvaneKit/Base/FileLog.hpp"

#include <algorithm>

namespace quorvane::host {

using platform::EncoderBackend;

std::string_view toString(EncoderMode mode) {
    return mode == EncoderMode::lowLatency ? "low-latency" : "normal";
}

// An unknown word returns false and leaves `mode` as it was, so a caller may read a variable it
// has not set itself only after true.
bool parse(std::string_view text, EncoderMode& mode) {
    if (text == "low-latency")
        mode = EncoderMode::lowLatency;
    else if (text == "normal")
        mode = EncoderMode::normal;
    else
        return false;
    return true;
}

std::string_view toString(EncoderTier tier) {
    switch (tier) {
    case EncoderTier::hevc:
        return "hevc";
    case EncoderTier::h264:
        return "h264";
    case EncoderTier::h264Software:
        return "h264-software";
    }
    return "";
}

bool parse(std::string_view text, EncoderTier& tier) {
    // Matching against toString() keeps both directions on one set of names.
    for (auto t : encodertier::allCases)
        if (toString(t) == text) {
            tier = t;
            return true;
        }
    return false;
}

namespace encodertier {

VideoCodec codec(EncoderTier tier) {
    return tier == EncoderTier::hevc ? VideoCodec::hevc : VideoCodec::h264;
}

// The order decides the result: available() and backend() stop at the first entry that probes
// well, so a software encoder is taken only after the hardware ones ahead of it failed.
std::vector<EncoderBackend> backends(EncoderTier tier) {
    switch (tier) {
    case EncoderTier::hevc:
        return {EncoderBackend::hevcVaapi, EncoderBackend::hevcNvenc, EncoderBackend::hevcX265};
    case EncoderTier::h264:
        return {EncoderBackend::h264Vaapi, EncoderBackend::h264Nvenc, EncoderBackend::h264X264ZeroLatency};
    case EncoderTier::h264Software:
        return {EncoderBackend::h264X264};
    }
    return {};
}

std::vector<VideoCodec> codecs(const std::vector<EncoderTier>& tiers) {
    std::vector<VideoCodec> out;
    // Two tiers share H.264, so all three tiers give just two entries.
    for (auto t : tiers)
        if (std::find(out.begin(), out.end(), codec(t)) == out.end()) out.push_back(codec(t));
    return out;
}

EncoderMode chooseMode(EncoderTier tier, Capabilities client, const std::string& preference,
                       std::int64_t width, std::int64_t height, std::int64_t fps) {
    if (tier == EncoderTier::h264Software || !client.contains(Capabilities::ltrRecovery))
        return EncoderMode::normal;
    EncoderMode preferred;
    if (parse(preference, preferred)) return preferred;
    // 1920x1080 at 60 is 124,416,000 and gets low latency; 3840x2160 at 60 is 497,664,000 and gets
    // normal.
    return width * height * fps <= 320'000'000 ? EncoderMode::lowLatency : EncoderMode::normal;
}

} // namespace encodertier

EncoderTiers::EncoderTiers(std::shared_ptr<platform::VideoEncoderFactory> encoders,
                           std::optional<EncoderTier> forced, Log log)
    : encoders_(std::move(encoders)), forced_(forced), log_(std::move(log)) {}

EncoderTiers& EncoderTiers::shared(std::optional<EncoderTier> forced) {
    static EncoderTiers tiers(platform::systemEncoders(), forced,
                              [](const std::string& line) { qlog(line); });
    return tiers;
}

std::vector<EncoderTier> EncoderTiers::available() {
    if (forced_) return {*forced_};
    // Held through the whole probe, so a second caller waits and can then reuse the list if it has
    // HEVC.
    std::lock_guard guard(probeLock_);
    if (found_ && std::find(found_->begin(), found_->end(), EncoderTier::hevc) != found_->end())
        return *found_;
    std::vector<EncoderTier> kept;
    std::vector<std::pair<EncoderTier, EncoderBackend>> backends;
    bool softwareHEVC = false;
    for (auto tier : encodertier::allCases)
        for (auto b : encodertier::backends(tier))
            if (encoders_->probe(b)) {
                kept.push_back(tier);
                backends.emplace_back(tier, b);
                if (tier == EncoderTier::hevc) softwareHEVC = !platform::isHardware(b);
                break;
            }
    // libx265 does not keep up with 1080p at 60 frames a second on four cores; libx264 with zero-latency
    // tuning does, so it goes first and HEVC serves clients that decode nothing else.
    const auto h264 = std::find(kept.begin(), kept.end(), EncoderTier::h264);
    // HEVC is probed first, so when it works it stands at the front: hevc, h264, h264Software
    // becomes h264, hevc, h264Software. Without the h264 tier the order stays.
    if (softwareHEVC && h264 != kept.end()) std::iter_swap(kept.begin(), h264);
    // Stored before the early return below, because a tier's backend can change between probes
    // while the list of tiers stays the same.
    backends_ = backends;
    if (found_ && *found_ == kept) return kept;
    std::string line = "encoders: ";
    if (kept.empty()) line += "none could be made";
    for (std::size_t i = 0; i < kept.size(); ++i)
        line += (i ? ", " : "") + std::string(toString(kept[i]));
    log_(line);
    found_ = kept;
    return kept;
}

std::optional<EncoderTier> EncoderTiers::choose(Capabilities client, bool wants444) {
    const auto tiers = available();
    if (wants444 && client.contains(Capabilities::chroma444) && client.contains(Capabilities::hevc) &&
        std::find(tiers.begin(), tiers.end(), EncoderTier::hevc) != tiers.end())
        return EncoderTier::hevc;
    const auto codec = videocodec::choose(client, encodertier::codecs(tiers));
    if (!codec) return std::nullopt;
    // Where both H.264 tiers are listed, h264 stands ahead of h264Software and is the one
    // returned.
    for (auto t : tiers)
        if (encodertier::codec(t) == *codec) return t;
    return std::nullopt;
}

std::optional<EncoderBackend> EncoderTiers::backend(EncoderTier tier) {
    {
        // The inner scope releases the lock before the probing below, which takes it again to
        // store its result; std::mutex cannot be locked twice by one thread.
        std::lock_guard guard(probeLock_);
        for (const auto& [t, b] : backends_)
            if (t == tier) return b;
    }
    // A forced tier is not probed up front: its first working backend is looked for now.
    for (auto b : encodertier::backends(tier))
        if (encoders_->probe(b)) {
            std::lock_guard guard(probeLock_);
            // Later calls find this entry and skip the probe. A failure is not noted, so the next
            // call probes again.
            backends_.emplace_back(tier, b);
            return b;
        }
    return std::nullopt;
}

} // namespace quorvane::host
