// The terminal sheet as the person opens it from a live session (Session ▸ Terminal in the window main
// assembles), against an in-memory host end that speaks for the host: the size the sheet's terminal has in
// cells is what the host is told, at the opening, at every resize that changes it, and in the opening that
// takes the kept shell back after a dropped connection; and a host that sends past its window is read no
// further than the link's read-ahead.

#include "Client/Features/Terminal/TerminalLink.hpp"
#include "Client/Features/Terminal/TerminalScreen.hpp"
#include "Client/Features/Terminal/TerminalSheet.hpp"
#include "Client/Features/Terminal/TerminalView.hpp"
#include "Client/Features/Terminal/Terminals.hpp"
#include "ClientTests/App/LiveViewer.hpp"
#include "QuorvaneKit/Protocol/TerminalMessages.hpp"
#include "QuorvaneKit/Session/ControlChannel.hpp"
#include "QuorvaneKit/Terminal/TermFlow.hpp"

#include <QDialog>
#include <QMenu>
#include <QMenuBar>
#include <QPushButton>

#include <filesystem>
#include <fstream>
#include <iterator>

using namespace quorvane;
using namespace quorvane::client;
using namespace quorvane::client::testing;

// Named: the test files are compiled in batches, where file-local names would meet.
namespace terminalsheet {

void sheetPicture(QWidget* widget, const std::string& file) {
    const auto folder = std::filesystem::current_path() / "screens" / "terminal-sheet";
    std::filesystem::create_directories(folder);
    widget->grab().save(QString::fromStdString((folder / file).string()), "PNG");
}

struct TerminalSheetDisplay : ::testing::Test {
    QApplication& app = clienttest::app();
    LiveViewer viewer;
    QDialog* sheet = nullptr;
    TerminalView* view = nullptr;
    // The host end of the terminal's own connection.
    std::shared_ptr<ControlChannel> terminalEnd;

    // A live session with a host that offers a terminal; the person opens it from the Session menu.
    void openFromTheSession() {
        viewer.goLive(Capabilities::clipboard | Capabilities::hostActions | Capabilities::terminal);
        const auto sessionEnd = viewer.hostEnd->channel;
        QAction* open = menuBarItem(viewer.window->menuBar(), {"Session", "Terminal"});
        ASSERT_TRUE(open);
        ASSERT_TRUE(open->isEnabled());
        open->trigger();
        viewer.settle();
        sheet = viewer.assembly->terminalSheet().dialog();
        ASSERT_TRUE(sheet);
        ASSERT_TRUE(sheet->isVisible());
        EXPECT_EQ(sheet->windowTitle(), "Terminal on Studio");
        view = viewer.assembly->terminalSheet().screen()->view();
        terminalEnd = viewer.hostEnd->channel;
        ASSERT_NE(terminalEnd, sessionEnd) << "the terminal has a connection of its own";
    }
    std::pair<std::int64_t, std::int64_t> shown() const {
        return {view->emulator().columns(), view->emulator().rows()};
    }
    std::vector<std::pair<std::int64_t, std::int64_t>> sizesSent() const {
        std::vector<std::pair<std::int64_t, std::int64_t>> out;
        for (const auto& size : viewer.received<TermSize>())
            out.emplace_back(size.columns, size.rows);
        return out;
    }
    TerminalLink::State::Kind state() const { return viewer.model->terminals()->terminal()->state().kind; }
};

} // namespace terminalsheet

using namespace terminalsheet;

