// The terminal screen as the person sees it: a real full-screen program's output drawn offscreen and kept as
// a PNG in the build folder, selection and copy, and the screen's notices following the link.
#include "Client/Features/Terminal/TerminalLink.hpp"
#include "Client/Features/Terminal/TerminalScreen.hpp"
#include "Client/Features/Terminal/TerminalView.hpp"
#include "ClientTests/Support/ClientTestSupport.hpp"
#include "Platform/Pty/PtyShell.hpp"
#include "QuorvaneKit/Net/NetworkTransports.hpp"
#include "Support/Inbox.hpp"

#include <gtest/gtest.h>

#include <QClipboard>
#include <QImage>
#include <QKeyEvent>
#include <QPushButton>

#include <condition_variable>
#include <filesystem>
#include <mutex>

namespace quorvane::client {
namespace {

// Runs a program in a real pseudo-terminal of the view's size and hands back all it wrote.
std::string runInPty(const std::string& script, int columns, int rows) {
    // The shell is started and torn down on this queue, while the calling thread only writes the
    // script and waits for the exit.
    auto queue = platform::SerialQueue::make("pty-shell");
    auto shell = platform::PtyShell::make(queue);
    // Guards `out` and `exited`, which the callbacks write while this thread waits. Both are
    // locals captured by reference, so the shell has to be let go before the function returns.
    std::mutex lock;
    std::condition_variable done;
    std::string out;
    bool exited = false;
    // Both callbacks are set before the start, so that neither early output nor a quick exit is
    // missed.
    shell->onOutput = [&](Bytes piece) {
        std::lock_guard guard(lock);
        out.append(piece.begin(), piece.end());
    };
    shell->onExit = [&](int) {
        std::lock_guard guard(lock);
        exited = true;
        done.notify_all();
    };
    queue->sync([&] {
        shell->start("/bin/sh", std::uint16_t(columns), std::uint16_t(rows),
                     {{"PATH", "/usr/bin:/bin"}, {"TERM", "xterm-256color"}, {"PS1", ""}});
    });
    // The script goes in as typed input, not as an argument, so it must end with its own `exit`.
    // Without one the shell would sit at its prompt and the wait below would run out its ten
    // seconds.
    shell->write(Bytes(script.begin(), script.end()));
    std::unique_lock guard(lock);
    // Waiting releases the lock, so output can still be appended, and the predicate covers a shell
    // that exited before the wait began. A timeout is only an EXPECT, so the clean-up below still
    // runs.
    EXPECT_TRUE(done.wait_for(guard, std::chrono::seconds(10), [&] { return exited; }));
    // Unlocked before the sync: a callback waiting for the lock on the queue would keep the sync
    // from ever getting its turn.
    guard.unlock();
    queue->sync([&] { shell.reset(); });
    queue->close();
    return out;
}

} // namespace

TEST(TerminalView, DrawsAFullScreenProgramAndKeepsAPicture) {
    clienttest::app();
    TerminalView view;
    // A whole number of cells each way, so the grid comes out at exactly 60 by 16. The text
    // columns and the pixel positions below are worked out from that size.
    view.resize(view.cellSize().width() * 60, view.cellSize().height() * 16);
    view.show();
    const int columns = view.emulator().columns();
    const int rows = view.emulator().rows();
    ASSERT_EQ(columns, 60);
    ASSERT_EQ(rows, 16);
    // Draws with cursor moves and colours in the alternate screen, and stays there until it is read.
    const std::string program =
        "stty -echo; printf '\\033[?1049h\\033[2J\\033[H\\033[44;97m%-60s\\033[0m' ' Quorvane terminal test';"
        "i=1; while [ $i -le 6 ]; do printf \"\\033[$((i+2));$((i*4))H\\033[1;3${i}mrow $i\\033[0m\"; "
        "i=$((i+1)); done;"
        "printf '\\033[11;8H\\033[7m reverse \\033[0m caf\\303\\251 \\347\\225\\214 \\033[4munder\\033[0m';"
        "printf '\\033[14;1H\\033[42;30m%s\\033[0m' \"$(stty size)\"; exit 0\n";
    const auto output = runInPty(program, columns, rows);
    view.feed(Bytes(output.begin(), output.end()));
    QCoreApplication::processEvents();

    const auto& term = view.emulator();
    // `%-60s` pads the title to the full width, yet the text read back ends at its last letter.
    EXPECT_EQ(term.text(0, 0, 0, 60), " Quorvane terminal test");
    EXPECT_EQ(term.text(2, 0, 2, 60), "   row 1");
    EXPECT_EQ(term.text(7, 0, 7, 60), "                       row 6");
    // Drawn from column 8, so seven blanks come first and the leading space of " reverse " makes
    // the eighth. The wide character is a single character in the text, though it takes two cells.
    EXPECT_EQ(term.text(10, 0, 10, 60), "        reverse  café 界 under");
    // `stty size` prints the rows before the columns.
    EXPECT_EQ(term.text(13, 0, 13, 60), "16 60") << "the program saw the view's size";
    // Cell 7 holds the space that opens " reverse ", so cell 8 is its first letter.
    EXPECT_TRUE(term.cell(10, 8).reverse);

    const QImage picture = view.viewport()->grab().toImage();
    const auto path = std::filesystem::current_path() / "terminal-full-screen.png";
    ASSERT_TRUE(picture.save(QString::fromStdString(path.string())));
    std::cout << "the terminal's picture: " << path << "\n";
    // The title bar is blue, the ground black, the "16 60" badge green.
    const QSize cell = view.cellSize();
    // The title's text is 23 characters long, so column 40 shows only the padding's background and
    // no glyph can colour the sample.
    const QColor title = picture.pixelColor(cell.width() * 40, cell.height() / 2);
    EXPECT_GT(title.blue(), 100);
    EXPECT_LT(title.red(), 80);
    const QColor ground = picture.pixelColor(cell.width() * 55, cell.height() * 5 + cell.height() / 2);
    EXPECT_LT(ground.red() + ground.green() + ground.blue(), 30);
    // Column 2 is the blank between "16" and "60", so the badge's background is sampled and not a
    // digit.
    const QColor badge = picture.pixelColor(cell.width() * 2, cell.height() * 13 + 1);
    EXPECT_GT(badge.green(), 100);
    EXPECT_LT(badge.red(), 80);
}

TEST(TerminalView, SelectionCopiesItsTextAndTypingGoesToTheProgram) {
    clienttest::app();
    TerminalView view;
    view.resize(view.cellSize().width() * 40, view.cellSize().height() * 5);
    view.show();
    std::optional<std::pair<int, int>> size;
    // Set after the first show, so what it records comes from the resize below, from 40 by 5 cells
    // to 50 by 8.
    view.onSize = [&](int c, int r) { size = std::pair(c, r); };
    view.resize(view.cellSize().width() * 50, view.cellSize().height() * 8);
    ASSERT_TRUE(size);
    EXPECT_EQ(*size, std::pair(50, 8));
    const std::string text = "first line\r\nsecond line\r\n";
    view.feed(Bytes(text.begin(), text.end()));
    view.select(0, 6, 1, 6);
    EXPECT_EQ(view.selectedText(), "line\nsecond");
    // Known text goes in first, so the check after the copy cannot pass on something left in the
    // clipboard.
    QApplication::clipboard()->setText("old");
    view.copySelection();
    EXPECT_EQ(QApplication::clipboard()->text(), "line\nsecond");

    Bytes typed;
    view.onInput = [&](const Bytes& bytes) { typed.insert(typed.end(), bytes.begin(), bytes.end()); };
    // Ctrl+C has to reach the program as byte 3, not be kept by the view as a copy command.
    QKeyEvent ctrlC(QEvent::KeyPress, Qt::Key_C, Qt::ControlModifier, "\x03");
    QApplication::sendEvent(&view, &ctrlC);
    QKeyEvent letter(QEvent::KeyPress, Qt::Key_A, Qt::NoModifier, "a");
    QApplication::sendEvent(&view, &letter);
    QKeyEvent up(QEvent::KeyPress, Qt::Key_Up, Qt::NoModifier);
    QApplication::sendEvent(&view, &up);
    // The literal is split because a hex escape takes in every hex digit that follows: written in
    // one piece, "\x03a" would be a single escape. The Up key arrives as ESC [ A.
    EXPECT_EQ(std::string(typed.begin(), typed.end()), "\x03"
                                                       "a\x1b[A");
    QApplication::clipboard()->setText("pasted");
    typed.clear();
    view.pasteClipboard();
    EXPECT_EQ(std::string(typed.begin(), typed.end()), "pasted");
}

TEST(TerminalScreen, TheNoticeFollowsTheLinkAndOutputBeforeTheScreenIsShownFirst) {
    clienttest::app();
    // Work posted here runs only when the test drains the queue, so the link's news reaches the
    // screen at a moment the test picks.
    auto main = platform::ManualQueue::make("main", platform::SystemClock::shared());
    auto queue = platform::SerialQueue::make("app.quorvane.client.terminal");
    std::vector<std::string> said;
    // No way to the host at all: the dial fails at once and, with no shell kept, the link ends.
    auto link = TerminalLink::make({main,
                                    queue,
                                    std::make_shared<NetworkConnector>(),
                                    [] { return false; },
                                    {},
                                    [&](std::string_view line) { said.emplace_back(line); }},
                                   "Studio", HostLine{{}, DeviceKey(), Bytes(32, 1), "Laptop"}, std::nullopt);
    int closed = 0;
    TerminalScreen screen(link, [&] { ++closed; });
    screen.resize(860, 560);
    screen.show();
    // The notice stands before `dial()` is called: the screen takes it from the link's state as it
    // is made, without waiting for a change.
    EXPECT_EQ(screen.noticeText(), "Connecting to Studio…");
    EXPECT_TRUE(screen.primaryButton()->isHidden());
    link->dial();
    // Each try drains `main` first, or the state change posted from the link's queue would never
    // be applied.
    ASSERT_TRUE(quorvane::testing::eventually([&] {
        main->drain();
        return link->state().kind == TerminalLink::State::Kind::ended;
    }));
    QCoreApplication::processEvents();
    EXPECT_NE(screen.noticeText().toStdString().find("Studio"), std::string::npos)
        << screen.noticeText().toStdString();
    EXPECT_EQ(screen.primaryButton()->text(), "Close");
    screen.primaryButton()->click();
    EXPECT_EQ(closed, 1);
    // Typing into an ended terminal sends nothing.
    link->type(Bytes{'l', 's'});
    // The bytes went straight to the link, past the screen, so it is the link itself that drops
    // them.
    EXPECT_EQ(link->bytesOut(), 0u);
    // An empty task on the serial queue: once it has run, whatever was queued before it has
    // finished, while the locals the link refers to still exist.
    queue->sync([] {});
}

} // namespace quorvane::client

