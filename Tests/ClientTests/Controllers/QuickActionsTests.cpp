/*
 * Checks the quick actions of each host from storage to screen: the store that keeps a host's own
 * actions and its pins, the sheet and editor that change them, and the menu that runs them. load()
 * picks the host that later calls read and write, so it comes first in each test that uses the
 * store. The two lists sit in the defaults under separate keys, each an object keyed by host name,
 * which is why some tests write there directly and load again. Tests that build widgets first call
 * clienttest::app().
 */
#include "Client/Controllers/QuickActionEditor.hpp"
#include "Client/Controllers/QuickActionStore.hpp"
#include "Client/Controllers/QuickActionsSheet.hpp"
#include "Client/Controllers/ShortcutsMenu.hpp"
#include "ClientTests/Support/ClientTestSupport.hpp"
#include "Platform/Base64.hpp"
#include "Platform/Defaults.hpp"
#include "QuorvaneKit/Base/Json.hpp"
#include "Support/TempFolder.hpp"

#include <QComboBox>
#include <QDialogButtonBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QToolButton>
#include <gtest/gtest.h>

#include <filesystem>

namespace quorvane::client {
namespace {

using M = InputEvent::KeyModifiers;

// The members build on one another in this order: the defaults live in the folder, and the store
// uses the defaults and the queue. A new folder for each test means that nothing is stored at
// first.
struct QuickFixture : ::testing::Test {
    quorvane::testing::TempFolder folder;
    std::shared_ptr<platform::ManualQueue> main = platform::ManualQueue::make("main");
    std::shared_ptr<platform::Defaults> defaults =
        std::make_shared<platform::Defaults>(folder / "client.json");
    std::shared_ptr<QuickActionStore> store = std::make_shared<QuickActionStore>(defaults, main);