TEST_F(TerminalSheetDisplay, ResizingTheSheetTellsTheHostTheTerminalsNewSize) {
    openFromTheSession();
    ASSERT_TRUE(sheet);
    const auto opens = viewer.received<TermOpen>();
    ASSERT_EQ(opens.size(), 1u);
    EXPECT_EQ(std::pair(opens[0].columns, opens[0].rows), shown()) << "the shell starts at the sheet's size";
    EXPECT_GT(opens[0].columns, 80) << "the sheet's own size, not the fallback";
    EXPECT_EQ(opens[0].keep, true);
    EXPECT_FALSE(opens[0].resume);
    terminalEnd->send(TermKept{"KEPT0123456789abcdefgh", 3600, 0});
    terminalEnd->send(TermOutput{TermBytes{Bytes{'$', ' '}}});
    viewer.settle();
    ASSERT_EQ(state(), TerminalLink::State::Kind::open);
    EXPECT_TRUE(sizesSent().empty()) << "nothing changed since the opening";

    // Wider and taller, then smaller than it opened (down to the sheet's least size): each new size once.
    std::vector<std::pair<std::int64_t, std::int64_t>> expected;
    for (const QSize size : {QSize(1240, 780), QSize(780, 500)}) {
        const auto before = shown();
        sheet->resize(size);
        viewer.settle();
        ASSERT_EQ(sheet->size(), size);
        ASSERT_NE(shown(), before) << size.width() << "x" << size.height();
        expected.push_back(shown());
        EXPECT_EQ(sizesSent(), expected) << size.width() << "x" << size.height();
    }
    EXPECT_LT(expected.back().first, opens[0].columns);
    EXPECT_LT(expected.back().second, opens[0].rows);

    // A few pixels that make no whole cell more change nothing the shell sees.
    const QSize cell = view->cellSize();
    const int spareWidth = cell.width() - 1 - view->viewport()->width() % cell.width();
    const int spareHeight = cell.height() - 1 - view->viewport()->height() % cell.height();
    ASSERT_TRUE(spareWidth > 0 || spareHeight > 0);
    sheet->resize(sheet->size() + QSize(spareWidth, spareHeight));
    viewer.settle();
    EXPECT_EQ(shown(), expected.back());
    EXPECT_EQ(sizesSent(), expected);
    terminalsheet::sheetPicture(sheet, "resized.png");
}

// The sheet changed size while the connection was down: the opening that asks for the kept shell again
// carries the size it has now.
TEST_F(TerminalSheetDisplay, ASizeChangedWhileReconnectingReachesTheHostWithTheResume) {
    openFromTheSession();
    ASSERT_TRUE(sheet);
    terminalEnd->send(TermKept{"KEPT0123456789abcdefgh", 3600, 0});
    const std::string hello = "hello\r\n$ ";
    terminalEnd->send(TermOutput{TermBytes{Bytes(hello.begin(), hello.end())}});
    viewer.settle();
    ASSERT_EQ(state(), TerminalLink::State::Kind::open);

    // The host can no longer be reached, and the connection drops.
    viewer.hostEnd->peer = quorvane::testing::HostEnd::Peer::silent;
    terminalEnd->close("cut");
    viewer.settle();
    ASSERT_EQ(state(), TerminalLink::State::Kind::reconnecting);
    EXPECT_EQ(viewer.assembly->terminalSheet().screen()->noticeText(), "Reconnecting…");
    sheet->resize(1240, 780);
    viewer.settle();
    const auto now = shown();
    EXPECT_TRUE(sizesSent().empty()) << "no connection to tell it on";
    terminalsheet::sheetPicture(sheet, "reconnecting.png");

    // The host answers again: the link's next try gets through and asks for the same shell at the new size.
    viewer.hostEnd->peer = quorvane::testing::HostEnd::Peer::answers;
    for (int i = 0; i < 30 && viewer.received<TermOpen>().size() < 2; ++i)
        viewer.wait(1);
    const auto opens = viewer.received<TermOpen>();
    ASSERT_EQ(opens.size(), 2u);
    EXPECT_EQ(opens[1].resume, "KEPT0123456789abcdefgh");
    EXPECT_EQ(opens[1].from, hello.size());
    EXPECT_EQ(std::pair(opens[1].columns, opens[1].rows), now);
    EXPECT_NE(std::pair(opens[1].columns, opens[1].rows), std::pair(opens[0].columns, opens[0].rows));
    EXPECT_TRUE(sizesSent().empty()) << "the opening carried it";
    viewer.hostEnd->channel->send(TermKept{"KEPT0123456789abcdefgh", 3600, hello.size()});
    viewer.settle();
    EXPECT_EQ(state(), TerminalLink::State::Kind::open);
    EXPECT_TRUE(viewer.assembly->terminalSheet().screen()->noticeText().isEmpty());
}