namespace quorvane::client {
namespace {

TEST(TerminalView, AFloodOfOutputGoesInBySlicesAndIsToldTakenBlockByBlock) {
    clienttest::app();
    TerminalView view;
    view.resize(view.cellSize().width() * 40, view.cellSize().height() * 10);
    std::vector<std::function<void()>> turns;
    // Keeps each requested turn instead of running it, so the test can measure what a single turn
    // takes.
    view.later = [&](std::function<void()> then) { turns.push_back(std::move(then)); };
    std::vector<std::uint64_t> taken;
    view.onTaken = [&](std::uint64_t counted) { taken.push_back(counted); };

    // `seq 1 60000` in blocks of 16 KiB as a host sends them, and a note of the viewer's own (nothing
    // counted) between them.
    std::string output;
    // 288,894 digits and 120,000 line-end bytes make 408,894 in all: 24 full blocks of 16,384 and
    // a last one of 15,678.
    for (int n = 1; n <= 60000; ++n)
        output += std::to_string(n) + "\r\n";
    std::uint64_t counted = 0;
    std::size_t blocks = 0;
    for (std::size_t at = 0; at < output.size(); at += 16384, ++blocks) {
        const auto piece = output.substr(at, 16384);
        view.feedLater(Bytes(piece.begin(), piece.end()), piece.size());
        counted += piece.size();
        // The note adds two bytes to what is waiting but nothing to what is told taken, hence the
        // `+ 2` in the next check and its absence from `counted`.
        if (blocks == 3) view.feedLater(Bytes{'\r', '\n'}, 0);
    }
    EXPECT_EQ(view.waiting(), output.size() + 2);
    EXPECT_TRUE(taken.empty()) << "nothing is fed until its turn";
    ASSERT_EQ(turns.size(), 1u) << "one turn asked for at a time";

    std::size_t slices = 0;
    while (!turns.empty()) {
        const auto before = view.waiting();
        auto turn = std::move(turns.front());
        turns.erase(turns.begin());
        turn();
        ++slices;
        // One turn never takes more than a slice, however much is waiting, and it asks for at most
        // one further turn.
        EXPECT_LE(before - view.waiting(), TerminalView::sliceBytes);
        EXPECT_LE(turns.size(), 1u);
    }
    EXPECT_GE(slices, output.size() / TerminalView::sliceBytes);
    EXPECT_EQ(view.waiting(), 0u);
    std::uint64_t told = 0;
    for (const auto t : taken)
        told += t;
    // Compared as a sum, so the check does not depend on how the calls of `onTaken` divide it.
    EXPECT_EQ(told, counted) << "every host byte is told taken, and only once";
    const auto& term = view.emulator();
    // The output ends with a line break, which leaves the cursor on an empty line, so the last
    // number is on the line above it.
    EXPECT_EQ(term.text(term.cursorRow() - 1, 0, term.cursorRow() - 1, term.columns()), "60000");
    EXPECT_LE(term.scrollback(), platform::TermEmulator::scrollbackLimit);
}

} // namespace
} // namespace quorvane::client
