/*
 * Drives a real ViewerView with hand-made Qt events and freshly encoded pictures, and checks what
 * comes out: the input a session receives, the lines logged and the pixels painted. Input runs
 * from the view through Watching to a recording session; pictures run from the decoder to the
 * media's screen, which the view draws. Key, mouse and touch events are delivered synchronously,
 * so their results can be read at once, while painting generally needs a turn of the event loop
 * first. The picture-in-picture panel, the touch rule and the choice of renderer are tested beside
 * it.
 */
#include "Client/Session/SessionMedia.hpp"
#include "Client/Session/Watching.hpp"
#include "Client/Views/PictureInPicture.hpp"
#include "Client/Views/PictureSurface.hpp"
#include "Client/Views/TouchDrag.hpp"
#include "Client/Views/ViewerView.hpp"
#include "ClientTests/Support/ClientTestSupport.hpp"
#include "Support/Screens.hpp"

#include <gtest/gtest.h>

#include <QBackingStore>
#include <QBuffer>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPointingDevice>
#include <QScreen>
#include <QTouchEvent>
#include <QWheelEvent>

using namespace quorvane;
using namespace quorvane::client;

namespace {

// A session that only keeps the input sent to it.
struct Session final : SessionHandle {
    explicit Session(std::vector<InputEvent>& sent) : sent(sent) {}
    std::string hostName() const override { return "Studio"; }
    KindText hostKind() const override { return std::nullopt; }
    void setWatchOnly(bool) override {}
    void setVolume(double) override {}
    void send(const InputEvent& e) override { sent.push_back(e); }
    void onHeldBack(std::function<void()>) override {}
    // Refers to the vector in Viewer and does not own it, so it must not outlive the Viewer.
    std::vector<InputEvent>& sent;
};

// The order of the members matters. They are destroyed from last to first, so the view goes before
// the lists, the media and the Watching that its callbacks use.
struct Viewer {
    std::vector<std::string> lines;
    std::vector<InputEvent> sent;
    std::vector<KeyboardShortcutAction> shortcuts;
    std::shared_ptr<platform::ManualClock> clock = std::make_shared<platform::ManualClock>();
    SessionMedia media{
        {}, [this](std::string_view l) { lines.emplace_back(l); }, SessionClock::over(clock), false};
    Watching watching{Watching::Hooks{}};
    std::unique_ptr<ViewerView> view;

    // The application object must exist before any widget is made. That is why the view is built
    // in the body, after clienttest::app(), and not in a member initialiser.
    Viewer() {
        clienttest::app();
        view =
            std::make_unique<ViewerView>(media.screen, [this](std::string_view l) { lines.emplace_back(l); });
        // The owner's wiring: the view's input goes through the one door to the session.
        watching.prepare(std::make_shared<Session>(sent), true);
        view->onInput = [this](const InputEvent& e) { watching.send(e); };
        view->onShortcut = [this](KeyboardShortcutAction a) { shortcuts.push_back(a); };
        // The positions and sizes expected in the tests are worked out from a view of 400 x 300;
        // another size would change the bars around the picture and the scaling of the pointer.
        view->resize(400, 300);
        view->show();
    }