// The header says what Done does. Where the host keeps the shell, Leave Running closes the sheet without a
// hang-up, and the next terminal asks for that shell again; Done hangs it up.
TEST_F(TerminalSheetDisplay, DoneSaysItHangsUpAndLeaveRunningKeepsTheShellForTheNextTerminal) {
    openFromTheSession();
    ASSERT_TRUE(sheet);
    auto* screen = viewer.assembly->terminalSheet().screen();
    terminalEnd->send(TermOutput{TermBytes{Bytes{'$', ' '}}});
    viewer.settle();
    EXPECT_EQ(screen->doneNote(), "Done hangs up the shell.") << "a shell the host does not keep";
    EXPECT_FALSE(screen->leaveButton()->isVisible());

    terminalEnd->send(TermKept{"KEPT0123456789abcdefgh", 3600, 0});
    viewer.settle();
    // The keeping time in the words the terminal's other notes use for it.
    EXPECT_EQ(screen->doneNote(), "Done hangs up the shell; Leave Running keeps it on Studio for 1 hour.");
    ASSERT_TRUE(screen->leaveButton()->isVisible());
    terminalsheet::sheetPicture(sheet, "done-and-leave-running.png");

    const auto firstEnd = terminalEnd;
    screen->leaveButton()->click();
    viewer.settle();
    EXPECT_FALSE(viewer.assembly->terminalSheet().dialog()) << "the sheet closed";
    EXPECT_TRUE(viewer.received<TermClose>().empty()) << "no hang-up";

    QAction* open = menuBarItem(viewer.window->menuBar(), {"Session", "Terminal"});
    ASSERT_TRUE(open && open->isEnabled());
    open->trigger();
    viewer.settle();
    ASSERT_NE(viewer.hostEnd->channel, firstEnd) << "a new connection";
    const auto opens = viewer.received<TermOpen>();
    ASSERT_EQ(opens.size(), 2u);
    EXPECT_EQ(opens[1].resume, std::optional<std::string>("KEPT0123456789abcdefgh"));

    viewer.hostEnd->channel->send(TermKept{"KEPT0123456789abcdefgh", 3600, 0});
    viewer.settle();
    screen = viewer.assembly->terminalSheet().screen();
    ASSERT_TRUE(screen);
    auto* done = screen->findChild<QPushButton*>("terminal-done");
    ASSERT_TRUE(done);
    done->click();
    viewer.settle();
    EXPECT_EQ(viewer.received<TermClose>().size(), 1u) << "Done hangs the shell up";
}

// A shell's output that once crashed the viewer (a wide character, the cursor sent to the right edge, then
// "repeat the last character"), as the host sends it and again as the host replays it from its ring when the
// viewer comes back to the kept shell: drawn, the repeated character wrapped to the next line.
TEST_F(TerminalSheetDisplay, OutputThatOnceCrashedTheViewerIsDrawnAndDrawnAgainWhenTheShellIsResumed) {
    openFromTheSession();
    ASSERT_TRUE(sheet);
    const std::string crash = "\xe7\x95\x8c\x1b[999C\x1b[b";
    const std::string wide = "\xe7\x95\x8c";
    terminalEnd->send(TermKept{"KEPT0123456789abcdefgh", 3600, 0});
    terminalEnd->send(TermOutput{TermBytes{Bytes(crash.begin(), crash.end())}});
    viewer.settle();
    ASSERT_EQ(state(), TerminalLink::State::Kind::open);
    const auto& term = view->emulator();
    EXPECT_EQ(term.text(0, 0, 0, term.columns()), wide);
    EXPECT_EQ(term.text(1, 0, 1, term.columns()), wide);

    // The connection drops; the viewer asks for the shell again and the host replays its whole ring.
    viewer.hostEnd->peer = quorvane::testing::HostEnd::Peer::silent;
    terminalEnd->close("cut");
    viewer.settle();
    viewer.hostEnd->peer = quorvane::testing::HostEnd::Peer::answers;
    for (int i = 0; i < 30 && viewer.received<TermOpen>().size() < 2; ++i)
        viewer.wait(1);
    ASSERT_EQ(viewer.received<TermOpen>().size(), 2u);
    const std::string replayed = crash + "\r\n$ ";
    viewer.hostEnd->channel->send(TermKept{"KEPT0123456789abcdefgh", 3600, 0});
    viewer.hostEnd->channel->send(TermOutput{TermBytes{Bytes(replayed.begin(), replayed.end())}});
    viewer.settle();
    EXPECT_EQ(state(), TerminalLink::State::Kind::open);
    std::string shown;
    for (int row = 0; row < term.rows(); ++row)
        shown += term.text(row, 0, row, term.columns()) + "\n";
    EXPECT_NE(shown.find(wide + "\n" + wide), std::string::npos) << shown;
    EXPECT_NE(shown.find("$"), std::string::npos) << shown;
    terminalsheet::sheetPicture(sheet, "crash-output-replayed.png");

    // The 244 bytes that crashed the viewer inside libvterm, as a hostile host sends them: drawn, with the
    // cursor on the grid, and the terminal stays open.
    std::ifstream file(std::string(QUORVANE_TESTDATA) + "/terminal/crashes-libvterm-244-bytes.bin",
                       std::ios::binary);
    const std::string crashed{std::istreambuf_iterator<char>(file), {}};
    ASSERT_EQ(crashed.size(), 244u);
    viewer.hostEnd->channel->send(TermOutput{TermBytes{Bytes(crashed.begin(), crashed.end())}});
    viewer.settle();
    EXPECT_EQ(state(), TerminalLink::State::Kind::open);
    EXPECT_GE(term.cursorColumn(), 0);
    EXPECT_LT(term.cursorColumn(), term.columns());
    EXPECT_GE(term.cursorRow(), 0);
    EXPECT_LT(term.cursorRow(), term.rows());
}

