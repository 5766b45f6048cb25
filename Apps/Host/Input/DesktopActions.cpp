/*
 * Carries out desktop actions that a device asks for, either directly or through a hot corner.
 * Both perform() overloads drop the request when input is off, ask allowed() for a verdict, and
 * then act through the workspace, an app launcher or the lock. A corner set to a system action
 * ends in doSystem(), the same code a direct request reaches. Outcomes go to the log alone;
 * nothing is returned to the caller. With `logKeys` set, the actions are written to the log
 * instead of being done.
 */
#include "Host/Input/DesktopActions.hpp"

#include "QuorvaneKit/Base/FileLog.hpp"

namespace quorvane::host {

namespace {
constexpr const char* notDone = ", not done: --log-keys";
}

// Workspace, lock and corner settings may each be null, and the methods test for that before use;
// a null workspace counts as an action that failed.
DesktopActions::DesktopActions(Settings settings, std::shared_ptr<platform::Workspace> workspace,
                               std::shared_ptr<LockWatcher> lock, CornerSettings corners)
    : settings_(std::move(settings)), workspace_(std::move(workspace)), lock_(std::move(lock)),
      corners_(std::move(corners)) {}

bool DesktopActions::allowed(const std::string& prefix, DeviceAct act, const Verdict& verdict) {
    // A missing verdict function refuses, so a caller that forgets it cannot open the way.
    const auto v = verdict ? verdict(act) : DeviceVerdict::notAllowed;
    // The lock watcher is asked even when the verdict is allowed, so either source can hold the
    // action back. A device without the permission gets the refusal line below, locked or not.
    if (v == DeviceVerdict::locked || (v == DeviceVerdict::allowed && lock_ && lock_->locked())) {
        qlog(prefix + ": not done while this computer is locked");
        return false;
    }
    if (v != DeviceVerdict::allowed) {
        qlog(prefix + ": refused, this device may not do it");
        return false;
    }
    return true;
}

void DesktopActions::perform(SystemAction action, const Verdict& verdict) {
    if (settings_.noInput) return;
    const auto prefix = "system action " + std::string(toString(action));
    if (!allowed(prefix, DeviceAct::systemAction, verdict)) return;
    doSystem(action, prefix);
}

// Checks no permission itself: callers must have passed allowed() first. `prefix` only opens the
// log lines.
void DesktopActions::doSystem(SystemAction action, const std::string& prefix) {
    const std::string suffix = settings_.logKeys ? notDone : "";
    switch (action) {
    case SystemAction::spaceLeft:
    case SystemAction::spaceRight: {
        // -1 is the workspace to the left and 1 the one to the right; the sign also picks the
        // wording of the log line.
        const int step = action == SystemAction::spaceLeft ? -1 : 1;
        qlog(prefix + (step < 0 ? ": one workspace to the left" : ": one workspace to the right") + suffix);
        if (settings_.logKeys) return;
        if (!workspace_ || !workspace_->switchWorkspace(step))
            qlog(prefix + ": not done: the window manager has no workspace there");
        return;
    }
    case SystemAction::showDesktop:
        qlog(prefix + ": showing the desktop" + suffix);
        if (settings_.logKeys) return;
        if (!workspace_ || !workspace_->toggleShowDesktop())
            qlog(prefix + ": not done: the window manager cannot show the desktop");
        return;
    // The overview is tried before anything is logged, because only the call itself tells whether
    // this desktop has one. With `logKeys` it is not called at all, so the log then names the app
    // switch below, even on a desktop that has an overview.
    case SystemAction::missionControl:
        // The desktop's overview where it has one (GNOME's Activities).
        if (!settings_.logKeys && workspace_ && workspace_->showOverview()) {
            qlog(prefix + ": the desktop's overview");
            return;
        }
        [[fallthrough]];
    case SystemAction::appWindows: {
        // This desktop's nearest things: the app switcher's first step, and the next window of the app in
        // front.
        const bool sameApp = action == SystemAction::appWindows;
        // `sameApp` is false when control falls in from missionControl, which therefore switches
        // to another app rather than to another window of the same one.
        qlog(prefix + (sameApp ? ": the next window of the app in front" : ": switching to the next app") +
             suffix);
        if (settings_.logKeys) return;
        if (!workspace_ || !workspace_->switchWindow(sameApp))
            qlog(prefix + (sameApp ? ": not done: the app in front has no other window here"
                                   : ": not done: no other app has a window here"));
        return;
    }
    case SystemAction::apps: {
        // The desktop's own grid of apps where it has one (GNOME's), else an app launcher.
        if (!settings_.logKeys && workspace_ && workspace_->showApps()) {
            qlog(prefix + ": the desktop's apps");
            return;
        }
        // The first launcher that is installed and has a usable command is taken. If the list is
        // A, B, C and A has no entry, B is opened; if B then fails to start, the error is logged
        // and C is not tried.
        for (const auto& id : settings_.appLaunchers) {
            const auto entry = platform::DesktopEntries::find(id);
            if (!entry) continue;
            const auto argv = platform::DesktopEntries::command(*entry);
            if (argv.empty()) continue;
            qlog(prefix + ": opening " + id + suffix);
            if (settings_.logKeys) return;
            std::string error;
            if (!platform::DesktopEntries::launch(argv, error))
                qlog(prefix + ": could not open it (" + error + ")");
            return;
        }
        qlog(prefix + ": this desktop has no app launcher");
        return;
    }
    }
}

std::optional<HotCorners::Action> DesktopActions::action(HotCorners::Corner corner,
                                                         std::uint64_t held) const {
    // Read anew on each call, so a changed setting counts from the next corner. No settings source
    // gives an empty object, which HotCorners still gets to judge; settings that are not an object
    // mean no action.
    const auto settings = corners_ ? corners_() : json::Value::object();
    if (!settings.is_object()) return std::nullopt;
    return HotCorners::action(corner, settings, held);
}

void DesktopActions::perform(const HotCorners::Action& action, HotCorners::Corner corner, std::uint64_t,
                             const Verdict& verdict) {
    if (settings_.noInput) return;
    const auto prefix = "hot corner " + std::string(HotCorners::rawValue(corner));
    const bool locks = std::holds_alternative<HotCorners::LockScreen>(action);
    // Locking is judged as an act of its own, so a device may be allowed one and refused the
    // other. If the computer is already locked, allowed() stops the lock action too.
    if (!allowed(prefix, locks ? DeviceAct::lockMac : DeviceAct::systemAction, verdict)) return;
    const std::string suffix = settings_.logKeys ? notDone : "";
    if (const auto* system = std::get_if<HotCorners::System>(&action)) {
        qlog(prefix + ": " + std::string(toString(system->action)));
        // The verdict above covers this call, which asks for none of its own. Its log lines open
        // with "system action", as for a direct request, so the line before it is what ties them
        // to the corner.
        doSystem(system->action, "system action " + std::string(toString(system->action)));
    } else if (std::holds_alternative<HotCorners::StartScreenSaver>(action)) {
        qlog(prefix + ": screen saver" + suffix);
        if (!settings_.logKeys && (!workspace_ || !workspace_->startScreenSaver()))
            qlog(prefix + ": could not start the screen saver (the display has none)");
    } else if (std::holds_alternative<HotCorners::DisplaySleep>(action)) {
        qlog(prefix + ": display sleep" + suffix);
        if (!settings_.logKeys && (!workspace_ || !workspace_->sleepDisplays()))
            qlog(prefix + ": display sleep failed (the display cannot sleep on request)");
    } else if (locks) {
        qlog(prefix + ": lock screen" + suffix);
        if (!settings_.logKeys && lock_) lock_->lockForDevice();
    } else {
        // Everything not matched above ends here, and whatever is not a Quick Note is logged as
        // Notification Center: a new kind of action needs its own branch before this one.
        const char* name =
            std::holds_alternative<HotCorners::QuickNote>(action) ? "Quick Note" : "Notification Center";
        qlog(prefix + ": " + name + ", but this computer has no shortcut for it; nothing done");
    }
}

} // namespace quorvane::host