    // Takes the kernel's evdev code and adds 8, which is how X11 and Wayland keymaps number the
    // same key: A is evdev 30 and arrives as native scan code 38. The native virtual key and
    // modifiers are left at zero.
    void key(QEvent::Type type, int qtKey, int evdev, Qt::KeyboardModifiers mods = {},
             const QString& text = {}, bool repeat = false) {
        QKeyEvent event(type, qtKey, mods, quint32(evdev + 8), 0, 0, text, repeat);
        QApplication::sendEvent(view.get(), &event);
    }
    // One finger of a touch screen, at a time of the event's own (milliseconds).
    void finger(QEvent::Type type, QPointF at, std::uint64_t millis) {
        // One device shared by all the touches of the process, so that a begin, its updates and
        // its end come from the same screen. The point's id is always 1 for the same reason: Qt
        // must see one finger throughout.
        static QPointingDevice screen("touch screen", 1, QInputDevice::DeviceType::TouchScreen,
                                      QPointingDevice::PointerType::Finger,
                                      QInputDevice::Capability::Position, 10, 0);
        const auto state = type == QEvent::TouchBegin ? QEventPoint::Pressed
                           : type == QEvent::TouchEnd ? QEventPoint::Released
                                                      : QEventPoint::Updated;
        QTouchEvent event(type, &screen, Qt::NoModifier, {QEventPoint(1, state, at, view->mapToGlobal(at))});
        // The time is set by hand so that a hold of any length can be tested without waiting for
        // it.
        event.setTimestamp(millis);
        QApplication::sendEvent(view.get(), &event);
    }
    // The image path's surface, the picture shown at `size`; null where this machine paints with OpenGL.
    ImagePictureSurface* imageSurfaceAt(QSize size) {
        view->setStreamSize(size);
        QApplication::processEvents();
        // The cast gives null for any other kind of surface, and the callers then skip the test
        // instead of failing it.
        return dynamic_cast<ImagePictureSurface*>(&view->surface());
    }
    // One encoded test picture through the session's decoder to its screen, as a session hands it on.
    std::shared_ptr<DecodedPicture> show(const platform::EncodedTestPicture& encoded, std::uint32_t id) {
        std::shared_ptr<DecodedPicture> picture;
        // Started anew for each picture, because the callback captures this call's local variable
        // by reference. The result is read right after submit(), so the picture has to be
        // delivered within that call.
        media.decoder->start(
            nullptr, [&](auto p) { picture = p; }, [](auto) {}, [] {});
        PictureFrame frame;
        frame.frameID = id;
        frame.keyframe = encoded.keyframe;
        // Left unset for a picture that brings no parameter sets, so that an empty list is not
        // passed on as if it were new ones.
        if (!encoded.parameterSets.empty()) frame.parameterSets = encoded.parameterSets;
        frame.payload = encoded.units;
        media.decoder->submit(frame);
        // Null means either that nothing was decoded or that the screen did not take the picture;
        // a caller's single ASSERT covers both.
        if (picture && !media.screen->show(picture)) return nullptr;
        return picture;
    }
    // The buttons held are the given button, except on a release, where none is left. A move made
    // with the default argument therefore counts as a move with the left button held.
    void mouse(QEvent::Type type, QPointF at, Qt::MouseButton button = Qt::LeftButton) {
        QMouseEvent event(type, at, view->mapToGlobal(at), button,
                          type == QEvent::MouseButtonRelease ? Qt::NoButton : button, Qt::NoModifier);
        QApplication::sendEvent(view.get(), &event);
    }
};

// Takes fractions of the image so that a test works at any pixel ratio. They have to stay below 1,
// since 1.0 would be one pixel past the edge.
QColor pixel(const QImage& image, double fx, double fy) {
    return image.pixelColor(int(fx * image.width()), int(fy * image.height()));
}

} // namespace

TEST(ViewerView, ADecodedPictureIsShownWithItsColours) {
    auto frames = clienttest::frames(platform::VideoStream::h264, 160, 90, 1);
    if (frames.empty()) FAIL() << "the H.264 and HEVC encoders (libx264, libx265) did not open";
    Viewer v;
    v.view->setStreamSize({160, 90});
    std::shared_ptr<DecodedPicture> picture;
    v.media.decoder->start(
        nullptr, [&](auto p) { picture = p; }, [](auto) {}, [] {});
    v.media.decoder->submit(frames[0]);
    ASSERT_TRUE(picture);
    ASSERT_TRUE(v.media.screen->show(picture));
    QApplication::processEvents();
    const QImage shot = v.view->grab().toImage();
    shot.save("viewer-picture.png");
    // 400 x 300 holds a 16:9 picture of 400 x 225, black above and below, placed on whole pixels so that
    // the picture is drawn at its own size.
    EXPECT_EQ(v.view->videoRect(), QRectF(0, 38, 400, 225));
    // The bars take 300 - 225 = 75 rows, 37.5 each; on whole pixels that becomes 38 above and 37
    // below. The surface widget has to sit exactly there too, or the picture would be scaled.
    EXPECT_EQ(v.view->surface().widget()->geometry(), QRect(0, 38, 400, 225));
    EXPECT_EQ(pixel(shot, 0.5, 0.05), QColor(Qt::black));
    // The shot is in the screen's pixels (two per point on a 2x screen).
    const QRectF place = v.view->videoRect();
    const qreal ratio = shot.devicePixelRatio();
    const QImage inside = shot.copy(QRectF(place.topLeft() * ratio, place.size() * ratio).toAlignedRect());
    // The picture has been through lossy compression and a change of colour space, so the colours
    // are compared with some tolerance.
    auto near = [](QColor c, int r, int g, int b) {
        return std::abs(c.red() - r) < 30 && std::abs(c.green() - g) < 30 && std::abs(c.blue() - b) < 30;
    };
    // The test picture has four quarters: red, green, blue and white. Sampling the middle of each
    // keeps clear of the borders, where neighbouring colours blend.
    EXPECT_TRUE(near(pixel(inside, 0.25, 0.25), 255, 0, 0)) << pixel(inside, 0.25, 0.25).name().toStdString();
    EXPECT_TRUE(near(pixel(inside, 0.75, 0.25), 0, 255, 0));
    EXPECT_TRUE(near(pixel(inside, 0.25, 0.75), 0, 0, 255));
    EXPECT_TRUE(near(pixel(inside, 0.75, 0.75), 255, 255, 255));
    EXPECT_EQ(v.view->surface().drawnFrame(), v.media.screen->lastImage());
}

