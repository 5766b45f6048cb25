// The host's windows over a real model, the real paired-device and permission stores, and stand-ins for the
// server and the system; offscreen, each window is also kept as a picture under the build folder.

#include "../App/AppFakes.hpp"
#include "Host/Apps/DockProvider.hpp"
#include "Host/Windows/HostWindows.hpp"
#include "Host/Windows/WindowRules.hpp"
#include "Platform/Audio/Speakers.hpp"
#include "Platform/Paths.hpp"
#include "Shared/Install/InstallServices.hpp"
#include "Support/FakePasteboard.hpp"
#include "Support/Screens.hpp"
#include "Support/TempFolder.hpp"
#include "Support/TestServers.hpp"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QElapsedTimer>
#include <QFormLayout>
#include <QFrame>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPointer>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QStandardItemModel>
#include <QTabWidget>
#include <QToolButton>

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>

namespace quorvane::host::windows {
namespace {

using testing::FakeServer;
using testing::FakeSystem;

// Returns the one QApplication of the test process, built on the first call and shared by the
// tests after it, since Qt allows a single instance and wants it before any widget. It is never
// deleted, so it outlives every fixture.
QApplication& app() {
    static QApplication* instance = [] {
        // The platform plugin is picked while QApplication is constructed, so the variable has to
        // be set before that. A value already in the environment wins, which lets the same tests
        // run on a real display.
        if (!std::getenv("QT_QPA_PLATFORM")) ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
        // QApplication keeps a reference to argc and the argv pointers for its whole life, so
        // these are static rather than locals of the lambda.
        static int argc = 1;
        static char name[] = "HostTests";
        static char* argv[] = {name, nullptr};
        return new QApplication(argc, argv);
    }();
    return *instance;
}

std::filesystem::path screens() {
    return quorvane::testing::screenFolder("host-windows");
}

// Looks through all descendants by object name and gives null when there is none. Hidden widgets
// are found too, so a result proves the widget exists, not that it shows. Tests that expect null
// rely on pump() having deleted the widgets a redraw dropped.
template <typename T = QWidget> T* find(QWidget* root, const char* name) {
    return root->findChild<T*>(QString(name));
}

// Finds a push button by its exact text, skipping ones that are not visible. A button counts as
// invisible while its window is hidden, so the window must be shown first; otherwise the null
// returned here makes click() fail.
QPushButton* buttonTitled(QWidget* root, const QString& title) {
    for (auto* b : root->findChildren<QPushButton*>())
        if (b->text() == title && b->isVisible()) return b;
    return nullptr;
}

// A test sets the members it wants to differ, calls start(), then changes the model through
// status() or the widgets through click() and key(). Each of those ends in pump(), so the effects
// are there on return. What the fakes and callbacks were asked to do is read back from `calls`.
// Members are initialised in the order declared, and several use the ones above them.
class HostWindowsTest : public ::testing::Test {
protected:
    // Declared first because the settings files below are placed in it; as members are destroyed
    // in reverse order, the folder also goes last.
    quorvane::testing::TempHome home;
    // One journal for the fake system, the fake server and the callbacks of start(), so their
    // order relative to each other can be checked. start() empties it at its end, leaving what the
    // test itself caused.
    std::vector<std::string> calls;
    // The lines the model logs, kept so that a test can also prove what was not logged.
    std::vector<std::string> lines;
    std::shared_ptr<FakeSystem> system = std::make_shared<FakeSystem>(calls);
    std::shared_ptr<FakeServer> server = std::make_shared<FakeServer>(calls);
    // Manual queues run nothing until drained, and their timers move only through advance(). Work
    // posted by a click therefore waits for pump(), and a five-minute expiry takes no real time.
    std::shared_ptr<platform::ManualQueue> main = platform::ManualQueue::make("main");
    std::shared_ptr<platform::ManualQueue> background = platform::ManualQueue::make("background");
    // Backs the host's preferences; tests read it directly to see that a choice was stored and not
    // just held by the model.
    std::shared_ptr<platform::Defaults> standard =
        std::make_shared<platform::Defaults>(home.path() / "standard.json");
    // Holds the paired devices, their permissions and the mark that the guide is done. It outlives
    // a reset of the windows and model, so a second start() in the same test meets what the first
    // one left.
    std::shared_ptr<platform::Defaults> store =
        std::make_shared<platform::Defaults>(home.path() / "store.json");
    // Stands for the Dock's own settings, apart from the host's: the hot corners and the kept apps
    // are written here.
    std::shared_ptr<platform::Defaults> corners =
        std::make_shared<platform::Defaults>(home.path() / "dock.json");
    std::shared_ptr<HostPreferences> preferences = std::make_shared<HostPreferences>(standard);
    // Must come before the paired devices, whose constructor takes this store's hooks.
    std::shared_ptr<DevicePermissionStore> permissions =
        std::make_shared<DevicePermissionStore>(store, preferences, nullptr);
    std::shared_ptr<PairedDevices> devices =
        std::make_shared<PairedDevices>(store, "host", permissions->hooks());
    std::shared_ptr<quorvane::testing::FakePasteboard> pasteboard =
        std::make_shared<quorvane::testing::FakePasteboard>();
    // Null until start(). The windows are handed the model as a shared pointer, so letting go of a
    // model for good means resetting both.
    std::shared_ptr<HostModel> model;
    std::shared_ptr<HostWindows> windows;
    // What the next probe of the machine reports. The probe callback reads it at call time, so a
    // change made here shows once the guide probes again.
    MachineFacts facts;
    // Counts the probes, to show when the guide looks at the machine and when it does not.
    int probes = 0;
    // Read once, in start(), so it has to be set before that call; the same holds for `install`.
    std::string desktopNote;
    std::vector<platform::DesktopApp> apps;
    std::shared_ptr<shared::InstallOffer> install;

    void SetUp() override { app(); }
    // The windows go while the model, the queues and the fakes are still alive. The pump then runs
    // work already queued and Qt's deferred deletes, whose callbacks may still reach into this
    // fixture.
    void TearDown() override {
        windows.reset();
        pump();
    }

