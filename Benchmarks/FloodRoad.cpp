// The viewer's window under the biggest answers a host may send, each through the viewer's own units on the
// program's real main queue (Qt's event loop, offscreen) while a probe timer measures how late the loop
// answers (goal: never later than 100 ms) and the process's memory is read (goal: under 300 MB):
//
//   listing   a folder listing of 50,000 entries (its JSON read and cut on another thread, as the file
//             worker does), shown in the remote file browser's list;
//   terminal  the output of `seq 1 3000000` in 16 KiB pieces, sent as a host does, no more than its
//             window (256 KiB) unacknowledged, into the terminal view;
//   pictures  5 s of junk 512 KiB window pictures, 200 a second, into the window bar's state;
//   icons     four sessions, each listing 600 apps under keys of its own and sending a junk 300 KiB icon for
//             every one and as many again under keys of no listed app, in replies of the host's 2,000,000
//             bytes, with the app list sheet showing the rows; the icon folder's files and bytes are printed.
//
// Not under ctest: its figures depend on the machine's load, which it prints.
//
//   bench-flood-road [listing|terminal|pictures|icons]...

#include "Client/Core/Notices.hpp"
#include "Client/Features/Apps/AppListSheet.hpp"
#include "Client/Features/Apps/RemoteApps.hpp"
#include "Client/Features/Files/FileListModel.hpp"
#include "Client/Features/Files/FileSendQueue.hpp"
#include "Client/Features/Terminal/TerminalView.hpp"
#include "Client/Features/WindowBar/WindowBarState.hpp"
#include "LoopProbe.hpp"
#include "Platform/Image/Image.hpp"
#include "QuorvaneKit/Base/Json.hpp"
#include "Shared/MainQueue.hpp"

#include <QApplication>
#include <QElapsedTimer>
#include <QListView>
#include <QTimer>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <thread>
#include <time.h>
#include <unistd.h>

using namespace quorvane;
using namespace quorvane::client;
using namespace quorvane::bench;