// At the picture's own size the image path converts and paints only the blocks where a picture differs from
// the one it drew, at once (no turn of the event loop in between); the whole picture still shows right.
TEST(ViewerView, AtItsOwnSizeOnlyWhatChangedIsConvertedAndPainted) {
    constexpr int w = 400, h = 300;
    // Both pictures are the same but for a white square of 20 x 20 pixels inside the red quarter.
    // Pixels have four bytes; the three colour bytes are set and the fourth is left alone.
    Bytes first = clienttest::quarters(w, h), second = first;
    for (int y = 100; y < 120; ++y)
        for (int x = 40; x < 60; ++x)
            std::fill_n(second.begin() + (std::ptrdiff_t(y) * w + x) * 4, 3, std::uint8_t(0xff));
    const auto encoded = platform::encodeTestPictures(platform::VideoStream::h264, w, h, {first, second});
    ASSERT_TRUE(encoded) << "libx264 is part of the build";
    Viewer v;
    auto* surface = v.imageSurfaceAt({w, h});
    if (!surface) GTEST_SKIP() << "this machine draws the picture with OpenGL";
    ASSERT_EQ(surface->widget()->size(), QSize(w, h)) << "the picture at its own size";
    // The pictures go in the order they were encoded, because a later one may be coded as a
    // difference from the one before.
    for (std::size_t i = 0; i < encoded->size(); ++i) {
        const auto before = surface->convertedPixels();
        ASSERT_TRUE(v.show((*encoded)[i], std::uint32_t(i + 1)));
        // The screen's news is the one event it takes: the picture is painted when it is handled.
        QApplication::processEvents();
        EXPECT_EQ(surface->drawnFrame(), v.media.screen->lastImage());
        // The first picture converts 400 x 300 = 120000 pixels. The square's rows 100 to 119 touch
        // the H.264 macroblocks from row 96 to 127, 32 rows; the bound of 48 rows, 19200 pixels,
        // leaves 16 more for the neighbours.
        const auto converted = surface->convertedPixels() - before;
        if (i == 0)
            EXPECT_EQ(converted, w * h) << "the first picture whole";
        else
            EXPECT_LE(converted, w * 48) << "the rows of the changed blocks, and their neighbours' at most";
    }
    const QImage shot = v.view->grab().toImage();
    shot.save(
        QString::fromStdString((quorvane::testing::screenFolder("viewer") / "changed-blocks.png").string()));
    // The middle of the square. Green and blue are looked at because red is high in both white and
    // the red around it, so it could not tell them apart.
    EXPECT_GT(pixel(shot, 50.0 / w, 110.0 / h).green(), 200) << "the white square shows";
    EXPECT_GT(pixel(shot, 50.0 / w, 110.0 / h).blue(), 200);
    EXPECT_LT(pixel(shot, 0.1, 0.1).green(), 60) << "red stays red around it";
    EXPECT_GT(pixel(shot, 0.9, 0.9).red(), 200) << "and white stays white";
}