    // Builds the model and windows over the fakes and starts them. It may be called again after
    // windows.reset() to meet changed fakes as a fresh start would. The assertion in here ends
    // this function, not the calling test.
    void start(std::vector<std::string> switches = {}) {
        HostModel::Environment env;
        // The parsed options are dereferenced unchecked, so pass only switches that parse.
        env.options = *HostOptions::parse(switches).options;
        env.main = main;
        env.system = system;
        env.server = server;
        env.store = store;
        env.preferences = preferences;
        env.corners = corners;
        env.pasteboard = pasteboard;
        // Loading, renaming and removing go to the real store, so a test can check a click by
        // reading `devices` back.
        env.loadPaired = [this] { return devices->load(); };
        env.renamePaired = [this](const std::string& id, const std::string& to) { devices->rename(id, to); };
        env.removePaired = [this](const std::string& id) { devices->remove(id); };
        env.log = [this](const std::string& line) { lines.push_back(line); };
        env.install = install;
        model = HostModel::make(std::move(env));
        HostWindows::Environment w;
        w.model = model;
        w.permissions = permissions;
        w.main = main;
        w.background = background;
        w.quit = [this] { calls.push_back("quit"); };
        w.probe = [this] {
            ++probes;
            return facts;
        };
        w.desktopNote = desktopNote;
        w.debugControls = [] { return true; };
        w.shortcuts = [] { return std::vector<std::string>{"lights"}; };
        w.apps = [this] { return apps; };
        w.openFolder = [this](const std::filesystem::path& folder) {
            calls.push_back("open " + folder.string());
        };
        // The windows are made before the model starts, so they are there for what the start
        // itself brings up: the guide tests expect the guide on screen as soon as start() returns.
        windows = HostWindows::make(std::move(w));
        ASSERT_FALSE(model->start());
        pump();
        // What starting caused is dropped, so later tests for exact equality of `calls` see
        // nothing but their own actions.
        calls.clear();
    }
    // Runs both queues and Qt until work handed between them has settled. A click may post to the
    // background queue, whose answer is posted to the main one, which then redraws widgets: one
    // round would leave that half done. Five rounds bound the wait even when something keeps
    // posting.
    void pump() {
        for (int i = 0; i < 5; ++i) {
            main->drain();
            background->drain();
            QApplication::processEvents();
            // Widgets a redraw replaced go now, as they would when the event loop runs.
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        }
    }
    // Adds a device to the real store and lets the windows catch up. The key is the seed repeated
    // 32 times, so devices in one test need different seeds to have different keys.
    PairedDevice pairDevice(std::uint8_t seed, const std::string& name, KindText kind = std::nullopt) {
        PairedDevice d;
        d.key = Bytes(32, seed);
        d.name = name;
        d.kind = std::move(kind);
        d.added = std::chrono::system_clock::now();
        devices->add(d);
        HostStatus s = model->status();
        // The device went straight into the store, past the model. The raised version is the one
        // thing that sets this status apart from the last, and so the sign that the list has to be
        // read again.
        ++s.listVersion;
        model->statusChanged(s);
        pump();
        return d;
    }
    // Edits a copy of the model's present status and hands it back, so fields set by earlier calls
    // stay as they were. A test that wants the client gone, for example, has to reset that field
    // itself.
    void status(const std::function<void(HostStatus&)>& change) {
        HostStatus s = model->status();
        change(s);
        model->statusChanged(s);
        pump();
    }
    // Fails on a missing or disabled button, because QAbstractButton::click() on a disabled one
    // does nothing and the test would go on with no hint why. The pump may delete the button when
    // its row is redrawn, so look widgets up again after a click instead of keeping the pointer.
    void click(QAbstractButton* b) {
        ASSERT_NE(b, nullptr);
        ASSERT_TRUE(b->isEnabled());
        b->click();
        pump();
    }
    // The window as drawn now, and as a dark desktop draws it (its palette, as a dark Plasma desktop gives
    // every window), beside it as NAME-dark.png.
    void picture(QWidget* w, const std::string& name) {
        // These are expectations rather than assertions: a failed picture must not return early,
        // or the dark palette set below would stay.
        EXPECT_TRUE(renderToPng(w, (screens() / (name + ".png")).string())) << name;
        const QPalette light = QApplication::palette();
        // The palette belongs to the whole application, so it is put back at the end; otherwise
        // later pictures in this process would come out dark. Events are processed after each
        // change so that the widgets take it up.
        QApplication::setPalette(darkPalette());
        QApplication::processEvents();
        EXPECT_TRUE(renderToPng(w, (screens() / (name + "-dark.png")).string())) << name;
        QApplication::setPalette(light);
        QApplication::processEvents();
    }
    static QPalette darkPalette() {
        QPalette p;
        const QColor window(32, 35, 38), view(27, 30, 32), button(41, 44, 48), text(252, 252, 252);
        p.setColor(QPalette::Window, window);
        p.setColor(QPalette::WindowText, text);
        p.setColor(QPalette::Base, view);
        p.setColor(QPalette::AlternateBase, window);
        p.setColor(QPalette::Text, text);
        p.setColor(QPalette::Button, button);
        p.setColor(QPalette::ButtonText, text);
        p.setColor(QPalette::Highlight, QColor(61, 174, 233));
        p.setColor(QPalette::HighlightedText, Qt::white);
        p.setColor(QPalette::ToolTipBase, button);
        p.setColor(QPalette::ToolTipText, text);
        p.setColor(QPalette::PlaceholderText, QColor(161, 169, 177));
        p.setColor(QPalette::Light, QColor(64, 68, 73));
        p.setColor(QPalette::Mid, QColor(48, 52, 56));
        p.setColor(QPalette::Dark, QColor(20, 22, 24));
        // Comes after the calls above because setColor() without a group sets the active, inactive
        // and disabled groups alike and would overwrite these greyed colours.
        for (const auto role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText})
            p.setColor(QPalette::Disabled, role, QColor(110, 114, 118));
        return p;
    }
    // Sends a key press, with no release, straight to the widget, so it needs no keyboard focus.
    // sendEvent() returns after delivery, which is why the event can live on the stack; a posted
    // event would have to be on the heap.
    void key(QWidget* w, int k, Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
        QKeyEvent press(QEvent::KeyPress, k, modifiers);
        QApplication::sendEvent(w, &press);
        pump();
    }
};

// Walks the panel from nobody connected, through a live session, to quitting. Status changes are
// fed in as the server would report them, and the visible labels are read back as one text.
TEST_F(HostWindowsTest, TheMenuShowsStatusSessionAndDevicesAndDisconnectReachesTheServer) {
    start();
    auto* menu = windows->menu();
    // The offscreen desktop has no tray, and the menu does not open by itself: a later start opens it.
    EXPECT_FALSE(windows->menuInTray());
    EXPECT_FALSE(menu->isVisible());
    windows->showPanel();
    EXPECT_TRUE(menu->isVisible());
    status([](HostStatus& s) {
        s.listening = true;
        s.onLocalNetwork = true;
        s.announced = true;
    });
    EXPECT_NE(menu->findChildren<QLabel*>().size(), 0);
    // Gathers the visible labels afresh on each call, since a redraw may have replaced them.
    // Hidden labels are left out, so a text found here is one the user can see.
    const auto texts = [&] {
        QStringList all;
        for (auto* l : menu->findChildren<QLabel*>())
            if (l->isVisible()) all << l->text();
        return all.join("\n").toStdString();
    };
    EXPECT_NE(texts().find("Nobody connected · Local network; Tailscale not connected"), std::string::npos);
    EXPECT_NE(texts().find("None yet. Only paired devices can connect."), std::string::npos);
    picture(menu, "menu-empty");

    const auto laptop = pairDevice(7, "Ada's laptop");
    // The client ID has to be the paired device's own, so that its row in the list can be matched
    // to the session and say it is connected.
    status([&](HostStatus& s) {
        s.client = "Ada's laptop";
        s.clientID = laptop.id();
        s.path = "local network";
        s.stream = "HEVC 1920×1080";
        // Shown as 59, not 60: the frame rate is cut to a whole number, while the 12.34 below is
        // shown with one decimal as 12.3.
        s.fps = 59.9;
        s.mbps = 12.34;
    });
    EXPECT_EQ(texts().find("Nobody connected"), std::string::npos);
    EXPECT_NE(texts().find("Streaming: HEVC 1920×1080, 59 fps, 12.3 Mbps"), std::string::npos);
    EXPECT_NE(texts().find("Connected now"), std::string::npos);
    picture(menu, "menu-session");
    click(find<QPushButton>(menu, "disconnect"));
    // Equality, not a search: the journal was emptied by start(), so this also proves that the
    // click caused nothing else.
    EXPECT_EQ(calls, std::vector<std::string>{"disconnect"});

    // Quit while a device is connected asks first; Return and Escape (keys a device may type) keep the host
    // running, and only the question's Quit ends it.
    click(buttonTitled(menu, "Quit"));
    EXPECT_FALSE(menu->isVisible());
    // Each turn starts with the question open, tries one key and then asks again. The loop thus
    // ends with a fresh question on screen, which the picture and the real Quit below use.
    for (const int k : {int(Qt::Key_Return), int(Qt::Key_Escape)}) {
        ASSERT_NE(windows->quitQuestion(), nullptr);
        EXPECT_TRUE(windows->quitQuestion()->isVisible());
        key(windows->quitQuestion(), k);
        EXPECT_EQ(std::count(calls.begin(), calls.end(), "quit"), 0);
        // Closing may hide the question or delete it; either counts as gone.
        EXPECT_FALSE(windows->quitQuestion() && windows->quitQuestion()->isVisible());
        windows->showPanel();
        click(buttonTitled(menu, "Quit"));
    }
    picture(windows->quitQuestion(), "quit-question");
    click(find<QPushButton>(windows->quitQuestion(), "quit"));
    EXPECT_EQ(calls.back(), "quit");
    // With nobody connected Quit quits at once.
    calls.clear();
    // Only the client's name is taken away. The stream and the client ID stay from before, so this
    // also shows that the name decides whether Quit asks.
    status([](HostStatus& s) { s.client.reset(); });
    windows->showPanel();
    click(buttonTitled(menu, "Quit"));
    EXPECT_EQ(calls, std::vector<std::string>{"quit"});
    windows->showPanel();
    click(buttonTitled(menu, "Settings…"));
    EXPECT_TRUE(windows->settings()->isVisible());
    EXPECT_EQ(windows->settings()->tabs()->currentIndex(), 0);
}

// Every enabled control of the menu while a device is connected, a terminal is open and a warning shows,
// and every enabled item of a device row's menu: each one does what it says. A control missing from the table
// fails the test, so a new button cannot be enabled and inert.
TEST_F(HostWindowsTest, EveryEnabledControlOfTheMenuInALiveSessionDoesWhatItSays) {
    // Set before start(), so the warning about the missing permission is part of the panel from
    // its first drawing.
    system->trusted = false;
    start();
    auto* menu = windows->menu();
    const auto laptop = pairDevice(7, "Ada's laptop");
    // The full live status in one place, since reset() puts it back before each control is tried.
    const auto live = [&] {
        status([&](HostStatus& s) {
            s.listening = true;
            s.client = "Ada's laptop";
            s.clientID = laptop.id();
            s.path = "local network";
            s.stream = "HEVC 1920×1080";
            s.terminals = {"Ada's laptop"};
            s.terminalsKeptUntil = {std::nullopt};
        });
    };
    // Exactly one call: a button that acts twice fails just as one that does nothing.
    const auto said = [&](const char* call) { return std::count(calls.begin(), calls.end(), call) == 1; };
    auto& prompt = windows->passwordPrompt();
    const auto asksPassword = [&] { return prompt.window()->isVisible(); };
    // Maps a button's title to a check that its effect is there. The lambdas capture by reference,
    // so they look at the state after the click rather than at the state when the table was built.
    const std::map<QString, std::function<bool()>> buttons{
        {"Disconnect", [&] { return said("disconnect"); }},
        {"End", [&] { return said("end terminals"); }},
        {"Pair a Device…", [&] { return server->codeRequests.size() == 1; }},
        {"Settings…", [&] { return windows->settings()->isVisible(); }},
        {"Set-up Guide…", [&] { return windows->guide()->isVisible(); }},
        {"Open Set-up Guide…", [&] { return windows->guide()->isVisible(); }},
        // A device is connected: Quit asks first.
        {"Quit", [&] { return windows->quitQuestion() && windows->quitQuestion()->isVisible(); }},
    };
    // Items of the row's menu with a check of their own. An item not listed here has to be a
    // checkable permission that asks for the password; "Watch only" is listed because it is held
    // to the password alone.
    const std::map<QString, std::function<bool()>> rowItems{
        {"Rename…", [&] { return find<QLineEdit>(menu, "name") != nullptr; }},
        {"Remove…", [&] { return find<QPushButton>(menu, "remove") != nullptr; }},
        {"Watch only", asksPassword},
    };
    // Undoes whatever the previous control opened. A settings window, guide or prompt left on
    // screen would make the next check pass without its click having done anything. The panel is
    // shown last, because a click such as Quit hides it.
    const auto reset = [&] {
        calls.clear();
        server->codeRequests.clear();
        for (QWidget* w : std::initializer_list<QWidget*>{windows->settings(), windows->guide()})
            w->hide();
        if (prompt.window()->isVisible()) key(prompt.window(), Qt::Key_Escape);
        if (windows->quitQuestion()) windows->quitQuestion()->close();
        // Drops a rename field or a remove question the last item left open in the device list.
        menu->devices()->reset();
        live();
        windows->showPanel();
        pump();
    };

    reset();
    // Titles are collected, not pointers: each reset() redraws the panel, and the buttons found
    // now may be gone by the time their turn comes.
    QStringList shown;
    for (auto* b : menu->findChildren<QPushButton*>())
        if (b->isVisible() && b->isEnabled()) shown << b->text();
    // Keeps the loop below from passing because it had nearly nothing to try.
    EXPECT_GE(shown.size(), 6) << shown.join(", ").toStdString();
    for (const auto& title : shown) {
        SCOPED_TRACE(title.toStdString());
        const auto effect = buttons.find(title);
        ASSERT_NE(effect, buttons.end()) << "an enabled control without a known effect";
        reset();
        click(buttonTitled(menu, title));
        EXPECT_TRUE(effect->second());
    }

    reset();
    auto* more = find<QToolButton>(menu, "permissions");
    ASSERT_NE(more, nullptr);
    QStringList items;
    for (auto* action : more->menu()->actions())
        if (action->isEnabled() && !action->isSeparator() && !action->text().isEmpty())
            items << action->text();
    EXPECT_GE(items.size(), 4) << items.join(", ").toStdString();
    for (const auto& title : items) {
        SCOPED_TRACE(title.toStdString());
        reset();
        // Looked up again because reset() may have rebuilt the row and, with it, the button and
        // its menu.
        more = find<QToolButton>(menu, "permissions");
        QAction* item = nullptr;
        for (auto* action : more->menu()->actions())
            if (action->text() == title) item = action;
        ASSERT_NE(item, nullptr);
        item->trigger();
        pump();
        // Each permission is changed only through the password.
        const auto effect = rowItems.find(title);
        // The conditional binds last: a listed item is judged by its own check, and the part after
        // the colon, checkable and asking for the password, applies to the others as a whole.
        EXPECT_TRUE(effect != rowItems.end() ? effect->second() : item->isCheckable() && asksPassword());
    }
    reset();
}

// Covers the two lines of the panel that come and go with the host's state, terminals and a kept
// display: each must be absent, appear, act once and vanish.
TEST_F(HostWindowsTest, TheMenuEndsTerminalsAndGivesBackAKeptDisplay) {
    start();
    auto* menu = windows->menu();
    EXPECT_EQ(find<QPushButton>(menu, "end-terminals"), nullptr) << "no terminals, no line";
    // The two lists run in parallel, one deadline for each terminal, so they are filled and
    // cleared together. An empty deadline is a terminal with its device still attached.
    status([](HostStatus& s) {
        s.terminals = {"Ada's laptop"};
        s.terminalsKeptUntil = {std::nullopt};
    });
    auto* end = find<QPushButton>(menu, "end-terminals");
    ASSERT_NE(end, nullptr);
    // The button's text is just "End", which says little to a screen reader away from its line;
    // the accessible name says what ends.
    EXPECT_EQ(end->accessibleName(), "End Terminals");
    picture(menu, "menu-terminals");
    click(end);
    EXPECT_EQ(calls, std::vector<std::string>{"end terminals"});
    status([](HostStatus& s) {
        s.terminals.clear();
        s.terminalsKeptUntil.clear();
    });
    EXPECT_EQ(find<QPushButton>(menu, "end-terminals"), nullptr) << "the line goes with the last terminal";

    // A display kept for a device that left: given back at once from the menu.
    calls.clear();
    // A callback the model puts into the system at start; checked first, since calling an empty
    // std::function throws.
    ASSERT_TRUE(system->holding);
    // The second argument tells which display is held: false for this computer's own, true for a
    // second one. The button's wording follows it, while both end in the same call to the system.
    for (const bool second : {false, true}) {
        system->holding(true, second);
        pump();
        auto* restore = find<QPushButton>(menu, "restore-display");
        ASSERT_NE(restore, nullptr);
        EXPECT_EQ(restore->text().toStdString(),
                  second ? "Remove the Second Display Now" : "Restore This Computer's Display Now");
        if (!second) picture(menu, "menu-keeping");
        click(restore);
        EXPECT_EQ(calls.back(), "release displays");
    }
    system->holding(false, false);
    pump();
    EXPECT_EQ(find<QPushButton>(menu, "restore-display"), nullptr);
    // The count is taken before the request, so the comparison catches any call it makes, not just
    // a release.
    const auto released = calls.size();
    model->restoreDisplaysNow();
    pump();
    EXPECT_EQ(calls.size(), released) << "nothing kept, nothing released";
}

// Takes the code through each way it can end: cancelled, closed with Ctrl+W, closed with Escape
// and expired. The server's count of withdrawals shows that the model took it back, beyond the
// window having gone.
TEST_F(HostWindowsTest, ThePairingWindowShowsTheCodeCopiesItAndWithdrawsItHoweverItCloses) {
    start();
    auto* pairing = windows->pairingWindow();
    // Asks for a code through the panel and then answers in the server's place, with a code good
    // for five minutes. A failed check in here leaves only the lambda.
    const auto offer = [&] {
        click(find<QPushButton>(windows->menu(), "pair"));
        ASSERT_EQ(server->codeRequests.size(), 1u);
        PairingCode code;
        code.hostKey = Bytes(32, 1);
        code.secret = Bytes(32, 2);
        code.port = 47800;
        code.hostName = "desk";
        // The answer is moved out and the list emptied before it is called, so that the next offer
        // finds exactly one request again.
        auto done = std::move(server->codeRequests.front());
        server->codeRequests.clear();
        done(code, std::chrono::system_clock::now() + std::chrono::minutes(5));
        pump();
    };
    offer();
    ASSERT_TRUE(pairing->isVisible());
    EXPECT_EQ(find<QPushButton>(windows->menu(), "pair")->text(), "Pairing…");
    ASSERT_NE(find<QLabel>(pairing, "qr"), nullptr);
    EXPECT_EQ(find<QLabel>(pairing, "qr")->pixmap().width(), HostModel::codeImageSide + 16);
    // A moment has already passed since the five minutes were set, so the countdown reads 4:59 or
    // a little less. Comparing no further than the minute keeps a slow machine from failing this.
    EXPECT_TRUE(find<QLabel>(pairing, "countdown")->text().startsWith("Good for 4:"));
    // The label's text carries zero-width spaces (U+200B), places where the long code may wrap.
    // They are removed before comparing; the copied text below has to equal the model's code
    // without them.
    EXPECT_TRUE(find<QLabel>(pairing, "code")->text().remove(QChar(0x200B)).startsWith("quorvane-pair:"));
    picture(pairing, "pairing-window");

    // While wrong codes are held off, the window says so under the code, and stops saying it after.
    EXPECT_EQ(find<QLabel>(pairing, "guessing"), nullptr);
    status([](HostStatus& s) { s.guessesHeldOff = true; });
    ASSERT_NE(find<QLabel>(pairing, "guessing"), nullptr);
    EXPECT_EQ(find<QLabel>(pairing, "guessing")->text().toStdString(), PairingWindow::guessesHeldOffNote);
    picture(pairing, "pairing-window-guessing");
    status([](HostStatus& s) { s.guessesHeldOff = false; });
    EXPECT_EQ(find<QLabel>(pairing, "guessing"), nullptr);

    click(find<QPushButton>(pairing, "copy"));
    ASSERT_FALSE(pasteboard->items.empty());
    EXPECT_EQ(std::string(pasteboard->items[0].second.begin(), pasteboard->items[0].second.end()),
              *model->pairingCode());
    EXPECT_EQ(find<QPushButton>(pairing, "copy")->text(), "Copied");
    // The button's wording is timed on the manual queue, so stepping the queue by that time is
    // enough to bring the old title back.
    main->advance(platform::seconds(HostModel::copiedSeconds));
    pump();
    EXPECT_EQ(find<QPushButton>(pairing, "copy")->text(), "Copy Code");

    // Cancel withdraws once and closes.
    click(find<QPushButton>(pairing, "cancel"));
    EXPECT_EQ(server->cancels, 1);
    EXPECT_FALSE(pairing->isVisible());
    EXPECT_FALSE(model->pairingCode());

    // Ctrl+W closes it and withdraws the code; a new code comes without a restart.
    offer();
    ASSERT_TRUE(pairing->isVisible());
    key(pairing, Qt::Key_W, Qt::ControlModifier);
    EXPECT_FALSE(pairing->isVisible());
    EXPECT_EQ(server->cancels, 2);
    EXPECT_FALSE(model->pairingCode());

    // Escape leaves it open while a pair request waits, and closes it otherwise.
    offer();
    // With a pair request waiting, Escape must not take the code away from under it; the same key
    // is tried again once the request is gone.
    status([](HostStatus& s) { s.pairRequest = PairRequest{1, "Phone", "123 456", false, std::nullopt, 1}; });
    key(pairing, Qt::Key_Escape);
    EXPECT_TRUE(pairing->isVisible());
    status([](HostStatus& s) { s.pairRequest.reset(); });
    key(pairing, Qt::Key_Escape);
    EXPECT_FALSE(pairing->isVisible());

    // An expired code leaves its note and the pair button makes a new one.
    offer();
    // One second past the five minutes offered, on the queue's clock, so the expiry timer is due
    // without any waiting.
    main->advance(std::chrono::minutes(5) + std::chrono::seconds(1));
    pump();
    EXPECT_FALSE(pairing->isVisible());
    EXPECT_EQ(model->pairingNote(), "The code expired. Make a new one to pair.");
    EXPECT_EQ(find<QPushButton>(windows->menu(), "pair")->text(), "Pair a Device…");
}

// Sends four requests through the same panel and answers three of them. The panel follows the
// status: it appears with a request, and goes when the request is answered or withdrawn.
TEST_F(HostWindowsTest, ARequestIsAllowedOrRefusedFromItsPanel) {
    start();
    auto* panel = windows->requestPanel().window();
    status([](HostStatus& s) {
        s.pairRequest = PairRequest{4, "Ada's phone", "123 456", false, std::nullopt, 1};
    });
    ASSERT_TRUE(panel->isVisible());
    EXPECT_EQ(find<QLabel>(panel, "number")->text(), "123 456");
    // The digits are spaced out, so a screen reader says "1 2 3 4 5 6" one by one instead of two
    // numbers in the hundreds.
    EXPECT_EQ(find<QLabel>(panel, "number")->accessibleName(), "1 2 3 4 5 6");
    picture(panel, "request-nearby");
    click(find<QPushButton>(panel, "allow"));
    EXPECT_EQ(server->answers, (std::vector<std::pair<int, bool>>{{4, true}}));
    EXPECT_FALSE(panel->isVisible());

    // The same request back with a note (the Allow did not count), then Escape refuses it.
    status([](HostStatus& s) {
        // The ID is still 4 and has been answered once, so the note and the last field, now 2
        // instead of 1, are all that tell this from the request the panel just closed.
        s.pairRequest = PairRequest{4, "Ada's phone", "123 456", false, "Unlock this computer first.", 2};
    });
    ASSERT_TRUE(panel->isVisible());
    picture(panel, "request-note");
    key(panel, Qt::Key_Escape);
    EXPECT_EQ(server->answers.back(), std::make_pair(4, false));
    EXPECT_FALSE(panel->isVisible());

    // A cable request shows no number; Return allows; a request withdrawn at the server closes the panel.
    status([](HostStatus& s) { s.pairRequest = PairRequest{5, "Desk", "", true, std::nullopt, 1}; });
    EXPECT_EQ(find<QLabel>(panel, "number"), nullptr);
    picture(panel, "request-cable");
    key(panel, Qt::Key_Return);
    EXPECT_EQ(server->answers.back(), std::make_pair(5, true));
    // A request with another number, withdrawn without an answer: the count at the end stays at
    // three, so closing the panel this way sends no refusal to the server.
    status([](HostStatus& s) { s.pairRequest = PairRequest{6, "Other", "654 321", false, std::nullopt, 1}; });
    ASSERT_TRUE(panel->isVisible());
    status([](HostStatus& s) { s.pairRequest.reset(); });
    EXPECT_FALSE(panel->isVisible());
    EXPECT_EQ(server->answers.size(), 3u);
}

// On a computer without a battery "While plugged in" is "Always", shown so, and its choice is off with why;
// where Tailscale is not installed there is no choice of networks to offer.
TEST_F(HostWindowsTest, WithoutABatteryOrTailscaleTheGeneralTabOffersOnlyWhatActs) {
    start();
    status([](HostStatus& s) { s.tailscaleInstalled = false; });
    windows->openSettings(SettingsTab::general);
    pump();
    auto* settings = windows->settings();
    auto* awake = find<QComboBox>(settings, "stayAwake");
    ASSERT_NE(awake, nullptr);
    // The stored choice stays "plugged"; just the wording in the picker differs. The preference is
    // not rewritten for lack of a battery.
    EXPECT_EQ(model->stayAwake(), "plugged");
    EXPECT_EQ(awake->currentText(), "Always");
    // The picker's entries are items of a standard item model, which is where a single choice can
    // be switched off. findText() finds a disabled entry as well.
    auto* items = qobject_cast<QStandardItemModel*>(awake->model());
    ASSERT_NE(items, nullptr);
    const auto* plugged = items->item(awake->findText("While plugged in"));
    EXPECT_FALSE(plugged->isEnabled());
    EXPECT_EQ(plugged->toolTip(), "This computer has no battery: it is always plugged in.");
    // The picker is left out altogether rather than disabled, so there is nothing to find.
    EXPECT_EQ(find<QComboBox>(settings, "localNetwork"), nullptr);
    picture(settings, "settings-general-no-battery-no-tailscale");

    // The window is still open, so this also shows that its rows follow the status without being
    // opened again.
    status([](HostStatus& s) { s.tailscaleInstalled = true; });
    EXPECT_NE(find<QComboBox>(settings, "localNetwork"), nullptr);
}

// Every setting of the model from its control in the settings window, and what the model then holds.
TEST_F(HostWindowsTest, EverySettingIsReachedFromItsControl) {
    // Gives the Dock picker two apps, each with a real entry file in the test's home. The IDs have
    // the ".desktop" ending here, while the model's list below has them without it.
    for (const auto& [id, name] : {std::pair{"org.example.Editor", "Text Editor"}, {"calc", "Calculator"}}) {
        platform::DesktopApp app;
        app.id = std::string(id) + ".desktop";
        app.name = name;
        app.entry = home.path() / (std::string(id) + ".desktop");
        // The temporary stream closes at the end of this statement, so the file is complete before
        // anything reads it.
        std::ofstream(app.entry) << "[Desktop Entry]\nType=Application\nName=" << name << "\nExec=true\n";
        apps.push_back(app);
    }
    start();
    windows->openSettings(SettingsTab::session);
    pump();
    auto* settings = windows->settings();
    ASSERT_TRUE(settings->isVisible());
    EXPECT_EQ(settings->tabs()->currentIndex(), 2);
    // Picks an entry as a user would. setCurrentIndex() alone does not emit activated(), which Qt
    // keeps for a choice made by the user, so the signal is emitted by hand. findText() gives -1
    // for a missing label, which the check turns into a failure naming it.
    const auto choose = [&](const char* name, const QString& label) {
        auto* box = find<QComboBox>(settings, name);
        ASSERT_NE(box, nullptr) << name;
        const int index = box->findText(label);
        ASSERT_GE(index, 0) << name << " " << label.toStdString();
        box->setCurrentIndex(index);
        box->activated(index);
        pump();
    };
    const auto flip = [&](const char* name) {
        auto* box = find<QCheckBox>(settings, name);
        ASSERT_NE(box, nullptr) << name;
        box->click();
        pump();
    };
    choose("stayAwake", "Always");
    EXPECT_EQ(model->stayAwake(), "always");
    choose("localNetwork", "Tailscale only");
    EXPECT_FALSE(model->localNetwork());
    flip("startAtLogin");
    EXPECT_TRUE(std::count(calls.begin(), calls.end(), "login on"));
    // This picker is tried before the one for sharing the display as it is, because that choice
    // removes it from the page.
    choose("followClient", "Keep its first size");
    EXPECT_FALSE(model->followClient());
    choose("matchClient", "Share this computer's display as it is");
    EXPECT_FALSE(model->matchClient());
    // The view-change picker goes with "Size".
    EXPECT_EQ(find<QComboBox>(settings, "followClient"), nullptr);
    choose("graceSeconds", "Keep it until I restore it");
    EXPECT_EQ(model->graceSeconds(), 31536000);
    choose("blackout", "Black while someone is connected");
    EXPECT_TRUE(model->blackout());
    choose("silenceSpeakers", "Keep playing");
    EXPECT_FALSE(model->silenceSpeakers());
    // Each box is clicked once, so the value expected after it also records the default:
    // connecting notifies unless turned off, and locking at the end is off until turned on.
    flip("notifyOnConnect");
    EXPECT_FALSE(model->notifyOnConnect());
    choose("shortcutOnConnect", "lights");
    EXPECT_EQ(model->shortcutOnConnect(), "lights");
    choose("shortcutOnLeave", "lights");
    EXPECT_EQ(model->shortcutOnLeave(), "lights");
    flip("lockOnEnd");
    EXPECT_TRUE(model->lockOnEnd());
    flip("remoteUnlock");
    EXPECT_FALSE(model->remoteUnlock());
    flip("holdBackSecrets");
    EXPECT_TRUE(model->holdBackSecrets());
    flip("shareClipboard");
    EXPECT_FALSE(model->shareClipboard());
    // A corner's action goes where each session reads it at the next dwell; "Nothing" takes it away.
    choose("hotCorner-tl", "Lock the screen");
    EXPECT_EQ(model->hotCorner(HotCorners::Corner::topLeft), 13);
    // The key carries the same two letters as the control's name, "tl" for top left. The raw file
    // is read besides the model, since the corner takes effect through what is stored there.
    EXPECT_EQ(corners->integer("wvous-tl-corner"), 13);
    choose("hotCorner-br", "Show the desktop");
    EXPECT_EQ(corners->integer("wvous-br-corner"), 4);
    choose("hotCorner-br", "Nothing");
    // The key has to be gone, not set to some neutral number.
    EXPECT_FALSE(corners->contains("wvous-br-corner"));
    // An app kept in the Dock is stored as the Dock reads it, with its entry; Remove takes it away again.
    choose("keepInDock", "Text Editor");
    choose("keepInDock", "Calculator");
    EXPECT_EQ(model->keptInDock(), (std::vector<std::string>{"org.example.Editor", "calc"}));
    EXPECT_EQ(DockProvider::keptFrom(corners->value(DockProvider::keptKey)),
              (std::vector<DockProvider::Kept>{{"org.example.Editor", apps[0].entry.string()},
                                               {"calc", apps[1].entry.string()}}));
    EXPECT_EQ(find<QComboBox>(settings, "keepInDock")->count(), 1);
    click(find<QPushButton>(settings, "dockRemove-org.example.Editor"));
    EXPECT_EQ(model->keptInDock(), std::vector<std::string>{"calc"});
    choose("terminalKeep", "Off");
    EXPECT_EQ(model->terminalKeep(), TermKeepChoice::off);
    choose("encoderChoice", "Low-latency");
    EXPECT_EQ(model->encoderChoice(), "low-latency");
    // The model keeps the choice as text and the server gets it as an enum value; both are
    // checked, so a choice that is stored but not passed on fails.
    EXPECT_EQ(server->encoder, EncoderChoice::lowLatency);
    choose("dropPercent", "5%");
    EXPECT_EQ(server->drop, 5);
    // Stored where the next start reads them.
    EXPECT_EQ(standard->string("stayAwake"), "always");
    EXPECT_EQ(standard->boolean("lockOnEnd"), true);
    // Settings that act at once must have told the server or the system, not merely been stored.
    for (const auto& calledFor : {"reach changed", "blackout on", "speakers changed", "terminals hung up"})
        EXPECT_TRUE(std::count(calls.begin(), calls.end(), calledFor)) << calledFor;

    // Visits all four pages after the changes above, takes a picture of each and measures its
    // pickers.
    for (int tab = 0; tab < 4; ++tab) {
        settings->tabs()->setCurrentIndex(tab);
        pump();
        picture(settings, "settings-" + settings->tabs()->tabText(tab).toLower().toStdString());
        // Every picker lies wholly inside what its page's scroll area shows (none runs on under the bar), and
        // inside its form's margins, in the column of the others (none sticks out past their right edge).
        auto* page = settings->tabs()->currentWidget();
        // The page is itself the scroll area.
        auto scrolls = page->findChildren<QScrollArea*>();
        // findChildren() does not include the object it is called on, so a page that is itself a
        // scroll area has to be added by hand.
        if (auto* own = qobject_cast<QScrollArea*>(page)) scrolls.prepend(own);
        ASSERT_FALSE(scrolls.isEmpty()) << settings->tabs()->tabText(tab).toStdString();
        int pickers = 0;
        for (auto* scroll : scrolls)
            for (auto* box : scroll->widget()->findChildren<QComboBox*>()) {
                // Visibility relative to the scroll area: a picker scrolled out of sight is still
                // measured, one hidden by its row is not.
                if (!box->isVisibleTo(scroll)) continue;
                ++pickers;
                const std::string where = box->objectName().toStdString() + " on the " +
                                          settings->tabs()->tabText(tab).toStdString();
                // The picker's right edge in the viewport's coordinates. The x of its width is one
                // past its last pixel, so it may equal the viewport's width but not exceed it.
                const auto right = box->mapTo(scroll->viewport(), QPoint(box->width(), 0)).x();
                EXPECT_LE(right, scroll->viewport()->width()) << where;
                // A widget's geometry is in its parent's coordinates, as is the contents rectangle
                // of the parent's layout, so the two right edges compare directly.
                if (const auto* form = box->parentWidget()->layout())
                    EXPECT_LE(box->geometry().right(), form->contentsRect().right()) << where;
                // Fitting must not have been reached by squeezing the picker below the least size
                // it can be drawn at.
                EXPECT_GE(box->width(), box->minimumSizeHint().width()) << where;
            }
        // The General and Session pages have pickers; the check above saw them.
        if (tab == 0 || tab == 2) EXPECT_GT(pickers, 0) << settings->tabs()->tabText(tab).toStdString();
    }
    // Ctrl+W closes; opening again asks for the tab named.
    key(settings, Qt::Key_W, Qt::ControlModifier);
    EXPECT_FALSE(settings->isVisible());
    windows->openSettings(SettingsTab::general);
    // The loop above left the last page in front, so index 0 shows that opening switches to the
    // page asked for.
    EXPECT_EQ(settings->tabs()->currentIndex(), 0);
    key(settings, Qt::Key_Escape);
    EXPECT_FALSE(settings->isVisible());
}

// The lid row: absent without a battery; a picker that carries out the mode where it can be carried out, and
// shows the mode still in force when it could not; disabled, with the reason beside it, where it cannot.
TEST_F(HostWindowsTest, TheLidPickerActsOnALaptopAndSaysWhyWhereItCannot) {
    // Looked up on each use: reopening makes a new window, and a choice may redraw the row.
    const auto lidBox = [&] { return find<QComboBox>(windows->settings(), "lidMode"); };
    // Starts the host over, so that what was changed in the fake system is met at start. The old
    // windows go first, and the pump deletes what they left.
    const auto open = [&] {
        windows.reset();
        pump();
        start();
        windows->openSettings(SettingsTab::general);
        pump();
    };
    open();
    // The fake system is no laptop unless told so.
    EXPECT_EQ(lidBox(), nullptr);

    system->laptop = true;
    open();
    auto* box = lidBox();
    ASSERT_NE(box, nullptr);
    EXPECT_TRUE(box->isEnabled());
    EXPECT_EQ(box->currentText(), "Stay reachable while plugged in");
    EXPECT_EQ(find<QLabel>(windows->settings(), "lidModeNote"), nullptr);
    const auto choose = [&](const QString& label) {
        const int index = lidBox()->findText(label);
        ASSERT_GE(index, 0);
        lidBox()->setCurrentIndex(index);
        lidBox()->activated(index);
        pump();
    };
    choose("Stay reachable always");
    EXPECT_EQ(model->lidMode(), "always");
    EXPECT_TRUE(std::count(calls.begin(), calls.end(), "lid always"));
    picture(windows->settings(), "settings-general-lid");
    // From here the system refuses to change the lid's mode. The model must keep "always", and the
    // picker must go back to it rather than show the choice that failed.
    system->lidWrites = false;
    choose("Sleep as usual");
    EXPECT_EQ(model->lidMode(), "always");
    EXPECT_EQ(lidBox()->currentText(), "Stay reachable always");

    // What the host says where it has no session manager to hold the lid switch.
    system->lidUnavailable = LidHelper::make(nullptr, nullptr)->unavailable();
    // The reason comes from the real helper, made without the two services it needs, so the note
    // is compared with the host's own words and not with a copy in this test.
    ASSERT_TRUE(system->lidUnavailable);
    open();
    ASSERT_NE(lidBox(), nullptr);
    EXPECT_FALSE(lidBox()->isEnabled());
    auto* note = find<QLabel>(windows->settings(), "lidModeNote");
    ASSERT_NE(note, nullptr);
    EXPECT_EQ(note->text().toStdString(), *system->lidUnavailable);
    picture(windows->settings(), "settings-general-lid-unavailable");
}

// Renames one device six times in the settings window, then removes it while it is connected.
TEST_F(HostWindowsTest, RenamingTidiesBadNamesAndRemovingTheConnectedDeviceTellsTheServer) {
    start();
    const auto phone = pairDevice(9, "Ada's phone");
    windows->openSettings(SettingsTab::devices);
    pump();
    auto* list = windows->settings()->devices();
    struct Case {
        std::string typed;
        // Empty when no name of the user's own is kept and the device's given name applies.
        std::optional<std::string> stored;
    };
    // Each case runs on the outcome of the one before, so an empty result also shows that an
    // earlier name was taken away. A name of 1000 letters is cut to 60. The control characters
    // 0x01, 0x1b and the newline are dropped, and the printable "[31m" between them stays. Blank
    // names, and the device's own name typed again, store nothing.
    for (const auto& c : std::vector<Case>{
             {"Work phone", "Work phone"},
             {"", std::nullopt},
             {std::string(1000, 'n'), std::string(60, 'n')},
             {"Bad\x01\x1b[31mname\n", "Bad[31mname"},
             {"   ", std::nullopt},
             {"Ada's phone", std::nullopt},
         }) {
        list->startRenaming(phone.id());
        pump();
        auto* field = find<QLineEdit>(list, "name");
        ASSERT_NE(field, nullptr);
        field->setText(QString::fromStdString(c.typed));
        // setText() does not emit textEdited(), which Qt keeps for typing, so both signals of a
        // user's entry are emitted by hand.
        field->textEdited(field->text());
        field->returnPressed();
        pump();
        ASSERT_EQ(devices->load().size(), 1u);
        EXPECT_EQ(devices->load()[0].localName, c.stored) << c.typed.size();
        // Return closes the field whether or not the name was accepted.
        EXPECT_EQ(find<QLineEdit>(list, "name"), nullptr);
    }
    status([&](HostStatus& s) {
        s.client = "Ada's phone";
        s.clientID = phone.id();
    });
    picture(windows->settings(), "settings-devices-connected");
    // Asks first; the device goes when the "remove" button of that question is clicked.
    list->askRemove(phone.id());
    pump();
    picture(windows->settings(), "settings-devices-remove");
    click(find<QPushButton>(list, "remove"));
    EXPECT_TRUE(devices->load().empty());
    // The removed device is the connected one, so the server has to hear of it to act on the
    // session.
    EXPECT_EQ(calls.back(), "pairings changed");
}

// Pairs six devices with known, unknown and absent kinds and reads the word in each row.
TEST_F(HostWindowsTest, EachDeviceRowNamesItsKindAndClaimsNoMacItWasNotTold) {
    start();
    struct Case {
        std::uint8_t seed;
        std::string name;
        KindText kind;
        QString word;
    };
    // A kind the host does not know, "handheld", reads "Device". Without any kind the name may
    // still tell, as with the iPad; a name that says nothing, like "Old laptop", gives "Device"
    // and not a guess at a Mac.
    const std::vector<Case> cases = {
        {21, "Desk", std::string("pc"), "Computer"},     {22, "Studio", std::string("mac"), "Mac"},
        {23, "Ada's iPad", std::nullopt, "iPad"},        {24, "Work phone", std::string("iphone"), "iPhone"},
        {25, "Deck", std::string("handheld"), "Device"}, {26, "Old laptop", std::nullopt, "Device"},
    };
    // Kept in the order of the cases, so the same index finds a case and its row.
    std::vector<std::string> ids;
    for (const auto& c : cases)
        ids.push_back(pairDevice(c.seed, c.name, c.kind).id());
    windows->openSettings(SettingsTab::devices);
    pump();
    auto* list = windows->settings()->devices();
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto& c = cases[i];
        auto* row = list->findChild<QWidget*>(QString::fromStdString("device-" + ids[i]));
        ASSERT_NE(row, nullptr) << c.name;
        // Searched inside the row, because each row has a label by this name.
        auto* kind = row->findChild<QLabel*>("kind");
        ASSERT_NE(kind, nullptr) << c.name;
        EXPECT_EQ(kind->text(), c.word) << c.name;
        // The word shows whole.
        EXPECT_GE(kind->width(), kind->fontMetrics().horizontalAdvance(kind->text())) << c.name;
    }
    picture(windows->settings(), "settings-devices-kinds");
}

