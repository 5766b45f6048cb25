// Every control of the viewer's real window, walked: each enabled menu item and toolbar control in a live
// session, and each enabled button and card-menu item of the home screen, is chosen on a fresh viewer (the
// quick actions, which only send, one after another on one) and must change something the user or the host
// sees. An enabled control missing from the table fails, so a new control that only logs cannot slip in.

#include "Client/Home/MacCard.hpp"
#include "Client/Home/PairingPanel.hpp"
#include "Client/Views/ViewerToolbar.hpp"
#include "Client/Views/ViewerView.hpp"
#include "ClientTests/App/LiveViewer.hpp"
#include "Support/Inbox.hpp"
#include "Support/StandInOpener.hpp"

#include <QAbstractButton>
#include <QCheckBox>
#include <QDialog>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QTimer>
#include <QToolButton>
#include <QUrl>

#include <fmt/format.h>

#include <filesystem>
#include <fstream>

#include <functional>
#include <map>
#include <regex>
#include <set>

using namespace quorvane;
using namespace quorvane::client;
using namespace quorvane::client::testing;

// Named: the test files are compiled in batches, where file-local names would meet.
namespace viewerwalk {

using quorvane::testing::StandInOpener;

void walkPicture(QWidget* widget, const std::string& file) {
    const auto folder = std::filesystem::current_path() / "screens" / "viewer-walk";
    std::filesystem::create_directories(folder);
    widget->adjustSize();
    widget->grab().save(QString::fromStdString((folder / file).string()), "PNG");
}

// What a control may change.
enum class Effect {
    setting,
    toHost,
    notice,
    dialog,
    link,
    quit,
    window,
    popover,
    pointer,
    ends,
    connects,
    forgets,
    checks,
    panel,
    terminal
};

std::string name(Effect e) {
    static const char* names[] = {"a setting",         "a message to the host", "a notice",
                                  "a dialog",          "a link opened",         "a quit",
                                  "the window",        "the sound popover",     "the pointer lock",
                                  "the session's end", "a connection",          "the saved hosts",
                                  "a status check",    "the pairing panel",     "the terminal for Studio"};
    return names[int(e)];
}

// Everything a control can change that someone sees, taken before and after it is chosen.
struct Seen {
    std::string settings;
    std::size_t toHost = 0;
    std::optional<std::string> notice;
    std::size_t noticeCount = 0;
    int dialogs = 0;
    int links = 0;
    int quits = 0;
    bool fullScreen = false;
    bool popover = false;
    bool pointer = false;
    bool session = false;
    std::size_t saved = 0;
    const void* channel = nullptr;
    bool panel = false;
    int terminals = 0;

