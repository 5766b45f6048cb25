// The quick action editor and the game controller screen as the user reaches them in the window the program
// assembles: Shortcuts › "Edit Shortcuts and Text…" and File › "Game Controller…" during a session with an
// in-memory host.

#include "Client/Controllers/ControllerChoices.hpp"
#include "Client/Controllers/ControllerSettings.hpp"
#include "Client/Controllers/QuickActionEditor.hpp"
#include "Client/Controllers/QuickActionStore.hpp"
#include "Client/Controllers/QuickActionsSheet.hpp"
#include "Client/Controllers/ShortcutsMenu.hpp"
#include "ClientTests/App/LiveViewer.hpp"
#include "Platform/Base64.hpp"
#include "QuorvaneKit/Base/Json.hpp"
#include "QuorvaneKit/Protocol/InputEvent.hpp"
#include "Support/Screens.hpp"

#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTimer>
#include <QToolButton>

#include <filesystem>

using namespace quorvane;
using namespace quorvane::client;
using namespace quorvane::client::testing;

// Named, the tests too: the test files are compiled in batches, where file-local names would meet.
namespace controllersheets {

void picture(QWidget* widget, const std::string& file) {
    quorvane::testing::saveScreen(widget, quorvane::testing::screenFolder("controller-sheets") / file);
}

template <class Sheet> Sheet* shown(QWidget* under) {
    for (Sheet* sheet : under->findChildren<Sheet*>())
        if (sheet->isVisible()) return sheet;
    return nullptr;
}

// Answers the next question box (one that runs its own loop) with the button titled `answer`, as the user
// would; `asked` gets the box's text.
void answerNextQuestion(const QString& answer, QString* asked) {
    QTimer::singleShot(0, [answer, asked] {
        for (QWidget* top : QApplication::topLevelWidgets())
            if (auto* box = qobject_cast<QMessageBox*>(top); box && box->isVisible()) {
                *asked = box->text();
                for (QAbstractButton* b : box->buttons())
                    if (b->text().remove('&') == answer) {
                        b->click();
                        return;
                    }
                box->reject();
            }
    });
}

// The user's own actions as stored for a host under "quickActions".
std::vector<QuickAction> storedActions(const platform::Defaults& standard, const std::string& host) {
    const auto all = standard.object(QuickActionStore::actionsKey);
    const auto entry = all.find(host);
    if (entry == all.end() || !entry->is_string()) return {};
    const auto data = platform::base64Decode(entry->get<std::string>());
    if (!data) return {};
    return json::decode<std::vector<QuickAction>>(json::parse(*data));
}

// The mapping as stored for a host's key under "controllerMappings".
std::optional<ControllerMapping> storedMapping(const platform::Defaults& standard, const std::string& key) {
    const auto all = standard.object(ControllerChoices::mappingsKey);
    const auto entry = all.find(key);
    if (entry == all.end() || !entry->is_string()) return std::nullopt;
    const auto data = platform::base64Decode(entry->get<std::string>());
    if (!data) return std::nullopt;
    return ControllerMapping::read(*data);
}

QuickActionsSheet* openSheet(LiveViewer& viewer) {
    QAction* edit = menuBarItem(viewer.window->menuBar(), {"Shortcuts", "Edit Shortcuts and Text…"});
    if (!edit || !edit->isEnabled()) return nullptr;
    edit->trigger();
    viewer.settle();
    return shown<QuickActionsSheet>(viewer.window);
}

QuickActionEditor* addNew(LiveViewer& viewer, QuickActionsSheet* sheet) {
    auto* add = sheet->findChild<QToolButton*>("add");
    if (!add) return nullptr;
    add->click();
    viewer.settle();
    return shown<QuickActionEditor>(sheet);
}

struct ControllerSheetsDisplay : ::testing::Test {
    QApplication& app = clienttest::app();
};

// A text to type made in the editor is kept for the host, listed in the Shortcuts menu and typed on the host
// when chosen there; its row's edit button changes it and the editor's Delete takes it away after asking.
TEST_F(ControllerSheetsDisplay, ATextMadeInTheEditorIsKeptListedTypedChangedAndDeleted) {
    LiveViewer viewer;
    viewer.goLive();
    QuickActionsSheet* sheet = openSheet(viewer);
    ASSERT_TRUE(sheet) << "no quick actions sheet";
    QuickActionEditor* editor = addNew(viewer, sheet);
    ASSERT_TRUE(editor) << "the add button opened no editor";
    EXPECT_EQ(editor->windowTitle(), "New");
    EXPECT_FALSE(editor->deleteButton()) << "nothing to delete yet";

    editor->kindButton(QuickAction::Kind::text)->click();
    EXPECT_FALSE(editor->saveButton()->isEnabled()) << "no name and no text";
    editor->nameField()->setText("Sign & send");
    auto* text = editor->findChild<QPlainTextEdit*>();
    ASSERT_TRUE(text && text->isVisibleTo(editor));
    text->setPlainText("Regards\nAnn");
    ASSERT_TRUE(editor->saveButton()->isEnabled());
    picture(editor, "new-text.png");
    editor->saveButton()->click();
    viewer.settle();
    EXPECT_FALSE(shown<QuickActionEditor>(sheet)) << "saving closes the editor";

    // Stored for the host at once, and shown in the sheet.
    auto stored = storedActions(*viewer.standard, "Studio");
    ASSERT_EQ(stored.size(), 1u);
    const QuickAction made = stored.front();
    EXPECT_EQ(made.kind, QuickAction::Kind::text);
    EXPECT_EQ(made.name, "Sign & send");
    EXPECT_EQ(made.text, "Regards\nAnn");
    EXPECT_TRUE(sheet->rowButton(made.id, "run"));
    picture(sheet, "sheet-with-own-text.png");
    sheet->close();
    viewer.settle();

    // Listed in the Shortcuts menu; chosen there it is typed on the host.
    QAction* run = menuBarItem(viewer.window->menuBar(), {"Shortcuts", "Yours", "Sign && send"});
    ASSERT_TRUE(run) << "not in the Shortcuts menu";
    run->trigger();
    viewer.settle();
    EXPECT_EQ(viewer.received<InputEvent>(), InputEvent::typingEvents("Regards\nAnn"));

    // Changed through the row's edit button: the same action, renamed.
    sheet = openSheet(viewer);
    ASSERT_TRUE(sheet);
    QToolButton* edit = sheet->rowButton(made.id, "edit");
    ASSERT_TRUE(edit);
    edit->click();
    viewer.settle();
    editor = shown<QuickActionEditor>(sheet);
    ASSERT_TRUE(editor);
    EXPECT_EQ(editor->windowTitle(), "Change");
    EXPECT_EQ(editor->nameField()->text(), "Sign & send");
    editor->nameField()->setText("Sign off");
    editor->saveButton()->click();
    viewer.settle();
    stored = storedActions(*viewer.standard, "Studio");
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored.front().id, made.id);
    EXPECT_EQ(stored.front().name, "Sign off");
    EXPECT_TRUE(menuBarItem(viewer.window->menuBar(), {"Shortcuts", "Yours", "Sign off"}));
    EXPECT_FALSE(menuBarItem(viewer.window->menuBar(), {"Shortcuts", "Yours", "Sign && send"}));

