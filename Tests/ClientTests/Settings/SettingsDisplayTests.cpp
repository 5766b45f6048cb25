// The settings through the program's own wiring: the File menu's "Settings…" and the home screen's gear
// open the settings window, a card's "<name> Settings…" opens that computer's sheet, and every control
// writes the stored value its model part reads. Each window is kept as a picture in the build folder.

#include "Client/App/MainWindow.hpp"
#include "Client/App/SettingsWiring.hpp"
#include "Client/Controllers/ControllerWiring.hpp"
#include "Client/Home/FirstComputerGuide.hpp"
#include "Client/Home/HomeScreen.hpp"
#include "Client/Home/HomeServices.hpp"
#include "Client/Home/LastScreens.hpp"
#include "Client/Home/MacCard.hpp"
#include "Client/Settings/HostSettingsSheet.hpp"
#include "Client/Views/ScreenControls.hpp"
#include "ClientTests/Model/ModelFixture.hpp"
#include "ClientTests/Support/ClientTestSupport.hpp"
#include "QuorvaneKit/Base/Json.hpp"
#include "Shared/Brand.hpp"

#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QComboBox>
#include <QFrame>
#include <QLabel>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QScrollArea>
#include <QToolButton>

#include <fstream>

using namespace quorvane;
using namespace quorvane::client;
using namespace quorvane::client::testing;
using Phase = ClientSession::Phase;
using Screen = CardChoices::Screen;
using OnEnd = CardChoices::OnEnd;

namespace {

// The folder lies under the working directory of the test run. It is kept between runs, so a
// picture of the same name is replaced.
std::filesystem::path settingsScreens() {
    auto folder = std::filesystem::current_path() / "screens" / "settings";
    std::filesystem::create_directories(folder);
    return folder;
}

// Waiting layout and paint events are handled before the grab, or the picture could show the
// widget half laid out. A failed save fails the test but lets it go on.
void picture(QWidget* widget, const std::string& name) {
    QApplication::processEvents();
    EXPECT_TRUE(widget->grab().save(QString::fromStdString((settingsScreens() / name).string()), "PNG"));
}

// Looks for the text as a part of any label's text, with upper and lower case told apart.
// isVisibleTo(root) skips labels hidden inside root, yet still counts them when root itself is not
// on the screen.
bool showsText(QWidget* root, const QString& text) {
    for (auto* label : root->findChildren<QLabel*>())
        if (label->isVisibleTo(root) && label->text().contains(text)) return true;
    return false;
}

// A computer's sheet is drawn whole inside its fixed width: Done lies inside what the sheet shows, nothing
// scrolls sideways, every text of the sheet has its characters in the face it is drawn in (no boxes), and
// the toggles' words are light on the dark ground.
void expectDrawnWhole(HostSettingsSheet* sheet) {
    QApplication::processEvents();
    auto* scroll = sheet->findChild<QScrollArea*>();
    // A failed ASSERT leaves only this helper, and the calling test carries on after it.
    ASSERT_TRUE(scroll);
    // This rectangle and those of Done and Forget are all mapped into the sheet's coordinates.
    // Without that they could not be compared, as each widget's own position counts from its
    // parent.
    const QRect shown(scroll->viewport()->mapTo(sheet, QPoint(0, 0)), scroll->viewport()->size());
    QPushButton* done = sheet->doneButton();
    const QRect doneAt(done->mapTo(sheet, QPoint(0, 0)), done->size());
    EXPECT_TRUE(sheet->rect().contains(doneAt)) << "Done at x " << doneAt.x() << " w " << doneAt.width();
    EXPECT_TRUE(shown.contains(doneAt))
        << "Done at x " << doneAt.x() << " w " << doneAt.width() << " in " << shown.width();
    EXPECT_LE(scroll->widget()->width(), scroll->viewport()->width()) << "content wider than the sheet";
    // The header names the computer, beside Done.
    QLabel* name = nullptr;
    // Takes nine characters off the end of the window title, as many as " Settings" has, and looks
    // for a label whose whole text is what remains. For "Studio Settings" that is "Studio". A
    // title with another ending would find no label and stop the check here.
    for (auto* label : sheet->findChildren<QLabel*>())
        if (label->isVisibleTo(sheet) && label->text() == sheet->windowTitle().chopped(9)) name = label;
    ASSERT_TRUE(name) << "the computer's name in the header";
    // Works on whole code points, so a character outside the basic plane is not split into two
    // halves that no font has. Spaces are skipped, since they draw nothing.
    const auto drawable = [](const QWidget* w, const QString& text) {
        const QFontMetrics metrics(w->font());
        for (const char32_t c : text.toUcs4())
            if (!QChar::isSpace(c) && !metrics.inFontUcs4(c)) return false;
        return true;
    };
    for (auto* label : sheet->findChildren<QLabel*>())
        if (label->isVisibleTo(sheet)) {
            EXPECT_TRUE(drawable(label, label->text())) << label->text().toStdString();
        }
    // QAbstractButton takes in the check boxes as well as the push buttons, so the toggles' words
    // are checked here too.
    for (auto* button : sheet->findChildren<QAbstractButton*>())
        if (button->isVisibleTo(sheet)) {
            EXPECT_TRUE(drawable(button, button->text())) << button->text().toStdString();
        }
    EXPECT_FALSE(sheet->forgetButton()->icon().isNull()) << "the forget row's trash icon";
    // Everything down to Forget shows as the sheet opens.
    QPushButton* forget = sheet->forgetButton();
    const QRect forgetAt(forget->mapTo(sheet, QPoint(0, 0)), forget->size());
    EXPECT_TRUE(shown.contains(forgetAt))
        << "Forget at y " << forgetAt.y() << " h " << forgetAt.height() << " in " << shown.height();
    // Light words on the dark ground, dark ones on the light: the name, and the toggles' words right of their
    // boxes.
    const bool dark = shared::currentAppearance() == shared::Appearance::dark;
    // The number is the column where counting starts. The toggles begin at 22 so that the box and
    // its tick do not count as words; the name has no box and begins at 0.
    const std::pair<QWidget*, int> words[] = {
        {name, 0}, {sheet->askFirst(), 22}, {sheet->rows()->privacy(), 22}};
    for (const auto& [widget, from] : words) {
        const QImage drawn = widget->grab().toImage();
        int ink = 0;
        for (int y = 0; y < drawn.height(); ++y)
            for (int x = from; x < drawn.width(); ++x) {
                const int lightness = QColor(drawn.pixel(x, y)).lightness();
                // On a dark ground a pixel counts as ink when its lightness is above 150, on a
                // light one when it is below 100. Grey words of lightness 120 would count on
                // neither, and so fail in both appearances.
                if (dark ? lightness > 150 : lightness < 100) ++ink;
            }
        EXPECT_GT(ink, 20) << widget->metaObject()->className() << " readable on the ground";
    }
}

// SetUp() makes only the stores and the folder, not the window. A test therefore puts its stored
// values in first and calls open() afterwards, so that the model and the controls start from those
// values.
struct SettingsDisplay : ModelFixture {
    std::shared_ptr<ClientModel> model;
    std::shared_ptr<ScreenControls> controls;
    std::shared_ptr<home::LastScreens> lastScreens;
    std::shared_ptr<home::HomeServices> services;
    std::shared_ptr<ControllerParts> pads;
    std::unique_ptr<MainWindow> window;
    // This and wiring are plain pointers that the fixture never deletes. Use them only between
    // open() and TearDown(), while the window stands.
    HomeScreen* homeScreen = nullptr;
    SettingsWiring* wiring = nullptr;
    std::filesystem::path downloads;
    // Collects the paths the program would show in a file manager, so a test can check them
    // without one being started.
    std::vector<std::filesystem::path> revealed;