// In a live session the panel follows the stream every second and the device list changes under it (here:
// another device's permissions, changed in the settings window): a device's "…" menu that is open stays open,
// and the list shows the change once the menu has closed.
TEST_F(HostWindowsTest, ADevicesMenuStaysOpenWhileThePanelFollowsTheSession) {
    start();
    auto* menu = windows->menu();
    const auto laptop = pairDevice(7, "Ada's laptop");
    const auto phone = pairDevice(3, "Ada's phone");
    // A changed frame rate is enough to make the panel draw itself again, as the stream's figures
    // do each second.
    const auto live = [&](double fps) {
        status([&](HostStatus& s) {
            s.listening = true;
            s.client = "Ada's laptop";
            s.clientID = laptop.id();
            s.path = "local network";
            s.stream = "HEVC 1920×1080";
            s.fps = fps;
            s.mbps = 12.3;
        });
    };
    live(60);
    windows->showPanel();
    pump();
    auto* more = find<QToolButton>(menu, "permissions");
    ASSERT_NE(more, nullptr);
    // Turns null if the menu is deleted, so a redraw that destroys it shows as a failed check
    // instead of a read through a dangling pointer.
    QPointer<QMenu> open = more->menu();
    // popup() returns at once, where exec() would hold the test until the menu closed.
    open->popup(more->mapToGlobal(QPoint(0, more->height())));
    pump();
    ASSERT_TRUE(open->isVisible());
    // Three updates with the menu open. At 59 the phone keeps its full permissions, at 58 it drops
    // to watching only, and at 60 it gets them back, so the list has real changes to show as well
    // as new figures.
    for (const double fps : {59.0, 58.0, 60.0}) {
        live(fps);
        permissions->set(fps == 58.0 ? DevicePermissions::watchOnly : DevicePermissions::everything,
                         phone.id());
        pump();
        ASSERT_NE(open.data(), nullptr);
        EXPECT_TRUE(open->isVisible()) << fps;
    }
    // One last change while the menu is still open. It may wait, but must not be lost: after the
    // menu hides, the row has to carry it.
    permissions->set(DevicePermissions::watchOnly, phone.id());
    live(57);
    pump();
    open->hide();
    pump();
    QStringList captions;
    for (auto* label : menu->devices()->findChildren<QLabel*>())
        captions << label->text();
    EXPECT_TRUE(captions.contains("Watch only")) << captions.join(" | ").toStdString();
}

