#pragma once

#include "Platform/Video/VideoDecoder.hpp"
#include "QuorvaneKit/Media/PictureDecoder.hpp"

#include <QApplication>

#include <cstdlib>
#include <string>
#include <vector>

namespace quorvane::clienttest {

// One application for the whole suite, on the offscreen platform unless the environment chose one.
inline QApplication& app() {
    static QApplication* instance = [] {
        if (!std::getenv("QT_QPA_PLATFORM")) ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
        static int argc = 1;
        static char name[] = "ClientTests";
        static char* argv[] = {name, nullptr};
        return new QApplication(argc, argv);
    }();
    return *instance;
}

// Four coloured quarters in BGRA: red top-left, green top-right, blue bottom-left, white bottom-right.
inline Bytes quarters(int w, int h) {
    Bytes out(std::size_t(w) * h * 4);
    static const std::uint8_t colours[4][3] = {{0, 0, 255}, {0, 255, 0}, {255, 0, 0}, {255, 255, 255}};
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const int q = (x < w / 2 ? 0 : 1) + (y < h / 2 ? 0 : 2);
            std::uint8_t* p = &out[(std::size_t(y) * w + x) * 4];
            p[0] = colours[q][0];
            p[1] = colours[q][1];
            p[2] = colours[q][2];
            p[3] = 255;
        }
    return out;
}

// Encoded test frames as the session hands them to its decoder.
inline std::vector<PictureFrame> frames(platform::VideoStream stream, int w, int h, int count,
                                        bool chroma444 = false, std::uint32_t firstID = 1) {
    std::vector<Bytes> pictures(std::size_t(count), quarters(w, h));
    auto encoded = platform::encodeTestPictures(stream, w, h, pictures, chroma444);
    std::vector<PictureFrame> out;
    if (!encoded) return out;
    for (std::size_t i = 0; i < encoded->size(); ++i) {
        PictureFrame f;
        f.frameID = firstID + std::uint32_t(i);
        f.keyframe = (*encoded)[i].keyframe;
        if (!(*encoded)[i].parameterSets.empty()) f.parameterSets = (*encoded)[i].parameterSets;
        f.payload = (*encoded)[i].units;
        out.push_back(std::move(f));
    }
    return out;
}

} // namespace quorvane::clienttest