    void SetUp() override {
        ModelFixture::SetUp();
        clienttest::app();
        runSessions = false;
        downloads = folder / "Downloads";
        std::filesystem::create_directories(downloads);
    }
    // The program's assembly of the pieces the settings join, with `paired` saved first.
    void open(std::vector<SavedHost> paired) {
        model = start();
        // Saved before the home screen is built, so the screen finds its computers as it is made.
        model->savedHosts()->setPaired(std::move(paired));
        const auto shortcuts = std::make_shared<ShortcutStore>(standard);
        controls = std::make_shared<ScreenControls>(*model, standard, shortcuts, [](std::string_view) {});
        window = std::make_unique<MainWindow>(
            model, controls, nullptr, [](std::string_view) {}, false);
        home::LastScreens::Setup shots;
        shots.main = main;
        shots.work = main;
        shots.defaults = standard;
        shots.onDisk = false;
        lastScreens = home::LastScreens::make(shots);
        home::HomeServices::Setup homeSetup;
        homeSetup.model = model;
        homeSetup.main = main;
        homeSetup.lastScreens = lastScreens;
        services = home::HomeServices::make(homeSetup);
        homeScreen = new HomeScreen(services);
        window->setHomePage(homeScreen);
        ControllerParts::Setup padSetup;
        padSetup.model = model;
        padSetup.standard = standard;
        padSetup.main = main;
        pads = ControllerParts::make(padSetup);
        // The callbacks capture the fixture. The downloads folder is asked for through one of them
        // and not handed over as a path, so each request gets the fixture's current value.
        wiring = SettingsWiring::install(*window, homeScreen,
                                         {model, standard, shortcuts, pads, lastScreens,
                                          [this](std::string_view l) { lines.emplace_back(l); },
                                          [this] { return downloads; },
                                          [this](const std::filesystem::path& p) { revealed.push_back(p); }});
        window->resize(1000, 700);
        window->show();
        settle();
    }
    // Alternates the fixture's own queue with Qt's events, as work done in one can put new work in
    // the other. Four rounds carry a short chain to its end; a longer one would need another call.
    void settle() {
        for (int i = 0; i < 4; ++i) {
            run();
            QApplication::processEvents();
        }
    }
    // Finds a control by its object name. A missing one is reported with that name, but null is
    // still returned, so a caller that goes on to use the result may want an ASSERT first.
    template <class W> W* named(QWidget* root, const char* name) {
        auto* found = root->findChild<W*>(name);
        EXPECT_TRUE(found) << name;
        return found;
    }
    // Goes by the computer's id, so two computers with one name each give their own card. The menu
    // entry must match in full, ending in the single character U+2026 and not in three dots.
    // Returns null when the card or the entry is not there.
    QAction* cardSettings(const SavedHost& host) {
        auto* card = homeScreen->card(host.id());
        if (!card) return nullptr;
        for (auto* b : card->findChildren<QToolButton*>())
            if (b->menu())
                for (auto* a : b->menu()->actions())
                    if (a->text() == QString::fromStdString(host.name + " Settings\u2026")) return a;
        return nullptr;
    }
    void TearDown() override {
        // The window goes first, while the model and the stores its widgets work with still stand.
        window.reset();
        ModelFixture::TearDown();
    }
};

} // namespace

