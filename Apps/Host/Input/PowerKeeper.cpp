#include "Host/Input/PowerKeeper.hpp"

#include "Host/Input/MadeInput.hpp"
#include "Platform/AtomicFile.hpp"
#include "Platform/Paths.hpp"
#include "QuorvaneKit/Base/FileLog.hpp"

#include <cstring>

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

bool PowerKeeper::onACPower() const {
    // Only a machine that says it runs from its battery is on battery.
    if (const auto mains = readings_.onMains()) return *mains || !readings_.hasBattery();
    return true;
}

void PowerKeeper::applyReachableSetting() {
    {
        std::lock_guard guard(mutex_);
        const auto s =
            settings_ ? settings_->string("stayAwake").value_or("plugged") : std::string("plugged");
        const bool keep = s == "always" || (s == "plugged" && onACPower());
        if (keep && !reachable_) {
            reachable_ = session_
                             ? session_->inhibit("idle", "Quorvane Host", "Quorvane Host stays reachable")
                             : nullptr;
            if (reachable_) qlog("power: keeping this Mac from idle sleep (setting: " + s + ")");
        } else if (!keep && reachable_) {
            reachable_.reset();
            qlog("power: idle sleep allowed again (setting: " + s + (s == "plugged" ? ", on battery" : "") +
                 ")");
        }
        if (timer_) return;
    }
    std::weak_ptr<PowerKeeper> weak = weak_from_this();
    auto timer = queue_->repeating(platform::seconds(recheckSeconds), [weak] {
        if (auto self = weak.lock()) self->applyReachableSetting();
    });
    std::lock_guard guard(mutex_);
    if (timer_)
        timer.cancel();
    else
        timer_ = timer;
}

void PowerKeeper::declareActivity() {
    activityMicros_ = nowMicros();
    declared_ = true;
    MadeInput::note();
    if (workspace_) workspace_->resetIdle();
}

void PowerKeeper::clientInput() {
    std::lock_guard guard(mutex_);
    if (!declared_ || nowMicros() - activityMicros_ >= activityEveryMicros) declareActivity();
}

void PowerKeeper::sessionStarted(const void* owner) {
    std::lock_guard guard(mutex_);
    declareActivity();
    sessions_.insert(owner);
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

LidHelper::LidHelper(std::filesystem::path modeFile, platform::MachineReadings readings)
    : file_(modeFile.empty() ? platform::Paths::applicationSupport() / "Quorvane" / "lid-mode"
                             : std::move(modeFile)),
      readings_(std::move(readings)) {}

std::string LidHelper::mode() const {
    const auto bytes = platform::AtomicFile::read(file_, 4096);
    if (!bytes) return "off";
    std::string text(bytes->begin(), bytes->end());
    const auto first = text.find_first_not_of(" \t\r\n");
    const auto last = text.find_last_not_of(" \t\r\n");
    text = first == std::string::npos ? "" : text.substr(first, last - first + 1);
    return text == "plugged" || text == "always" ? text : "off";
}

bool LidHelper::set(const std::string& mode) {
    const std::string line = mode + "\n";
    // Replaced whole: the helper reads the file at any moment and must never see half of it.
    if (!platform::AtomicFile::write(
            file_, ByteView(reinterpret_cast<const std::uint8_t*>(line.data()), line.size()), 0644)) {
        qlog(std::string("lid: could not write the setting (") + std::strerror(errno) + ")");
        return false;
    }
    qlog("lid: stay reachable with the lid closed: " + mode);
    return true;
}

bool LidHelper::lidShutAndGoingToSleep() const {
    if (!readings_.lidClosed()) return false;
    // The helper keeps a shut machine awake in "always", and in "plugged" while it is on mains power.
    const auto m = mode();
    return m == "off" || (m == "plugged" && !readings_.onMains().value_or(true));
}

bool LidHelper::isLaptop() const {
    return readings_.hasBattery();
}

} // namespace quorvane::host
