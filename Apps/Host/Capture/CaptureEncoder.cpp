/*
 * Builds one session's picture path and passes the session's orders to its stages. Captured
 * pictures run from the capture stage through the pacer to the encode stage and on to the frame
 * sink, so no picture passes through the methods here. Tier, backend, mode, frame rate and colour
 * are also kept here, to compare a new order with the last one and to answer the getters without
 * asking a stage. A finished resize, a new rate and the end of a pause are each followed by a key
 * frame request.
 */
#include "Host/Capture/CaptureEncoder.hpp"

#include "QuorvaneKit/Base/FileLog.hpp"

#include <algorithm>
#include <chrono>

namespace quorvane::host {

using platform::CaptureStopReason;
using platform::PixelBufferRef;

// Building waits until a shared pointer owns the object: inside the constructor weak_from_this()
// is still empty, and the hooks made from it would never reach their owner.
std::shared_ptr<CaptureEncoder> CaptureEncoder::make(const Settings& settings, Services services) {
    if (!services.log) services.log = [](const std::string& line) { qlog(line); };
    auto made = std::shared_ptr<CaptureEncoder>(new CaptureEncoder(settings, std::move(services)));
    made->build(settings);
    return made;
}

// 4:4:4 is kept only with the HEVC tier, a rule that retier() and reconfigure() hold to as well.
CaptureEncoder::CaptureEncoder(const Settings& s, Services services)
    : services_(std::move(services)), tier_(s.tier), backend_(s.backend), mode_(s.mode), fps_(s.fps),
      full444_(s.full444 && s.tier == EncoderTier::hevc) {}

// The stages hold their owner and each other only weakly: when the session drops the picture path, every
// stage goes with it.
void CaptureEncoder::build(const Settings& s) {
    const auto& options = services_.options;
    std::weak_ptr<CaptureEncoder> weak = weak_from_this();
    EncodeStage::Settings encoding;
    encoding.tier = s.tier;
    encoding.backend = s.backend;
    encoding.width = s.width;
    encoding.height = s.height;
    encoding.fps = s.fps;
    encoding.mode = s.mode;
    encoding.bitrate = s.bitrate;
    encoding.full444 = s.full444;
    encoding.expectedFps = options.expectedFps;
    encoding.noRateLimit = options.noRateLimit;
    encoding.noSharpen = options.noSharpen;
    auto problems = [weak](const std::string& text) {
        if (const auto self = weak.lock()) self->problem(text);
    };
    // Built from the far end back: a stage is given the sink it hands pictures to, so the encode
    // stage must exist before the pacer, and the pacer before the capture stage.
    encode_ = EncodeStage::make(encoding, services_.encodeQueue, services_.encoders, problems);
    pacer_ = Pacer::make(services_.pacerQueue, s.fps, encode_);
    std::shared_ptr<CapturedPictureSink> captured = pacer_;
    if (services_.inFrontOfPacer) captured = inFront_ = services_.inFrontOfPacer(pacer_);

    CaptureStage::Settings capturing;
    capturing.displayID = s.displayID;
    capturing.onlyThisDisplay = s.onlyThisDisplay;
    capturing.cursorInVideo = s.cursorInVideo;
    capturing.noCursor = options.noCursor;
    CaptureStage::Hooks hooks;
    hooks.problem = problems;
    hooks.log = services_.log;
    // onUserStopped is looked up when the stop happens, so the owner can still set it after make()
    // has returned.
    hooks.userStopped = [weak] {
        if (const auto self = weak.lock(); self && self->onUserStopped) self->onUserStopped();
    };
    std::weak_ptr<EncodeStage> encode = encode_;
    hooks.restarted = [encode] {
        if (const auto e = encode.lock()) e->requestKeyframe();
    };
    capture_ =
        CaptureStage::make(capturing, services_.captureQueue, services_.capture, captured, std::move(hooks));
}

CaptureEncoder::~CaptureEncoder() {
    // The stream stops now; work of the stages still queued finds them gone or stopped.
    capture_->stop();
    encode_->stop();
}

// Read from the encode queue's clock, so a time compared with this one must come from that clock
// too.
std::uint64_t CaptureEncoder::nowMicros() const {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(services_.encodeQueue->now()).count());
}

void CaptureEncoder::problem(const std::string& text) const {
    if (onProblem) onProblem(text);
}

void CaptureEncoder::setFrameSink(std::weak_ptr<EncodedFrameSink> sink) {
    encode_->setSink(std::move(sink));
}

void CaptureEncoder::start(Done done) {
    capture_->start(std::move(done));
}

// The source stops before the encoder. The destructor makes the same two calls, so a stage can be
// told to stop twice.
void CaptureEncoder::stop() {
    capture_->stop();
    encode_->stop();
}