// One long run on one window: each part starts from what the part before left in the store, so
// moving a part changes what the later checks should find.
TEST_F(SettingsDisplay, TheMenuAndTheGearOpenOneWindowWhoseControlsWriteWhatTheModelReads) {
    // What earlier sessions left per computer, and an old frame-rate choice as the fallback default.
    standard->set("frameRate", 120);
    standard->set("hostSettings",
                  {{"Studio", {{"frameRate", 30}, {"soundOn", false}}}, {"Den", {{"frameRate", 90}}}});
    standard->set("scalePercent", {{"Studio", 125}});
    standard->set("holdToDrag", 0.5);
    open({host("Studio", 1)});

    EXPECT_EQ(wiring->menuItem()->shortcut(), QKeySequence("Ctrl+,"));
    EXPECT_TRUE(window->fileMenu()->actions().contains(wiring->menuItem()));
    QPushButton* gear = nullptr;
    // The gear is found by its accessible name, so the test also fails if that name is lost or
    // reworded.
    for (auto* b : homeScreen->findChildren<QPushButton*>())
        if (b->accessibleName() == "Settings") gear = b;
    ASSERT_TRUE(gear);
    ASSERT_TRUE(gear->isEnabled());
    gear->click();
    settle();
    SettingsWindow* settings = wiring->settingsWindow();
    ASSERT_TRUE(settings && settings->isVisible());
    wiring->menuItem()->trigger();
    EXPECT_EQ(wiring->settingsWindow(), settings) << "one window";

    // Opening stores nothing; the pickers show the stored fallback.
    auto* rate = named<QComboBox>(settings, "frame-rate");
    auto* scale = named<QComboBox>(settings, "scale");
    // 120 comes from the old "frameRate" key, since no "defaultFrameRate" is stored yet. The scale
    // shows 100% although Studio has 125 of its own, because this window shows the defaults and
    // not one computer's values.
    EXPECT_EQ(rate->currentText(), "120 fps");
    EXPECT_EQ(scale->currentText(), "100%");
    EXPECT_FALSE(standard->contains("defaultFrameRate"));
    EXPECT_FALSE(named<QCheckBox>(settings, "capture-at-start")->isChecked());
    // Sharp text for every computer: a computer's own choice of it goes with the new default.
    auto* sharp = named<QCheckBox>(settings, "sharp-text");
    EXPECT_FALSE(sharp->isChecked());
    EXPECT_TRUE(sharp->isEnabled());
    // Written again while the window is open, now with a sharpText of Studio's own. The click must
    // therefore work on what the store holds at that moment, and remove that one key while it sets
    // the default.
    standard->set("hostSettings", {{"Studio", {{"frameRate", 30}, {"soundOn", false}, {"sharpText", false}}},
                                   {"Den", {{"frameRate", 90}}}});
    sharp->click();
    EXPECT_EQ(standard->value("sharpText"), true);
    EXPECT_FALSE(standard->object("hostSettings")["Studio"].contains("sharpText"));
    EXPECT_TRUE(model->settings()->values().sharpText);
    EXPECT_FALSE(settings->controllerSheet());
    picture(settings, "settings-window.png");
    // The whole form, past what the window shows at once.
    picture(settings->findChild<QScrollArea*>()->widget(), "settings-window-whole.png");

    rate->setCurrentIndex(rate->findText("30 fps"));
    EXPECT_EQ(standard->integer("defaultFrameRate"), 30);
    // Only the frame rates are taken out. Studio keeps soundOn, and Den, which had nothing else,
    // stays as an empty object and is not removed.
    EXPECT_EQ(standard->object("hostSettings"),
              nlohmann::json({{"Studio", {{"soundOn", false}}}, {"Den", nlohmann::json::object()}}));
    scale->setCurrentIndex(scale->findText("150%"));
    EXPECT_EQ(standard->integer("defaultScalePercent"), 150);
    EXPECT_EQ(standard->object("scalePercent"), nlohmann::json::object());
    // The next session with any computer starts with the new defaults.
    model->settings()->applyHost("Studio");
    EXPECT_EQ(model->settings()->values().frameRate, 30);
    // This is the value that proves the point. Studio's own rate had been 30, the same as the new
    // default, but its own scale was 125, so 150 can only come from the default.
    EXPECT_EQ(model->settings()->scalePercent(), 150);

    struct Toggle {
        const char* name;
        const char* key;
        // The value expected after a single click, so the opposite of how the box starts:
        // keep-awake starts on and stores false, the other four start off and store true.
        bool stored;
    };
    for (const Toggle& t : {Toggle{"keep-awake", "keepScreenAwake", false},
                            Toggle{"hold-back-secrets", "holdBackSecrets", true},
                            Toggle{"reverse-scroll", "reverseScroll", true},
                            Toggle{"always-relative", "pointerAlwaysRelative", true},
                            Toggle{"capture-at-start", "captureShortcutsAtStart", true}}) {
        auto* box = named<QCheckBox>(settings, t.name);
        ASSERT_TRUE(box);
        box->click();
        EXPECT_EQ(standard->boolean(t.key), t.stored) << t.name;
    }
    EXPECT_FALSE(model->settings()->values().keepScreenAwake);
    EXPECT_TRUE(model->settings()->values().pointerAlwaysRelative);
    // Hold to drag: a stored value off the choices reads as the normal one; a choice is stored and reaches
    // the picture.
    auto* hold = named<QComboBox>(settings, "hold-to-drag");
    ASSERT_TRUE(hold);
    EXPECT_EQ(hold->currentText(), "Normal");
    hold->setCurrentIndex(hold->findText("Longer"));
    // Qt sends activated only for a choice made by a person, not for setCurrentIndex(), so the
    // test sends it itself. The frame rate and scale pickers above stored their values without it.
    Q_EMIT hold->activated(hold->currentIndex());
    EXPECT_DOUBLE_EQ(standard->number("holdToDrag"), 0.8);
    EXPECT_DOUBLE_EQ(model->settings()->values().holdToDrag, 0.8);
    EXPECT_TRUE(showsText(settings, "To ask for the password before connecting, open a computer's settings"));

    // Off until turned on; on, then off again, which deletes the kept pictures.
    auto* shots = named<QCheckBox>(settings, "show-last-screens");
    ASSERT_FALSE(shots->isChecked());
    shots->click();
    EXPECT_TRUE(lastScreens->enabled());
    EXPECT_TRUE(standard->boolean(home::LastScreens::defaultsKey));
    shots->click();
    EXPECT_FALSE(lastScreens->enabled());
    EXPECT_FALSE(standard->boolean(home::LastScreens::defaultsKey));

    named<QPushButton>(settings, "support-report")->click();
    ASSERT_EQ(revealed.size(), 1u);
    EXPECT_EQ(revealed[0].parent_path(), downloads);
    EXPECT_TRUE(revealed[0].filename().string().starts_with("Quorvane report "));
    // Only the first line is read, which is enough to see that the report was written and that it
    // names the program.
    std::ifstream report(revealed[0]);
    std::string first;
    std::getline(report, first);
    EXPECT_NE(first.find("Quorvane Client"), std::string::npos) << first;
    // Said under the button, as no file manager may be there to show it.
    auto* note = named<QLabel>(settings, "support-report-note");
    ASSERT_TRUE(note);
    EXPECT_FALSE(note->isHidden());
    EXPECT_EQ(note->text().toStdString(),
              "Saved as \"" + revealed[0].filename().string() + "\" in " + downloads.string() + ".");
    // A Downloads folder not made yet is made.
    std::filesystem::remove_all(downloads);
    named<QPushButton>(settings, "support-report")->click();
    ASSERT_EQ(revealed.size(), 2u);
    EXPECT_TRUE(std::filesystem::is_regular_file(revealed[1]));
    // A report that was saved puts no message in the notices; only the label under the button
    // tells of it.
    EXPECT_FALSE(model->notices()->message());
    // One that cannot be made: why, under the button.
    std::filesystem::remove_all(downloads);
    // A plain file now has the folder's path, so the folder cannot be made, whatever rights the
    // user running the tests has.
    std::ofstream(downloads) << "a file where the folder would be";
    named<QPushButton>(settings, "support-report")->click();
    // Still two: a report that was not saved is not shown to the file manager. The failure is told
    // twice, in the label under the button and in the notices.
    EXPECT_EQ(revealed.size(), 2u);
    EXPECT_TRUE(note->text().startsWith("Could not save the report in ")) << note->text().toStdString();
    EXPECT_EQ(model->notices()->message(), "Could not save the report. Try again.");
}

