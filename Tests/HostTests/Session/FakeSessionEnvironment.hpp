#pragma once

#include "Host/Capture/CaptureEncoder.hpp"
#include "Host/Capture/CursorTracker.hpp"
#include "Host/Input/PointerHoldWatcher.hpp"
#include "Host/Input/TextFocusWatcher.hpp"
#include "Host/Input/VirtualGamepads.hpp"
#include "Host/Session/SessionEnvironment.hpp"
#include "Host/Session/SessionInput.hpp"
#include "Host/Sound/AudioCapture.hpp"
#include "Platform/Displays/DisplayServer.hpp"
#include "QuorvaneKit/Clipboard/MacClipboard.hpp"
#include "Support/FakeSoundCapture.hpp"

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quorvane::host::testing {

// The machine a test's sessions run on: each part is made from the fake the test hands in, on the test's
// queue; a fake left out is a part this machine lacks. The session features are those a test puts in
// `featureList`.
class FakeSessionEnvironment final : public SessionEnvironment {
public:
    // Every part's queue, and the session's own unless `ownQueue` is set.
    std::shared_ptr<platform::DispatchQueue> queue;
    std::shared_ptr<platform::DispatchQueue> ownQueue;
    std::function<void(const std::string&)> log;
    // The capture encoder's parts (no screen: nothing is captured); the encoder every tier gets, else the
    // software one of its codec.
    CaptureEncoder::Services capture;
    std::optional<platform::EncoderBackend> backend;
    std::shared_ptr<SessionInjector> injector;
    // With sound, each capture made is a fake playing `playing`, kept in `sounds`.
    bool sound = false;
    std::map<std::int32_t, std::string> playing;
    std::vector<std::shared_ptr<platform::FakeSoundCapture>> sounds;
    std::shared_ptr<platform::Pasteboard> pasteboard;
    std::shared_ptr<platform::CursorSource> pointer;
    std::shared_ptr<platform::VirtualHidMaker> pads;
    std::shared_ptr<platform::CursorVisibility> cursor;
    // Text focus from `textFocus`, with `frontmost` the app in front.
    std::shared_ptr<platform::TextFocusSource> textFocus;
    std::optional<std::int32_t> frontmost = 7;
    std::vector<std::shared_ptr<SessionFeature>> featureList;
    // The displays: the main one, and each one's area (from `displayServer` when there is one).
    std::optional<MainDisplay> main;
    std::map<std::uint32_t, platform::ScreenRect> areas;
    std::shared_ptr<platform::DisplayServer> displayServer;
    std::optional<std::string> refusal;

    Offers offers() const override { return {.gamepads = pads != nullptr, .pointerHold = cursor != nullptr}; }
    std::shared_ptr<platform::DispatchQueue> sessionQueue() override { return ownQueue ? ownQueue : queue; }
    std::shared_ptr<CaptureEncoder> makeScreenCapture(const CaptureSettings& settings) override {
        if (!capture.capture) return nullptr;
        auto chosen = settings;
        chosen.backend = backend.value_or(settings.tier == EncoderTier::hevc
                                              ? platform::EncoderBackend::hevcX265
                                              : platform::EncoderBackend::h264X264ZeroLatency);
        return CaptureEncoder::make(chosen, capture);
    }
    std::shared_ptr<SessionInjector> makeInjector() override { return injector; }
    std::shared_ptr<AudioCapture> makeAudioCapture() override {
        if (!sound) return nullptr;
        AudioCapture::Setup setup;
        setup.makeCapture = [this] {
            auto fake = std::make_shared<platform::FakeSoundCapture>();
            fake->running = playing;
            sounds.push_back(fake);
            return fake;
        };
        setup.queue = queue;
        setup.log = log;
        return AudioCapture::make(std::move(setup));
    }
    std::shared_ptr<CursorTracker> makeCursorTracker() override {
        return pointer ? CursorTracker::make(pointer, queue, queue) : nullptr;
    }
    std::shared_ptr<MacClipboard> makeClipboard(bool readsRich) override {
        return pasteboard ? MacClipboard::make(pasteboard, readsRich, {queue, queue}) : nullptr;
    }
    std::shared_ptr<VirtualGamepads> makeGamepads(const std::string& label,
                                                  std::function<void(const Rumble&)> onRumble) override {
        return pads ? VirtualGamepads::make(label, std::move(onRumble), pads, queue) : nullptr;
    }
    std::shared_ptr<PointerHoldWatcher> makePointerHold() override {
        return cursor ? PointerHoldWatcher::make(cursor, queue) : nullptr;
    }
    std::shared_ptr<TextFocusWatcher> makeTextFocus() override {
        if (!textFocus) return nullptr;
        return TextFocusWatcher::make(
            textFocus, [front = frontmost] { return front; }, queue, nullptr);
    }
    std::vector<std::shared_ptr<SessionFeature>> features() override { return featureList; }
    std::optional<MainDisplay> mainDisplay() override { return main; }
    std::optional<platform::ScreenRect> displayBounds(std::uint32_t id) override {
        if (displayServer) {
            for (const auto& d : displayServer->online())
                if (d.id == id) return platform::ScreenRect{d.x, d.y, d.width, d.height};
            return std::nullopt;
        }
        const auto found = areas.find(id);
        if (found == areas.end()) return std::nullopt;
        return found->second;
    }
    std::optional<std::string> screenRefusal() override { return refusal; }
    double secondsSinceLaunch() override { return 3600; }
};

} // namespace quorvane::host::testing
