#pragma once

// A viewer session as the viewer assembles it (its own decoder and screen, and whatever test aids it is
// given), facing the host end of the module's session tests: real encoded pictures go in as the host cuts
// them into datagrams.

#include "Client/Session/ViewerSession.hpp"
#include "ClientTests/Support/ClientTestSupport.hpp"
#include "QuorvaneKit/Media/FEC.hpp"
#include "QuorvaneKit/Media/Fragmenter.hpp"
#include "QuorvaneKitTests/Session/ClientSessionFixture.hpp"

#include <random>
#include <set>

namespace quorvane::clienttest {

// Quarters (red top-left) with a band of noise across the middle, so a key picture takes many datagrams.
inline Bytes busyPicture(int w, int h, std::uint32_t seed) {
    Bytes out = quarters(w, h);
    std::mt19937 rng(seed);
    for (int y = h * 3 / 8; y < h * 5 / 8; ++y)
        for (int x = 0; x < w * 4; ++x)
            out[std::size_t(y) * w * 4 + x] = std::uint8_t(rng());
    return out;
}

class ViewerMedia : public quorvane::testing::ClientSessionTest {
protected:
    static constexpr int width = 160, height = 120;
    std::optional<client::ViewerSession> viewer;
    // What the screen was handed, in order.
    std::vector<std::shared_ptr<const platform::VideoFrame>> shown;

    // The viewer holds the session too: it lets go first, so the session is dropped and can finish.
    void TearDown() override {
        viewer.reset();
        ClientSessionTest::TearDown();
    }

    void open(const client::MediaSwitches& switches, const client::ViewerSession::Aids& aids = {}) {
        viewer = client::ViewerSession::make(setup(), switches, nullptr, {}, aids);
        session = viewer->session;
        viewer->media->screen->watch([this] { shown.push_back(viewer->media->lastPicture()); });
        HelloAck a = ack();
        a.capabilities = Capabilities::hevc; // no sound: no player
        connect(a);
    }

    // `count` H.264 pictures as the host sends them: the first a key frame with its parameter sets.
    static std::vector<PictureFrame> pictures(int count, std::uint32_t firstID = 1) {
        std::vector<Bytes> raw;
        for (int i = 0; i < count; ++i)
            raw.push_back(busyPicture(width, height, std::uint32_t(i)));
        auto encoded = platform::encodeTestPictures(platform::VideoStream::h264, width, height, raw);
        std::vector<PictureFrame> out;
        if (!encoded) return out;
        for (std::size_t i = 0; i < encoded->size(); ++i) {
            PictureFrame f;
            f.frameID = firstID + std::uint32_t(i);
            f.keyframe = (*encoded)[i].keyframe;
            if (i == 0) f.parameterSets = (*encoded)[i].parameterSets;
            f.payload = (*encoded)[i].units;
            out.push_back(std::move(f));
        }
        return out;
    }

    // The frame's datagrams, sealed, with `perBlock` parity shards a block; data fragments in `lost` stay
    // behind. Returns how many data fragments the frame took.
    int send(const PictureFrame& frame, int perBlock = 0, const std::set<int>& lost = {}) {
        MediaHeader h = header(MediaKind::video, frame.frameID);
        Bytes payload(frame.payload.begin(), frame.payload.end());
        if (frame.parameterSets) {
            h.flags = VideoFlags::keyframe | VideoFlags::recoveryPoint | VideoFlags::parameterSets;
            payload = *ParameterSets::join(*frame.parameterSets, payload);
        }
        auto data = Fragmenter::fragment(payload, h, nextSeq);
        auto parity = Fragmenter::parity(payload, h, perBlock, nextSeq);
        for (std::size_t i = 0; i < data.size(); ++i)
            if (!lost.contains(int(i))) media().deliver(hostSealer.seal(data[i]));
        for (const auto& d : parity)
            media().deliver(hostSealer.seal(d));
        settle();
        return int(data.size());
    }

    // The shown picture's colour at a point, as 0xRRGGBB.
    std::uint32_t colourAt(const platform::VideoFrame& frame, int x, int y) {
        Bytes bgra(std::size_t(frame.width) * frame.height * 4);
        platform::FrameConverter converter;
        if (!converter.toBGRA(frame, bgra.data(), frame.width * 4, frame.width, frame.height)) return 0;
        const std::uint8_t* p = &bgra[(std::size_t(y) * frame.width + x) * 4];
        return (std::uint32_t(p[2]) << 16) | (std::uint32_t(p[1]) << 8) | p[0];
    }
    static bool reddish(std::uint32_t rgb) {
        return (rgb >> 16) > 200 && ((rgb >> 8) & 0xFF) < 60 && (rgb & 0xFF) < 60;
    }
};

} // namespace quorvane::clienttest