TEST_F(SettingsDisplay, TheControllerMappingOpensOnlyWithASessionAndNamesItsHost) {
    open({host("Studio", 1)});
    wiring->openSettings();
    settle();
    SettingsWindow* settings = wiring->settingsWindow();
    auto* map = named<QPushButton>(settings, "settings-controller");
    EXPECT_FALSE(map->isEnabled());
    EXPECT_TRUE(showsText(settings, "Open this while connected to a computer"));

    model->connection()->connect("Studio");
    // The test reports the connected phase itself, so no host has to answer.
    report(*model, Phase::connected());
    settle();
    // The settings window was opened before the connection, so both the button and its text must
    // change while it is on the screen.
    EXPECT_TRUE(map->isEnabled());
    EXPECT_TRUE(showsText(settings, "the controller does on Studio."));
    map->click();
    settle();
    ASSERT_TRUE(settings->controllerSheet());
    EXPECT_TRUE(settings->controllerSheet()->isVisible());
    picture(settings->controllerSheet(), "controller-from-settings.png");
}

TEST_F(SettingsDisplay, TheCardOpensItsSheetWhoseChoicesFollowTheKeyAndWhoseForgetAsksFirst) {
    // Two computers with one name: their choices are kept apart by key.
    const SavedHost studio = host("Studio", 1);
    const SavedHost twin = host("Studio", 2);
    open({studio, twin});
    QAction* item = cardSettings(studio);
    ASSERT_TRUE(item && item->isEnabled());
    item->trigger();
    settle();
    HostSettingsSheet* sheet = wiring->hostSheet();
    ASSERT_TRUE(sheet && sheet->isVisible());
    EXPECT_TRUE(sheet->doneButton()->isDefault()) << "Return acts as Done";
    CardChoicesRows* rows = sheet->rows();
    const auto& book = model->cardChoices();

    // Sends the signal of a person's choice without moving the picker first, so the rows have to
    // go by the index they are given. The entry is found by its value, not its words, which may
    // then be reworded.
    rows->screen()->activated(rows->screen()->findData(int(Screen::lit)));
    rows->end()->activated(rows->end()->findData(int(OnEnd::nothing)));
    rows->privacy()->click();
    // With privacy on, the pickers show what privacy brings and not what was picked: Dark in place
    // of lit, and Lock as the one ending left. The record read below still holds lit and nothing.
    EXPECT_EQ(rows->screen()->currentText(), "Dark");
    EXPECT_FALSE(rows->screen()->isEnabled());
    ASSERT_EQ(rows->end()->count(), 1);
    EXPECT_EQ(rows->end()->currentText(), "Lock");
    EXPECT_TRUE(rows->end()->isEnabled());
    const CardChoices stored = book->choices(studio.id());
    EXPECT_TRUE(stored.privacy);
    EXPECT_EQ(stored.screen, Screen::lit);
    EXPECT_EQ(stored.onEnd, OnEnd::nothing);
    EXPECT_TRUE(book->choices(twin.id()).isDefault());
    // What the next session asks for: privacy covers the screen and the end.
    ASSERT_TRUE(stored.sessionChoices());
    EXPECT_TRUE(store->contains(CardChoicesStore::key)) << "kept in the store domain";
    picture(sheet, "host-settings.png");
    expectDrawnWhole(sheet);

    rows->privacy()->click();
    // The earlier picks come back because privacy never wrote over them in the stored record.
    EXPECT_EQ(rows->screen()->currentText(), "Lit");
    EXPECT_EQ(rows->end()->currentText(), "Do nothing");
    // The mac value leaves the matter to the computer. With both pickers on it and privacy off,
    // the record equals the defaults, so its entry is dropped and the session has nothing to ask
    // for.
    rows->screen()->activated(rows->screen()->findData(int(Screen::mac)));
    rows->end()->activated(rows->end()->findData(int(OnEnd::mac)));
    EXPECT_EQ(book->book().macs.count(studio.id()), 0u) << "back to the defaults removes the entry";
    EXPECT_FALSE(book->choices(studio.id()).sessionChoices());

    // Asking first: on at once; off only once the owner is confirmed.
    sheet->askFirst()->click();
    settle();
    // askFirst is optional in the saved record, and one that was never set counts as off.
    EXPECT_TRUE(model->savedHosts()->paired()[0].askFirst.value_or(false));
    sheet->askFirst()->click();
    settle();
    EXPECT_TRUE(sheet->askFirst()->isChecked()) << "until the check answers";
    // One question so far, though the box was clicked twice: turning the choice on asked the owner
    // nothing, only turning it off did.
    ASSERT_EQ(owner->reasons.size(), 1u);
    EXPECT_EQ(owner->reasons[0], "Stop asking before connecting to Studio");
    owner->answer({OwnerCheck::Outcome::cancelled, std::nullopt});
    settle();
    EXPECT_TRUE(sheet->askFirst()->isChecked());
    // The cancelled check is over, so this click starts a new one, and only the confirmed answer
    // to it clears the box and the saved choice.
    sheet->askFirst()->click();
    settle();
    owner->answer({OwnerCheck::Outcome::confirmed, std::nullopt});
    settle();
    EXPECT_FALSE(sheet->askFirst()->isChecked());
    EXPECT_FALSE(model->savedHosts()->paired()[0].askFirst.value_or(false));

    // Forget asks; Cancel keeps the computer and the sheet.
    EXPECT_TRUE(sheet->forgetButton()->text().endsWith("Forget This Computer\u2026"));
    sheet->forgetButton()->click();
    ASSERT_TRUE(sheet->forgetQuestion());
    EXPECT_EQ(sheet->forgetQuestion()->text(), "Forget Studio?");
    picture(sheet->forgetQuestion(), "host-settings-forget.png");
    sheet->forgetQuestion()->button(QMessageBox::Cancel)->click();
    settle();
    EXPECT_EQ(model->savedHosts()->paired().size(), 2u);
    ASSERT_TRUE(wiring->hostSheet());
    sheet->forgetButton()->click();
    QAbstractButton* forget = nullptr;
    // The button is looked up by its words, as a message box has no standard button for Forget.
    // The question is asked for again through the sheet, since the one that was cancelled is done
    // with.
    for (auto* b : sheet->forgetQuestion()->buttons())
        if (b->text() == "Forget") forget = b;
    ASSERT_TRUE(forget);
    forget->click();
    settle();
    ASSERT_EQ(model->savedHosts()->paired().size(), 1u);
    // Both computers are called Studio, so only the key can tell which one was left.
    EXPECT_EQ(model->savedHosts()->paired()[0].key, twin.key) << "the other Studio stays";
    EXPECT_FALSE(wiring->hostSheet() && wiring->hostSheet()->isVisible());
}