    bool changed(Effect e, const Seen& before) const {
        switch (e) {
        case Effect::setting:
            return settings != before.settings;
        case Effect::toHost:
            return toHost > before.toHost;
        case Effect::notice:
            return noticeCount > before.noticeCount;
        case Effect::dialog:
            return dialogs > before.dialogs;
        case Effect::link:
            return links > before.links;
        case Effect::quit:
            return quits > before.quits;
        case Effect::window:
            return fullScreen != before.fullScreen;
        case Effect::popover:
            return popover != before.popover;
        case Effect::pointer:
            return pointer != before.pointer;
        case Effect::ends:
            return before.session && !session;
        case Effect::connects:
            return !before.session && session;
        case Effect::forgets:
            return saved < before.saved;
        case Effect::checks:
            return channel != before.channel;
        case Effect::panel:
            return panel != before.panel;
        case Effect::terminal:
            return terminals > before.terminals;
        }
        return false;
    }
};

std::string settingsText(const ScreenFacts& f) {
    return fmt::format("{} {} {} {} {} {} {} {} {} {} {} {} {} {} {} {} {}", f.showStats, f.pictureInPicture,
                       f.cursorInVideo, f.scalePercent, f.frameRate, f.sharpText, f.bitrateLimit,
                       f.favourSharp, f.dataSaver, f.sendTrackpadGestures, f.captureSystemShortcuts,
                       f.hotCorners, f.pointerAlwaysRelative, f.clipboardAuto, f.soundOn, f.watchOnly,
                       f.dockShown);
}

// One control found on the screen: where it is, and how to choose it.
struct Control {
    std::string path;
    std::function<void()> choose;
};

void collectMenu(QMenu* menu, const std::string& path, std::vector<Control>& out) {
    Q_EMIT menu->aboutToShow();
    for (QAction* action : menu->actions()) {
        if (action->isSeparator() || !action->isVisible() || !action->isEnabled()) continue;
        const std::string title = action->text().replace("&&", "&").toStdString();
        if (action->menu()) {
            collectMenu(action->menu(), path + " ▸ " + title, out);
            continue;
        }
        // Choosing what is already chosen changes nothing, by design.
        if (action->isCheckable() && action->isChecked() && action->actionGroup()) continue;
        QPointer<QAction> pointer(action);
        out.push_back({path + " ▸ " + title, [pointer] {
                           if (pointer) pointer->trigger();
                       }});
    }
}

struct Row {
    const char* pattern;
    // Any of these shows the control acted.
    std::vector<Effect> effects;
    // The control only sends to the host and leaves the viewer as it was: such controls are walked one
    // after another on one live viewer.
    bool onlySends = false;
};

// What each control must do, by the last part of its path.
const std::vector<Row> viewerTable{
    {"Quit Quorvane", {Effect::quit}},
    {"Disconnect", {Effect::ends}},
    {"Hands Off", {Effect::setting}},
    {"Stats", {Effect::setting}},
    {"Picture in Picture", {Effect::setting}},
    {"Pointer in Video", {Effect::setting}},
    {"Actual Size", {Effect::setting}},
    {"[0-9]+%", {Effect::setting}},
    {"[0-9]+ fps", {Effect::setting}},
    {"Sharp Text", {Effect::setting}},
    {"Automatic \\(up to 40 Mbps\\)|[0-9]+ Mbps", {Effect::setting}},
    {"Keep it (smooth|sharp).*", {Effect::setting}},
    {"Data Saver", {Effect::setting}},
    {"Trackpad Gestures|Hot Corners|Always Relative", {Effect::setting}},
    // A desktop may refuse the keyboard or the pointer to a window off screen: the viewer then says so.
    {"Capture System Shortcuts", {Effect::setting, Effect::notice}},
    {"Lock or Release the Pointer", {Effect::pointer, Effect::notice}},
    {"Let Go of Keyboard and Pointer", {Effect::pointer, Effect::notice}},
    // The menu item switches the sound; the toolbar button opens its popover.
    {"Sound", {Effect::setting, Effect::popover}},
    {"Share Automatically", {Effect::setting}},
    {"Send Clipboard to Studio", {Effect::toHost}},
    {"Get Clipboard from Studio", {Effect::toHost}},
    {"Type Clipboard on Studio", {Effect::toHost}},
    {"Save a Picture", {Effect::notice}},
    {"Send Files…|Get Files…|File List…", {Effect::dialog}},
    // With no files copied the viewer says so.
    {"Send Files Copied in the File Manager to Studio", {Effect::notice}},
    {"Lock Computer", {Effect::toHost}},
    // The host is asked to watch its Dock, or its windows.
    {"Dock|Window Bar", {Effect::toHost}},
    {"Apps…", {Effect::dialog}},
    {"Terminal", {Effect::terminal}},
    {"Fill the Window Under the Pointer|Put Filled Windows Back", {Effect::toHost}},
    {"Settings…", {Effect::dialog}},
    // A quick action: its name, three spaces and its keys.
    {".+   .+", {Effect::toHost}, true},
    {"Edit Shortcuts and Text…", {Effect::dialog}},
    {"Game Controller…", {Effect::dialog}},
    {"Quorvane Guide|Send Feedback…", {Effect::link}},
    {"Full Screen", {Effect::window}},
};

const Row* expected(const std::vector<Row>& table, const std::string& path) {
    const auto cut = path.rfind(" ▸ ");
    const std::string title = cut == std::string::npos ? path : path.substr(cut + std::string(" ▸ ").size());
    for (const auto& row : table)
        if (std::regex_match(title, std::regex(row.pattern))) return &row;
    return nullptr;
}

struct Walk {
    LiveViewer& viewer;
    StandInOpener& links;
    int dialogs = 0;
    int terminals = 0;
    std::size_t notices = 0;
    std::optional<std::string> lastNotice;
    Observers::Subscription watch;

    Walk(LiveViewer& v, StandInOpener& l) : viewer(v), links(l) {
        watch = viewer.model->notices()->observe([this] {
            const auto& now = viewer.model->notices()->notice();
            if (now && now != lastNotice) ++notices;
            lastNotice = now;
        });
    }

