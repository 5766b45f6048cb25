// A session on a virtual display of its own fills windows through its window finder and the host's filler;
// when the device's view changes size the filler hears of it before the display changes, and the windows
// that stood where it left them are filled again to the new size, even when the window manager moved them
// as the display changed.
#include "SessionFixture.hpp"

#include "Host/Apps/WindowFiller.hpp"
#include "Host/Apps/WindowFinder.hpp"
#include "Host/Displays/DisplayManager.hpp"
#include "Support/FakeDisplayServer.hpp"
#include "Support/FakeHostWindows.hpp"

namespace quorvane::host::testing {
namespace {

class HostSessionWindowFill : public SessionFixture {
protected:
    const Device laptop = Device{DeviceKey(), "Laptop"};
    std::shared_ptr<platform::FakeDisplayServer> displayServer =
        std::make_shared<platform::FakeDisplayServer>();
    std::shared_ptr<DisplayManager> displays;
    std::shared_ptr<platform::ManualQueue> fillQueue = platform::ManualQueue::make("quorvane.window-fill");
    std::shared_ptr<platform::FakeHostWindows> desk = std::make_shared<platform::FakeHostWindows>();
    std::shared_ptr<WindowFiller> filler;
    std::shared_ptr<Client> client;
    std::vector<std::string> fillLines;

    void SetUp() override {
        displayServer->addOwn(0, 0, 1920, 1080);
        displays = DisplayManager::make({displayServer, queue, folder / "displays-before-session.json",
                                         folder / "gamma-before-blackout.json",
                                         [this](const std::string& line) { logs.push_back(line); }});
        WindowFiller::Parts fill;
        fill.queue = fillQueue;
        fill.windows = desk;
        fill.log = [this](const std::string& line) { fillLines.push_back(line); };
        fill.now = desk->clock();
        filler = WindowFiller::make(std::move(fill));
        moreServices = [this](SessionServices& services) {
            services.displays = displays;
            services.windowFiller = filler;
        };
        environment->displayServer = displayServer;
        WindowFinder::Parts finder;
        finder.queue = queue;
        finder.windows = desk;
        finder.filler = filler;
        finder.app = [](const std::string&) { return std::nullopt; };
        finder.log = [this](const std::string& line) { logs.push_back(line); };
        environment->featureList.push_back(std::make_shared<WindowAsksFeature>(std::move(finder)));
        startSessions();
        permissions->set(DevicePermissions::everything, pair(laptop));
        auto hello = helloFor("Laptop");
        hello.viewportWidth = 2400;
        hello.viewportHeight = 1350;
        client = connect(laptop, hello);
        ASSERT_TRUE(client->last<HelloAck>());
        openMedia(*client);
        settle();
        ASSERT_TRUE(client->last<StreamInfo>());
        ASSERT_GT(shown().width, 0) << "no virtual display";
    }
    void TearDown() override {
        SessionFixture::TearDown();
        fillQueue->drain();
    }
    // Runs the session's, the display manager's and the filler's work for a while of the session's time (the
    // capture waits up to a second for a display to take its new size).
    void settle() {
        for (int i = 0; i < 15; ++i) {
            queue->drain();
            fillQueue->drain();
            queue->advance(std::chrono::milliseconds(100));
        }
        fillQueue->drain();
    }
    // The session's virtual display, where it stands.
    ScreenRect shown() {
        for (const auto& [id, output] : displayServer->outputs())
            if (output.isVirtual && output.shown)
                for (const auto& d : displayServer->online())
                    if (d.id == id) return {double(d.x), double(d.y), double(d.width), double(d.height)};
        return {};
    }
    std::optional<ScreenRect> frame(std::uint32_t id) {
        const auto w = desk->window(id);
        return w ? WindowFiller::frameOf(*w) : std::nullopt;
    }
    // A window reaching into the session's display from the left, its centre outside: a fill sizes it to the
    // display (it is not on the display, so it is not taken into full screen).
    void fillAWindow() {
        const auto display = shown();
        desk->list.push_back({.id = 9,
                              .title = "Notes",
                              .app = "Notes",
                              .pid = 42,
                              .x = int(display.x) - 500,
                              .y = int(display.y) + 100,
                              .width = 600,
                              .height = 400});
        desk->at = {int(display.x) + 50, int(display.y) + 200};
        client->channel->send(ControlMessage(WindowAsk::forFillPointer(1)));
        settle();
        const auto* answer = client->last<WindowAnswer>();
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->state, std::optional<std::string>("resized"));
        EXPECT_EQ(frame(9), std::optional<ScreenRect>(display));
    }
    // The window manager keeps the window on the display that shrank, a little in from its edges: the window
    // no longer stands where the filler left it.
    void managerFitsTheWindow() {
        const auto display = shown();
        platform::FakeHostWindows::placeOuter(
            *desk->find(9),
            {int(display.x) + 10, int(display.y) + 10, int(display.width) - 40, int(display.height) - 30});
    }
    bool filled(const std::string& prefix) const {
        return std::any_of(fillLines.begin(), fillLines.end(),
                           [&](const std::string& l) { return l.rfind(prefix, 0) == 0; });
    }
};

} // namespace

TEST_F(HostSessionWindowFill, AFilledWindowIsFilledAgainAfterTheDisplayChangesSize) {
    ASSERT_NO_FATAL_FAILURE(fillAWindow());
    const auto before = shown();

    client->channel->send(ControlMessage(Viewport{1280, 720, 2, 100}));
    queue->drain();
    // The display waits for the filler to note the windows that stand as it left them.
    EXPECT_EQ(shown(), before);
    EXPECT_TRUE(session()->reconfiguring());
    fillQueue->drain();
    queue->drain();
    const auto after = shown();
    ASSERT_LT(after.width, before.width);
    managerFitsTheWindow();
    settle();
    EXPECT_EQ(frame(9), std::optional<ScreenRect>(after));
    EXPECT_TRUE(filled("window fill: the display changed: filled again to " + fmtFrame(after)))
        << fillLines.back();
}

TEST_F(HostSessionWindowFill, AWindowTheUserMovedMeanwhileIsLeftWhereItIs) {
    ASSERT_NO_FATAL_FAILURE(fillAWindow());
    const auto before = shown();
    desk->find(9)->x += 40;

    client->channel->send(ControlMessage(Viewport{1280, 720, 2, 100}));
    queue->drain();
    fillQueue->drain();
    queue->drain();
    ASSERT_LT(shown().width, before.width);
    managerFitsTheWindow();
    const auto fitted = frame(9);
    settle();
    EXPECT_EQ(frame(9), fitted);
    EXPECT_FALSE(filled("window fill: the display changed:"));
}

} // namespace quorvane::host::testing
