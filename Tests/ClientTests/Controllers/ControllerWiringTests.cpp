// The controller reader and quick actions as main joins them to the model: the live rule follows the model's
// connection, rumble from the session reaches the controller, play-as and mappings are kept per host.
#include "Client/Controllers/ControllerChoices.hpp"
#include "Client/Controllers/ControllerSettings.hpp"
#include "Client/Controllers/ControllerWiring.hpp"
#include "Client/Controllers/GameControllerInput.hpp"
#include "Client/Controllers/QuickActionStore.hpp"
#include "ClientTests/Model/ModelFixture.hpp"
#include "ClientTests/Support/ClientTestSupport.hpp"
#include "Support/FakeControllers.hpp"

#include "Client/Controllers/QuickActionsSheet.hpp"
#include "QuorvaneKit/Base/Json.hpp"

#include <QAbstractButton>
#include <QApplication>
#include <QComboBox>
#include <QLabel>
#include <QPointer>
#include <QToolButton>

#include <filesystem>

namespace quorvane::client {
namespace {

using quorvane::testing::FakeControllers;
using Phase = ClientSession::Phase;

struct WiringFixture : testing::ModelFixture {
    std::shared_ptr<FakeControllers> pads = std::make_shared<FakeControllers>();
    std::shared_ptr<ClientModel> model;
    std::shared_ptr<ControllerParts> parts;

    void make(bool pretend) {
        model = start();
        ControllerParts::Setup setup;
        setup.model = model;
        setup.standard = standard;
        setup.controllers = pads;
        setup.main = main;
        setup.pretendHostTakesController = pretend;
        setup.log = [this](std::string_view line) { lines.emplace_back(line); };
        parts = ControllerParts::make(std::move(setup));
    }
    // The reader looks for new controllers once a second while it has none.
    void seen() { advance(1.1); }
    void connectTo(const std::string& name) {
        model->savedHosts()->setPaired({host(name, 7)});
        runSessions = false;
        model->connection()->connect(name);
        ASSERT_NE(model->connection()->session(), nullptr);
        report(*model, Phase::connected());
        run();
    }
};

TEST_F(WiringFixture, LiveFollowsTheConnectionAndRumbleComesBack) {
    make(true);
    const auto pad = pads->connect("Pad");
    seen();
    EXPECT_FALSE(parts->input->live());
    connectTo("Studio");
    ASSERT_TRUE(model->connection()->connected());
    EXPECT_TRUE(parts->input->live()) << [&] {
        std::string all;
        for (const auto& l : lines)
            all += l + "\n";
        return all;
    }();
    EXPECT_TRUE(parts->input->padMode());
    EXPECT_TRUE(logged("game controller: 1 controller plays as a controller on the host"));
    // The session's rumble request reaches the controller, and stops 2.5 s after it.
    model->connection()->session()->replies()->received(Rumble{0, 255, 128});
    ASSERT_EQ(pads->rumbles.size(), 1u);
    EXPECT_EQ(pads->rumbles[0].id, pad);
    EXPECT_EQ(pads->rumbles[0].low, 65535);
    EXPECT_EQ(pads->rumbles[0].high, 128 * 257);
    advance(2.6);
    EXPECT_EQ(pads->rumbles.back(), (FakeControllers::RumbleCall{pad, 0, 0, 0}));
    // The quick actions followed the host.
    EXPECT_EQ(parts->quick->host(), "Studio");
    // Watch only ends live.
    model->connection()->setWatchOnly(true);
    run();
    EXPECT_FALSE(parts->input->live());
}

TEST_F(WiringFixture, PlayAsAndMappingsAreKeptPerHostAndTakeEffectOnTheSessionsHost) {
    make(true);
    pads->connect();
    seen();
    connectTo("Studio");
    const auto& choices = *parts->choices;
    const std::string key = choices.hostKey("Studio");
    EXPECT_NE(key, "name:Studio");
    EXPECT_EQ(choices.hostKey("studio"), "name:studio");
    parts->choices->setPlayAs(ControllerChoices::PlayAs::keys, "Studio");
    run();
    EXPECT_TRUE(logged("game controller plays as keys and mouse on Studio"));
    EXPECT_FALSE(parts->input->padMode());
    EXPECT_TRUE(parts->input->live());
    parts->choices->setPlayAs(ControllerChoices::PlayAs::keys, "Elsewhere");
    EXPECT_FALSE(logged("game controller plays as keys and mouse on Elsewhere"));
    parts->choices->setPlayAs(ControllerChoices::PlayAs::controller, "Studio");
    EXPECT_FALSE(standard->value(ControllerChoices::playAsKey)->contains(key));

    auto off = ControllerMapping::standard();
    off.enabled = false;
    parts->choices->setMapping(off, "Studio");
    run();
    EXPECT_FALSE(parts->input->live());
    EXPECT_EQ(parts->choices->mapping("Studio"), off);
    // A stored mapping that does not read is the standard one.
    standard->set(ControllerChoices::mappingsKey, nlohmann::json{{key, "bm90IGpzb24="}});
    EXPECT_EQ(parts->choices->mapping("Studio"), ControllerMapping::standard());
}

TEST_F(WiringFixture, WithoutTheHostsWordControllersPlayAsKeys) {
    make(false);
    pads->connect();
    seen();
    connectTo("Studio");
    // The test session never says what the host takes.
    EXPECT_FALSE(parts->hostSaidController());
    EXPECT_FALSE(parts->input->padMode());
    EXPECT_TRUE(parts->input->live());
    EXPECT_FALSE(parts->choices->asPad(false, std::nullopt));
}

} // namespace
} // namespace quorvane::client

