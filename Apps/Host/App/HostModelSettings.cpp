// The model's settings: read once at creation, stored at each change and passed on to who acts on them;
// and the names under which devices are shown on this computer.

#include "Host/App/HostModel.hpp"
#include "Host/Apps/DockProvider.hpp"
#include "QuorvaneKit/Base/Json.hpp"

#include <cmath>

namespace quorvane::host {

// Reads the settings into the model and writes changes back. A typical setter returns when the
// value is the same, sets its field, calls store(), which redraws the windows and writes the
// preference, and only then tells the server or the system. Hot corners and the apps in the Dock
// have no field here and are read from their own store at each call. The lid mode and the login
// item follow what the system reports, and the update fields follow the checker. Renaming or
// unpairing a device reloads the paired list, from which the shown names come.
EncoderChoice encoderChoiceFrom(const std::string& text);

// What the system reports is read first, because a model without preferences leaves early below
// and keeps the defaults its fields were declared with.
void HostModel::loadSettings() {
    lidMode_ = env_.system ? env_.system->lidMode() : std::string();
    isLaptop_ = env_.system && env_.system->isLaptop();
    if (env_.system) lidModeUnavailable_ = env_.system->lidModeUnavailable();
    if (env_.system) sessionManagerMissing_ = env_.system->sessionManagerMissing();
    readLoginItem(std::nullopt);
    const auto& prefs = env_.preferences;
    if (!prefs) return;
    const auto& d = *prefs->store();
    localNetwork_ = prefs->localNetwork();
    matchClient_ = prefs->matchClient();
    // "--blackout" shows the switch on without storing it.
    blackout_ = prefs->switches().blackout || d.boolean("blackout");
    silenceSpeakers_ = prefs->silenceSpeakers();
    notifyOnConnect_ = prefs->notifyOnConnect();
    shareClipboard_ = prefs->shareClipboard();
    holdBackSecrets_ = d.boolean("holdBackSecrets");
    followClient_ = prefs->followClient();
    graceSeconds_ = prefs->graceSeconds();
    stayAwake_ = d.string("stayAwake").value_or("plugged");
    remoteUnlock_ = prefs->remoteUnlock();
    lockOnEnd_ = d.boolean("lockOnEnd");
    shortcutOnConnect_ = d.string("shortcutOnConnect").value_or("");
    shortcutOnLeave_ = d.string("shortcutOnLeave").value_or("");
    terminalKeep_ = prefs->terminalKeep();
}

// The caller sets its field first, as the observers run before anything is written. A failed write
// is only logged, and the field keeps the new value for this run.
void HostModel::store(const std::string& key, nlohmann::json value) {
    changed();
    if (!env_.preferences) return;
    if (!env_.preferences->store()->set(key, std::move(value)))
        log("settings: \"" + key + "\" could not be stored; the change lasts until the app quits");
}

void HostModel::setLocalNetwork(bool on) {
    if (on == localNetwork_) return;
    localNetwork_ = on;
    store("localNetwork", on);
    // Carries no value, so it comes after the new one has been stored.
    env_.server->reachPreferenceChanged();
}

void HostModel::setMatchClient(bool on) {
    if (on == matchClient_) return;
    matchClient_ = on;
    store("matchClient", on);
}

// Under "--blackout" the field starts as true, so turning it on finds no change and stores
// nothing, while turning it off stores false.
void HostModel::setBlackout(bool on) {
    if (on == blackout_) return;
    blackout_ = on;
    store("blackout", on);
    env_.server->blackoutPreferenceChanged(on);
}

void HostModel::setSilenceSpeakers(bool on) {
    if (on == silenceSpeakers_) return;
    silenceSpeakers_ = on;
    store("silenceSpeakers", on);
    env_.server->speakerPreferenceChanged();
}

void HostModel::setNotifyOnConnect(bool on) {
    if (on == notifyOnConnect_) return;
    notifyOnConnect_ = on;
    store("notifyOnConnect", on);
}

void HostModel::setShareClipboard(bool on) {
    if (on == shareClipboard_) return;
    shareClipboard_ = on;
    store("shareClipboard", on);
}

void HostModel::setHoldBackSecrets(bool on) {
    if (on == holdBackSecrets_) return;
    holdBackSecrets_ = on;
    store("holdBackSecrets", on);
    if (env_.system) env_.system->setHoldBackSecrets(on);
}

void HostModel::setFollowClient(bool on) {
    if (on == followClient_) return;
    followClient_ = on;
    store("followClient", on);
}

void HostModel::setGraceSeconds(double seconds) {
    if (seconds == graceSeconds_) return;
    graceSeconds_ = seconds;
    // JSON has no number for infinity or NaN, so null is stored for them; 90 is stored as 90.0.
    store("graceSeconds", std::isfinite(seconds) ? nlohmann::json(seconds) : nlohmann::json());
}

void HostModel::setStayAwake(const std::string& mode) {
    if (mode == stayAwake_) return;
    stayAwake_ = mode;
    store("stayAwake", mode);
    if (env_.system) env_.system->applyReachableSetting();
}

void HostModel::setRemoteUnlock(bool on) {
    if (on == remoteUnlock_) return;
    remoteUnlock_ = on;
    store("remoteUnlock", on);
}

void HostModel::setLockOnEnd(bool on) {
    if (on == lockOnEnd_) return;
    lockOnEnd_ = on;
    store("lockOnEnd", on);
}

void HostModel::setShortcutOnConnect(const std::string& name) {
    if (name == shortcutOnConnect_) return;
    shortcutOnConnect_ = name;
    store("shortcutOnConnect", name);
}

void HostModel::setShortcutOnLeave(const std::string& name) {
    if (name == shortcutOnLeave_) return;
    shortcutOnLeave_ = name;
    store("shortcutOnLeave", name);
}

void HostModel::setTerminalKeep(TermKeepChoice choice) {
    if (choice == terminalKeep_) return;
    const auto old = terminalKeep_;
    terminalKeep_ = choice;
    store("terminalKeep", seconds(choice));
    if (choice == TermKeepChoice::off && old != TermKeepChoice::off) env_.server->terminalKeepTurnedOff();
}

// A stored code that HotCorners has no action for reads as 0, as does each corner when there is no
// store.
std::int64_t HostModel::hotCorner(HotCorners::Corner corner) const {
    if (!env_.corners) return 0;
    const auto code = env_.corners->integer(HotCorners::actionKey(corner));
    return HotCorners::action(code) ? code : 0;
}

void HostModel::setHotCorner(HotCorners::Corner corner, std::int64_t code) {
    if (!env_.corners || code == hotCorner(corner)) return;
    const auto key = HotCorners::actionKey(corner);
    changed();
    // A code with no action behind it removes the key instead of being stored; a failure of either
    // is logged.
    if (!(HotCorners::action(code) ? env_.corners->set(key, code) : env_.corners->remove(key)))
        log("settings: \"" + key + "\" could not be stored; the corner keeps what it had");
}

std::vector<std::string> HostModel::keptInDock() const {
    std::vector<std::string> ids;
    if (!env_.corners) return ids;
    for (const auto& kept : DockProvider::keptFrom(env_.corners->value(DockProvider::keptKey)))
        ids.push_back(kept.id);
    return ids;
}

namespace {

// The id an item of the kept list names, "" when it names none.
std::string keptID(const nlohmann::json& item) {
    // An object whose "tile-data" holds the "bundle-identifier" "editor" gives "editor"; a bare
    // string, or an identifier that is a number, gives "" instead of throwing.
    if (!item.is_object()) return {};
    const auto tile = item.find("tile-data");
    if (tile == item.end() || !tile->is_object()) return {};
    const auto id = tile->find("bundle-identifier");
    return id != tile->end() && id->is_string() ? id->get<std::string>() : std::string();
}

} // namespace

// An empty id is refused because keptID() gives "" for items without one, and the two would match.
// A new app goes to the end; one already listed keeps its place and its entry file.
void HostModel::keepInDock(const std::string& id, const std::filesystem::path& entry) {
    if (!env_.corners || id.empty()) return;
    auto list = env_.corners->value(DockProvider::keptKey).value_or(nlohmann::json::array());
    if (!list.is_array()) list = nlohmann::json::array();
    for (const auto& item : list)
        if (keptID(item) == id) return;
    list.push_back(
        {{"tile-data", {{"bundle-identifier", id}, {"file-data", {{"_CFURLString", entry.string()}}}}}});
    if (!env_.corners->set(DockProvider::keptKey, list))
        log("settings: the apps kept in the Dock could not be stored");
    changed();
}

void HostModel::removeFromDock(const std::string& id) {
    if (!env_.corners) return;
    auto list = env_.corners->value(DockProvider::keptKey).value_or(nlohmann::json::array());
    if (!list.is_array()) return;
    const auto before = list.size();
    // Takes out every item with this id and keeps the order of the rest: a, b, a without a leaves
    // b.
    list.erase(std::remove_if(list.begin(), list.end(),
                              [&](const nlohmann::json& item) { return keptID(item) == id; }),
               list.end());
    if (list.size() == before) return;
    if (!env_.corners->set(DockProvider::keptKey, list))
        log("settings: the apps kept in the Dock could not be stored");
    changed();
}

// With mode A in force and B refused by the system, the field goes to B, then the inner call sets
// it back to A and applies A again. Should that fail too, the next call finds A already in the
// field and stops. Without a system only the field changes.
void HostModel::setLidMode(const std::string& mode) {
    const auto previous = lidMode_;
    lidMode_ = mode;
    if (mode == previous || !env_.system) return;
    changed();
    // The control shows the mode in force when the new one could not be carried out.
    if (!env_.system->setLidMode(mode)) setLidMode(env_.system->lidMode());
}

// Not stored, so the choice lasts for this run; the server is told even when it is the same as
// before.
void HostModel::setEncoderChoice(const std::string& choice) {
    encoderChoice_ = choice;
    changed();
    env_.server->setEncoderPreference(encoderChoiceFrom(choice));
}

void HostModel::setDropPercent(double percent) {
    dropPercent_ = percent;
    changed();
    env_.server->setDropPercent(percent);
}

LoginItemStatus HostModel::loginItemStatus() const {
    return env_.system ? env_.system->loginItemStatus() : LoginItemStatus::notRegistered;
}

// Waiting for approval counts as on, so the switch stays on while the note explains the wait. A
// failure from the last change comes before every other note.
void HostModel::readLoginItem(const std::optional<std::string>& failure) {
    const auto status = loginItemStatus();
    startAtLogin_ = status == LoginItemStatus::enabled || status == LoginItemStatus::requiresApproval;
    startAtLoginNeedsApproval_ = status == LoginItemStatus::requiresApproval;
    startAtLoginHow_ = startAtLogin_ && env_.system ? env_.system->loginItemHow() : std::string();
    if (failure)
        startAtLoginNote_ = *failure;
    else if (scratch())
        startAtLoginNote_ = "A --scratch run leaves start at login as it is.";
    else if (status == LoginItemStatus::notFound)
        startAtLoginNote_ = "This build cannot start at login.";
    else if (status == LoginItemStatus::requiresApproval)
        startAtLoginNote_ = "Waiting for approval before it starts at login.";
    else
        startAtLoginNote_.clear();
}

void HostModel::setStartAtLogin(bool on) {
    if (!env_.system || scratch()) return;
    // The fields are not set from `on` but read back from the system, so after a failed change the
    // switch shows the state the system reports.
    const auto failure = env_.system->setLoginItem(on);
    readLoginItem(failure);
    changed();
}

std::optional<std::string> HostModel::clientName() const {
    if (!status_.client) return std::nullopt;
    return displayName(status_.clientID, *status_.client);
}

std::vector<std::string> HostModel::terminalNames() const {
    std::vector<std::string> names;
    for (std::size_t i = 0; i < status_.terminals.size(); ++i) {
        // The two lists may differ in length: with three terminals and two IDs, the third is shown
        // by the name it reported.
        const auto id = i < status_.terminalIDs.size() ? std::optional<std::string>(status_.terminalIDs[i])
                                                       : std::nullopt;
        names.push_back(displayName(id, status_.terminals[i]));
    }
    return names;
}

namespace {

// Hours and minutes, abbreviated, units of zero left out.
std::string shortDuration(std::int64_t minutes) {
    // 125 minutes give "2h 5m", 120 give "2h", and 0 gives "0m".
    const auto hours = minutes / 60, rest = minutes % 60;
    std::string text;
    if (hours > 0) text = std::to_string(hours) + "h";
    if (rest > 0) text += (text.empty() ? "" : " ") + std::to_string(rest) + "m";
    return text.empty() ? "0m" : text;
}

} // namespace

void HostModel::restoreDisplaysNow() {
    std::weak_ptr<HostModel> weak = weak_from_this();
    // The filled windows go back first, then the display goes.
    env_.main->async([weak, main = env_.main] {
        const auto self = weak.lock();
        if (!self || !self->holdingDisplay_) return;
        // The callback is not assumed to run on the main queue, so it goes back there before
        // touching the model; `main` is captured by itself because the model may be gone by then.
        self->env_.system->putBackEndedWindows([weak, main] {
            main->async([weak] {
                const auto again = weak.lock();
                // Checked a second time: the display may have been released while the windows were
                // put back.
                if (again && again->holdingDisplay_) again->env_.system->releaseDisplays();
            });
        });
    });
}

std::string HostModel::terminalSummary(WallTime now) const {
    const auto names = terminalNames();
    std::vector<std::string> open, kept;
    for (std::size_t i = 0; i < names.size(); ++i) {
        const auto& until =
            i < status_.terminalsKeptUntil.size() ? status_.terminalsKeptUntil[i] : std::optional<WallTime>();
        if (!until) {
            open.push_back(names[i]);
            continue;
        }
        const double left = std::chrono::duration<double>(*until - now).count();
        // Rounds up, then never goes below one: 61 seconds show as 2m, 3601 as 1h 1m, and a time
        // already past as 1m, not as 0m.
        auto minutes = static_cast<std::int64_t>(std::ceil(left / 60));
        if (minutes < 2) minutes = 1;
        kept.push_back(names[i] + "'s terminal, kept, " + shortDuration(minutes) + " left");
    }
    std::string text;
    if (!open.empty()) {
        text = "Terminal open: ";
        for (std::size_t i = 0; i < open.size(); ++i)
            text += (i ? ", " : "") + open[i];
    }
    for (const auto& line : kept)
        text += (text.empty() ? "" : "\n") + line;
    return text;
}

// A list with devices in it means the set-up guide has been done.
void HostModel::reloadPaired() {
    paired_ = env_.loadPaired();
    changed();
    if (!paired_.empty() && env_.store && !env_.store->boolean("guideDone"))
        env_.store->set("guideDone", true);
}

namespace {

// A device called "office" here whose own name is "pc-7" gives "office (pc-7)"; without a local
// name it gives just "pc-7".
std::string shownForm(const PairedDevice& device) {
    return device.localName ? *device.localName + " (" + device.name + ")" : device.name;
}

} // namespace

void HostModel::rename(const PairedDevice& chosen, const std::string& to) {
    // A copy: the caller's device may live in the list that is reloaded below.
    const PairedDevice device = chosen;
    const auto id = device.id();
    if (env_.renamePaired) env_.renamePaired(id, to);
    reloadPaired();
    std::optional<std::string> now;
    // The name is read back from the reloaded list, since the store may have trimmed or cleared
    // what was asked for.
    for (const auto& d : paired_)
        if (d.id() == id) now = d.localName;
    log("renamed " + shownForm(device) + " (key ID " + id +
        ") at this computer: " + (now ? "now " + *now : "back to its own name, " + device.name));
}

void HostModel::unpair(const PairedDevice& chosen) {
    // A copy, as in rename(): reloadPaired() replaces the list `chosen` may point into, and the
    // log line below still needs the names.
    const PairedDevice device = chosen;
    const auto id = device.id();
    if (env_.removePaired) env_.removePaired(id);
    reloadPaired();
    log("unpaired " + shownForm(device) + " (key ID " + id + ")");
    // Comes last, so that the removal has been asked for and the list reloaded before the server
    // hears of it.
    env_.server->pairingsChanged();
}

// The callback is set before start(), so no answer is missed, and holds the model weakly because
// the model owns the checker. The first updatesChanged() shows the checker's state before an
// answer has come.
void HostModel::setUpUpdates() {
    const auto& updates = env_.updates;
    if (!updates) return;
    updates->onChange = [weak = weak_from_this()] {
        if (auto self = weak.lock()) self->updatesChanged();
    };
    updatesChanged();
    // A scratch run asks the version feed only when a test feed was given.
    if (!env_.options.scratch || UpdateChecker::testFeed(env_.options.updateFeed)) updates->start();
}

void HostModel::updatesChanged() {
    const auto& updates = env_.updates;
    updateOffer_ = updates->offer();
    updateNote_ = updates->note();
    lookForUpdates_ = updates->enabled();
    changed();
}

void HostModel::setLookForUpdates(bool on) {
    lookForUpdates_ = on;
    // The checker calls back, and the model copies its state then.
    if (env_.updates && env_.updates->enabled() != on) env_.updates->setEnabled(on);
}

void HostModel::checkForUpdates() {
    if (env_.updates) env_.updates->check();
}

} // namespace quorvane::host
