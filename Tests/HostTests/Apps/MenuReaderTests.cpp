/*
 * Runs the menu reader against a tree of menus held in memory and checks its answers, its presses
 * and the exact lines it logs. An ask or a press is put on a manual queue and happens only when
 * the test drains it; the reader then consults the verdict, the app in front and the menus. An ask
 * ends in one MenuItems message, while a press ends only in a log line and, if it worked, an entry
 * in the tree's record. The last test needs no reader: it follows key bindings from their raw text
 * to the symbols shown beside an item.
 */
#include "Host/Apps/MenuReader.hpp"

#include <gtest/gtest.h>

#include <map>

using namespace quorvane;
using namespace quorvane::host;

namespace {

// An app's menus as a tree of entries, with the presses asked of it.
class TreeMenus final : public platform::AppMenus {
public:
    // A node with no children is not a menu that can be opened, whatever its entry's submenu flag
    // says; at() goes by the children alone.
    struct Node {
        platform::AppMenuEntry entry;
        std::vector<Node> children{};
    };
    // Top-level entries by process id. A process missing here counts as an app without a menu bar.
    std::map<std::int32_t, std::vector<Node>> bars;
    std::vector<std::string> pressed;

    // Tells three cases apart: an unknown process leaves both flags unset, a path that leads
    // nowhere sets menuBar alone, and a menu that was reached sets found as well. The reader words
    // its log line by that difference.
    platform::AppMenuLevel read(std::int32_t pid, const std::vector<std::int64_t>& path) override {
        platform::AppMenuLevel level;
        const auto bar = bars.find(pid);
        if (bar == bars.end()) return level;
        level.menuBar = true;
        const auto* nodes = at(bar->second, path);
        if (!nodes) return level;
        level.found = true;
        // Entries past mostEntries are dropped without a sign, so a longer menu comes back cut off
        // at that number.
        for (const auto& node : *nodes)
            if (level.entries.size() < mostEntries) level.entries.push_back(node.entry);
        return level;
    }
    // The last step of the path is the item and the steps before it are the menu holding it. For
    // {0, 2} the menu is at {0}, File, and the item is its third entry, Quit.
    platform::MenuPressOutcome press(std::int32_t pid, const std::vector<std::int64_t>& path,
                                     const std::string& title) override {
        const auto bar = bars.find(pid);
        if (bar == bars.end()) return platform::MenuPressOutcome::noMenuBar;
        // A path of one step names a title in the bar itself, which has no menu above it, so it
        // cannot be pressed.
        if (path.size() < 2) return platform::MenuPressOutcome::noMenu;
        const auto* nodes = at(bar->second, {path.begin(), path.end() - 1});
        if (!nodes) return platform::MenuPressOutcome::noMenu;
        if (path.back() < 0 || std::size_t(path.back()) >= nodes->size())
            return platform::MenuPressOutcome::noItem;
        // The title must match exactly, case included. It guards against a menu that changed since
        // it was read, where the same position now holds a different item.
        if ((*nodes)[std::size_t(path.back())].entry.title != title)
            return platform::MenuPressOutcome::otherTitle;
        // Recorded after the last check, so pressed holds successful presses only.
        pressed.push_back(title);
        return platform::MenuPressOutcome::pressed;
    }

private:
    // Walks down one index per step and returns the children reached, or null when an index is out
    // of range or the node there has none. An empty path gives the bar itself; {0, 2} gives null
    // because Quit is a leaf. The pointer leads into bars, so it holds only while that tree is
    // unchanged.
    static const std::vector<Node>* at(const std::vector<Node>& top, const std::vector<std::int64_t>& path) {
        const std::vector<Node>* nodes = &top;
        for (const auto i : path) {
            if (i < 0 || std::size_t(i) >= nodes->size() || (*nodes)[std::size_t(i)].children.empty())
                return nullptr;
            nodes = &(*nodes)[std::size_t(i)].children;
        }
        return nodes;
    }
};

platform::AppMenuEntry entry(std::string title, bool enabled = true) {
    platform::AppMenuEntry e;
    e.title = std::move(title);
    e.enabled = enabled;
    return e;
}

platform::AppMenuEntry separator() {
    platform::AppMenuEntry e;
    e.separator = true;
    return e;
}

// A reader with Editor, process 42, in front and the device allowed. The reader's callbacks read
// front and verdict afresh each time, so a test sets them between asks without building a new
// reader.
struct MenuReaderDesk : ::testing::Test {
    std::shared_ptr<platform::ManualQueue> queue = platform::ManualQueue::make("quorvane.menureader");
    std::shared_ptr<TreeMenus> menus = std::make_shared<TreeMenus>();
    std::optional<MenuReader::FrontApp> front = MenuReader::FrontApp{42, "Editor"};
    DeviceVerdict verdict = DeviceVerdict::allowed;
    std::vector<MenuItems> answers;
    std::vector<std::string> lines;
    std::shared_ptr<MenuReader> reader;

