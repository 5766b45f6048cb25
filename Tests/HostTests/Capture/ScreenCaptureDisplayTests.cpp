// Capture, cursor and encoding against real X servers of the test's own.

#include "Host/Capture/CaptureEncoder.hpp"
#include "Platform/Displays/DisplayServer.hpp"
#include "Platform/Video/VideoCodec.hpp"
#include "Platform/Video/VideoEncoder.hpp"
#include "Platform/X11/X11Cursor.hpp"
#include "Platform/X11/X11ScreenCapture.hpp"
#include "Platform/X11/X11TestWindow.hpp"
#include "QuorvaneKit/Media/PictureDecoder.hpp"
#include "Support/Inbox.hpp"
#include "Support/TestServers.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>

namespace quorvane::host {
namespace {

using platform::PixelBufferRef;
using platform::ScreenRect;
using quorvane::testing::XServer;

// Runs the X11 capture, cursor and encoding code against X servers the tests start, and judges the
// results by single pixels. Windows of one flat colour are shown at known places, a stream hands
// its pictures to a callback, and the test thread sleeps on a condition variable until one passes
// a check or time runs out. The parameterised tests start a server each, the resize tests put a
// virtual display on Xorg's dummy driver, and the round-trip tests share one Xvfb server and one
// captured picture. Decoded pictures are compared within a tolerance, since the encoding is lossy.
constexpr std::uint32_t red = 0xE01010, green = 0x10C020, blue = 0x2030D0;

// Collects the pictures of a stream and lets the test wait for one that passes a check.
struct Pictures {
    // Guards `got`, which the stream's callback fills while the test thread waits or reads.
    std::mutex lock;
    std::condition_variable changed;
    std::vector<PixelBufferRef> got;

    // The callback keeps a bare `this`, so a Pictures has to outlive its stream; the tests declare
    // it first so that it is destroyed last.
    platform::CaptureStreamCallbacks callbacks() {
        platform::CaptureStreamCallbacks c;
        c.onFrame = [this](PixelBufferRef p, bool complete) {
            if (!complete) return;
            std::lock_guard guard(lock);
            got.push_back(std::move(p));
            // A fifth picture pushes out the oldest, so at most four are held and `got.back()` is
            // the newest.
            if (got.size() > 4) got.erase(got.begin()); // the stream's buffers go back to it
            changed.notify_all();
        };
        return c;
    }

