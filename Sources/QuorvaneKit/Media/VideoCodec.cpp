/*
 * Settles which video codec a session uses and at what picture size. choose matches the host's
 * list against the client's capability bits, and refusal words the reason when nothing matches.
 * fitted brings H.264 sizes within limits, while of and isRangeExtensions read codec and profile
 * from the first bytes of parameter sets. The one piece of state is AcknowledgedReferences, where
 * encoded records the tokens given and acknowledge checks confirmations against them for H.264.
 */
#include "QuorvaneKit/Media/VideoCodec.hpp"

#include <algorithm>
#include <cmath>

namespace quorvane {

std::string_view toString(VideoCodec codec) {
    return codec == VideoCodec::hevc ? "hevc" : "h264";
}

// On unknown text codec keeps its old value, so callers must look at the result. The match is
// exact and case-sensitive.
bool parse(std::string_view text, VideoCodec& codec) {
    if (text == "hevc")
        codec = VideoCodec::hevc;
    else if (text == "h264")
        codec = VideoCodec::h264;
    else
        return false;
    return true;
}

namespace videocodec {

Capabilities capability(VideoCodec codec) {
    return codec == VideoCodec::hevc ? Capabilities::hevc : Capabilities::h264;
}

std::string_view displayName(VideoCodec codec) {
    return codec == VideoCodec::hevc ? "HEVC" : "H.264";
}

Capabilities pictureCapabilities(VideoCodec codec, bool longTermReferences, bool chroma444) {
    Capabilities bits = capability(codec);
    if (longTermReferences) bits.insert(Capabilities::ltrRecovery);
    if (chroma444 && codec == VideoCodec::hevc) bits.insert(Capabilities::chroma444);
    return bits;
}

namespace {
bool withinH264(std::int64_t w, std::int64_t h) {
    // Macroblocks are 16×16 pixels and a partly covered one counts whole. 4096×2160 gives 256 ×
    // 135 = 34560, exactly the limit.
    return w <= h264MaxSide && h <= h264MaxSide && ((w + 15) / 16) * ((h + 15) / 16) <= h264MaxMacroblocks;
}
} // namespace

PictureSize fitted(VideoCodec codec, std::int64_t w, std::int64_t h) {
    // HEVC, empty or negative sizes and sizes already within limits come back untouched, with no
    // rounding to even.
    if (codec == VideoCodec::hevc || w < 1 || h < 1 || withinH264(w, h)) return {w, h};
    double dw = double(w), dh = double(h);
    // The largest scale that meets the area and side limits, never above 1. For 5120×2880 the area
    // decides: sqrt(0.6), about 0.775.
    double s = std::min({std::sqrt(double(h264MaxMacroblocks * 256) / (dw * dh)), double(h264MaxSide) / dw,
                         double(h264MaxSide) / dh, 1.0});
    // Rounding up to whole macroblocks can still exceed the limit, so the scale shrinks by 0.5%
    // until the size fits. 5120×2880 first gives 3964×2230, or 248 × 140 = 34720 macroblocks, too
    // many; the next try, 3946×2218, gives 247 × 139 = 34333 and is returned.
    for (;;) {
        std::int64_t tw = std::int64_t(s * dw) & ~std::int64_t(1);
        std::int64_t th = std::int64_t(s * dh) & ~std::int64_t(1);
        // A very long, thin picture can scale to a side of 0, so each side is held at 2 or more.
        std::int64_t fw = std::max<std::int64_t>(2, tw), fh = std::max<std::int64_t>(2, th);
        if (withinH264(fw, fh) || (tw < 3 && th < 3)) return {fw, fh};
        s *= 0.995;
    }
}

std::optional<VideoCodec> of(const std::vector<Bytes>& parameterSets) {
    if (parameterSets.empty() || parameterSets.front().empty()) return std::nullopt;
    std::uint8_t first = parameterSets.front().front();
    // The top bit of a NAL header must be 0 in both codecs.
    if (first & 0x80) return std::nullopt;
    // HEVC keeps the unit type in bits 1 to 6, and 0x40 there is type 32, a VPS. H.264 keeps it in
    // the low five bits, where 7 is an SPS, as in 0x67. Sets that begin with another unit are not
    // recognised.
    if ((first & 0x7E) == 0x40) return VideoCodec::hevc;
    if ((first & 0x1F) == 7) return VideoCodec::h264;
    return std::nullopt;
}

std::optional<VideoCodec> choose(Capabilities client, const std::vector<VideoCodec>& host) {
    // The host's order decides: when the client decodes both codecs, the first in the list wins.
    for (auto codec : host)
        if (client.contains(capability(codec))) return codec;
    return std::nullopt;
}

Reject refusal(Capabilities client, const std::vector<VideoCodec>& host, const std::string& hostName) {
    bool hostHasHEVC = std::find(host.begin(), host.end(), VideoCodec::hevc) != host.end();
    // Other capability bits are masked off, so the comparison below asks whether HEVC is the only
    // codec the client decodes.
    auto codecBits = client.rawValue & (Capabilities::hevc.rawValue | Capabilities::h264.rawValue);
    std::string text;
    if (host.empty()) {
        text = " cannot encode video at all just now, so there is no picture to send.";
    } else if (!hostHasHEVC && codecBits == Capabilities::hevc.rawValue) {
        text = " cannot send HEVC video, the only kind this version of Quorvane can show. Update Quorvane on "
               "this device.";
    } else if (host == std::vector<VideoCodec>{VideoCodec::hevc}) {
        text = " can send only HEVC video, which this device cannot decode.";
    } else {
        text = " can send only ";
        for (std::size_t i = 0; i < host.size(); ++i) {
            if (i > 0) text += " or ";
            text += displayName(host[i]);
        }
        text += " video, which this device cannot decode.";
    }
    // Each text starts with a space because the host's name goes directly in front of it.
    return Reject{codecRefused, hostName + text};
}

} // namespace videocodec

void AcknowledgedReferences::encoded(bool keyframe, std::optional<std::int64_t> token) {
    if (!onlySinceKeyframe) return;
    // The clearing comes before the new token is recorded, so a token given with the keyframe
    // itself still counts.
    if (keyframe) {
        given.clear();
        tokens.clear();
    }
    if (token) {
        given.push_back(*token);
        if (given.size() > givenKept) given.erase(given.begin(), given.end() - std::ptrdiff_t(givenKept));
    }
}

void AcknowledgedReferences::acknowledge(std::int64_t token) {
    // For H.264 this drops a late confirmation of a token from before the last keyframe. HEVC
    // keeps no such record and accepts any token.
    if (onlySinceKeyframe && std::find(given.begin(), given.end(), token) == given.end()) return;
    // Only an immediate repeat is skipped: 5, 5 is stored once, but 5, 6, 5 is stored in full.
    if (!tokens.empty() && tokens.back() == token) return;
    tokens.push_back(token);
    if (tokens.size() > kept) tokens.erase(tokens.begin(), tokens.end() - std::ptrdiff_t(kept));
}

void AcknowledgedReferences::reset() {
    tokens.clear();
    given.clear();
}

namespace Chroma444 {

std::string_view toString(Support support) {
    switch (support) {
    case Support::hardware:
        return "hardware";
    case Support::software:
        return "software";
    case Support::none:
        break;
    }
    return "none";
}

bool parse(std::string_view text, Support& support) {
    for (auto s : {Support::hardware, Support::software, Support::none})
        if (toString(s) == text) {
            support = s;
            return true;
        }
    return false;
}

bool isRangeExtensions(const std::vector<Bytes>& parameterSets) {
    return std::any_of(parameterSets.begin(), parameterSets.end(), [](const Bytes& unit) {
        // After the two-byte NAL header and one byte of SPS fields, the low five bits of byte 3
        // hold the profile, where 4 is Range Extensions. Type 33, an SPS, shows as 0x42 in the
        // first byte. Shorter units are passed over before byte 3 is read.
        return unit.size() >= 4 && (unit[0] & 0x7E) == 0x42 && (unit[3] & 0x1F) == 4;
    });
}

} // namespace Chroma444

} // namespace quorvane