    // Delete asks first: cancelled, it stays; confirmed, it is gone from the store and the menu.
    for (const auto& [answer, kept] :
         {std::pair{QString("Cancel"), true}, std::pair{QString("Yes"), false}}) {
        SCOPED_TRACE(answer.toStdString());
        edit = sheet->rowButton(made.id, "edit");
        ASSERT_TRUE(edit);
        edit->click();
        viewer.settle();
        editor = shown<QuickActionEditor>(sheet);
        ASSERT_TRUE(editor && editor->deleteButton());
        QString asked;
        answerNextQuestion(answer, &asked);
        editor->deleteButton()->click();
        viewer.settle();
        EXPECT_EQ(asked, "Delete Sign off?");
        EXPECT_EQ(storedActions(*viewer.standard, "Studio").size(), kept ? 1u : 0u);
        if (kept) {
            // Still open after a cancelled question: the user leaves it with Cancel.
            ASSERT_TRUE(shown<QuickActionEditor>(sheet));
            for (auto* button : editor->findChildren<QPushButton*>())
                if (button->text().remove('&') == "Cancel") button->click();
            viewer.settle();
        }
        EXPECT_FALSE(shown<QuickActionEditor>(sheet));
    }
    EXPECT_FALSE(sheet->rowButton(made.id, "run"));
    EXPECT_FALSE(menuBarItem(viewer.window->menuBar(), {"Shortcuts", "Yours"})) << "no own actions left";
}