    // Looks at the pictures already held before it sleeps, then again at each wake-up, and returns
    // null after ten seconds without a match. The check runs with `lock` held, so it must not take
    // that lock itself.
    PixelBufferRef waitFor(const std::function<bool(const platform::PixelBuffer&)>& check) {
        std::unique_lock guard(lock);
        PixelBufferRef found;
        changed.wait_for(guard, std::chrono::seconds(10), [&] {
            // The loop does not stop at the first match, so the newest matching picture is the one
            // returned.
            for (auto& p : got)
                if (check(*p)) found = p;
            return found != nullptr;
        });
        return found;
    }
};

// An encoder's units each behind its 4-byte big-endian length, as the decoders take them.
Bytes lengthPrefixed(const platform::VideoEncoderOutput& out) {
    Bytes bytes;
    for (const auto unit : out.units) {
        // Highest byte first: a unit of 300 bytes (0x12C) gets the prefix 00 00 01 2C.
        for (int shift = 24; shift >= 0; shift -= 8)
            bytes.push_back(std::uint8_t(unit.size() >> shift));
        bytes.insert(bytes.end(), unit.begin(), unit.end());
    }
    return bytes;
}

// Compares red, green and blue each on its own; a difference equal to the tolerance still passes.
// With 12, 0xE01010 and 0xD81610 are near, as the channels differ by 8, 6 and 0.
bool near(std::uint32_t a, std::uint32_t b, int tolerance) {
    for (int shift : {0, 8, 16})
        if (std::abs(int((a >> shift) & 0xFF) - int((b >> shift) & 0xFF)) > tolerance) return false;
    return true;
}

// The parameter is the kind of X server. Each test starts a server of its own, so no window or
// display change carries over to the next.
class CaptureDisplay : public ::testing::TestWithParam<XServer::Kind> {};

TEST_P(CaptureDisplay, AWindowOfAKnownColourAppearsInThePictureAtItsPlace) {
    auto server = XServer::start(GetParam(), 1280, 720);
    if (!server) GTEST_SKIP() << "this kind of X server is not installed here";
    // Covers x 100 to 399 and y 200 to 349, so the middle is 250,275 and the last pixel inside is
    // 399,349. The checks below use these corners and the pixels just beside them.
    const ScreenRect place{100, 200, 300, 150};
    auto window = platform::X11TestWindow::show(server->display(), place, red);
    ASSERT_TRUE(window);

    auto capture = platform::makeX11ScreenCapture(server->display());
    EXPECT_EQ(capture->displayBounds(0, false), (ScreenRect{0, 0, 1280, 720}));
    Pictures pictures;
    auto started = capture->startStream(platform::CaptureStreamConfig{}, pictures.callbacks());
    // The variant holds either the stream or the reason it could not start. The message after the
    // assertion is evaluated only on failure, so its std::get finds the string.
    ASSERT_TRUE(std::holds_alternative<std::shared_ptr<platform::CaptureStream>>(started))
        << std::get<std::string>(started);
    auto stream = std::get<std::shared_ptr<platform::CaptureStream>>(started);

    // The first pictures may be older than the window, so the test waits for the colour and does
    // not judge whichever picture comes first.
    auto picture = pictures.waitFor([](const platform::PixelBuffer& p) { return p.rgb(250, 275) == red; });
    ASSERT_TRUE(picture);
    EXPECT_EQ(picture->width, 1280);
    EXPECT_EQ(picture->height, 720);
    EXPECT_EQ(picture->rgb(100, 200), red);
    EXPECT_EQ(picture->rgb(399, 349), red);
    EXPECT_NE(picture->rgb(99, 200), red);
    EXPECT_NE(picture->rgb(400, 349), red);

    // A change on the screen brings a new picture without being asked, numbered after the one before and
    // telling the rectangles that changed.
    auto second = platform::X11TestWindow::show(server->display(), {700, 50, 100, 100}, green);
    // 750,100 is the middle of the second window, which covers x 700 to 799 and y 50 to 149.
    const auto isGreen = [](const platform::PixelBuffer& p) { return p.rgb(750, 100) == green; };
    ASSERT_TRUE(pictures.waitFor(isGreen));
    PixelBufferRef changed;
    {
        std::lock_guard guard(pictures.lock);
        // Takes the oldest green picture still held, not the newest one that waitFor returns: a
        // later picture is green too but need not list the window among its own changes.
        for (auto& p : pictures.got)
            if (!changed && isGreen(*p)) changed = p;
    }
    ASSERT_TRUE(changed);
    EXPECT_GT(changed->serial, picture->serial);
    // Two separate checks: the list of rectangles is optional, and when it is there it must not be
    // empty.
    ASSERT_TRUE(changed->changed);
    ASSERT_FALSE(changed->changed->empty());
    long area = 0;
    bool covers = false;
    for (const auto& r : *changed->changed) {
        area += long(r.width) * r.height;
        // One single rectangle has to contain the whole window, up to the excluded edges 800 and
        // 150; several that only cover it together do not count.
        covers = covers || (r.x <= 700 && r.y <= 50 && r.x + r.width >= 800 && r.y + r.height >= 150);
    }
    EXPECT_TRUE(covers) << "the window's rectangle";
    // The window itself is 100 by 100, or 10,000 pixels, and the limit is 115,200. Overlapping
    // rectangles are counted twice in the sum.
    EXPECT_LT(area, 1280L * 720 / 8) << "and not much more";

    // This process's windows can be left out.
    platform::CaptureStreamConfig hiding;
    hiding.hideOwnWindows = true;
    // update() answers with no value when the new settings are taken.
    EXPECT_EQ(stream->update(hiding), std::nullopt);
    EXPECT_TRUE(pictures.waitFor(
        [](const platform::PixelBuffer& p) { return p.rgb(250, 275) == 0 && p.rgb(750, 100) == 0; }));

    // What changes inside a window that stays blacked out (a countdown ticking there) brings no picture, and
    // once windows show again the window shows as it is now.
    std::uint64_t newest = 0;
    {
        std::lock_guard guard(pictures.lock);
        // Read after a picture with both windows black has arrived; any picture with a higher
        // serial comes after that point.
        newest = pictures.got.back()->serial;
    }
    // Painted while the windows are still hidden, so the blue can only be seen once they are shown
    // again.
    second->paint(*platform::PixelBuffer::solid(100, 100, blue));
    EXPECT_EQ(stream->update(platform::CaptureStreamConfig{}), std::nullopt);
    const auto shownAgain = pictures.waitFor(
        [&](const platform::PixelBuffer& p) { return p.serial > newest && p.rgb(750, 100) != 0; });
    ASSERT_TRUE(shownAgain);
    EXPECT_EQ(shownAgain->rgb(750, 100), blue);
    // The loop below reads `got` without the lock, so it relies on no frame callback running once
    // stop() has returned.
    stream->stop();
    for (const auto& p : pictures.got) {
        if (p->serial <= newest || !p->changed || p->changed->empty()) continue;
        // Stays true only if every rectangle lies within the second window. The picture that
        // brings the windows back has to reach outside it, as the red window at 100,200 returns as
        // well.
        bool allInside = true;
        for (const auto& r : *p->changed)
            allInside = allInside && r.x >= 700 && r.y >= 50 && r.x + r.width <= 800 && r.y + r.height <= 150;
        EXPECT_FALSE(allInside) << "picture " << p->serial << " for a change inside the blacked-out window";
    }
}

// The stream keeps a few pictures and takes only what changed into the one it uses next: every picture shows
// the screen as it is, also while the test holds the pictures before it and windows come and go in places
// that other kept pictures have not seen change.
TEST_P(CaptureDisplay, EveryPictureShowsTheWholeScreenThoughOnlyChangesAreTaken) {
    auto server = XServer::start(GetParam(), 640, 480);
    if (!server) GTEST_SKIP() << "this kind of X server is not installed here";
    auto capture = platform::makeX11ScreenCapture(server->display());
    Pictures pictures;
    auto started = capture->startStream(platform::CaptureStreamConfig{}, pictures.callbacks());
    ASSERT_TRUE(std::holds_alternative<std::shared_ptr<platform::CaptureStream>>(started));
    auto stream = std::get<std::shared_ptr<platform::CaptureStream>>(started);
    // A window over the whole screen gives every pixel a known colour. 5,5 lies outside all the
    // windows of the steps, the first of which begins at 10,10.
    auto background = platform::X11TestWindow::show(server->display(), {0, 0, 640, 480}, 0x404040);
    ASSERT_TRUE(pictures.waitFor([](const platform::PixelBuffer& p) { return p.rgb(5, 5) == 0x404040; }));

    // Owns its window, so erasing an entry from `shown` also takes the window off the screen.
    struct Shown {
        ScreenRect place;
        std::uint32_t rgb;
        std::unique_ptr<platform::X11TestWindow> window;
    };
    std::vector<Shown> shown;
    // Every window where it is, and the grey background in the middle of where each gone one was.
    std::vector<ScreenRect> gone;
    // Captures `shown` and `gone` by reference and so judges a picture by the state of the current
    // step. A window is checked at its first and last pixel: for the first step these are 10,10
    // and 59,59.
    auto right = [&](const platform::PixelBuffer& p) {
        for (const auto& s : shown)
            for (const auto& [x, y] : std::vector<std::pair<int, int>>{
                     {s.place.x, s.place.y}, {s.place.x + s.place.width - 1, s.place.y + s.place.height - 1}})
                if (p.rgb(x, y) != s.rgb) return false;
        for (const auto& g : gone)
            if (p.rgb(g.x + g.width / 2, g.y + g.height / 2) != 0x404040) return false;
        return true;
    };
    // The fourth window lies inside the second, at x 320 to 339 and y 210 to 229, and leaves the
    // green corners 300,200 and 359,259 in view. A step that covers a checked corner would make
    // `right` fail on a correct picture.
    const std::vector<std::pair<ScreenRect, std::uint32_t>> steps{{{10, 10, 50, 50}, red},
                                                                  {{300, 200, 60, 60}, green},
                                                                  {{500, 400, 40, 40}, blue},
                                                                  {{320, 210, 20, 20}, red}};
    for (std::size_t i = 0; i < steps.size(); ++i) {
        shown.push_back({steps[i].first, steps[i].second,
                         platform::X11TestWindow::show(server->display(), steps[i].first, steps[i].second)});
        // By now the third window is shown too, so one wait covers a window coming and another
        // going in different places. The place is copied before the erase, which destroys the
        // entry it is read from.
        if (i == 2) {
            // The first window goes: its place is background again in every picture after.
            gone.push_back(shown.front().place);
            shown.erase(shown.begin());
        }
        ASSERT_TRUE(pictures.waitFor(right)) << "step " << i;
        // The guard ends with each pass of the loop. Held into the next waitFor, it would lock the
        // same mutex twice.
        std::lock_guard guard(pictures.lock);
        // waitFor accepts any held picture that is right; this also refuses a newer one that fell
        // back to old content.
        EXPECT_TRUE(right(*pictures.got.back())) << "the newest picture, step " << i;
    }
    stream->stop();
}

TEST_P(CaptureDisplay, TheCursorIsReadAndItsPictureBecomesAPng) {
    auto server = XServer::start(GetParam(), 640, 480);
    if (!server) GTEST_SKIP() << "this kind of X server is not installed here";
    auto cursor = platform::makeX11CursorSource(server->display());
    ASSERT_TRUE(cursor);
    auto at = cursor->pointer();
    ASSERT_TRUE(at);
    EXPECT_GE(at->x, 0);
    EXPECT_LT(at->x, 640);
    auto image = cursor->image();
    ASSERT_TRUE(image);
    EXPECT_GT(image->width, 0);
    auto png = cursor->png(*image);
    ASSERT_TRUE(png);
    // A PNG begins with an eight-byte signature whose second to fourth bytes spell its name, so
    // there must be more than that to hold a picture.
    ASSERT_GT(png->size(), 8u);
    EXPECT_EQ((*png)[1], 'P');
    EXPECT_EQ((*png)[2], 'N');
    EXPECT_EQ((*png)[3], 'G');
}

TEST_P(CaptureDisplay, TheScreenIsReadableAndAMissingDisplayIsNot) {
    auto server = XServer::start(GetParam(), 640, 480);
    if (!server) GTEST_SKIP() << "this kind of X server is not installed here";
    // No value means the screen can be read; otherwise the result is the reason. The second check
    // counts on no server running as display 4093.
    EXPECT_EQ(platform::checkX11ScreenReadable(server->display()), std::nullopt);
    EXPECT_TRUE(platform::checkX11ScreenReadable(":4093"));
}

// Xorg's dummy driver at 1280x720 with a virtual display of that size made on it, as the host makes one for
// a session; `server` stays null when the test skipped or failed.
struct DummyWithVirtual {
    // Members are destroyed in reverse order, so the display connection is let go before the
    // server it was opened on.
    std::unique_ptr<XServer> server;
    std::shared_ptr<platform::DisplayServer> displays;
    std::uint32_t id = 0;
};
// Returns nothing because the assertion, failure and skip macros leave the function with a plain
// return. That ends only this helper, so each caller has to look at `out.server` before going on.
void startDummyWithVirtual(int width, int height, DummyWithVirtual& out) {
    auto server = XServer::start(XServer::Kind::xorgDummy, 1280, 720);
    if (!server) {
        // A driver that is installed but does not start is a failure; only a missing one skips the
        // test.
        if (std::filesystem::exists("/usr/lib/xorg/modules/drivers/dummy_drv.so"))
            FAIL() << "Xorg with the dummy driver is installed but did not start";
        GTEST_SKIP() << "Xorg with the dummy driver is not installed here";
    }
    std::string why;
    auto displays = platform::openXDisplayServer(server->display(), &why);
    ASSERT_TRUE(displays) << why;
    const auto id = displays->createVirtual({"Test", 0x5156, 1, 7, 2560, 1600});
    ASSERT_TRUE(id);
    ASSERT_TRUE(displays->applySettings(*id, false, width, height, 60));
    // Filled in as the last step, so a server that is not null means the virtual display exists
    // and has its size.
    out = {std::move(server), std::move(displays), *id};
}

// A size change of the captured output reaches the stream as the server's change event, on the stream's own
// connection: nothing asks the server again and again.
TEST(CaptureResizeDisplay, TheStreamIsToldWhenItsOutputTakesANewSize) {
    DummyWithVirtual dummy;
    startDummyWithVirtual(800, 600, dummy);
    if (!dummy.server) return;
    auto& server = dummy.server;
    auto& displays = dummy.displays;
    const std::optional<std::uint32_t> id = dummy.id;

    auto capture = platform::makeX11ScreenCapture(server->display());
    const auto before = capture->displayBounds(*id, false);
    ASSERT_TRUE(before);
    EXPECT_EQ(before->width, 800);
    // The callback below captures these by reference. They are declared before the stream, so they
    // are still there when an assertion leaves the test early and the stream is destroyed.
    std::mutex lock;
    std::condition_variable changed;
    std::vector<std::optional<ScreenRect>> told;
    platform::CaptureStreamCallbacks callbacks;
    callbacks.onDisplayChanged = [&](std::optional<ScreenRect> bounds) {
        std::lock_guard guard(lock);
        told.push_back(bounds);
        changed.notify_all();
    };
    platform::CaptureStreamConfig config;
    config.displayID = *id;
    config.onlyThisDisplay = true;
    auto started = capture->startStream(config, std::move(callbacks));
    ASSERT_TRUE(std::holds_alternative<std::shared_ptr<platform::CaptureStream>>(started))
        << std::get<std::string>(started);
    auto stream = std::get<std::shared_ptr<platform::CaptureStream>>(started);

    ASSERT_TRUE(displays->applySettings(*id, false, 1024, 768, 60));
    {
        std::unique_lock guard(lock);
        // Only the latest report counts, so reports in between do no harm. `told` may still be
        // empty at first, hence the check before back().
        ASSERT_TRUE(changed.wait_for(guard, std::chrono::seconds(10), [&] {
            return !told.empty() && told.back() && told.back()->width == 1024 && told.back()->height == 768;
        }));
    }
    // The output goes away: the stream hears that its display is gone.
    displays->destroyVirtual(*id);
    {
        std::unique_lock guard(lock);
        // `told` cannot be empty here, since the wait above ended on an entry in it. An entry
        // without bounds means that the display is gone.
        EXPECT_TRUE(
            changed.wait_for(guard, std::chrono::seconds(10), [&] { return !told.back().has_value(); }));
    }
    stream->stop();
}

// A display moved without a new size (a session's display made the main one, the others placed beside it)
// is followed by its stream: the pictures are of the display where it is now, not of where it was.
TEST(CaptureResizeDisplay, AStreamFollowsItsDisplayToItsNewPlace) {
    DummyWithVirtual dummy;
    startDummyWithVirtual(640, 480, dummy);
    if (!dummy.server) return;
    auto& server = dummy.server;
    auto& displays = dummy.displays;
    const std::optional<std::uint32_t> id = dummy.id;
    auto capture = platform::makeX11ScreenCapture(server->display());
    const auto before = capture->displayBounds(*id, false);
    ASSERT_TRUE(before);

    Pictures pictures;
    platform::CaptureStreamConfig config;
    config.displayID = *id;
    config.onlyThisDisplay = true;
    auto callbacks = pictures.callbacks();
    callbacks.onDisplayChanged = [](std::optional<ScreenRect>) {};
    auto started = capture->startStream(config, std::move(callbacks));
    ASSERT_TRUE(std::holds_alternative<std::shared_ptr<platform::CaptureStream>>(started))
        << std::get<std::string>(started);
    auto stream = std::get<std::shared_ptr<platform::CaptureStream>>(started);

    // Below the main display, where nothing of the display was before.
    ASSERT_EQ(displays->configure({{{*id, std::pair{0, 720}}}, std::nullopt}), 0);
    // The window goes up only once the server reports the display at 0,720, the first row below
    // the 720 rows of the main one.
    ASSERT_TRUE(quorvane::testing::eventually(
        [&] {
            const auto now = capture->displayBounds(*id, false);
            return now && now->x == 0 && now->y == 720;
        },
        std::chrono::seconds(10)));
    // Placed in screen coordinates, while pictures count from the display's own corner: 50,770 on
    // the screen is 50,50 in the picture, and the window's middle is at 150,100.
    auto window = platform::X11TestWindow::show(server->display(), {50, 770, 200, 100}, blue);
    ASSERT_TRUE(window);
    const auto picture =
        pictures.waitFor([](const platform::PixelBuffer& p) { return p.rgb(150, 100) == blue; });
    ASSERT_TRUE(picture) << "no picture shows the window on the display at its new place";
    EXPECT_EQ(picture->width, 640);
    EXPECT_EQ(picture->height, 480);
    stream->stop();
    displays->destroyVirtual(*id);
}

// Runs every CaptureDisplay test once for each kind of server. The names become part of the test
// names, where only letters, digits and underscores are allowed.
INSTANTIATE_TEST_SUITE_P(Servers, CaptureDisplay,
                         ::testing::Values(XServer::Kind::xvfb, XServer::Kind::xorgDummy),
                         [](const auto& info) {
                             return info.param == XServer::Kind::xvfb ? "Xvfb" : "XorgDummy";
                         });

// ---- encode and decode round trips of a captured picture ----

// BT.709 video-range YUV of a decoded picture back to 0xRRGGBB.
std::uint32_t rgbAt(const platform::DecodedImage& image, int x, int y) {
    // With subsampled chroma one sample serves a block of two by two pixels, so pixel 201,101
    // reads chroma 100,50.
    const int cx = image.chroma444 ? x : x / 2, cy = image.chroma444 ? y : y / 2;
    // Video range puts black at 16 and white at 235. A luma of 126 gives 110 * 255 / 219, about
    // 128, and with both chroma samples at 128 the result is 0x808080.
    const double Y = (image.planes[0][std::size_t(y) * image.strides[0] + x] - 16) * 255.0 / 219;
    const double U = (image.planes[1][std::size_t(cy) * image.strides[1] + cx] - 128) * 255.0 / 224;
    const double V = (image.planes[2][std::size_t(cy) * image.strides[2] + cx] - 128) * 255.0 / 224;
    // Lossy samples can land outside 0 to 255; without the clamp such a value would spill into the
    // neighbouring channel when shifted.
    auto clamp = [](double v) { return std::uint32_t(std::clamp(int(std::lround(v)), 0, 255)); };
    return (clamp(Y + 1.5748 * V) << 16) | (clamp(Y - 0.1873 * U - 0.4681 * V) << 8) | clamp(Y + 1.8556 * U);
}

// The server, its windows and the captured picture are made once for the suite and shared by its
// tests, which must leave them as they are.
class RoundTripDisplay : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // release() hands ownership to the static raw pointers, and TearDownTestSuite deletes what
        // they hold.
        server_ = XServer::start(XServer::Kind::xvfb, 1280, 720).release();
        if (!server_) return;
        // The grey window comes first because later ones lie on top of it.
        windows_.push_back(
            platform::X11TestWindow::show(server_->display(), {0, 0, 1280, 720}, 0x808080).release());
        windows_.push_back(
            platform::X11TestWindow::show(server_->display(), {100, 100, 200, 200}, red).release());
        windows_.push_back(
            platform::X11TestWindow::show(server_->display(), {400, 100, 200, 200}, green).release());
        windows_.push_back(
            platform::X11TestWindow::show(server_->display(), {700, 100, 200, 200}, blue).release());
        auto capture = platform::makeX11ScreenCapture(server_->display());
        Pictures pictures;
        auto started = capture->startStream(platform::CaptureStreamConfig{}, pictures.callbacks());
        if (auto* stream = std::get_if<std::shared_ptr<platform::CaptureStream>>(&started)) {
            // Blue is the last window shown, so a picture that has it has the others as well.
            auto p = pictures.waitFor([](const platform::PixelBuffer& b) { return b.rgb(800, 200) == blue; });
            (*stream)->stop();
            // Copies the reference to the heap, so the picture outlives the stream and `pictures`.
            // If nothing was captured the pointer stays null, and SetUp fails each test.
            if (p) picture_ = new PixelBufferRef(p);
        }
    }
    static void TearDownTestSuite() {
        delete picture_;
        picture_ = nullptr;
        // The windows go before the server they are shown on.
        for (auto* w : windows_)
            delete w;
        windows_.clear();
        delete server_;
        server_ = nullptr;
    }
    void SetUp() override {
        if (!server_) GTEST_SKIP() << "no X server is installed here";
        ASSERT_TRUE(picture_) << "nothing was captured";
    }

