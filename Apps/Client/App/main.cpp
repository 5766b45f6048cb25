// The viewer program: a Qt application whose main thread runs the viewer's model and its window. SIGTERM
// and SIGINT reach the event loop through a self-pipe, so a signal ends the program by the same quit rule
// as the menu: a session is disconnected first.

#include "Client/Actions/ActionCommand.hpp"
#include "Client/Actions/LinkHandler.hpp"
#include "Client/Actions/ViewerActions.hpp"
#include "Client/App/ViewerOptions.hpp"
#include "Client/App/ViewerWindowAssembly.hpp"
#include "Client/Core/OneViewer.hpp"
#include "Client/Core/ViewerVersion.hpp"
#include "Client/Diagnostics/Automation.hpp"
#include "Client/Diagnostics/PictureAids.hpp"
#include "Client/Diagnostics/StagedRun.hpp"
#include "Client/Home/HomeFactory.hpp"
#include "Client/Model/Entry.hpp"
#include "Client/Model/ModelEnvironment.hpp"
#include "Client/Session/ViewerSession.hpp"
#include "Client/Views/PasswordDialog.hpp"
#include "Client/Views/PictureSurface.hpp"
#include "Platform/Allocator.hpp"
#include "Platform/Appearance/ColourScheme.hpp"
#include "Platform/Appearance/DesktopPreferences.hpp"
#include "Platform/Controllers/Controllers.hpp"
#include "Platform/Input/HeldKeys.hpp"
#include "Platform/Log.hpp"
#include "Platform/Paths.hpp"
#include "QuorvaneKit/Base/FileLog.hpp"
#include "QuorvaneKit/Base/PictureTrace.hpp"
#include "Shared/Brand.hpp"
#include "Shared/Install/InstallServices.hpp"
#include "Shared/MainQueue.hpp"

#include <QApplication>
#include <QSocketNotifier>
#include <algorithm>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <thread>
#include <unistd.h>
#include <variant>

using namespace quorvane;
using namespace quorvane::client;