// At its own size the picture goes straight into the window's backing store, at the surface's place in it,
// and nowhere else: the bars beside it stay black. A later request to paint a small part of the surface (an
// exposure) paints that part only, not the rest of its rows.
TEST(ViewerView, AtItsOwnSizeThePictureGoesStraightIntoTheWindowsStore) {
    // As wide as the view but lower, so the picture is not scaled and (300 - 224) / 2 = 38 rows of
    // bar remain above and below it.
    constexpr int w = 400, h = 224;
    const auto encoded =
        platform::encodeTestPictures(platform::VideoStream::h264, w, h, {clienttest::quarters(w, h)});
    ASSERT_TRUE(encoded) << "libx264 is part of the build";
    Viewer v;
    auto* surface = v.imageSurfaceAt({w, h});
    if (!surface) GTEST_SKIP() << "this machine draws the picture with OpenGL";
    ASSERT_EQ(surface->size(), QSize(w, h)) << "the picture at its own size";
    // The backing store belongs to the window, not to the surface, so every position has to be
    // moved by the surface's place in the window.
    const QPoint at = surface->mapTo(surface->window(), QPoint(0, 0));
    ASSERT_GT(at.y(), 0) << "bars above and below the picture";
    ASSERT_TRUE((*encoded)[0].keyframe);
    ASSERT_TRUE(v.show((*encoded)[0], 1));
    QApplication::processEvents();
    EXPECT_EQ(surface->drawnFrame(), v.media.screen->lastImage());

    QPaintDevice* device = surface->backingStore()->paintDevice();
    // The cast to QImage that follows is unchecked, so the test has to stop here if the store is
    // another kind of device.
    ASSERT_EQ(device->devType(), QInternal::Image);
    auto* store = static_cast<QImage*>(device);
    auto near = [](QRgb c, int r, int g, int b) {
        return std::abs(qRed(c) - r) < 30 && std::abs(qGreen(c) - g) < 30 && std::abs(qBlue(c) - b) < 30;
    };
    // Positions are relative to the picture, and y may be -1 or h to reach the bars. The earlier
    // check that the picture does not start at the window's top keeps -1 inside the store.
    auto inStore = [&](int x, int y) { return store->pixel(at + QPoint(x, y)); };
    struct Probe {
        int x, y, r, g, b;
    };
    // The middles of the quarters show the colours. The two corner pixels show that the picture
    // sits exactly in place, since a shift by one pixel would put a bar there.
    for (const auto& p : {Probe{w / 4, h / 4, 255, 0, 0}, Probe{3 * w / 4, h / 4, 0, 255, 0},
                          Probe{w / 4, 3 * h / 4, 0, 0, 255}, Probe{3 * w / 4, 3 * h / 4, 255, 255, 255},
                          Probe{0, 0, 255, 0, 0}, Probe{w - 1, h - 1, 255, 255, 255}})
        EXPECT_TRUE(near(inStore(p.x, p.y), p.r, p.g, p.b))
            << p.x << "," << p.y << ": " << QColor(inStore(p.x, p.y)).name().toStdString();
    for (const int x : {0, w / 2, w - 1}) {
        EXPECT_TRUE(near(inStore(x, -1), 0, 0, 0)) << "above the picture at " << x;
        EXPECT_TRUE(near(inStore(x, h), 0, 0, 0)) << "below the picture at " << x;
    }

    // Marks in the store stand for what the screen shows; an exposure of 20x4 pixels inside one band of
    // rows repaints those pixels and leaves the rest of the band as it was.
    for (int y = 40; y < 44; ++y)
        for (int x = 0; x < w; ++x)
            store->setPixel(at + QPoint(x, y), qRgb(1, 2, 3));
    // repaint() paints before it returns, where update() would wait for the event loop. The
    // rectangle covers x from 100 to 119, so 99 and 120 are the nearest pixels that must keep
    // their mark. The marks were written straight into the store and are compared exactly.
    surface->repaint(QRect(100, 40, 20, 4));
    EXPECT_TRUE(near(inStore(110, 42), 255, 0, 0)) << "the exposed part shows the picture again";
    EXPECT_EQ(inStore(99, 42), qRgb(1, 2, 3)) << "left of it stays";
    EXPECT_EQ(inStore(120, 42), qRgb(1, 2, 3)) << "right of it stays";
    EXPECT_EQ(inStore(300, 41), qRgb(1, 2, 3)) << "the rest of the band stays";
}