    // Encodes the same picture twice, decodes both results together and compares five points with
    // the original. The first result has to be a keyframe and the second must not be, so both
    // kinds of picture are covered.
    void roundTrip(platform::EncoderBackend backend, bool chroma444, int tolerance) {
        platform::VideoEncoderSettings s;
        s.backend = backend;
        s.width = 1280;
        s.height = 720;
        s.fps = 60;
        s.bitrate = 8'000'000;
        s.chroma444 = chroma444;
        std::string error;
        auto encoder = platform::systemEncoders()->make(s, error);
        ASSERT_TRUE(encoder) << error;
        auto first = encoder->encode(**picture_, platform::EncodeOptions{true, false, {}}, 0);
        // 16,666 is 1,000,000 / 60 without its fraction: one frame later at 60 per second, counted
        // in microseconds.
        auto second = encoder->encode(**picture_, {}, 16'666);
        ASSERT_TRUE(first && second);
        EXPECT_TRUE(first->keyframe);
        EXPECT_FALSE(second->keyframe);
        const bool hevc = platform::isHEVC(backend);
        // HEVC has three parameter sets (VPS, SPS and PPS) and H.264 two (SPS and PPS). The second
        // picture brings none, so both are decoded with those of the first.
        EXPECT_EQ(first->parameterSets.size(), hevc ? 3u : 2u);
        EXPECT_TRUE(second->parameterSets.empty());
        const std::vector<Bytes> payloads{lengthPrefixed(*first), lengthPrefixed(*second)};
        auto decoded = hevc ? platform::decodeHEVC(first->parameterSets, payloads, false)
                            : platform::decodeH264(first->parameterSets, payloads);
        ASSERT_TRUE(decoded);
        ASSERT_EQ(decoded->size(), 2u);
        for (const auto& image : *decoded) {
            EXPECT_EQ(image.chroma444, chroma444);
            // The middles of the red, green and blue windows and two places on the grey. All lie
            // far from an edge, where shared chroma samples would mix two colours.
            for (auto [x, y] : {std::pair{200, 200}, {500, 200}, {800, 200}, {50, 600}, {1200, 50}}) {
                const auto expected = (*picture_)->rgb(x, y);
                EXPECT_TRUE(near(rgbAt(image, x, y), expected, tolerance))
                    << std::hex << rgbAt(image, x, y) << " vs " << expected << " at " << std::dec << x << ","
                    << y;
            }
        }
    }

    static XServer* server_;
    static std::vector<platform::X11TestWindow*> windows_;
    static PixelBufferRef* picture_;
};
XServer* RoundTripDisplay::server_ = nullptr;
std::vector<platform::X11TestWindow*> RoundTripDisplay::windows_;
PixelBufferRef* RoundTripDisplay::picture_ = nullptr;

TEST_F(RoundTripDisplay, SoftwareH264) {
    roundTrip(platform::EncoderBackend::h264X264, false, 12);
}
TEST_F(RoundTripDisplay, ZeroLatencyH264) {
    roundTrip(platform::EncoderBackend::h264X264ZeroLatency, false, 12);
}
TEST_F(RoundTripDisplay, Hevc) {
    roundTrip(platform::EncoderBackend::hevcX265, false, 12);
}
// Full chroma takes the other branch in rgbAt, where each pixel has chroma samples of its own.
TEST_F(RoundTripDisplay, Hevc444) {
    roundTrip(platform::EncoderBackend::hevcX265, true, 12);
}

// The whole host path: the X stream, pacing, the encoder and the payload the viewer reads.
TEST_F(RoundTripDisplay, CaptureEncoderDeliversAPictureTheViewerCanDecode) {
    auto captureQueue = platform::SerialQueue::make("quorvane.capture");
    auto pacerQueue = platform::SerialQueue::make("quorvane.pacer");
    auto encodeQueue = platform::SerialQueue::make("quorvane.encode");
    CaptureEncoder::Settings s;
    s.width = 1280;
    s.height = 720;
    s.fps = 60;
    s.mode = EncoderMode::normal;
    s.bitrate = 8'000'000;
    s.tier = EncoderTier::hevc;
    s.backend = platform::EncoderBackend::hevcX265;
    CaptureEncoder::Services services;
    services.capture = platform::makeX11ScreenCapture(server_->display());
    services.encoders = platform::systemEncoders();
    services.captureQueue = captureQueue;
    services.pacerQueue = pacerQueue;
    services.encodeQueue = encodeQueue;
    services.options.noSharpen = true;
    services.log = [](const std::string&) {};
    auto encoder = CaptureEncoder::make(s, services);
    // Keeps only the first frame, which can be decoded without any other; later ones are dropped.
    struct First final : EncodedFrameSink {
        std::mutex lock;
        std::condition_variable changed;
        std::optional<EncodedFrame> got;
        void frame(EncodedFrame f) override {
            std::lock_guard guard(lock);
            if (!got) got = std::move(f);
            changed.notify_all();
        }
    };
    auto first = std::make_shared<First>();
    // Set before start(), so the first frame cannot be missed.
    encoder->setFrameSink(first);
    encoder->start();
    {
        std::unique_lock guard(first->lock);
        ASSERT_TRUE(
            first->changed.wait_for(guard, std::chrono::seconds(20), [&] { return first->got.has_value(); }));
    }
    encoder->stop();
    // An empty job run with sync() returns after the jobs queued before it, so work still under
    // way on the two queues ends before the test goes on.
    captureQueue->sync([] {});
    encodeQueue->sync([] {});
    const auto& frame = first->got;
    EXPECT_TRUE(frame->flags.contains(VideoFlags::keyframe | VideoFlags::parameterSets));
    // Stands in for the frame the viewer puts together from the network, built straight from the
    // encoder's flags and payload bytes.
    Reassembler::Frame received;
    received.flags = frame->flags;
    received.payload = frame->payload.bytes();
    auto read = PictureFrame::from(received);
    ASSERT_TRUE(read && read->parameterSets);
    EXPECT_EQ(videocodec::of(*read->parameterSets), VideoCodec::hevc);
    // The payload goes to the decoder without lengthPrefixed, so it must already carry its length
    // prefixes.
    auto decoded = platform::decodeHEVC(*read->parameterSets,
                                        {Bytes(read->payload.begin(), read->payload.end())}, false);
    ASSERT_TRUE(decoded && decoded->size() == 1u);
    EXPECT_TRUE(near(rgbAt(decoded->front(), 200, 200), red, 12));
    EXPECT_TRUE(near(rgbAt(decoded->front(), 800, 200), blue, 12));
}

} // namespace
} // namespace quorvane::host
