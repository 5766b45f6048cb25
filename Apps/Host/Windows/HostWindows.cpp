/*
 * Builds the host's windows, joins them to the model and to each other, and carries out what their
 * buttons ask for. Button presses come in as closures that call methods here, while model changes
 * come through the bridge, whose one callback refreshes the windows. The model also calls in
 * directly, through the view methods, once build() has attached this object to it. Those methods
 * use the window pointers without a null check, so build() has to finish before they run.
 */
#include "Host/Windows/HostWindows.hpp"

#include "Host/Windows/WindowRules.hpp"

#include "Host/Input/MadeInput.hpp"
#include "Host/Input/SessionShortcuts.hpp"
#include "Platform/AtomicFile.hpp"
#include "Platform/Paths.hpp"
#include "Platform/Wayland/MutterBus.hpp"
#include "QuorvaneKit/Base/FileLog.hpp"
#include "QuorvaneKit/Base/SupportReport.hpp"
#include "QuorvaneKit/Protocol/FileMessages.hpp"
#include "Shared/DesktopOpener.hpp"

#include <QApplication>
#include <QGuiApplication>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QScreen>

#include <cerrno>
#include <cstring>

namespace quorvane::host::windows {

// Two steps, because build() takes weak and shared pointers to the object, and these work only
// once a shared_ptr owns it. Called from the constructor, shared_from_this() would throw. The
// private constructor is also why this uses new and not make_shared.
std::shared_ptr<HostWindows> HostWindows::make(Environment environment) {
    auto windows = std::shared_ptr<HostWindows>(new HostWindows(std::move(environment)));
    windows->build();
    return windows;
}

// The closures hold copies of the queue and the system handle, so none of them refers to the two
// parameters after this returns.
std::shared_ptr<HostWindows> HostWindows::forProgram(const HostAssembly& host, const HostThreads& threads) {
    Environment env;
    env.model = host.model;
    env.permissions = host.permissions;
    env.main = threads.main;
    env.background = threads.background;
    env.probe = [queue = threads.background] { return probeMachine(queue); };
    env.quit = [system = host.system] { system->terminate(); };
    // Read at each call and not once here, so a changed setting is seen the next time it is asked
    // for.
    env.debugControls = [] { return platform::Defaults::standard()->boolean("debugControls"); };
    env.shortcuts = [] { return SessionShortcuts().available(); };
    env.apps = [] {
        return platform::DesktopApps::scan(platform::DesktopApps::applicationFolders(),
                                           platform::DesktopApps::currentDesktops());
    };
    // Where this desktop has no file manager, the folder is shown to copy instead.
    env.openFolder = [](const std::filesystem::path& folder) {
        // The callback keeps its own copy of the folder, so it does not depend on the reference
        // still being valid when it runs.
        shared::DesktopOpener::openFolder(folder, [folder](const std::string& sentence) {
            shared::showNothingToOpen(QApplication::activeWindow(), sentence, folder.string(),
                                      "Copy the Path");
        });
    };
    // GNOME's Wayland desktop that the host shares has no windows or darkening for it.
    if (platform::probeWayland().shareable()) env.desktopNote = waylandLimits;
    return make(std::move(env));
}

HostWindows::HostWindows(Environment environment) : env_(std::move(environment)) {}

// The place goes first because it was built around menu_, which is deleted below. The windows go
// in the body because members are destroyed after it, so bridge_, whose plain pointer they were
// given, still exists while they are torn down. Deleting the question is harmless when none is
// open, as its pointer is then null.
HostWindows::~HostWindows() {
    place_.reset();
    delete quitQuestion_.data();
    delete menu_;
    delete pairing_;
    delete settings_;
    delete guide_;
}

void HostWindows::build() {
    bridge_ = std::make_unique<ModelBridge>(env_.model);
    password_ = std::make_unique<PasswordPrompt>();
    owner_ = std::make_shared<PamOwnerCheck>(env_.background);
    owner_->setPrompt(
        [this](const std::string& reason, std::function<void(std::optional<std::string>)> done) {
            password_->ask(reason, std::move(done));
        });
    // Without a permission store, permissionMenu_ stays null and the windows' context carries that
    // null.
    if (env_.permissions) {
        PermissionMenuState::Environment menu;
        menu.main = env_.main;
        menu.store = env_.permissions;
        menu.owner = owner_;
        menu.lastInput = [] { return SessionInput::last(); };
        menu.now = [] {
            // The remainder is dropped: a count of 1999 gives 1, and 2000 gives 2.
            return static_cast<std::uint64_t>(platform::SystemClock::shared()->now().count() / 1000);
        };
        menu.log = [](const std::string& line) { qlog(line); };
        // This object owns the permission state, so a shared pointer in the state's own callback
        // would form a cycle and neither would be freed. The callback uses menu_ and settings_,
        // which are still null here, so it must not fire until both are made further down.
        std::weak_ptr<HostWindows> weak = weak_from_this();
        menu.changed = [weak] {
            if (auto self = weak.lock()) {
                self->menu_->refresh();
                self->settings_->refresh();
            }
        };
        permissionMenu_ = PermissionMenuState::make(std::move(menu));
    }
    // Comes after the block above so that it is given the finished permissionMenu_.
    DeviceListContext context{bridge_.get(), permissionMenu_, env_.permissions, env_.desktopNote};

    request_ = std::make_shared<RequestPanel>();
    pairing_ = new PairingWindow(bridge_.get());
    HostMenu::Actions actions;
    actions.pair = [this] { pair(); };
    actions.settings = [this] { openSettings(SettingsTab::general); };
    actions.guide = [this] { showGuide(); };
    actions.quit = [this] { quit(); };
    menu_ = new HostMenu(context, actions);
    SettingsWindow::Extras extras;
    extras.shortcuts = env_.shortcuts;
    extras.debugControls = env_.debugControls;
    extras.pair = [this] { pair(); };
    extras.saveReport = [this] { saveReport(); };
    // Left unset when there is no way to open a folder, so the settings window can tell that the
    // action is missing.
    if (env_.openFolder) extras.showReceivedFiles = [this] { showReceivedFiles(); };
    extras.apps = env_.apps;
    settings_ = new SettingsWindow(context, extras);
    SetupGuide::Environment guide;
    guide.bridge = bridge_.get();
    guide.main = env_.main;
    guide.background = env_.background;
    guide.probe = env_.probe;
    guide.pair = [this] { pair(); };
    guide_ = new SetupGuide(guide);

    // Needs menu_ to exist already. The guide's closures below read place_ only when they run.
    place_ = std::make_unique<MenuPlace>(menu_, bridge_.get());
    // The guide opens where the menu opens, not over what the user is doing in the middle of the screen.
    guide_->placement = [this](QSize size) { return place_->spotFor(size); };
    // Without a tray nothing of the host would be left on the screen once the guide closes: its panel opens
    // where a later start opens it, saying how to open it again, so the user sees that the host runs and
    // where it is.
    guide_->onClose = [this] {
        if (place_->inTray()) return;
        qlog("panel: opened as the set-up guide closed (this desktop has no tray)");
        place_->open();
    };
    // The request panel is not refreshed here; it is handed to the model directly below.
    bridge_->onChange([this] {
        place_->refresh();
        menu_->refresh();
        pairing_->refresh();
        settings_->refresh();
        guide_->refresh();
    });
    // Last, since from here on the model can call the view methods, and they need the windows made
    // above.
    env_.model->attachViews(request_, shared_from_this());
}

void HostWindows::showPairing() {
    pairing_->showCode();
}

void HostWindows::closePairing() {
    pairing_->codeEnded();
}

void HostWindows::showGuide() {
    guide_->open(true);
}

// Passes false where showGuide() passes true, which is how the guide tells a start of the host
// from a request to see it.
void HostWindows::showGuideAtStart() {
    guide_->open(false);
}

void HostWindows::showPanel() {
    place_->open();
}

void HostWindows::tellPlace() {
    if (!place_->inTray())
        qlog("tray: this desktop has no system tray; start Quorvane Host again (or quorvane-host --show) to "
             "open its panel");
}

void HostWindows::quit() {
    // The namespace has to be written out: inside the class, the member quitQuestion() hides the
    // free function of the same name.
    const auto question = windows::quitQuestion(env_.model->clientName());
    menu_->hide();
    if (!question) {
        if (env_.quit) env_.quit();
        return;
    }
    // The pointer clears itself when the box is deleted, so a second Quit raises a box still open,
    // and one after an answer asks afresh.
    if (quitQuestion_) {
        quitQuestion_->raise();
        return;
    }
    auto* box = new QMessageBox(QMessageBox::Question, "Quit Quorvane Host?",
                                QString::fromStdString(*question), QMessageBox::NoButton);
    box->setObjectName("quit-question");
    // The question is made from the client's name, so markup characters in it must show as typed.
    box->setTextFormat(Qt::PlainText);
    // The box is shown without blocking and outlives this call, so it deletes itself once closed.
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setWindowFlag(Qt::WindowStaysOnTopHint);
    auto* quitButton = box->addButton("Quit", QMessageBox::DestructiveRole);
    quitButton->setObjectName("quit");
    auto* keep = box->addButton("Keep Running", QMessageBox::RejectRole);
    keep->setObjectName("keep-running");
    // Return and Escape both keep it running: only a click on Quit ends the session.
    box->setDefaultButton(keep);
    box->setEscapeButton(keep);
    QObject::connect(box, &QMessageBox::buttonClicked, box, [this, quitButton](QAbstractButton* clicked) {
        if (clicked != quitButton) {
            qlog("quit: kept running");
            return;
        }
        if (env_.quit) env_.quit();
    });
    // The name is read unchecked, which relies on there being a question only when a client has a
    // name.
    qlog("quit: asked first, as " + shownText(*env_.model->clientName(), 60) + " is connected");
    // Sized and moved before it is shown, so it first appears in its final spot, where the menu
    // opens.
    box->adjustSize();
    box->move(place_->spotFor(box->sizeHint()));
    quitQuestion_ = box;
    box->show();
}

void HostWindows::showTestPanel() {
    if (!testPanel_) {
        // A plain window in the middle of the screen, above the others, that a test can find and point at.
        testPanel_ = std::make_unique<QWidget>(nullptr, Qt::Window | Qt::WindowStaysOnTopHint);
        testPanel_->setWindowTitle("Quorvane Host");
        testPanel_->setFixedSize(520, 220);
        // The heading in large bold type; the line below it smaller, so that it fits the panel's width.
        auto* label =
            new QLabel("<div style='font-size:22px; font-weight:bold'>QUORVANE HOST TEST WINDOW</div>"
                       "<div style='font-size:15px'>(a test is running; it goes away by itself)</div>",
                       testPanel_.get());
        label->setAlignment(Qt::AlignCenter);
        // In the 520 by 220 panel this leaves 10 pixels at each side and 60 above and below.
        label->setGeometry(10, 60, 500, 100);
        // On a 1920 by 1080 screen at the origin, the centres are (959, 539) and (259, 109), so
        // the panel goes to (700, 430). With no primary screen it is not moved.
        if (const auto* screen = QGuiApplication::primaryScreen())
            testPanel_->move(screen->geometry().center() - testPanel_->rect().center());
    }
    testPanel_->show();
    testPanel_->raise();
}

// A code already on offer is shown again and not replaced. Otherwise this only starts pairing and
// opens no window itself.
void HostWindows::pair() {
    auto& model = *env_.model;
    if (model.pairingCode())
        pairing_->showCode();
    else
        model.startPairing();
}

void HostWindows::openSettings(SettingsTab tab) {
    settings_->show(tab);
}

void HostWindows::showReceivedFiles() {
    const auto downloads = platform::Paths::downloads();
    // Joined to an empty path, the folder's name would be relative to the working directory.
    if (downloads.empty()) return;
    const auto folder = downloads / std::string(FileTransfer::folderName);
    // With an error code, a failure to make the folder does not throw, and the folder is still
    // passed on to be opened.
    std::error_code ignored;
    std::filesystem::create_directories(folder, ignored);
    if (env_.openFolder) env_.openFolder(folder);
}

void HostWindows::saveReport() {
    // One reading of the clock serves the file name, its time offset and the report, so they
    // agree.
    const auto now = std::chrono::system_clock::now();
    const auto name =
        SupportReport::fileName("Quorvane Host report", now, SupportReport::localOffsetMinutes(now));
    const auto text = SupportReport::forThisApp(
        "Quorvane Host", hostVersion, FileLog::shared().path().value_or(std::filesystem::path()), now);
    const auto folder = platform::Paths::downloads();
    std::error_code error;
    std::filesystem::create_directories(folder, error);
    // The second test also catches an empty path, or a plain file standing where the folder should
    // be.
    if (error || !std::filesystem::is_directory(folder)) {
        settings_->reportOutcome(std::nullopt, std::string("Could not find the Downloads folder."));
        return;
    }
    const auto path = folder / name;
    const Bytes bytes(text.begin(), text.end());
    if (!platform::AtomicFile::write(path, bytes, 0644)) {
        // Copied before logging, since a later call may change errno or reuse the text strerror
        // returned.
        const std::string why = std::strerror(errno);
        qlog("support report: could not save it (" + why + ")");
        settings_->reportOutcome(std::nullopt, "Could not save the report: " + why);
        return;
    }
    qlog("support report: saved " + path.string());
    // The outcome is a saved path or a reason for failure, with the other left empty.
    settings_->reportOutcome(path.string(), std::nullopt);
}

} // namespace quorvane::host::windows
