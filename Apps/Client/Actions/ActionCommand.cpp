/*
 * Turns the words of an action command into an exit code, by one of two paths. Connect and send
 * become a link that a running viewer takes, or that this process carries into a viewer it turns
 * itself into. Lock and status build a HostActions here, whose work runs on two queues while the
 * calling thread waits on a future for the single result. That result is printed, and when
 * standard output is not a terminal it is also shown as a desktop notification.
 */
#include "Client/Actions/ActionCommand.hpp"

#include "Client/Actions/HostActions.hpp"
#include "Client/Core/NetworkInfo.hpp"
#include "Client/Core/OneViewer.hpp"
#include "Client/Home/HostFinder.hpp"
#include "Client/Model/ModelEnvironment.hpp"
#include "Platform/Defaults.hpp"
#include "Platform/KeyVault.hpp"
#include "Platform/Notify/DesktopNotifications.hpp"
#include "Platform/Paths.hpp"
#include "QuorvaneKit/Base/FileLog.hpp"
#include "QuorvaneKit/Net/NetworkTransports.hpp"

#include <QCoreApplication>
#include <QTimer>

#include <chrono>
#include <cstdio>
#include <future>
#include <time.h>
#include <unistd.h>

namespace quorvane::client::actions {

namespace {

// Reads CLOCK_MONOTONIC, so a change of the wall clock does not move it. Nanoseconds are cut, not
// rounded: 5 s and 250999 ns give 5000250.
std::uint64_t monotonicMicros() {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return std::uint64_t(now.tv_sec) * 1000000 + std::uint64_t(now.tv_nsec) / 1000;
}

// A look of its own for one host, on the look queue: answers as soon as the key id shows, or at the end.
ActionReach::LookNearby lookNearbyOn(std::shared_ptr<platform::DispatchQueue> look) {
    return [look](const std::string& keyID, double seconds,
                  std::function<void(std::optional<FoundHost>)> answer) {
        look->async([look, keyID, seconds, answer] {
            home::HostFinder::Setup setup;
            setup.main = look;
            setup.browse = home::systemBrowse(look);
            setup.links = LinkJudge::system();
            setup.log = [](std::string_view) {};
            auto finder = home::HostFinder::make(std::move(setup));
            // Shared by the finder's report and the deadline: whichever comes second finds it set
            // and answers nothing.
            auto answered = std::make_shared<bool>(false);
            // The finder's own report may be what answers: its handler (and this closure, which it holds)
            // is dropped on the next turn, not while it runs.
            auto once = [answered, answer, finder, look](std::optional<FoundHost> found) {
                if (*answered) return;
                *answered = true;
                look->async([finder, answer, found = std::move(found)]() mutable {
                    // The finder holds this handler and the handler holds the finder, so neither
                    // would be freed if the handler were not cleared here.
                    finder->onChange = nullptr;
                    finder->stop();
                    answer(std::move(found));
                });
            };
            // Set before start(), so that a report made while starting is not missed. A report
            // without the wanted key id is passed over and the look goes on.
            finder->onChange = [keyID, once](const home::HostFinder::Found& found) {
                if (const auto it = found.find(keyID); it != found.end()) once(it->second);
            };
            finder->start();
            // At the deadline the finder's current list decides, and a missing key id becomes an
            // answer of none, so the caller is not left waiting.
            look->asyncAfter(platform::seconds(seconds), [finder, keyID, once] {
                const auto& found = finder->found();
                const auto it = found.find(keyID);
                once(it == found.end() ? std::nullopt : std::optional(it->second));
            });
        });
    };
}

int viewerWith(const std::string& link, const std::string& program) {
    // A running viewer takes the link; else this process becomes the viewer, started with it.
    if (OneViewer(OneViewer::defaultFolder()).handOver(link)) return 0;
    // The link names the binary now running, so the viewer is the same program even when argv[0]
    // is a bare name or a relative path.
    const std::string self = "/proc/self/exe";
    const char* argv[] = {program.c_str(), link.c_str(), nullptr};
    ::execv(self.c_str(), const_cast<char* const*>(argv));
    // execv returns only when it failed; on success the viewer has replaced this process and these
    // lines never run.
    std::fprintf(stderr, "quorvane: could not start the viewer\n");
    return 1;
}

// Run from a desktop entry nobody reads the output: the sentence goes to the desktop's notifications too.
void tellTheDesktop(const std::string& text) {
    if (::isatty(STDOUT_FILENO)) return;
    // Declared before the application because Qt keeps using argc and argv for as long as the
    // application object lives.
    int argc = 1;
    char name[] = "quorvane";
    char* argv[] = {name, nullptr};
    QCoreApplication app(argc, argv);
    const auto notifications = platform::sessionBusNotifications();
    if (!notifications) return;
    bool finished = false;
    notifications->notify("Quorvane", text, [&finished](std::optional<std::string>) {
        finished = true;
        QCoreApplication::quit();
    });
    // The answer can arrive inside notify(), before the event loop runs. quit() then has no loop
    // to end, and without this check the process would wait out the full 3 s.
    if (finished) return;
    QTimer::singleShot(3000, &app, &QCoreApplication::quit);
    app.exec();
}

} // namespace

std::string actionUsage() {
    return "usage: quorvane action connect HOST\n"
           "       quorvane action lock HOST\n"
           "       quorvane action status HOST\n"
           "       quorvane action send HOST FILE...\n";
}

// Exit codes: 2 for a wrong command line, 1 for an action that failed, 0 for success.
std::optional<int> runActionCommand(const std::vector<std::string>& arguments, const std::string& program) {
    if (arguments.empty() || arguments[0] != "action") return std::nullopt;
    if (arguments.size() < 3) {
        std::fputs(actionUsage().c_str(), stderr);
        return 2;
    }
    const std::string& verb = arguments[1];
    const std::string& name = arguments[2];
    // Extra words after HOST fail this test, and connect then ends at the usage text further down
    // with 2.
    if (verb == "connect" && arguments.size() == 3)
        return viewerWith(HostActions::connectLink(name), program);
    if (verb == "send") {
        if (arguments.size() < 4) {
            std::fputs("No file was given to send.\n", stderr);
            return 1;
        }
        std::vector<std::string> files;
        for (std::size_t i = 3; i < arguments.size(); ++i) {
            std::error_code error;
            // A running viewer may have another working directory, so relative names are resolved
            // here, where they were typed.
            const auto path = std::filesystem::absolute(arguments[i], error);
            // Checked before any link is built: one directory or missing file among the arguments
            // stops the whole send.
            if (error || !std::filesystem::is_regular_file(path)) {
                std::fprintf(stderr, "\"%s\" could not be read.\n", arguments[i].c_str());
                return 1;
            }
            files.push_back(path.string());
        }
        const auto link = HostActions::sendLink(name, files);
        // Measured after encoding, so paths with many escaped characters reach the limit with
        // fewer files.
        if (link.size() > OneViewer::longestLink) {
            std::fputs("Too many files at once: send fewer.\n", stderr);
            return 1;
        }
        return viewerWith(link, program);
    }
    if ((verb != "lock" && verb != "status") || arguments.size() != 3) {
        std::fputs(actionUsage().c_str(), stderr);
        return 2;
    }

    FileLog::shared().open(platform::Paths::logs() / "client.log");
    // The domain is chosen before Defaults::standard() is called below, since the paired hosts are
    // read from there.
    platform::Defaults::setStandardDomain("client");
    const auto vault = std::make_shared<platform::KeyVault>(platform::KeyVault::standard());
    const auto queue = platform::SerialQueue::make("quorvane.actions");
    const auto look = platform::SerialQueue::make("quorvane.actions.look");
    ActionReach::Setup setup;
    setup.queue = queue;
    // The route the nearby look finds is dialled where the discovery daemon says the host answers.
    setup.connector = std::make_shared<NetworkConnector>(discoveredServices());
    setup.defaults = platform::Defaults::standard();
    setup.deviceKey = [vault] { return KeyStore::deviceKey(KeyStore::clientAccount, *vault); };
    setup.lookNearby = lookNearbyOn(look);
    setup.tailscaleUp = [] { return NetworkInfo::tailscaleUp(); };
    setup.tailscaleInstalled = [] { return NetworkInfo::tailscaleInstalled(); };
    setup.monotonicMicros = monotonicMicros;
    setup.clientName = localMachineName();
    setup.log = [](std::string_view line) { qlog(line); };
    auto hostActions = std::make_shared<HostActions>(ActionReach::make(std::move(setup)),
                                                     [](std::string_view line) { qlog(line); });

    // The callback refers to this local promise. That holds because get() below does not return
    // before the value is set, and it requires done to be called once: a second set_value would
    // throw.
    std::promise<HostActions::Result> promise;
    auto result = promise.get_future();
    auto done = [&promise](HostActions::Result r) { promise.set_value(std::move(r)); };
    if (verb == "lock")
        hostActions->lock(name, done);
    else
        hostActions->status(name, done);
    // No limit of its own: it relies on those underneath. A lock can take about 18 s: 1 for the
    // look, 6 for the status dial, 6 for the lock dial and 5 for the confirmation.
    const auto outcome = result.get();
    look->close();
    queue->close();
    // A status request for a computer that does not answer still counts as ok, so a script sees 0
    // and must read the "Reachable" line.
    if (!outcome.ok) {
        std::fprintf(stderr, "%s\n", outcome.text.c_str());
        tellTheDesktop(outcome.text);
        return 1;
    }
    std::printf("%s\n", outcome.text.c_str());
    if (outcome.report)
        for (const auto& line : outcome.report->lines())
            std::printf("%s\n", line.c_str());
    // Flushed first because the notification can hold the process for up to 3 s, and piped output
    // would otherwise sit in the buffer meanwhile.
    std::fflush(stdout);
    tellTheDesktop(outcome.text);
    return 0;
}

} // namespace quorvane::client::actions