// Software rasterisers draw the picture more slowly than the processor converts it: they get the image path.
TEST(PictureSurface, SoftwareRenderersAreToldFromGPUs) {
    for (const char* name : {"llvmpipe (LLVM 15.0.6, 256 bits)", "softpipe", "Software Rasterizer",
                             "SwiftShader Device (Subzero)", "swrast"})
        EXPECT_TRUE(softwareRenderer(name)) << name;
    // LLVM also appears in the name of a real graphics card here, so that word alone must not mark
    // a renderer as software. An empty name counts as not software.
    for (const char* name :
         {"Mesa Intel(R) UHD Graphics 620 (KBL GT2)", "AMD Radeon RX 6600 (navi23, LLVM 15.0.6)",
          "NVIDIA GeForce GTX 1080/PCIe/SSE2", ""})
        EXPECT_FALSE(softwareRenderer(name)) << name;
}

TEST(ViewerView, AKeyPressReachesTheSessionAsItsMacKey) {
    Viewer v;
    v.key(QEvent::KeyPress, Qt::Key_A, 30, {}, "a");
    v.key(QEvent::KeyPress, Qt::Key_A, 30, {}, "a", true);
    v.key(QEvent::KeyRelease, Qt::Key_A, 30, {}, "a", true);
    v.key(QEvent::KeyRelease, Qt::Key_A, 30, {}, "a");
    // A German Z (the US Y position) goes as the Mac's Y key.
    v.key(QEvent::KeyPress, Qt::Key_Z, 21, {}, "z");
    // This display's repeat of a held key asks the host for its own repeat; a held Shift's repeats are
    // no further presses.
    v.key(QEvent::KeyPress, Qt::Key_Shift, 42);
    v.key(QEvent::KeyRelease, Qt::Key_Shift, 42, Qt::ShiftModifier, {}, true);
    v.key(QEvent::KeyPress, Qt::Key_Shift, 42, Qt::ShiftModifier, {}, true);
    v.key(QEvent::KeyRelease, Qt::Key_Shift, 42, Qt::ShiftModifier);
    // Nine Qt events become six. The release that belongs to A's repeat and both of Shift's repeat
    // events send nothing. Z goes by its position, evdev 21, as Mac key 16, whatever letter Qt
    // reports.
    const std::vector<InputEvent> expected{
        InputEvent::key(0, true),  InputEvent::key(0, true, InputEvent::KeyModifiers::repeats),
        InputEvent::key(0, false), InputEvent::key(16, true),
        InputEvent::key(56, true), InputEvent::key(56, false)};
    EXPECT_EQ(v.sent, expected);
}

TEST(ViewerView, ModifiersTravelAsKeysAndALocalShortcutStaysHere) {
    Viewer v;
    // Command-I is the statistics shortcut: Super is Command.
    v.key(QEvent::KeyPress, Qt::Key_Meta, 125);
    v.key(QEvent::KeyPress, Qt::Key_I, 23, Qt::MetaModifier, "i");
    v.key(QEvent::KeyPress, Qt::Key_I, 23, Qt::MetaModifier, "i", true);
    v.key(QEvent::KeyRelease, Qt::Key_I, 23, Qt::MetaModifier);
    v.key(QEvent::KeyRelease, Qt::Key_Meta, 125);
    const std::vector<InputEvent> expected{InputEvent::key(55, true), InputEvent::key(55, false)};
    EXPECT_EQ(v.sent, expected);
    EXPECT_EQ(v.shortcuts, std::vector<KeyboardShortcutAction>{KeyboardShortcutAction::stats});
    EXPECT_EQ(std::count(v.lines.begin(), v.lines.end(), "keyboard: shortcut stats"), 1);
    // The disconnect shortcut first lets go of the keys the host holds.
    v.sent.clear();
    v.key(QEvent::KeyPress, Qt::Key_Control, 29);
    v.key(QEvent::KeyPress, Qt::Key_Meta, 125, Qt::ControlModifier);
    v.key(QEvent::KeyPress, Qt::Key_W, 17, Qt::ControlModifier | Qt::MetaModifier, "\x17");
    EXPECT_TRUE(v.view->keysDown().empty());
    // Control and Command go down, then both are let go when W completes the shortcut: four
    // events, none of them for W. Without the releases the host would be left with two modifiers
    // held.
    EXPECT_EQ(v.sent.size(), 4u);
    EXPECT_EQ(v.shortcuts.back(), KeyboardShortcutAction::disconnect);
}