    void SetUp() override {
        auto save = entry("Save");
        save.key = "s";
        save.control = true;
        // File's positions are used as paths throughout the tests: 0 is Save, 1 the separator and
        // 2 Quit.
        TreeMenus::Node file{entry("File"), {{save}, {separator()}, {entry("Quit")}}};
        file.entry.submenu = true;
        // View is marked as a submenu but has no children, which serves the empty-menu case below.
        TreeMenus::Node view{entry("View"), {}};
        view.entry.submenu = true;
        menus->bars[42] = {file, view};
        MenuReader::Parts parts;
        parts.queue = queue;
        parts.menus = menus;
        parts.frontApp = [this] { return front; };
        parts.verdict = [this](DeviceAct act) {
            // Checked inside the callback, so every ask and press in these tests also proves that
            // the reader asks about menus and not some other act.
            EXPECT_EQ(act, DeviceAct::appMenus);
            return verdict;
        };
        parts.send = [this](const ControlMessage& m) {
            if (const auto* items = m.as<MenuItems>()) answers.push_back(*items);
        };
        parts.log = [this](const std::string& l) { lines.push_back(l); };
        reader = MenuReader::make(std::move(parts));
    }
    // Clears old answers, asks and drains, so the one message counted belongs to this ask. The
    // count is an EXPECT and does not stop the test, which is why an empty result is returned
    // rather than calling back() on an empty vector.
    MenuItems ask(MenuAsk a) {
        answers.clear();
        reader->ask(a);
        queue->drain();
        EXPECT_EQ(answers.size(), 1u) << "every ask gets one answer";
        return answers.empty() ? MenuItems{} : answers.back();
    }
};

} // namespace

TEST_F(MenuReaderDesk, ReadsTheFrontAppsMenuBarAndItsMenus) {
    // With no process named and an empty path, the ask means the bar of whichever app is in front.
    const auto bar = ask(MenuAsk{1, std::nullopt, {}});
    EXPECT_TRUE(bar.found);
    EXPECT_EQ(bar.app, "Editor");
    EXPECT_EQ(bar.pid, 42);
    ASSERT_EQ(bar.items.size(), 2u);
    EXPECT_EQ(bar.items[0].title, "File");
    EXPECT_TRUE(bar.items[0].submenu);

    const auto file = ask(MenuAsk{2, 42, {0}});
    ASSERT_TRUE(file.found);
    ASSERT_EQ(file.items.size(), 3u);
    // The entry's key "s" with control set arrives as one text: the control sign followed by the
    // capital letter.
    EXPECT_EQ(file.items[0], (MenuItem{"Save", true, std::nullopt, "\u2303S", false, false}));
    EXPECT_EQ(file.items[1], (MenuItem{"", false, std::nullopt, std::nullopt, false, true}));
    EXPECT_EQ(file.path, (MenuPath{0}));
    EXPECT_EQ(lines.back(), "menus: app 42, depth 1: 3 items");
}

TEST_F(MenuReaderDesk, AnswersNotFoundWithItsReason) {
    // Each case makes one change to the desk, then gives the ask, the expected log line and the
    // process id in the answer. The id is 0 when the ask fails before an app is settled on, and
    // the app's own once its menus were looked at.
    const struct {
        const char* what;
        std::function<void(MenuReaderDesk&)> set;
        MenuAsk ask;
        std::string line;
        std::int32_t pid;
    } cases[] = {
        {"locked",
         [](MenuReaderDesk& d) { d.verdict = DeviceVerdict::locked; },
         {1, std::nullopt, {}},
         "menus: ask at depth 0: this computer is locked; answered not found",
         0},
        {"no control",
         [](MenuReaderDesk& d) { d.verdict = DeviceVerdict::notAllowed; },
         {1, std::nullopt, {}},
         "menus: ask at depth 0: this device may not control this computer; answered not found",
         0},
        {"nothing in front",
         [](MenuReaderDesk& d) { d.front.reset(); },
         {1, std::nullopt, {}},
         "menus: ask at depth 0: no app in front (or only Quorvane Host); answered not found",
         0},
        {"another app in front",
         [](MenuReaderDesk&) {},
         {1, 7, {0}},
         "menus: ask at depth 1: app 7 is no longer in front; answered not found",
         0},
        {"no menu bar",
         [](MenuReaderDesk& d) {
             // Process 9 has no entry in bars, so it is in front but without a menu bar.
             d.front = MenuReader::FrontApp{9, "xterm"};
         },
         {1, std::nullopt, {}},
         "menus: ask at depth 0: app 9 has no menu bar the accessibility bus can see; answered not found",
         9},
        {"path leads nowhere",
         [](MenuReaderDesk&) {},
         {1, 42, {0, 2}},
         "menus: ask at depth 2: the path no longer leads to a menu in app 42; answered not found",
         42},
        {"an empty menu",
         [](MenuReaderDesk&) {},
         {1, 42, {1}},
         "menus: ask at depth 1: the path no longer leads to a menu in app 42; answered not found",
         42},
    };
    for (const auto& c : cases) {
        lines.clear();
        // Verdict and front go back to their defaults before each case, or the lock set by the
        // first would decide all the later ones.
        verdict = DeviceVerdict::allowed;
        front = MenuReader::FrontApp{42, "Editor"};
        c.set(*this);
        const auto answer = ask(c.ask);
        EXPECT_FALSE(answer.found) << c.what;
        EXPECT_TRUE(answer.items.empty()) << c.what;
        EXPECT_EQ(answer.pid, c.pid) << c.what;
        // The sequence number comes back even on a failure, so the device can match the refusal to
        // its ask.
        EXPECT_EQ(answer.seq, c.ask.seq) << c.what;
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.back(), c.line) << c.what;
    }
}

