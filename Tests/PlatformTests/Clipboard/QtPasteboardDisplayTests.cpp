#include "Platform/Clipboard/QtPasteboard.hpp"
#include "Support/TestServers.hpp"

#include <QBuffer>
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QGuiApplication>
#include <QImage>
#include <QProcess>
#include <QTimer>
#include <gtest/gtest.h>

using namespace quorvane;
using namespace quorvane::testing;

namespace {

// The X clipboard of a private Xvfb, through a Qt application of this test process and xclip as the other X
// client.
class QtPasteboardDisplay : public ::testing::Test {
protected:
    void SetUp() override {
        if (QProcess::execute("xclip", {"-version"}) < 0) GTEST_SKIP() << "xclip is not installed";
        server = XServer::start(XServer::Kind::xvfb, 640, 480);
        if (!server) GTEST_SKIP() << "no X server is installed here";
        ::setenv("DISPLAY", server->display().c_str(), 1);
        ::setenv("QT_QPA_PLATFORM", "xcb", 1);
        static int argc = 1;
        static char name[] = "tests";
        static char* argv[] = {name, nullptr};
        app = std::make_unique<QGuiApplication>(argc, argv);
        board = platform::QtPasteboard::make();
        ASSERT_TRUE(board);
    }
    void TearDown() override {
        board.reset();
        app.reset();
        server.reset();
    }

    // Runs xclip while this process keeps serving its own selection; gives what xclip printed. The events
    // run between waits may be the ones that see xclip end, after which a wait answers false: the state is
    // what says it ended.
    QByteArray xclip(const QStringList& args, const QByteArray& input = {}) {
        QProcess p;
        p.start("xclip", args);
        if (!input.isNull()) {
            p.write(input);
            p.closeWriteChannel();
        }
        QDeadlineTimer deadline(10000);
        while (p.state() != QProcess::NotRunning && !deadline.hasExpired())
            if (!p.waitForFinished(10)) QCoreApplication::processEvents();
        EXPECT_EQ(p.state(), QProcess::NotRunning) << "xclip " << args.join(' ').toStdString() << " hangs";
        return p.readAllStandardOutput();
    }
    // Runs the application's events until `done` holds or five seconds pass; a ticking timer keeps the wait
    // bounded when no event comes.
    template <class Done> void runUntil(Done done) {
        QTimer tick;
        tick.start(10);
        QDeadlineTimer deadline(5000);
        while (!done() && !deadline.hasExpired())
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    }
    // Lets the application see another client's change.
    void awaitChange(std::int64_t from) {
        runUntil([&] { return board->changeCount() != from; });
    }
    // The owner's list of formats can lag behind the change notice: wait for `type`.
    std::vector<std::string> awaitType(const std::string& type) {
        std::vector<std::string> types;
        runUntil([&] {
            types = board->types();
            return std::find(types.begin(), types.end(), type) != types.end();
        });
        return types;
    }

    std::unique_ptr<XServer> server;
    std::unique_ptr<QGuiApplication> app;
    std::shared_ptr<platform::QtPasteboard> board;
};

Bytes bytesOf(const char* s) {
    return toBytes(s);
}

} // namespace

TEST_F(QtPasteboardDisplay, ReadsWhatAnotherClientCopied) {
    auto before = board->changeCount();
    xclip({"-selection", "clipboard", "-i"}, "copied elsewhere");
    awaitChange(before);
    EXPECT_GT(board->changeCount(), before);
    auto types = awaitType("public.utf8-plain-text");
    ASSERT_FALSE(types.empty());
    EXPECT_EQ(types.front(), "public.utf8-plain-text");
    EXPECT_EQ(board->data("public.utf8-plain-text"), bytesOf("copied elsewhere"));

    before = board->changeCount();
    xclip({"-selection", "clipboard", "-t", "text/html", "-i"}, "<b>bold</b>");
    awaitChange(before);
    types = awaitType("public.html");
    EXPECT_NE(std::find(types.begin(), types.end(), "public.html"), types.end());
    EXPECT_EQ(board->data("public.html"), bytesOf("<b>bold</b>"));

    QImage image(8, 4, QImage::Format_RGB32);
    image.fill(Qt::red);
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    before = board->changeCount();
    xclip({"-selection", "clipboard", "-t", "image/png", "-i"}, png);
    awaitChange(before);
    types = awaitType("public.png");
    EXPECT_NE(std::find(types.begin(), types.end(), "public.png"), types.end());
    EXPECT_EQ(board->data("public.png"), Bytes(png.begin(), png.end()));
}

TEST_F(QtPasteboardDisplay, WhatItWritesIsReadByAnotherClient) {
    ASSERT_TRUE(
        board->write({{"public.html", bytesOf("<i>x</i>")}, {"public.utf8-plain-text", bytesOf("x y")}}));
    EXPECT_EQ(xclip({"-selection", "clipboard", "-o"}), "x y");
    EXPECT_EQ(xclip({"-selection", "clipboard", "-o", "-t", "text/html"}), "<i>x</i>");

    ASSERT_TRUE(board->write({{"public.utf8-plain-text", bytesOf("code")}, {"org.quorvane.local-only", {}}}));
    EXPECT_EQ(xclip({"-selection", "clipboard", "-o", "-t", "x-kde-passwordManagerHint"}), "secret");
    const auto types = board->types();
    EXPECT_NE(std::find(types.begin(), types.end(), "org.quorvane.local-only"), types.end());
    EXPECT_NE(std::find(types.begin(), types.end(), "org.nspasteboard.ConcealedType"), types.end());
}