    Seen seen() {
        Seen s;
        s.settings = settingsText(viewer.controls->facts());
        s.toHost = viewer.hostEnd->received.size();
        s.noticeCount = notices;
        s.dialogs = dialogs;
        s.terminals = terminals;
        s.links = int(links.opened().size());
        s.quits = viewer.quitAsked;
        s.fullScreen = viewer.window->isFullScreen();
        s.popover = viewer.window->viewerToolbar()->soundPopover()->isVisible();
        s.pointer = viewer.window->viewerScreen() && viewer.window->viewerScreen()->view()->pointerLocked();
        s.session = viewer.model->connection()->session() != nullptr;
        s.saved = viewer.model->savedHosts()->paired().size();
        s.channel = viewer.hostEnd->channel.get();
        s.panel = viewer.homeScreen->pairingPanel()->pairingOpen();
        return s;
    }

    // Chooses a control; a dialog or sheet it opens (modal or not) is counted and closed.
    void choose(const std::function<void()>& choice) {
        std::set<QWidget*> before;
        for (QWidget* w : QApplication::topLevelWidgets())
            if (w->isVisible()) before.insert(w);
        for (QDialog* dialog : viewer.window->findChildren<QDialog*>())
            if (dialog->isVisible()) before.insert(dialog);
        QTimer closer;
        closer.setInterval(0);
        QObject::connect(&closer, &QTimer::timeout, [this] {
            if (auto* modal = QApplication::activeModalWidget())
                if (auto* dialog = qobject_cast<QDialog*>(modal)) {
                    opened(dialog);
                    dialog->reject();
                }
        });
        closer.start();
        choice();
        closer.stop();
        // A sheet that follows the model opens on the model's next turn.
        viewer.settle();
        std::vector<QPointer<QDialog>> shown;
        for (QWidget* w : QApplication::topLevelWidgets())
            if (auto* dialog = qobject_cast<QDialog*>(w); dialog && w->isVisible() && !before.count(w))
                shown.emplace_back(dialog);
        for (QDialog* dialog : viewer.window->findChildren<QDialog*>())
            if (dialog->isVisible() && !before.count(dialog)) shown.emplace_back(dialog);
        std::set<QDialog*> counted;
        for (const auto& dialog : shown)
            if (dialog && counted.insert(dialog).second) {
                opened(dialog);
                dialog->reject();
            }
        viewer.settle();
    }

    void opened(QDialog* dialog) {
        ++dialogs;
        if (dialog->windowTitle() == "Terminal on Studio") {
            ++terminals;
            walkPicture(dialog, "terminal-sheet.png");
        }
    }
};

std::string names(const std::vector<Effect>& effects) {
    std::string out;
    for (Effect e : effects)
        out += (out.empty() ? "" : " or ") + name(e);
    return out;
}

// What a control does may take some turns of the queues (a goodbye, a clipboard read): up to 3 s. A link
// goes to the desktop's opener, a program of its own, whose run is waited for on the real clock.
bool acted(LiveViewer& viewer, Walk& walk, const Seen& before, const std::vector<Effect>& effects) {
    const auto seenNow = [&] {
        const Seen now = walk.seen();
        return std::any_of(effects.begin(), effects.end(), [&](Effect e) { return now.changed(e, before); });
    };
    for (int i = 0; i < 30; ++i) {
        if (seenNow()) return true;
        viewer.wait(0.1);
    }
    if (std::find(effects.begin(), effects.end(), Effect::link) == effects.end()) return false;
    return quorvane::testing::eventually(
        [&] {
            viewer.settle();
            return seenNow();
        },
        std::chrono::seconds(20));
}

std::vector<Control> viewerControls(LiveViewer& viewer) {
    std::vector<Control> out;
    for (QAction* top : viewer.window->menuBar()->actions())
        if (top->menu() && top->isEnabled()) collectMenu(top->menu(), top->text().toStdString(), out);
    for (QToolButton* button : viewer.window->viewerToolbar()->findChildren<QToolButton*>()) {
        if (!button->isVisible() || !button->isEnabled() || button->text().isEmpty()) continue;
        const std::string title = "Toolbar ▸ " + button->text().toStdString();
        if (button->menu()) {
            collectMenu(button->menu(), title, out);
            continue;
        }
        QPointer<QToolButton> pointer(button);
        out.push_back({title, [pointer] {
                           if (pointer) pointer->click();
                       }});
    }
    for (QAction* action : viewer.window->actions())
        if (action->isEnabled()) {
            QPointer<QAction> pointer(action);
            out.push_back({"Window ▸ " + action->text().toStdString(), [pointer] {
                               if (pointer) pointer->trigger();
                           }});
        }
    return out;
}

// A viewer in a live session, ready for any control: text on this computer's clipboard, a picture on the
// screen and the window in front.
void liven(LiveViewer& viewer) {
    // A host with every feature the viewer offers: files both ways, the terminal, the Dock, the app list, the
    // window bar and window fill.
    viewer.goLive(Capabilities::clipboard | Capabilities::hostActions | Capabilities::quality |
                  Capabilities::chroma444 | Capabilities::files | Capabilities::filesFromHost |
                  Capabilities::terminal | Capabilities::dock | Capabilities::appList |
                  Capabilities::windowBar | Capabilities::appMenus | Capabilities::windowFill |
                  Capabilities::windowFillPointer);
    viewer.board->copy({{platform::PasteboardTypes::plainText, Bytes{'h', 'i'}}});
    viewer.settle();
    viewer.window->activateWindow();
    if (auto* screen = viewer.window->viewerScreen()) {
        screen->view()->setStreamSize({1280, 800});
        screen->view()->setFocus();
    }
    viewer.settle();
}

struct ViewerWalkDisplay : ::testing::Test {
    QApplication& app = clienttest::app();
    // The links go to a stand-in for the desktop's opener, whatever this machine has installed.
    StandInOpener links;
};

} // namespace viewerwalk