// The home screen and a computer's sheet drawn in the desktop's light colours, and back in dark, as the
// appearance changes while they are open.
TEST_F(SettingsDisplay, TheHomeScreenAndTheSheetFollowTheAppearanceWhileOpen) {
    // Puts the appearance back even when a failed ASSERT leaves the test early. It is one setting
    // for the whole process, so the tests that run later would otherwise be drawn in light
    // colours.
    struct BackToDark {
        ~BackToDark() { shared::setCurrentAppearance(shared::Appearance::dark); }
    } backToDark;
    const SavedHost studio = host("Studio", 1);
    open({studio});
    wiring->openHostSettings(studio);
    settle();
    HostSettingsSheet* sheet = wiring->hostSheet();
    ASSERT_TRUE(sheet);
    // Reads one pixel, three in from the left edge and three up from the bottom. The mask drops
    // the alpha part, so that only red, green and blue are compared.
    const auto ground = [](QWidget* widget) {
        QApplication::processEvents();
        // Left of where a scroll bar would be.
        return QColor(widget->grab().toImage().pixel(3, widget->height() - 3)).rgb() & 0xFFFFFF;
    };
    // How the card's name stands out from the card: its ink's lightness less the card's.
    const auto nameInk = [&] {
        QApplication::processEvents();
        auto* card = homeScreen->card(studio.id());
        auto* name = card->findChild<QLabel*>("card-name");
        const QImage drawn = card->grab().toImage();
        const QRect at(name->mapTo(card, QPoint(0, 0)), name->size());
        // The card's own lightness is taken two pixels right of the name, at half its height,
        // where no letter is drawn.
        const int ground = QColor(drawn.pixel(at.right() + 2, at.center().y())).lightness();
        int most = 0;
        for (int y = at.top(); y <= at.bottom(); ++y)
            for (int x = at.left(); x <= at.right(); ++x) {
                const int d = QColor(drawn.pixel(x, y)).lightness() - ground;
                // Keeps the difference that is largest in size, with its sign, so the blended
                // edges of the letters do not matter. Ink of 30 on a card of 250 gives -220, and
                // ink of 230 on a card of 40 gives 190, so the sign tells dark words from light
                // ones.
                if (std::abs(d) > std::abs(most)) most = d;
            }
        return most;
    };
    // Light comes first, so the open windows go through a change in each direction.
    for (const auto appearance : {shared::Appearance::light, shared::Appearance::dark}) {
        shared::setCurrentAppearance(appearance);
        settle();
        const bool light = appearance == shared::Appearance::light;
        const std::string word = light ? "light" : "dark";
        picture(window.get(), "home-" + word + ".png");
        picture(sheet, "host-settings-" + word + ".png");
        EXPECT_EQ(ground(homeScreen), shared::Brand::night.in(appearance).rgb() & 0xFFFFFF) << word;
        EXPECT_EQ(ground(sheet), shared::Brand::night.in(appearance).rgb() & 0xFFFFFF) << word;
        if (light)
            EXPECT_LT(nameInk(), -100) << "dark words on the light card";
        else
            EXPECT_GT(nameInk(), 100) << "light words on the dark card";
        expectDrawnWhole(sheet);
    }
}