TEST(ViewerView, CapsLockIsAWholePressAndHeldKeysAreLetGoWhenTheViewGoes) {
    Viewer v;
    v.key(QEvent::KeyPress, Qt::Key_CapsLock, 58);
    v.key(QEvent::KeyRelease, Qt::Key_CapsLock, 58);
    v.key(QEvent::KeyPress, Qt::Key_S, 31, {}, "s");
    // S is still held when the view goes away, so its release has to be sent from here; the real
    // one would never arrive. The log speaks of one key, so Caps Lock no longer counts as held.
    v.view->hide();
    const std::vector<InputEvent> expected{InputEvent::key(57, true), InputEvent::key(57, false),
                                           InputEvent::key(1, true), InputEvent::key(1, false)};
    EXPECT_EQ(v.sent, expected);
    EXPECT_NE(std::find(v.lines.begin(), v.lines.end(),
                        "keyboard: letting go of 1 held key(s) on the host: the picture's view went away"),
              v.lines.end());
}

TEST(ViewerView, MouseInsideThePictureAndOutside) {
    Viewer v;
    v.view->setStreamSize({400, 200});           // picture 400 x 200 at y 50
    v.mouse(QEvent::MouseButtonPress, {10, 10}); // outside: nothing
    EXPECT_TRUE(v.sent.empty());
    v.mouse(QEvent::MouseButtonRelease, {10, 10}); // a release always goes
    ASSERT_EQ(v.sent.size(), 1u);
    EXPECT_EQ(v.sent[0], InputEvent::button(0, false, 1));
    v.sent.clear();
    // The picture spans y from 50 to 250, so this point is its lower right corner: 400 / 400 = 1
    // and (250 - 50) / 200 = 1.
    v.mouse(QEvent::MouseMove, {400, 250});
    EXPECT_EQ(v.sent.back(), InputEvent::pointerAbsolute(1, 1));
    // Half a pixel above the picture: the place is held to the picture's edge, not sent as a
    // negative number.
    v.mouse(QEvent::MouseMove, {0, 49.5});
    EXPECT_EQ(v.sent.back(), InputEvent::pointerAbsolute(0, 0));
    v.sent.clear();
    for (int i = 0; i < 4; ++i) {
        v.mouse(QEvent::MouseButtonPress, {200, 150});
        v.mouse(QEvent::MouseButtonRelease, {200, 150});
    }
    std::vector<int> clicks;
    for (const auto& e : v.sent)
        if (auto b = e.as<InputEvent::Button>(); b && b->down) clicks.push_back(b->clicks);
    // Quick presses on one spot count up as a double and a triple click, and the fourth stays at
    // three.
    EXPECT_EQ(clicks, (std::vector<int>{1, 2, 3, 3}));
    v.sent.clear();
    QWheelEvent wheel({200, 150}, v.view->mapToGlobal(QPointF(200, 150)), {}, {0, 120}, Qt::NoButton,
                      Qt::NoModifier, Qt::NoScrollPhase, false);
    QApplication::sendEvent(v.view.get(), &wheel);
    v.view->setReverseScroll(true);
    QWheelEvent precise({200, 150}, v.view->mapToGlobal(QPointF(200, 150)), {0, 3}, {0, 0}, Qt::NoButton,
                        Qt::NoModifier, Qt::ScrollUpdate, false);
    QApplication::sendEvent(v.view.get(), &precise);
    // One notch of a wheel, 120 in Qt's units, goes out as 10. A touchpad's pixel distance is
    // passed on as it is, 3, and turned to -3 because reverse scrolling was switched on between
    // the two events.
    const std::vector<InputEvent> expected{InputEvent::scroll(0, 10, InputEvent::ScrollPhase::wheel),
                                           InputEvent::scroll(0, -3, InputEvent::ScrollPhase::changed)};
    EXPECT_EQ(v.sent, expected);
}

TEST(ViewerView, HandsOffHoldsInputAtTheDoorButTheViewStillReports) {
    Viewer v;
    v.watching.permissionsReceived(DevicePermissions::watchOnly);
    v.key(QEvent::KeyPress, Qt::Key_A, 30, {}, "a");
    EXPECT_TRUE(v.sent.empty());
    // The input is stopped in Watching, after the view. The view still keeps track of the held
    // key, so its own bookkeeping stays right while nothing reaches the host.
    EXPECT_EQ(v.view->keysDown().size(), 1u);
}

