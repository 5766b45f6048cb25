#include "Client/App/MainWindow.hpp"

#include "Client/Core/Connection.hpp"
#include "Client/Core/Notices.hpp"
#include "Client/Core/SavedHosts.hpp"
#include "Client/Core/Settings.hpp"
#include "Client/Core/Updates.hpp"
#include "Client/Features/Apps/RemoteDock.hpp"
#include "Client/Features/Clipboard/ClipboardSharing.hpp"
#include "Client/Features/Status/Pairing.hpp"
#include "Client/Model/ClientModel.hpp"
#include "Client/Views/Alerts.hpp"
#include "Client/Views/KeyNames.hpp"
#include "Client/Views/MenuBuilder.hpp"
#include "Client/Views/ScreenControls.hpp"
#include "Client/Views/ViewerScreen.hpp"
#include "Client/Views/ViewerToolbar.hpp"
#include "Shared/Brand.hpp"
#include "Shared/BrandViews.hpp"
#include "Shared/DesktopOpener.hpp"
#include "Shared/MotionCover.hpp"

#include <algorithm>

#include <QApplication>
#include <QCloseEvent>
#include <QFileDialog>
#include <QLabel>
#include <QMenuBar>
#include <QMessageBox>
#include <QPushButton>
#include <QScreen>
#include <QStackedWidget>
#include <QVBoxLayout>

#include <fmt/format.h>