// Unticks a permission twice, once with a wrong password and once cancelled, and checks that the
// store is untouched each time. The two differ in the note left behind.
TEST_F(HostWindowsTest, APermissionChangeNeedsThePasswordAndAWrongOneChangesNothing) {
    start();
    const auto phone = pairDevice(3, "Ada's phone");
    windows->openSettings(SettingsTab::devices);
    pump();
    auto* list = windows->settings()->devices();
    auto* more = find<QToolButton>(list, "permissions");
    ASSERT_NE(more, nullptr);
    QAction* control = nullptr;
    for (auto* action : more->menu()->actions())
        if (action->text() == "Control this computer") control = action;
    ASSERT_NE(control, nullptr);
    // Ticked to begin with, so triggering it asks to take control away from a device that has
    // everything.
    ASSERT_TRUE(control->isChecked());
    control->trigger();
    pump();
    auto& prompt = windows->passwordPrompt();
    ASSERT_TRUE(prompt.window()->isVisible());
    picture(prompt.window(), "password-prompt");
    // An odd string, so that finding it in a log line could not be chance.
    const std::string wrong = "not-the-password-7Qx";
    find<QLineEdit>(prompt.window(), "password")->setText(QString::fromStdString(wrong));
    click(find<QPushButton>(prompt.window(), "ok"));
    EXPECT_FALSE(prompt.window()->isVisible());
    // The field is emptied as the prompt closes, so what was typed does not wait there for the
    // next use.
    EXPECT_TRUE(find<QLineEdit>(prompt.window(), "password")->text().isEmpty());
    EXPECT_EQ(permissions->permissions(phone.id()), DevicePermissions::everything);
    EXPECT_EQ(windows->permissionMenu()->note(), "The password was wrong. The permissions were not changed.");
    // Goes through all the lines logged so far: the typed password must be in none of them.
    for (const auto& line : lines)
        EXPECT_EQ(line.find(wrong), std::string::npos) << line;

    // Cancelling says nothing and changes nothing.
    control->trigger();
    pump();
    ASSERT_TRUE(prompt.window()->isVisible());
    key(prompt.window(), Qt::Key_Escape);
    EXPECT_FALSE(prompt.window()->isVisible());
    EXPECT_EQ(permissions->permissions(phone.id()), DevicePermissions::everything);
    // Empty again: cancelling also leaves no trace of the earlier note about the wrong password.
    EXPECT_EQ(windows->permissionMenu()->note(), "");
}