// The encoder takes width and height, the capture stream takes the size in points. An empty fps or
// full444 keeps the present value.
void CaptureEncoder::reconfigure(int width, int height, int pointsWide, int pointsHigh, EncoderMode mode,
                                 std::optional<int> fps, std::optional<bool> full444, Done done) {
    if (full444 && tier_ != EncoderTier::hevc) full444 = false;
    // Worked out before the members are overwritten, or nothing would ever differ. At 60 fps, a
    // call with fps 30 gives true; a call that changes only the size gives false.
    const bool rebuild = mode != mode_ || (fps && *fps != fps_) || (full444 && *full444 != full444_);
    mode_ = mode;
    if (fps) fps_ = *fps;
    if (full444) full444_ = *full444;
    encode_->reshape({width, height, fps_, mode, full444_});
    pacer_->setFps(fps_);
    std::weak_ptr<CaptureEncoder> weak = weak_from_this();
    capture_->resize(pointsWide, pointsHigh,
                     [weak, rebuild, done = std::move(done)](std::optional<std::string> error) {
                         // On an error the caller is told and afterResize() is skipped, so no
                         // pause is lifted here and no key frame is asked for.
                         if (error) {
                             if (done) done(error);
                             return;
                         }
                         if (const auto self = weak.lock()) self->afterResize(rebuild, done);
                     });
}

void CaptureEncoder::afterResize(bool rebuild, const Done& done) {
    // The first pictures of a new size may still show the old one.
    pacer_->resumeAfter(50'000);
    // A finished resize also ends a pause set earlier through setPaused().
    encode_->setPaused(false);
    capture_->setPaused(false);
    // The old encoder goes before the key frame is asked for, so the request is left for its
    // successor.
    if (rebuild) encode_->dropEncoder();
    encode_->requestKeyframe();
    if (done) done(std::nullopt);
}

// Needs no resize and drops no encoder from here, unlike reconfigure(). The key frame is asked for
// even when both values are unchanged.
void CaptureEncoder::setRate(int fps, EncoderMode mode) {
    fps_ = fps;
    mode_ = mode;
    pacer_->setRate(fps);
    encode_->setRate(fps, mode);
    encode_->requestKeyframe();
}

// The present tier counts as success and changes nothing. When backendOf is given its answer is
// final: if it names no backend the result is false, without a look at the tier's own list, and
// the old tier stays.
bool CaptureEncoder::retier(EncoderTier tier) {
    if (tier == tier_) return true;
    std::optional<platform::EncoderBackend> backend;
    if (services_.backendOf) {
        backend = services_.backendOf(tier);
    } else if (const auto listed = encodertier::backends(tier); !listed.empty()) {
        backend = listed.front();
    }
    if (!backend) return false;
    tier_ = tier;
    backend_ = *backend;
    // Going back to HEVC does not bring 4:4:4 back: HEVC with 4:4:4, then H.264, then HEVC leaves
    // it false until reconfigure() passes true, which then also counts as a rebuild.
    if (tier != EncoderTier::hevc) full444_ = false;
    encode_->retier(tier, *backend);
    return true;
}

void CaptureEncoder::setCursorInVideo(bool on) {
    capture_->setCursorInVideo(on);
}

void CaptureEncoder::hideOwnWindowsFromTheStart() {
    capture_->hideOwnWindowsFromTheStart();
}

void CaptureEncoder::hideOwnWindows(bool hide) {
    capture_->hideOwnWindows(hide);
}

void CaptureEncoder::restartIfSilent(std::uint64_t lastActionMicros) {
    capture_->restartIfSilent(lastActionMicros);
}

void CaptureEncoder::setPaused(bool paused) {
    pacer_->setPaused(paused);
    encode_->setPaused(paused);
    capture_->setPaused(paused);
    // Only the end of a pause needs a key frame, so that the first picture after it does not
    // depend on earlier ones.
    if (!paused) encode_->requestKeyframe();
}

// The stages are read one after another, not at one instant, so a picture on its way between them
// can make the counts disagree slightly.
CaptureEncoder::Counters CaptureEncoder::takeCounters() {
    const auto paced = pacer_->takeCounters();
    const auto encoded = encode_->takeCounters();
    Counters c;
    c.callbacks = capture_->takeCallbacks();
    c.delivered = paced.delivered;
    c.throttled = paced.throttled;
    // A picture can be overtaken by a newer one at either stage: 3 at the pacer and 2 at the
    // encoder give 5.
    c.replaced = paced.replaced + encoded.replaced;
    c.encoded = encoded.encoded;
    c.dropped = encoded.dropped;
    c.convertMicros = encoded.convertMicros;
    c.encodeMicros = encoded.encodeMicros;
    c.maxEncodeMicros = encoded.maxEncodeMicros;
    c.waitMicros = encoded.waitMicros;
    c.heldForLink = encoded.heldForLink;
    return c;
}

EncodeStage::RefineStats CaptureEncoder::takeRefineStats() {
    return encode_->takeRefineStats();
}

void CaptureEncoder::requestKeyframe() {
    encode_->requestKeyframe();
}

void CaptureEncoder::requestRecovery() {
    encode_->requestRecovery();
}

void CaptureEncoder::acknowledge(std::int64_t token) {
    encode_->acknowledge(token);
}

// Asks for no key frame, unlike setRate().
void CaptureEncoder::setBitrate(std::int64_t bitrate) {
    encode_->setBitrate(bitrate);
}

} // namespace quorvane::host