namespace quorvane::client {

namespace {

// The first window fills most of its screen, so that the other computer's desktop shows at a size one can
// read; never below 900 by 620. A frame the user left is restored over it.
QSize firstFrame(const QScreen* screen) {
    const QSize least(900, 620);
    if (!screen) return least;
    const QSize room = screen->availableGeometry().size() * 0.9;
    return least.expandedTo(room.boundedTo(QSize(2400, 1500)));
}

constexpr const char* guideAddress = "https://quorvane.app/guide";
constexpr const char* feedbackAddress = "https://quorvane.app/feedback";

// The page shown before the home screen is plugged in: the brand's background and the wordmark.
QWidget* emptyHome() {
    auto* page = new QWidget;
    page->setObjectName("emptyHome");
    page->setAutoFillBackground(true);
    shared::followAppearance(
        page, [page] { page->setPalette(shared::Brand::palette(shared::currentAppearance())); });
    auto* column = new QVBoxLayout(page);
    column->addStretch();
    column->addWidget(new shared::Wordmark(28), 0, Qt::AlignCenter);
    column->addStretch();
    return page;
}

} // namespace

MainWindow::MainWindow(std::shared_ptr<ClientModel> model, std::shared_ptr<ScreenControls> controls,
                       MediaFor mediaFor, Log log, bool allowGPU)
    : model_(std::move(model)), controls_(std::move(controls)), mediaFor_(std::move(mediaFor)),
      log_(std::move(log)), allowGPU_(allowGPU) {
    // Its menus name the logo key Super, as the desktop does.
    nameKeysAsTheDesktopDoes();
    setObjectName("main");
    setWindowTitle("Quorvane");
    stack_ = new QStackedWidget(this);
    home_ = emptyHome();
    viewerPage_ = new QWidget;
    viewerPage_->setLayout(new QVBoxLayout);
    viewerPage_->layout()->setContentsMargins(0, 0, 0, 0);
    stack_->addWidget(home_);
    stack_->addWidget(viewerPage_);
    stack_->setCurrentWidget(home_);
    setCentralWidget(stack_);
    stack_->installEventFilter(this);

    toolbar_ = new ViewerToolbar(*controls_, this);
    addToolBar(Qt::TopToolBarArea, toolbar_);
    toolbar_->hide();

    controls_->toggleFullScreen = [this] { isFullScreen() ? showNormal() : showFullScreen(); };
    buildMenus();

    resize(firstFrame(screen()));
    bool restored = false;
    if (const auto& defaults = controls_->defaults())
        if (auto saved = defaults->string(frameKey))
            restored = restoreGeometry(QByteArray::fromBase64(QByteArray::fromStdString(*saved)));
    // Whole on its screen: a window that big, left to the window manager, is put below and right of a
    // viewer already open, partly off the screen; a kept frame of a screen that has shrunk comes back in.
    if (const QScreen* shown = screen()) {
        // The window manager's frame goes around this, its size not known before the window shows: room is
        // left for a usual one.
        const QRect room = shown->availableGeometry().adjusted(4, 40, -4, -4);
        QRect frame = geometry();
        if (!restored) frame.moveCenter(room.center());
        frame.setSize(frame.size().boundedTo(room.size()));
        if (frame.right() > room.right()) frame.moveRight(room.right());
        if (frame.bottom() > room.bottom()) frame.moveBottom(room.bottom());
        frame.moveLeft(std::max(frame.left(), room.left()));
        frame.moveTop(std::max(frame.top(), room.top()));
        setGeometry(frame);
    }
    // A quit by the menu or a signal closes no window: the frame is kept then too.
    connect(qApp, &QCoreApplication::aboutToQuit, this, [this] { saveFrame(); });
    if (log_) log_("window: close guard in front of QMainWindow");
    // Every part the window shows; the statistics are the viewer screen's own.
    QPointer<MainWindow> self(this);
    const auto follow = [self] {
        if (self) self->refresh();
    };
    observed_ = {model_->connection()->observe(follow), model_->connection()->hostSays().observe(follow),
                 model_->settings()->observe(follow),   model_->notices()->observe(follow),
                 model_->savedHosts()->observe(follow), model_->pairing()->observe(follow),
                 model_->clipboard()->observe(follow)};
    model_->updates()->menuCheckAnswered = [self] {
        if (self) self->showUpdateAnswer();
    };
    if (model_->dock()) observed_.push_back(model_->dock()->observe(follow));
    refresh();
}

void MainWindow::checkForUpdates() {
    if (model_->updates()->checkFromMenu()) return;
    lastAlert_ = showAlert("Quorvane does not look for new versions",
                           "Turn on \u201cLook for new versions\u201d in Settings to look now.",
                           bool(settingsRequested), settingsRequested);
}

void MainWindow::showUpdateAnswer() {
    const auto& updates = *model_->updates();
    // A newer version shows as the home screen's notice; only "nothing newer" and a failure get an alert.
    const auto answer =
        rules::updateAnswer(updates.offer().has_value(), updates.note(), updates.checker().running());
    if (answer) lastAlert_ = showAlert(answer->message, answer->informative);
}

QMessageBox* MainWindow::lastAlert() const {
    return static_cast<QMessageBox*>(lastAlert_.data());
}

MainWindow::~MainWindow() {
    if (controls_) controls_->toggleFullScreen = nullptr;
}

void MainWindow::setHomePage(QWidget* page) {
    if (!page || page == home_) return;
    const bool showingHome = stack_->currentWidget() == home_;
    stack_->insertWidget(0, page);
    stack_->removeWidget(home_);
    home_->deleteLater();
    home_ = page;
    if (showingHome) stack_->setCurrentWidget(home_);
}

bool MainWindow::showingViewer() const {
    return stack_->currentWidget() == viewerPage_;
}

ViewerScreen* MainWindow::viewerScreen() const {
    return static_cast<ViewerScreen*>(viewer_.data());
}

QMessageBox* MainWindow::closeQuestion() const {
    return static_cast<QMessageBox*>(closeQuestion_.data());
}

void MainWindow::buildMenus() {
    QMenuBar* bar = menuBar();
    fileMenu_ = bar->addMenu("File");
    connectMenu_ = fileMenu_->addMenu("Connect to");
    connect(connectMenu_, &QMenu::aboutToShow, this, [this] { fillConnectMenu(); });
    pairAction_ = fileMenu_->addAction("Pair Another Computer…");
    pairAction_->setShortcut(QKeySequence("Ctrl+N"));
    connect(pairAction_, &QAction::triggered, this, [this] { controls_->request(MenuRequest::pair); });
    fileMenu_->addSeparator();
    QAction* quit = fileMenu_->addAction("Quit Quorvane");
    quitAction_ = quit;
    fileMenu_->setToolTipsVisible(true);
    quit->setShortcut(QKeySequence("Ctrl+Q"));
    quit->setMenuRole(QAction::QuitRole);
    connect(quit, &QAction::triggered, this, [this] {
        if (quitRequested) quitRequested();
    });

    sessionMenu_ = liveMenu(
        "Session", [this] { return rules::sessionMenu(controls_->facts()); }, *controls_, this,
        &controls_->shortcuts());
    bar->addMenu(sessionMenu_);

    QMenu* help = bar->addMenu("Help");
    // Each opens in the browser; where this desktop has none the address is shown to copy instead.
    const auto openAddress = [this](const char* address) {
        QPointer<MainWindow> self(this);
        shared::DesktopOpener::openAddress(address, [self, address](const std::string& sentence) {
            if (self) shared::showNothingToOpen(self, sentence, address, "Copy the Address");
        });
    };
    connect(help->addAction("Quorvane Guide"), &QAction::triggered, this,
            [openAddress] { openAddress(guideAddress); });
    connect(help->addAction("Send Feedback…"), &QAction::triggered, this,
            [openAddress] { openAddress(feedbackAddress); });
    help->addSeparator();
    help->setToolTipsVisible(true);
    checkUpdates_ = help->addAction("Check for Updates…");
    checkUpdates_->setMenuRole(QAction::ApplicationSpecificRole);
    connect(checkUpdates_, &QAction::triggered, this, [this] { checkForUpdates(); });

    // Full screen has no menu item; its shortcut still works from every screen.
    fullScreenAction_ = new QAction("Full Screen", this);
    connect(fullScreenAction_, &QAction::triggered, this,
            [this] { controls_->runShortcut(KeyboardShortcutAction::fullScreen); });
    addAction(fullScreenAction_);
    fillConnectMenu();
}

void MainWindow::fillConnectMenu() {
    connectMenu_->clear();
    const auto& hosts = model_->savedHosts()->paired();
    for (std::size_t i = 0; i < hosts.size(); ++i) {
        QAction* action = connectMenu_->addAction(menuText(hosts[i].name));
        if (i < 9) action->setShortcut(QKeySequence(QString("Ctrl+%1").arg(i + 1)));
        const std::string name = hosts[i].name;
        const std::string keyID = hosts[i].id();
        connect(action, &QAction::triggered, this, [this, name, keyID] {
            Connection::ConnectRequest request(name);
            request.keyID = keyID;
            model_->connection()->connect(request);
        });
    }
}

void MainWindow::refresh() {
    const Connection& connection = *model_->connection();
    const auto& session = connection.session();
    const bool viewer = session && connection.sessionRevealed();

    if (viewer && (!viewer_ || viewerScreen()->session() != session)) {
        if (viewer_) viewer_->deleteLater();
        viewer_ = new ViewerScreen(*controls_, session, mediaFor_ ? mediaFor_(session) : nullptr, log_,
                                   viewerPage_, allowGPU_);
        viewerPage_->layout()->addWidget(viewer_);
    } else if (!viewer && viewer_) {
        viewer_->deleteLater();
        viewer_ = nullptr;
    }
    if (viewer_) viewerScreen()->refresh();
    if (viewer != showingViewer()) switchScreens(viewer);
    toolbar_->refresh();

    const ScreenFacts facts = controls_->facts();
    setMinimumSize(session ? QSize(800, 500) : QSize(640, 420));
    subtitle_ = rules::windowSubtitle(facts);
    const std::string title = rules::windowTitle(facts);
    setWindowTitle(QString::fromStdString(subtitle_.empty() ? title : title + " — " + subtitle_));

    // The menu bar's File items need no session and a saved host.
    connectMenu_->menuAction()->setEnabled(!session && !model_->savedHosts()->paired().empty());
    pairAction_->setEnabled(!session && !model_->pairing()->pairing() && !model_->pairing()->nearbyAttempt());
    checkUpdates_->setEnabled(!session);
    // In a session the keys go to the host, Ctrl+Q with them: the item shows no shortcut then, and says
    // where the keys go.
    quitAction_->setShortcut(session ? QKeySequence() : QKeySequence("Ctrl+Q"));
    quitAction_->setToolTip(
        session ? QString::fromStdString("During a session Ctrl+Q goes to " + session->hostName() + ".")
                : QString());
    // Its answer is a dialog over the window: not over a session, which it would cover.
    checkUpdates_->setToolTip(session ? "Disconnect first: the answer opens over the window." : QString());
    if (!sessionMenu_->isVisible())
        fillMenu(sessionMenu_, rules::sessionMenu(facts), *controls_, &controls_->shortcuts());
    if (auto key = controls_->shortcuts().menuKey(KeyboardShortcutAction::fullScreen))
        fullScreenAction_->setShortcut(QKeySequence::fromString(QString::fromStdString(*key)));
    else
        fullScreenAction_->setShortcut({});

    handleMenuRequest();
    showMessage();
}

ScreenSwitch MainWindow::screenMotion() const {
    return screenSwitch(model_->standIns().stagedHost, reduceMotion_);
}

void MainWindow::switchScreens(bool toViewer) {
    const ScreenSwitch motion = screenMotion();
    const bool animate = isVisible() && motion.animation.curve != shared::motion::Curve::none;
    QPixmap before;
    if (animate) before = stack_->currentWidget()->grab();
    stack_->setCurrentWidget(toViewer ? viewerPage_ : home_);
    showBars();
    if (!animate) return;
    // The toolbar changes the page's size: settle the layout before the new page is pictured.
    layout()->activate();
    const QPixmap after = stack_->currentWidget()->grab();
    using Layer = shared::MotionCover::Layer;
    // The viewer lies above the home screen both ways.
    std::vector<Layer> layers;
    if (toViewer) {
        Layer home{before, 1, 0};
        Layer viewer{after, 0, 1};
        if (motion.viewerGrows) {
            viewer.fromScale = ScreenSwitch::viewerStartScale;
            viewer.anchor = QPointF(anchor_.x, anchor_.y);
        }
        layers = {home, viewer};
    } else {
        layers = {Layer{after, 0, 1}, Layer{before, 1, 0}};
    }
    shared::MotionCover::start(stack_, motion.animation, std::move(layers), shared::Brand::night.now());
}

void MainWindow::handleMenuRequest() {
    auto& request = controls_->menuRequest;
    if (!request) return;
    if (*request == MenuRequest::pair) {
        // The home screen carries pairing out; the viewer leaves the request alone.
        if (!showingViewer() && pairRequested) {
            request.reset();
            pairRequested();
        }
        return;
    }
    if (*request == MenuRequest::sendFiles && showingViewer()) {
        request.reset();
        const QStringList picked = QFileDialog::getOpenFileNames(this, "Send Files");
        std::vector<std::filesystem::path> files;
        for (const QString& file : picked)
            files.emplace_back(file.toStdString());
        controls_->sendFiles(files);
        return;
    }
    if (*request == MenuRequest::editShortcuts && showingViewer()) {
        request.reset();
        if (editShortcutsRequested) editShortcutsRequested();
        return;
    }
    if (showingViewer()) request.reset();
}

void MainWindow::showMessage() {
    const auto& message = model_->notices()->message();
    if (!message) {
        shownMessage_.reset();
        return;
    }
    if (shownMessage_ == message || !showingViewer()) return;
    shownMessage_ = message;
    // One alert says the latest: messages that come while it is open (a batch of files that failed one
    // after another) do not pile alerts up.
    if (messageAlert_ && messageAlert_->isVisible()) {
        messageAlert_->setInformativeText(QString::fromStdString(*message));
        return;
    }
    messageAlert_ = showAlert("Quorvane", *message);
}

void MainWindow::saveFrame() {
    if (const auto& defaults = controls_->defaults())
        defaults->set(frameKey, saveGeometry().toBase64().toStdString());
}

void MainWindow::closeEvent(QCloseEvent* event) {
    const auto& connection = model_->connection();
    if (connection->session()) {
        event->ignore();
        // No second question is stacked on an open one.
        if (closeQuestion_ && closeQuestion_->isVisible()) return;
        for (QWidget* child : findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly))
            if (child->isWindow() && child->isVisible() && child->windowModality() != Qt::NonModal) return;
        auto* box = new QMessageBox(this);
        box->setTextFormat(Qt::PlainText);
        box->setIcon(QMessageBox::Question);
        box->setWindowTitle("Quorvane");
        box->setText(QString::fromStdString("Disconnect from " + connection->session()->hostName() + "?"));
        box->setInformativeText("The session ends.");
        if (auto* label = box->findChild<QLabel*>("qt_msgbox_informativelabel"))
            label->setTextFormat(Qt::PlainText);
        QPushButton* disconnectButton = box->addButton("Disconnect", QMessageBox::AcceptRole);
        box->addButton("Cancel", QMessageBox::RejectRole);
        box->setAttribute(Qt::WA_DeleteOnClose);
        box->setWindowModality(Qt::WindowModal);
        std::weak_ptr<Connection> weak = connection;
        connect(box, &QMessageBox::buttonClicked, this, [weak, disconnectButton](QAbstractButton* button) {
            if (button != disconnectButton) return;
            if (auto c = weak.lock()) c->disconnect();
        });
        closeQuestion_ = box;
        box->open();
        return;
    }
    saveFrame();
    event->accept();
}

