#include "Host/Sound/AppSoundCapture.hpp"
#include "Platform/Audio/SoundRoutes.hpp"
#include "Platform/Defaults.hpp"
#include "Platform/Windows/HostWindows.hpp"
#include "QuorvaneKit/Crypto/PairingCode.hpp"
#include "Support/DesktopWindows.hpp"
#include "Support/HostRoadDevice.hpp"
#include "Support/Inbox.hpp"
#include "Support/TempFolder.hpp"
#include "Support/TestServers.hpp"

#include <QImage>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <sys/resource.h>

#ifndef QUORVANE_HOST_PROGRAM
#define QUORVANE_HOST_PROGRAM ""
#endif

namespace quorvane::host {
namespace {

using namespace std::chrono_literals;

// One run of the real program: started with an argv and environment, its output in a file, its exit status
// read when it ends.
class HostRun {
public:
    HostRun(std::vector<std::string> argv, const std::vector<std::string>& env,
            const std::filesystem::path& output) {
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        std::vector<char*> args, envp;
        for (auto& a : argv)
            args.push_back(a.data());
        args.push_back(nullptr);
        std::vector<std::string> all(env);
        for (char** e = environ; *e; ++e) {
            const std::string entry(*e);
            const auto name = entry.substr(0, entry.find('=') + 1);
            if (std::none_of(env.begin(), env.end(),
                             [&](const std::string& v) { return v.rfind(name, 0) == 0; }))
                all.push_back(entry);
        }
        for (auto& e : all)
            envp.push_back(e.data());
        envp.push_back(nullptr);
        if (::posix_spawn(&pid_, argv[0].c_str(), &actions, nullptr, args.data(), envp.data()) != 0)
            pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
    }
    ~HostRun() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    void signal(int number) const { ::kill(pid_, number); }
    // The exit status, or none when it did not end within `limit`.
    std::optional<int> wait(std::chrono::milliseconds limit) {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (pid_ > 0 && std::chrono::steady_clock::now() < end) {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            std::this_thread::sleep_for(20ms);
        }
        return std::nullopt;
    }
    bool started() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
};

using quorvane::testing::readAll;

using quorvane::testing::eventually;

// The program's environment on a desktop: its home and runtime folders in `folder`.
std::vector<std::string> programEnvironment(const std::string& display, const std::filesystem::path& folder) {
    std::filesystem::create_directories(folder / "run");
    return {"DISPLAY=" + display, "QUORVANE_HOME=" + (folder / "home").string(),
            "XDG_RUNTIME_DIR=" + (folder / "run").string(), "QT_QPA_PLATFORM=xcb"};
}

TEST(HostProgramDisplay, ServesAPairingCodeOneCopyOnlyAndQuitsInOrderOnSigterm) {
    const std::string program = QUORVANE_HOST_PROGRAM;
    if (program.empty() || !std::filesystem::exists(program))
        FAIL() << "the host program is not built: " << program;
    auto x = quorvane::testing::XServer::startAny();
    if (!x) GTEST_SKIP() << "no X server is installed here";
    quorvane::testing::TempFolder folder;
    const auto env = programEnvironment(x->display(), folder.path());
    const auto code = folder / "code";
    const auto log = folder / "host.log";
    // Started as a desktop session starts it, with a low soft limit of open descriptors under a higher hard
    // one.
    struct rlimit descriptors {};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &descriptors), 0);
    ASSERT_GT(descriptors.rlim_max, 256u) << "the test needs a hard limit above 256";
    const struct rlimit low { 256, descriptors.rlim_max };
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    HostRun first({program, "--scratch", "--loopback-test", "--write-pairing-code", code.string(), "--log",
                   log.string()},
                  env, folder / "first.out");
    ::setrlimit(RLIMIT_NOFILE, &descriptors);
    ASSERT_TRUE(first.started());
    ASSERT_TRUE(eventually([&] { return std::filesystem::exists(code); }, 60s))
        << readAll(folder / "first.out");
    // The program raised its soft limit to the hard one, as the kernel reports it.
    const auto limits = readAll("/proc/" + std::to_string(first.pid()) + "/limits");
    std::istringstream rows(limits);
    std::optional<std::pair<std::string, std::string>> openFiles;
    for (std::string row; std::getline(rows, row);)
        if (row.rfind("Max open files", 0) == 0) {
            std::istringstream fields(row.substr(std::string("Max open files").size()));
            std::string soft, hard;
            fields >> soft >> hard;
            openFiles.emplace(soft, hard);
        }
    ASSERT_TRUE(openFiles) << limits;
    EXPECT_EQ(openFiles->first, openFiles->second) << limits;
    EXPECT_EQ(openFiles->second, std::to_string(descriptors.rlim_max));
    EXPECT_TRUE(eventually(
        [&] {
            return readAll(log).find("file descriptors: at most " + std::to_string(descriptors.rlim_max) +
                                     " open (raised from 256)") != std::string::npos;
        },
        10s))
        << readAll(log);
    struct stat info {};
    ASSERT_EQ(::stat(code.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    const auto pairing = PairingCode::read(readAll(code));
    ASSERT_TRUE(pairing) << readAll(code);
    // The line follows the file.
    EXPECT_TRUE(eventually(
        [&] { return readAll(log).find("pairing: wrote a code to " + code.string()) != std::string::npos; },
        10s));

    // A device redeems the code through the module's own dialer.
    ASSERT_EQ(quorvane::testing::pairOverLoopback(*pairing, DeviceKey{}, "Laptop",
                                                  platform::SerialQueue::make("test.device")),
              "paired");

    // A second copy started by hand says so and leaves.
    HostRun second({program, "--scratch", "--log", (folder / "second.log").string()}, env,
                   folder / "second.out");
    EXPECT_EQ(second.wait(20s), 0);
    EXPECT_NE(readAll(folder / "second.log")
                  .find("== another copy of Quorvane Host is already running; this one quits"),
              std::string::npos);

    // SIGTERM ends the first through the shut-down order.
    first.signal(SIGTERM);
    EXPECT_EQ(first.wait(20s), 0);
    const auto text = readAll(log);
    std::size_t at = 0;
    for (const char* line : {"quitting: SIGTERM", "quitting: server stopped", "quitting: windows put back",
                             "quitting: speakers restored", "quitting: displays released"}) {
        const auto found = text.find(line, at);
        ASSERT_NE(found, std::string::npos) << line << "\n" << text;
        at = found;
    }
    EXPECT_EQ(text.find("quitting: panel put back"), std::string::npos) << "nothing of the panel was changed";
}

// A run that ended without putting the chosen apps' sound back left a stream on an output of its own, looped
// to the real one, and its record; the next start of the real program puts the stream back, removes the
// output and its loop, and forgets the record.
TEST(HostProgramDisplay, AtStartItPutsBackTheAppSoundALastRunLeftMoved) {
    const std::string program = QUORVANE_HOST_PROGRAM;
    if (program.empty() || !std::filesystem::exists(program))
        FAIL() << "the host program is not built: " << program;
    auto x = quorvane::testing::XServer::startAny();
    if (!x) GTEST_SKIP() << "no X server is installed here";
    auto sound = quorvane::testing::SoundServer::start();
    if (!sound) GTEST_SKIP() << "PulseAudio (package pulseaudio) is not installed here";
    quorvane::testing::TempFolder folder;
    std::vector<std::string> env = sound->environment();
    for (const auto& e : env) {
        const auto eq = e.find('=');
        ::setenv(e.substr(0, eq).c_str(), e.substr(eq + 1).c_str(), 1);
    }
    ::setenv("QUORVANE_HOME", (folder / "home").c_str(), 1);
    // The sound server's runtime folder serves the host too.
    env.insert(env.end(), {"DISPLAY=" + x->display(), "QUORVANE_HOME=" + (folder / "home").string(),
                           "QT_QPA_PLATFORM=xcb"});

    // Half a minute of silence is a stream like any other.
    const auto raw = folder / "quiet.raw";
    std::ofstream(raw, std::ios::binary) << std::string(48000 * 8 * 30, '\0');
    quorvane::testing::ChildProcess player(
        {"paplay", "--raw", "--format=float32le", "--rate=48000", "--channels=2", raw.string()},
        sound->environment());
    const auto routes = platform::connectSoundRoutes(platform::SerialQueue::make("test.sound"));
    ASSERT_TRUE(routes);
    const auto stream = [&]() -> std::optional<platform::SoundRoutes::Stream> {
        for (const auto& s : routes->streams())
            if (s.pid == player.pid()) return s;
        return std::nullopt;
    };
    ASSERT_TRUE(eventually([&] { return stream().has_value(); }, 10s));
    const std::string left = std::string(AppSoundCapture::outputPrefix) + "4242_1";
    ASSERT_TRUE(routes->makeOutput(left));
    ASSERT_TRUE(routes->loop(left, quorvane::testing::SoundServer::sinkName()));
    {
        // In the settings store of a scratch run, as the host below is one.
        const auto record = platform::Defaults::open("app.quorvane.host.scratch");
        record->set(AppSoundCapture::recordKey,
                    {{left, {{std::to_string(stream()->id), quorvane::testing::SoundServer::sinkName()}}}});
    }
    ASSERT_TRUE(routes->move(stream()->id, left));

    const auto log = folder / "host.log";
    HostRun host({program, "--scratch", "--log", log.string()}, env, folder / "host.out");
    ASSERT_TRUE(host.started());
    ASSERT_TRUE(eventually(
        [&] {
            // Said before the log file opens: on the standard output.
            return (readAll(log) + readAll(folder / "host.out"))
                       .find("audio: the last run left apps' sound moved; put back") != std::string::npos;
        },
        20s))
        << readAll(log) << readAll(folder / "host.out");
    EXPECT_EQ(stream()->output, quorvane::testing::SoundServer::sinkName());
    const auto outputs = routes->outputs();
    EXPECT_EQ(std::find(outputs.begin(), outputs.end(), left), outputs.end());
    // Read from the file afresh (this process keeps its own copy of the domain).
    EXPECT_FALSE(AppSoundCapture::hasLeftovers(platform::Defaults(platform::Defaults::open("host")->file())));
    host.signal(SIGTERM);
    EXPECT_EQ(host.wait(20s), 0);
}

// A scratch run's key, devices and settings are its own: the code a scratch run offers names another key than
// a real run's, and the next scratch run finds the same scratch key again.
TEST(HostProgramDisplay, AScratchRunKeepsAKeyOfItsOwn) {
    const std::string program = QUORVANE_HOST_PROGRAM;
    if (program.empty() || !std::filesystem::exists(program))
        FAIL() << "the host program is not built: " << program;
    auto x = quorvane::testing::XServer::startAny();
    if (!x) GTEST_SKIP() << "no X server is installed here";
    quorvane::testing::TempFolder folder;
    const auto env = programEnvironment(x->display(), folder.path());
    int runs = 0;
    const auto keyOffered = [&](bool scratch) -> Bytes {
        const auto tag = std::to_string(++runs);
        const auto code = folder / ("code" + tag);
        std::vector<std::string> argv{
            program,       "--loopback-test", "--write-pairing-code",
            code.string(), "--log",           (folder / ("host" + tag + ".log")).string()};
        if (scratch) argv.push_back("--scratch");
        HostRun run(argv, env, folder / ("out" + tag));
        EXPECT_TRUE(eventually([&] { return std::filesystem::exists(code); }, 60s))
            << readAll(folder / ("out" + tag));
        run.signal(SIGTERM);
        EXPECT_EQ(run.wait(20s), 0);
        const auto pairing = PairingCode::read(readAll(code));
        return pairing ? pairing->hostKey : Bytes{};
    };
    const Bytes scratch = keyOffered(true);
    const Bytes real = keyOffered(false);
    ASSERT_FALSE(scratch.empty());
    ASSERT_FALSE(real.empty());
    EXPECT_NE(scratch, real);
    EXPECT_EQ(keyOffered(true), scratch);
}

// The test aids of scratch runs, on a desktop with a window manager: the gesture test names the app window
// under its spot and pinches there (a pinch is Control with the wheel), then the program ends by itself; the
// test panel is a window of the program's own in the window manager's list.
TEST(HostProgramDisplay, TheGestureTestPinchesOnTheWindowUnderItsSpotAndTheTestPanelShows) {
    const std::string program = QUORVANE_HOST_PROGRAM;
    if (program.empty() || !std::filesystem::exists(program))
        FAIL() << "the host program is not built: " << program;
    auto x = quorvane::testing::XServer::startAny();
    if (!x) GTEST_SKIP() << "no X server is installed here";
    const auto manager = quorvane::testing::WindowManager::start(x->display());
    if (!manager) GTEST_SKIP() << "openbox is not installed here";
    quorvane::testing::TempFolder folder;
    const auto env = programEnvironment(x->display(), folder.path());
    quorvane::testing::ColourWindow app(x->display(), 0, 0, 0, 0, 0x203040, true);
    std::string error;
    const auto windows = platform::connectHostWindows(x->display(), error);
    ASSERT_TRUE(windows) << error;
    const auto listed = [&]() -> std::vector<platform::HostWindow> {
        return windows->windows().value_or(std::vector<platform::HostWindow>{});
    };
    ASSERT_TRUE(eventually([&] { return listed().size() == 1; }, 10s));
    const auto appId = listed()[0].id;

    const auto log = folder / "gesture.log";
    HostRun gestures({program, "--scratch", "--gesture-test", "--log", log.string()}, env,
                     folder / "gesture.out");
    ASSERT_TRUE(gestures.started());
    EXPECT_EQ(gestures.wait(30s), 0) << readAll(folder / "gesture.out");
    const auto text = readAll(log);
    for (const auto& line :
         {std::string("gesture test: allowed to post events: true"),
          "gesture test: pointer at 710,470; the window under it is number " + std::to_string(appId),
          std::string("gesture test: 15 events posted")})
        EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
    EXPECT_EQ(app.pointer(), std::make_pair(710, 470));
    // Six steps of 0.05 are three wheel clicks up, each with Control held.
    int pinches = 0;
    while (auto* e = app.next(XCB_BUTTON_PRESS, 500ms)) {
        const auto* press = reinterpret_cast<xcb_button_press_event_t*>(e);
        if (press->detail == 4 && (press->state & XCB_MOD_MASK_CONTROL)) ++pinches;
        free(e);
    }
    EXPECT_EQ(pinches, 3);

    HostRun panel({program, "--scratch", "--test-window-after", "0.5", "--log", log.string()}, env,
                  folder / "panel.out");
    ASSERT_TRUE(panel.started());
    ASSERT_TRUE(eventually(
        [&] {
            return readAll(log).find("test: a window of this app's own is on the screen") !=
                   std::string::npos;
        },
        20s))
        << readAll(folder / "panel.out");
    std::optional<platform::HostWindow> shown;
    ASSERT_TRUE(eventually(
        [&] {
            for (const auto& w : listed())
                if (w.pid == panel.pid() && w.title == "Quorvane Host" && w.width >= 520 && w.height >= 220)
                    shown = w;
            return shown.has_value();
        },
        10s));
    // In the middle of the screen, above the app window.
    EXPECT_EQ(listed()[0].id, shown->id);
    EXPECT_NEAR(shown->x + shown->width / 2, 960, 20);
    EXPECT_NEAR(shown->y + shown->height / 2, 540, 40);
    if (const auto screen = quorvane::testing::ScreenPicture::grab(x->display())) {
        const auto folder = std::filesystem::current_path() / "screens";
        std::filesystem::create_directories(folder);
        QImage(reinterpret_cast<const uchar*>(screen->pixels.data()), screen->width, screen->height,
               QImage::Format_RGB32)
            .save(QString::fromStdString((folder / "host-test-panel.png").string()));
    }
    panel.signal(SIGTERM);
    EXPECT_EQ(panel.wait(20s), 0);
}

} // namespace
} // namespace quorvane::host
