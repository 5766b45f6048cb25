/*
 * Decides whether to offer an install of the running program, and carries the offer through to its
 * end. start() works out the action and shows the first notice; answer() then acts on the stage on
 * show and leads to the install, the start of the installed copy or a stored refusal. Both later
 * paths rely on action_, existing_ and runningOlder_, which start() fills. An older copy running
 * at the destination is polled until it has quit, and only then does the copying begin. Every
 * change of the notice goes through show(), which tells the views.
 */
#include "Shared/Install/InstallOffer.hpp"

#include <fmt/format.h>

namespace quorvane::shared {

namespace {

// A running older copy is asked to quit, then looked at every 0.2 s for at most 10 s.
constexpr auto quitCheck = std::chrono::milliseconds(200);
// 50 waits of 200 ms make the 10 s; the first look comes before any wait, so there are up to 51
// looks.
constexpr int quitChecks = 50;

const char* yesNo(bool value) {
    return value ? "true" : "false";
}

} // namespace

// The constructor is private, which rules out std::make_shared. The object has to be owned by a
// shared_ptr, as the delayed callbacks reach it through weak_from_this().
std::shared_ptr<InstallOffer> InstallOffer::make(Facts facts, Services services) {
    return std::shared_ptr<InstallOffer>(new InstallOffer(std::move(facts), std::move(services)));
}

void InstallOffer::log(const std::string& line) const {
    if (services_.log) services_.log(line);
}

void InstallOffer::show(Shown shown) {
    // Stored before the callback, so a listener that reads shown() gets the new notice. An empty
    // Shown has stage none and takes the notice away.
    shown_ = std::move(shown);
    if (onChange) onChange();
}

// With home /home/u, "/home/u/.local" becomes "~/.local". The slash added to the prefix keeps
// "/home/u2/x" from matching, and the home folder itself stays written in full.
std::string InstallOffer::shortPath(const std::filesystem::path& path) const {
    const std::string text = path.string();
    const std::string home = facts_.home.string();
    if (!home.empty() && home != "/" && text.rfind(home + "/", 0) == 0) return "~" + text.substr(home.size());
    return text;
}

void InstallOffer::start() {
    const auto place = InstallPlace::classify(facts_.program.string(), facts_.home.string());
    // An installed copy says nothing about it.
    if (place == InstallPlace::Place::installed) return;
    // Only the version declined last is stored, so another version is offered again. Without a
    // store nothing counts as declined.
    const bool declined = services_.store && services_.store->string(declinedKey) == facts_.version;
    if (!InstallPlace::shouldOffer(place, facts_.releasedBuild, facts_.startedAtLogin, declined,
                                   facts_.hasTestArguments)) {
        log(fmt::format("install: not offered (place {}, released build {}, agent {}, declined {})",
                        toString(place), yesNo(facts_.releasedBuild), yesNo(facts_.startedAtLogin),
                        yesNo(declined)));
        return;
    }
    // install() dereferences buildFolder without looking, so no offer may be made without one.
    if (!facts_.buildFolder) {
        log("install: not offered (the build folder of " + facts_.program.string() + " is gone)");
        return;
    }
    // Kept in a member, as the answer, the wait and the notices' texts use the same copy later on.
    existing_ = services_.installed ? services_.installed() : std::nullopt;
    runningOlder_.clear();
    // Only a copy where this one goes has to stop first; one elsewhere is only put behind it.
    if (existing_ && existing_->prefix == destination() && services_.running)
        runningOlder_ = services_.running(existing_->program);
    action_ = InstallPlace::action(facts_.build, existing_ ? std::optional(existing_->build) : std::nullopt,
                                   !runningOlder_.empty());
    // The same build installed already: nothing to gain by installing it again.
    if (action_ == InstallPlace::Action::replace && existing_ && existing_->build == facts_.build)
        action_ = InstallPlace::Action::nothing;
    log(fmt::format("install: place {}, destination {}, our build {}, existing {}, running {} -> {}",
                    toString(place), destination().string(), facts_.build,
                    existing_ ? existing_->build + " in " + existing_->prefix.string() : "none",
                    yesNo(!runningOlder_.empty()), toString(action_)));
    const std::string app = facts_.appName;
    switch (action_) {
    case InstallPlace::Action::nothing:
        return;
    case InstallPlace::Action::offerOpenExisting:
        return show({Stage::newer,
                     "A newer " + app + " is installed",
                     "This copy is build " + facts_.build + "; the one in " +
                         shortPath(existing_->program.parent_path()) + " is build " + existing_->build + ".",
                     {"Open That One", "Keep Using This One"}});
    default:
        break;
    }
    std::string text = app + " is running from " + shortPath(facts_.program.parent_path()) +
                       ". Installed in " + shortPath(destination()) + ", the applications menu lists it" +
                       (facts_.canStartAtLogin ? ", start at login (in its settings) can start it" : "") +
                       ", and it and quorvane:// links keep working when the build folder is rebuilt or "
                       "removed.";
    // This action is taken to mean that existing_ is set. A copy under another prefix, such as
    // /usr/local, is not removed by the install into ~/.local.
    if (action_ == InstallPlace::Action::replace)
        text += existing_->prefix == destination()
                    ? " The older copy there is replaced."
                    : " It comes before the older copy in " + shortPath(existing_->prefix) + ".";
    else if (action_ == InstallPlace::Action::quitRunningThenReplace)
        text += " The older " + app +
                " running from there will be quit and replaced; a session in progress "
                "will end.";
    show({Stage::offered, "Install " + app + " for this user?", text, {"Install", "Not Now"}});
}

// Index 0 is the accepting answer of both offers; any other index declines.
void InstallOffer::answer(std::size_t index) {
    switch (shown_.stage) {
    case Stage::offered:
        if (index == 0) {
            log("install: chose to install");
            // With no process to wait for, the copying starts at once.
            if (action_ != InstallPlace::Action::quitRunningThenReplace) return install();
            if (services_.askToQuit) services_.askToQuit(runningOlder_);
            // Leaves the offered stage before the wait, so a second answer meanwhile falls into
            // the installing case and does nothing.
            show({Stage::installing,
                  "Installing " + facts_.appName + "…",
                  "Waiting for the older copy to quit.",
                  {}});
            return waitForQuit(quitChecks);
        }
        return decline("Not Now");
    case Stage::newer:
        if (index == 0) {
            log("install: chose to open the newer copy");
            if (services_.startInstead && services_.startInstead(existing_->program)) {
                log("install: starting " + existing_->program.string());
                // The installed copy is only waiting for this process to end, so the quit has to
                // follow a successful start. After a failed start this program stays open and says
                // so.
                if (services_.quit) services_.quit();
                return show({});
            }
            log("install: could not start " + existing_->program.string());
            return show({Stage::failed,
                         facts_.appName + " could not open the installed copy",
                         "Open it from the applications menu yourself.",
                         {"OK"}});
        }
        return decline("kept using this copy");
    case Stage::installed:
    case Stage::failed:
        return show({});
    // Nothing is being asked in these stages, so a late or repeated answer is dropped.
    case Stage::none:
    case Stage::installing:
        return;
    }
}

// A refusal that could not be stored still closes the notice; the log then says that it may be
// asked again.
void InstallOffer::decline(const std::string& why) {
    const bool stored = services_.store && services_.store->set(declinedKey, facts_.version);
    log(fmt::format("install: {} (not asked again for version {}{})", why, facts_.version,
                    stored ? "" : "; could not be stored"));
    show({});
}

void InstallOffer::waitForQuit(int checksLeft) {
    // Asks for the processes afresh at each look instead of using runningOlder_. Without a service
    // to ask, the list stays empty and the install goes ahead.
    std::vector<int> still;
    if (services_.running && existing_) still = services_.running(existing_->program);
    if (still.empty()) return install();
    if (checksLeft <= 0) {
        log("install: the older copy did not quit; staying here");
        return show({Stage::failed,
                     facts_.appName + " could not quit the older copy",
                     "Quit the " + facts_.appName + " running from " +
                         shortPath(existing_->program.parent_path()) + " and try again.",
                     {"OK"}});
    }
    // A weak reference, so that a pending look does not keep the offer alive; once the offer is
    // gone the polling ends by itself.
    const std::weak_ptr<InstallOffer> weak = weak_from_this();
    services_.main->asyncAfter(quitCheck, [weak, checksLeft] {
        if (const auto self = weak.lock()) self->waitForQuit(checksLeft - 1);
    });
}

void InstallOffer::install() {
    // Replaces the notice about waiting, if there was one, before the copying starts.
    show({Stage::installing,
          "Installing " + facts_.appName + "…",
          "Copying Quorvane and Quorvane Host into " + shortPath(destination()) + ".",
          {}});
    const std::weak_ptr<InstallOffer> weak = weak_from_this();
    services_.install(*facts_.buildFolder, destination(), [weak](std::optional<std::string> failure) {
        const auto self = weak.lock();
        // The offer can be gone before the install step ends. Its result is then dropped: no
        // retarget, no onInstalled and no notice.
        if (!self) return;
        const auto bin = self->destination() / "bin";
        if (failure) {
            self->log("install: failed: " + *failure);
            return self->show(
                {Stage::failed,
                 self->facts_.appName + " could not be installed",
                 self->facts_.appName +
                     " keeps running from where it is; make install in its checkout installs it "
                     "too. (" +
                     *failure + ")",
                 {"OK"}});
        }
        // False also when there is no such service; the final text then leaves out start at login.
        const bool atLogin = self->services_.retarget && self->services_.retarget(self->destination());
        if (self->onInstalled) self->onInstalled(self->destination());
        self->log("install: installed in " + self->destination().string());
        self->show(
            {Stage::installed,
             self->facts_.appName + " is installed",
             "Quorvane and Quorvane Host are in " + bin.string() +
                 (atLogin ? ". The applications menu, start at login and quorvane:// links now use them."
                          : ". The applications menu and quorvane:// links now use them."),
             {"OK"}});
    });
}

} // namespace quorvane::shared