void MainWindow::showEvent(QShowEvent* event) {
    QMainWindow::showEvent(event);
    if (appeared_) return;
    appeared_ = true;
    reportPictureArea();
    model_->viewAppeared();
}

QSize MainWindow::pictureArea() const {
    QSize size = stack_->size();
    // The home screen has no toolbar; the viewer will, so its room is taken off before the session asks.
    // A toolbar just shown already takes its room in the layout while it is not yet visible: only one
    // explicitly hidden is missing from it.
    if (toolbar_->isHidden() && !isFullScreen()) size.rheight() -= toolbar_->sizeHint().height();
    return size.expandedTo(QSize(0, 0));
}

void MainWindow::reportPictureArea() {
    if (!appeared_) return;
    const QSize size = pictureArea();
    model_->connection()->windowChanged(size.width(), size.height());
}

bool MainWindow::eventFilter(QObject* watched, QEvent* event) {
    // The picture's room changes with the window, the toolbar and full screen: the stack sees them all.
    if (watched == stack_ && event->type() == QEvent::Resize) reportPictureArea();
    return QMainWindow::eventFilter(watched, event);
}

void MainWindow::changeEvent(QEvent* event) {
    QMainWindow::changeEvent(event);
    if (event->type() != QEvent::WindowStateChange) return;
    const bool full = isFullScreen();
    if (full == fullScreenShown_) return;
    fullScreenShown_ = full;
    showBars();
    if (full && showingViewer()) {
        const auto key = controls_->shortcuts().menuKey(KeyboardShortcutAction::fullScreen);
        model_->notices()->showNotice(
            key ? "Full screen: " + keysText(QString::fromStdString(*key)).toStdString() + " leaves it"
                : "Full screen",
            3);
    }
}

void MainWindow::showBars() {
    const bool full = isFullScreen();
    menuBar()->setVisible(!full);
    toolbar_->setVisible(showingViewer() && !full);
}

} // namespace quorvane::client
