#include "Host/Windows/SetupGuide.hpp"

#include "Host/Windows/WindowRules.hpp"
#include "Platform/Audio/Speakers.hpp"
#include "Platform/Session/LoginSession.hpp"
#include "Platform/Wayland/MutterBus.hpp"
#include "Platform/X11/XProbe.hpp"

#include <QApplication>
#include <QHBoxLayout>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QTimer>

#include <unistd.h>

#include <algorithm>

namespace quorvane::host::windows {

const char* const waylandLimits =
    "GNOME's Wayland desktop lets no other program list, move or fill its windows, read their menus or "
    "darken its screens, so devices get no window bar, window fill, app menus or darkened screens here.";

namespace {

// On GNOME's Wayland desktop the screen, input and virtual displays all go through the compositor.
std::vector<GuideStep> waylandSteps(const MachineFacts& f) {
    return {
        {"A screen to share", f.display, f.display ? "Ready" : "Missing",
         "Devices see this Wayland desktop through its compositor's screen-cast interface.",
         f.display ? ""
                   : f.displayWhyNot + ". Log in to GNOME on Wayland, or to a desktop on X (Xorg), and start "
                                       "Quorvane Host there."},
        {"Control from the device", f.xtest, f.xtest ? "Ready" : "Missing",
         "Keyboard and pointer input from a device goes through the compositor's remote-desktop interface.",
         f.xtest ? "" : "The compositor offers no remote-desktop interface, so devices cannot control it."},
        {"A display sized to the device", f.randr, f.randr ? "Ready" : "Missing",
         "The compositor makes a virtual monitor of the device's view for each session.",
         f.randr ? "" : "The compositor offers no screen-cast interface, so no monitor can be made."},
        {"Windows and darkened screens", false, "Not available here",
         "The window bar, window fill, app menus and darkening this computer's screens need the desktop's "
         "windows and screens.",
         waylandLimits, true},
    };
}

} // namespace

std::vector<GuideStep> guideSteps(const MachineFacts& f) {
    std::vector<GuideStep> steps;
    if (f.wayland) steps = waylandSteps(f);
    std::vector<GuideStep> all{
        {"A screen to share", f.display, f.display ? "Ready" : "Missing",
         "Devices see the X display this host runs on.",
         f.display
             ? ""
             : "There is no X display (" +
                   (f.displayWhyNot.empty() ? std::string("none found") : f.displayWhyNot) +
                   "). Start Quorvane Host inside your desktop session, or set DISPLAY to the display to "
                   "share."},
        {"Control from the device", f.xtest, f.xtest ? "Ready" : "Missing",
         "Keyboard and pointer input from a device is posted through the X server's XTEST extension.",
         f.xtest ? ""
                 : "The X server has no XTEST extension, so devices can watch but not control. Xorg and Xvfb "
                   "have "
                   "it; start the desktop with one of them."},
        {"A display sized to the device", f.randr, f.randr ? "Ready" : "Missing",
         "The host gives the device a desktop of its window's size through RandR 1.3.",
         f.randr ? ""
                 : "The X server has no RandR 1.3, so the device sees the screen at the size it is. Xorg "
                   "with the "
                   "dummy driver offers spare outputs for this."},
        {"Sound", f.sound, f.sound ? "Ready" : "Missing",
         "This computer's sound reaches the device through PulseAudio.",
         f.sound
             ? ""
             : "No sound server answers, so the device gets a picture without sound. Start PulseAudio, or "
               "PipeWire with its PulseAudio service, in this session."},
        {"Game controllers", f.uhid, f.uhid ? "Ready" : "Not available here",
         "A device's game controllers appear here as virtual pads made through /dev/uhid.",
         f.uhid ? ""
                : "This user may not write /dev/uhid, so games see no controllers. Load the uhid module and "
                  "add a "
                  "udev rule giving your user's group write access to /dev/uhid.",
         true},
        {"Lock and keep awake", f.logind, f.logind ? "Ready" : "Not available here",
         "Locking the screen and keeping this computer awake during a session go through logind.",
         f.logind
             ? ""
             : "No logind answers on the system bus, so the host cannot lock this computer or keep it awake. "
               "Run the host in a session that systemd-logind manages.",
         true},
    };
    if (!f.wayland) return all;
    // The screen, input and display steps are the compositor's; the rest are as on X.
    steps.insert(steps.begin() + 3, all.begin() + 3, all.end());
    return steps;
}

MachineFacts probeMachine(const std::shared_ptr<platform::DispatchQueue>& events) {
    MachineFacts facts;
    if (const auto wayland = platform::probeWayland(); wayland.wayland) {
        // The X server of a Wayland session (if any) reaches X apps alone: the compositor is what counts.
        const auto lacks = [&](const char* name) {
            return std::find(wayland.missing.begin(), wayland.missing.end(), name) != wayland.missing.end();
        };
        facts.wayland = true;
        facts.display = wayland.shareable();
        facts.xtest = !lacks("org.gnome.Mutter.RemoteDesktop");
        facts.randr = !lacks("org.gnome.Mutter.ScreenCast");
        if (!wayland.shareable())
            facts.displayWhyNot =
                "The Wayland compositor offers no remote-desktop and screen-cast interfaces "
                "(GNOME's do), so the host cannot share this desktop";
    } else {
        const auto x = platform::probeX();
        facts.display = x.display;
        facts.xtest = x.xtest;
        facts.randr = x.randr;
        facts.displayWhyNot = x.whyNot;
    }
    // A server that answers is sound: during a session the default output may be the host's own quiet one
    // (the speakers silenced by diversion), which is not the default output a user would name.
    facts.sound = platform::connectSpeakers(events) != nullptr;
    facts.uhid = ::access("/dev/uhid", R_OK | W_OK) == 0;
    facts.logind = platform::connectLogind() != nullptr;
    return facts;
}

SetupGuide::SetupGuide(Environment environment)
    : HostWindow("Set Up Quorvane Host"), env_(std::move(environment)) {
    setObjectName("setup-guide");
    setFixedWidth(560);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(20, 20, 20, 20);
    column->setSpacing(12);
    column->addWidget(text("Set up this computer for Quorvane", 3, true));
    column->addWidget(caption("Each step below was checked on this computer just now."));
    // The steps scroll when the screen is too short for all of them.
    auto* inner = new QWidget;
    auto* innerColumn = new QVBoxLayout(inner);
    innerColumn->setContentsMargins(0, 0, 0, 0);
    steps_ = new QVBoxLayout;
    steps_->setSpacing(12);
    innerColumn->addLayout(steps_);
    innerColumn->addWidget(divider());
    pairing_ = new QVBoxLayout;
    innerColumn->addLayout(pairing_);
    innerColumn->addStretch();
    scroll_ = new QScrollArea;
    scroll_->setWidget(inner);
    scroll_->setWidgetResizable(true);
    scroll_->setFrameShape(QFrame::NoFrame);
    scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    column->addWidget(scroll_, 1);
    column->addWidget(divider());
    column->addWidget(
        caption("Quorvane Host lives in the tray; where the desktop has no tray, starting Quorvane Host "
                "again opens its panel. You can open this guide again from there, with Set-up Guide."));
    auto* row = new QHBoxLayout;
    auto* again = button("Check Again", [this] { lookAgain(); });
    again->setObjectName("checkAgain");
    row->addWidget(again);
    row->addStretch();
    row->addWidget(button("Later", [this] { close(); }));
    auto* done = button("Done", [this] {
        if (auto* store = env_.bridge->model().deviceStore()) store->set("guideDone", true);
        close();
    });
    done->setObjectName("done");
    row->addWidget(done);
    column->addLayout(row);
    build();
}

void SetupGuide::open(bool activate) {
    lookAgain();
    present(true, activate);
}

void SetupGuide::lookAgain() {
    std::weak_ptr<bool> alive = alive_;
    env_.background->async([this, alive, probe = env_.probe, main = env_.main] {
        auto facts = probe();
        main->async([this, alive, facts = std::move(facts)] {
            if (!alive.lock()) return;
            facts_ = facts;
            build();
        });
    });
}

void SetupGuide::build() {
    clear(steps_);
    if (!facts_) {
        steps_->addWidget(caption("Checking this computer…"));
    } else {
        for (const auto& step : guideSteps(*facts_)) {
            auto* box = new QVBoxLayout;
            box->setSpacing(3);
            auto* head = new QHBoxLayout;
            // What sharing can do without is no fault: no red cross, no warning colour.
            const bool fault = !step.done && !step.optional;
            auto* title = text(std::string(step.done ? "✓ " : fault ? "✗ " : "– ") + step.title, 0, true);
            title->setWordWrap(false);
            head->addWidget(title);
            head->addStretch();
            head->addWidget(caption(step.word, step.done ? "#2e9e44" : fault ? "#c62828" : nullptr));
            box->addLayout(head);
            box->addWidget(caption(step.why));
            if (!step.advice.empty()) box->addWidget(caption(step.advice, fault ? "#d9730d" : nullptr));
            steps_->addLayout(box);
        }
    }
    pairingShown_.clear();
    refresh();
}

void SetupGuide::refit() {
    // Sized once the new lines show.
    QTimer::singleShot(0, this, [this] {
        // Shown, and the window manager not framed it yet: its answer fits and places the guide (a size and
        // place asked before it came were carried out after the frame, the title bar above the screen for a
        // moment, and the steps stood drawn twice until the guide was moved again).
        if (awaitingAnswer()) return;
        fitToScreens();
        // Kept where it opens (above a tray at the bottom it would reach past the screen's edge).
        if (placement && isVisible()) move(placement(placedSize()));
    });
}

void SetupGuide::fitToScreens() {
    auto* inner = scroll_->widget();
    inner->setMinimumHeight(0);
    inner->layout()->activate();
    // The width without a scroll bar (the frame is none).
    const int across = scroll_->contentsRect().width();
    const int wanted = inner->layout()->totalHeightForWidth(across);
    const auto* screen = QApplication::primaryScreen();
    const int room = screen ? screen->availableGeometry().height() - 60 : 820;
    const int chrome = height() - scroll_->height();
    const int fitted = std::max(360, std::min(room, wanted + chrome));
    resize(width(), fitted);
    // Steps that all fit show no scroll bar: one shown while the window was shorter would stay, since the
    // scroll area measures the steps at the width beside it, where they wrap into more lines.
    const bool fits = wanted + chrome <= fitted;
    scroll_->setVerticalScrollBarPolicy(fits ? Qt::ScrollBarAlwaysOff : Qt::ScrollBarAsNeeded);
    // Steps that scroll lose the bar's width and wrap into more lines than the scroll area reckons with (it
    // asks for the height at the width without the bar): the height at the narrower width is their floor.
    if (!fits)
        inner->setMinimumHeight(
            inner->layout()->totalHeightForWidth(across - scroll_->verticalScrollBar()->sizeHint().width()));
}

void SetupGuide::refresh() {
    auto& model = env_.bridge->model();
    const std::string key = model.pairingCode().value_or("") + "|" + model.pairingNote() + "|" +
                            std::to_string(model.paired().size()) + "|" +
                            model.status().keyProblem.value_or("");
    if (key == pairingShown_) return;
    pairingShown_ = key;
    clear(pairing_);
    auto* head = new QHBoxLayout;
    head->addWidget(text(std::string(model.paired().empty() ? "" : "✓ ") + "Pair a device", 0, true));
    head->addStretch();
    head->addWidget(caption(model.paired().empty() ? "Not yet" : "Done"));
    pairing_->addLayout(head);
    pairing_->addWidget(
        caption("Open Quorvane on your other computer, press Pair a Device here, and paste the code "
                "that appears into Quorvane there."));
    if (model.status().keyProblem)
        pairing_->addWidget(
            caption("Cannot read this computer's Quorvane key. Restart it and try again.", "#c62828"));
    if (!model.pairingCode()) {
        auto* pair = button(model.paired().empty() ? "Pair a Device…" : "Pair Another Device…", env_.pair);
        pair->setObjectName("pair");
        pair->setEnabled(!model.status().keyProblem);
        auto* row = new QHBoxLayout;
        row->addWidget(pair);
        row->addStretch();
        pairing_->addLayout(row);
    } else {
        pairing_->addWidget(caption("A code is on offer in the Pair a Device window."));
    }
    if (!model.pairingNote().empty()) {
        pairing_->addWidget(caption(model.pairingNote()));
    } else if (!model.paired().empty()) {
        std::string names;
        const auto& list = model.paired();
        for (std::size_t i = 0; i < list.size(); ++i)
            names += (i == 0                 ? ""
                      : i + 1 == list.size() ? " and "
                                             : ", ") +
                     shownText(list[i].shownName(), 60);
        pairing_->addWidget(caption("Paired with " + names + "."));
    }
    // Measured after the new lines' own shows, which adding them asked for on the next turn.
    refit();
}

} // namespace quorvane::host::windows
