/*
 * Gathers what the client's screen shows and offers into one snapshot, and carries out the
 * commands given on it. facts() reads the connection, the settings and the optional features
 * afresh on each call and keeps nothing between calls. run() and runShortcut() both start from
 * such a snapshot, test whether the action is possible now, and then change the setting, the
 * connection or the feature that owns the state. They hand some actions to each other, so an
 * action reached by menu or by key ends in the same code. Toggles and accepted values end in
 * notify(), which tells the owner of the `changed` callback to read the state again.
 */
#include "Client/Views/ScreenControls.hpp"

#include "Client/Features/Files/FileTransfers.hpp"
#include "Client/Features/Terminal/Terminals.hpp"

#include "Client/Core/Connection.hpp"
#include "Client/Core/Notices.hpp"
#include "Client/Core/SavedHosts.hpp"
#include "Client/Core/Settings.hpp"
#include "Client/Core/StreamQuality.hpp"
#include "Client/Features/Apps/RemoteApps.hpp"
#include "Client/Features/Apps/RemoteDock.hpp"
#include "Client/Features/Clipboard/ClipboardSharing.hpp"
#include "Client/Features/Status/StatusProbes.hpp"
#include "Client/Features/WindowBar/WindowBarState.hpp"
#include "Client/Model/ClientModel.hpp"
#include "QuorvaneKit/Protocol/WindowAskMessages.hpp"

#include <fmt/format.h>