TEST_F(HostWindowsTest, TheGuideShowsEachProbedStepGoodAndMissing) {
    // Set before start(), because the guide of a new user probes as it opens. The six flags are
    // what the probe found and the text is its reason when something is missing.
    facts = MachineFacts{true, true, true, true, true, true, ""};
    start();
    // A new user without devices gets the guide once serving starts.
    auto* guide = windows->guide();
    ASSERT_TRUE(guide->isVisible());
    EXPECT_EQ(probes, 1);
    picture(guide, "guide-ready");
    // The scroll area's inner widget is drawn too, which shows the steps in full, including those
    // below the visible part.
    picture(guide->findChild<QScrollArea*>()->widget(), "guide-ready-steps");
    // New facts alone change nothing on screen; the guide keeps what it last probed until "Check
    // Again" is clicked, and the count goes from 1 to 2.
    facts = MachineFacts{false, false, false, false, false, false, "DISPLAY is not set"};
    click(find<QPushButton>(guide, "checkAgain"));
    EXPECT_EQ(probes, 2);
    // Worked out from the facts the guide itself holds, so the words checked below belong to the
    // probe it is showing.
    const auto steps = guideSteps(*guide->facts());
    for (const auto& step : steps) {
        EXPECT_FALSE(step.done);
        EXPECT_FALSE(step.advice.empty()) << step.title;
        // Game controllers and locking are not there on a headless or minimal desktop: not a fault.
        const bool optional = step.title == "Game controllers" || step.title == "Lock and keep awake";
        EXPECT_EQ(step.optional, optional) << step.title;
        EXPECT_EQ(step.word, optional ? "Not available here" : "Missing") << step.title;
    }
    // The probe's own reason ends up in the advice of the first step, where the user can act on
    // it.
    EXPECT_NE(steps[0].advice.find("DISPLAY is not set"), std::string::npos);
    picture(guide, "guide-missing");
    picture(guide->findChild<QScrollArea*>()->widget(), "guide-missing-steps");
    // Once a device is paired the button asks for another, drawn whole (its longer title was once cut).
    pairDevice(7, "Ada's laptop");
    // Looked up after pairing, since the title changes with the first device.
    auto* another = find<QPushButton>(guide, "pair");
    ASSERT_NE(another, nullptr);
    EXPECT_EQ(another->text(), "Pair Another Device…");
    // Narrower than its size hint would mean a cut title; the check below adds that the button
    // lies wholly inside the widget that holds it.
    EXPECT_GE(another->width(), another->sizeHint().width());
    auto* holder = another->parentWidget();
    EXPECT_TRUE(holder->rect().contains(QRect(another->mapTo(holder, QPoint()), another->size())));
    // Nothing in the steps is cut, scrolled to their end or not.
    auto* inner = guide->findChild<QScrollArea*>()->widget();
    // Positions are mapped into the inner widget, whose rectangle spans the full content and not
    // the visible part, so the scroll position does not matter.
    for (auto* w : inner->findChildren<QWidget*>())
        if (w->isVisible())
            EXPECT_TRUE(inner->rect().contains(QRect(w->mapTo(inner, QPoint()), w->size())))
                << w->metaObject()->className() << " " << w->objectName().toStdString();
    picture(guide, "guide-paired");
    // Its pair button starts pairing; Done marks the guide done.
    click(find<QPushButton>(guide, "pair"));
    EXPECT_EQ(server->codeRequests.size(), 1u);
    click(find<QPushButton>(guide, "done"));
    EXPECT_FALSE(guide->isVisible());
    // The mark that keeps the guide from opening by itself at the next start.
    EXPECT_TRUE(store->boolean("guideDone"));
    // This desktop has no tray: the panel opens in the guide's stead, saying how to open it again, so the
    // host does not vanish from the screen.
    ASSERT_FALSE(windows->menuInTray());
    EXPECT_TRUE(windows->menu()->isVisible());
    auto* note = find<QLabel>(windows->menu(), "place-note");
    ASSERT_NE(note, nullptr);
    EXPECT_TRUE(note->isVisible());
    EXPECT_EQ(note->text().toStdString(), noTrayNote);
    picture(windows->menu(), "panel-after-the-guide-without-a-tray");
}