using namespace viewerwalk;

TEST_F(ViewerWalkDisplay, EveryEnabledControlOfALiveSessionDoesWhatItSays) {
    std::vector<std::string> paths;
    {
        LiveViewer viewer;
        liven(viewer);
        for (const auto& control : viewerControls(viewer))
            paths.push_back(control.path);
        for (QToolButton* button : viewer.window->viewerToolbar()->findChildren<QToolButton*>())
            if (button->text() == "Computer" && button->menu())
                walkPicture(button->menu(), "toolbar-computer-menu.png");
    }
    ASSERT_GT(paths.size(), 30u);
    // What the host offers shows, so the walk reaches it.
    for (const char* offered :
         {"Session ▸ File List…", "Session ▸ Send Files…", "Session ▸ Get Files…", "Session ▸ Terminal",
          "Toolbar ▸ Computer ▸ Terminal", "Session ▸ Dock", "Session ▸ Window Bar", "Session ▸ Apps…",
          "Session ▸ Fill the Window Under the Pointer", "Session ▸ Put Filled Windows Back"})
        EXPECT_NE(std::find(paths.begin(), paths.end(), offered), paths.end())
            << offered << " is not offered";
    std::vector<std::string> alone, together;
    for (const auto& path : paths) {
        const Row* row = expected(viewerTable, path);
        ASSERT_TRUE(row) << path << " is enabled but the table does not say what it does";
        (row->onlySends ? together : alone).push_back(path);
    }
    const auto walkOne = [this](LiveViewer& viewer, const std::string& path) {
        SCOPED_TRACE(path);
        const auto& effect = expected(viewerTable, path)->effects;
        // Letting go needs something held.
        if (path.ends_with("Let Go of Keyboard and Pointer")) viewer.controls->run(Command::pointerLock);
        viewer.settle();
        const auto controls = viewerControls(viewer);
        const auto found =
            std::find_if(controls.begin(), controls.end(), [&](const Control& c) { return c.path == path; });
        ASSERT_NE(found, controls.end()) << "gone from a fresh viewer";
        Walk walk(viewer, links);
        const Seen before = walk.seen();
        walk.choose(found->choose);
        EXPECT_TRUE(acted(viewer, walk, before, effect))
            << path << " changed nothing: expected " << names(effect);
    };
    {
        LiveViewer viewer;
        liven(viewer);
        for (const auto& path : together)
            walkOne(viewer, path);
    }
    for (const auto& path : alone) {
        // A fresh viewer for each, so no control leans on what another changed.
        LiveViewer viewer;
        liven(viewer);
        walkOne(viewer, path);
    }
}