// A host that ignores the acknowledgements and sends far past its window (8 MiB at once, where 256 KiB may
// be unacknowledged): the viewer reads the connection no further than the link's read-ahead past what the
// terminal has taken, plus the one read under way, so the rest waits at the host instead of on the window's
// queue; as the terminal takes what it has, the connection is read on, and all of it arrives, in order.
TEST_F(TerminalSheetDisplay, AHostThatIgnoresTheAcknowledgementsIsReadNoFurtherThanTheWindow) {
    openFromTheSession();
    ASSERT_TRUE(sheet);
    auto link = viewer.model->terminals()->terminal();
    ASSERT_TRUE(link);
    // The terminal's slices run when the test says: a screen that has fallen behind.
    std::vector<std::function<void()>> slices;
    view->later = [&](std::function<void()> next) { slices.push_back(std::move(next)); };

    std::string flood;
    int last = 0;
    while (flood.size() < (8u << 20))
        flood += std::to_string(++last) + "\r\n";
    for (std::size_t at = 0; at < flood.size(); at += TermFlow::piece) {
        const auto piece = std::string_view(flood).substr(at, TermFlow::piece);
        terminalEnd->send(TermOutput{TermBytes{Bytes(piece.begin(), piece.end())}});
    }
    const std::uint64_t bound = TerminalLink::readAhead + ControlChannel::readSize + TermFlow::piece;
    viewer.settle();
    ASSERT_EQ(state(), TerminalLink::State::Kind::open);
    EXPECT_GT(link->bytesIn(), TerminalLink::readAhead) << "read up to the read-ahead";
    EXPECT_LE(link->untaken(), bound);
    EXPECT_LE(view->waiting(), bound);
    // More turns change nothing while the terminal takes nothing.
    const auto held = link->bytesIn();
    viewer.wait(1);
    EXPECT_EQ(link->bytesIn(), held) << "the connection is not read while the screen is behind";

    // The terminal takes what it has, a few slices at a time; the connection is read on, never further.
    int rounds = 0;
    std::uint64_t mostUntaken = 0;
    // Each round either reads on or leaves slices to take, so the flood ends; the bound is only a backstop,
    // and high: a round reads whatever the link's thread had read by then, less on a slow build or a busy
    // machine.
    while (link->bytesIn() < flood.size() && rounds++ < 1'000'000) {
        const auto before = link->bytesIn();
        for (int n = 0; n < 4 && !slices.empty(); ++n) {
            auto next = std::move(slices.front());
            slices.erase(slices.begin());
            next();
        }
        viewer.settle();
        mostUntaken = std::max(mostUntaken, link->untaken());
        ASSERT_LE(link->untaken(), bound) << "after " << before << " bytes";
        ASSERT_TRUE(link->bytesIn() > before || !slices.empty()) << "stuck at " << before << " bytes";
    }
    ASSERT_EQ(link->bytesIn(), flood.size());
    while (!slices.empty()) {
        auto next = std::move(slices.front());
        slices.erase(slices.begin());
        next();
    }
    viewer.settle();
    EXPECT_EQ(view->waiting(), 0u);
    EXPECT_EQ(link->untaken(), 0u);
    EXPECT_GT(mostUntaken, TerminalLink::readAhead / 2) << "the screen was kept busy";
    // The last line on the screen is the last number sent.
    const auto& term = view->emulator();
    std::string shown;
    for (int row = 0; row < term.rows(); ++row)
        shown += term.text(row, 0, row, term.columns()) + "\n";
    EXPECT_NE(shown.find(std::to_string(last) + "\n"), std::string::npos) << shown;
    // The acknowledgements said what the terminal took, and only that.
    const auto acks = viewer.received<TermAck>();
    ASSERT_FALSE(acks.empty());
    for (std::size_t i = 1; i < acks.size(); ++i)
        EXPECT_LT(acks[i - 1].taken, acks[i].taken);
    EXPECT_LE(acks.back().taken, flood.size());
    EXPECT_GT(acks.back().taken + TermFlow::ackEvery, flood.size());
}