// On GNOME's Wayland desktop the guide's first steps are the compositor's, and both the guide and the panel
// say what devices cannot have there and why.
TEST_F(HostWindowsTest, OnAWaylandDesktopTheGuideAndThePanelSayWhatCannotWorkThere) {
    // The last field is what makes this a Wayland desktop; with it the guide words its first steps
    // differently and adds one at the end.
    facts = MachineFacts{true, true, true, true, true, true, "", true};
    desktopNote = waylandLimits;
    start();
    auto* guide = windows->guide();
    ASSERT_TRUE(guide->isVisible());
    const auto steps = guideSteps(*guide->facts());
    // The added step comes last, which is why the limits are read from the back of the list below.
    ASSERT_EQ(steps.size(), 7u);
    EXPECT_NE(steps[0].why.find("screen-cast"), std::string::npos);
    EXPECT_NE(steps[1].why.find("remote-desktop"), std::string::npos);
    const auto& limits = steps.back();
    // Not done, yet optional: the limits are a fact about the desktop, so they must not read as
    // something missing that the user could put right.
    EXPECT_FALSE(limits.done);
    EXPECT_TRUE(limits.optional);
    EXPECT_EQ(limits.word, "Not available here");
    EXPECT_EQ(limits.advice, waylandLimits);
    picture(guide->findChild<QScrollArea*>()->widget(), "guide-wayland-steps");
    // A Wayland compositor without the interfaces: the screen is missing, and the guide says why.
    facts =
        MachineFacts{false, false, false, true, true, true, "The Wayland compositor offers nothing", true};
    click(find<QPushButton>(guide, "checkAgain"));
    // Worked out anew, as the steps above were made from the earlier facts.
    const auto refused = guideSteps(*guide->facts());
    EXPECT_EQ(refused[0].word, "Missing");
    EXPECT_NE(refused[0].advice.find("The Wayland compositor offers nothing"), std::string::npos);
    // Closed so that the panel is judged by itself: it has to carry the note without the guide
    // beside it.
    guide->close();

    windows->showPanel();
    pump();
    ASSERT_TRUE(windows->menu()->isVisible());
    auto* note = windows->menu()->findChild<QLabel*>("desktop-note");
    ASSERT_TRUE(note);
    EXPECT_TRUE(note->isVisible());
    EXPECT_EQ(note->text().toStdString(), waylandLimits);
    picture(windows->menu(), "menu-wayland");
}

