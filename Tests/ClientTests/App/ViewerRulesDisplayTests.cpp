// The viewer's own rules in the window as the program assembles it, against an in-memory host, on the
// manual queues' clock: the frame rate held down for a decoder that cannot keep up (and "--no-decode-cap"
// that keeps it), the last screen kept for the host's card every 30 s of a session, "--run-action" running
// its quick action 5 s after the view shows, a quit that hangs up an open terminal, and a quit
// that ends the application when the session outlasts the wait for its goodbye.

#include "Client/Controllers/QuickActionStore.hpp"
#include "Client/Core/DecoderWatch.hpp"
#include "Client/Core/StreamQuality.hpp"
#include "Client/Features/Terminal/TerminalLink.hpp"
#include "Client/Features/Terminal/TerminalSheet.hpp"
#include "Client/Features/Terminal/Terminals.hpp"
#include "Client/Home/LastScreens.hpp"
#include "Client/Home/MacCard.hpp"
#include "Client/Session/PictureScreen.hpp"
#include "ClientTests/App/LiveViewer.hpp"
#include "Platform/Base64.hpp"
#include "QuorvaneKit/Protocol/InputEvent.hpp"
#include "QuorvaneKit/Protocol/StreamMessages.hpp"
#include "QuorvaneKit/Protocol/TerminalMessages.hpp"

#include <QDialog>
#include <QMessageBox>
#include <QTimer>

#include <nlohmann/json.hpp>

using namespace quorvane;
using namespace quorvane::client;
using namespace quorvane::client::testing;

// Named: the test files are compiled in batches, where file-local names would meet.
namespace viewerrules {

// One second's figures of a decoder that is busy all the time, with the picture far behind.
ClientStats overloaded(const StreamInfo& shown) {
    ClientStats stats;
    stats.fps = 55;
    stats.decodeBusy = 0.97;
    stats.latencyMs = 320;
    stats.decodeMs = 18;
    stats.stream = shown;
    return stats;
}

// A decoded picture of one colour, as the session hands pictures to its screen.
class PlainFrame final : public platform::VideoFrame {
public:
    PlainFrame(int w, int h, QColor colour) : pixels(std::size_t(w) * h * 4) {
        width = w;
        height = h;
        layout = Layout::bgra;
        fullRange = true;
        for (std::size_t i = 0; i < pixels.size(); i += 4) {
            pixels[i] = std::uint8_t(colour.blue());
            pixels[i + 1] = std::uint8_t(colour.green());
            pixels[i + 2] = std::uint8_t(colour.red());
            pixels[i + 3] = 0xff;
        }
        planes.push_back({pixels.data(), w * 4, w, h});
    }
    std::vector<std::uint8_t> pixels;
};

struct ViewerRulesDisplay : ::testing::Test {
    QApplication& app = clienttest::app();
};

// The frame rates the host was asked for since the last look.
std::vector<std::int64_t> framesAsked(LiveViewer& viewer) {
    std::vector<std::int64_t> out;
    for (const auto& options : viewer.received<ClientOptions>())
        if (options.fps) out.push_back(*options.fps);
    viewer.hostEnd->received.clear();
    return out;
}

} // namespace viewerrules

using namespace viewerrules;