// A shortcut made with the modifier buttons and the key picker is kept with those keys, named with them in
// the Shortcuts menu, and sends them to the host when chosen there.
TEST_F(ControllerSheetsDisplay, AShortcutMadeWithTheKeyPickerSendsItsKeys) {
    LiveViewer viewer;
    viewer.goLive();
    QuickActionsSheet* sheet = openSheet(viewer);
    ASSERT_TRUE(sheet);
    QuickActionEditor* editor = addNew(viewer, sheet);
    ASSERT_TRUE(editor);
    ASSERT_TRUE(editor->kindButton(QuickAction::Kind::shortcut)->isChecked()) << "a new one is a shortcut";
    editor->nameField()->setText("Reload all");
    // Command is on for a new shortcut; the user adds Shift and picks the Escape key.
    ASSERT_TRUE(editor->modifierButton(3)->isChecked());
    editor->modifierButton(2)->click();
    QComboBox* picker = editor->keyPicker();
    const int escape = picker->findText("Escape");
    ASSERT_GE(escape, 0);
    picker->setCurrentIndex(escape);
    Q_EMIT picker->activated(escape);
    viewer.settle();
    EXPECT_FALSE(editor->keyField()->isVisibleTo(editor)) << "a named key needs no typed character";
    EXPECT_EQ(editor->keysFooter()->text().toStdString().rfind("Sends Shift+Super+Esc.", 0), 0u)
        << editor->keysFooter()->text().toStdString();
    picture(editor, "new-shortcut.png");
    ASSERT_TRUE(editor->saveButton()->isEnabled());
    editor->saveButton()->click();
    viewer.settle();

    const auto stored = storedActions(*viewer.standard, "Studio");
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored.front().kind, QuickAction::Kind::shortcut);
    EXPECT_EQ(stored.front().keyCode, std::optional<std::uint16_t>(53));
    const InputEvent::KeyModifiers modifiers{InputEvent::KeyModifiers::command,
                                             InputEvent::KeyModifiers::shift};
    EXPECT_EQ(stored.front().modifiers, modifiers.rawValue);
    sheet->close();
    viewer.settle();

    QAction* run =
        menuBarItem(viewer.window->menuBar(), {"Shortcuts", "Yours", "Reload all   Shift+Super+Esc"});
    ASSERT_TRUE(run) << "not in the Shortcuts menu with its keys";
    run->trigger();
    viewer.settle();
    const std::vector<InputEvent> keys{InputEvent::key(53, true, modifiers),
                                       InputEvent::key(53, false, modifiers)};
    EXPECT_EQ(viewer.received<InputEvent>(), keys);
}