namespace quorvane::client {

// Takes its share of the model's parts once, here, and copies the switches, so switches_ does not
// follow a later replacement in the model. connection_ and settings_ are used without a null check
// throughout, so the model must supply them. The probes, terminals, files, app list, dock and
// window bar may be null, and are tested before each use.
ScreenControls::ScreenControls(const ClientModel& model, std::shared_ptr<platform::Defaults> defaults,
                               std::shared_ptr<ShortcutStore> shortcuts, Log log)
    : connection_(model.connection()), settings_(model.settings()), savedHosts_(model.savedHosts()),
      probes_(model.probes()), terminals_(model.terminals()), notices_(model.notices()),
      clipboard_(model.clipboard()), link_(model.linkWatch()), apps_(model.remoteApps()),
      windowBar_(model.windowBar()), dock_(model.dock()), hostMenus_(model.hostMenus()),
      switches_(std::make_shared<const ModelSwitches>(model.switches())), defaults_(std::move(defaults)),
      shortcuts_(std::move(shortcuts)), files_(model.files()), log_(std::move(log)) {
    // The member is tested and defaults_ is passed, not the parameters: the initialiser list has
    // already moved from those, which leaves them empty. Callers without a shortcut store get one
    // built on the same defaults.
    if (!shortcuts_) shortcuts_ = std::make_shared<ShortcutStore>(defaults_);
}

bool ScreenControls::showStats() const {
    return settings_->values().showStats;
}
bool ScreenControls::pictureInPicture() const {
    return connection_->pictureInPicture();
}
// Hands the value to the connection and does not call notify() itself, whereas the
// pictureInPicture command flips the current value and then notifies.
void ScreenControls::setPictureInPicture(bool on) {
    connection_->setPictureInPicture(on);
}
bool ScreenControls::cursorInVideo() const {
    return settings_->values().cursorInVideo;
}
bool ScreenControls::watchOnly() const {
    return connection_->watchOnly();
}
bool ScreenControls::soundOn() const {
    return settings_->values().soundOn;
}
bool ScreenControls::captureSystemShortcuts() const {
    return connection_->captureSystemShortcuts();
}
void ScreenControls::setCaptureSystemShortcuts(bool on) {
    connection_->setCaptureSystemShortcuts(on);
}
bool ScreenControls::sendTrackpadGestures() const {
    return settings_->values().sendTrackpadGestures;
}
bool ScreenControls::pointerAlwaysRelative() const {
    return settings_->values().pointerAlwaysRelative;
}
bool ScreenControls::reverseScroll() const {
    return settings_->values().reverseScroll;
}

double ScreenControls::holdToDrag() const {
    return settings_->values().holdToDrag;
}
const DevicePermissions& ScreenControls::hostAllows() const {
    return connection_->hostAllows();
}
std::int64_t ScreenControls::scalePercent() const {
    return settings_->scalePercent();
}

// Without a log function the line is dropped, so callers need no check of their own.
void ScreenControls::log(std::string_view line) const {
    if (log_) log_(line);
}

// Runs the callback directly, before returning to the caller, so whatever it reads must already be
// up to date. With no callback set this does nothing.
void ScreenControls::notify() {
    if (changed) changed();
}

// Builds the snapshot from nothing each time. Facts about the host are filled in only while there
// is a session and otherwise keep their defaults; the settings and the connection's own state are
// filled in either way. So dockShown can be true while hostHasDock was never set.
ScreenFacts ScreenControls::facts() const {
    ScreenFacts f;
    const Connection& connection = *connection_;
    const auto& session = connection.session();
    f.hasSession = session != nullptr;
    // Must come before the session block, where both file facts test f.phase. A connection with no
    // phase yet leaves the field at its default.
    if (const auto& phase = connection.phase()) {
        switch (phase->kind) {
        case Connection::Phase::Case::connecting:
            f.phase = ScreenFacts::Phase::connecting;
            break;
        case Connection::Phase::Case::connected:
            f.phase = ScreenFacts::Phase::connected;
            break;
        case Connection::Phase::Case::ended:
            f.phase = ScreenFacts::Phase::ended;
            break;
        }
    }
    f.reconnecting = connection.reconnecting();
    f.waitingForHost = connection.waitingForHost();
    f.waitingReason = connection.waitingReason();
    f.hasPicture = connection.hasPicture();
    if (session) {
        f.hostName = session->hostName();
        f.hostKind = session->hostKind();
        // What the session reports wins; the kind stored with the saved host fills the gap only
        // when the session gives none and the host is saved under that name.
        if (!f.hostKind)
            if (const SavedHost* saved = savedHosts_->savedHost(session->hostName()))
                f.hostKind = saved->kind;
        const auto capabilities = connection.hostCapabilities();
        f.hostHas444 = capabilities.contains(Capabilities::chroma444);
        f.hostHasQuality = capabilities.contains(Capabilities::quality);
        // Locking needs the host's actions and the control switch. A host whose status answer refused this
        // device locking while the device may control it cannot lock at all.
        const SavedHost* saved = savedHosts_->savedHost(session->hostName());
        // For example, with hostActions offered, control allowed and the host's id among those
        // refusing, refused is true and both lock facts are false. With control not allowed,
        // refused is false, so hostCanLock stays true and only canLockHost is false: the refusal
        // is then put down to the missing permission, not to the host.
        const bool refused = probes_ && saved && probes_->hostsRefusingLock().contains(saved->id()) &&
                             connection.hostAllows().control;
        f.hostCanLock = capabilities.contains(Capabilities::hostActions) && !refused;
        f.canLockHost = f.hostCanLock && connection.hostAllows().control;
        // All four conditions must hold, and sendFiles() and the file commands rely on that
        // instead of testing each again. A connected host that offers files but has filesToMac off
        // gives false here, while the other direction depends on its own capability and
        // permission.
        f.hostTakesFiles = files_ && f.phase == ScreenFacts::Phase::connected &&
                           capabilities.contains(Capabilities::files) && connection.hostAllows().filesToMac;
        f.hostGivesFiles = files_ && f.phase == ScreenFacts::Phase::connected &&
                           capabilities.contains(Capabilities::filesFromHost) &&
                           connection.hostAllows().filesFromMac;
        // Uses f.hostName, so it has to stay below the line that sets it.
        f.offersTerminal = terminals_ && terminals_->offersTerminal(f.hostName);
        f.hostHasAppList = apps_ && apps_->hostHasAppList();
        f.hostFillsWindows = capabilities.contains(Capabilities::windowFill);
        f.hostFillsAtPointer = capabilities.contains(Capabilities::windowFillPointer);
        f.hostHasWindowBar = windowBar_ && windowBar_->offered();
        f.hostHasDock = dock_ && dock_->offered();
    }
    const ClientSettings& settings = settings_->values();
    f.hostAllows = connection.hostAllows();
    f.statsPath = connection.stats().path;
    f.hostLocked = connection.hostSays().locked();
    f.watchOnly = connection.watchOnly();
    f.deviceCanSharpText = connection.decodesFullColour();
    f.streamsFullColour = connection.streamsFullColour();
    f.soundOn = settings.soundOn;
    f.soundCannotPlay = connection.soundCannotPlay();
    f.showStats = settings.showStats;
    f.pictureInPicture = connection.pictureInPicture();
    f.cursorInVideo = settings.cursorInVideo;
    f.dockShown = dock_ && dock_->shown();
    f.windowBarShown = windowBar_ && windowBar_->shown();
    f.scalePercent = settings_->scalePercent();
    f.frameRate = settings.frameRate;
    // This is the wish alone; the sharpText command toggles against rules::sharpTextShown(), which
    // judges the whole snapshot.
    f.sharpText = connection.quality().sharpTextWished();
    f.bitrateLimit = settings_->bitrateLimit();
    f.favourSharp = settings_->favourSharp();
    f.dataSaver = settings.dataSaver;
    f.sendTrackpadGestures = settings.sendTrackpadGestures;
    f.captureSystemShortcuts = connection.captureSystemShortcuts();
    f.hotCorners = settings.hotCorners;
    f.pointerAlwaysRelative = settings.pointerAlwaysRelative;
    f.clipboardAuto = settings.clipboardAuto;
    // Comes from this object's own field, not from the connection or the settings.
    f.screenFPS = screenFPS;
    // Without defaults the controls count as off.
    f.debugControls = defaults_ && defaults_->boolean("debugControls");
    f.dropPercent = connection.dropPercent();
    return f;
}

// Checks the facts at the moment of the call, so files given after the host withdrew its
// permission are dropped as a whole, with no notice from here.
void ScreenControls::sendFiles(const std::vector<std::filesystem::path>& files) {
    if (files_ && facts().hostTakesFiles) files_->sendFiles(files, false);
}

// The value is stored before notify(), because the callback runs at once and would otherwise find
// the previous request.
void ScreenControls::request(MenuRequest value) {
    menuRequest = value;
    notify();
}

// Cases that end in break reach the notify() at the bottom; those that return skip it, either
// because nothing was changed here, or because the call they make does its own telling. A refused
// value also returns, so it causes no refresh. `value` matters only to the commands that take a
// number.
void ScreenControls::run(Command command, std::int64_t value) {
    Connection& connection = *connection_;
    Settings& settings = *settings_;
    const auto& session = connection.session();
    // Taken once before the switch, so each toggle negates the state as it was when the command
    // came in.
    const ScreenFacts f = facts();
    switch (command) {
    case Command::none:
    case Command::shortcuts:
        return;
    case Command::disconnect:
        connection.disconnect();
        return;
    case Command::handsOff:
        if (!session) return;
        connection.setWatchOnly(!connection.watchOnly());
        break;
    case Command::stats:
        settings.setShowStats(!f.showStats);
        break;
    case Command::pictureInPicture:
        connection.setPictureInPicture(!f.pictureInPicture);
        break;
    case Command::pointerInVideo:
        settings.setCursorInVideo(!f.cursorInVideo);
        break;
    case Command::dock:
        if (dock_) dock_->setShown(!f.dockShown);
        break;
    case Command::windowBar:
        if (windowBar_) windowBar_->setShown(!f.windowBarShown);
        break;
    // Sets 100 and falls into the scale case, so it passes the same range check and is stored the
    // same way. There 10 and 400 are accepted, while 9 and 401 are ignored, not clamped.
    case Command::actualSize:
        value = 100;
        [[fallthrough]];
    case Command::scale:
        if (value < 10 || value > 400) return;
        settings.setScalePercent(value);
        break;
    // Only these three rates are taken; 50, for instance, leaves the setting as it was.
    case Command::frameRate:
        if (value != 30 && value != 60 && value != 120) return;
        settings.setFrameRate(value);
        break;
    // Flips what is shown, not what was wished. If sharp text is wished but the rules say it is
    // not shown, the command asks for it again instead of withdrawing the wish.
    case Command::sharpText:
        connection.quality().chooseSharpText(!rules::sharpTextShown(f));
        break;
    // Zero is accepted and passed on; only negative values are ignored.
    case Command::bitrateLimit:
        if (value < 0) return;
        settings.setBitrateLimit(value);
        break;
    case Command::favourSharp:
        settings.setFavourSharp(value != 0);
        break;
    case Command::dataSaver:
        connection.quality().setDataSaver(!f.dataSaver);
        break;
    case Command::trackpadGestures:
        settings.setSendTrackpadGestures(!f.sendTrackpadGestures);
        break;
    case Command::captureShortcuts:
        connection.setCaptureSystemShortcuts(!f.captureSystemShortcuts);
        break;
    case Command::hotCorners:
        settings.setHotCorners(!f.hotCorners);
        break;
    case Command::alwaysRelative:
        settings.setPointerAlwaysRelative(!f.pointerAlwaysRelative);
        break;
    // The way in by shortcut holds the session test and the callback, so this command goes through
    // it. The two functions cannot call each other endlessly: the actions runShortcut() sends back
    // here are stats and handsOff, which are finished in this switch.
    case Command::pointerLock:
        runShortcut(KeyboardShortcutAction::pointerLock);
        return;
    case Command::letGo:
        runShortcut(KeyboardShortcutAction::letGo);
        return;
    case Command::sound:
        settings.setSoundOn(!f.soundOn);
        break;
    case Command::clipboardAuto:
        settings.setClipboardAuto(!f.clipboardAuto);
        break;
    case Command::sendFiles:
        request(MenuRequest::sendFiles);
        return;
    case Command::fileList:
        if (files_ && f.live()) files_->setShowFileList(true);
        return;
    case Command::getFiles:
        if (files_ && f.hostGivesFiles) files_->openFileBrowser();
        return;
    case Command::editShortcuts:
        request(MenuRequest::editShortcuts);
        return;
    case Command::savePicture:
        if (f.live() && savePicture) savePicture();
        return;
    // Sends nothing when the host already says it is locked, so repeating the command does no
    // more.
    case Command::lockHost:
        if (session && f.canLockHost && !f.hostLocked) session->send(HostAction{HostAction::lock});
        return;
    // Needs the pointer capability, while putting windows back needs the plain window fill one.
    // Both draw on one counter, raised only when a message is really sent: after number 4, a fill
    // goes out as 5 and a put-back following it as 6.
    case Command::fillWindow:
        if (session && f.live() && f.hostFillsAtPointer && !f.watchOnly && f.hostAllows.control)
            session->send(WindowAsk::forFillPointer(++windowAskSeq_));
        return;
    case Command::putBackWindows:
        if (session && f.live() && f.hostFillsWindows && !f.watchOnly && f.hostAllows.control)
            session->send(WindowAsk::forPutBack(++windowAskSeq_));
        return;
    case Command::soundPopover:
        if (toggleSoundPopover) toggleSoundPopover();
        return;
    case Command::dropPercent:
        if (value < 0 || value > 100) return;
        connection.setDropPercent(double(value));
        break;
    case Command::sendClipboard:
        if (f.live()) clipboard_->sendClipboardNow();
        return;
    case Command::getClipboard:
        if (f.live()) clipboard_->getHostClipboard();
        return;
    case Command::typeClipboard:
        if (f.live()) clipboard_->typeClipboard();
        return;
    case Command::sendCopiedFiles:
        // With no clipboard a null pasteboard is passed. The pointer is a borrowed one, so the
        // clipboard's pasteboard keeps its owner.
        if (files_ && f.hostTakesFiles)
            files_->sendCopiedFiles(clipboard_ ? clipboard_->pasteboard().get() : nullptr);
        return;
    case Command::terminal:
        if (session && terminals_ && f.offersTerminal) terminals_->openTerminal(f.hostName, false);
        return;
    case Command::apps:
        if (apps_) apps_->showAppList();
        return;
    }
    notify();
}

// Carries out a keyboard action. With `fromView` set, the pointer callbacks are not called for
// pointerLock and letGo, so a view passing true has to deal with its pointer itself.
void ScreenControls::runShortcut(KeyboardShortcutAction action, bool fromView) {
    const ScreenFacts f = facts();
    switch (action) {
    case KeyboardShortcutAction::disconnect:
        if (f.hasSession) connection_->disconnect();
        return;
    case KeyboardShortcutAction::fullScreen:
        if (toggleFullScreen) toggleFullScreen();
        return;
    case KeyboardShortcutAction::savePicture:
        if (f.live() && savePicture) savePicture();
        return;
    case KeyboardShortcutAction::stats:
        if (f.hasSession) run(Command::stats);
        return;
    case KeyboardShortcutAction::pointerLock:
        if (f.hasSession && !fromView && togglePointerLock) togglePointerLock();
        return;
    // Needs no session: capture of system shortcuts is switched off in any case, and before the
    // pointer is released.
    case KeyboardShortcutAction::letGo:
        connection_->setCaptureSystemShortcuts(false);
        if (!fromView && releasePointer) releasePointer();
        return;
    case KeyboardShortcutAction::handsOff:
        if (f.hasSession) run(Command::handsOff);
        return;
    }
}

} // namespace quorvane::client