// Two overloaded seconds from the session hold the frame rate at 30 and the host is asked for it; with
// "--no-decode-cap" the same seconds change nothing.
TEST_F(ViewerRulesDisplay, AnOverloadedDecoderHoldsTheFrameRateUnlessTheSwitchSaysNo) {
    for (const bool noCap : {false, true}) {
        SCOPED_TRACE(noCap ? "--no-decode-cap" : "automatic");
        std::vector<std::string> arguments{"--fps", "60"};
        if (noCap) arguments.push_back("--no-decode-cap");
        LiveViewer viewer(nullptr, arguments);
        viewer.goLive(Capabilities::quality);
        const auto shown = testStream(2560, 1600, 60);
        viewer.hostSends(ControlMessage(shown));
        viewer.hostEnd->received.clear();
        auto& quality = viewer.model->connection()->quality();
        ASSERT_EQ(quality.sentFrameRate(), 60);
        // Two seconds' reports as the session gives them.
        for (int second = 0; second < 2; ++second) {
            viewer.model->connection()->session()->callbacks().onStats(overloaded(shown));
            viewer.settle();
        }
        if (noCap) {
            EXPECT_FALSE(quality.decodeCap());
            EXPECT_TRUE(framesAsked(viewer).empty());
            EXPECT_FALSE(DecodeLimits(viewer.standard).limit("2560x1600"));
        } else {
            EXPECT_EQ(quality.decodeCap(), 30);
            EXPECT_EQ(framesAsked(viewer), std::vector<std::int64_t>{30});
            EXPECT_EQ(DecodeLimits(viewer.standard).limit("2560x1600"), 30);
            EXPECT_TRUE(viewer.logged(
                "decoding takes 18.0 ms a frame, too slow for 60 fps (decoder busy 97%, picture 320 ms "
                "behind): holding 30 fps for this stream"));
        }
    }
}

// With last screens on, the host's screen is kept 30 s into the session (not before) and its card on the
// home screen shows it; the picture is also written to the last screens folder.
TEST_F(ViewerRulesDisplay, TheLastScreenIsKeptEveryThirtySecondsAndShownOnTheCard) {
    LiveViewer viewer;
    const auto& shots = viewer.homeServices->lastScreens();
    ASSERT_TRUE(shots) << "the assembly's home services keep no last screens";
    shots->setEnabled(true);
    viewer.goLive();
    const std::string id = viewer.model->savedHosts()->paired().front().id();
    const QColor blue(0x30, 0x90, 0xd0);
    viewer.media->screen->show(
        std::make_shared<FramePicture>(1, std::make_shared<PlainFrame>(640, 400, blue)));
    viewer.wait(25);
    ASSERT_TRUE(viewer.model->connection()->connected());
    EXPECT_FALSE(shots->shots().count(id)) << "kept before the first 30 s";
    viewer.wait(6);
    ASSERT_TRUE(viewer.model->connection()->connected());
    ASSERT_TRUE(shots->shots().count(id)) << "not kept 30 s into the session";
    const QImage kept = shots->shots().at(id).image;
    ASSERT_FALSE(kept.isNull());
    EXPECT_EQ(kept.pixelColor(kept.width() / 2, kept.height() / 2).rgb(), blue.rgb());
    EXPECT_TRUE(std::filesystem::exists(viewer.folder / "Last screens" / home::LastScreens::fileName(id)));

    auto* card = viewer.homeScreen->card(id);
    ASSERT_TRUE(card);
    const auto screens = std::filesystem::current_path() / "screens" / "viewer-rules";
    std::filesystem::create_directories(screens);
    card->grab().save(QString::fromStdString((screens / "card-with-last-screen.png").string()), "PNG");
    ASSERT_TRUE(card->view().shot.has_value());
    EXPECT_EQ(
        card->view().shot->pixelColor(card->view().shot->width() / 2, card->view().shot->height() / 2).rgb(),
        blue.rgb());
}

// "--run-action NAME" with "--connect": the user's own text action of that name is typed on the host 5 s
// after the view shows, once.
TEST_F(ViewerRulesDisplay, TheRunActionSwitchRunsTheNamedActionFiveSecondsAfterTheViewShows) {
    LiveViewer viewer(nullptr, {"--connect", "Studio", "--run-action", "Sign off"});
    const std::string actions =
        R"([{"id":"own-1","name":"Sign off","kind":"text","modifiers":0,"text":"thanks"}])";
    viewer.standard->set(QuickActionStore::actionsKey,
                         nlohmann::json{{"Studio", platform::base64Encode(asBytes(actions))}});
    viewer.pair();
    // The switch's connect comes half a second after the view shows; the host answers.
    viewer.wait(0.5);
    viewer.wait(0.4);
    viewer.answer();
    ASSERT_TRUE(viewer.window->showingViewer());
    viewer.wait(3.9);
    EXPECT_TRUE(viewer.received<InputEvent>().empty()) << "ran before its time";
    viewer.wait(0.3);
    EXPECT_EQ(viewer.received<InputEvent>(), InputEvent::typingEvents("thanks"));
    EXPECT_TRUE(std::any_of(viewer.lines.begin(), viewer.lines.end(), [](const std::string& line) {
        return line.rfind("run-action: Sign off, 1 events; pinned: ", 0) == 0;
    }));
    viewer.wait(10);
    EXPECT_EQ(viewer.received<InputEvent>(), InputEvent::typingEvents("thanks")) << "ran once";
}

