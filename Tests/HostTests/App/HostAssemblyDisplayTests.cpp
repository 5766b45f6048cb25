// The host's real assembly, made as main makes it (its threads, stores, server, session wiring and model) in
// this process on a desktop of the test's own, and a device made of the module's client session. What the
// person at the host does through the assembly's parts (the permission menu's change) reaches the device
// and the desktop.

#include "Host/Apps/WindowFiller.hpp"
#include "HostTests/App/HostAssemblyFixture.hpp"
#include "QuorvaneKit/Base/PictureTrace.hpp"
#include "Support/Screens.hpp"
#include "Support/XrandrText.hpp"

#include <limits>
#include <map>
#include <regex>
#include <sstream>

namespace quorvane::host {
namespace {

using namespace std::chrono_literals;
using assemblytest::HostAssemblyDisplay;
using quorvane::testing::Inbox;
using quorvane::testing::readAll;

// The permission menu's change during a session: the device is told its new permissions, a button it held is
// let go on the desktop, sound capture stops when it may no longer hear and starts again when it may, and
// this program's windows leave the picture while the device may do less than everything.
TEST_F(HostAssemblyDisplay, APermissionChangeMidSessionReachesTheDeviceWhatItHoldsAndItsSound) {
    ASSERT_NO_FATAL_FAILURE(startHostAndPair());
    if (IsSkipped()) return;
    host->permissions->set(DevicePermissions::everything, deviceID());
    ASSERT_NO_FATAL_FAILURE(connect());
    ASSERT_TRUE(logSays("audio: capturing after"));

    quorvane::testing::KeyboardWindow window(x->display(), 320, 180, 640, 360, 0x305030);
    client->send(InputEvent::pointerAbsolute(0.5f, 0.5f));
    client->send(InputEvent::button(0, true, 1));
    xcb_generic_event_t* press = nullptr;
    ASSERT_TRUE(pumpUntil([&] { return (press = window.next(XCB_BUTTON_PRESS, 50ms)) != nullptr; }));
    free(press);

    // Neither control nor sound any more.
    auto less = DevicePermissions::everything;
    less.control = false;
    less.sound = false;
    const auto before = told->size();
    host->permissions->set(less, deviceID());
    EXPECT_TRUE(pumpUntil([&] { return told->size() > before; }));
    if (told->size() > before) {
        EXPECT_EQ(told->items().back(), less);
    }
    xcb_generic_event_t* release = nullptr;
    EXPECT_TRUE(pumpUntil([&] { return (release = window.next(XCB_BUTTON_RELEASE, 50ms)) != nullptr; }));
    free(release);
    EXPECT_TRUE(logSays("audio: stopped: this device may no longer hear this computer's sound"));
    EXPECT_TRUE(logSays("capture: Quorvane Host's own windows are left out of the picture"));

    // Everything again: told, and the sound the device still wants is captured again.
    host->permissions->set(DevicePermissions::everything, deviceID());
    EXPECT_TRUE(pumpUntil([&] { return told->size() > before + 1; }));
    if (told->size() > before + 1) {
        EXPECT_EQ(told->items().back(), DevicePermissions::everything);
    }
    EXPECT_TRUE(logSays("audio: capturing after", 2));
    EXPECT_TRUE(logSays("capture: Quorvane Host's own windows are in the picture again"));
}

// A corner's action set at this computer (the settings window's picker calls this setter) runs when the
// device, with hot corners on, rests its pointer in that corner: the session reads what the model stored.
TEST_F(HostAssemblyDisplay, AHotCornerSetHereRunsWhenTheDevicesPointerRestsInIt) {
    ASSERT_NO_FATAL_FAILURE(startHostAndPair());
    if (IsSkipped()) return;
    host->permissions->set(DevicePermissions::everything, deviceID());
    main->async([&] { host->model->setHotCorner(HotCorners::Corner::topLeft, 4); });
    ASSERT_NO_FATAL_FAILURE(connect());
    ClientOptions options;
    options.hotCorners = true;
    client->send(options);
    ASSERT_TRUE(logSays("hot corners: on"));
    client->send(InputEvent::pointerAbsolute(0.5f, 0.5f));
    client->send(InputEvent::pointerAbsolute(0, 0));
    EXPECT_TRUE(logSays("hot corner tl: showDesktop"));
    // Emptied at this computer, the corner does nothing at the next rest there; another corner set meanwhile
    // does its own.
    main->async([&] {
        host->model->setHotCorner(HotCorners::Corner::topLeft, 0);
        host->model->setHotCorner(HotCorners::Corner::topRight, 5);
    });
    client->send(InputEvent::pointerAbsolute(0.5f, 0.5f));
    client->send(InputEvent::pointerAbsolute(0, 0));
    // Resting in the corner three times as long as a corner needs.
    pumpUntil([] { return false; }, 750ms);
    client->send(InputEvent::pointerAbsolute(1, 0));
    EXPECT_TRUE(logSays("hot corner tr: screen saver"));
    const auto said = readAll(log);
    EXPECT_EQ(said.find("hot corner tl:"), said.rfind("hot corner tl:")) << said;
}

// The device asks to fill the window under the host's pointer: the window takes the device's shape on the
// shared display, stays so while the device may come back, and goes back where it was when the host quits.
TEST_F(HostAssemblyDisplay, ADevicesAskFillsTheWindowUnderThePointerAndItGoesBackAtQuit) {
    // Where the filled window's white ground comes, beyond where it stood (between the strokes of its X):
    // what the device's last picture shows there.
    struct Spot {
        std::mutex lock;
        std::optional<quorvane::testing::Rgb> seen;
    };
    auto spot = std::make_shared<Spot>();
    decoder->onDecoded = [spot](const platform::VideoFrame& picture) {
        const auto pixel = quorvane::testing::pixelAt(picture, picture.width / 2, picture.height / 12);
        std::lock_guard guard(spot->lock);
        spot->seen = pixel;
    };
    const auto white = [spot] {
        std::lock_guard guard(spot->lock);
        return spot->seen && spot->seen->r > 200 && spot->seen->g > 200 && spot->seen->b > 200;
    };
    ASSERT_NO_FATAL_FAILURE(startHostAndPair());
    if (IsSkipped()) return;
    const auto wm = quorvane::testing::WindowManager::start(x->display());
    ASSERT_TRUE(wm) << "openbox is not installed here";
    quorvane::testing::ChildProcess logo({"xlogo", "-geometry", "320x240+100+100"},
                                         {"DISPLAY=" + x->display()});
    std::string error;
    const auto windows = platform::connectHostWindows(x->display(), error);
    ASSERT_TRUE(windows) << error;
    std::optional<platform::HostWindow> before;
    ASSERT_TRUE(quorvane::testing::eventually([&] {
        if (const auto all = windows->windows())
            for (const auto& w : *all)
                if (w.app == "XLogo") before = w;
        return before.has_value();
    }));
    host->permissions->set(DevicePermissions::everything, deviceID());
    ASSERT_NO_FATAL_FAILURE(connect());
    ASSERT_TRUE(quorvane::testing::eventually([&] { return shown->count > 0; })) << readAll(log);
    EXPECT_FALSE(white()) << "the desktop shows there before the fill";
    client->send(InputEvent::pointerAbsolute(float(before->x + 160) / 1280, float(before->y + 120) / 720));
    ASSERT_TRUE(quorvane::testing::eventually([&] {
        const auto at = windows->pointer();
        return at && at->first == before->x + 160;
    }));
    client->send(WindowAsk::forFillPointer(1));
    ASSERT_TRUE(windowAnswers->waitCount(1)) << readAll(log);
    const auto answer = windowAnswers->items().front();
    EXPECT_EQ(answer.seq, 1u);
    EXPECT_TRUE(answer.found) << readAll(log);
    EXPECT_EQ(answer.state, std::optional<std::string>("resized")) << readAll(log);
    const auto filled = windows->window(before->id);
    ASSERT_TRUE(filled);
    // The device's view is 1280x720 on a display of that size: the window takes the whole work area.
    EXPECT_GT(filled->width, 1000) << readAll(log);
    EXPECT_TRUE(logSays("window fill at the pointer: resized, now "));
    // The picture follows the fill: the window's new place reaches the device, not only its geometry.
    EXPECT_TRUE(quorvane::testing::eventually(white, std::chrono::seconds(10)))
        << "the device still shows the old layout\n"
        << readAll(log);

    // The device drops off (not a goodbye of its own choosing, which would end the grace at once): the window
    // stays filled while it may come back.
    client->stop(Bye::error);
    client.reset();
    ASSERT_TRUE(logSays("session with Laptop ended"));
    const auto kept = windows->window(before->id);
    ASSERT_TRUE(kept);
    EXPECT_GT(kept->width, 1000) << readAll(log);
    terminate();
    EXPECT_TRUE(logSays("window fill: quitting: 1 of 1 window(s) put back")) << readAll(log);
    const auto back = windows->window(before->id);
    ASSERT_TRUE(back);
    EXPECT_EQ(std::make_pair(back->width, back->height), std::make_pair(before->width, before->height));
}

// The person at this computer removes the connected device in the settings window's Devices tab (the
// program's own windows over the real assembly): its session ends, and it cannot come back.
TEST_F(HostAssemblyDisplay, RemovingTheConnectedDeviceInTheDevicesTabEndsItsSession) {
    ASSERT_NO_FATAL_FAILURE(startHostAndPair());
    if (IsSkipped()) return;
    const auto windows = windows::HostWindows::forProgram(*host, *threads);
    ASSERT_NO_FATAL_FAILURE(connect());
    ASSERT_TRUE(pumpUntil([&] { return host->model->status().clientID == deviceID(); }));

    windows->openSettings(windows::SettingsTab::devices);
    auto* list = windows->settings()->devices();
    list->askRemove(deviceID());
    QPushButton* remove = nullptr;
    ASSERT_TRUE(pumpUntil([&] {
        remove = list->findChild<QPushButton*>("remove");
        return remove && remove->isVisible() && remove->isEnabled();
    }));
    remove->click();
    std::optional<ClientSession::Phase> ended;
    ASSERT_TRUE(pumpUntil(
        [&] {
            for (const auto& p : phases->items())
                if (p.kind == ClientSession::Phase::Case::ended) ended = p;
            return ended.has_value();
        },
        20s));
    EXPECT_EQ(ended->reason,
              "This device was removed from " + pairing->hostName + "'s list of paired devices.");
    EXPECT_TRUE(host->devices->load().empty());
    EXPECT_TRUE(pumpUntil([&] { return !host->model->status().client; }));
}

// "With the lid closed", chosen in the settings window on a laptop: "Stay reachable always" holds the session
// manager's lid switch, so a shut lid keeps the machine up and a device still gets in; "Sleep as usual" lets
// go of it, and a device that arrives while the lid is shut (and closing it sleeps the machine) is told so,
// with what helps; once the lid opens it gets in.
TEST_F(HostAssemblyDisplay, TheLidPickerHoldsTheLidSwitchAndAShutLidRefusesADevice) {
    withLogind = true;
    laptop = true;
    ASSERT_NO_FATAL_FAILURE(startHostAndPair());
    if (IsSkipped()) return;
    const auto windows = windows::HostWindows::forProgram(*host, *threads);
    windows->openSettings(windows::SettingsTab::general);
    const auto lidBox = [&] { return windows->settings()->findChild<QComboBox*>("lidMode"); };
    ASSERT_TRUE(pumpUntil([&] { return lidBox() != nullptr; }));
    EXPECT_TRUE(lidBox()->isEnabled());
    EXPECT_EQ(lidBox()->currentText(), "Sleep as usual");
    const auto choose = [&](const QString& label) {
        const int index = lidBox()->findText(label);
        ASSERT_GE(index, 0);
        lidBox()->setCurrentIndex(index);
        lidBox()->activated(index);
    };
    const auto lidHolds = [&] { return logind->holding("handle-lid-switch", "block"); };
    EXPECT_EQ(lidHolds(), 0);

    ASSERT_NO_FATAL_FAILURE(choose("Stay reachable always"));
    EXPECT_TRUE(pumpUntil([&] { return lidHolds() == 1; })) << readAll(log);
    EXPECT_EQ(host->model->lidMode(), "always");
    logind->setLid(true);
    ASSERT_NO_FATAL_FAILURE(connect());
    client->stop("client-quit");
    ASSERT_TRUE(ending());

    ASSERT_NO_FATAL_FAILURE(choose("Sleep as usual"));
    EXPECT_TRUE(pumpUntil([&] { return lidHolds() == 0; })) << readAll(log);
    shown->count = 0;
    dial();
    const auto refused = ending();
    ASSERT_TRUE(refused) << readAll(log);
    EXPECT_EQ(refused->reason,
              "That computer's lid is closed and it is going back to sleep. Set \"With the lid "
              "closed\" in Quorvane Host's settings to stay reachable.");
    EXPECT_TRUE(logSays("refused Laptop: the lid is shut and this computer is about to sleep again"));
    EXPECT_EQ(shown->count.load(), 0);

    logind->setLid(false);
    ASSERT_NO_FATAL_FAILURE(connect());
}

// Without a session manager the lid mode cannot be carried out: on a laptop the picker shows the mode but is
// disabled, with the reason under it.
TEST_F(HostAssemblyDisplay, WithoutASessionManagerTheLidPickerIsDisabledWithItsReason) {
    laptop = true;
    ASSERT_NO_FATAL_FAILURE(startHostAndPair());
    if (IsSkipped()) return;
    const auto windows = windows::HostWindows::forProgram(*host, *threads);
    windows->openSettings(windows::SettingsTab::general);
    QComboBox* box = nullptr;
    ASSERT_TRUE(pumpUntil([&] { return (box = windows->settings()->findChild<QComboBox*>("lidMode")); }));
    EXPECT_FALSE(box->isEnabled());
    auto* note = windows->settings()->findChild<QLabel*>("lidModeNote");
    ASSERT_NE(note, nullptr);
    EXPECT_EQ(note->text().toStdString(), "Staying reachable with the lid closed needs the system's session "
                                          "manager (systemd-logind), which Quorvane Host cannot reach here.");
}

// A device whose screen has no scale factor (X has none) gets a virtual display of its view's own pixels,
// one for one: from the first picture, and again when the view changes, never grown to a doubled size.
TEST_F(HostAssemblyDisplay, AViewWithoutAScaleFactorGetsAVirtualDisplayOfItsOwnPixels) {
    sharedDisplay = false;
    viewWidth = 1240;
    viewHeight = 760;
    ASSERT_NO_FATAL_FAILURE(startHostAndPair());
    if (IsSkipped()) return;
    if (x->kind() != quorvane::testing::XServer::Kind::xorgDummy)
        GTEST_SKIP() << "virtual displays need Xorg's dummy driver, which is not installed here";
    host->permissions->set(DevicePermissions::everything, deviceID());
    ASSERT_NO_FATAL_FAILURE(connect());
    ASSERT_TRUE(streams->waitCount(1)) << readAll(log);
    EXPECT_EQ(std::make_pair(streams->items().front().width, streams->items().front().height),
              std::make_pair(std::int64_t(1240), std::int64_t(760)))
        << readAll(log);
    client->send(Viewport{1920, 1136, 1, 100});
    EXPECT_TRUE(pumpUntil([&] { return streams->items().back().width == 1920; })) << readAll(log);
    EXPECT_EQ(streams->items().back().height, 1136);
}

// The device's view shrinks, and its virtual display with it: a window standing on the display near its
// bottom-right corner, not filled by the device, is moved back into it whole (the window manager keeps only a
// corner of it on the screen), so the device can reach all of it.
TEST_F(HostAssemblyDisplay, AWindowReachingPastAShrunkDisplaysEdgeIsBroughtIntoIt) {
    sharedDisplay = false;
    viewWidth = 1920;
    viewHeight = 1136;
    ASSERT_NO_FATAL_FAILURE(startHostAndPair());
    if (IsSkipped()) return;
    if (x->kind() != quorvane::testing::XServer::Kind::xorgDummy)
        GTEST_SKIP() << "virtual displays need Xorg's dummy driver, which is not installed here";
    const auto wm = quorvane::testing::WindowManager::start(x->display());
    ASSERT_TRUE(wm) << "openbox is not installed here";
    host->permissions->set(DevicePermissions::everything, deviceID());
    ASSERT_NO_FATAL_FAILURE(connect());
    ASSERT_TRUE(streams->waitCount(1)) << readAll(log);
    // The session's display, as RandR lists its outputs (the one of the view's width).
    const auto sessionDisplay = [&](int width) -> std::optional<ScreenRect> {
        const auto text = quorvane::testing::xrandrText(x->display());
        static const std::regex output(R"( connected (?:primary )?(\d+)x(\d+)\+(\d+)\+(\d+))");
        for (auto it = std::sregex_iterator(text.begin(), text.end(), output); it != std::sregex_iterator();
             ++it)
            if (std::stoi((*it)[1]) == width)
                return ScreenRect{std::stod((*it)[3]), std::stod((*it)[4]), std::stod((*it)[1]),
                                  std::stod((*it)[2])};
        return std::nullopt;
    };
    std::optional<ScreenRect> large;
    ASSERT_TRUE(pumpUntil([&] { return (large = sessionDisplay(1920)).has_value(); }))
        << quorvane::testing::xrandrText(x->display());
    const int left = int(large->maxX()) - 620, top = int(large->maxY()) - 520;
    quorvane::testing::ChildProcess logo(
        {"xlogo", "-geometry", "500x400+" + std::to_string(left) + "+" + std::to_string(top)},
        {"DISPLAY=" + x->display()});
    std::string error;
    const auto windows = platform::connectHostWindows(x->display(), error);
    ASSERT_TRUE(windows) << error;
    std::optional<platform::HostWindow> before;
    ASSERT_TRUE(pumpUntil([&] {
        if (const auto all = windows->windows())
            for (const auto& w : *all)
                if (w.app == "XLogo" && w.width == 500) before = w;
        return before.has_value();
    }));
    ASSERT_TRUE(large->contains(WindowFiller::frameOf(*before)->centre()))
        << fmtFrame(WindowFiller::frameOf(*before));

    client->send(Viewport{1240, 760, 1, 100});
    ASSERT_TRUE(pumpUntil([&] { return streams->items().back().width == 1240; })) << readAll(log);
    std::optional<ScreenRect> small;
    ASSERT_TRUE(pumpUntil([&] { return (small = sessionDisplay(1240)).has_value(); }));
    std::optional<ScreenRect> now;
    EXPECT_TRUE(pumpUntil([&] {
        const auto w = windows->window(before->id);
        now = w ? WindowFiller::frameOf(*w) : std::nullopt;
        return now && now->minX() >= small->minX() && now->minY() >= small->minY() &&
               now->maxX() <= small->maxX() && now->maxY() <= small->maxY();
    })) << fmtFrame(now)
        << " reaches past " << fmtFrame(small) << "\n"
        << readAll(log);
    // Moved, not cut: it was smaller than the display.
    ASSERT_TRUE(now);
    EXPECT_EQ(std::make_pair(int(now->width), int(now->height)),
              std::make_pair(int(WindowFiller::frameOf(*before)->width),
                             int(WindowFiller::frameOf(*before)->height)));
    EXPECT_TRUE(logSays("window fill: the display shrank: 1 window(s) brought into it")) << readAll(log);
}

// "--still-test" puts its filter in front of the pacer of the session's picture path: while the desktop keeps
// changing, pictures reach the device in the first three seconds of every six of the capture clock and hardly
// any in the other three (the still screen's key frame and sharpening at most, which carry the capture time
// of the last picture let through). Each picture the device showed is placed by the capture time the host's
// picture trace gives its frame, not by when it arrived: on a busy machine the way to the device takes long.
TEST_F(HostAssemblyDisplay, TheStillTestHoldsThePicturesBackThreeSecondsInSix) {
    moreWords = {"--still-test"};
    ASSERT_NO_FATAL_FAILURE(startHostAndPair());
    if (IsSkipped()) return;
    const auto times = folder / "picture-times";
    ASSERT_TRUE(picturetrace::open(times));
    host->permissions->set(DevicePermissions::everything, deviceID());
    // The desktop changes every 40 ms from before the session starts: a still one would give no picture
    // after a first one held back.
    quorvane::testing::ColourWindow window(x->display(), 0, 0, 0, 0, 0x203040);
    std::uint32_t colour = 0x203040;
    const auto change = [&] {
        colour = colour == 0x203040 ? 0x406080 : 0x203040;
        window.paintAndWait(colour);
        pumpUntil([] { return false; }, 40ms);
    };
    shown->count = 0;
    dial();
    const auto firstBy = std::chrono::steady_clock::now() + 20s;
    while (shown->count.load() == 0 && std::chrono::steady_clock::now() < firstBy)
        change();
    ASSERT_GT(shown->count.load(), 0) << readAll(log);

    // The pictures shown so far, by the half of the capture clock's six seconds their frame was captured in.
    int moving = 0, still = 0, unplaced = 0;
    const auto tally = [&] {
        std::map<std::uint32_t, std::uint64_t> captured;
        std::istringstream lines(readAll(times));
        std::string step;
        std::uint64_t key = 0, micros = 0, frame = 0;
        while (lines >> step >> key >> micros) {
            if (step == "sent-last" && lines >> frame) captured[std::uint32_t(frame)] = key;
            lines.ignore(std::numeric_limits<std::streamsize>::max(), '\n');
        }
        moving = still = unplaced = 0;
        for (const auto id : shown->frames()) {
            const auto at = captured.find(id);
            if (at == captured.end()) ++unplaced;
            else if (at->second % 6'000'000 < 3'000'000) ++moving;
            else ++still;
        }
    };
    // Two cycles of the clock at least, and on until more than 20 changing pictures came (a machine busy
    // enough to show only a few a second takes longer).
    const auto started = std::chrono::steady_clock::now();
    const auto giveUp = started + 90s;
    auto tallied = started;
    for (;;) {
        change();
        const auto now = std::chrono::steady_clock::now();
        if (now - tallied < 1s) continue;
        tallied = now;
        tally();
        if ((now - started > 13s && moving > 20) || now > giveUp) break;
    }
    EXPECT_GT(moving, 20) << readAll(log);
    EXPECT_LT(still * 5, moving) << "pictures captured while the screen should look still: " << still
                                 << " against " << moving << " (" << unplaced << " not in the trace)";
}

// Without a session manager this computer can neither lock nor be kept awake: both settings are off with
// the reason under them, and a device is not offered locking (no lock in the status answer, a lock request
// answered "lock-off"), so its Lock item says why instead of doing nothing.
TEST_F(HostAssemblyDisplay, WithoutASessionManagerLockingAndKeepingAwakeAreOffWithTheirReason) {
    ASSERT_NO_FATAL_FAILURE(startHostAndPair());
    if (IsSkipped()) return;
    const auto windows = windows::HostWindows::forProgram(*host, *threads);
    windows->openSettings(windows::SettingsTab::general);
    QComboBox* awake = nullptr;
    ASSERT_TRUE(pumpUntil([&] { return (awake = windows->settings()->findChild<QComboBox*>("stayAwake")); }));
    EXPECT_FALSE(awake->isEnabled());
    const std::string why = "Locking this computer and keeping it awake go through the system's session "
                            "manager (systemd-logind), which does not answer here.";
    auto* note = windows->settings()->findChild<QLabel*>("stayAwakeNote");
    ASSERT_NE(note, nullptr);
    EXPECT_EQ(note->text().toStdString(), why);
    windows->openSettings(windows::SettingsTab::session);
    QWidget* lockOnEnd = nullptr;
    ASSERT_TRUE(
        pumpUntil([&] { return (lockOnEnd = windows->settings()->findChild<QWidget*>("lockOnEnd")); }));
    EXPECT_FALSE(lockOnEnd->isEnabled());
    // Nothing locks here, so there is no lock screen for a device to unlock either.
    auto* remoteUnlock = windows->settings()->findChild<QWidget*>("remoteUnlock");
    ASSERT_NE(remoteUnlock, nullptr);
    EXPECT_FALSE(remoteUnlock->isEnabled());
    ASSERT_NE(windows->settings()->findChild<QLabel*>("lockOnEndNote"), nullptr);
    quorvane::testing::saveScreen(windows->settings(), quorvane::testing::screenFolder("host-windows") /
                                                           "settings-without-session-manager.png");

    host->permissions->set(DevicePermissions::everything, deviceID());
    ASSERT_NO_FATAL_FAILURE(connect());
    // The acknowledgement's capabilities stay as every host sends them: the device learns that this one
    // cannot lock from its status answer and from the answer to a lock request.
    EXPECT_TRUE(client->hostCapabilities().contains(Capabilities::hostActions));
}

// A device that decodes both codecs and asks for sharp text from the start gets HEVC in full colour, the one
// stream that carries it, even where libx265 makes HEVC in software and H.264 would go first.
TEST_F(HostAssemblyDisplay, ADeviceAskingForSharpTextGetsFullColourPicturesFromTheStart) {
    decoder->offered = {true, true, true};
    sharpText = true;
    auto full = std::make_shared<std::atomic<bool>>(false);
    decoder->onDecoded = [full](const platform::VideoFrame& picture) {
        if (picture.layout == platform::VideoFrame::Layout::yuv444) full->store(true);
    };
    ASSERT_NO_FATAL_FAILURE(startHostAndPair());
    if (IsSkipped()) return;
    host->permissions->set(DevicePermissions::everything, deviceID());
    ASSERT_NO_FATAL_FAILURE(connect());
    ASSERT_TRUE(streams->waitCount(1));
    EXPECT_EQ(streams->items().front().codec, "hevc") << readAll(log);
    EXPECT_TRUE(streams->items().front().chroma444.value_or(false));
    EXPECT_TRUE(pumpUntil([&] { return full->load(); })) << "no 4:4:4 picture reached the device";
}

// What the device chooses in its options during a session reaches the real capture: full colour rebuilds
// the encoder (the device decodes 4:4:4 pictures from then on), sharp pictures preferred with a short
// bitrate lower the frame rate, and sound turned off ends the recording on the sound server. "--bottleneck"
// puts the session's media through the simulated link.
TEST_F(HostAssemblyDisplay, OptionsMidSessionReachTheEncoderTheFrameRateAndTheSoundServer) {
    moreWords = {"--bottleneck", "100"};
    // A device that decodes only HEVC, in full colour too.
    decoder->offered = {true, false, true};
    auto full = std::make_shared<std::atomic<bool>>(false);
    decoder->onDecoded = [full](const platform::VideoFrame& picture) {
        full->store(picture.layout == platform::VideoFrame::Layout::yuv444);
    };
    ASSERT_NO_FATAL_FAILURE(startHostAndPair());
    if (IsSkipped()) return;
    host->permissions->set(DevicePermissions::everything, deviceID());
    ASSERT_NO_FATAL_FAILURE(connect());
    ASSERT_TRUE(streams->waitCount(1));
    EXPECT_EQ(streams->items().front().codec, "hevc");
    EXPECT_FALSE(streams->items().front().chroma444.value_or(false));
    EXPECT_FALSE(full->load());
    ASSERT_TRUE(logSays("audio: capturing after"));
    EXPECT_EQ(recordings(), 1);

    ClientOptions colour;
    colour.chroma444 = true;
    client->send(colour);
    EXPECT_TRUE(logSays("4:4:4 colour: on"));
    EXPECT_TRUE(pumpUntil([&] { return full->load(); })) << "no 4:4:4 picture reached the device";
    EXPECT_TRUE(pumpUntil([&] { return streams->items().back().chroma444 == std::optional<bool>(true); }));

    // 60 fps asked within 1 Mbit/s: 1280x720 needs 1.7 Mbit/s for sharp pictures at that rate.
    ClientOptions sharp;
    sharp.fps = 60;
    sharp.maxBitrate = 1'000'000;
    sharp.favourSharp = true;
    client->send(sharp);
    EXPECT_TRUE(logSays("when the bitrate is short the client now wants sharp pictures"));
    EXPECT_TRUE(logSays("is short for 60 fps at 1280x720: 30 fps, to keep each picture sharp"));
    EXPECT_TRUE(pumpUntil([&] { return streams->items().back().fps == 30; }));

    ClientOptions quiet;
    quiet.audio = false;
    client->send(quiet);
    EXPECT_TRUE(logSays("audio: client turned sound off"));
    EXPECT_TRUE(pumpUntil([&] { return recordings() == 0; })) << "the host still records the sound";

    // The statistics line the session writes every five seconds counts what the link dropped.
    EXPECT_TRUE(logSays(", simulated link dropped "));
}

// A second device asks to pair by number while the first is connected: the request panel's Allow pressed
// straight after the connected device's input may be that device's own click, so it is not taken; pressed
// once that device has been still for a moment, it pairs.
TEST_F(HostAssemblyDisplay, TheRequestPanelsAllowStraightAfterAConnectedDevicesInputIsNotTaken) {
    ASSERT_NO_FATAL_FAILURE(startHostAndPair());
    if (IsSkipped()) return;
    const auto windows = windows::HostWindows::forProgram(*host, *threads);
    host->permissions->set(DevicePermissions::everything, deviceID());
    ASSERT_NO_FATAL_FAILURE(connect());
    main->async([&] { host->model->startPairing(); });
    ASSERT_TRUE(pumpUntil([&] { return host->model->pairingCode().has_value(); })) << readAll(log);

    const DeviceKey tabletKey;
    const auto tabletQueue = platform::SerialQueue::make("test.tablet");
    // The panel's Allow once the tablet's request is shown, pressed as soon as `ready` holds.
    const auto allowWhen = [&](quorvane::testing::NumberCaller& tablet, const std::function<bool()>& ready) {
        QPushButton* allow = nullptr;
        ASSERT_TRUE(pumpUntil([&] {
            allow = windows->requestPanel().window()->findChild<QPushButton*>("allow");
            return !tablet.numbers.items().empty() && allow && windows->requestPanel().window()->isVisible();
        })) << readAll(log);
        ASSERT_TRUE(pumpUntil(ready, 5s));
        allow->click();
        ASSERT_TRUE(pumpUntil([&] { return !tablet.results.items().empty(); })) << readAll(log);
    };

    {
        quorvane::testing::NumberCaller tablet(tabletKey, pairing->port, tabletQueue);
        const auto before = SessionInput::last();
        client->send(InputEvent::pointerAbsolute(0.25f, 0.25f));
        ASSERT_NO_FATAL_FAILURE(allowWhen(tablet, [&] { return SessionInput::last() != before; }));
        EXPECT_EQ(tablet.results.items().front(), 0);
        EXPECT_TRUE(
            logSays("pairing by number: not allowed at this computer (straight after a connected device's "
                    "input)"));
        tabletQueue->sync([&] { tablet.link->close("test over"); });
    }
    EXPECT_EQ(host->devices->load().size(), 1u);

    // The connected device still for longer than the guard waits: the same Allow counts.
    pumpUntil([] { return false; }, std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::microseconds(PermissionChangeGuard::quietMicros)) +
                                        100ms);
    quorvane::testing::NumberCaller tablet(tabletKey, pairing->port, tabletQueue);
    ASSERT_NO_FATAL_FAILURE(allowWhen(tablet, [] { return true; }));
    EXPECT_EQ(tablet.results.items().front(), 1);
    EXPECT_EQ(host->devices->load().size(), 2u);
    tabletQueue->sync([&] { tablet.link->close("test over"); });
}

// With "followClient" off (the settings window's "Keep its first size") the virtual display keeps the size it
// was made with when the device's view changes; turned on again, the next change is followed.
TEST_F(HostAssemblyDisplay, WithFollowClientOffTheVirtualDisplayKeepsItsFirstSize) {
    sharedDisplay = false;
    ASSERT_NO_FATAL_FAILURE(startHostAndPair());
    if (IsSkipped()) return;
    if (x->kind() != quorvane::testing::XServer::Kind::xorgDummy)
        GTEST_SKIP() << "virtual displays need Xorg's dummy driver, which is not installed here";
    main->async([&] { host->model->setFollowClient(false); });
    ASSERT_TRUE(pumpUntil([&] { return !host->model->followClient(); }));
    host->permissions->set(DevicePermissions::everything, deviceID());
    ASSERT_NO_FATAL_FAILURE(connect());
    ASSERT_TRUE(logSays(", virtual display, "));
    ASSERT_TRUE(streams->waitCount(1));
    const auto first = streams->items().back();

    // A view whose virtual display would be larger (the first one was grown to the least size one may have).
    const Viewport larger{2048, 1152, 1, 100};
    client->send(larger);
    // A new frame rate asked after it shows the session has taken the view: the size stays.
    ClientOptions faster;
    faster.fps = 60;
    client->send(faster);
    ASSERT_TRUE(pumpUntil([&] { return streams->items().back().fps == 60; })) << readAll(log);
    EXPECT_EQ(std::make_pair(streams->items().back().width, streams->items().back().height),
              std::make_pair(first.width, first.height));

    main->async([&] { host->model->setFollowClient(true); });
    ASSERT_TRUE(pumpUntil([&] { return host->model->followClient(); }));
    client->send(larger);
    EXPECT_TRUE(pumpUntil([&] { return streams->items().back().width > first.width; })) << readAll(log);
}

// The code the host wrote out at its start is the one "Pair a Device…" shows, and closing that window (by
// its button or the window's own close) leaves it valid: a device pairs with it afterwards.
TEST_F(HostAssemblyDisplay, TheCodeWrittenAtStartIsTheOnePairADeviceShowsAndClosingTheWindowKeepsIt) {
    ASSERT_NO_FATAL_FAILURE(startHost());
    if (IsSkipped()) return;
    const auto windows = windows::HostWindows::forProgram(*host, *threads);
    auto* menu = windows->menu();
    const auto pairButton = [&]() -> QPushButton* {
        for (auto* b : menu->findChildren<QPushButton*>())
            if (b->text() == "Pair a Device…" && b->isVisible() && b->isEnabled()) return b;
        return nullptr;
    };
    // Opened from the panel and closed, twice, the second time by its own button.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        windows->showPanel();
        ASSERT_TRUE(pumpUntil([&] { return pairButton() != nullptr; }));
        pairButton()->click();
        auto* window = windows->pairingWindow();
        ASSERT_TRUE(pumpUntil([&] { return window->isVisible() && host->model->pairingCode(); }));
        EXPECT_EQ(*host->model->pairingCode(), pairing->encoded());
        auto* close = window->findChild<QPushButton*>("cancel");
        ASSERT_NE(close, nullptr);
        EXPECT_EQ(close->text(), "Close") << "the button does not withdraw the code written out";
        if (round == 0)
            window->close();
        else
            close->click();
        ASSERT_TRUE(pumpUntil([&] { return !window->isVisible() && !host->model->pairingCode(); }));
    }
    EXPECT_EQ(pairDevice(), "paired") << readAll(log);
}