namespace {

void listing() {
    const double before = residentMB();
    FileListModel rows([](const std::string&) { return false; });
    QListView view;
    view.setModel(&rows);
    view.setUniformItemSizes(true);
    view.resize(520, 560);
    view.show();
    Probe probe;
    QElapsedTimer clock;
    clock.start();
    std::atomic<bool> arrived = false;
    // The next slice on the next turn, as the browser sheet fills its list.
    std::function<void()> more = [&] {
        if (rows.addSlice()) QTimer::singleShot(0, qApp, more);
    };
    std::thread host([&] {
        // What the host sends, as text, and read back as the files connection reads it.
        FileListing sent;
        sent.path = "/home/ada/Pictures";
        for (int n = 0; n < 50000; ++n) {
            FileEntry entry;
            entry.name = "IMG_" + std::to_string(20000 + n) + ".jpg";
            entry.path = sent.path + "/" + entry.name;
            entry.size = 3'000'000 + n;
            entry.modified = 1.7e9 + n;
            sent.entries.push_back(std::move(entry));
        }
        const auto text = json::writeText(sent.toJson());
        auto shown = FileSendQueue::bounded(FileListing::fromJson(json::parse(std::string_view(text))));
        QMetaObject::invokeMethod(qApp, [&, shown] {
            rows.show(shown, false, true);
            QTimer::singleShot(0, qApp, more);
            arrived = true;
        });
    });
    runUntil([&] { return arrived && rows.complete(); });
    host.join();
    // A look down the whole list, a page at a time.
    for (int row = 0; row < rows.rowCount(); row += 40) {
        view.scrollTo(rows.index(row));
        QApplication::processEvents();
    }
    report("listing", probe, before, double(clock.elapsed()) / 1000);
}

void terminal() {
    const double before = residentMB();
    TerminalView view;
    view.resize(view.cellSize().width() * 100, view.cellSize().height() * 40);
    view.show();
    std::mutex lock;
    std::condition_variable acknowledged;
    std::uint64_t taken = 0;
    view.onTaken = [&](std::uint64_t counted) {
        std::lock_guard guard(lock);
        taken += counted;
        acknowledged.notify_one();
    };
    Probe probe;
    QElapsedTimer clock;
    clock.start();
    std::atomic<bool> sentAll = false;
    std::uint64_t total = 0;
    std::thread host([&] {
        std::string pending;
        std::uint64_t sent = 0;
        const auto send = [&](std::string piece) {
            {
                std::unique_lock guard(lock);
                acknowledged.wait(guard, [&] { return sent - taken <= 0x40000; });
            }
            sent += piece.size();
            QMetaObject::invokeMethod(&view, [&view, piece = std::move(piece)] {
                view.feedLater(Bytes(piece.begin(), piece.end()), piece.size());
            });
        };
        for (int n = 1; n <= 3000000; ++n) {
            pending += std::to_string(n);
            pending += "\r\n";
            if (pending.size() >= 16384) send(std::exchange(pending, {}));
        }
        if (!pending.empty()) send(std::move(pending));
        total = sent;
        sentAll = true;
    });
    runUntil([&] {
        std::lock_guard guard(lock);
        return sentAll && taken == total;
    });
    host.join();
    report("terminal", probe, before, double(clock.elapsed()) / 1000);
}

void pictures() {
    const double before = residentMB();
    auto main = shared::makeMainQueue();
    auto decoding = platform::SerialQueue::make("quorvane.pictures");
    WindowBarState::Link link;
    link.offered = [] { return true; };
    auto bar = WindowBarState::make(
        {main, link, [](std::string_view line) { std::cout << line << "\n"; }, decoding});
    bar->setShown(true);
    bar->windowListReceived(
        WindowList{1, {WindowEntry{7, "XTerm", std::nullopt, 40, "shell", false, false, true}}});
    Probe probe;
    QElapsedTimer clock;
    clock.start();
    Bytes junk(512 * 1024);
    for (std::size_t i = 0; i < junk.size(); ++i)
        junk[i] = std::uint8_t(i * 2654435761u >> 13);
    junk[0] = 0xFF;
    junk[1] = 0xD8;
    std::atomic<bool> sentAll = false;
    std::thread host([&] {
        const auto start = std::chrono::steady_clock::now();
        for (int n = 0; n < 1000; ++n) {
            std::this_thread::sleep_until(start + std::chrono::milliseconds(5 * n));
            WindowThumb thumb{n % 2 ? 7u : std::uint32_t(100 + n), std::uint16_t(n % 3 ? 200 : 65535), 125,
                              junk};
            main->async([bar, thumb] { bar->windowThumbReceived(thumb); });
        }
        main->async([&] { sentAll = true; });
    });
    runUntil([&] { return bool(sentAll); });
    host.join();
    report("pictures", probe, before, double(clock.elapsed()) / 1000);
}

void icons() {
    const double before = residentMB();
    auto main = shared::makeMainQueue();
    auto disk = platform::SerialQueue::make("quorvane.icons");
    auto decoder = platform::SerialQueue::make("quorvane.app-icons");
    const auto folder =
        std::filesystem::temp_directory_path() / ("bench-flood-icons-" + std::to_string(::getpid()));
    Observers sessionChanged{main};
    int marks[4] = {};
    int session = 0;
    RemoteApps::Link link;
    link.offered = [] { return true; };
    link.hostName = [] { return std::optional<std::string>("Studio"); };
    link.ask = [](const AppListRequest&) {};
    link.open = [](const AppOpen&) {};
    link.hostLocked = [] { return false; };
    link.observe = [&](std::function<void()> f) { return sessionChanged.subscribe(std::move(f)); };
    link.session = [&]() -> const void* { return &marks[session]; };
    auto apps =
        RemoteApps::make({main, link, Notices::make(main), folder, [](std::string_view) {}, {}, disk});
    AppListSheet sheet(apps, decoder);
    sheet.show();
    Probe probe;
    QElapsedTimer clock;
    clock.start();
    // What the host sends, made on its own thread and handed to the main queue a reply at a time.
    std::atomic<int> waiting = 0;
    std::atomic<bool> sentAll = false;
    const auto post = [&](std::function<void()> work) {
        while (waiting.load() > 1)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ++waiting;
        main->async([&, work = std::move(work)] {
            work();
            --waiting;
        });
    };
    // The longest the main thread took over a list, and over a reply of icons (with what the sheet did then).
    qint64 listMs = 0, replyMs = 0;
    const auto take = [&](const std::vector<AppIcon>& reply) {
        QElapsedTimer took;
        took.start();
        apps->appListReceived(AppListReply{std::nullopt, reply, {}});
        QApplication::sendPostedEvents();
        replyMs = std::max(replyMs, took.elapsed());
    };
    std::thread host([&] {
        for (int s = 0; s < 4; ++s) {
            std::vector<InstalledApp> list;
            for (int i = 0; i < 600; ++i) {
                const auto id = std::to_string(s) + "-" + std::to_string(i);
                list.push_back(InstalledApp{id, "App " + id, "org.example.a" + id,
                                            "/usr/share/applications/a" + id + ".desktop",
                                            "key" + id + "@1"});
            }
            // A new session (its news reaches the model part on a later turn), then its list.
            post([&, s] {
                session = s;
                sessionChanged.notify();
            });
            post([] {});
            post([&, list] {
                QElapsedTimer took;
                took.start();
                apps->showAppList();
                apps->appListReceived(AppListReply{list, {}, {}});
                QApplication::sendPostedEvents();
                listMs = std::max(listMs, took.elapsed());
            });
            // Junk behind a whole header (its check right) that declares an icon's 128 pixels: it passes
            // every look but the decoder's.
            std::vector<AppIcon> reply;
            std::size_t bytes = 0;
            for (int i = 0; i < 1200; ++i) {
                Bytes png{0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n', 0,   0, 0, 13, 'I', 'H', 'D',
                          'R',  0,   0,   0,   128,  0,    0,    0,    128, 8, 6, 0,  0,   0};
                const auto check = platform::png::chunkCRC(ByteView(png).subspan(12));
                for (int shift = 24; shift >= 0; shift -= 8)
                    png.push_back(std::uint8_t(check >> shift));
                png.resize(300 * 1024);
                for (std::size_t b = 33; b < png.size(); ++b)
                    png[b] = std::uint8_t((b + std::size_t(s * 1200 + i)) * 2654435761u >> 13);
                if (bytes + png.size() > 2'000'000) {
                    post([&, reply = std::move(reply)] { take(reply); });
                    reply = {};
                    bytes = 0;
                }
                bytes += png.size();
                const auto id = std::to_string(s) + "-" + std::to_string(i % 600);
                reply.push_back({(i < 600 ? "key" : "new") + id + "@1", std::move(png)});
            }
            post([&, reply = std::move(reply)] {
                apps->appListReceived(AppListReply{std::nullopt, reply, {}});
            });
            while (waiting.load() > 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            disk->sync([] {});
            std::size_t files = 0;
            std::uintmax_t onDisk = 0;
            std::error_code error;
            for (const auto& file : std::filesystem::directory_iterator(folder, error)) {
                ++files;
                onDisk += file.file_size();
            }
            std::printf("icons     session %d: memory %5.0f MB; icon folder %zu files, %.1f MB\n", s + 1,
                        residentMB(), files, double(onDisk) / 1048576);
        }
        main->async([&] { sentAll = true; });
    });
    runUntil([&] { return bool(sentAll); });
    host.join();
    std::printf(
        "icons     held in memory %.1f MB; the main thread took %lld ms at most over a list of 600 apps, "
        "%lld ms over a reply of icons\n",
        double(apps->iconBytesHeld()) / 1048576, static_cast<long long>(listMs),
        static_cast<long long>(replyMs));
    report("icons", probe, before, double(clock.elapsed()) / 1000);
    std::filesystem::remove_all(folder);
}

} // namespace

int main(int argc, char** argv) {
    if (!std::getenv("QT_QPA_PLATFORM")) ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    QApplication app(argc, argv);
    std::vector<std::string> runs(argv + 1, argv + argc);
    if (runs.empty()) runs = {"listing", "terminal", "pictures", "icons"};
    std::printf("bench-flood-road: %u processors, load %.1f at the start\n",
                std::thread::hardware_concurrency(), loadAverage());
    for (const auto& run : runs) {
        if (run == "listing")
            listing();
        else if (run == "terminal")
            terminal();
        else if (run == "pictures")
            pictures();
        else if (run == "icons")
            icons();
        else {
            std::fprintf(stderr, "bench-flood-road: no run called %s (listing, terminal, pictures, icons)\n",
                         run.c_str());
            return 2;
        }
    }
    return 0;
}