TEST_F(ViewerWalkDisplay, EveryEnabledControlOfTheHomeScreenDoesWhatItSays) {
    const std::vector<Row> homeTable{
        {"Pair Another Computer…", {Effect::panel}},
        {"Quit Quorvane", {Effect::quit}},
        {"Studio", {Effect::connects}},
        {"Connect", {Effect::connects}},
        {"Connect in Hands Off", {Effect::connects}},
        {"Forget…", {Effect::dialog}},
        {"Check Again", {Effect::checks}},
        {"\\+  Pair another computer", {Effect::panel}},
        {"How It's Doing", {Effect::dialog}},
        {"Files sent and fetched", {Effect::dialog}},
        {"Quorvane Guide|Send Feedback…", {Effect::link}},
        {"Check for Updates…", {Effect::dialog}},
        {"Game Controller…", {Effect::dialog}},
        {"Full Screen", {Effect::window}},
        {"Terminal", {Effect::terminal}},
        // The File menu's item and the gear open the settings; the card's item, its computer's sheet.
        {"Settings…|Settings|Studio Settings…", {Effect::dialog}},
    };
    const auto homeControls = [](LiveViewer& viewer) {
        std::vector<Control> out;
        for (QAction* top : viewer.window->menuBar()->actions())
            if (top->menu() && top->isEnabled()) collectMenu(top->menu(), top->text().toStdString(), out);
        for (QAbstractButton* button : viewer.homeScreen->findChildren<QAbstractButton*>()) {
            if (!button->isVisible() || !button->isEnabled()) continue;
            if (auto* tool = qobject_cast<QToolButton*>(button); tool && tool->menu()) {
                collectMenu(tool->menu(), "Card menu", out);
                continue;
            }
            // Icon buttons are named for the reader; the others by their text.
            const QString title =
                button->accessibleName().isEmpty() ? button->text() : button->accessibleName();
            QPointer<QAbstractButton> pointer(button);
            out.push_back({"Home ▸ " + title.toStdString(), [pointer] {
                               if (pointer) pointer->click();
                           }});
        }
        return out;
    };
    std::vector<std::string> paths;
    {
        LiveViewer viewer;
        // The host's status says it offers a terminal, so its card does.
        viewer.hostEnd->reply.terminal = true;
        viewer.pair();
        viewer.homeServices->checkHostsNow();
        viewer.wait(1);
        for (const auto& control : homeControls(viewer))
            paths.push_back(control.path);
    }
    ASSERT_FALSE(paths.empty());
    EXPECT_NE(std::find(paths.begin(), paths.end(), "Card menu ▸ Terminal"), paths.end())
        << "the card offers no terminal";
    for (const auto& path : paths) {
        SCOPED_TRACE(path);
        const Row* row = expected(homeTable, path);
        ASSERT_TRUE(row) << path << " is enabled but the table does not say what it does";
        const auto& effect = row->effects;
        LiveViewer viewer;
        // The host's status says it offers a terminal, so its card does.
        viewer.hostEnd->reply.terminal = true;
        viewer.pair();
        viewer.homeServices->checkHostsNow();
        viewer.wait(1);
        const auto controls = homeControls(viewer);
        const auto found =
            std::find_if(controls.begin(), controls.end(), [&](const Control& c) { return c.path == path; });
        ASSERT_NE(found, controls.end()) << "gone from a fresh viewer";
        Walk walk(viewer, links);
        const Seen before = walk.seen();
        walk.choose(found->choose);
        EXPECT_TRUE(acted(viewer, walk, before, effect))
            << path << " changed nothing: expected " << names(effect);
    }
}

namespace viewerwalk {

// A menu item by its titles under a menu, reached as the user reaches it, enabled or not.
QAction* itemAt(QMenu* menu, const std::vector<QString>& titles) {
    for (std::size_t i = 0; menu && i < titles.size(); ++i) {
        Q_EMIT menu->aboutToShow();
        QAction* found = nullptr;
        for (QAction* action : menu->actions())
            if (action->text() == titles[i]) found = action;
        if (!found || i + 1 == titles.size()) return found;
        menu = found->menu();
    }
    return nullptr;
}

// The item after `item` in its menu: the note that says why it is off.
QAction* after(QMenu* menu, QAction* item) {
    const auto actions = menu->actions();
    const auto at = actions.indexOf(item);
    return at >= 0 && at + 1 < actions.size() ? actions[at + 1] : nullptr;
}

} // namespace viewerwalk

