/*
 * Makes, sizes, arranges and removes one virtual display, and puts the host's own displays back
 * afterwards. An acquire waits for its turn, then passes through acquireGated, acquireMake and
 * acquireSetUp, which applies the mode and, for a session, arranges the screens; finish gives up
 * the turn and reports. Changes at the server reach serverChanged, which also wakes whoever is in
 * waits_. The record of the own displays is written before a session's display is made and is used
 * by teardown's later check and by recoverAfterCrash. Delayed work holds weak pointers, so it does
 * nothing once the manager is gone.
 */
#include "Host/Displays/DisplayManager.hpp"
#include "Host/Server/ScratchRun.hpp"
#include "Platform/Wayland/MutterBus.hpp"
#include "Platform/Wayland/WaylandDesktop.hpp"

#include "QuorvaneKit/Base/FileLog.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <mutex>
#include <stdexcept>
#include <utility>

namespace quorvane::host {

namespace {

// A server that is not there: no displays and no virtual display; every acquire fails its usual way.
class NoDisplayServer final : public platform::DisplayServer {
public:
    std::vector<platform::DisplayInfo> online() override { return {}; }
    std::vector<platform::DisplayMode> modes(std::uint32_t) override { return {}; }
    // The empty answer makes acquireMake take back its record and finish with an error.
    std::optional<std::uint32_t> createVirtual(const platform::VirtualDisplayDescriptor&) override {
        return std::nullopt;
    }
    bool applySettings(std::uint32_t, bool, int, int, double) override { return false; }
    void destroyVirtual(std::uint32_t) override {}
    // Not zero, which arrange reads as a failure.
    int configure(const platform::DisplayConfiguration&) override { return -1; }
    std::optional<platform::GammaRamp> gamma(std::uint32_t) override { return std::nullopt; }
    void darken(std::uint32_t) override {}
    bool setGamma(const platform::GammaRamp&) override { return true; }
    std::optional<std::string> sleepDisplays() override { return std::string("no X display"); }
    void setOnChange(std::function<void()>) override {}
};

DisplayManager::Failure error(std::string text) {
    return {DisplayManager::Failure::Kind::error, std::move(text)};
}

std::string useName(DisplayManager::Use use) {
    return use == DisplayManager::Use::session ? "virtual display" : "second display";
}

// The mode has the plan's size (in pixels and in points), and with `fps` also its rate.
bool sizedAs(const platform::DisplayMode& m, const DisplayPlan& plan, std::optional<int> fps = std::nullopt) {
    // The rate may be off by less than one hertz: 59.94 passes for 60, while 59 does not, its
    // distance being exactly 1.
    return m.pixelsWide == plan.pixelsWide && m.pixelsHigh == plan.pixelsHigh &&
           m.pointsWide == plan.pointsWide && m.pointsHigh == plan.pointsHigh &&
           (!fps || std::abs(m.refresh - *fps) < 1.0);
}

} // namespace

// What one acquire carries from step to step. It is shared because the steps continue in callbacks
// that run after the call that started them has returned.
struct DisplayManager::AcquireJob {
    DisplayPlan plan;
    int fps = 0;
    const void* owner = nullptr;
    Use use = Use::session;
    std::function<bool()> stillWanted;
    std::function<void(Result)> done;
    // Held from acquireGated until finish, so no other change that takes a turn runs in between.
    OneAtATime::Turn turn;
    std::uint64_t started = 0;
    // Tells a failed creation whether there is a record of this job to remove; a second display
    // writes none.
    bool recordWritten = false;
    std::vector<DisplayState> leftovers;
};

// One pending waitUntil. It is answered once, either by serverChanged when the condition holds or
// by the deadline.
struct DisplayManager::Wait {
    std::function<bool()> condition;
    std::function<void(bool)> then;
    platform::TimerHandle deadline;
    // Set before `then` runs, so the deadline and a change at the server cannot both answer, and a
    // copy of the list can tell which entries are finished.
    bool over = false;
};

// Fills in what the setup leaves empty; only the main queue has no default. The manager must be
// owned by a shared_ptr, because its methods call weak_from_this for their callbacks.
std::shared_ptr<DisplayManager> DisplayManager::make(Setup setup) {
    if (!setup.main) throw std::invalid_argument("the display manager needs the main queue it lives on");
    if (!setup.server) setup.server = std::make_shared<NoDisplayServer>();
    if (setup.recordPath.empty()) setup.recordPath = DisplayRecordFile::defaultPath();
    // Placed beside the display record, so a caller that moves the one file moves both.
    if (setup.gammaRecordPath.empty())
        setup.gammaRecordPath =
            setup.recordPath.parent_path() / (ScratchRun::named("gamma-before-blackout") + ".json");
    if (!setup.log) setup.log = [](const std::string& line) { qlog(line); };
    return std::shared_ptr<DisplayManager>(new DisplayManager(std::move(setup)));
}

namespace {
// Guards sharedManager, in making it as well as in reading it.
std::mutex sharedLock;
std::shared_ptr<DisplayManager> sharedManager;
} // namespace

// The first call settles the server and the queue for the whole program. Later calls return the
// same manager and ignore the queue they bring.
std::shared_ptr<DisplayManager> DisplayManager::makeShared(std::shared_ptr<platform::DispatchQueue> main) {
    std::lock_guard guard(sharedLock);
    if (sharedManager) return sharedManager;
    std::string whyNot;
    // On GNOME's Wayland desktop virtual displays are the compositor's virtual monitors.
    auto server = platform::probeWayland().shareable() ? platform::WaylandDesktop::shared()->displays()
                                                       : platform::openXDisplayServer({}, &whyNot);
    if (!server) {
        qlog("virtual display: none can be made here (" + whyNot + ")");
        server = platform::noDisplayServer();
    }
    // The two empty paths and the empty log are filled in by make.
    sharedManager = make(Setup{std::move(server), std::move(main), {}, {}, {}});
    return sharedManager;
}

// Throws instead of making a manager, since it has no main queue to give one.
std::shared_ptr<DisplayManager> DisplayManager::shared() {
    std::lock_guard guard(sharedLock);
    if (!sharedManager) throw std::logic_error("the display manager is used before the program made it");
    return sharedManager;
}

DisplayManager::DisplayManager(Setup setup) : setup_(std::move(setup)), turns_(setup_.main) {}

DisplayManager::~DisplayManager() {
    // The server is shared and may outlive the manager, so its callback is taken away first.
    setup_.server->setOnChange({});
    pendingRelease_.cancel();
    blackoutTimer_.cancel();
    rearrangeWork_.cancel();
}

void DisplayManager::log(const std::string& line) const {
    setup_.log(line);
}

std::uint64_t DisplayManager::nowMicros() const {
    return static_cast<std::uint64_t>(setup_.main->now().count() / 1000);
}

bool DisplayManager::isOnline(std::uint32_t id) const {
    for (const auto& d : setup_.server->online())
        if (d.id == id) return true;
    return false;
}

// Tells the listener only of real changes; the flag is already set when it is called, so a
// listener that reads it sees the new state.
void DisplayManager::setHolding(bool on) {
    if (isHolding_ == on) return;
    isHolding_ = on;
    if (onHoldingChanged) onHoldingChanged(on);
}

// MARK: waiting

void DisplayManager::waitUntil(std::function<bool()> condition, double limit,
                               std::function<void(bool)> then) {
    // When the condition already holds, `then` runs inside this call, before the caller gets
    // control back. Otherwise it runs later, with true from serverChanged or with the condition's
    // last answer at the deadline.
    if (condition()) {
        then(true);
        return;
    }
    auto wait = std::make_shared<Wait>();
    wait->condition = std::move(condition);
    wait->then = std::move(then);
    std::weak_ptr<DisplayManager> weak = weak_from_this();
    // waits_ keeps the wait alive. A strong pointer in the timer's closure would make a cycle,
    // because the wait itself holds the timer's handle.
    std::weak_ptr<Wait> weakWait = wait;
    wait->deadline = setup_.main->asyncAfter(platform::seconds(limit), [weak, weakWait] {
        auto self = weak.lock();
        auto w = weakWait.lock();
        if (!self || !w || w->over) return;
        w->over = true;
        std::erase(self->waits_, w);
        // The condition is asked once more at the deadline, so a change that came without a notice
        // from the server still counts as success.
        w->then(w->condition());
    });
    waits_.push_back(std::move(wait));
}

// Runs its body once, at the first acquire that gets this far. The displays already there are
// noted first, so the first change does not report them as new.
void DisplayManager::watchDisplays() {
    if (watching_) return;
    watching_ = true;
    for (const auto& d : setup_.server->online())
        lastOnline_.insert(d.id);
    std::weak_ptr<DisplayManager> weak = weak_from_this();
    std::weak_ptr<platform::DispatchQueue> main = setup_.main;
    // The callback only queues work, so serverChanged runs on the main queue by itself and not in
    // the middle of the server call that raised the change.
    setup_.server->setOnChange([weak, main] {
        if (auto queue = main.lock())
            queue->async([weak] {
                if (auto self = weak.lock()) self->serverChanged();
            });
    });
}

// Finds what came and went by comparing with the last known set: with 1 and 2 before and 2 and 3
// now, 3 appeared and 1 left. These are handled before the waiting conditions are tried.
void DisplayManager::serverChanged() {
    std::set<std::uint32_t> now;
    for (const auto& d : setup_.server->online())
        now.insert(d.id);
    const auto was = std::exchange(lastOnline_, now);
    for (auto id : now)
        if (!was.count(id)) displaysChanged(id, true);
    for (auto id : was)
        if (!now.count(id)) displaysChanged(id, false);
    // Works on a copy, because a `then` may start new waits or end others and so change waits_
    // under the loop. One ended that way is skipped by its `over` flag.
    auto pending = waits_;
    for (const auto& w : pending) {
        if (w->over || !w->condition()) continue;
        w->over = true;
        w->deadline.cancel();
        std::erase(waits_, w);
        w->then(true);
    }
}

// MARK: acquire

void DisplayManager::acquire(const DisplayPlan& plan, int fps, const void* owner, Use use,
                             std::function<bool()> stillWanted, std::function<void(Result)> done) {
    auto job = std::make_shared<AcquireJob>();
    job->plan = plan;
    job->fps = fps;
    job->owner = owner;
    job->use = use;
    job->stillWanted = std::move(stillWanted);
    job->done = std::move(done);
    if (turns_.busy())
        log("virtual display: waiting for the change of the display under way to finish first");
    std::weak_ptr<DisplayManager> weak = weak_from_this();
    // Nothing of the manager's state is touched before the turn comes, so a change under way does
    // not see a half-started acquire.
    turns_.begin([weak, job](OneAtATime::Turn turn) {
        job->turn = std::move(turn);
        if (auto self = weak.lock()) self->acquireGated(job);
    });
}

// The common end of an acquire, in success and failure. The turn is given up before `done` is
// called, so a caller that asks for another change from there does not wait behind its own turn.
void DisplayManager::finish(const std::shared_ptr<AcquireJob>& job, Result result) {
    changing_ = false;
    job->turn.done();
    if (job->done) job->done(std::move(result));
}

void DisplayManager::acquireGated(const std::shared_ptr<AcquireJob>& job) {
    // Asked only now, since the session may have ended while the job waited. It comes before the
    // pending release is cancelled, so an unwanted job leaves the grace period of a kept display
    // running.
    if (job->stillWanted && !job->stillWanted()) {
        finish(job, Failure{Failure::Kind::noLongerWanted,
                            "its session ended while an earlier change of the display was under way"});
        return;
    }
    pendingRelease_.cancel();
    pendingRelease_ = {};
    setHolding(false);
    // A display kept for the other use cannot be taken over: the two differ in name and serial,
    // and only a session rearranges the host's screens. The old one is taken down and a new one
    // made.
    if (display_ && use_ != job->use) {
        log(std::string("virtual display: the one kept was for ") +
            (use_ == Use::session ? "a session" : "a second display") + "; replacing it with " +
            (job->use == Use::session ? "a session's" : "a second display"));
        // Copied because teardown clears display_, and the wait below needs the number.
        const auto old = *display_;
        teardown();
        std::weak_ptr<DisplayManager> weak = weak_from_this();
        waitUntil(
            [weak, old] {
                auto self = weak.lock();
                return !self || !self->isOnline(old);
            },
            1.5,
            [weak, job](bool) {
                // Goes on after 1.5 s even if the old display is still listed; acquireMake then
                // reports it among the leftovers.
                if (auto self = weak.lock()) self->acquireMake(job);
            });
        return;
    }
    acquireMake(job);
}

void DisplayManager::acquireMake(const std::shared_ptr<AcquireJob>& job) {
    owner_ = job->owner;
    watchDisplays();
    // Makes rearrangeAfterChange put itself off while this job changes the displays.
    changing_ = true;
    job->started = nowMicros();
    // A display kept through the grace period is used again. No new record is written: before_
    // still holds the arrangement from before the first acquire, while a snapshot taken now would
    // show the session's own arrangement.
    if (display_) {
        acquireSetUp(job);
        return;
    }
    use_ = job->use;
    auto& server = *setup_.server;
    if (use_ == Use::secondDisplay) {
        // With no earlier state kept, teardown has nothing to restore for a second display.
        before_.reset();
        log("second display: this computer's displays, left as they are: " +
            linesOf(Displays::ownSnapshot(server)));
    } else {
        const auto own = Displays::ownSnapshot(server);
        // Written before anything is changed. If it cannot be written, no display is made, because
        // a run that ended early could then not be undone.
        if (auto why = DisplayRecordFile::write(setup_.recordPath, encodeDisplayRecord(own))) {
            finish(job, error("could not write the display record: " + *why));
            return;
        }
        job->recordWritten = true;
        before_ = own;
        log("displays before session: " + linesOf(own));
    }
    // Collected before the new display exists, so the new one is not counted among those left
    // over.
    job->leftovers = Displays::quorvaneDisplays(server);
    if (!job->leftovers.empty())
        log("virtual display: one Quorvane made before is still there, not removed by the X server yet (left "
            "out of the record): " +
            linesOf(job->leftovers));

    platform::VirtualDisplayDescriptor descriptor;
    descriptor.name = use_ == Use::session ? "Quorvane" : "Quorvane Display";
    descriptor.vendor = VirtualDisplayIdentity::vendor;
    descriptor.product = VirtualDisplayIdentity::product;
    descriptor.serial = use_ == Use::session ? VirtualDisplayIdentity::sessionSerial
                                             : VirtualDisplayIdentity::secondDisplaySerial;
    // The largest size allowed and not this plan's, since the same display may be used again with
    // another plan.
    descriptor.maxPixelsWide = static_cast<int>(DisplaySizing::maxPixelsWide);
    descriptor.maxPixelsHigh = static_cast<int>(DisplaySizing::maxPixelsHigh);
    const auto made = server.createVirtual(descriptor);
    if (!made) {
        // The own displays have not been touched yet, so the record has nothing to undo and goes
        // at once.
        before_.reset();
        owner_ = nullptr;
        if (job->recordWritten) DisplayRecordFile::remove(setup_.recordPath);
        std::string text = "the system refused to create a virtual display";
        if (!job->leftovers.empty()) {
            text += " (one it has not removed yet is still there: id ";
            for (std::size_t i = 0; i < job->leftovers.size(); ++i)
                text += (i ? ", " : "") + std::to_string(job->leftovers[i].id);
            text += ")";
        }
        finish(job, error(text));
        return;
    }
    display_ = *made;
    acquireSetUp(job);
}

// Sets the mode, then arranges for a session, then reports. It serves new and kept displays alike,
// and a failure in either step tears the display down before the caller hears of it.
void DisplayManager::acquireSetUp(const std::shared_ptr<AcquireJob>& job) {
    std::weak_ptr<DisplayManager> weak = weak_from_this();
    auto ready = [weak, job] {
        auto self = weak.lock();
        if (!self) return;
        // release takes no turn, so it can remove the display while this job waits for the server.
        if (!self->display_) {
            self->finish(job, error("the virtual display was released while it was being set up"));
            return;
        }
        const auto id = *self->display_;
        const auto& p = job->plan;
        self->log(fmt::format("virtual display {}: {}x{} pt, {}x{} px{}, ready in {} ms", id, p.pointsWide,
                              p.pointsHigh, p.pixelsWide, p.pixelsHigh, p.hiDPI ? " (double density)" : "",
                              (self->nowMicros() - job->started) / 1000));
        if (self->use_ == Use::secondDisplay) self->noteSecondDisplay(id);
        self->finish(job, id);
    };
    apply(job->plan, job->fps, [weak, job, ready](std::optional<std::string> failed, bool changed) {
        auto self = weak.lock();
        if (!self) return;
        if (failed) {
            self->teardown();
            self->finish(job, error(*failed));
            return;
        }
        if (self->use_ != Use::session) {
            ready();
            return;
        }
        // `changed` becomes arrange's `force`: a display that already had a plan and got another
        // is arranged again even if the screens look right. A new one is arranged only if they do
        // not.
        self->arrange(changed, [weak, job, ready](std::optional<std::string> failed, bool) {
            auto self = weak.lock();
            if (!self) return;
            if (failed) {
                self->teardown();
                self->finish(job, error(*failed));
                return;
            }
            ready();
        });
    });
}

// MARK: apply and arrange

bool DisplayManager::modeMatches(const DisplayPlan& plan, int fps, bool anyRate) const {
    // Reads what the server reports now, not what was asked for. A display that is missing from
    // the list or has no mode does not match.
    if (!display_) return false;
    for (const auto& d : setup_.server->online()) {
        if (d.id != *display_ || !d.mode) continue;
        return sizedAs(*d.mode, plan, anyRate ? std::nullopt : std::optional<int>(fps));
    }
    return false;
}

// The display is in the plan's size, and the server offers no mode of that size at the asked rate (a
// compositor that chooses the rate of its virtual monitors itself): waiting for the rate would only delay.
bool DisplayManager::sizedAtTheOnlyRate(const DisplayPlan& plan, int fps) const {
    // With 120 asked and only a 60 Hz mode of this size on offer this is true. Were a 120 Hz mode
    // listed too, it would be false and the wait would go on.
    if (!display_ || !modeMatches(plan, fps, true)) return false;
    const auto all = setup_.server->modes(*display_);
    return std::none_of(all.begin(), all.end(), [&](const auto& m) { return sizedAs(m, plan, fps); });
}

// Asks for the plan's size and rate and waits for the server to show it. If it does not, a listed
// mode of that size is chosen by hand and a second wait follows. `ack` gets an error or nothing,
// and whether a display that already had a plan was changed; it may be called before this returns.
void DisplayManager::apply(const DisplayPlan& plan, int fps, Ack ack) {
    if (!display_) {
        ack("no virtual display", false);
        return;
    }
    // The same plan and rate again: the server is not asked.
    if (plan_ && *plan_ == plan && fps == appliedFPS_) {
        ack(std::nullopt, false);
        return;
    }
    const bool before = plan_.has_value();
    if (!setup_.server->applySettings(*display_, plan.hiDPI, static_cast<int>(plan.pointsWide),
                                      static_cast<int>(plan.pointsHigh), fps)) {
        ack(fmt::format("the virtual display refused {}x{}", plan.pointsWide, plan.pointsHigh), false);
        return;
    }
    std::weak_ptr<DisplayManager> weak = weak_from_this();
    auto matches = [weak, plan, fps] {
        auto self = weak.lock();
        return self && (self->modeMatches(plan, fps, false) || self->sizedAtTheOnlyRate(plan, fps));
    };
    // A display that already had a plan gets 0.4 s and a new one 1.5 s. With the second wait of
    // 2.5 s, a refusal is reported after 2.9 s or 4 s at the latest.
    waitUntil(matches, before ? 0.4 : 1.5, [weak, plan, fps, before, ack, matches](bool ok) {
        auto self = weak.lock();
        if (!self) return;
        if (ok) {
            self->applyAccepted(plan, fps, before, ack);
            return;
        }
        if (self->display_) {
            const auto all = self->setup_.server->modes(*self->display_);
            // A mode with the asked rate is preferred; failing that, the first mode of the right
            // size at another rate is taken.
            auto pick =
                std::find_if(all.begin(), all.end(), [&](const auto& m) { return sizedAs(m, plan, fps); });
            if (pick == all.end())
                pick = std::find_if(all.begin(), all.end(), [&](const auto& m) { return sizedAs(m, plan); });
            if (pick != all.end()) {
                platform::DisplayConfiguration config;
                // Only the mode is given; the empty entries leave position and mirroring out of
                // the request.
                config.changes.push_back(
                    {*self->display_, std::nullopt, std::nullopt, pick->id, std::nullopt});
                // The result is not looked at, because the wait below judges by the mode the
                // display really has.
                self->setup_.server->configure(config);
            }
        }
        self->waitUntil(matches, 2.5, [weak, plan, fps, before, ack](bool) {
            auto self = weak.lock();
            if (!self) return;
            // The last check accepts another rate, since a display of the right size can be used;
            // only a wrong size is an error.
            if (self->modeMatches(plan, fps, true)) {
                self->applyAccepted(plan, fps, before, ack);
                return;
            }
            // Stays at 0 by 0 in the message when the display is not listed or has no mode.
            int w = 0, h = 0;
            for (const auto& d : self->setup_.server->online())
                if (self->display_ && d.id == *self->display_ && d.mode) {
                    w = d.mode->pixelsWide;
                    h = d.mode->pixelsHigh;
                }
            ack(fmt::format("the virtual display came up as ({}, {}) instead of ({}, {})", w, h,
                            plan.pixelsWide, plan.pixelsHigh),
                false);
        });
    });
}

void DisplayManager::applyAccepted(const DisplayPlan& plan, int fps, bool before, const Ack& ack) {
    // Remembered only after the server has shown the size, so a failed try does not make the next
    // apply with the same plan return early.
    plan_ = plan;
    double rate = 0;
    for (const auto& d : setup_.server->online())
        if (display_ && d.id == *display_ && d.mode) rate = d.mode->refresh;
    const auto reported = static_cast<int>(std::round(rate));
    if (fps != appliedFPS_ || fps != reported)
        log(fmt::format("virtual display: asked for {} Hz, the mode reports {} Hz", fps, reported));
    // The asked rate is kept, not the reported one. If 120 was asked and the mode reports 60,
    // asking for 120 again still counts as unchanged.
    appliedFPS_ = fps;
    ack(std::nullopt, before);
}

// The session's display is where the desktop lives: the main display at the origin, so that panels, the
// work area, new and maximised windows follow it; the host's own screens mirror it at the same place, each
// scaled from its own mode to exactly the display's bounds, so that the person at this computer sees what the
// device sees (beside it, they showed only the background, and the host's own windows opened where nobody
// looked).
// A server that cannot mirror at another size has the host's own screens stand in a row to the display's
// right instead, each in its own mode, overlapping none of it (laid over it unscaled, a larger screen would
// stretch the desktop beyond the picture).
bool DisplayManager::arranged() const {
    // True only when each listed screen fits the rule for this kind of server. With no own screens
    // left, the virtual display just has to be the main one at the origin.
    if (!display_) return false;
    const auto all = setup_.server->online();
    const auto self = std::find_if(all.begin(), all.end(), [&](const auto& d) { return d.id == *display_; });
    if (self == all.end() || !self->isMain || self->x != 0 || self->y != 0) return false;
    const bool mirrors = setup_.server->mirrorsScaled();
    return std::all_of(all.begin(), all.end(), [&](const auto& d) {
        if (d.id == *display_) return true;
        if (mirrors)
            return d.mirrorOf == *display_ && d.x == self->x && d.y == self->y && d.width == self->width &&
                   d.height == self->height;
        // Screens may touch but not overlap. Beside a display 1920 wide at the origin, a screen at
        // x 1920 is apart, while one at x 1919 and y 0 is not.
        const bool apart = d.x >= self->x + self->width || d.y >= self->y + self->height ||
                           d.x + d.width <= self->x || d.y + d.height <= self->y;
        return apart && d.mirrorOf == 0;
    });
}

// Sends the whole arrangement as one configuration and then waits until arranged agrees. Without
// `force` a correct arrangement is left alone; a second display never gets this far.
void DisplayManager::arrange(bool force, Ack ack) {
    if (!display_ || use_ == Use::secondDisplay) {
        ack(std::nullopt, false);
        return;
    }
    if (!force && arranged()) {
        ack(std::nullopt, false);
        return;
    }
    const auto id = *display_;
    platform::DisplayConfiguration config;
    config.changes.push_back({id, std::make_pair(0, 0), std::nullopt, std::nullopt, std::nullopt});
    const auto all = setup_.server->online();
    if (setup_.server->mirrorsScaled()) {
        for (const auto& d : all)
            if (d.id != id) config.changes.push_back({d.id, std::nullopt, id, std::nullopt, std::nullopt});
    } else {
        const auto self = std::find_if(all.begin(), all.end(), [&](const auto& d) { return d.id == id; });
        // The running left edge of the row. With a virtual display 1920 wide and own screens of
        // 2560 and 1280, they go to x 1920 and x 4480.
        int right = self == all.end() ? 0 : self->width;
        for (const auto& d : all) {
            if (d.id == id) continue;
            // The 0 as mirror source ends any mirroring, which arranged also demands in this
            // layout.
            config.changes.push_back({d.id, std::make_pair(right, 0), 0u, std::nullopt, std::nullopt});
            right += d.width;
        }
    }
    config.main = id;
    const int result = setup_.server->configure(config);
    const auto failed = [](int code) {
        return fmt::format("could not make the virtual display the main display (error {})", code);
    };
    // A refusal is reported at once with the server's code. Code 0 in the message means that the
    // server accepted the request but the arrangement was not seen within 2 s.
    if (result != 0) {
        ack(failed(result), false);
        return;
    }
    std::weak_ptr<DisplayManager> weak = weak_from_this();
    waitUntil(
        [weak] {
            auto self = weak.lock();
            return self && self->arranged();
        },
        2.0,
        [ack, failed](bool ok) {
            if (ok)
                ack(std::nullopt, false);
            else
                ack(failed(0), false);
        });
}

// MARK: release and teardown

void DisplayManager::release(double seconds, const void* owner, bool holdBlackout) {
    // A late release by an earlier owner must not take the display from the one who has it now. A
    // null on either side skips this check.
    if (owner && owner_ && owner != owner_) return;
    pendingRelease_.cancel();
    pendingRelease_ = {};
    // Only a black-out already running can be held; otherwise it ends here, even if the display
    // itself is kept.
    if (holdBlackout && blackoutRunning()) {
        if (!blackoutHeld_) log("black-out: kept on until the end of the session's grace");
        blackoutHeld_ = true;
    } else {
        setBlackout(false);
    }
    if (!display_) return;
    // Written this way round so that a value that is not a number also means at once.
    if (!(seconds > 0)) {
        teardown();
        return;
    }
    // A year at most: the host's settings offer 31536000 s as "keep it".
    const double grace = std::min(seconds, 1e9);
    log(fmt::format("{}: keeping it for {} s in case the client returns", useName(use_),
                    static_cast<std::int64_t>(grace)));
    setHolding(true);
    std::weak_ptr<DisplayManager> weak = weak_from_this();
    // acquireGated cancels this when a client returns in time, and the display is then used again.
    pendingRelease_ = setup_.main->asyncAfter(platform::seconds(grace), [weak] {
        if (auto self = weak.lock()) self->teardown();
    });
}

// Undoes an acquire in reverse: the own displays are put back first, then the virtual one is
// destroyed. It returns without waiting for the server, so the result is checked 1.5 s later. It
// can also run with no display, as after a failed setup.
void DisplayManager::teardown() {
    pendingRelease_.cancel();
    pendingRelease_ = {};
    setHolding(false);
    // A rearrangement still pending would otherwise act on the next session's displays.
    rearrangeWork_.cancel();
    rearrangeWork_ = {};
    if (!blackoutHeld_) setBlackout(false);
    const auto start = nowMicros();
    if (before_) Displays::restore(*setup_.server, *before_);
    // Restoring may have touched the own screens, so a held black-out is applied again now and not
    // only at the timer's next round.
    if (blackoutHeld_ && blackoutApply_) blackoutApply_();
    if (display_ && use_ == Use::secondDisplay)
        log(fmt::format("second display {}: removed; this computer's own displays were never changed",
                        *display_));
    if (display_) setup_.server->destroyVirtual(*display_);
    display_.reset();
    plan_.reset();
    owner_ = nullptr;
    use_ = Use::session;
    // Taken out of the manager, so a new acquire can keep its own state while the later check
    // still has this one.
    auto taken = std::exchange(before_, std::nullopt);
    // Put back already: the record of what to restore goes now, so that a quit right after (before the
    // check below) leaves nothing for the next start to recover.
    if (taken && Displays::ownSnapshot(*setup_.server) == *taken)
        DisplayRecordFile::remove(setup_.recordPath);
    std::weak_ptr<DisplayManager> weak = weak_from_this();
    setup_.main->asyncAfter(platform::seconds(1.5), [weak, taken, start] {
        if (auto self = weak.lock()) self->checkAfterTeardown(taken, start);
    });
}

void DisplayManager::checkAfterTeardown(const std::optional<std::vector<DisplayState>>& before,
                                        std::uint64_t start) {
    // Nothing to check after a second display. If a new session's display is already up, the
    // record on disk belongs to that session and must stay.
    if (!before || (display_ && use_ == Use::session)) return;
    auto& server = *setup_.server;
    const auto now = Displays::ownSnapshot(server);
    auto leftovers = Displays::quorvaneDisplays(server);
    // A second display made meanwhile is in use and is not a leftover.
    std::erase_if(leftovers, [&](const DisplayState& s) { return display_ && s.id == *display_; });
    if (!leftovers.empty())
        log("virtual display: still there 1.5 s after it was let go, not removed by the X server yet: " +
            linesOf(leftovers));
    if (now == *before) {
        // The wait before this check is taken off: 1540 ms since the start is logged as 40 ms.
        const auto elapsed = static_cast<std::int64_t>((nowMicros() - start) / 1000) - 1500;
        log(fmt::format("displays restored exactly ({} ms)", elapsed));
        DisplayRecordFile::remove(setup_.recordPath);
        return;
    }
    std::set<std::uint32_t> idsNow, idsBefore;
    for (const auto& s : now)
        idsNow.insert(s.id);
    for (const auto& s : *before)
        idsBefore.insert(s.id);
    // With a screen added or removed, the earlier state can no longer be reached, so trying again
    // would be pointless and the record goes.
    if (idsNow != idsBefore) {
        log("the displays attached changed during the session, so there is no earlier state to match; now: " +
            linesOf(now));
        DisplayRecordFile::remove(setup_.recordPath);
        return;
    }
    // Only a second display can be up here, since a session's has returned above. Restoring now
    // would move screens around it.
    if (display_) {
        log("displays differ after restore, with a second display up now; leaving them as the X server has "
            "them: " +
            linesOf(now));
        DisplayRecordFile::remove(setup_.recordPath);
        return;
    }
    log("displays DIFFER after restore; trying again. now: " + linesOf(now));
    Displays::restore(server, *before);
    std::weak_ptr<DisplayManager> weak = weak_from_this();
    setup_.main->asyncAfter(platform::seconds(1.5), [weak, before] {
        auto self = weak.lock();
        // A display made in the meantime has changed the arrangement again, so this check no
        // longer applies.
        if (!self || self->display_) return;
        const auto again = Displays::ownSnapshot(*self->setup_.server);
        if (again == *before) {
            self->log("displays restored on the second attempt");
            DisplayRecordFile::remove(self->setup_.recordPath);
        } else {
            // The record stays on disk here, so restoreRecord can try once more at the next start.
            self->log("displays STILL differ: " + linesOf(again));
        }
    });
}

// Ends a kept session display without its grace period and calls `done` once it has left the
// server's list, or after 2 s. `done` is also called when there was nothing to put away.
void DisplayManager::putAwaySessionDisplay(std::function<void()> done) {
    std::weak_ptr<DisplayManager> weak = weak_from_this();
    turns_.begin([weak, done](OneAtATime::Turn turn) {
        auto self = weak.lock();
        if (!self || !self->display_ || self->use_ != Use::session) {
            turn.done();
            if (done) done();
            return;
        }
        self->log("virtual display: let go now; a session that shows this computer's own display as it is is "
                  "starting");
        const auto id = *self->display_;
        self->teardown();
        // Shared so that the closure below can own the turn; it is given up only after the wait,
        // which keeps the next change from starting while the old display is still there.
        auto shared = std::make_shared<OneAtATime::Turn>(std::move(turn));
        self->waitUntil(
            [weak, id] {
                auto self = weak.lock();
                if (!self) return true;
                for (const auto& d : self->setup_.server->online())
                    if (d.id == id) return false;
                return true;
            },
            2.0,
            [shared, done](bool) {
                shared->done();
                if (done) done();
            });
    });
}

// MARK: display changes

void DisplayManager::displaysChanged(std::uint32_t id, bool added) {
    // display_ is left set, so the later teardown still restores the own displays.
    if (display_ && id == *display_ && !added) {
        // Turned off by someone else (another RandR client); the session goes on until it notices.
        log("virtual display: the system ended it");
        return;
    }
    // A second display leaves the host's screens as they are, so their coming and going needs no
    // answer.
    if (!display_ || use_ != Use::session || id == *display_) return;
    log(fmt::format("display {} {} during the session; arranging again", id, added ? "appeared" : "left"));
    scheduleRearrange(0.7);
}

// Each call replaces the one before, so a burst of changes leads to one rearrangement: with
// changes at 0, 0.2 and 0.5 s and a delay of 0.7 s, it runs at 1.2 s.
void DisplayManager::scheduleRearrange(double seconds) {
    rearrangeWork_.cancel();
    std::weak_ptr<DisplayManager> weak = weak_from_this();
    rearrangeWork_ = setup_.main->asyncAfter(platform::seconds(seconds), [weak] {
        if (auto self = weak.lock()) self->rearrangeAfterChange();
    });
}

void DisplayManager::rearrangeAfterChange() {
    if (!display_ || use_ != Use::session) return;
    // An acquire or another rearrangement is at work; trying again later lets it finish with the
    // arrangement it is waiting for.
    if (changing_) {
        scheduleRearrange(0.5);
        return;
    }
    std::weak_ptr<DisplayManager> weak = weak_from_this();
    turns_.begin([weak](OneAtATime::Turn turn) {
        auto self = weak.lock();
        if (!self) return;
        if (!self->display_ || self->use_ != Use::session) return;
        self->changing_ = true;
        auto shared = std::make_shared<OneAtATime::Turn>(std::move(turn));
        // Forced, so the configuration is sent even if the screens already look arranged.
        self->arrange(true, [weak, shared](std::optional<std::string> failed, bool) {
            auto self = weak.lock();
            if (!self) return;
            if (failed) {
                self->log("arranging again failed: " + *failed);
            } else {
                self->log("displays arranged again: " + linesOf(Displays::snapshot(*self->setup_.server)));
                if (self->onRearranged) self->onRearranged();
            }
            self->changing_ = false;
            shared->done();
        });
    });
}

// Only reads and logs. Whatever the server did with the new display, such as making it primary or
// mirroring it, is noted and left alone.
void DisplayManager::noteSecondDisplay(std::uint32_t id) {
    const auto all = setup_.server->online();
    const auto me = std::find_if(all.begin(), all.end(), [&](const auto& d) { return d.id == id; });
    if (me == all.end()) return;
    std::uint32_t main = 0;
    std::vector<std::uint32_t> mirroredBy;
    for (const auto& d : all) {
        if (d.isMain) main = d.id;
        if (d.mirrorOf == id) mirroredBy.push_back(d.id);
    }
    auto text = fmt::format(
        "second display {} is at ({},{}) {}x{} pt beside this computer's displays; the main display is {}",
        id, me->x, me->y, me->width, me->height, main);
    if (me->isMain) text += "; NOTE: the X server made it the primary display, left so";
    if (me->mirrorOf != 0)
        text += fmt::format("; NOTE: it mirrors display {} (as the X server set it), left so", me->mirrorOf);
    if (!mirroredBy.empty())
        text += fmt::format("; NOTE: mirrored by {} (as the X server set it), left so",
                            fmt::join(mirroredBy, ", "));
    log(text);
}

// MARK: crash recovery and display sleep

void DisplayManager::recoverAfterCrash() {
    // At the start of a run darkened_ is empty, so this takes the ramps from the file an earlier
    // run left.
    restoreGamma();
    auto& server = *setup_.server;
    // X keeps a virtual display after the process that made it is gone; one left on is turned off once the
    // arrangement it was part of is back.
    const auto leftovers = display_ ? std::vector<DisplayState>{} : Displays::quorvaneDisplays(server);
    // The leftovers were listed before this and are destroyed after it, so the own displays are
    // back in place first.
    restoreRecord();
    for (const auto& s : leftovers) {
        log("recovery: turning off a virtual display the last run left on: " + s.line());
        server.destroyVirtual(s.id);
    }
    // Outputs the last run made into virtual displays and did not free (it ended between making one and
    // showing it, or while letting it go): given back as they were, so that they can be made again.
    if (const int freed = server.freeLeftovers(); freed > 0)
        log(fmt::format("recovery: gave back {} output(s) the last run had taken for virtual displays",
                        freed));
}

// Compares the displays with the record of the last run and restores them only if they are the
// same displays in another state. A missing or unreadable record changes nothing.
void DisplayManager::restoreRecord() {
    const auto text = DisplayRecordFile::read(setup_.recordPath);
    if (!text) return;
    const auto record = decodeDisplayRecord(*text);
    if (!record) return;
    auto& server = *setup_.server;
    const auto now = Displays::ownSnapshot(server);
    // A display is known by its identifier and its stable text (on X the output's name and the server's
    // instance): another server's outputs can have the same identifiers as these.
    std::set<std::pair<std::uint32_t, std::string>> idsNow, idsThen;
    for (const auto& d : now)
        idsNow.insert({d.id, d.uuid});
    for (const auto& d : *record)
        idsThen.insert({d.id, d.uuid});
    if (idsNow != idsThen) {
        // Another X server (or other outputs): that record cannot describe these displays.
        log("recovery: the record left by the last run is of other displays than these; nothing to restore. "
            "now: " +
            linesOf(now));
        DisplayRecordFile::remove(setup_.recordPath);
        return;
    }
    if (now == *record) {
        log("recovery: the last run ended before it had checked the displays after a session (a quit or a "
            "crash), "
            "and they are as they were");
    } else {
        log("recovery: displays differ from before the last session; restoring. now: " + linesOf(now));
        // The result is only logged; what the displays look like afterwards is written beside it.
        const int result = Displays::restore(server, *record);
        log(fmt::format("recovery: restore returned {}; now: {}", result,
                        linesOf(Displays::ownSnapshot(server))));
    }
    // One try per record: it goes even if the restore did not succeed, so later starts do not move
    // the displays again.
    DisplayRecordFile::remove(setup_.recordPath);
}

void DisplayManager::sleepDisplay(const std::string& deviceName) {
    // A returned text is the reason for a failure; an empty result means success.
    if (const auto failed = setup_.server->sleepDisplays())
        log("end of session: could not put the display to sleep: " + *failed);
    else
        log("end of session: putting the display to sleep (" + deviceName + "'s session)");
}

} // namespace quorvane::host
