// The viewer's GPU path (the shader of PictureRenderer) against its processor path (our own rows): the same
// planes give the same colours. Drawn through OpenGL on an X server of the test's own, in whatever renderer
// it has (a software rasteriser on a machine without a graphics processor: the shader is the same).

#include "Client/Views/PictureSurface.hpp"
#include "ClientTests/Support/ClientTestSupport.hpp"
#include "Platform/Video/PictureInput.hpp"
#include "Platform/Video/PictureOutput.hpp"
#include "Support/TestServers.hpp"

#include <gtest/gtest.h>

#include <QOffscreenSurface>
#include <QOpenGLContext>
#include <QOpenGLFramebufferObject>
#include <QOpenGLFunctions>

#include <cstdlib>

using namespace quorvane;
using namespace quorvane::client;

namespace {

// Flat patches of 16x16, eight a row: white, black, greys, primaries, secondaries and a photographer's chart.
const std::uint32_t chartColours[] = {
    0xFFFFFF, 0x000000, 0x808080, 0x404040, 0xC0C0C0, 0xFEFEFE, 0x010101, 0x7F7F7F, //
    0xFF0000, 0x00FF00, 0x0000FF, 0xFFFF00, 0x00FFFF, 0xFF00FF, 0xE03030, 0x3030E0, //
    0x735244, 0xC29682, 0x627A9D, 0x576C43, 0x8580B1, 0x67BDAA, 0xD67E2C, 0x505BA6, //
    0xC15A63, 0x5E3C6C, 0x9DBC40, 0xE0A32E, 0x383D96, 0x469449, 0xAF363C, 0xE7C71F, //
};
constexpr int side = 16, across = 8, chartWidth = side * across, chartHeight = side * 4;

// The host's planes of the chart in a layout, and the picture the decoder would give of them.
struct Planes {
    Bytes data[3];
    platform::VideoFrame frame;
};

std::shared_ptr<Planes> planesOf(platform::PlaneLayout layout) {
    Bytes bgra(std::size_t(chartWidth) * chartHeight * 4);
    for (int y = 0; y < chartHeight; ++y)
        for (int x = 0; x < chartWidth; ++x) {
            const std::uint32_t c = chartColours[(y / side) * across + x / side];
            std::uint8_t* p = &bgra[(std::size_t(y) * chartWidth + x) * 4];
            p[0] = std::uint8_t(c);
            p[1] = std::uint8_t(c >> 8);
            p[2] = std::uint8_t(c >> 16);
            p[3] = 0xff;
        }
    platform::PixelBuffer picture;
    picture.width = chartWidth;
    picture.height = chartHeight;
    picture.stride = chartWidth * 4;
    picture.data = bgra.data();
    auto out = std::make_shared<Planes>();
    const bool full = layout == platform::PlaneLayout::i444, nv12 = layout == platform::PlaneLayout::nv12;
    const int cw = full ? chartWidth : chartWidth / 2, ch = full ? chartHeight : chartHeight / 2;
    // Rows padded past the picture, as a decoder's are.
    const int strides[3] = {chartWidth + 32, (nv12 ? 2 * cw : cw) + 32, cw + 32};
    platform::PlaneTargets targets;
    for (int i = 0; i < 3; ++i) {
        out->data[i].assign(std::size_t(strides[i]) * std::size_t(i ? ch : chartHeight), 0);
        targets.data[i] = out->data[i].data();
        targets.stride[i] = strides[i];
    }
    platform::bgraToPlanes(picture, {0, 0, chartWidth, chartHeight}, layout, targets);
    auto& f = out->frame;
    f.width = chartWidth;
    f.height = chartHeight;
    f.layout = full   ? platform::VideoFrame::Layout::yuv444
               : nv12 ? platform::VideoFrame::Layout::nv12
                      : platform::VideoFrame::Layout::yuv420;
    f.planes = {{out->data[0].data(), strides[0], chartWidth, chartHeight},
                {out->data[1].data(), strides[1], cw, ch},
                {out->data[2].data(), strides[2], cw, ch}};
    if (nv12) f.planes.pop_back();
    return out;
}

} // namespace