TEST(ViewerView, HostCursorShapesAreSizeCheckedAndTheCacheIsCapped) {
    Viewer v;
    auto png = [](int w, int h) {
        QImage image(w, h, QImage::Format_ARGB32);
        image.fill(Qt::red);
        QByteArray bytes;
        QBuffer buffer(&bytes);
        buffer.open(QIODevice::WriteOnly);
        image.save(&buffer, "PNG");
        return Bytes(bytes.begin(), bytes.end());
    };
    // The shape claims 32 x 32 while its image is 4000 x 4000. It is not kept, and neither is the
    // next one, whose bytes are no image.
    CursorShape big{1, 32, 32, 0, 0, png(4000, 4000)};
    v.view->hostShape(big);
    EXPECT_EQ(v.view->cursorCount(), 0u);
    CursorShape junk{2, 32, 32, 0, 0, Bytes{1, 2, 3}};
    v.view->hostShape(junk);
    EXPECT_EQ(v.view->cursorCount(), 0u);
    const Bytes small = png(16, 16);
    // A hundred different ids, more than the cache keeps, so the count ends at its limit instead
    // of growing with each shape the host sends.
    for (std::uint32_t id = 0; id < 100; ++id)
        v.view->hostShape(CursorShape{id, 16, 16, 1, 1, small});
    EXPECT_EQ(v.view->cursorCount(), ViewerView::mostCursors);
}

TEST(ViewerView, PointerLockNeedsAFocusedLiveViewAndTheShortcutSaysHowToLetGo) {
    Viewer v;
    v.view->setWatchOnly(true);
    // While only watching, the toggle must neither lock the pointer nor log a line about it.
    v.view->togglePointerLock();
    EXPECT_FALSE(v.view->pointerLocked());
    EXPECT_TRUE(
        std::none_of(v.lines.begin(), v.lines.end(), [](auto& l) { return l.rfind("pointer:", 0) == 0; }));
    // The host holding its pointer does not lock this one at once; the rule waits for a click in
    // the view.
    v.view->hostHeldPointer(true);
    EXPECT_TRUE(v.view->lockRule().waitsForClick);
    EXPECT_EQ(ViewerView::noticeText({}), "Pointer locked. Press Super+Ctrl+L to release.");
    KeyboardShortcuts none;
    // The notice may name either of two shortcuts as the way out, so both are cleared before the
    // short text is expected.
    none.set(std::nullopt, KeyboardShortcutAction::pointerLock);
    none.set(std::nullopt, KeyboardShortcutAction::letGo);
    EXPECT_EQ(ViewerView::noticeText(none), "Pointer locked.");
}