    // Actions made here differ in id and name alone, so comparing two of them shows which save
    // won.
    static QuickAction own(const std::string& id, const std::string& name = "Mine") {
        return QuickAction::withCharacter(id, name, M::command, "k");
    }
    // Saves a picture for a person to look at; the test fails if it cannot be written, but nothing
    // compares it with an earlier one. The widget may not have been shown, so it is first given a
    // size from its hint and its minimum.
    static void picture(QWidget& widget, const std::string& name) {
        widget.resize(widget.sizeHint().expandedTo(widget.minimumSize()));
        std::filesystem::create_directories("screens");
        ASSERT_TRUE(widget.grab().save(QString::fromStdString("screens/" + name)));
    }
};

TEST_F(QuickFixture, ANewHostLoadsDefaultPinsAndWritesNothing) {
    store->load("Studio", std::nullopt);
    EXPECT_TRUE(store->own().empty());
    EXPECT_EQ(store->pinnedIDs(), CommonShortcuts::pinnedAtFirst());
    EXPECT_EQ(store->pinned().size(), 5u);
    // The default pins are worked out on reading. Were they written here, the host would count as
    // having a stored bar and would not follow a kind learned later.
    EXPECT_FALSE(defaults->contains(QuickActionStore::actionsKey));
    EXPECT_FALSE(defaults->contains(QuickActionStore::pinsKey));
}

TEST_F(QuickFixture, SavingAppendsOncePinsAndRefusesWhatCannotRun) {
    store->load("Studio", std::nullopt);
    store->save(own("a"));
    auto edited = own("a", "Renamed");
    store->save(edited);
    // The second save has the same id, so it replaces the action in place and leaves its single
    // pin alone.
    EXPECT_EQ(store->own(), std::vector<QuickAction>{edited});
    EXPECT_EQ(std::count(store->pinnedIDs().begin(), store->pinnedIDs().end(), "a"), 1);
    // Three saves that must change nothing: a name of spaces only, a key of two characters, and an
    // id beginning with "common." as the ready-made ones do.
    store->save(own("b", "   "));
    store->save(QuickAction::withCharacter("c", "Two", M::command, "ab"));
    store->save(QuickAction::withKey("common.mine", "Ready", M::command, 4));
    EXPECT_EQ(store->own().size(), 1u);
    store->remove(edited);
    EXPECT_TRUE(store->own().empty());
    // Removing the action takes its pin along, which leaves exactly the bar the host began with.
    EXPECT_EQ(store->pinnedIDs(), CommonShortcuts::pinnedAtFirst());
    const auto spotlight = *store->resolve("common.spotlight");
    store->togglePin(spotlight);
    EXPECT_EQ(std::count(store->pinnedIDs().begin(), store->pinnedIDs().end(), "common.spotlight"), 0);
    store->togglePin(spotlight);
    // Spotlight was pinned at first, so one toggle removes it and the next puts it at the end, not
    // back in its old place.
    EXPECT_EQ(store->pinnedIDs().back(), "common.spotlight");
}

TEST_F(QuickFixture, HostsKeepApartAndStoredPinsSurviveAKindChange) {
    store->load("Studio", std::nullopt);
    store->save(own("a"));
    store->load("Tower", std::nullopt);
    EXPECT_TRUE(store->own().empty());
    store->learned(std::string("PC"));
    // Nothing was stored for Tower, so learning its kind swaps the default bar. The kind is
    // written "PC" here and "pc" below, and both have to count.
    EXPECT_EQ(store->pinnedIDs(), CommonShortcuts::pinnedAtFirstForPC());
    store->load("Studio", std::nullopt);
    EXPECT_EQ(store->own().size(), 1u);
    store->learned(std::string("pc"));
    // Studio's bar was stored: it stays, and its Mac ids no longer resolve on a PC.
    EXPECT_EQ(store->pinnedIDs().back(), "a");
    // Of the pins stored for Studio, just the user's own action still resolves; the ids of the
    // others stay in the list.
    EXPECT_EQ(store->pinned().size(), 1u);
}

TEST_F(QuickFixture, DamagedStoredListsReadAsEmptyAndAreKeptUntilTheNextChange) {
    // Three kinds of damage: text that is not JSON, an entry with nothing but an id and a name,
    // and an entry whose kind is unknown.
    for (const std::string& bad : {std::string("not json"), std::string(R"([{"id":"x","name":"n"}])"),
                                   std::string(R"([{"id":"x","name":"n","kind":"macro","modifiers":0}])")}) {
        // Each host's list is stored as base64 of its JSON text. The entry for the other host is
        // not even valid base64, so it survives only if the store leaves it unread and unchanged.
        defaults->set(QuickActionStore::actionsKey,
                      nlohmann::json{{"Studio", platform::base64Encode(asBytes(bad))}, {"Other", "kept"}});
        store->load("Studio", std::nullopt);
        EXPECT_TRUE(store->own().empty()) << bad;
    }
    store->save(own("a"));
    const auto stored = *defaults->value(QuickActionStore::actionsKey);
    EXPECT_EQ(stored["Other"], "kept");
    const auto data = platform::base64Decode(stored["Studio"].get<std::string>());
    // The save starts from the empty list that was read, so the new action alone replaces the
    // damaged data.
    EXPECT_EQ(json::decode<std::vector<QuickAction>>(json::parse(*data)), std::vector<QuickAction>{own("a")});
}

// A stored action of 10,000 keys is no reason to refuse the host's list: nothing in the stored form limits a
// text, so it loads whole, types in text events of at most 2000 bytes (line breaks as Return presses), shows
// its first 60 characters on its row, and the store goes on saving beside it. A shortcut whose one key is
// 10,000 characters loads too, but sends nothing.
TEST_F(QuickFixture, AStoredActionOfTenThousandKeysLoadsRunsInPiecesAndTheStoreGoesOn) {
    struct Case {
        const char* what;
        QuickAction action;
        std::size_t events;
        bool usable;
    };
    const std::string letters(10'000, 'a');
    // 10,000 letters at 2000 bytes an event make 5 events. 10,000 line breaks make a press and a
    // release each, so 20,000. The overlong key makes none and is not usable.
    const Case cases[] = {
        {"10,000 letters", QuickAction::typing("big", "Big", letters), 5, true},
        {"10,000 line breaks", QuickAction::typing("big", "Big", std::string(10'000, '\n')), 20'000, true},
        {"a key of 10,000 letters", QuickAction::withCharacter("big", "Big", M::command, letters), 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The pass before stored a bar with "small" on it; without this the next case would start
        // from that bar.
        defaults->remove(QuickActionStore::pinsKey);
        defaults->set(
            QuickActionStore::actionsKey,
            nlohmann::json{{"Studio", platform::base64Encode(asBytes(
                                          json::encode(std::vector<QuickAction>{c.action}).dump()))}});
        store->load("Studio", std::nullopt);
        // An ASSERT, because the lines below index the first action and would read past an empty
        // list.
        ASSERT_EQ(store->own(), std::vector<QuickAction>{c.action});
        const auto events = store->own()[0].events();
        EXPECT_EQ(events.size(), c.events);
        for (const auto& e : events) {
            if (const auto* text = e.as<InputEvent::Text>()) {
                EXPECT_LE(text->text.size(), 2000u);
            }
        }
        EXPECT_EQ(store->own()[0].isUsable(), c.usable);
        // A letter shows as itself, giving 60 characters. A line break shows as a space, the
        // return sign and a space, giving 180. The length is taken from a QString because the sign
        // is several bytes long in UTF-8.
        if (c.action.kind == QuickAction::Kind::text) {
            EXPECT_EQ(QString::fromStdString(QuickActionsSheet::keysText(c.action)).size(),
                      c.action.text->front() == 'a' ? 60 : 60 * 3);
        }
        store->save(own("small"));
        // Loading again reads back what the save wrote, so this checks the stored form and not
        // just the list in memory.
        store->load("Studio", std::nullopt);
        EXPECT_EQ(store->own(), (std::vector<QuickAction>{c.action, own("small")}));
        EXPECT_EQ(store->pinned().back().id, "small");
    }
}

TEST_F(QuickFixture, DraggingSkipsPinsThatDoNotResolve) {
    store->load("Studio", std::nullopt);
    store->save(own("a"));
    store->save(own("b"));
    // "gone" belongs to no action, so the bar shows two rows while three ids are stored.
    auto pins = nlohmann::json{{"Studio", {"a", "gone", "b"}}};
    defaults->set(QuickActionStore::pinsKey, pins);
    store->load("Studio", std::nullopt);
    clienttest::app();
    QuickActionsSheet sheet(
        store, [](const QuickAction&) { return true; }, "Studio");
    sheet.dropOnBar({1}, 0);
    // Row 1 on the bar is "b", though index 1 in the stored list is "gone". Dropping it at row 0
    // turns a, b into b, a, and the unresolved id keeps its place between them.
    EXPECT_EQ(store->pinnedIDs(), (std::vector<std::string>{"b", "gone", "a"}));
}

TEST_F(QuickFixture, TheSheetListsThreeSectionsRunsAndCloses) {
    clienttest::app();
    store->load("Studio", std::nullopt);
    store->save(QuickAction::typing("t", "Greeting", "Dear Sir,\nThanks"));
    std::vector<QuickAction> ran;
    QuickActionsSheet sheet(
        store,
        [&](const QuickAction& a) {
            ran.push_back(a);
            return true;
        },
        "Studio");
    // The sheet has to be visible before the run, or the last check would pass without anything
    // having closed.
    sheet.show();
    // A pinned ready-made action shows twice, with its pin filled in both rows; it has no edit button.
    ASSERT_TRUE(sheet.rowButton("bar:common.spotlight", "pin"));
    // The prefix "bar:" names an action's row in the pinned section; the bare id names its row in
    // the section it belongs to.
    EXPECT_TRUE(sheet.rowButton("bar:common.spotlight", "pin")->isChecked());
    EXPECT_TRUE(sheet.rowButton("common.spotlight", "pin")->isChecked());
    EXPECT_FALSE(sheet.rowButton("common.spotlight", "edit"));
    EXPECT_TRUE(sheet.rowButton("t", "edit"));
    EXPECT_EQ(QuickActionsSheet::keysText(*store->resolve("t")), "Dear Sir, \u23CE Thanks");
    // The cut is plain: 60 of the 100 letters, with no ellipsis.
    EXPECT_EQ(QuickActionsSheet::keysText(QuickAction::typing("x", "n", std::string(100, 'z'))),
              std::string(60, 'z'));
    picture(sheet, "quick-actions-sheet.png");
    sheet.rowButton("bar:t", "run")->click();
    ASSERT_EQ(ran.size(), 1u);
    EXPECT_EQ(ran[0].id, "t");
    // The run callback returned true, and the sheet closes after it.
    EXPECT_FALSE(sheet.isVisible());
}

TEST_F(QuickFixture, AddingThroughTheEditorPutsTheActionLastOnTheBar) {
    clienttest::app();
    store->load("Studio", std::string("pc"));
    QuickActionsSheet sheet(
        store, [](const QuickAction&) { return true; }, "Tower");
    sheet.openNew();
    auto* editor = sheet.editor();
    ASSERT_TRUE(editor);
    EXPECT_EQ(editor->windowTitle(), "New");
    EXPECT_TRUE(editor->modifierButton(0)->isChecked()) << "Ctrl, as most shortcuts on a Linux desktop";
    // A new draft has neither a name nor a key yet, so there is nothing to save, and nothing
    // stored to delete.
    EXPECT_FALSE(editor->saveButton()->isEnabled());
    EXPECT_FALSE(editor->deleteButton());
    EXPECT_EQ(editor->draft().id.size(), 36u);
    editor->nameField()->setText("Bold");
    editor->setCharacterText("a");
    editor->setCharacterText("ab");
    // The field holds one character. Typing b after a gives "ab", and the newest character
    // replaces the old one.
    EXPECT_EQ(editor->keyField()->text(), "b");
    EXPECT_TRUE(editor->keysFooter()->text().startsWith(
        "Sends Ctrl+B. A letter is sent as that letter, whatever the computer"))
        << editor->keysFooter()->text().toStdString();
    picture(*editor, "quick-action-editor-new.png");
    editor->saveButton()->click();
    // Saving ends the editor, so the pointer taken above must not be used from here on.
    EXPECT_FALSE(sheet.editor());
    ASSERT_EQ(store->own().size(), 1u);
    EXPECT_EQ(store->pinnedIDs().back(), store->own()[0].id);
    // Cancelling a second new one changes nothing.
    sheet.openNew();
    // Name and key are both filled in, so this draft could be saved and Cancel is what keeps it
    // out of the store.
    sheet.editor()->nameField()->setText("Other");
    sheet.editor()->setCharacterText("q");
    sheet.editor()->findChild<QDialogButtonBox*>()->button(QDialogButtonBox::Cancel)->click();
    EXPECT_EQ(store->own().size(), 1u);
    picture(sheet, "quick-actions-sheet-pc.png");
}

TEST_F(QuickFixture, TheEditorsKeyPickerKindAndDelete) {
    clienttest::app();
    store->load("Studio", std::nullopt);
    store->save(own("a", "Mine"));
    QuickActionsSheet sheet(
        store, [](const QuickAction&) { return true; }, "Studio");
    sheet.openEditor(*store->resolve("a"));
    auto* editor = sheet.editor();
    EXPECT_EQ(editor->windowTitle(), "Change");
    editor->setKey(53);
    // A chosen key and a typed character exclude each other: picking Escape clears the "k" and
    // hides its field.
    EXPECT_FALSE(editor->draft().character);
    EXPECT_TRUE(editor->keyField()->isHidden());
    EXPECT_EQ(editor->keyPicker()->currentText(), "Escape");
    picture(*editor, "quick-action-editor-key.png");
    editor->setKey(-1);
    // -1 goes back to typing a character. The field returns empty; the earlier "k" is not
    // restored.
    EXPECT_EQ(editor->draft().character, "");
    EXPECT_FALSE(editor->keyField()->isHidden());
    // The buttons are clicked, not set, so that the editor's own handling runs and the draft
    // changes with them.
    for (int i = 0; i < 4; ++i)
        if (editor->modifierButton(i)->isChecked()) editor->modifierButton(i)->click();
    // With no character and no modifier there are no keys to name, so the footer loses its "Sends"
    // sentence.
    EXPECT_EQ(editor->keysFooter()->text(),
              "A letter is sent as that letter, whatever the computer's keyboard layout.");
    editor->setKey(126);
    editor->kindButton(QuickAction::Kind::text)->click();
    picture(*editor, "quick-action-editor-text.png");
    QString asked;
    // Answers in place of the user and records the question; true means delete.
    editor->confirmDelete = [&](const QString& title) {
        asked = title;
        return true;
    };
    editor->nameField()->setText("");
    editor->deleteButton()->click();
    // The name field was emptied first, so the question says "this shortcut" instead of using a
    // name.
    EXPECT_EQ(asked, "Delete this shortcut?");
    EXPECT_TRUE(store->own().empty());
    EXPECT_EQ(std::count(store->pinnedIDs().begin(), store->pinnedIDs().end(), "a"), 0);
}

TEST_F(QuickFixture, SwitchingToTextKeepsTheKeysInTheSavedAction) {
    clienttest::app();
    QuickAction saved;
    // The editor stands alone here, without a sheet or a store; of its callbacks the first, which
    // receives the saved action, is the one that matters.
    QuickActionEditor editor(own("a"), false, {[&](const QuickAction& a) { saved = a; }, [] {}, [] {}},
                             std::nullopt);
    editor.setKey(126);
    editor.kindButton(QuickAction::Kind::text)->click();
    EXPECT_FALSE(editor.saveButton()->isEnabled());
    editor.findChild<QPlainTextEdit*>()->setPlainText("hi");
    editor.saveButton()->click();
    EXPECT_EQ(saved.kind, QuickAction::Kind::text);
    // The key and the modifiers chosen before the switch stay in the saved action although its
    // kind is now text, so changing the kind back finds them.
    EXPECT_EQ(saved.keyCode, 126);
    EXPECT_EQ(saved.modifiers, M::command.rawValue);
    EXPECT_EQ(saved.text, "hi");
}

TEST_F(QuickFixture, TheShortcutsMenu) {
    clienttest::app();
    store->load("Studio", std::nullopt);
    int edits = 0;
    std::vector<std::string> ran;
    ShortcutsMenu menu(
        store, [&](const QuickAction& a) { ran.push_back(a.id); }, [&] { ++edits; });
    menu.fill();
    auto actions = menu.actions();
    // Five pins, a separator, the "Computer shortcuts" entry, one more entry and the edit entry;
    // the indexes below rest on this order.
    ASSERT_EQ(actions.size(), 5u + 1 + 1 + 1 + 1);
    // Keys in this desktop's words, whatever the host: a host that names no kind gets the Mac set of keys.
    EXPECT_EQ(actions[0]->text(), "Mission Control   Ctrl+Up");
    EXPECT_TRUE(actions[5]->isSeparator());
    EXPECT_EQ(actions[6]->text(), "Computer shortcuts");
    EXPECT_EQ(actions.back()->text(), "Edit Shortcuts and Text…");
    actions.back()->trigger();
    actions[1]->trigger();
    EXPECT_EQ(edits, 1);
    EXPECT_EQ(ran, std::vector<std::string>{"common.spotlight"});
    store->save(QuickAction::typing("t", "Sign & send", "x"));
    menu.fill();
    // The list is fetched again because fill() builds the menu anew and the earlier list describes
    // the old one.
    actions = menu.actions();
    // Qt reads a single & in a menu text as the mark of an access key, so it is doubled to show as
    // written. The new pin is last on the bar, at index 5.
    EXPECT_EQ(actions[5]->text(), "Sign && send");
    // The sixth pin moves what follows down by one, so "Computer shortcuts" would now be at 7; the
    // user's own section comes in ahead of it.
    EXPECT_EQ(actions[7]->text(), "Yours");
}

} // namespace
} // namespace quorvane::client
