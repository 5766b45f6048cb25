// The viewer's window under the biggest answers a host may send, each through the viewer's own units on the
// program's real main queue (Qt's event loop, offscreen) while a probe timer measures how late the loop
// answers (goal: never later than 100 ms) and the process's memory is read (goal: under 300 MB):
//
//   listing   a folder listing of 50,000 entries (its JSON read and cut on another thread, as the file
//             worker does), shown in the remote file browser's list;
//   terminal  the output of `seq 1 3000000` in 16 KiB pieces, sent as a host does, no more than its
//             window (256 KiB) unacknowledged, into the terminal view;
//   pictures  5 s of junk 512 KiB window pictures, 200 a second, into the window bar's state.
//
// Not under ctest: its figures depend on the machine's load, which it prints.
//
//   bench-flood-road [listing|terminal|pictures]...

#include "Client/Files/FileListModel.hpp"
#include "Client/Model/FileSendQueue.hpp"
#include "Client/Model/WindowBarState.hpp"
#include "Client/Terminal/TerminalView.hpp"
#include "LoopProbe.hpp"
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
#include <fstream>
#include <iostream>
#include <mutex>
#include <thread>
#include <time.h>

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

} // namespace

int main(int argc, char** argv) {
    if (!std::getenv("QT_QPA_PLATFORM")) ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    QApplication app(argc, argv);
    std::vector<std::string> runs(argv + 1, argv + argc);
    if (runs.empty()) runs = {"listing", "terminal", "pictures"};
    std::printf("bench-flood-road: %u processors, load %.1f at the start\n",
                std::thread::hardware_concurrency(), loadAverage());
    for (const auto& run : runs) {
        if (run == "listing")
            listing();
        else if (run == "terminal")
            terminal();
        else if (run == "pictures")
            pictures();
        else {
            std::fprintf(stderr, "bench-flood-road: no run called %s (listing, terminal, pictures)\n",
                         run.c_str());
            return 2;
        }
    }
    return 0;
}