TEST(ViewerView, AFingerTapsClicksOrDragsAfterTheHoldToDragTime) {
    // What the host hears, in short: "at" a pointer place, "down"/"up" the left button.
    struct Case {
        const char* name;
        // In seconds, while the times of the touches are in milliseconds: 0.4 here is 400 there.
        double hold;
        std::vector<std::tuple<QEvent::Type, QPointF, std::uint64_t>> touches;
        std::vector<std::string> heard;
    };
    // nearA is about 6 pixels from a, since the square root of 5 x 5 + 3 x 3 is 5.8, and still
    // counts as resting. b is more than 100 away and counts as moving.
    const QPointF a(200, 150), nearA(205, 153), b(300, 200);
    // In the third case the finger leaves before 400 ms, and coming back to its start at 600 ms
    // does not turn it into a drag or a tap. In the fourth it has rested for 500 ms, enough for
    // 0.4 but not for 0.8, so it only points as well.
    const std::vector<Case> cases{
        {"a tap clicks where it lands",
         0.4,
         {{QEvent::TouchBegin, a, 1000}, {QEvent::TouchEnd, a, 1100}},
         {"at", "at", "down", "up"}},
        {"a rest drags",
         0.4,
         {{QEvent::TouchBegin, a, 0},
          {QEvent::TouchUpdate, nearA, 400},
          {QEvent::TouchUpdate, b, 450},
          {QEvent::TouchEnd, b, 500}},
         {"at", "at", "down", "at", "at", "at", "up"}},
        {"a finger that moves at once only points",
         0.4,
         {{QEvent::TouchBegin, a, 0},
          {QEvent::TouchUpdate, b, 100},
          {QEvent::TouchUpdate, a, 600},
          {QEvent::TouchEnd, a, 700}},
         {"at", "at", "at", "at"}},
        {"the longest choice has not passed yet",
         0.8,
         {{QEvent::TouchBegin, a, 0},
          {QEvent::TouchUpdate, nearA, 500},
          {QEvent::TouchUpdate, b, 600},
          {QEvent::TouchEnd, b, 700}},
         {"at", "at", "at", "at"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Viewer v;
        v.view->setStreamSize(QSize(400, 300));
        v.view->setHoldToDrag(c.hold);
        // No event loop runs between the touches, so a timer cannot press the button here; the
        // times carried by the events decide.
        for (const auto& [type, at, millis] : c.touches)
            v.finger(type, at, millis);
        std::vector<std::string> heard;
        for (const InputEvent& e : v.sent)
            if (e.as<InputEvent::PointerAbsolute>())
                heard.push_back("at");
            else if (const auto button = e.as<InputEvent::Button>())
                heard.push_back(button->down ? "down" : "up");
        EXPECT_EQ(heard, c.heard);
    }
}

TEST(PictureInPicture, OpensTopRightWithTheStreamsAspectAndGivesThePictureBack) {
    Viewer v;
    PictureInPicture pip(v.media.screen, v.view.get(), [&](std::string_view l) { v.lines.emplace_back(l); });
    std::vector<bool> changes;
    pip.onChange = [&](bool on) { changes.push_back(on); };
    pip.setStreamSize({1920, 1080});
    pip.show();
    ASSERT_TRUE(pip.panel());
    // The panel is 420 wide and its height follows the stream: 420 x 1080 / 1920 = 236.25, cut to
    // 236.
    EXPECT_EQ(pip.panel()->size(), QSize(420, 236));
    const QRect visible = QGuiApplication::primaryScreen()->availableGeometry();
    // QRect's right() is the last pixel inside for both rectangles, so the difference is the plain
    // margin of 20.
    EXPECT_EQ(pip.panel()->geometry().right(), visible.right() - 20);
    EXPECT_EQ(pip.panel()->geometry().top(), visible.top() + 20);
    EXPECT_EQ(v.lines.back(), "picture in picture: started, 420x236 points");
    // A new aspect keeps the width and the distance from the top, so the panel grows downwards and
    // stays in its corner.
    pip.setStreamSize({1000, 1000});
    EXPECT_EQ(pip.panel()->size(), QSize(420, 420));
    EXPECT_EQ(pip.panel()->geometry().top(), visible.top() + 20);
    pip.close();
    QApplication::processEvents();
    EXPECT_FALSE(pip.isActive());
    EXPECT_EQ(changes, (std::vector<bool>{true, false}));
    // Closing again must not report a second change: the list still holds one true and one false.
    pip.close();
    EXPECT_EQ(changes.size(), 2u);
}

TEST(TouchDrag, ARestingFingerDragsWhenTheTimerAsksAndACancelLetsGo) {
    TouchDrag rule(0.25);
    rule.begin({10, 10}, 1000);
    // The hold is 0.25 s, or 250 ms, from the start at 1000. At 1249 it is one short; at 1250 it
    // has just passed, so the limit itself counts.
    EXPECT_FALSE(rule.held(1249).press) << "not yet";
    const auto pressed = rule.held(1250);
    EXPECT_TRUE(pressed.press);
    // The press brings along the place where the finger rests, so that the pointer can be put
    // there before the button goes down.
    ASSERT_TRUE(pressed.moveTo);
    EXPECT_EQ(pressed.moveTo->x, 10);
    EXPECT_TRUE(rule.dragging());
    // The button is released once, by the cancel. If the later lift released it again, the host
    // would get an up without a down.
    EXPECT_TRUE(rule.cancel().release) << "a second finger ends the drag";
    EXPECT_FALSE(rule.end({40, 40}, 1400).release) << "and the lift afterwards does nothing more";
    // A cancel while nothing is pressed releases nothing.
    rule.begin({10, 10}, 2000);
    EXPECT_FALSE(rule.cancel().release);
}