TEST_F(SettingsDisplay, ThePCWordingFollowsTheHostsKind) {
    SavedHost pc = host("Tower", 3);
    // The kind is set on the saved record before the window opens. The forget row still says "This
    // Computer", the same words as for a computer with no kind set here.
    pc.kind = "PC";
    open({pc});
    wiring->openHostSettings(pc);
    settle();
    EXPECT_TRUE(wiring->hostSheet()->forgetButton()->text().endsWith("Forget This Computer\u2026"));
    expectDrawnWhole(wiring->hostSheet());
}

// Choices a later version stored for a computer (a screen and an ending this one does not have) read as
// "leave it to the computer" and stay stored as they were while the person changes that computer's other
// choices and another's, until the person picks that choice itself.
TEST_F(SettingsDisplay, ChoicesALaterVersionStoredStayWhileOtherChoicesChange) {
    const SavedHost studio = host("Studio", 1);
    const SavedHost den = host("Den", 2);
    // Written as raw JSON, since the program's own types have no value for "dim" or "hibernate".
    // It must be in the store before open(), so that the model starts out with it.
    const std::string stored = R"({"macs":{")" + studio.id() +
                               R"(":{"privacy":false,"screen":"dim","onEnd":"hibernate","tint":"blue"}}})";
    ASSERT_TRUE(store->setData(CardChoicesStore::key, Bytes(stored.begin(), stored.end())));
    open({studio, den});
    // Parses the stored bytes anew on each call and does not ask the model, which reads "dim" and
    // "hibernate" as the default and could not show whether they were kept.
    const auto studioStored = [&] {
        return json::parse(*store->data(CardChoicesStore::key))["macs"][studio.id()];
    };

    wiring->openHostSettings(studio);
    settle();
    CardChoicesRows* rows = wiring->hostSheet()->rows();
    EXPECT_EQ(rows->screen()->currentData().toInt(), int(Screen::mac));
    EXPECT_EQ(rows->end()->currentData().toInt(), int(OnEnd::mac));
    // On and off again: privacy ends as it began, but the record has been changed twice on the
    // way, which is where the unknown values could get lost.
    rows->privacy()->click();
    rows->privacy()->click();
    wiring->hostSheet()->doneButton()->click();
    settle();
    wiring->openHostSettings(den);
    settle();
    rows = wiring->hostSheet()->rows();
    // All computers share one stored value, so a change to Den's choices writes Studio's record
    // out again as well.
    rows->screen()->activated(rows->screen()->findData(int(Screen::lit)));
    wiring->hostSheet()->doneButton()->click();
    settle();
    EXPECT_EQ(studioStored(),
              json::parse(R"({"privacy":false,"screen":"dim","onEnd":"hibernate","tint":"blue"})"));
    EXPECT_EQ(model->cardChoices()->choices(den.id()).screen, Screen::lit);

    wiring->openHostSettings(studio);
    settle();
    // The rows are fetched again after each opening, as those from before belong to a sheet that
    // was closed.
    rows = wiring->hostSheet()->rows();
    rows->end()->activated(rows->end()->findData(int(OnEnd::lock)));
    settle();
    // Only the ending that was picked changes, from "hibernate" to "lock". The screen and the
    // tint, which nobody touched, stay as the later version wrote them.
    EXPECT_EQ(studioStored(),
              json::parse(R"({"privacy":false,"screen":"dim","onEnd":"lock","tint":"blue"})"));
}