// The chart's planes in each layout the decoder gives (4:4:4, 4:2:0, NV12; BT.709 in video range, as the
// host sends) are drawn by the shader and converted by the processor's rows: every pixel within one level of
// the processor's and of the screen's, white 255,255,255 and black 0,0,0.
TEST(PictureRendererDisplay, TheShaderGivesTheColoursOfTheProcessorsRows) {
    auto x = quorvane::testing::XServer::start(quorvane::testing::XServer::Kind::xvfb, 640, 480);
    if (!x) GTEST_SKIP() << "Xvfb is not installed";
    // The contexts of the platform the suite's application runs on come from this server.
    ::setenv("DISPLAY", x->display().c_str(), 1);
    clienttest::app();
    QOpenGLContext context;
    ASSERT_TRUE(context.create()) << "an OpenGL context on " << x->display();
    QOffscreenSurface surface;
    surface.setFormat(context.format());
    surface.create();
    ASSERT_TRUE(context.makeCurrent(&surface));
    const auto* renderer = reinterpret_cast<const char*>(context.functions()->glGetString(GL_RENDERER));
    SCOPED_TRACE(std::string("drawn by ") + (renderer ? renderer : "?"));
    QOpenGLFramebufferObject target(chartWidth, chartHeight);
    ASSERT_TRUE(target.bind());
    context.functions()->glViewport(0, 0, chartWidth, chartHeight);
    PictureRenderer shader;
    ASSERT_TRUE(shader.initialize()) << "the shader compiles and links";

    for (const auto layout :
         {platform::PlaneLayout::i444, platform::PlaneLayout::i420, platform::PlaneLayout::nv12}) {
        const auto planes = planesOf(layout);
        const std::shared_ptr<const platform::VideoFrame> frame(planes, &planes->frame);
        ASSERT_TRUE(shader.draw(frame, 1.0)) << "layout " << int(layout);
        const QImage drawn = target.toImage().convertToFormat(QImage::Format_RGB32);
        ASSERT_EQ(drawn.size(), QSize(chartWidth, chartHeight));
        Bytes rows(std::size_t(chartWidth) * chartHeight * 4);
        ASSERT_TRUE(platform::yuvRowsToBGRA(*frame, 0, chartHeight, rows.data(), chartWidth * 4));
        int worst = 0, worstFromChart = 0;
        std::uint32_t worstPatch = 0;
        for (int i = 0; i < across * 4; ++i) {
            const int px = (i % across) * side, py = (i / across) * side;
            // Every pixel, edges too: half-size chroma is repeated over its pixels as the rows repeat it.
            for (int y = py; y < py + side; ++y)
                for (int xx = px; xx < px + side; ++xx) {
                    const QRgb got = drawn.pixel(xx, y);
                    const std::uint8_t* cpu = &rows[(std::size_t(y) * chartWidth + xx) * 4];
                    const int gotColour[3] = {qBlue(got), qGreen(got), qRed(got)};
                    for (int c = 0; c < 3; ++c) {
                        const int d = std::abs(gotColour[c] - int(cpu[c]));
                        if (d > worst) {
                            worst = d;
                            worstPatch = chartColours[i];
                        }
                        worstFromChart = std::max(
                            worstFromChart, std::abs(gotColour[c] - int(chartColours[i] >> (8 * c) & 0xff)));
                    }
                }
        }
        EXPECT_LE(worst, 1) << "layout " << int(layout) << ": patch " << std::hex << worstPatch;
        EXPECT_LE(worstFromChart, 1) << "layout " << int(layout) << ": from the chart";
        EXPECT_EQ(drawn.pixel(side / 2, side / 2), qRgb(255, 255, 255)) << "white, layout " << int(layout);
        EXPECT_EQ(drawn.pixel(side + side / 2, side / 2), qRgb(0, 0, 0)) << "black, layout " << int(layout);
    }
    shader.release();
    target.release();
    context.doneCurrent();
}
