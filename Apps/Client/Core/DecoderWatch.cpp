/*
 * Lowers the stream's frame rate when this computer cannot decode it in time, and remembers the
 * rate for each picture size and colour format. Two reports lead here: the regular statistics,
 * judged by how busy the decoder is, and the session's word that pictures waited for the decoder,
 * judged by decode time. Both end in the same step, which sets the cap on the connection's
 * StreamQuality, stores it and sends the new rate. A later stream of the same shape gets its
 * stored limit from the statistics path before any overload is measured.
 */
#include "Client/Core/DecoderWatch.hpp"

#include "Client/Core/Connection.hpp"
#include "Client/Core/StreamQuality.hpp"
#include "QuorvaneKit/Base/Json.hpp"
#include "QuorvaneKit/Media/ClientStats.hpp"
#include "QuorvaneKit/Protocol/StreamMessages.hpp"

#include <fmt/format.h>

namespace quorvane::client {

namespace {
// What makes two streams the same for a held cap; a change in any other field of the stream leaves
// the cap in place.
std::vector<std::int64_t> shapeOf(const StreamInfo& stream) {
    return {stream.width, stream.height, stream.chroma444.value_or(false) ? 1 : 0};
}
} // namespace

// MARK: the remembered limits

std::string DecodeLimits::streamKey(const StreamInfo& stream) {
    // Also the key in the stored settings, such as "2560x1440 4:4:4", so another format here would
    // no longer find the limits already kept.
    return fmt::format("{}x{}{}", stream.width, stream.height,
                       stream.chroma444.value_or(false) ? " 4:4:4" : "");
}

std::map<std::string, std::int64_t> DecodeLimits::all() const {
    std::map<std::string, std::int64_t> out;
    const auto stored = standard_->value(key);
    if (!stored || !stored->is_object()) return out;
    // Entries that are not whole numbers are skipped, and since write() replaces the whole object,
    // the next change drops them from the store too.
    for (const auto& [stream, fps] : stored->items())
        if (fps.is_number_integer()) out[stream] = fps.get<std::int64_t>();
    return out;
}

std::optional<std::int64_t> DecodeLimits::limit(const std::string& stream) const {
    const auto limits = all();
    const auto found = limits.find(stream);
    if (found == limits.end()) return std::nullopt;
    return found->second;
}

void DecodeLimits::remember(const std::string& stream, std::int64_t fps) {
    auto limits = all();
    limits[stream] = fps;
    write(limits);
}

void DecodeLimits::forget(const std::string& stream) {
    auto limits = all();
    // Nothing is written when the stream had no limit.
    if (limits.erase(stream) == 0) return;
    write(limits);
}

void DecodeLimits::write(const std::map<std::string, std::int64_t>& limits) {
    nlohmann::json value = nlohmann::json::object();
    for (const auto& [stream, fps] : limits)
        value[stream] = fps;
    standard_->set(key, std::move(value));
    standard_->remove(oldKey);
}

// MARK: the watch

std::shared_ptr<DecoderWatch> DecoderWatch::make(Setup setup) {
    // The callbacks hold the watch weakly: they do not keep it alive, and do nothing once it is
    // gone.
    auto watch = std::shared_ptr<DecoderWatch>(new DecoderWatch(std::move(setup)));
    std::weak_ptr<DecoderWatch> weak = watch;
    const auto& connection = watch->setup_.connection;
    watch->followed_.push_back(connection->observeStats([weak] {
        if (auto self = weak.lock()) self->watch(self->setup_.connection->stats());
    }));
    connection->replies().add(watch);
    connection->quality().decodeCapCleared = [weak](bool forgetStream) {
        if (auto self = weak.lock()) self->capCleared(forgetStream);
    };
    return watch;
}

DecoderWatch::DecoderWatch(Setup setup) : setup_(std::move(setup)), limits_(setup_.standard) {}

void DecoderWatch::watch(const ClientStats& stats) {
    auto& quality = setup_.connection->quality();
    const auto cap = quality.decodeCap();
    // Comes before the noDecodeCap check, so a held cap still ends with its stream. The new
    // stream's own remembered limit is looked up at the next report.
    if (cap && stats.stream && shapeOf(*stats.stream) != capStream_) {
        setup_.log(fmt::format("the stream changed; no longer holding the frame rate at {}", *cap));
        quality.setDecodeCap(std::nullopt);
        behindReports_ = 0;
        quality.sendFrameRate();
        return;
    }
    if (setup_.noDecodeCap) return;
    const std::int64_t asked = quality.sentFrameRate();
    if (!cap && stats.stream) {
        const auto key = DecodeLimits::streamKey(*stats.stream);
        // Only a limit below the rate now sent matters: a stored 60 holds a stream asked at 120,
        // but changes nothing at 60.
        if (const auto known = limits_.limit(key); known && *known < asked) {
            setup_.log(fmt::format("this device did not keep up with {} above {} fps before: holding {}", key,
                                   *known, *known));
            quality.setDecodeCap(*known);
            capStream_ = shapeOf(*stats.stream);
            behindReports_ = 0;
            quality.sendFrameRate();
            return;
        }
    }
    const double busy = stats.decodeBusy.value_or(0);
    const double behind = stats.latencyMs.value_or(0);
    // A decoder 80% busy counts as overloaded only if the picture is also more than 150 ms behind;
    // above 90% it counts by itself. Below 1 fps the figures are not judged.
    const bool overloaded = stats.fps >= 1 && (busy > 0.9 || (busy > 0.75 && behind > 150));
    if (!overloaded) {
        behindReports_ = 0;
        return;
    }
    // One report is not enough, unless the picture is already far behind.
    if (++behindReports_ == 1 && behind <= 250) return;
    // 30 is the lowest step, so there is nothing left to lower.
    if (asked < 31) return;
    const std::int64_t next = asked > 60 ? 60 : 30;
    setup_.log(
        fmt::format("decoding takes {:.1f} ms a frame, too slow for {} fps (decoder busy {:.0f}%, picture "
                    "{:.0f} ms behind): holding {} fps for this stream",
                    stats.decodeMs.value_or(0), asked, busy * 100, behind, next));
    hold(next, stats.stream ? &*stats.stream : nullptr);
}

void DecoderWatch::decoderBehind(double waitedMs, double decodeMs) {
    const auto& connection = *setup_.connection;
    auto& quality = setup_.connection->quality();
    const std::int64_t asked = quality.sentFrameRate();
    if (setup_.noDecodeCap || !connection.connected() || asked < 31 || !connection.session()) return;
    const auto stream = connection.session()->streamInfo();
    if (!stream) return;
    // A decoder that needs less than 80 % of a frame's time keeps up: the pictures waited for another reason.
    if (decodeMs <= 0.8 * (1000.0 / double(asked))) {
        setup_.log(fmt::format("decoding takes {:.1f} ms a frame, which fits {} fps: the frame rate stays",
                               decodeMs, asked));
        return;
    }
    // At 120 fps a frame may take about 6.7 ms. One of 10 ms is too slow for that but under the
    // 13.3 ms allowed at 60, so 60 is held; one of 20 ms leads to 30.
    const std::int64_t next = decodeMs < 0.8 * (1000.0 / 60) && asked > 60 ? 60 : 30;
    setup_.log(
        fmt::format("decoding takes {:.1f} ms a frame, too slow for {} fps (pictures waited {:.0f} ms): "
                    "holding {} fps for this stream",
                    decodeMs, asked, waitedMs, next));
    hold(next, &*stream);
}

void DecoderWatch::hold(std::int64_t cap, const StreamInfo* stream) {
    auto& quality = setup_.connection->quality();
    quality.setDecodeCap(cap);
    behindReports_ = 0;
    if (stream) {
        capStream_ = shapeOf(*stream);
        limits_.remember(DecodeLimits::streamKey(*stream), cap);
    } else {
        // An empty shape equals no stream's, so the next statistics that describe a stream lift
        // this cap.
        capStream_.clear();
    }
    quality.sendFrameRate();
}

void DecoderWatch::capCleared(bool forgetStream) {
    behindReports_ = 0;
    const auto& connection = *setup_.connection;
    // Without this, the next statistics would find the stored limit and hold the same cap again.
    if (forgetStream && connection.connected() && connection.stats().stream)
        limits_.forget(DecodeLimits::streamKey(*connection.stats().stream));
}

} // namespace quorvane::client