// The menu during a live session, over the real assembly and server: every enabled control does what it
// says, so a control the program leaves unwired fails here.
TEST_F(HostAssemblyDisplay, EveryEnabledControlOfTheMenuInALiveSessionDoesWhatItSays) {
    ASSERT_NO_FATAL_FAILURE(startHostAndPair());
    if (IsSkipped()) return;
    // Where main puts its shut-down order.
    bool quitAsked = false;
    host->system->onTerminate = [&] { quitAsked = true; };
    const auto windows = windows::HostWindows::forProgram(*host, *threads);
    host->permissions->set(DevicePermissions::everything, deviceID());
    auto* menu = windows->menu();
    auto& prompt = windows->passwordPrompt();
    const auto live = [&] { return host->model->status().clientID == deviceID(); };
    const auto shows = [&](QWidget* window) { return pumpUntil([window] { return window->isVisible(); }); };
    const std::map<QString, std::function<bool()>> buttons{
        {"Disconnect", [&] { return ending().has_value() && pumpUntil([&] { return !live(); }); }},
        {"Pair a Device…", [&] { return shows(windows->pairingWindow()); }},
        {"Settings…", [&] { return shows(windows->settings()); }},
        {"Set-up Guide…", [&] { return shows(windows->guide()); }},
        {"Open Set-up Guide…", [&] { return shows(windows->guide()); }},
        // With the device connected Quit asks first; its own Quit button ends the host.
        {"Quit",
         [&] {
             if (!pumpUntil([&] { return windows->quitQuestion() && windows->quitQuestion()->isVisible(); }))
                 return false;
             auto* yes = windows->quitQuestion()->findChild<QPushButton*>("quit");
             if (!yes || quitAsked) return false;
             yes->click();
             return pumpUntil([&] { return quitAsked; });
         }},
    };
    const std::map<QString, std::function<bool()>> rowItems{
        {"Rename…",
         [&] { return pumpUntil([&] { return menu->findChild<QLineEdit*>("name") != nullptr; }); }},
        {"Remove…",
         [&] { return pumpUntil([&] { return menu->findChild<QPushButton*>("remove") != nullptr; }); }},
        {"Watch only", [&] { return shows(prompt.window()); }},
    };
    // Each control from the same start: the device connected and nothing else open.
    const auto reset = [&] {
        for (QWidget* w : std::initializer_list<QWidget*>{windows->settings(), windows->guide(),
                                                          windows->pairingWindow(), prompt.window()})
            w->hide();
        menu->devices()->reset();
        if (!live()) {
            ASSERT_NO_FATAL_FAILURE(connect());
            ASSERT_TRUE(pumpUntil(live)) << readAll(log);
        }
        // Opened as a click on the tray icon opens it: it never opens by itself, and closes as it opens
        // another window.
        if (!menu->isVisible()) windows->showPanel();
        pumpUntil([] { return false; }, 50ms);
    };
    const auto titled = [&](const QString& title) -> QPushButton* {
        for (auto* b : menu->findChildren<QPushButton*>())
            if (b->text() == title && b->isVisible() && b->isEnabled()) return b;
        return nullptr;
    };

    ASSERT_NO_FATAL_FAILURE(reset());
    QStringList shown;
    for (auto* b : menu->findChildren<QPushButton*>())
        if (b->isVisible() && b->isEnabled()) shown << b->text();
    ASSERT_TRUE(shown.contains("Disconnect")) << shown.join(", ").toStdString();
    // Quit last: the walk goes on over a host that is still serving.
    if (shown.removeAll("Quit")) shown << "Quit";
    for (const auto& title : shown) {
        SCOPED_TRACE(title.toStdString());
        const auto effect = buttons.find(title);
        ASSERT_NE(effect, buttons.end()) << "an enabled control without a known effect";
        ASSERT_NO_FATAL_FAILURE(reset());
        auto* button = titled(title);
        ASSERT_NE(button, nullptr);
        button->click();
        EXPECT_TRUE(effect->second()) << readAll(log);
        if (title == "Quit") break;
        // The permission menu of the connected device's row: each item does its part, a permission only
        // through the account's password.
        if (title != shown.front()) continue;
        auto* more = menu->findChild<QToolButton*>("permissions");
        ASSERT_NE(more, nullptr);
        QStringList items;
        for (auto* action : more->menu()->actions())
            if (action->isEnabled() && !action->isSeparator() && !action->text().isEmpty())
                items << action->text();
        EXPECT_TRUE(items.contains("Rename…")) << items.join(", ").toStdString();
        for (const auto& item : items) {
            SCOPED_TRACE(item.toStdString());
            ASSERT_NO_FATAL_FAILURE(reset());
            more = menu->findChild<QToolButton*>("permissions");
            ASSERT_NE(more, nullptr);
            QAction* action = nullptr;
            for (auto* a : more->menu()->actions())
                if (a->text() == item) action = a;
            ASSERT_NE(action, nullptr);
            action->trigger();
            const auto known = rowItems.find(item);
            EXPECT_TRUE(known != rowItems.end() ? known->second()
                                                : action->isCheckable() && shows(prompt.window()));
        }
    }
}

} // namespace
} // namespace quorvane::host