TEST_F(MenuReaderDesk, PressesOnlyTheItemStillThereUnderItsTitle) {
    // Only the first case may press. The others each miss in one way: the title's case, the
    // position, the depth, the app or an empty path.
    const struct {
        MenuPress press;
        std::string line;
    } cases[] = {
        {{42, {0, 2}, "Quit"}, "menus: item pressed in app 42 at depth 2 (done)"},
        {{42, {0, 2}, "quit"}, "menus: press at depth 2: the item there has another title now; nothing done"},
        {{42, {0, 9}, "Quit"}, "menus: press at depth 2: no such item now; nothing done"},
        {{42, {0}, "File"}, "menus: press at depth 1: the path no longer leads to a menu; nothing done"},
        {{7, {0, 2}, "Quit"}, "menus: press at depth 2: app 7 is no longer in front; nothing done"},
        {{42, {}, "Quit"}, "menus: press at depth 0: app 42 is no longer in front; nothing done"},
    };
    for (const auto& c : cases) {
        reader->press(c.press);
        queue->drain();
        // A press sends nothing back, so the log line is the only sign of why it did nothing.
        EXPECT_EQ(lines.back(), c.line);
    }
    EXPECT_EQ(menus->pressed, (std::vector<std::string>{"Quit"}));
    EXPECT_TRUE(answers.empty()) << "a press is not answered";
    verdict = DeviceVerdict::locked;
    reader->press({42, {0, 2}, "Quit"});
    queue->drain();
    EXPECT_EQ(lines.back(), "menus: press refused: this computer is locked");
    // Still the one press from the table: the same press that worked there is refused once the
    // computer is locked.
    EXPECT_EQ(menus->pressed.size(), 1u);
}

TEST(MenuReaderShortcuts, TheKeysOfAnItemAreWordedAsThisDesktopsKeys) {
    // The bindings come in several spellings: modifiers in angle brackets, names joined by plus
    // signs, and lists divided by semicolons. In a list the last part counts, so
    // "n;<Alt>f:n;<Control>n" gives control and N, and "n;;" gives nothing. In "Ctrl++" the second
    // plus is the key itself. An unknown word such as Bogus voids the whole binding instead of
    // being skipped.
    const struct {
        const char* binding;
        const char* text; // "" for none
    } cases[] = {
        {"<Control>s", "\u2303S"},
        {"<Primary><Shift>z", "\u2303\u21E7Z"},
        {"Ctrl+Shift+S", "\u2303\u21E7S"},
        {"Ctrl++", "\u2303+"},
        {"Alt+F4", "\u2325F4"},
        {"<Super>l", "\u2318L"},
        {"Meta+Q", "\u2318Q"},
        {"n;<Alt>f:n;<Control>n", "\u2303N"},
        {"n;;", ""},
        {"Delete", "\u2326"},
        {"<Control>Return", "\u2303\u21A9\uFE0E"},
        {"<Control>Page_Down", "\u2303\u21DF"},
        {"Ctrl+Bogus+S", ""},
        {"", ""},
    };
    for (const auto& c : cases) {
        platform::AppMenuEntry e;
        const bool read = platform::readKeyBinding(c.binding, e);
        // A binding that cannot be read and one that yields no text both end as the empty string,
        // so the table does not tell them apart.
        const auto text = read ? MenuReader::shortcutText(e) : std::nullopt;
        EXPECT_EQ(text.value_or(""), c.text) << c.binding;
    }
}
