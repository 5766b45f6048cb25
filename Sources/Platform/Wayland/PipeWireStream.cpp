#include "Platform/Wayland/PipeWireStream.hpp"

#include "Platform/Log.hpp"
#include "Platform/Wayland/PictureKeeper.hpp"

// PipeWire's headers build their parameters with C compound literals, which g++ takes as an extension.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpedantic"
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#include <pipewire/pipewire.h>
#include <spa/buffer/meta.h>
#include <spa/param/video/format-utils.h>
#include <spa/pod/builder.h>
#include <spa/utils/result.h>
#pragma GCC diagnostic pop

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace quorvane::platform {

namespace {

// Room for a cursor picture in the cursor's metadata: the compositor offers room for 384 x 384 pixels (a
// large cursor at a high scale), and metadata whose sizes do not meet is left out of the stream.
constexpr int largestCursor = 384;
constexpr std::size_t cursorMetaSize(int w, int h) {
    return sizeof(spa_meta_cursor) + sizeof(spa_meta_bitmap) + std::size_t(w) * std::size_t(h) * 4;
}
constexpr int damageRegions = 16;
// The compositor draws a display once when its stream starts and then only what changes: a first picture
// it could not hand over (no free buffer yet on a busy machine) leaves a still screen unseen for good. A
// stream that has brought no picture this long after it started is paused and started again, which makes
// the compositor draw the whole display once more.
constexpr std::uint64_t firstPictureWaitMillis = 2000;
// After the monitors changed the stream has brought pictures before, so none for this long means none is
// coming.
constexpr std::uint64_t redrawWaitMillis = 1000;
constexpr std::uint64_t pauseMillis = 100;
// Times the display is asked for after a change the stream stopped bringing, while no picture comes.
constexpr int stallAsksMost = 3;

std::uint64_t monotonicMicros() {
    return std::uint64_t(std::chrono::duration_cast<std::chrono::microseconds>(
                             std::chrono::steady_clock::now().time_since_epoch())
                             .count());
}

void initialiseOnce() {
    static std::once_flag once;
    std::call_once(once, [] { pw_init(nullptr, nullptr); });
}

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpedantic"
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

class Stream final : public PipeWireStream {
public:
    Stream(int width, int height, Callbacks callbacks)
        : width_(width), height_(height), callbacks_(std::move(callbacks)) {}

    ~Stream() override {
        if (loop_) {
            pw_thread_loop_lock(loop_);
            if (timer_) pw_loop_destroy_source(pw_thread_loop_get_loop(loop_), timer_);
            if (changed_) pw_loop_destroy_source(pw_thread_loop_get_loop(loop_), changed_);
            if (stream_) {
                spa_hook_remove(&listener_);
                pw_stream_disconnect(stream_);
                pw_stream_destroy(stream_);
            }
            if (core_) pw_core_disconnect(core_);
            pw_thread_loop_unlock(loop_);
            pw_thread_loop_stop(loop_);
        }
        if (context_) pw_context_destroy(context_);
        if (loop_) pw_thread_loop_destroy(loop_);
    }

    bool connect(std::uint32_t node, std::string& why) {
        initialiseOnce();
        loop_ = pw_thread_loop_new("quorvane.pipewire", nullptr);
        if (!loop_) return (why = "PipeWire's loop could not be made", false);
        context_ = pw_context_new(pw_thread_loop_get_loop(loop_), nullptr, 0);
        if (!context_) return (why = "PipeWire's context could not be made", false);
        if (pw_thread_loop_start(loop_) < 0) return (why = "PipeWire's thread could not start", false);
        pw_thread_loop_lock(loop_);
        const bool ok = connectLocked(node, why);
        pw_thread_loop_unlock(loop_);
        return ok;
    }

    // Heard on the stream's thread; taking no lock here, since the caller may hold one that the stream's
    // callbacks take.
    void expectPicture(bool settled) override {
        if (settled) settleAsked_ = true;
        if (changed_) pw_loop_signal_event(pw_thread_loop_get_loop(loop_), changed_);
    }

private:
    bool connectLocked(std::uint32_t node, std::string& why) {
        timer_ = pw_loop_add_timer(
            pw_thread_loop_get_loop(loop_),
            [](void* data, std::uint64_t) { static_cast<Stream*>(data)->noPictureYet(); }, this);
        if (!timer_) return (why = "PipeWire's timer could not be made", false);
        changed_ = pw_loop_add_event(
            pw_thread_loop_get_loop(loop_),
            [](void* data, std::uint64_t) { static_cast<Stream*>(data)->monitorsChanged(); }, this);
        if (!changed_) return (why = "PipeWire's event could not be made", false);
        core_ = pw_context_connect(context_, nullptr, 0);
        if (!core_) return (why = "the PipeWire daemon cannot be reached", false);
        stream_ = pw_stream_new(core_, "quorvane-host",
                                pw_properties_new(PW_KEY_MEDIA_TYPE, "Video", PW_KEY_MEDIA_CATEGORY,
                                                  "Capture", PW_KEY_MEDIA_ROLE, "Screen", nullptr));
        if (!stream_) return (why = "the PipeWire stream could not be made", false);
        static const pw_stream_events events = [] {
            pw_stream_events e{};
            e.version = PW_VERSION_STREAM_EVENTS;
            e.state_changed = [](void* data, pw_stream_state, pw_stream_state state, const char* error) {
                static_cast<Stream*>(data)->stateChanged(state, error);
            };
            e.param_changed = [](void* data, std::uint32_t id, const spa_pod* param) {
                static_cast<Stream*>(data)->paramChanged(id, param);
            };
            e.process = [](void* data) { static_cast<Stream*>(data)->process(); };
            return e;
        }();
        pw_stream_add_listener(stream_, &listener_, &events, this);

        std::uint8_t buffer[1024];
        spa_pod_builder b = SPA_POD_BUILDER_INIT(buffer, sizeof buffer);
        // Blue, green, red and a fourth byte: the pictures' own layout, so nothing is converted.
        spa_rectangle fixed = SPA_RECTANGLE(std::uint32_t(width_), std::uint32_t(height_));
        spa_rectangle def = SPA_RECTANGLE(1280, 720), least = SPA_RECTANGLE(1, 1),
                      most = SPA_RECTANGLE(16384, 16384);
        const spa_pod* params[1];
        if (width_ > 0 && height_ > 0)
            params[0] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
                &b, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat, SPA_FORMAT_mediaType,
                SPA_POD_Id(SPA_MEDIA_TYPE_video), SPA_FORMAT_mediaSubtype, SPA_POD_Id(SPA_MEDIA_SUBTYPE_raw),
                SPA_FORMAT_VIDEO_format,
                SPA_POD_CHOICE_ENUM_Id(3, SPA_VIDEO_FORMAT_BGRx, SPA_VIDEO_FORMAT_BGRx,
                                       SPA_VIDEO_FORMAT_BGRA),
                SPA_FORMAT_VIDEO_size, SPA_POD_Rectangle(&fixed)));
        else
            params[0] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
                &b, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat, SPA_FORMAT_mediaType,
                SPA_POD_Id(SPA_MEDIA_TYPE_video), SPA_FORMAT_mediaSubtype, SPA_POD_Id(SPA_MEDIA_SUBTYPE_raw),
                SPA_FORMAT_VIDEO_format,
                SPA_POD_CHOICE_ENUM_Id(3, SPA_VIDEO_FORMAT_BGRx, SPA_VIDEO_FORMAT_BGRx,
                                       SPA_VIDEO_FORMAT_BGRA),
                SPA_FORMAT_VIDEO_size, SPA_POD_CHOICE_RANGE_Rectangle(&def, &least, &most)));
        const int r = pw_stream_connect(
            stream_, PW_DIRECTION_INPUT, node,
            static_cast<pw_stream_flags>(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS), params, 1);
        if (r < 0)
            return (why = fmt::format("the PipeWire stream did not connect ({})", spa_strerror(r)), false);
        return true;
    }

    void stateChanged(pw_stream_state state, const char* error) {
        if (state == PW_STREAM_STATE_STREAMING && !pictured_) arm(firstPictureWaitMillis);
        if (state != PW_STREAM_STATE_ERROR && state != PW_STREAM_STATE_UNCONNECTED) return;
        if (ended_) return;
        ended_ = true;
        if (callbacks_.onError)
            callbacks_.onError(error ? std::string(error).substr(0, 200) : "the PipeWire stream ended");
    }

    void arm(std::uint64_t millis) {
        timespec value{time_t(millis / 1000), long(millis % 1000) * 1'000'000};
        pw_loop_update_timer(pw_thread_loop_get_loop(loop_), timer_, &value, nullptr, false);
    }

    // A picture is due; before the first one the stream waits for it already.
    void monitorsChanged() {
        if (!pictured_ || ended_ || !stream_) return;
        awaiting_ = true;
        asked_ = false;
        stalled_ = false;
        if (settleAsked_.exchange(false)) settling_ = true;
        if (!paused_) arm(redrawWaitMillis);
    }

    bool waiting() const { return !pictured_ || awaiting_; }

    // The timer: pauses a stream that brought no picture it waits for, and starts it again a moment later.
    void noPictureYet() {
        if (!waiting() || ended_ || !stream_) return;
        if (!paused_) {
            if (!pictured_ && restarts_++ == 0)
                platformLog(fmt::format("Wayland capture: no picture {} ms after the stream started; asking "
                                        "the compositor to draw the display again",
                                        firstPictureWaitMillis));
            if (pictured_ && settling_ && settles_++ == 0)
                platformLog(fmt::format("Wayland capture: the screen was still {} ms after a pressed "
                                        "shortcut; asking the compositor to draw the display again",
                                        redrawWaitMillis));
            else if (pictured_ && !settling_ && stalled_ && stalls_++ == 0)
                platformLog(fmt::format("Wayland capture: the stream brought the cursor alone after a change "
                                        "and then nothing for {} ms; asking the compositor to draw the "
                                        "display again",
                                        redrawWaitMillis));
            else if (pictured_ && !settling_ && !stalled_ && redraws_++ == 0)
                platformLog(
                    fmt::format("Wayland capture: no picture {} ms after the monitors changed; asking "
                                "the compositor to draw the display again",
                                redrawWaitMillis));
            paused_ = true;
            pw_stream_set_active(stream_, false);
            arm(pauseMillis);
        } else {
            paused_ = false;
            asked_ = true;
            pw_stream_set_active(stream_, true);
            // What a change left is in the drawing asked for.
            changeSeen_ = false;
            if (stalled_) {
                // Asked a few times at most.
                if (++stallAsks_ >= stallAsksMost) {
                    awaiting_ = stalled_ = false;
                    return;
                }
            }
            arm(pictured_ ? redrawWaitMillis : firstPictureWaitMillis);
        }
    }

    void paramChanged(std::uint32_t id, const spa_pod* param) {
        if (id != SPA_PARAM_Format || !param) return;
        spa_video_info_raw info{};
        if (spa_format_video_raw_parse(param, &info) < 0) return;
        frameWidth_ = int(info.size.width);
        frameHeight_ = int(info.size.height);
        std::uint8_t buffer[1024];
        spa_pod_builder b = SPA_POD_BUILDER_INIT(buffer, sizeof buffer);
        const spa_pod* params[4];
        params[0] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
            &b, SPA_TYPE_OBJECT_ParamBuffers, SPA_PARAM_Buffers, SPA_PARAM_BUFFERS_buffers,
            SPA_POD_CHOICE_RANGE_Int(4, 2, 16), SPA_PARAM_BUFFERS_blocks, SPA_POD_Int(1),
            SPA_PARAM_BUFFERS_dataType,
            SPA_POD_CHOICE_FLAGS_Int((1 << SPA_DATA_MemFd) | (1 << SPA_DATA_MemPtr))));
        params[1] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
            &b, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta, SPA_PARAM_META_type, SPA_POD_Id(SPA_META_Header),
            SPA_PARAM_META_size, SPA_POD_Int(int(sizeof(spa_meta_header)))));
        params[2] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
            &b, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta, SPA_PARAM_META_type, SPA_POD_Id(SPA_META_Cursor),
            SPA_PARAM_META_size,
            SPA_POD_CHOICE_RANGE_Int(int(cursorMetaSize(64, 64)), int(cursorMetaSize(1, 1)),
                                     int(cursorMetaSize(largestCursor, largestCursor)))));
        params[3] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
            &b, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta, SPA_PARAM_META_type,
            SPA_POD_Id(SPA_META_VideoDamage), SPA_PARAM_META_size,
            SPA_POD_CHOICE_RANGE_Int(int(sizeof(spa_meta_region) * damageRegions),
                                     int(sizeof(spa_meta_region)),
                                     int(sizeof(spa_meta_region) * damageRegions))));
        pw_stream_update_params(stream_, params, 4);
    }

    void process() {
        const std::uint64_t arrived = monotonicMicros();
        // Only the newest picture is worth anything: older ones go straight back (what their damage says
        // changed is taken with the newest), and the newest as soon as it is read. The compositor also sends buffers that carry only the cursor (it moved, or another
        // monitor was drawn after this one); one of those behind a picture leaves the picture standing, or
        // the last picture of a change would be lost and the display, still after it, never drawn again.
        // The cursor is read from every buffer, in the order they came.
        pw_buffer* picture = nullptr;
        while (pw_buffer* b = pw_stream_dequeue_buffer(stream_)) {
            const bool holds = holdsPicture(b->buffer) && !(callbacks_.loseAfterChange && changeSeen_);
            noteBuffer(b->buffer, holds);
            readCursor(b->buffer);
            if (!holds) {
                pw_stream_queue_buffer(stream_, b);
                continue;
            }
            if (picture) {
                keeper_.passOver(toldChanges(picture->buffer));
                pw_stream_queue_buffer(stream_, picture);
            }
            picture = b;
        }
        if (!picture) return;
        readPicture(picture->buffer, arrived);
        pw_stream_queue_buffer(stream_, picture);
    }

    // Whether the buffer holds a picture, not the cursor alone or a frame the compositor could not record.
    static bool holdsPicture(const spa_buffer* buffer) {
        if (buffer->n_datas < 1) return false;
        const spa_data& d = buffer->datas[0];
        if (!d.data || !d.chunk || d.chunk->size == 0 || (d.chunk->flags & SPA_CHUNK_FLAG_CORRUPTED))
            return false;
        const auto* header = static_cast<const spa_meta_header*>(
            spa_buffer_find_meta_data(buffer, SPA_META_Header, sizeof(spa_meta_header)));
        return !header || !(header->flags & SPA_META_HEADER_FLAG_CORRUPTED);
    }

    // Where a buffer's metadata puts the cursor (nothing: it tells no place) and whether it brings the
    // cursor's picture.
    struct CursorMark {
        std::optional<std::pair<int, int>> place;
        bool bitmap = false;
    };
    static CursorMark cursorMark(spa_buffer* buffer) {
        const auto* cursor = cursorMeta(buffer);
        if (!cursor || cursor->id == 0) return {};
        return {std::pair{int(cursor->position.x), int(cursor->position.y)},
                cursor->bitmap_offset >= sizeof(spa_meta_cursor)};
    }

    // On a busy machine GNOME 43 may stop drawing in the middle of a change it draws by itself (a window
    // opening under the pointer and painting itself: the stream brought the first pictures of its fade-in,
    // then the cursor alone, hidden and shown again as the window took the pointer, then nothing), and draws
    // again only when something else moves (the pointer) or the stream starts again. A still screen after a
    // change that ended brings its last picture and at most one buffer of the cursor alone right behind it
    // (this computer's monitor drawn after the virtual one, in a mirrored arrangement); a pointer moving over
    // it brings buffers that move the cursor, and an animated cursor buffers with its pictures. So after a
    // picture that changed, a second buffer of the cursor alone that does neither says a picture is owed,
    // and once the stream has been quiet a while after it, it is paused and started again.
    void noteBuffer(spa_buffer* buffer, bool holds) {
        const auto mark = cursorMark(buffer);
        const bool moved = mark.place && lastPlace_ && *mark.place != *lastPlace_;
        if (mark.place) lastPlace_ = mark.place;
        if (holds) {
            cursorAlone_ = 0;
            return;
        }
        // Quiet: no buffer at all.
        if (stalled_ && !asked_ && !paused_) arm(redrawWaitMillis);
        if (moved || mark.bitmap || !changeSeen_ || waiting() || ended_ || !stream_) return;
        if (++cursorAlone_ < 2) return;
        awaiting_ = stalled_ = true;
        asked_ = false;
        stallAsks_ = 0;
        if (!paused_) arm(redrawWaitMillis);
    }

    // A buffer's cursor metadata, where it has room for one; `room`: the metadata's size.
    static const spa_meta_cursor* cursorMeta(spa_buffer* buffer, std::size_t* room = nullptr) {
        const spa_meta* meta = spa_buffer_find_meta(buffer, SPA_META_Cursor);
        if (!meta || meta->size < sizeof(spa_meta_cursor)) return nullptr;
        if (room) *room = meta->size;
        return static_cast<const spa_meta_cursor*>(meta->data);
    }

    void readCursor(spa_buffer* buffer) {
        if (!callbacks_.onCursor) return;
        std::size_t room = 0;
        const auto* cursor = cursorMeta(buffer, &room);
        if (!cursor) return;
        if (cursor->id == 0) return callbacks_.onCursor(std::nullopt, std::nullopt);
        std::optional<CursorImage> image;
        // The picture, where it is there and lies wholly inside the metadata's room.
        if (cursor->bitmap_offset >= sizeof(spa_meta_cursor) &&
            std::size_t(cursor->bitmap_offset) + sizeof(spa_meta_bitmap) <= room) {
            const auto* bitmap = SPA_PTROFF(cursor, cursor->bitmap_offset, spa_meta_bitmap);
            const int w = int(bitmap->size.width), h = int(bitmap->size.height);
            const int stride = bitmap->stride;
            if (w > 0 && h > 0 && w <= largestCursor && h <= largestCursor && stride >= w * 4 &&
                bitmap->offset >= sizeof(spa_meta_bitmap) &&
                std::size_t(cursor->bitmap_offset) + bitmap->offset + std::size_t(stride) * std::size_t(h) <=
                    room) {
                const auto* pixels = SPA_PTROFF(bitmap, bitmap->offset, const std::uint8_t);
                CursorImage made;
                made.width = w;
                made.height = h;
                made.hotX = cursor->hotspot.x;
                made.hotY = cursor->hotspot.y;
                made.pixels.resize(std::size_t(w) * std::size_t(h));
                const bool bgra = bitmap->format == SPA_VIDEO_FORMAT_BGRA;
                for (int y = 0; y < h; ++y)
                    for (int x = 0; x < w; ++x) {
                        const auto* p = pixels + y * stride + x * 4;
                        const std::uint32_t r = bgra ? p[2] : p[0], g = p[1], bl = bgra ? p[0] : p[2],
                                            a = p[3];
                        // Premultiplied as the cursor's pictures are everywhere else.
                        made.pixels[std::size_t(y) * w + x] =
                            (a << 24) | ((r * a / 255) << 16) | ((g * a / 255) << 8) | (bl * a / 255);
                    }
                image = std::move(made);
            }
        }
        callbacks_.onCursor(PointerLocation{double(cursor->position.x), double(cursor->position.y)},
                            std::move(image));
    }

    // The areas that changed, where the stream says and they are few enough to be worth it.
    static std::optional<std::vector<PixelRect>> toldChanges(spa_buffer* buffer) {
        auto* damage = spa_buffer_find_meta(buffer, SPA_META_VideoDamage);
        if (!damage) return std::nullopt;
        std::vector<PixelRect> changed;
        spa_meta_region* region;
        spa_meta_for_each(region, damage) {
            if (!spa_meta_region_is_valid(region)) break;
            const auto& r = region->region;
            changed.push_back({r.position.x, r.position.y, int(r.size.width), int(r.size.height)});
            if (changed.size() >= damageRegions) return std::nullopt;
        }
        if (changed.empty()) return std::nullopt;
        return changed;
    }

    void readPicture(spa_buffer* buffer, std::uint64_t arrivedMicros) {
        if (!callbacks_.onFrame) return;
        const spa_data& d = buffer->datas[0];
        const int w = frameWidth_, h = frameHeight_;
        const int stride = d.chunk->stride > 0 ? d.chunk->stride : w * 4;
        if (w <= 0 || h <= 0 || stride < w * 4 || d.chunk->offset + std::uint64_t(stride) * h > d.maxsize)
            return;
        if (callbacks_.loseUntilAsked && waiting() && !asked_) return keeper_.passOver(toldChanges(buffer));
        const auto* from = static_cast<const std::uint8_t*>(d.data) + d.chunk->offset;
        auto picture = keeper_.take(from, stride, w, h, toldChanges(buffer));
        if (!pictured_ && restarts_ > 0)
            platformLog(fmt::format("Wayland capture: the first picture came after {} {}", restarts_,
                                    restarts_ == 1 ? "restart" : "restarts"));
        pictured_ = true;
        // After a pressed shortcut, the pictures of its animation only put the redraw off, until they stop.
        if (settling_ && !asked_) {
            if (!paused_) arm(redrawWaitMillis);
        } else {
            if (stalled_ && asked_ && picture && found_++ == 0)
                platformLog("Wayland capture: the display drawn again showed what the stream had not brought");
            awaiting_ = settling_ = stalled_ = false;
        }
        // A frame that changed nothing tells only that the stream lives.
        if (!picture) return callbacks_.onFrame(nullptr);
        changeSeen_ = true;
        picture->damagedMicros = arrivedMicros;
        callbacks_.onFrame(std::move(picture));
    }

    const int width_, height_;
    const Callbacks callbacks_;
    pw_thread_loop* loop_ = nullptr;
    pw_context* context_ = nullptr;
    pw_core* core_ = nullptr;
    pw_stream* stream_ = nullptr;
    spa_hook listener_{};
    spa_source* timer_ = nullptr;
    spa_source* changed_ = nullptr;
    // Whether a picture came, one is awaited since the monitors changed, and the compositor was asked to
    // draw again since the stream began waiting.
    bool pictured_ = false, awaiting_ = false, asked_ = false, paused_ = false;
    // Whether the wait is for the stream to go quiet after a pressed shortcut, and whether one was pressed
    // since the stream's thread last looked.
    bool settling_ = false;
    std::atomic<bool> settleAsked_ = false;
    // Whether a picture that changed came since the stream last asked for a drawing, the buffers of the
    // cursor alone since the last picture that neither moved it nor brought its picture, the cursor's last
    // place, whether the wait is for a picture owed after a change, and how often it was asked for.
    bool changeSeen_ = false, stalled_ = false;
    int cursorAlone_ = 0, stallAsks_ = 0;
    std::optional<std::pair<int, int>> lastPlace_;
    int restarts_ = 0, redraws_ = 0, settles_ = 0, stalls_ = 0, found_ = 0;
    int frameWidth_ = 0, frameHeight_ = 0;
    PictureKeeper keeper_;
    bool ended_ = false;
};

#pragma GCC diagnostic pop

} // namespace

std::unique_ptr<PipeWireStream> PipeWireStream::connect(std::uint32_t node, int width, int height,
                                                        Callbacks callbacks, std::string& why) {
    auto stream = std::make_unique<Stream>(width, height, std::move(callbacks));
    if (!stream->connect(node, why)) return nullptr;
    return stream;
}

} // namespace quorvane::platform
