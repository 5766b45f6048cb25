/*
 * Builds the settings window, whose rows read their values from the HostModel and write each
 * change straight back, with no step to save or apply. General, Session and Advanced are
 * LiveForms, redrawn only when a text signature of their content changes; the Devices tab holds a
 * DeviceList, notes and a button that refresh updates directly. show reloads the shortcut and app
 * lists and rebuilds the forms if the window was hidden, then refreshes. The forms and their
 * handlers hold references to the model, so it has to outlive the window.
 */
#include "Host/Windows/SettingsWindow.hpp"

#include "Host/Apps/AppScanner.hpp"

#include "Host/Windows/UpdateNotice.hpp"
#include "Host/Windows/WindowRules.hpp"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QHBoxLayout>
#include <QPointer>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QStandardItemModel>
#include <QTabWidget>

#include <algorithm>
#include <filesystem>

namespace quorvane::host::windows {

// The constructor ends in refresh, so both functions run once before it returns, and all they
// capture must be usable by then. The two have to be kept in step: a value that build shows but
// signature leaves out does not redraw the form when it changes, and stays as drawn until
// something else does or rebuild is called.
LiveForm::LiveForm(std::function<std::string()> signature, std::function<void(QFormLayout*)> build)
    : signature_(std::move(signature)), build_(std::move(build)), form_(new QFormLayout(this)) {
    form_->setFieldGrowthPolicy(QFormLayout::AllNonFixedFieldsGrow);
    form_->setRowWrapPolicy(QFormLayout::WrapLongRows);
    // The form decides whether a field fits beside its label by its whole width, side margins and all, and
    // then lays the row out inside them: a picker a few pixels too wide ran on past the column. The side
    // margins are the widget's instead, outside the form's width.
    const QMargins margins = form_->contentsMargins();
    // With margins of 9 all round, the widget takes 9 left and right and the form keeps 9 above
    // and below. The page looks the same, but the width the form measures is now 18 less, which is
    // the width its rows really get.
    setContentsMargins(margins.left(), 0, margins.right(), 0);
    form_->setContentsMargins(0, margins.top(), 0, margins.bottom());
    refresh();
}

void LiveForm::refresh() {
    auto now = signature_();
    // shown_ starts without a value, so the first call builds even when the signature is an empty
    // string. It is stored before build_ runs, so a refresh that arrives during the build finds
    // the same signature and returns instead of clearing a half-made form. Skipping an unchanged
    // form also leaves the user's focus and any open list alone.
    if (shown_ == now) return;
    shown_ = std::move(now);
    clear(form_);
    build_(form_);
}

void LiveForm::rebuild() {
    // Forgetting the signature forces a redraw. It is for changes the signature does not carry,
    // such as an app list with other names but the same length.
    shown_.reset();
    refresh();
}

// `now`, when given, is read after each pick: a choice the model could not carry out snaps back to it at once
// (the form itself redraws only when what it shows changes, and the model ends where it began). A `greyed`
// choice is shown off, its reason as its tip.
template <typename T>
QWidget* picker(const std::string& name, const std::vector<std::pair<std::string, T>>& choices,
                const T& current, std::function<void(const T&)> pick, std::function<T()> now = {},
                const std::vector<std::pair<T, std::string>>& greyed = {}) {
    auto* box = new QComboBox;
    box->setObjectName(QString::fromStdString(name));
    // Keeps its own copy of the choices, because the pick handler below uses it long after picker
    // has returned. A value that is not on the list gives -1, which leaves the box with nothing
    // selected.
    const auto indexOf = [choices](const T& value) {
        for (std::size_t i = 0; i < choices.size(); ++i)
            if (choices[i].second == value) return int(i);
        return -1;
    };
    for (const auto& choice : choices)
        box->addItem(QString::fromStdString(choice.first));
    box->setCurrentIndex(indexOf(current));
    if (!greyed.empty()) {
        auto* items = qobject_cast<QStandardItemModel*>(box->model());
        // A greyed choice keeps its place in the list and can still be the current one; the user
        // just cannot pick it. Values that are not among the choices are passed over.
        for (const auto& [value, why] : greyed)
            if (const int index = indexOf(value); items && index >= 0) {
                items->item(index)->setEnabled(false);
                items->item(index)->setToolTip(QString::fromStdString(why));
            }
    }
    // Never narrower than its longest choice: the form puts it under its label rather than cut it.
    box->setSizeAdjustPolicy(QComboBox::AdjustToContents);
    box->setMinimumWidth(box->sizeHint().width());
    // activated comes only from a pick by the user, unlike currentIndexChanged, so neither the
    // setCurrentIndex above nor the one that snaps back calls pick again. pick may lead to a
    // redraw of the form that deletes this box; the QPointer is then null and the snap back is
    // left out.
    QObject::connect(box, &QComboBox::activated, box,
                     [box = QPointer<QComboBox>(box), choices, indexOf, pick = std::move(pick),
                      now = std::move(now)](int index) {
                         if (index < 0 || std::size_t(index) >= choices.size()) return;
                         pick(choices[std::size_t(index)].second);
                         if (now && box) box->setCurrentIndex(indexOf(now()));
                     });
    return box;
}

namespace {

QCheckBox* toggle(const std::string& name, const std::string& title, bool on, std::function<void(bool)> set) {
    auto* box = new QCheckBox(QString::fromStdString(title));
    box->setObjectName(QString::fromStdString(name));
    // Set before the signal is connected: toggled also fires for changes made in code, so the
    // other way round drawing a ticked box would already call set.
    box->setChecked(on);
    QObject::connect(box, &QCheckBox::toggled, box, [set = std::move(set)](bool now) { set(now); });
    return box;
}

QLabel* section(const std::string& title) {
    auto* label = text(title, 0, true);
    label->setContentsMargins(0, 8, 0, 0);
    return label;
}

QWidget* scrolled(QWidget* inner) {
    auto* scroll = new QScrollArea;
    // The page is as wide as the scroll area shows, never wider: a form row whose field does not fit beside
    // its label then goes under it, rather than the field running on under the scroll bar.
    inner->setSizePolicy(QSizePolicy::Ignored, inner->sizePolicy().verticalPolicy());
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // The scroll area owns the page from here on. Making it resizable lets the area set the page's
    // width, and the Ignored policy above keeps the page's own width hint from holding it wider.
    scroll->setWidget(inner);
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    return scroll;
}

std::string flag(bool on) {
    // Exactly one character for each switch, so several can stand side by side in a signature
    // without a separator.
    return on ? "1" : "0";
}

QString cornerName(HotCorners::Corner corner) {
    switch (corner) {
    case HotCorners::Corner::topLeft:
        return "Top left";
    case HotCorners::Corner::topRight:
        return "Top right";
    case HotCorners::Corner::bottomLeft:
        return "Bottom left";
    case HotCorners::Corner::bottomRight:
        return "Bottom right";
    }
    // Reached only for a value outside the four corners, which gets an empty label.
    return {};
}

// The corner actions that do something on this desktop, by their stored codes; a code stored by hand for
// an action this desktop has nothing like is shown as such.
std::vector<std::pair<std::string, std::int64_t>> cornerChoices(std::int64_t current) {
    std::vector<std::pair<std::string, std::int64_t>> choices{{"Nothing", 0},
                                                              {"Show the desktop", 4},
                                                              {"Start the screen saver", 5},
                                                              {"Put the display to sleep", 10},
                                                              {"Open the app launcher", 11},
                                                              {"Lock the screen", 13}};
    // Without the extra entry picker would find no match and show an empty box. With a stored code
    // of 2, which none of the six has, a seventh choice carrying 2 is added and selected, so the
    // setting is visible and is not changed until the user picks another.
    if (std::none_of(choices.begin(), choices.end(), [&](const auto& c) { return c.second == current; }))
        choices.emplace_back("Nothing this desktop has", current);
    return choices;
}

std::string corners(const HostModel& model) {
    // The comma ends each code so that neighbours cannot run together: 1 followed by 11 and 11
    // followed by 1 would otherwise both read 111.
    std::string codes;
    for (const auto corner : HotCorners::allCorners)
        codes += std::to_string(model.hotCorner(corner)) + ",";
    return codes;
}

// The id the Dock keeps an app by.
std::string desktopID(const platform::DesktopApp& app) {
    return AppScanner::installedApp(app).bundleID;
}

std::string appName(const std::string& id, const std::vector<platform::DesktopApp>& apps) {
    for (const auto& app : apps)
        if (desktopID(app) == id) return app.name;
    // An id with no match in the list, such as that of an app since uninstalled, stands for its
    // own name, so the row can still be shown and removed.
    return id;
}

std::string kept(const HostModel& model, const std::vector<platform::DesktopApp>& apps) {
    // The part of the Session form's signature that covers the Dock: the number of apps, then the
    // kept ids in order, each closed by a separator. Only the number of apps counts, not their
    // names; a list that changed at equal length is drawn by the rebuild in show, which is also
    // where the list is loaded.
    std::string out = std::to_string(apps.size()) + ":";
    for (const auto& id : model.keptInDock())
        out += id + "\x1f";
    return out;
}

} // namespace

SettingsWindow::SettingsWindow(DeviceListContext context, Extras extras)
    : HostWindow("Quorvane Host Settings"), context_(context), extras_(std::move(extras)) {
    setObjectName("settings-window");
    auto* column = new QVBoxLayout(this);
    tabs_ = new QTabWidget;
    tabs_->setFixedWidth(520);
    // The order of the tabs has to match the values of SettingsTab, since show uses the enum value
    // as the tab index. Each call also builds its form at once, while the shortcut and app lists
    // are still empty; show fills them before the window appears.
    tabs_->addTab(general(), "General");
    tabs_->addTab(devicesTab(), "Devices");
    tabs_->addTab(session(), "Session");
    tabs_->addTab(advanced(), "Advanced");
    column->addWidget(tabs_);
    onClose = [this] {
        // An open name editor or remove question does not outlive the window.
        if (devices_) devices_->reset();
        // The outcome of a saved report belongs to one opening of the window. With both values
        // gone, the rebuild at the next opening draws the Advanced tab without the old line.
        reportSaved_.reset();
        reportError_.reset();
    };
}

void SettingsWindow::show(SettingsTab tab) {
    tabs_->setCurrentIndex(static_cast<int>(tab));
    // Loading the lists, sizing and rebuilding happen only when the window comes up from hidden.
    // If it is already open, a call just switches the tab and refreshes, so a size the user chose
    // stays and forms whose values did not change are not torn down under the pointer.
    if (!isVisible()) {
        if (extras_.shortcuts) shortcuts_ = extras_.shortcuts();
        if (extras_.apps) apps_ = extras_.apps();
        std::optional<int> height;
        // Without a primary screen the height stays without a value, and settingsContentHeight has
        // to choose one by itself.
        if (const auto* screen = QApplication::primaryScreen()) height = screen->availableGeometry().height();
        resize(540, settingsContentHeight(height));
        for (auto* form : forms_)
            form->rebuild();
    }
    // Forms rebuilt just above normally find their signature unchanged here. The call is needed
    // for the device list, its notes and the Pair button, and for the forms of a window that was
    // already open.
    refresh();
    present(false);
}

void SettingsWindow::refresh() {
    for (auto* form : forms_)
        form->refresh();
    if (devices_) devices_->refresh();
    auto& model = context_.bridge->model();
    if (deviceNotes_) {
        // The notes are plain labels with no state to lose, so they are laid out afresh on each
        // refresh instead of being compared first.
        clear(deviceNotes_);
        if (context_.permissions) deviceNotes_->addWidget(permissionNote(*context_.permissions));
        if (!model.pairingNote().empty()) deviceNotes_->addWidget(caption(model.pairingNote()));
    }
    if (pair_) {
        const bool offering = model.pairingCode().has_value();
        pair_->setText(offering ? "Pairing…" : "Pair a Device…");
        // A key problem blocks starting a new pairing, but while a code is on offer the button
        // stays on, so the user can still get back to it.
        pair_->setEnabled(offering || !model.status().keyProblem);
    }
}

QWidget* SettingsWindow::general() {
    auto& model = context_.bridge->model();
    // The first function is the signature, the second draws the rows. The lid values count only on
    // a laptop, because the lid row is left out elsewhere, and an update offer counts by its
    // version and link, so a newer offer replaces the notice on show.
    auto* form = new LiveForm(
        [&model] {
            const bool laptop = model.isLaptop();
            return flag(model.startAtLogin()) + model.startAtLoginNote() + model.startAtLoginHow() +
                   flag(model.startAtLoginNeedsApproval()) + "|" + model.stayAwake() + "|" +
                   (laptop ? model.lidMode() + model.lidModeUnavailable().value_or("") : "") + "|" +
                   flag(model.localNetwork()) + flag(model.status().tailscaleInstalled) + "|" +
                   flag(model.lookForUpdates()) + model.updateNote() + "|" +
                   (model.updateOffer() ? model.updateOffer()->version + model.updateOffer()->link : "");
        },
        [&model](QFormLayout* form) {
            auto* startAtLogin =
                toggle("startAtLogin", "Start at login, and again after a crash", model.startAtLogin(),
                       [&model](bool on) { model.setStartAtLogin(on); });
            startAtLogin->setEnabled(!model.scratch());
            form->addRow(startAtLogin);
            if (!model.startAtLoginNote().empty()) form->addRow(caption(model.startAtLoginNote(), "#d9730d"));
            if (!model.startAtLoginHow().empty()) {
                auto* how = caption(model.startAtLoginHow());
                how->setObjectName("startAtLoginHow");
                form->addRow(how);
            }
            // Without a battery this computer is always plugged in: "While plugged in" is "Always" there,
            // shown as such, and the choice is off with why.
            const bool battery = model.isLaptop();
            // Only the display is mapped. On a computer without a battery a stored "plugged"
            // selects "Always" in the picker, while the model keeps "plugged" until the user picks
            // something. Passing the stored value as it is would select the greyed choice.
            const std::string awakeNow =
                !battery && model.stayAwake() == "plugged" ? std::string("always") : model.stayAwake();
            auto* awake = picker<std::string>(
                "stayAwake", {{"While plugged in", "plugged"}, {"Always", "always"}, {"Never", "never"}},
                awakeNow, [&model](const std::string& v) { model.setStayAwake(v); }, {},
                battery ? std::vector<std::pair<std::string, std::string>>{}
                        : std::vector<std::pair<std::string, std::string>>{
                              {"plugged", "This computer has no battery: it is always plugged in."}});
            form->addRow("Keep this computer awake", awake);
            // Without a session manager the setting cannot act: off, with the reason under it.
            if (const auto& why = model.sessionManagerMissing()) {
                awake->setEnabled(false);
                auto* note = caption(*why);
                note->setObjectName("stayAwakeNote");
                form->addRow(note);
            }
            // On a machine without a battery the lid does not matter and the row is left out; where the mode
            // cannot be carried out the picker shows the mode and why it cannot change.
            if (model.isLaptop()) {
                // This picker also passes the function that reads the mode back. If the user picks
                // "Stay reachable always" and the model stays at "off", the signature is the same
                // as before and the form would not redraw, so the box itself goes back to "Sleep
                // as usual".
                auto* lid = picker<std::string>(
                    "lidMode",
                    {{"Sleep as usual", "off"},
                     {"Stay reachable while plugged in", "plugged"},
                     {"Stay reachable always", "always"}},
                    model.lidMode(), [&model](const std::string& v) { model.setLidMode(v); },
                    [&model] { return model.lidMode(); });
                form->addRow("With the lid closed", lid);
                if (const auto& why = model.lidModeUnavailable()) {
                    lid->setEnabled(false);
                    auto* note = caption(*why);
                    note->setObjectName("lidModeNote");
                    form->addRow(note);
                }
            }
            // The choice is between networks only where Tailscale is installed (or was chosen before it
            // went).
            if (model.status().tailscaleInstalled || !model.localNetwork())
                form->addRow(
                    "Reachable on",
                    picker<bool>("localNetwork",
                                 {{"The local network and Tailscale", true}, {"Tailscale only", false}},
                                 model.localNetwork(),
                                 [&model](const bool& v) { model.setLocalNetwork(v); }));
            // Without an update checker the whole section is left out: the notice, the switch and
            // the version line.
            if (const auto& updates = model.updates()) {
                form->addRow(section("Updates"));
                if (const auto& offer = model.updateOffer())
                    form->addRow(new UpdateNotice(*offer, updates->sentence(*offer)));
                form->addRow(toggle(
                    "lookForUpdates",
                    std::string("Look for new versions (asks ") + UpdateCheck::makerDomain + " once a day)",
                    model.lookForUpdates(), [&model](bool on) { model.setLookForUpdates(on); }));
                auto* row = new QHBoxLayout;
                std::string line = "Quorvane " + updates->running();
                // The note follows the version as a sentence of its own, and only while looking is
                // switched on, so the result of an earlier check does not stand under a switch
                // that is off.
                if (model.lookForUpdates() && !model.updateNote().empty()) line += ". " + model.updateNote();
                auto* version = caption(line);
                version->setObjectName("update-version");
                row->addWidget(version, 1);
                if (model.lookForUpdates()) {
                    auto* now = button("Check Now", [&model] { model.checkForUpdates(); });
                    now->setObjectName("check-now");
                    row->addWidget(now, 0, Qt::AlignVCenter);
                }
                form->addRow(row);
            }
        });
    // forms_ keeps plain pointers for show and refresh to walk through. The widget itself passes
    // to the scroll area and so to the tabs, which means it lives as long as the window and is not
    // deleted through this list.
    forms_.push_back(form);
    return scrolled(form);
}

QWidget* SettingsWindow::devicesTab() {
    auto* page = new QWidget;
    auto* column = new QVBoxLayout(page);
    column->addWidget(section("Paired devices"));
    // Not a LiveForm: the list refreshes itself, and the members set here are what the window's
    // refresh and onClose reach for later.
    devices_ = new DeviceList(context_);
    devices_->setObjectName("settings-devices");
    column->addWidget(devices_);
    deviceNotes_ = new QVBoxLayout;
    column->addLayout(deviceNotes_);
    auto* row = new QHBoxLayout;
    row->addStretch();
    // The handler calls pair without testing it, and the report button does the same with
    // saveReport, so whoever creates the window has to supply both. The shortcuts, apps,
    // showReceivedFiles and debugControls entries may be empty and are tested before use.
    pair_ = button("Pair a Device…", [this] { extras_.pair(); });
    pair_->setObjectName("pair");
    row->addWidget(pair_);
    column->addLayout(row);
    column->addStretch();
    return scrolled(page);
}

QWidget* SettingsWindow::session() {
    auto& model = context_.bridge->model();
    auto* form = new LiveForm(
        [&model, this] {
            // Names of any length are closed by a separator, so that "ab" and "c" cannot read the
            // same as "a" and "bc". The file count is in as well as the last file's name, because
            // the first file to arrive changes the row even if it came without a name.
            const auto& s = model.status();
            std::string names;
            for (const auto& n : shortcuts_)
                names += n + "\x1f";
            return flag(model.matchClient()) + flag(model.followClient()) +
                   std::to_string(model.graceSeconds()) + flag(model.blackout()) +
                   flag(model.silenceSpeakers()) + flag(model.notifyOnConnect()) + "|" +
                   model.shortcutOnConnect() + "|" + model.shortcutOnLeave() + "|" + flag(model.lockOnEnd()) +
                   flag(model.remoteUnlock()) + flag(model.shareClipboard()) + flag(model.holdBackSecrets()) +
                   std::to_string(seconds(model.terminalKeep())) + "|" + std::to_string(s.filesReceived) +
                   s.lastFile.value_or("") + "|" + names + "|" + corners(model) + "|" + kept(model, apps_);
        },
        [&model, this](QFormLayout* form) {
            form->addRow(section("Desktop"));
            form->addRow("Size", picker<bool>("matchClient",
                                              {{"Resize to fit the device", true},
                                               {"Share this computer's display as it is", false}},
                                              model.matchClient(),
                                              [&model](const bool& v) { model.setMatchClient(v); }));
            // This row depends on the one above. matchClient is part of the signature, so
            // switching it brings the row in or takes it out at the next refresh; the same goes
            // for the password manager switch under the clipboard.
            if (model.matchClient())
                form->addRow(
                    "When the device's view changes",
                    picker<bool>("followClient",
                                 {{"Resize the desktop to match", true}, {"Keep its first size", false}},
                                 model.followClient(),
                                 [&model](const bool& v) { model.setFollowClient(v); }));
            // The choices are compared with the stored seconds by plain equality, so a stored
            // value such as 90 matches none and leaves the box unselected. The last choice is a
            // number like the others: 365 days of 86,400 seconds.
            form->addRow("After a device drops off",
                         picker<double>("graceSeconds",
                                        {{"Keep its desktop for a minute", 60},
                                         {"Keep it for ten minutes", 600},
                                         {"Keep it until I restore it", 31536000}},
                                        model.graceSeconds(),
                                        [&model](const double& v) { model.setGraceSeconds(v); }));
            form->addRow(caption("Changes apply to the next connection."));

            form->addRow(section("This computer during a session"));
            form->addRow(
                "This computer's screen",
                picker<bool>("blackout",
                             {{"Shows the session", false}, {"Black while someone is connected", true}},
                             model.blackout(), [&model](const bool& v) { model.setBlackout(v); }));
            form->addRow("This computer's speakers",
                         picker<bool>("silenceSpeakers",
                                      {{"Silent while someone is connected", true}, {"Keep playing", false}},
                                      model.silenceSpeakers(),
                                      [&model](const bool& v) { model.setSilenceSpeakers(v); }));
            form->addRow(toggle("notifyOnConnect", "Notify me when a device connects or disconnects",
                                model.notifyOnConnect(),
                                [&model](bool on) { model.setNotifyOnConnect(on); }));
            // Serves both shortcut rows. The empty string stands for no shortcut, and the same
            // text is the label and the value of each of the others. The current name goes into
            // shortcutChoices along with the names found, since picker can select only what is on
            // its list.
            const auto shortcutPicker = [this](const std::string& name, const std::string& current,
                                               std::function<void(const std::string&)> set) {
                std::vector<std::pair<std::string, std::string>> choices{{"None", ""}};
                for (const auto& n : shortcutChoices(current, shortcuts_))
                    choices.emplace_back(n, n);
                return picker<std::string>(name, choices, current, std::move(set));
            };
            form->addRow("When a device connects, run",
                         shortcutPicker("shortcutOnConnect", model.shortcutOnConnect(),
                                        [&model](const std::string& v) { model.setShortcutOnConnect(v); }));
            form->addRow("When a device leaves, run",
                         shortcutPicker("shortcutOnLeave", model.shortcutOnLeave(),
                                        [&model](const std::string& v) { model.setShortcutOnLeave(v); }));
            form->addRow(
                caption("A program of yours from the shortcuts folder in Quorvane's settings folder, "
                        "given the device's name as its first argument."));

            form->addRow(section("Hot corners"));
            // corner is captured by value in the handler, because the loop variable is gone by the
            // time the user picks. The raw value in the object name keeps the pickers apart.
            for (const auto corner : HotCorners::allCorners)
                form->addRow(cornerName(corner),
                             picker<std::int64_t>("hotCorner-" + std::string(HotCorners::rawValue(corner)),
                                                  cornerChoices(model.hotCorner(corner)),
                                                  model.hotCorner(corner),
                                                  [&model, corner](const std::int64_t& code) {
                                                      model.setHotCorner(corner, code);
                                                  }));
            form->addRow(caption("What happens when a device's pointer rests in a corner of this computer's "
                                 "screen, while the device has Hot Corners turned on."));

            form->addRow(section("Dock"));
            for (const auto& id : model.keptInDock()) {
                auto* row = new QWidget;
                auto* line = new QHBoxLayout(row);
                line->setContentsMargins(0, 0, 0, 0);
                line->addWidget(text(appName(id, apps_)), 1);
                // Holds a copy of the id: the reference from the loop does not last until the
                // click.
                auto* remove = button("Remove", [&model, id] { model.removeFromDock(id); });
                remove->setObjectName(QString::fromStdString("dockRemove-" + id));
                line->addWidget(remove);
                form->addRow(row);
            }
            // This picker works as a button rather than a setting. Its first entry carries an
            // empty id and is the one shown; picking an app adds it, which changes the kept ids in
            // the signature, so the next redraw shows the first entry again and no longer offers
            // that app.
            std::vector<std::pair<std::string, std::string>> addable{{"Add an app…", ""}};
            const auto keptNow = model.keptInDock();
            for (const auto& app : apps_)
                if (const auto id = desktopID(app);
                    std::find(keptNow.begin(), keptNow.end(), id) == keptNow.end())
                    addable.emplace_back(app.name, id);
            form->addRow(
                picker<std::string>("keepInDock", addable, "", [&model, this](const std::string& id) {
                    // The picker carries only the id, while keepInDock also needs the app's entry,
                    // so the app is looked up again in the list. The empty id of the first entry
                    // is tested first and adds nothing.
                    for (const auto& app : apps_)
                        if (!id.empty() && desktopID(app) == id) model.keepInDock(id, app.entry);
                }));
            form->addRow(
                caption("Apps a device's Dock shows even when they are not running, after the running "
                        "ones."));

            form->addRow(section("Locking"));
            auto* lockOnEnd = toggle("lockOnEnd", "Lock this computer when a session ends", model.lockOnEnd(),
                                     [&model](bool on) { model.setLockOnEnd(on); });
            form->addRow(lockOnEnd);
            form->addRow(caption("At once when the device disconnects; 30 seconds after a connection drops, "
                                 "unless it comes back. A device can choose otherwise on its card for this "
                                 "computer."));
            auto* remoteUnlock =
                toggle("remoteUnlock", "A device may unlock this computer (type on the lock screen)",
                       model.remoteUnlock(), [&model](bool on) { model.setRemoteUnlock(on); });
            form->addRow(remoteUnlock);
            // What cannot lock has no lock screen of its own to unlock: both are off, with why.
            if (const auto& why = model.sessionManagerMissing()) {
                // Only the use of the two boxes is switched off; they go on showing the stored
                // settings, which are left as they are.
                lockOnEnd->setEnabled(false);
                remoteUnlock->setEnabled(false);
                auto* note = caption(*why);
                note->setObjectName("lockOnEndNote");
                form->addRow(note);
            }

            form->addRow(section("Clipboard, files and terminal"));
            form->addRow(toggle("shareClipboard", "Share the clipboard with the device",
                                model.shareClipboard(), [&model](bool on) { model.setShareClipboard(on); }));
            if (model.shareClipboard())
                form->addRow(toggle("holdBackSecrets", "…but not what a password manager copies",
                                    model.holdBackSecrets(),
                                    [&model](bool on) { model.setHoldBackSecrets(on); }));
            const auto& s = model.status();
            // Until a file has arrived the row says where files will go. After that it names the
            // last one, shortened for display by shownText.
            auto* files = caption(s.filesReceived != 0
                                      ? "Last file received: " + shownText(s.lastFile.value_or(""), 80)
                                      : "Files sent here go into Downloads, in a folder called Quorvane.");
            if (s.filesReceived != 0) files->setToolTip(QString::fromStdString(s.lastFile.value_or("")));
            auto* show = button("Show the Folder", [this] { extras_.showReceivedFiles(); });
            show->setObjectName("showReceivedFiles");
            // With no handler supplied the button stays visible but cannot be pressed, so its
            // click handler is not reached with an empty function.
            show->setEnabled(bool(extras_.showReceivedFiles));
            // One row across the form, so that a long name wraps instead of being cut in the label column.
            auto* filesRow = new QWidget;
            auto* filesLine = new QHBoxLayout(filesRow);
            filesLine->setContentsMargins(0, 0, 0, 0);
            filesLine->addWidget(files, 1);
            filesLine->addWidget(show, 0, Qt::AlignTop);
            form->addRow(filesRow);
            form->addRow("Keep a terminal after its device drops off",
                         picker<TermKeepChoice>("terminalKeep",
                                                {{"Off", TermKeepChoice::off},
                                                 {"10 minutes", TermKeepChoice::tenMinutes},
                                                 {"1 hour", TermKeepChoice::oneHour},
                                                 {"8 hours", TermKeepChoice::eightHours},
                                                 {"24 hours", TermKeepChoice::day}},
                                                model.terminalKeep(), [&model](const TermKeepChoice& v) {
                                                    model.setTerminalKeep(v);
                                                }));
            if (model.terminalKeep() != TermKeepChoice::off)
                form->addRow(
                    caption("The shell keeps running with nobody attached, and the same device can get "
                            "back into it. A lock made at this computer lets the device go but keeps "
                            "the shell."));
        });
    forms_.push_back(form);
    return scrolled(form);
}

QWidget* SettingsWindow::advanced() {
    auto& model = context_.bridge->model();
    auto* form = new LiveForm(
        [&model, this] {
            // The debug row comes and goes with debugControls, so the signature has to tell
            // "hidden" from "shown at zero": hidden gives "-", shown gives the percentage as a
            // number.
            const bool debug = extras_.debugControls && extras_.debugControls();
            return model.encoderChoice() + "|" + (debug ? std::to_string(model.dropPercent()) : "-") + "|" +
                   reportSaved_.value_or("") + "|" + reportError_.value_or("");
        },
        [&model, this](QFormLayout* form) {
            form->addRow(section("Encoder"));
            form->addRow("Encoder",
                         picker<std::string>(
                             "encoderChoice",
                             {{"Automatic", "auto"}, {"Low-latency", "low-latency"}, {"Normal", "normal"}},
                             model.encoderChoice(),
                             [&model](const std::string& v) { model.setEncoderChoice(v); }));
            if (extras_.debugControls && extras_.debugControls()) {
                // The label and the value come from the same number, so they cannot drift apart.
                // These small whole numbers are exact as doubles, so picker's comparison by
                // equality finds the current one.
                std::vector<std::pair<std::string, double>> drops;
                for (const double p : {0.0, 1.0, 2.0, 5.0, 10.0, 20.0})
                    drops.emplace_back(dropLabel(p), p);
                form->addRow("Debug: drop packets",
                             picker<double>("dropPercent", drops, model.dropPercent(),
                                            [&model](const double& v) { model.setDropPercent(v); }));
            }
            form->addRow(caption("Changes apply to the next connection."));
            form->addRow(section("Support"));
            auto* save = button("Save a Report for Support", [this] { extras_.saveReport(); });
            save->setObjectName("saveReport");
            save->setToolTip(
                "Writes what this computer is and the end of Quorvane Host's log into a text file in "
                "Downloads, for you to read and send if you choose. It goes nowhere by itself.");
            form->addRow(save);
            // At most one line is shown, and a saved report comes before an error. Only the last
            // part of the path appears: "/home/me/Downloads/report.txt" reads as "Saved report.txt
            // in Downloads."
            if (reportSaved_)
                form->addRow(caption("Saved " + std::filesystem::path(*reportSaved_).filename().string() +
                                     " in Downloads."));
            else if (reportError_)
                form->addRow(caption(*reportError_, "#c62828"));
        });
    forms_.push_back(form);
    return scrolled(form);
}

void SettingsWindow::reportOutcome(const std::optional<std::string>& savedAs,
                                   const std::optional<std::string>& error) {
    // Both values are replaced together, so a success removes an earlier error and a failure an
    // earlier success; passing neither clears the line. They are part of the Advanced tab's
    // signature, which is how refresh comes to draw the new outcome, and the same outcome twice in
    // a row redraws nothing.
    reportSaved_ = savedAs;
    reportError_ = error;
    refresh();
}

} // namespace quorvane::host::windows