// Names as long as a host may give (60 characters), with and without spaces, still leave Done in the sheet.
TEST_F(SettingsDisplay, ALongNameLeavesDoneInsideTheSheet) {
    // This name has 59 characters and can wrap at its spaces. The next has 60 wide letters and no
    // place to break, so it presses hardest on the sheet's fixed width.
    const std::string spaced = "The workstation in the back office on the second floor east";
    const std::string unbroken(60, 'W');
    std::vector<SavedHost> hosts{host(spaced, 1), host(unbroken, 2)};
    open(hosts);
    for (const auto& h : hosts) {
        wiring->openHostSettings(h);
        settle();
        ASSERT_TRUE(wiring->hostSheet());
        // Adds the computer's name to any failure inside the helper, which would otherwise not say
        // which of the two it was.
        SCOPED_TRACE(h.name);
        expectDrawnWhole(wiring->hostSheet());
        picture(wiring->hostSheet(),
                h.name == spaced ? "host-settings-long-name.png" : "host-settings-unbroken-name.png");
        // Closes this sheet before the loop opens the next, so each computer is measured on its
        // own.
        wiring->hostSheet()->doneButton()->click();
        settle();
    }
}

TEST_F(SettingsDisplay, TheFirstComputerGuideShowsUntilSomethingIsPairedAndCopiesTheCommand) {
    open({});
    // The lookup goes by object name and the cast then checks the type, so a missing guide and a
    // frame of another class both end at the ASSERT.
    auto* guide = dynamic_cast<FirstComputerGuide*>(homeScreen->findChild<QFrame*>("firstMacGuide"));
    ASSERT_TRUE(guide);
    EXPECT_TRUE(guide->isVisibleTo(homeScreen));
    EXPECT_TRUE(showsText(guide, "Start on your computer"));
    EXPECT_TRUE(showsText(guide, "Linux with an X11 desktop, or GNOME on Wayland"));
    // Quorvane Host is made for Linux desktops only: the guide offers no other.
    EXPECT_FALSE(showsText(guide, "Windows"));
    // One story with the pairing panel's: the host is built from the checkout, not fetched from a site.
    EXPECT_FALSE(showsText(guide, "quorvane.app"));
    EXPECT_TRUE(showsText(guide, "Quorvane checkout"));
    guide->copyButton()->click();
    EXPECT_EQ(QApplication::clipboard()->text(), QString("make install"));
    EXPECT_EQ(guide->commandLabel()->text(), QString("make install"));

    // Guides of their own, outside the home screen, so the width can be set by hand: at 620 the
    // parts stand side by side, at 300 they are stacked.
    FirstComputerGuide wide;
    wide.resize(620, 420);
    wide.show();
    QApplication::processEvents();
    EXPECT_TRUE(wide.sideBySide());
    picture(&wide, "first-computer-guide-wide.png");
    FirstComputerGuide narrow;
    narrow.resize(300, 600);
    narrow.show();
    QApplication::processEvents();
    EXPECT_FALSE(narrow.sideBySide());
    // The button and the command may have different parents, so both positions are mapped into the
    // guide before their heights are compared.
    EXPECT_LT(narrow.copyButton()->parentWidget()->mapTo(&narrow, narrow.copyButton()->pos()).y(),
              narrow.commandLabel()->parentWidget()->mapTo(&narrow, narrow.commandLabel()->pos()).y())
        << "copy button first";
    picture(&narrow, "first-computer-guide-narrow.png");

    // Pairing while the home screen is open must hide the guide at once, without the screen being
    // built again.
    model->savedHosts()->setPaired({host("Studio", 1)});
    settle();
    EXPECT_FALSE(guide->isVisibleTo(homeScreen));
}