// Quitting during a session with a terminal open, as the menu and the ending signals do: the session is
// disconnected first, the application ends, and on its way out the terminal tells the host to hang up its
// shell (rather than keep it for a return) before its connection goes.
TEST_F(ViewerRulesDisplay, QuittingWithATerminalOpenHangsItUp) {
    LiveViewer viewer;
    viewer.goLive(Capabilities::clipboard | Capabilities::hostActions | Capabilities::terminal);
    const auto sessionEnd = viewer.hostEnd->channel;
    QAction* open = menuBarItem(viewer.window->menuBar(), {"Session", "Terminal"});
    ASSERT_TRUE(open && open->isEnabled());
    open->trigger();
    viewer.settle();
    const auto terminalEnd = viewer.hostEnd->channel;
    ASSERT_NE(terminalEnd, sessionEnd) << "the terminal has a connection of its own";
    terminalEnd->send(TermKept{"KEPT0123456789abcdefgh", 3600, 0});
    viewer.settle();
    ASSERT_TRUE(viewer.model->terminals()->terminal());
    ASSERT_EQ(viewer.model->terminals()->terminal()->state().kind, TerminalLink::State::Kind::open);

    // The application's own loop runs until the quit rule ends it; the manual clock moves 50 ms a turn.
    viewer.endApplication = [] { QCoreApplication::quit(); };
    int turns = 0;
    QTimer pump;
    QObject::connect(&pump, &QTimer::timeout, [&] {
        viewer.wait(0.05);
        if (++turns > 200) QCoreApplication::quit();
    });
    pump.start(0);
    QTimer::singleShot(0, [&] { viewer.assembly->quit(); });
    QCoreApplication::exec();
    pump.stop();
    viewer.settle();
    ASSERT_LE(turns, 200) << "the quit rule never ended the application";
    EXPECT_EQ(viewer.quitAsked, 1);
    EXPECT_TRUE(viewer.logged("quitting during a session: disconnecting first"));
    EXPECT_FALSE(viewer.model->terminals()->terminal());
    EXPECT_EQ(viewer.received<TermClose>().size(), 1u) << "the shell is not hung up";
    EXPECT_TRUE(viewer.logged("terminal on Studio: closed by the person; the shell is hung up"));
}

// A quit (Ctrl-C in make run, SIGTERM) whose session outlasts the wait for its goodbye, as on a busy machine
// or with a host that went quiet, still ends the application as the program ends it: the window's guard
// against closing during a session must not keep the viewer running behind a question nobody asked.
TEST_F(ViewerRulesDisplay, AQuitWhoseSessionOutlastsTheWaitStillEnds) {
    LiveViewer viewer;
    viewer.goLive();
    viewer.endApplication = &ViewerWindowAssembly::endApplication;
    // Only the main queue's clock moves, 50 ms a turn: the session never hears of the disconnect.
    int turns = 0;
    QTimer pump;
    QObject::connect(&pump, &QTimer::timeout, [&] {
        viewer.main->advance(std::chrono::milliseconds(50));
        if (++turns > 200) QCoreApplication::exit(1);
    });
    pump.start(0);
    QTimer::singleShot(0, [&] { viewer.assembly->quit(); });
    const int status = QCoreApplication::exec();
    pump.stop();
    EXPECT_EQ(status, 0) << "the application was still running after " << turns << " turns";
    EXPECT_EQ(viewer.quitAsked, 1);
    EXPECT_TRUE(viewer.model->connection()->session()) << "the session was to outlast the wait";
    for (auto* box : viewer.window->findChildren<QMessageBox*>())
        EXPECT_FALSE(box->isVisible()) << box->text().toStdString();
}