// File › "Game Controller…" during a session: a button's new action is stored for that host and is the
// host's mapping from then on; "Reset to standard" asks, then brings the standard mapping back.
TEST_F(ControllerSheetsDisplay, AButtonsActionIsStoredForTheSessionsHostAndResetBringsTheStandardBack) {
    LiveViewer viewer;
    viewer.goLive();
    QAction* open = menuBarItem(viewer.window->menuBar(), {"File", "Game Controller…"});
    ASSERT_TRUE(open && open->isEnabled());
    open->trigger();
    viewer.settle();
    auto* screen = shown<ControllerSettings>(viewer.window);
    ASSERT_TRUE(screen) << "no controller screen";
    const auto& choices = *viewer.controllerParts->choices;
    const std::string key = choices.hostKey("Studio");
    EXPECT_EQ(choices.mapping("Studio"), ControllerMapping::standard());

    // The south button's row offers the actions in its menu; the user picks "Right click".
    auto* row = screen->findChild<QToolButton*>(
        "controller-row-" + QString::fromStdString(std::string(toString(ControllerInput::south))));
    ASSERT_TRUE(row && row->isEnabled() && row->menu());
    QAction* rightClick = nullptr;
    for (QAction* a : row->menu()->actions())
        if (a->text() == "Right click") rightClick = a;
    ASSERT_TRUE(rightClick);
    rightClick->trigger();
    viewer.settle();

    auto expected = ControllerMapping::standard();
    expected.actions[ControllerInput::south] = ControllerAction::mouseButton(1);
    EXPECT_EQ(storedMapping(*viewer.standard, key), expected) << "stored under the host's key " << key;
    EXPECT_EQ(choices.mapping("Studio"), expected);
    EXPECT_EQ(choices.mapping("Elsewhere"), ControllerMapping::standard()) << "another host keeps its own";
    // The screen shows the new action on the rebuilt row.
    row = screen->findChild<QToolButton*>(
        "controller-row-" + QString::fromStdString(std::string(toString(ControllerInput::south))));
    ASSERT_TRUE(row);
    EXPECT_TRUE(row->accessibleName().endsWith(
        QString::fromStdString(expected.actions[ControllerInput::south].displayName())))
        << row->accessibleName().toStdString();
    picture(screen, "controller-mapped.png");

    // Reset asks first; cancelled it changes nothing, confirmed the standard mapping is back.
    for (const auto& [answer, after] : {std::pair{QString("Cancel"), expected},
                                        std::pair{QString("Reset"), ControllerMapping::standard()}}) {
        SCOPED_TRACE(answer.toStdString());
        auto* reset = screen->findChild<QPushButton*>("controller-reset");
        ASSERT_TRUE(reset && reset->isEnabled());
        QString asked;
        answerNextQuestion(answer, &asked);
        reset->click();
        viewer.settle();
        EXPECT_EQ(asked, "Reset the mapping to standard?");
        EXPECT_EQ(choices.mapping("Studio"), after);
    }
    EXPECT_EQ(storedMapping(*viewer.standard, key), ControllerMapping::standard());
}

// A host of the "pc" kind is a Linux desktop: its ready-made shortcuts are a Linux desktop's, pinned and
// listed with their keys as Linux names them, and the editor names Ctrl, Alt, Shift and Super. Chosen from
// the menu, Lock the screen sends Super+L.
TEST_F(ControllerSheetsDisplay, ALinuxHostGetsLinuxShortcutsAndKeyNames) {
    LiveViewer viewer;
    viewer.hostKind = "pc";
    viewer.goLive();
    for (const char* name : {"Activities or applications menu   Super", "Switch windows   Alt+Tab",
                             "Close window   Alt+F4", "Workspace to the right   Ctrl+Alt+Right"})
        EXPECT_TRUE(menuBarItem(viewer.window->menuBar(), {"Shortcuts", name})) << name;
    for (const char* windows : {"Start menu", "Task Manager", "Mission Control"})
        for (const auto& action : CommonShortcuts::all(viewer.hostKind))
            EXPECT_EQ(action.name.find(windows), std::string::npos) << action.name;
    // Found last: the menu is filled anew each time it opens.
    QAction* lock = menuBarItem(viewer.window->menuBar(), {"Shortcuts", "Lock the screen   Super+L"});
    ASSERT_TRUE(lock) << "the pinned Linux shortcut is not in the Shortcuts menu";
    lock->trigger();
    viewer.settle();
    const InputEvent::KeyModifiers super{InputEvent::KeyModifiers::command};
    EXPECT_EQ(viewer.received<InputEvent>(), std::vector<InputEvent>{InputEvent::character("l", super)});

    QuickActionsSheet* sheet = openSheet(viewer);
    ASSERT_TRUE(sheet);
    picture(sheet, "linux-quick-actions.png");
    QuickActionEditor* editor = addNew(viewer, sheet);
    ASSERT_TRUE(editor);
    QStringList names;
    for (int i = 0; i < 4; ++i)
        names << editor->modifierButton(i)->text();
    EXPECT_EQ(names.join(","), "Ctrl,Alt,Shift,Super");
    editor->nameField()->setText("Terminal");
    EXPECT_TRUE(editor->modifierButton(0)->isChecked()) << "a new shortcut holds Ctrl on a Linux desktop";
    editor->modifierButton(1)->click();
    editor->setCharacterText("t");
    viewer.settle();
    EXPECT_EQ(editor->keysFooter()->text().toStdString().rfind("Sends Ctrl+Alt+T.", 0), 0u)
        << editor->keysFooter()->text().toStdString();
    picture(editor, "linux-editor.png");
}

} // namespace controllersheets