// Starts twice on the same store. The mark set here is still there the second time, so the switch
// has to win over it.
TEST_F(HostWindowsTest, TheGuideOpensAtStartOnlyForANewUserOrWhenAsked) {
    store->set("guideDone", true);
    start();
    // The guide may not have been made at all, or be made and hidden; both are right here.
    EXPECT_FALSE(windows->guide() && windows->guide()->isVisible()) << "done, so not shown";
    // The windows share the model, so they are let go first and the model after them; the second
    // start() then builds both anew.
    windows.reset();
    model.reset();
    pump();
    start({"--show-guide"});
    auto* guide = windows->guide();
    ASSERT_TRUE(guide);
    EXPECT_TRUE(guide->isVisible());
    // Opened by the start, not by the user: where the panel opens (the top-right corner without a tray),
    // leaving the keyboard where it was.
    EXPECT_TRUE(guide->testAttribute(Qt::WA_ShowWithoutActivating));
    // Placed for its frame's size (its frame is what the spot must hold).
    EXPECT_EQ(guide->pos(), windows->menuPlace()->spotFor(guide->frameGeometry().size()));
    const auto area = QApplication::primaryScreen()->availableGeometry();
    // The window's middle lies right of the screen's middle, which holds for any screen size the
    // platform gives.
    EXPECT_GT(guide->x() + guide->width() / 2, area.center().x());
    // Asked for from the panel, it takes the keyboard.
    guide->close();
    windows->showPanel();
    click(buttonTitled(windows->menu(), "Set-up Guide…"));
    EXPECT_TRUE(guide->isVisible());
    EXPECT_FALSE(guide->testAttribute(Qt::WA_ShowWithoutActivating));
}

// The set-up guide reads sound as there while a session silences the speakers (the sound server's default
// output is then the host's own quiet one).
TEST(SetupGuideProbeDisplay, SoundIsThereWhileTheSpeakersAreSilenced) {
    // A sound server of the test's own, so the speakers of the machine running it are left alone.
    // Without PulseAudio the test is skipped.
    auto sound = quorvane::testing::SoundServer::start();
    if (!sound) GTEST_SKIP() << "PulseAudio is not installed here";
    // Entries have the form NAME=value and are split at the first "=", so a value may contain more
    // of them. They are set before anything connects, because PulseAudio's client library finds
    // its server through the environment.
    for (const auto& e : sound->environment()) {
        const auto eq = e.find('=');
        ::setenv(e.substr(0, eq).c_str(), e.substr(eq + 1).c_str(), 1);
    }
    const auto events = platform::SerialQueue::make("test.sound");
    auto speakers = platform::connectSpeakers(events);
    ASSERT_TRUE(speakers);
    const auto output = speakers->defaultOutput();
    ASSERT_TRUE(output);
    // The same probe before and during the diversion: this one gives the plain case to compare
    // with.
    EXPECT_TRUE(probeMachine(events).sound);
    ASSERT_TRUE(speakers->diverts());
    ASSERT_TRUE(speakers->divert(output->id));
    // While the speakers are silenced no default output is reported, so a probe that asked for one
    // would find no sound.
    EXPECT_FALSE(speakers->defaultOutput()) << "the quiet output is the default now";
    EXPECT_TRUE(probeMachine(events).sound);
    speakers->undivert(output->id);
    speakers->endDiversion();
    ::unsetenv("PULSE_SERVER");
}

// "Show the Folder" beside the received-files line makes the Quorvane folder in Downloads and shows it.
TEST_F(HostWindowsTest, TheReceivedFilesFolderIsMadeAndShown) {
    start();
    windows->openSettings(SettingsTab::session);
    pump();
    // The folder must not be there yet, or the check after the click would prove nothing.
    const auto folder = platform::Paths::downloads() / "Quorvane";
    ASSERT_FALSE(std::filesystem::exists(folder));
    auto* show = find<QPushButton>(windows->settings(), "showReceivedFiles");
    ASSERT_NE(show, nullptr);
    ASSERT_TRUE(show->isEnabled());
    picture(show->parentWidget(), "settings-session-whole");
    click(show);
    EXPECT_TRUE(std::filesystem::is_directory(folder));
    EXPECT_EQ(calls, std::vector<std::string>{"open " + folder.string()});
}