// Lock and privacy mode on a host whose answer says this device cannot lock it, and on one that can: the Lock
// items of the session and toolbar menus, the desktop's Lock action and the privacy switch of the computer's
// sheet either act or are off with their reason.
TEST_F(ViewerWalkDisplay, TheLockControlsActWhereTheHostCanLockAndAreOffWithTheirReasonWhereItCannot) {
    for (const bool canLock : {false, true}) {
        SCOPED_TRACE(canLock ? "a host that can lock" : "a host that cannot lock");
        LiveViewer viewer;
        viewer.hostEnd->reply.lock = canLock;
        viewer.pair();
        viewer.homeServices->checkHostsNow();
        viewer.wait(1);
        std::ifstream entryFile(viewer.folder / "applications" / "quorvane.desktop");
        const std::string entry((std::istreambuf_iterator<char>(entryFile)),
                                std::istreambuf_iterator<char>());
        EXPECT_EQ(entry.find("Name=Lock Studio") != std::string::npos, canLock) << entry;

        // The computer's sheet, from its card's menu.
        QMenu* cardMenu = nullptr;
        for (QToolButton* button : viewer.homeScreen->findChildren<QToolButton*>())
            if (button->accessibleName() == "More for Studio") cardMenu = button->menu();
        ASSERT_NE(cardMenu, nullptr);
        QAction* sheet = itemAt(cardMenu, {"Studio Settings\u2026"});
        ASSERT_NE(sheet, nullptr);
        sheet->trigger();
        viewer.settle();
        QCheckBox* privacy = nullptr;
        for (QWidget* top : QApplication::topLevelWidgets())
            if (auto* box = top->findChild<QCheckBox*>("card-choices-privacy"); box && top->isVisible())
                privacy = box;
        ASSERT_NE(privacy, nullptr);
        EXPECT_EQ(privacy->isEnabled(), canLock);
        if (!canLock) {
            auto* why = privacy->window()->findChild<QLabel*>("card-choices-privacy-refusal");
            ASSERT_NE(why, nullptr);
            EXPECT_FALSE(why->text().isEmpty());
            walkPicture(privacy->window(), "sheet-host-cannot-lock.png");
        }
        privacy->window()->close();
        viewer.settle();

        liven(viewer);
        QMenu* session = nullptr;
        QMenu* computer = nullptr;
        for (QAction* top : viewer.window->menuBar()->actions())
            if (top->text() == "Session") session = top->menu();
        for (QToolButton* button : viewer.window->viewerToolbar()->findChildren<QToolButton*>())
            if (button->text() == "Computer") computer = button->menu();
        for (QMenu* menu : {session, computer}) {
            ASSERT_NE(menu, nullptr);
            SCOPED_TRACE(menu == session ? "the session menu" : "the toolbar's computer menu");
            QAction* lock = itemAt(menu, {"Lock Computer"});
            ASSERT_NE(lock, nullptr);
            EXPECT_EQ(lock->isEnabled(), canLock);
            if (!canLock) {
                QAction* note = after(menu, lock);
                ASSERT_NE(note, nullptr);
                EXPECT_FALSE(note->isEnabled());
                EXPECT_FALSE(note->text().isEmpty()) << "off without its reason";
                walkPicture(menu, menu == session ? "session-menu-host-cannot-lock.png"
                                                  : "computer-menu-host-cannot-lock.png");
                continue;
            }
            const auto sent = viewer.received<HostAction>().size();
            lock->trigger();
            viewer.settle();
            ASSERT_EQ(viewer.received<HostAction>().size(), sent + 1);
            EXPECT_EQ(viewer.received<HostAction>().back().action, HostAction::lock);
        }
    }
}

// The greyed items of a live session that are not the host's to refuse say why they are off.
TEST_F(ViewerWalkDisplay, ActualSizeAndCheckForUpdatesAreOffWithTheirReasonInASession) {
    LiveViewer viewer;
    liven(viewer);
    ASSERT_EQ(viewer.controls->facts().scalePercent, 100);
    for (const std::vector<QString>& path : {std::vector<QString>{"Session", "Actual Size"},
                                             std::vector<QString>{"Help", "Check for Updates…"}}) {
        SCOPED_TRACE(path.back().toStdString());
        QAction* item = menuBarItem(viewer.window->menuBar(), path);
        ASSERT_NE(item, nullptr);
        EXPECT_FALSE(item->isEnabled());
        EXPECT_FALSE(item->toolTip().isEmpty() || item->toolTip() == item->text())
            << "off without its reason";
    }
}