namespace quorvane::client {
namespace {

struct SettingsFixture : WiringFixture {
    static void picture(QWidget& widget, const std::string& name) {
        widget.resize(widget.minimumSize().width(), 900);
        std::filesystem::create_directories("screens");
        ASSERT_TRUE(widget.grab().save(QString::fromStdString("screens/" + name)));
    }
};

TEST_F(SettingsFixture, TheScreenEditsTheSessionHostsMapping) {
    clienttest::app();
    make(true);
    const auto pad = pads->connect("Wireless Controller");
    seen();
    connectTo("Studio");
    ControllerSettings screen(parts, model->connection());
    EXPECT_TRUE(screen.findChild<QWidget*>("controller-name"));
    EXPECT_TRUE(screen.findChild<QWidget*>("controller-light-south"));
    picture(screen, "controller-settings-pad.png");
    auto* playAs = screen.findChild<QComboBox*>("controller-play-as");
    ASSERT_TRUE(playAs);
    playAs->setCurrentIndex(1);
    playAs->activated(1);
    run();
    EXPECT_EQ(parts->choices->playAs("Studio"), ControllerChoices::PlayAs::keys);
    EXPECT_FALSE(parts->input->padMode());
    // A stick from pointer to scroll keeps its speed; from nothing to pointer it gets 1400, to scroll 800.
    EXPECT_EQ(ControllerSettings::withKind(StickMode::mouse(2500), 2), StickMode::scroll(2500));
    EXPECT_EQ(ControllerSettings::withKind(StickMode::none(), 1), StickMode::mouse(1400));
    EXPECT_EQ(ControllerSettings::withKind(StickMode::none(), 2), StickMode::scroll(800));
    screen.rebuild();
    // The host is named as itself (it names no kind), never as "this computer", the viewer's own.
    QStringList words;
    for (auto* label : screen.findChildren<QLabel*>())
        words << label->text();
    EXPECT_TRUE(words.join("\n").contains("Mapped for Studio.")) << words.join("\n").toStdString();
    EXPECT_FALSE(words.join("\n").contains("this ")) << words.join("\n").toStdString();
    auto* left = screen.findChild<QComboBox*>("controller-stick-left");
    ASSERT_TRUE(left);
    left->activated(1);
    EXPECT_EQ(parts->choices->mapping("Studio").leftStick.mode, StickMode::mouse(1400));
    // Live input lights its row.
    main->advance(std::chrono::seconds(1));
    pads->press(pad, platform::PadButton::east);
    advance(0.05);
    EXPECT_TRUE(screen.lit(ControllerInput::east));
    picture(screen, "controller-settings-keys.png");
    // A reset keeps "Use the controller".
    auto off = parts->choices->mapping("Studio");
    off.enabled = false;
    screen.store(off);
    screen.reset();
    auto expected = ControllerMapping::standard();
    expected.enabled = false;
    EXPECT_EQ(parts->choices->mapping("Studio"), expected);
}

// The choices are kept per host: without a session nothing on the screen can be changed, and its words name
// no host.
TEST_F(SettingsFixture, WithoutASessionTheChoicesAreClosed) {
    clienttest::app();
    struct Case {
        const char* what;
        bool hostTakesControllers;
        std::vector<const char*> closed;
        const char* picture;
    };
    for (const auto& c : std::vector<Case>{
             {"playing as a controller",
              true,
              {"controller-play-as", "controller-enabled"},
              "controller-settings-no-session.png"},
             {"keys and mouse",
              false,
              {"controller-enabled", "controller-stick-left", "controller-stick-right",
               "controller-row-south", "controller-reset"},
              "controller-settings-no-session-keys.png"},
         }) {
        SCOPED_TRACE(c.what);
        make(c.hostTakesControllers);
        ControllerSettings screen(parts, model->connection());
        EXPECT_TRUE(screen.findChild<QWidget*>("controller-none"));
        for (const char* name : c.closed) {
            auto* control = screen.findChild<QWidget*>(name);
            ASSERT_TRUE(control) << name;
            EXPECT_FALSE(control->isEnabled()) << name;
        }
        QStringList words;
        for (auto* label : screen.findChildren<QLabel*>())
            if (label->isVisibleTo(&screen)) words << label->text();
        EXPECT_FALSE(words.join("\n").contains("this Mac")) << words.join("\n").toStdString();
        EXPECT_TRUE(words.join("\n").contains("the computer you connect to"))
            << words.join("\n").toStdString();
        // Nothing is kept, whatever reaches the screen.
        auto m = ControllerMapping::standard();
        m.enabled = false;
        screen.store(m);
        EXPECT_FALSE(standard->contains(ControllerChoices::mappingsKey));
        picture(screen, c.picture);
    }
}

} // namespace
} // namespace quorvane::client