// The install notice keeps every line and button whole however full the panel is: beside a session row and
// two devices it was clipped.
TEST_F(HostWindowsTest, TheInstallNoticeIsWholeInAFullPanel) {
    // Facts made up to describe a released build run from its build folder, the case in which
    // installing is offered. Nothing is installed in this test.
    shared::InstallOffer::Facts offered;
    offered.appName = "Quorvane Host";
    offered.program = home.path() / "checkout/build/Apps/Host/quorvane-host";
    offered.home = platform::Paths::home();
    offered.version = "0.1.0";
    offered.build = "7";
    offered.releasedBuild = true;
    offered.buildFolder = home.path() / "checkout/build";
    shared::InstallOffer::Services services;
    services.main = main;
    services.store = standard;
    // Made before start(), which hands it to the model; it begins looking once the windows exist.
    install = shared::InstallOffer::make(offered, std::move(services));
    start();
    install->start();
    windows->showPanel();
    const auto laptop = pairDevice(7, "Ada's laptop");
    // A long name on purpose: it competes for width with the menu button at the end of its row.
    pairDevice(8, "Grace's workstation in the lab upstairs");
    status([&](HostStatus& s) {
        s.listening = true;
        s.onLocalNetwork = true;
        s.client = "Ada's laptop";
        s.clientID = laptop.id();
        s.path = "local network";
        s.stream = "HEVC 1920×1080";
        s.fps = 59.9;
        s.mbps = 12.34;
    });
    auto* menu = windows->menu();
    auto* notice = find<QFrame>(menu, "install-notice");
    ASSERT_NE(notice, nullptr);
    ASSERT_TRUE(notice->isVisible());
    // The notice's rectangle, mapped into the panel's coordinates, must lie inside the panel.
    EXPECT_TRUE(menu->rect().contains(QRect(notice->mapTo(menu, QPoint()), notice->size())));
    for (auto* l : notice->findChildren<QLabel*>()) {
        if (!l->isVisible()) continue;
        // The height a wrapping label needs depends on the width it was given, so it is asked for
        // at that width; for a label on one line the size hint is enough.
        EXPECT_GE(l->height(), l->wordWrap() ? l->heightForWidth(l->width()) : l->sizeHint().height())
            << l->text().toStdString();
        EXPECT_TRUE(notice->rect().contains(QRect(l->mapTo(notice, QPoint()), l->size())))
            << l->text().toStdString();
    }
    for (auto* b : notice->findChildren<QPushButton*>()) {
        EXPECT_GE(b->height(), b->minimumSizeHint().height()) << b->text().toStdString();
        EXPECT_TRUE(notice->rect().contains(QRect(b->mapTo(notice, QPoint()), b->size())))
            << b->text().toStdString();
    }
    // Each device row's menu button shows whole, however long the name beside it.
    const auto rowButtons = menu->findChildren<QToolButton*>("permissions");
    EXPECT_EQ(rowButtons.size(), 2);
    for (auto* more : rowButtons) {
        auto* list = menu->findChild<QScrollArea*>();
        ASSERT_NE(list, nullptr);
        // mapTo() needs the target to be an ancestor of the widget, so this is made sure of before
        // the position is mapped.
        ASSERT_TRUE(list->viewport()->isAncestorOf(more));
        EXPECT_TRUE(
            list->viewport()->rect().contains(QRect(more->mapTo(list->viewport(), QPoint()), more->size())))
            << more->accessibleName().toStdString();
    }
    picture(menu, "menu-install-offer-full");
}

// Saves a report from the settings window and checks the file itself, its first line and the
// message that names it.
TEST_F(HostWindowsTest, TheSupportReportLandsInDownloads) {
    start();
    windows->openSettings(SettingsTab::advanced);
    pump();
    click(find<QPushButton>(windows->settings(), "saveReport"));
    const auto folder = platform::Paths::downloads();
    ASSERT_TRUE(std::filesystem::is_directory(folder));
    std::vector<std::filesystem::path> saved;
    for (const auto& entry : std::filesystem::directory_iterator(folder))
        saved.push_back(entry.path());
    // Exactly one file, so a click that saves twice, or leaves a partial copy beside the report,
    // fails.
    ASSERT_EQ(saved.size(), 1u);
    // rfind() with position 0 looks only at the start of the text, so a result of 0 means the name
    // begins with this; the rest of it varies.
    EXPECT_EQ(saved[0].filename().string().rfind("Quorvane Host report ", 0), 0u);
    std::ifstream in(saved[0]);
    std::string first;
    std::getline(in, first);
    EXPECT_EQ(first, "Quorvane Host report for support");
    QStringList texts;
    for (auto* l : windows->settings()->findChildren<QLabel*>())
        texts << l->text();
    EXPECT_TRUE(texts.join("\n").contains("Saved " + QString::fromStdString(saved[0].filename().string())));
    picture(windows->settings(), "settings-advanced-report");
}

// The offer to install, from this test program's own place beside the build: the panel asks, and Install runs
// the real install step of this build into the home's .local, points start at login there and says where.
// It runs a real install, so it carries the display label and runs apart.
class HostInstallDisplay : public HostWindowsTest {};

TEST_F(HostInstallDisplay, ThePanelOffersToInstallForThisUserAndSaysWhere) {
    // Hides the fixture's member of the same name: below, `home` is the path the program itself
    // takes for the user's home.
    const auto home = platform::Paths::home();
    auto facts = shared::install::facts("Quorvane Host", "0.1.0", false, false);
    // Without the build's install step there is nothing to run, so the test stops here with the
    // reason.
    ASSERT_TRUE(facts.buildFolder) << "the build folder has no install step";
    // Set by hand, so that the offer does not hinge on what kind of build the tests were made
    // from.
    facts.releasedBuild = true;
    auto services = shared::install::services(
        main, standard, "quorvane-host", [this] { calls.push_back("quit"); },
        [this](const std::string& line) { lines.push_back(line); });
    // Only this home's copy counts, whatever this machine has installed.
    services.installed = [home]() -> std::optional<shared::InstallOffer::Installed> {
        const auto copy = shared::install::installedCopy("quorvane-host", home);
        if (copy && copy->prefix == home / ".local") return copy;
        return std::nullopt;
    };
    // The entry for start at login is written first with this program's place in the build. The
    // install has to repoint it, which is checked at the end.
    install = shared::InstallOffer::make(facts, std::move(services));
    const auto autostart = shared::install::autostartFile();
    std::filesystem::create_directories(autostart.parent_path());
    std::ofstream(autostart) << shared::install::autostartEntry(facts.program);
    start();
    install->start();
    pump();
    auto* menu = windows->menu();
    auto* notice = find<QFrame>(menu, "install-notice");
    ASSERT_NE(notice, nullptr);
    EXPECT_EQ(find<QLabel>(notice, "install-title")->text(), "Install Quorvane Host for this user?");
    picture(menu, "menu-install-offer");

    click(find<QPushButton>(notice, "install-yes"));
    EXPECT_EQ(find<QLabel>(find<QFrame>(menu, "install-notice"), "install-title")->text(),
              "Installing Quorvane Host…");
    picture(menu, "menu-installing");
    // The install does real work, so Qt's event loop is run until the stage changes, for 120
    // seconds at most. If it has not ended well by then, the assertion after the loop prints the
    // offer's own text.
    QElapsedTimer clock;
    clock.start();
    while (install->shown().stage == shared::InstallOffer::Stage::installing && clock.elapsed() < 120000)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 100);
    pump();
    ASSERT_EQ(install->shown().stage, shared::InstallOffer::Stage::installed) << install->shown().text;
    // Looked up again, as the notice is drawn anew for each stage.
    notice = find<QFrame>(menu, "install-notice");
    ASSERT_NE(notice, nullptr);
    EXPECT_EQ(find<QLabel>(notice, "install-text")->text().toStdString(),
              "Quorvane and Quorvane Host are in " + (home / ".local" / "bin").string() +
                  ". The applications menu, start at login and quorvane:// links now use them.");
    picture(menu, "menu-installed");
    for (const char* file : {"bin/quorvane-host", "bin/quorvane", "share/applications/quorvane.desktop",
                             "share/icons/hicolor/scalable/apps/quorvane-host.svg", "share/quorvane/build"})
        EXPECT_TRUE(std::filesystem::exists(home / ".local" / file)) << file;
    std::ifstream entry(autostart);
    std::stringstream text;
    text << entry.rdbuf();
    // The whole file is compared, so the entry must be the one the installer would write for the
    // installed copy, with nothing of the build's path left.
    EXPECT_EQ(text.str(), shared::install::autostartEntry(home / ".local/bin/quorvane-host"));
    // In this last stage the same button puts the notice away.
    click(find<QPushButton>(notice, "install-yes"));
    EXPECT_EQ(find<QFrame>(menu, "install-notice"), nullptr);

    // Run from the build again, now that the same build is installed: nothing is offered.
    const auto again = shared::InstallOffer::make(
        facts, shared::install::services(main, standard, "quorvane-host", nullptr, nullptr));
    // These services are used as they come, without the narrowed search for an installed copy
    // above.
    again->start();
    EXPECT_EQ(again->shown().stage, shared::InstallOffer::Stage::none);
}

} // namespace
} // namespace quorvane::host::windows
