/*
 * Runs the host from start-up to shut-down around one object that lives on the main queue.
 * Starting is a fixed sequence: state and log first, then the chances to quit early, then the
 * clean-up after a previous run and the callbacks, and the server last of these. Later events come
 * back as queued callbacks that hold the model weakly, so one arriving after its end does nothing.
 * A repeating check keeps the permission state current and decides when this copy yields to
 * another. Shut-down stops the server before it puts the desktop back.
 */
#include "Host/App/HostModel.hpp"

#include "Host/App/PrivateFile.hpp"

#include <stdexcept>

namespace quorvane::host {

// The words fit inside the start line, so they carry no capital or full stop. The switch has no
// default; the last return serves a value outside the named ones.
std::string loginItemWord(LoginItemStatus status) {
    switch (status) {
    case LoginItemStatus::notRegistered:
        return "off";
    case LoginItemStatus::enabled:
        return "on";
    case LoginItemStatus::requiresApproval:
        return "needs approval in the desktop's startup applications";
    case LoginItemStatus::notFound:
        return "no autostart folder to write to";
    }
    return "unknown";
}

// Never fails: a text other than the two named ones, such as a misspelt "lowlatency" or an empty
// string, gives the automatic choice.
EncoderChoice encoderChoiceFrom(const std::string& text) {
    if (text == "low-latency") return EncoderChoice::lowLatency;
    if (text == "normal") return EncoderChoice::normal;
    return EncoderChoice::automatic;
}

// The names are found by position, and the enum's values count from 1: value 1 reads names[0],
// "initial state". A step added or moved in the enum needs the same change at the same place here,
// or the steps after it get the wrong names. The index is not range-checked, so the argument must
// be a real step.
const char* startStepName(StartStep step) {
    static const char* const names[] = {"initial state",
                                        "open log",
                                        "updates",
                                        "set login agent",
                                        "turn on start at login",
                                        "gesture test",
                                        "single copy",
                                        "start line",
                                        "dock",
                                        "drop",
                                        "encoder",
                                        "display recovery",
                                        "speakers",
                                        "holding callback",
                                        "loopback test",
                                        "hold back secrets",
                                        "status callback",
                                        "watchers",
                                        "reachable setting",
                                        "start serving",
                                        "test panel",
                                        "pairing code file",
                                        "guide done",
                                        "permission prompts",
                                        "accessibility line",
                                        "check permission",
                                        "permission timer",
                                        "termination",
                                        "will terminate"};
    return names[static_cast<int>(step) - 1];
}

const char* stopStepName(StopStep step) {
    switch (step) {
    case StopStep::server:
        return "server stopped";
    case StopStep::windows:
        return "windows put back";
    case StopStep::speakers:
        return "speakers restored";
    case StopStep::displays:
        return "displays released";
    case StopStep::dock:
        return "panel put back";
    }
    return "?";
}

// The offer's callback is attached here and not in the constructor, because a weak pointer can be
// taken only once a shared pointer owns the model. It must be weak: the model owns the offer,
// which keeps the callback, so a strong pointer would make a cycle and neither would be freed.
std::shared_ptr<HostModel> HostModel::make(Environment environment) {
    auto model = std::shared_ptr<HostModel>(new HostModel(std::move(environment)));
    if (const auto& offer = model->env_.install) {
        const std::weak_ptr<HostModel> weak = model;
        offer->onChange = [weak] {
            if (const auto self = weak.lock()) self->changed();
        };
    }
    return model;
}

HostModel::HostModel(Environment environment) : env_(std::move(environment)) {
    if (!env_.main) throw std::invalid_argument("the host model needs the main queue it lives on");
    if (!env_.log) env_.log = [](const std::string&) {};
    if (!env_.loadPaired) env_.loadPaired = [] { return std::vector<PairedDevice>{}; };
    // Looks the loader up at each call, so the count follows the stored devices and not the list
    // read at start.
    if (!env_.pairedCount) env_.pairedCount = [this] { return env_.loadPaired().size(); };
}

// Called just before the work it names. A step whose condition does not hold is not reported, so
// an observer sees the path this run really took.
void HostModel::step(StartStep step) {
    if (env_.onStep) env_.onStep(step);
}

void HostModel::log(const std::string& line) const {
    env_.log(line);
}

// A returned number means this process should end with that exit status; nullopt means the host
// stays up and the event loop should run. The early returns come before the server, the displays
// and the sound are touched, so a run that quits there has nothing of theirs to undo.
std::optional<int> HostModel::start() {
    openLogAndState();
    if (const auto status = settleStartAtLogin()) return status;
    scheduleGestureTest();

    step(StartStep::singleCopy);
    // A copy started by hand gives way to one already running. A copy started at login does not
    // quit for that reason: it goes on, and startServing() waits until the other has gone.
    const bool agent = env_.system->isAgent();
    if (!agent && handOverToRunningCopy(*env_.system, env_.log)) return 0;
    if (agent && env_.system->handOverToService()) return 0;

    announceStart(agent);
    applyStreamSwitches();
    undoWhatALastRunLeft();
    followTheSystem();

    step(StartStep::startServing);
    startServing();

    scheduleScratchAids();
    askForPermissions();

    // The signal source itself is the process entry's: it ends the event loop, after which the shut-down
    // order below runs.
    step(StartStep::termination);
    step(StartStep::willTerminate);
    return std::nullopt;
}

void HostModel::openLogAndState() {
    const auto& options = env_.options;
    auto& system = *env_.system;
    step(StartStep::initialState);
    paired_ = env_.loadPaired();
    // Input switched off by option counts as no permission: trusted by the system but run with
    // noInput gives false. The same test is used wherever this state is read, so the first
    // periodic check sees no false change.
    accessibility_ = system.accessibilityTrusted() && !options.preferences.noInput;
    loadSettings();

    step(StartStep::openLog);
    system.openLog(options.log ? std::filesystem::path(*options.log) : system.defaultLogPath());
    // Views are held weakly and may not be attached yet, in which case there is nobody to tell.
    if (const auto views = views_.lock()) views->tellPlace();

    step(StartStep::setUpUpdates);
    setUpUpdates();
}

// A returned status ends the run: setting the login item is then the whole job. Turning it on with
// the other switch gives no status, and the start goes on whatever came of the change.
std::optional<int> HostModel::settleStartAtLogin() {
    const auto& options = env_.options;
    if (const auto& value = options.setLoginAgent) {
        // Only the exact word "on" switches it on; another value switches it off.
        step(StartStep::setLoginAgent);
        // A failed change is reported by a non-zero status so scripts can tell.
        return env_.system->setLoginItem(*value == "on") ? 1 : 0;
    }
    if (options.turnOnStartAtLogin) {
        step(StartStep::turnOnStartAtLogin);
        env_.system->setLoginItem(true);
    }
    return std::nullopt;
}

// Needs the switch, a scratch run and a supplied test together. The permission is read when the
// delay has passed, not now, so a grant given meanwhile counts.
void HostModel::scheduleGestureTest() {
    if (!(env_.options.gestureTest && scratch() && env_.gestureTest)) return;
    step(StartStep::gestureTest);
    env_.main->asyncAfter(platform::seconds(gestureTestSeconds), [weak = weak_from_this()] {
        auto self = weak.lock();
        if (!self) return;
        const auto& options = self->env_.options;
        self->env_.gestureTest(self->env_.system->accessibilityTrusted() && !options.preferences.noInput);
    });
}

// Works from its arguments alone, without the model's state. The result says whether another copy
// runs, not whether it opened its panel, so the caller quits even when that request fails.
bool HostModel::handOverToRunningCopy(HostSystem& system,
                                      const std::function<void(const std::string&)>& log) {
    if (!system.otherCopyRunning()) return false;
    log("== another copy of Quorvane Host is already running; this one quits");
    // Started again by hand: the user wants the host, so the running copy shows its panel.
    if (system.askServingCopyToShow()) log("the running copy opens its panel");
    return true;
}

void HostModel::announceStart(bool agent) {
    auto& system = *env_.system;
    step(StartStep::startLine);
    std::string line = "== Quorvane Host started";
    if (agent) line += " at login (start at login: " + loginItemWord(system.loginItemStatus()) + ")";
    line += ", " + system.osDescription();
    // Tailscale is named only where it is installed.
    if (const auto cli = system.tailscaleCLI()) line += ", tailscale CLI " + *cli;
    log(line);

    step(StartStep::dockLetGo);
    system.dockLetGo();
}

// Runs before startServing(), so the server has these choices before it starts. Without a switch
// the server is not told anything and keeps its own setting.
void HostModel::applyStreamSwitches() {
    const auto& options = env_.options;
    if (const auto drop = options.drop) {
        step(StartStep::drop);
        dropPercent_ = *drop;
        env_.server->setDropPercent(*drop);
    }
    if (const auto& encoder = options.encoder) {
        step(StartStep::encoder);
        encoderChoice_ = *encoder;
        env_.server->setEncoderPreference(encoderChoiceFrom(*encoder));
    }
}

// Comes before serving, so that displays and speakers left over from an earlier run are dealt with
// before a new session can change them again.
void HostModel::undoWhatALastRunLeft() {
    auto& system = *env_.system;
    step(StartStep::displayRecovery);
    system.recoverDisplays();

    step(StartStep::speakers);
    // The silencer says so in the log when it finds a record to undo.
    if (system.speakersLeftSilenced()) system.restoreSpeakers();
}

void HostModel::followTheSystem() {
    auto& system = *env_.system;
    std::weak_ptr<HostModel> weak = weak_from_this();

    step(StartStep::holdingCallback);
    system.watchDisplayHolding([weak](bool holding, bool second) {
        if (auto self = weak.lock()) {
            self->holdingDisplay_ = holding;
            // A second display counts only while a display is held at all: holding false with
            // second true stores false.
            self->holdingSecondDisplay_ = holding && second;
            self->changed();
        }
    });

    step(StartStep::loopbackTest);
    // The switch or the stored setting is enough; neither can turn off what the other turns on.
    env_.server->setLoopbackTest(env_.options.preferences.loopbackTest ||
                                 (env_.store && env_.store->boolean("loopbackTest")));

    step(StartStep::holdBackSecrets);
    system.setHoldBackSecrets(platform::Defaults::standard()->boolean("holdBackSecrets"));

    step(StartStep::onStatus);
    // The status is copied and sent to the main queue, where the model's fields are used. The
    // queue is captured by itself so that the callback need not touch the model on the thread that
    // calls it.
    env_.server->setOnStatus([weak, main = env_.main](const HostStatus& status) {
        main->async([weak, status] {
            if (auto self = weak.lock()) self->statusChanged(status);
        });
    });

    step(StartStep::watchers);
    system.startWatchers();

    step(StartStep::reachableSetting);
    system.applyReachableSetting();
}

void HostModel::scheduleScratchAids() {
    const auto& options = env_.options;
    std::weak_ptr<HostModel> weak = weak_from_this();
    if (scratch() && (options.testWindow || options.testWindowAfter)) {
        step(StartStep::testPanel);
        // The delay is never negative: testWindow alone gives 0, an asked-for -2 also gives 0, and
        // 1.5 stays 1.5.
        const double delay = std::max(0.0, options.testWindowAfter.value_or(0.0));
        env_.main->asyncAfter(platform::seconds(delay), [weak] {
            auto self = weak.lock();
            if (!self) return;
            const auto views = self->views_.lock();
            if (!views) return;
            views->showTestPanel();
            self->log("test: a window of this app's own is on the screen");
        });
    }

    if (const auto& path = options.writePairingCode) {
        step(StartStep::pairingCodeFile);
        env_.main->asyncAfter(platform::seconds(pairingFileSeconds), [weak, path = *path] {
            if (auto self = weak.lock()) self->writePairingCode(path);
        });
    }
}

// Someone with a paired device has evidently finished setting up, so the guide is marked done, and
// stays so if the devices are removed later. A new user in an ordinary run is not prompted here,
// since the guide is opened for them instead.
void HostModel::askForPermissions() {
    auto& system = *env_.system;
    const std::size_t paired = env_.pairedCount();
    if (paired > 0 && env_.store) {
        step(StartStep::guideDone);
        env_.store->set("guideDone", true);
    }

    if ((env_.store && env_.store->boolean("guideDone")) || paired > 0 || scratch()) {
        step(StartStep::permissionPrompts);
        system.requestPermissions();
    }

    step(StartStep::accessibilityLine);
    log(std::string("accessibility permission: ") +
        (system.accessibilityTrusted() && !env_.options.preferences.noInput ? "granted" : "missing"));

    step(StartStep::checkPermission);
    // The first check runs at once, the next after one timer period. It logs the screen recording
    // state, which has no earlier value; accessibility was already read at start, hence its own
    // line above.
    checkPermission();

    step(StartStep::permissionTimer);
    permissionTimer_ = env_.main->repeating(platform::seconds(permissionSeconds), [weak = weak_from_this()] {
        if (auto self = weak.lock()) self->checkPermission();
    });
}

// Calls itself again through a timer until the single-copy claim succeeds. The flag makes the
// waiting line appear once, not at each retry. The rest of start() goes on meanwhile, so the model
// can be up while its server is not yet started.
void HostModel::startServing() {
    auto& system = *env_.system;
    if (!system.claimSingleCopy()) {
        if (!waitingForOtherCopy_) {
            waitingForOtherCopy_ = true;
            system.markWaiting(true);
            log("another copy of Quorvane Host is running; waiting for it to quit before serving");
        }
        std::weak_ptr<HostModel> weak = weak_from_this();
        retry_ = env_.main->asyncAfter(platform::seconds(retrySeconds), [weak] {
            if (auto self = weak.lock()) self->startServing();
        });
        return;
    }
    if (waitingForOtherCopy_) {
        log("the other copy has gone; serving now");
        waitingForOtherCopy_ = false;
        system.markWaiting(false);
    }
    env_.server->start();
    std::weak_ptr<HostModel> weak = weak_from_this();
    system.listenForLaterCopies([weak] {
        auto self = weak.lock();
        if (!self) return;
        self->log("panel: opened for a later start of Quorvane Host");
        if (const auto views = self->views_.lock()) views->showPanel();
    });
    // A new user is shown the set-up guide once the host serves.
    const bool guideDone = env_.store && env_.store->boolean("guideDone");
    // The guide opens by itself only when it was never done, no device was paired at start and
    // this is no scratch run. The showGuide option overrides those three, but nothing opens
    // without views.
    if (!views_.expired() && ((!guideDone && paired_.empty() && !scratch()) || env_.options.showGuide)) {
        log(std::string("set-up guide: opening it") + (env_.options.showGuide ? " (--show-guide)" : ""));
        env_.main->async([weak] {
            if (auto self = weak.lock())
                if (const auto views = self->views_.lock()) views->showGuideAtStart();
        });
    }
    if (env_.options.show && !views_.expired()) {
        env_.main->async([weak] {
            if (auto self = weak.lock())
                if (const auto views = self->views_.lock()) views->showPanel();
        });
    }
}

// Lets a copy started by hand quit in favour of the one waiting from login. It takes two checks in
// a row: the first sets the flag, the second terminates. If a client connects between them, the
// flag is cleared and the count starts over, so a copy seen for a moment does not end this one.
void HostModel::handOverIfIdle() {
    auto& system = *env_.system;
    bool armed = !system.isAgent() && !waitingForOtherCopy_ && !status_.client;
    if (armed) {
        const auto login = system.loginItemStatus();
        armed = (login == LoginItemStatus::enabled || login == LoginItemStatus::requiresApproval) &&
                system.otherCopyRunning();
    }
    if (!armed) {
        sawWaitingCopy_ = false;
        return;
    }
    if (!sawWaitingCopy_) {
        sawWaitingCopy_ = true;
        return;
    }
    log("start at login: handing over to the copy started at login; this one quits");
    system.terminate();
}

void HostModel::checkPermission() {
    handOverIfIdle();
    auto& system = *env_.system;
    const bool trusted = system.accessibilityTrusted() && !env_.options.preferences.noInput;
    if (trusted != accessibility_) {
        accessibility_ = trusted;
        log(std::string("accessibility permission: ") + (trusted ? "granted" : "missing"));
        changed();
    }
    const bool recording = system.screenRecordingGranted();
    // Empty until the first check, which therefore logs the state whether granted or missing;
    // after that only a change is logged.
    if (!screenRecording_ || *screenRecording_ != recording) {
        screenRecording_ = recording;
        log(std::string("screen recording permission: ") + (recording ? "granted" : "missing"));
        changed();
    }
}

void HostModel::writePairingCode(const std::string& path) {
    std::weak_ptr<HostModel> weak = weak_from_this();
    // The code arrives through a callback, so the model is looked up again there and the path is
    // copied into it. No code means no file is written.
    givePairingCodeOut([weak, path](std::optional<PairingCode> code, auto) {
        auto self = weak.lock();
        if (!self) return;
        if (!code) {
            self->log("pairing: no code written (this computer's key could not be read)");
            return;
        }
        if (const auto error = writePrivateFile(path, code->encoded())) {
            self->log("pairing: could not write a code to " + path + " (" + *error + ")");
            return;
        }
        self->log("pairing: wrote a code to " + path);
    });
}

// Safe to call twice: the second call returns at once, so nothing is put back again.
void HostModel::willTerminate() {
    if (terminated_) return;
    terminated_ = true;
    // Both timers go first. A retry left running could call startServing() and start the server
    // again after it was stopped below.
    permissionTimer_.cancel();
    retry_.cancel();
    auto& system = *env_.system;
    // Reported after the work, unlike the start steps, so a line in the log means that part has
    // finished.
    const auto done = [this](StopStep s) {
        if (env_.onStopStep) env_.onStopStep(s);
        log(std::string("quitting: ") + stopStepName(s));
    };
    // The order matters: the server stops first, so sessions are no longer served while the
    // desktop is restored, and windows are put back before the displays are released.
    env_.server->stop();
    done(StopStep::server);
    system.putBackWindows(3.0);
    done(StopStep::windows);
    system.restoreSpeakers();
    done(StopStep::speakers);
    system.releaseDisplays();
    done(StopStep::displays);
    // Said only when there was something to put back.
    if (system.putBackDock()) done(StopStep::dock);
}

} // namespace quorvane::host