// What the pickers show for each stored record, and what they offer.
TEST(CardChoicesRowsRules, PrivacyShowsDarkAndLockAndAnEndNoneOffersShowsAsLock) {
    struct Case {
        // The stored record, then the screen and the ending the pickers should show for it, then
        // how many endings should be offered.
        CardChoices stored;
        Screen screen;
        OnEnd end;
        std::size_t ends;
    };
    // The third row has privacy on, so lit and nothing show as dark and lock, with one ending
    // offered. The fourth has privacy off and a stored log out, which no picker offers: it shows
    // as lock, while the usual four endings stay on offer.
    const Case cases[] = {
        {CardChoices{}, Screen::mac, OnEnd::mac, 4},
        {CardChoices{false, Screen::lit, OnEnd::nothing}, Screen::lit, OnEnd::nothing, 4},
        {CardChoices{true, Screen::lit, OnEnd::nothing}, Screen::dark, OnEnd::lock, 1},
        {CardChoices{false, Screen::dark, OnEnd::logOut}, Screen::dark, OnEnd::lock, 4},
        {CardChoices{true, Screen::mac, OnEnd::sleepDisplay}, Screen::dark, OnEnd::lock, 1},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(CardChoicesRows::shownScreen(c.stored), c.screen);
        EXPECT_EQ(CardChoicesRows::shownEnd(c.stored), c.end);
        const auto offered = CardChoicesRows::offeredEnds(c.stored);
        EXPECT_EQ(offered.size(), c.ends);
        EXPECT_EQ(std::count(offered.begin(), offered.end(), OnEnd::logOut), 0) << "log out is never offered";
    }
}