namespace {

int signalPipe[2] = {-1, -1};

void onSignal(int number) {
    const unsigned char byte = static_cast<unsigned char>(number);
    [[maybe_unused]] auto written = ::write(signalPipe[1], &byte, 1);
}

bool catchEndingSignals() {
    if (::pipe2(signalPipe, O_CLOEXEC | O_NONBLOCK) != 0) return false;
    struct sigaction action {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    return ::sigaction(SIGTERM, &action, nullptr) == 0 && ::sigaction(SIGINT, &action, nullptr) == 0;
}

// Which media belong to which session the model made, for the window's picture.
class MediaBook {
public:
    void add(const std::shared_ptr<ClientSession>& session, std::shared_ptr<SessionMedia> media) {
        std::lock_guard lock(mutex_);
        for (auto it = entries_.begin(); it != entries_.end();)
            it = it->second.first.expired() ? entries_.erase(it) : std::next(it);
        entries_[session.get()] = {session, std::move(media)};
    }
    std::shared_ptr<SessionMedia> find(const std::shared_ptr<ClientSession>& session) {
        std::lock_guard lock(mutex_);
        auto found = entries_.find(session.get());
        if (found == entries_.end() || found->second.first.lock() != session) return nullptr;
        return found->second.second;
    }

private:
    std::mutex mutex_;
    std::map<const ClientSession*, std::pair<std::weak_ptr<ClientSession>, std::shared_ptr<SessionMedia>>>
        entries_;
};

// The brand's screens in the desktop's colours: live from the settings portal where one runs, else as the
// interface settings said at start; dark where nothing says.
std::shared_ptr<void> followColourScheme(const std::shared_ptr<platform::DispatchQueue>& main,
                                         platform::ColourScheme atStart) {
    using platform::ColourScheme;
    const auto show = [atStart](ColourScheme scheme) {
        if (scheme == ColourScheme::noPreference) scheme = atStart;
        const auto appearance =
            scheme == ColourScheme::light ? shared::Appearance::light : shared::Appearance::dark;
        if (appearance == shared::currentAppearance()) return;
        qlog(appearance == shared::Appearance::light ? "appearance: light, as the desktop asks"
                                                     : "appearance: dark");
        shared::setCurrentAppearance(appearance);
    };
    show(atStart);
    const auto mainThread = std::this_thread::get_id();
    return platform::watchColourScheme([main, show, mainThread](ColourScheme scheme) {
        if (std::this_thread::get_id() == mainThread) return show(scheme);
        main->async([show, scheme] { show(scheme); });
    });
}

// Without a display the viewer still runs (the test aids write its pictures); Qt then works off screen.
bool offscreenWithoutADisplay() {
    const char* display = std::getenv("DISPLAY");
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    bool offscreen = false;
    if ((!display || !*display) && (!wayland || !*wayland) && !std::getenv("QT_QPA_PLATFORM")) {
        ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
        offscreen = true;
    }
    if (const char* platformName = std::getenv("QT_QPA_PLATFORM"))
        offscreen = offscreen || std::string(platformName) == "offscreen";
    return offscreen;
}

// The model's world: this machine's services over the program's queues, each session's media kept in `book`
// for the window, the staged run's stand-ins when asked for, and the offer to install this build.
ClientModel::Environment modelEnvironment(const ViewerOptions& options, const ViewerThreads& threads,
                                          const std::shared_ptr<MediaBook>& book, bool switches,
                                          std::function<void()> quitViewer) {
    auto env = systemEnvironment(options.model, options.media, threads,
                                 passwordDialog([] { return QApplication::activeWindow(); }),
                                 pictureAids(options.media));
    env.screenScale = &ViewerWindowAssembly::screenScale;
    env.screenMaxFrameRate = &ViewerWindowAssembly::screenMaxFrameRate;
    env.makeSession = [make = env.makeSession, book](const std::string& host) {
        ViewerSession made = make(host);
        book->add(made.session, made.media);
        return made;
    };
    stageRun(env, options.staging);
    automateRun(env, options.automation);
    // Offered from a build folder only, never with switches.
    env.install = shared::InstallOffer::make(
        shared::install::facts("Quorvane", viewerVersion, false, switches),
        shared::install::services(threads.main, env.standard, "quorvane", std::move(quitViewer),
                                  [](const std::string& line) { qlog(line); }));
    return env;
}

// A later copy hands its link and files to the copy that runs; true when that copy took them all.
bool handedToTheRunningCopy(OneViewer& oneViewer, const ViewerOptions& options) {
    std::vector<std::string> handed;
    if (options.link) handed.push_back(*options.link);
    handed.insert(handed.end(), options.files.begin(), options.files.end());
    const bool taken =
        !handed.empty() && std::all_of(handed.begin(), handed.end(),
                                       [&](const std::string& l) { return oneViewer.handOver(l); });
    if (taken)
        qlog(options.link ? "handed the link to the viewer that runs already"
                          : "handed the files to the viewer that runs already");
    return taken;
}

// The window and what it is made with.
ViewerWindowAssembly::Setup windowSetup(const std::shared_ptr<ClientModel>& model,
                                        const ViewerOptions& options, const ViewerThreads& threads,
                                        const std::shared_ptr<MediaBook>& book,
                                        std::shared_ptr<platform::Defaults> standard,
                                        const std::filesystem::path& program, bool scratch) {
    ViewerWindowAssembly::Setup assembly;
    assembly.model = model;
    assembly.main = threads.main;
    assembly.appIcons = threads.appIcons;
    assembly.standard = standard;
    assembly.media = [book](const std::shared_ptr<ClientSession>& session) { return book->find(session); };
    assembly.controllers = platform::makeSdlControllers([](std::string_view line) { qlog(line); });
    assembly.log = [](std::string_view line) { qlog(line); };
    assembly.homeServices = [threads, standard,
                             aids = options.homeAids()](const std::shared_ptr<ClientModel>& m) {
        home::HomeEnvironment homeEnvironment;
        homeEnvironment.model = m;
        homeEnvironment.aids = aids;
        homeEnvironment.main = threads.main;
        homeEnvironment.defaults = standard;
        homeEnvironment.lastScreensQueue = threads.lastScreens;
        return home::makeHomeServices(std::move(homeEnvironment));
    };
    assembly.program = program;
    if (!scratch) assembly.entryFile = actions::ViewerActions::defaultEntryFile();
    assembly.downloads = &platform::Paths::downloads;
    assembly.look = platform::systemDesktopPreferences()->look();
    assembly.pretendHostTakesController = options.staging.pretendHostTakesController;
    return assembly;
}

// A link handed over on the command line (a desktop entry's "%u") reaches the model once; files named there
// are handed over as another app would.
void openFromTheCommandLine(const std::shared_ptr<platform::DispatchQueue>& main,
                            const std::weak_ptr<ClientModel>& weakModel, const ViewerOptions& options) {
    std::vector<std::string> opened;
    if (options.link) opened.push_back(*options.link);
    opened.insert(opened.end(), options.files.begin(), options.files.end());
    for (const auto& item : opened)
        main->async([weakModel, item] {
            if (auto m = weakModel.lock()) m->entry().open(item);
        });
}

// The command line, read once: the options to run with and whether any switch was given, or the status to end
// with at once (an action command, "--help", a refused line).
struct CommandLine {
    ViewerOptions options;
    bool switches = false;
};
std::variant<CommandLine, int> readCommandLine(int argc, char** argv) {
    const std::vector<std::string> arguments(argv + std::min(argc, 1), argv + argc);
    if (const auto status = actions::runActionCommand(arguments, argc > 0 ? argv[0] : "quorvane"))
        return *status;
    auto parsed = ViewerOptions::parse(arguments);
    if (parsed.help) {
        std::fputs(ViewerOptions::help(parsed.helpAll).c_str(), stdout);
        return 0;
    }
    if (!parsed.options) {
        std::fprintf(stderr, "quorvane: %s\n\n%s", parsed.refusal.value_or("").c_str(),
                     ViewerOptions::help().c_str());
        return 2;
    }
    if (const auto refusal = ViewerOptions::takePairingCodeFile(*parsed.options)) {
        std::fprintf(stderr, "quorvane: %s\n", refusal->c_str());
        return 2;
    }
    const bool switches = std::any_of(arguments.begin(), arguments.end(),
                                      [](const std::string& a) { return a.rfind("--", 0) == 0; });
    return CommandLine{std::move(*parsed.options), switches};
}

// Where log lines go, and the picture-time trace when asked for.
void routeLogs(const ViewerOptions& options) {
    platform::setLogSink([](std::string_view line) { qlog(std::string(line)); });
    if (options.pictureTimes && !picturetrace::open(*options.pictureTimes))
        std::fprintf(stderr, "quorvane: %s cannot be written\n", options.pictureTimes->c_str());
}

// Links, the desktop entry and its actions start the installed viewer once there is one; the first copy of a
// run that is not a scratch run writes them. Gives the program they start.
std::filesystem::path registerLinkHandler(bool firstCopy, bool scratch) {
    std::error_code noSelf;
    const auto program = shared::install::preferredProgram(
        "quorvane", std::filesystem::read_symlink("/proc/self/exe", noSelf), platform::Paths::home());
    if (firstCopy && !scratch && !noSelf)
        LinkHandler::install(program, platform::Paths::applicationSupport(),
                             platform::Paths::config().parent_path(),
                             [](std::string_view line) { qlog(line); });
    return program;
}

// SIGTERM and SIGINT, read from the self-pipe, quit as the menu does.
std::unique_ptr<QSocketNotifier> quitOnSignals(std::function<void()> quit) {
    auto notifier = std::make_unique<QSocketNotifier>(signalPipe[0], QSocketNotifier::Read);
    QObject::connect(notifier.get(), &QSocketNotifier::activated, [quit = std::move(quit)] {
        unsigned char byte = 0;
        while (::read(signalPipe[0], &byte, 1) == 1) {
            qlog(std::string("quitting: ") + (byte == SIGINT ? "SIGINT" : "SIGTERM"));
            quit();
        }
    });
    return notifier;
}

} // namespace

int main(int argc, char** argv) {
    auto read = readCommandLine(argc, argv);
    if (const auto* status = std::get_if<int>(&read)) return *status;
    const ViewerOptions options = std::move(std::get<CommandLine>(read).options);
    const bool switches = std::get<CommandLine>(read).switches;
    // Before any thread: file pieces and socket reads are blocks the allocator should keep for the next one.
    const bool reuse = platform::reuseFreedBlocks();
    routeLogs(options);
    const bool signals = catchEndingSignals();
    const bool offscreen = offscreenWithoutADisplay();
    QApplication app(argc, argv);
    QApplication::setApplicationName("Quorvane");
    QApplication::setQuitOnLastWindowClosed(true);
    if (offscreen) qlog("no display: the viewer runs off screen");
    // A key held over the picture repeats on the host for as long as it stays down here: its repeats must
    // never read as the key let go.
    if (auto* x11 = app.nativeInterface<QNativeInterface::QX11Application>())
        if (!platform::reportHeldKeysAsPresses(x11->connection()))
            qlog("keyboard: this X display sends a held key's repeats as releases and presses; a busy viewer "
                 "may take one for the key let go");
    if (!reuse)
        qlog("allocator: freed blocks go back to the system at once (the C library refused to keep them)");
    if (!signals) qlog("signals: SIGTERM and SIGINT end the viewer at once (no pipe for them)");

    auto main = shared::makeMainQueue();
    // Every queue of the program, made here once and handed down.
    const auto threads = ViewerThreads::make(main);
    FileLog::shared().open(options.log ? std::filesystem::path(*options.log)
                                       : platform::Paths::logs() / "client.log");
    auto book = std::make_shared<MediaBook>();
    auto quitViewer = std::make_shared<std::function<void()>>();
    auto env = modelEnvironment(options, threads, book, switches, [quitViewer] {
        if (*quitViewer) (*quitViewer)();
    });
    const auto standard = env.standard;
    const auto install = env.install;
    auto model = ClientModel::make(std::move(env));
    int status = 0;
    model->quit = [&status](int code) {
        status = code;
        QCoreApplication::exit(code);
    };
    std::weak_ptr<ClientModel> weakModel = model;

    // One viewer per user: the first copy takes the links later copies hand over; a later copy started with
    // a link hands it over and leaves.
    OneViewer oneViewer(OneViewer::defaultFolder());
    const bool firstCopy = oneViewer.claim([main, weakModel](const std::string& link) {
        main->async([weakModel, link] {
            if (auto m = weakModel.lock()) m->entry().open(link);
        });
    });
    if (!firstCopy && handedToTheRunningCopy(oneViewer, options)) {
        main->close();
        return 0;
    }
    const bool scratch = ClientModel::scratchMode(options.model);
    const auto program = registerLinkHandler(firstCopy, scratch);
    auto assembly = windowSetup(model, options, threads, book, standard, program, scratch);
    const auto colourScheme = followColourScheme(main, assembly.look.scheme);
    assembly.onScreen = !offscreen;
    auto viewer = std::make_unique<ViewerWindowAssembly>(std::move(assembly));
    const auto signalWatch = quitOnSignals([&viewer] { viewer->quit(); });

    *quitViewer = [&viewer] { viewer->quit(); };
    viewer->window().show();
    // The first copy offers to install (the line on its home screen).
    if (firstCopy && !switches) install->start();
    // Asking OpenGL what it runs on makes a context: once the window is up, not before, and off the main
    // thread, which meanwhile pairs and connects.
    if (!offscreen) main->async([] { startRendererProbe([](const std::string& line) { qlog(line); }); });
    openFromTheCommandLine(main, weakModel, options);
    const int loopStatus = app.exec();
    // An open terminal's goodbye to its host was handed to the terminal's queue as the loop ended; the queues
    // drop what waits when they go, so let it leave before the process does.
    threads.terminal->sync([] {});
    *quitViewer = nullptr;
    viewer.reset();
    awaitRendererProbe();
    main->close();
    return status != 0 ? status : loopStatus;
}
