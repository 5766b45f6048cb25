/*
 * Takes sleep and lid-switch holds from the login session and lets go of them by dropping the
 * shared_ptr that stands for each. PowerKeeper has one hold for reachability and one for running
 * sessions; its first applyReachableSetting() also starts the timer that repeats the check. Each
 * check goes on to LidHelper::apply(), which does the same for the lid from its own stored mode.
 * Each class guards its state with its own mutex, and PowerKeeper releases its own before calling
 * the lid helper.
 */
#include "Host/Input/PowerKeeper.hpp"

#include "Host/Input/MadeInput.hpp"
#include "QuorvaneKit/Base/FileLog.hpp"

namespace quorvane::host {

std::shared_ptr<PowerKeeper> PowerKeeper::make(std::shared_ptr<platform::LoginSession> session,
                                               std::shared_ptr<platform::Workspace> workspace,
                                               std::shared_ptr<platform::Defaults> settings,
                                               std::shared_ptr<platform::DispatchQueue> queue,
                                               platform::MachineReadings readings) {
    if (!session) qlog("power: no session manager; this machine may sleep while it is shared");
    return std::shared_ptr<PowerKeeper>(new PowerKeeper(std::move(session), std::move(workspace),
                                                        std::move(settings), std::move(queue),
                                                        std::move(readings)));
}

PowerKeeper::PowerKeeper(std::shared_ptr<platform::LoginSession> session,
                         std::shared_ptr<platform::Workspace> workspace,
                         std::shared_ptr<platform::Defaults> settings,
                         std::shared_ptr<platform::DispatchQueue> queue, platform::MachineReadings readings)
    : session_(std::move(session)), workspace_(std::move(workspace)), settings_(std::move(settings)),
      queue_(std::move(queue)), readings_(std::move(readings)) {}

std::uint64_t PowerKeeper::nowMicros() const {
    return std::uint64_t(std::chrono::duration_cast<std::chrono::microseconds>(queue_->now()).count());
}

// A reading of no mains counts only when there is a battery, so a desktop that reports false is
// still on AC. With no reading at all the answer is true.
bool onACPower(const platform::MachineReadings& readings) {
    if (const auto mains = readings.onMains()) return *mains || !readings.hasBattery();
    return true;
}

bool PowerKeeper::onACPower() const {
    return host::onACPower(readings_);
}

void PowerKeeper::keepLid(std::shared_ptr<LidHelper> lid) {
    std::lock_guard guard(mutex_);
    lid_ = std::move(lid);
}

void PowerKeeper::applyReachableSetting() {
    std::shared_ptr<LidHelper> lid;
    {
        std::lock_guard guard(mutex_);
        // Copied so that apply() can run after the lock is released.
        lid = lid_;
        // An unset setting counts as "plugged"; a value other than "plugged" or "always" lets the
        // machine sleep.
        const auto s =
            settings_ ? settings_->string("stayAwake").value_or("plugged") : std::string("plugged");
        const bool keep = s == "always" || (s == "plugged" && onACPower());
        // Acts only when the wanted state differs from the hold, so repeated checks log only
        // transitions. A refused hold leaves reachable_ null and is asked for again at the next
        // check.
        if (keep && !reachable_) {
            reachable_ = session_
                             ? session_->inhibit("idle", "Quorvane Host", "Quorvane Host stays reachable")
                             : nullptr;
            if (reachable_) qlog("power: keeping this computer from idle sleep (setting: " + s + ")");
        } else if (!keep && reachable_) {
            reachable_.reset();
            qlog("power: idle sleep allowed again (setting: " + s + (s == "plugged" ? ", on battery" : "") +
                 ")");
        }
    }
    if (lid) lid->apply();
    {
        std::lock_guard guard(mutex_);
        // Later calls, the timer's own included, end here, so the check is scheduled once.
        if (timer_) return;
    }
    std::weak_ptr<PowerKeeper> weak = weak_from_this();
    auto timer = queue_->repeating(platform::seconds(recheckSeconds), [weak] {
        if (auto self = weak.lock()) self->applyReachableSetting();
    });
    std::lock_guard guard(mutex_);
    // Another thread may have stored its timer while the lock was released; then the spare one is
    // cancelled.
    if (timer_)
        timer.cancel();
    else
        timer_ = timer;
}

// The caller holds mutex_. Besides resetting the idle timer it notes the moment in MadeInput,
// whose last time the status sampler hands to its local-use reckoning together with the idle time.
void PowerKeeper::declareActivity() {
    activityMicros_ = nowMicros();
    declared_ = true;
    MadeInput::note();
    if (workspace_) workspace_->resetIdle();
}

void PowerKeeper::clientInput() {
    std::lock_guard guard(mutex_);
    // declared_ lets the first input through whatever the uptime. After a declaration at
    // 12,000,000 µs, input at 16,000,000 is skipped and input at 17,000,000 declares again.
    if (!declared_ || nowMicros() - activityMicros_ >= activityEveryMicros) declareActivity();
}

void PowerKeeper::sessionStarted(const void* owner) {
    std::lock_guard guard(mutex_);
    declareActivity();
    // A set, so an owner that starts twice counts once and a single end removes it.
    sessions_.insert(owner);
    // A hold refused earlier is asked for again when the next session starts.
    if (!sessionHold_ && session_)
        sessionHold_ = session_->inhibit("idle", "Quorvane Host", "Quorvane session");
}

void PowerKeeper::sessionEnded(const void* owner) {
    std::lock_guard guard(mutex_);
    sessions_.erase(owner);
    // Shared by every running session: only the last one's end lets go.
    if (sessions_.empty()) sessionHold_.reset();
}

bool PowerKeeper::holdsReachable() const {
    std::lock_guard guard(mutex_);
    return reachable_ != nullptr;
}

bool PowerKeeper::holdsSession() const {
    std::lock_guard guard(mutex_);
    return sessionHold_ != nullptr;
}

std::shared_ptr<LidHelper> LidHelper::make(std::shared_ptr<platform::LoginSession> session,
                                           std::shared_ptr<platform::Defaults> settings,
                                           platform::MachineReadings readings) {
    if (!session) qlog("lid: no session manager, so the lid-closed setting cannot be carried out here");
    return std::shared_ptr<LidHelper>(
        new LidHelper(std::move(session), std::move(settings), std::move(readings)));
}

LidHelper::LidHelper(std::shared_ptr<platform::LoginSession> session,
                     std::shared_ptr<platform::Defaults> settings, platform::MachineReadings readings)
    : session_(std::move(session)), settings_(std::move(settings)), readings_(std::move(readings)) {}

// Missing settings, nothing stored and unknown values all read as "off".
std::string LidHelper::mode() const {
    const auto stored = settings_ ? settings_->string(modeKey) : std::nullopt;
    return stored && (*stored == "plugged" || *stored == "always") ? *stored : "off";
}

bool LidHelper::wants(const std::string& m) const {
    return m == "always" || (m == "plugged" && onACPower(readings_));
}

// Uses session_ unchecked; set() and apply() test it for null first.
std::shared_ptr<void> LidHelper::holdLidSwitch() const {
    return session_->inhibit("handle-lid-switch", "Quorvane Host",
                             "Quorvane Host stays reachable with the lid closed");
}

// The switch is taken before the mode is stored, so a refusal leaves the stored mode as it was. If
// the write then fails, a newly taken hold goes with the local pointer and hold_ is unchanged.
bool LidHelper::set(const std::string& m) {
    if (!session_ || !settings_) {
        qlog("lid: could not write the setting (no session manager to hold the lid switch)");
        return false;
    }
    {
        std::lock_guard guard(mutex_);
        const bool want = wants(m);
        // When no hold is wanted this is null, and moving it into hold_ below lets go of the
        // switch, but only once the mode is stored.
        auto hold = want ? hold_ : nullptr;
        if (want && !hold) {
            hold = holdLidSwitch();
            if (!hold) {
                qlog("lid: could not write the setting (the session manager refused to hold the lid switch)");
                return false;
            }
        }
        if (!settings_->set(modeKey, m)) {
            qlog("lid: could not write the setting (the settings file could not be written)");
            return false;
        }
        hold_ = std::move(hold);
        refused_ = false;
    }
    qlog("lid: stay reachable with the lid closed: " + m);
    return true;
}

void LidHelper::apply() {
    if (!session_) return;
    // Read under the lock, so a change being stored is never undone by a check that read the old mode.
    std::lock_guard guard(mutex_);
    const auto m = mode();
    const bool want = wants(m);
    if (want && !hold_) {
        hold_ = holdLidSwitch();
        if (hold_) {
            refused_ = false;
            qlog("lid: holding the lid switch, so closing the lid leaves this computer awake (setting: " + m +
                 ")");
        } else if (!refused_) {
            // Keeps later checks from logging the same refusal; a successful hold or set() clears
            // it.
            refused_ = true;
            qlog("lid: the session manager refused to hold the lid switch, so closing the lid still sleeps "
                 "this computer (setting: " +
                 m + ")");
        }
    } else if (!want && hold_) {
        hold_.reset();
        qlog("lid: the lid switch is let go, so closing the lid sleeps this computer as usual (setting: " +
             m + (m == "plugged" ? ", on battery" : "") + ")");
    }
}

bool LidHelper::holdsLid() const {
    std::lock_guard guard(mutex_);
    return hold_ != nullptr;
}

// Not a pure query, since apply() may take or drop the hold. It and holdsLid() lock the mutex
// themselves, so this method must not hold it.
bool LidHelper::lidShutAndGoingToSleep() {
    if (!session_) return false;
    // The power source may have changed since the last check.
    apply();
    // An unreadable lid counts as open.
    if (holdsLid() || !session_->lidClosed().value_or(false)) return false;
    // Unread, the lid does what it does by default: suspend.
    const auto action = session_->lidSwitchAction().value_or("suspend");
    // With "suspend" the answer is true; "ignore" and "lock" leave the machine awake.
    return action != "ignore" && action != "lock";
}

bool LidHelper::isLaptop() const {
    // Having a battery is the whole test.
    return readings_.hasBattery();
}

std::optional<std::string> LidHelper::unavailable() const {
    if (session_) return std::nullopt;
    return "Staying reachable with the lid closed needs the system's session manager (systemd-logind), which "
           "Quorvane Host cannot reach here.";
}

} // namespace quorvane::host