namespace quorvane::client {
namespace {

// The sheet covers the session while open: the controller no longer plays on the host, and its d-pad,
// south and east move the sheet's focus, press the focused button and close the sheet.
TEST_F(WiringFixture, TheQuickActionsSheetTakesTheControllerWhileOpen) {
    clienttest::app();
    make(false);
    const auto pad = pads->connect();
    seen();
    connectTo("Studio");
    ASSERT_TRUE(parts->input->live());
    auto* sheet = parts->openQuickActions(nullptr);
    QPointer<QuickActionsSheet> guard(sheet);
    EXPECT_TRUE(parts->input->coveredBySheet());
    EXPECT_FALSE(parts->input->live());
    const auto press = [&](platform::PadButton button) {
        pads->press(pad, button);
        advance(0.02);
        pads->press(pad, button, false);
        advance(0.02);
    };
    press(platform::PadButton::down);
    ASSERT_TRUE(sheet->controllerFocus()) << "no focus";
    EXPECT_EQ(sheet->controllerFocus(), sheet->rowButton("bar:common.missionControl", "run"));
    press(platform::PadButton::down);
    EXPECT_EQ(sheet->controllerFocus(), sheet->rowButton("bar:common.spotlight", "run"));
    press(platform::PadButton::right);
    EXPECT_EQ(sheet->controllerFocus(), sheet->rowButton("bar:common.spotlight", "pin"));
    press(platform::PadButton::south);
    EXPECT_EQ(
        std::count(parts->quick->pinnedIDs().begin(), parts->quick->pinnedIDs().end(), "common.spotlight"),
        0);
    press(platform::PadButton::east);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_FALSE(guard);
    EXPECT_FALSE(parts->input->coveredBySheet());
    EXPECT_TRUE(parts->input->live());
}

} // namespace
} // namespace quorvane::client
