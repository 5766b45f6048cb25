// Connecting a session, its phase reports, the reconnect run and the user's disconnect; and hands off. The
// host's replies are ConnectionReplies.cpp's.
#include "Client/Core/Connection.hpp"

#include "QuorvaneKit/Pairing/CardChoices.hpp"

#include "Client/Core/DeviceKeys.hpp"
#include "Client/Core/ModelSwitches.hpp"
#include "Client/Core/ModelTime.hpp"
#include "Client/Core/Notices.hpp"
#include "Client/Core/OwnerGate.hpp"
#include "Client/Core/SavedHosts.hpp"
#include "Client/Core/StreamQuality.hpp"
#include "Client/Session/ViewerSession.hpp"
#include "Client/Session/Watching.hpp"
#include "QuorvaneKit/Media/Video/Chroma444Probe.hpp"
#include "QuorvaneKit/Pairing/HostReach.hpp"
#include "QuorvaneKit/Protocol/StreamMessages.hpp"
#include "QuorvaneKit/Session/Dialer.hpp"

#include <algorithm>
#include <fmt/format.h>
#include <fmt/ranges.h>

namespace quorvane::client {

namespace {
// The phase as the log shows it. Only an ended phase carries its reason, so a reason of "lost"
// reads ended("lost").
std::string describe(const ClientSession::Phase& phase) {
    switch (phase.kind) {
    case ClientSession::Phase::Case::connecting:
        return "connecting";
    case ClientSession::Phase::Case::connected:
        return "connected";
    case ClientSession::Phase::Case::ended:
        return fmt::format("ended(\"{}\")", phase.reason);
    }
    return {};
}
} // namespace

// Construction has two steps because StreamQuality needs a finished Connection to refer to, and
// the settings take the connection as a shared pointer, which does not exist until the constructor
// has returned.
std::shared_ptr<Connection> Connection::make(Setup setup, const ModelSwitches& switches) {
    auto connection = std::shared_ptr<Connection>(new Connection(std::move(setup), switches));
    StreamQuality::Setup quality;
    // These come from the connection's own setup_, since the setup argument was moved away above.
    quality.main = connection->setup_.main;
    quality.settings = connection->setup_.settings;
    quality.notices = connection->setup_.notices;
    quality.screenScale = connection->setup_.screenScale;
    quality.screenMaxFrameRate = connection->setup_.screenMaxFrameRate;
    quality.log = connection->setup_.log;
    connection->quality_ =
        StreamQuality::make(std::move(quality), *connection, connection->changed_, switches);
    connection->setup_.settings->addFollower(connection);
    connection->setup_.settings->addFollower(connection->quality_);
    return connection;
}

// The three observer lists read setup_.main, not the parameter, which has been moved from by then.
// This needs setup_ to be declared before them in the class.
Connection::Connection(Setup setup, const ModelSwitches& switches)
    : setup_(std::move(setup)), changed_(setup_.main), statsChanged_(setup_.main), hostSays_(setup_.main) {
    secondDisplaySwitch_ = switches.secondDisplay;
    if (auto drop = switches.drop) dropPercent_ = *drop;
    // The connection owns the watcher of hands off for its whole life, so its hooks may hold it plainly.
    Watching::Hooks hooks;
    hooks.showNotice = [this](const std::string& text, double seconds) {
        setup_.notices->showNotice(text, seconds);
    };
    hooks.log = [this](std::string_view line) { log(line); };
    // quality_ is still null while the constructor runs; make sets it afterwards, so this hook
    // must not be called before then.
    hooks.resendViewport = [this] { quality_->viewportChanged(true); };
    hooks.stopTyping = [this] {
        if (auto follower = follower_.lock()) follower->stopTyping();
    };
    hooks.typing = [this] {
        const auto follower = follower_.lock();
        return follower && follower->typing();
    };
    watching_ = std::make_unique<Watching>(std::move(hooks));
    watching_->setSoundVolume(setup_.settings->values().soundVolume);
}

Connection::~Connection() = default;

double Connection::now() const {
    return secondsNow(*setup_.main);
}

std::optional<std::string> Connection::connectingTo() const {
    if (sessionRevealed_ || !session_) return std::nullopt;
    return session_->hostName();
}

void Connection::setSecondDisplay(bool on) {
    if (secondDisplay_ == on) return;
    secondDisplay_ = on;
    log(on ? "second display: on for this session" : "second display: off");
}

bool Connection::soundCannotPlay() const {
    return media_ && media_->soundCannotPlay();
}

// Replaces the session and its media together. A null session also clears what belongs to it: the
// key id, watch only and the second display. Callers that still need sessionKeyID_ must use it
// before this call. A scheduled reconnect leaves the old session in place, which is how the key id
// and the second display last until the next attempt.
void Connection::setSession(std::shared_ptr<ClientSession> session, std::shared_ptr<SessionMedia> media) {
    session_ = std::move(session);
    media_ = std::move(media);
    if (media_) {
        // The report is moved to the main queue before it touches the connection. Holding the
        // connection and the media weakly keeps the media's own handler from prolonging the life
        // of either.
        media_->onSoundFailed([weak = weak_from_this(), main = setup_.main, media = std::weak_ptr(media_)] {
            main->async([weak, media] {
                const auto self = weak.lock();
                // The media may have been replaced between the report and this turn of the queue;
                // a late report from the old one is dropped.
                if (!self || !self->media_ || self->media_ != media.lock()) return;
                // The notice is given once for each connection the user asks for. connect clears
                // the flag only when the request is not a retry, so reconnecting to a host without
                // working sound does not repeat it, though observers are still notified.
                if (!self->soundNoticeGiven_) {
                    self->soundNoticeGiven_ = true;
                    self->setup_.notices->showNotice(noSoundSentence);
                }
                self->notify();
            });
        });
    }
    setup_.settings->setSessionHost(session_ ? std::optional(session_->hostName()) : std::nullopt);
    if (!session_) {
        sessionKeyID_.reset();
        watching_->sessionGone();
        watching_->phase = Watching::Phase::none;
        if (watching_->watchOnly()) watching_->setWatchOnly(false);
        setSecondDisplay(false);
        if (auto follower = follower_.lock()) follower->sessionStopped();
    }
}

// Serves both the user's own request and the retries of a reconnect run. A fresh request passes
// the owner's check, chooses the second display and hands off anew and ends any running reconnect;
// a retry skips all that and keeps what was chosen. Both then find the saved host and the device
// key, make a session and start it.
void Connection::connect(ConnectRequest request) {
    const std::string host = request.host;
    if (!request.retry) {
        if (!request.verified) {
            const SavedHost* saved = setup_.savedHosts->savedHost(host, request.keyID);
            if (saved && saved->askFirst.value_or(false)) {
                // The copy is marked verified so that the second pass does not ask again. Nothing
                // about the current session has changed yet, and the request goes on only if the
                // callback runs.
                auto again = request;
                again.verified = true;
                std::weak_ptr<Connection> weak = weak_from_this();
                setup_.owner->ask("Connect to " + host, [weak, again] {
                    if (auto self = weak.lock()) self->connect(again);
                });
                return;
            }
        }
        setSecondDisplay(request.asSecondDisplay || secondDisplaySwitch_);
        handsOffConnect_.connecting(host, request.handsOff, true);
        // Cancels a waiting retry, which would otherwise fire later and replace the session the
        // user has just asked for.
        endReconnecting();
    }
    sessionWasConnected_ = false;
    setup_.notices->clearMessage();
    setup_.settings->applyHost(host);
    steps_.tell([&](ConnectionSteps& s) { s.connecting(!request.retry); });

    const SavedHost* found = setup_.savedHosts->savedHost(host, request.keyID);
    if (!found) {
        setup_.notices->setMessage("This device is not paired with " + host + ". On " + host +
                                   ", open Quorvane Host and choose Pair a Device…");
        log("not paired with " + host);
        setSession(nullptr, nullptr);
        phase_.reset();
        notify();
        return;
    }
    // A copy, because the start below may run later, when the saved hosts could have changed under
    // the pointer.
    SavedHost saved = *found;
    auto key = setup_.keys->deviceKey();
    if (!key) {
        setSession(nullptr, nullptr);
        phase_.reset();
        notify();
        return;
    }

    auto made = setup_.makeSession(host);
    if (!made.session) return;
    if (!request.retry) soundNoticeGiven_ = false;
    made.session->setDropPercent(dropPercent_);
    wire(made.session);
    setSession(made.session, made.media);
    if (!request.retry && request.handsOff) watching_->handsOffNext = host;
    watching_->prepare(SessionHandle::of(made.session), !request.retry);
    watching_->phase = Watching::Phase::connecting;
    // The saved host's own id is kept even when the request gave only a name. scheduleReconnect
    // hands it back in the next request, so a retry looks up the same saved host.
    sessionKeyID_ = saved.id();
    phase_ = Phase{};
    stats_ = ClientStats{};
    // A retry leaves both flags as they stand, so what was known of the picture before the loss is
    // not thrown away.
    if (!request.retry) {
        hasPicture_ = false;
        sessionRevealed_ = true;
    }
    quality_->sessionStarting();
    hostSays_.forget();
    pretendedPermissions_.reset();
    steps_.tell([&](ConnectionSteps& s) { s.sessionMade(host, !request.retry); });

    std::weak_ptr<ClientSession> weakSession = made.session;
    std::weak_ptr<Connection> weak = weak_from_this();
    // The start holds the connection and the session weakly: it may wait in startWhenLaidOut_, a
    // member of this very connection, and a strong hold there would be a cycle.
    auto start = [weak, weakSession, host, saved, key = *key, begin = made.begin] {
        if (auto self = weak.lock()) self->runStart(weakSession, host, saved, key, begin);
    };
    // A retry starts at once. A fresh connection waits, so that the viewport it sends can be that
    // of the laid-out window: windowChanged starts it startAfterLayout after a size arrives, and
    // this timer starts it after startWait if none does.
    if (request.retry) {
        start();
    } else {
        startWhenLaidOut_ = start;
        after<Connection>(*setup_.main, startWait, shared_from_this(),
                          [](Connection& self) { self.startNow(); });
    }
    notify();
}

void Connection::startNow() {
    // The member is emptied before the call, so the pending start runs once however many timers
    // reach this point. A moved-from function has no promised state, hence the explicit null.
    auto pending = std::move(startWhenLaidOut_);
    startWhenLaidOut_ = nullptr;
    if (pending) pending();
}

void Connection::windowChanged(double width, double height) {
    // The size is stored first in either case, because runStart reads the viewport from quality_
    // when the delayed start comes.
    quality_->setWindowSize(width, height);
    if (!startWhenLaidOut_) {
        quality_->viewportChanged(false);
        return;
    }
    // Each size change during the wait sets another timer. The first to fire starts the session
    // and the later ones find nothing to run.
    after<Connection>(*setup_.main, startAfterLayout, shared_from_this(),
                      [](Connection& self) { self.startNow(); });
}

// Gathers the routes, viewport, stream settings and session choices into one Start and sends the
// session off. They are read here and not in connect, so changes made during the wait for the
// layout are included.
void Connection::runStart(const std::weak_ptr<ClientSession>& weakSession, const std::string& host,
                          const SavedHost& saved, const DeviceKey& key,
                          const std::function<void(const ClientSession::Start&)>& begin) {
    auto session = weakSession.lock();
    // The session may have been dropped or replaced while the start was waiting; only the current
    // one may be started.
    if (!session || session != session_) return;
    const auto& settings = *setup_.settings;
    auto view = quality_->viewport();
    auto keyID = saved.id();
    const auto near = setup_.nearby && !setup_.routes->only() ? setup_.nearby(keyID) : std::nullopt;
    // An empty list of routes does not stop the start: the log line says that no address is known
    // and the session is started with no routes.
    auto routes = (*setup_.routes)(near, saved.addresses, saved.port);
    std::vector<std::string> labels;
    for (const auto& r : routes)
        labels.push_back(r.label);
    log(fmt::format("connecting to {} (key ID {}) by {}, viewport {}x{} px @{}x, scale setting {}%", host,
                    keyID,
                    labels.empty() ? std::string("nothing: no address known")
                                   : fmt::format("{}", fmt::join(labels, ", ")),
                    view.width, view.height, seconds(view.scale), settings.scalePercent()));
    if (secondDisplay_) log(fmt::format("connecting to {} as a second display", host));

    // The one view read above serves the log, quality_ and the start message, so all three carry
    // the same size and scale.
    quality_->helloSent(view);
    ClientSession::Start start;
    start.routes = std::move(routes);
    start.deviceKey = key;
    start.hostKey = saved.key;
    start.clientName = setup_.clientName;
    start.viewportWidth = view.width;
    start.viewportHeight = view.height;
    start.scale = view.scale;
    start.fps = quality_->sentFrameRate();
    start.scalePercent = settings.scalePercent();
    start.cursorInVideo = settings.values().cursorInVideo;
    start.audio = settings.values().soundOn;
    start.chroma444 = quality_->wantedSharpText();
    start.maxBitrate = quality_->effectiveLimitBits();
    start.favourSharp = quality_->favourSharpWanted();
    start.secondDisplay = secondDisplay_;
    std::optional<SessionChoices> card;
    if (setup_.cardChoices) {
        // The settings keep a card's choices under its key id; older entries go by the host's name.
        const CardChoicesStore store(setup_.cardChoices);
        const auto& macs = store.book().macs;
        card = (macs.count(keyID) ? store.choices(keyID) : store.choices(host)).sessionChoices();
    }
    const auto ask = handsOffConnect_.ask(host, secondDisplay_, card);
    if (!secondDisplay_ && handsOffConnect_.mac() == host)
        log("Hands off connection: asking " + host +
            " to leave its display, screens, keyboard and end of session as they are");
    start.sessionChoices = ask.sessionChoices;
    start.ownDisplay = ask.ownDisplay.value_or(false);
    // A begin supplied with the session takes the place of its own start and receives the same
    // filled message.
    if (begin)
        begin(start);
    else
        session->start(std::move(start));
}

// Nothing is kept when the session has no picture to give; an ended session also says whether any
// media came at all.
void Connection::keepLastScreenOf(const std::shared_ptr<ClientSession>& s) {
    // A second display's picture is not kept. The host is looked up by sessionKeyID_, so this has
    // to run before setSession clears it.
    if (!s || s->isSecondDisplay()) return;
    const SavedHost* host = setup_.savedHosts->savedHost(s->hostName(), sessionKeyID_);
    if (host) steps_.tell([&](ConnectionSteps& step) { step.keepLastScreen(s, host->id()); });
}

void Connection::keepLastScreenNow() {
    if (session_ && connected()) keepLastScreenOf(session_);
}

// Follows a session through its phases. Connecting and connected are passed on at once; an end is
// either turned into a scheduled reconnect or closes the session through sessionOver. Observers
// are notified last, when the state is settled.
void Connection::phaseChanged(const std::shared_ptr<ClientSession>& s, const Phase& phase) {
    phase_ = phase;
    log("phase: " + describe(phase));
    watching_->phase = phase.kind == Phase::Case::connected ? Watching::Phase::connected
                       : phase.kind == Phase::Case::ended   ? Watching::Phase::ended
                                                            : Watching::Phase::connecting;
    if (phase.kind == Phase::Case::connecting) {
        notify();
        return;
    }
    if (phase.kind == Phase::Case::connected) {
        connectedNow(s);
        notify();
        return;
    }

    const std::string& reason = phase.reason;
    if (s->receivedMedia()) keepLastScreenOf(s);
    if (auto follower = follower_.lock()) follower->sessionStopped();
    // Connecting alone does not end a reconnect run. connectedNow put the run aside, and if no
    // media came before the end it is taken up again with its count and start time. If attempt 3
    // connects and is lost without media, the next is attempt 4, still timed from the first loss,
    // so a host that accepts and drops cannot keep the run going for ever.
    if (!s->receivedMedia() && runWhenAnswered_) {
        reconnecting_ = runWhenAnswered_->attempt;
        reconnectStarted_ = std::chrono::duration<double>(runWhenAnswered_->since.time_since_epoch()).count();
    }
    runWhenAnswered_.reset();
    bool over = true;
    if (s->endKind() == ClientSession::EndKind::lost) {
        // An attempt that failed without connecting means the host itself is not answering, so
        // scheduleReconnect measures the run against waitingWindow from here on.
        if (!sessionWasConnected_ && reconnecting_) waitingForHost_ = true;
        // A first connection that is lost before it ever connected is not retried: neither
        // condition holds, and the user gets the reason as a message.
        if (sessionWasConnected_ || reconnecting_) {
            if (scheduleReconnect(s->hostName(), reason)) {
                waitingReason_ = reason == HostReach::notRunning(s->hostName())
                                     ? std::optional<std::string>(reason)
                                     : std::nullopt;
                over = false;
            }
        }
    }
    if (over) sessionOver(*s, reason);
    // Between attempts the machine is kept awake as well. After sessionOver reconnecting_ is
    // empty, so the same line lets it sleep.
    keepAwake(reconnecting_.has_value());
    notify();
}

// Takes up a session that has just connected: stores what the host told of itself, closes the
// reconnect run and wakes the parts that follow the session. The run's count and start are read
// for the log and for runWhenAnswered_ before they are reset.
void Connection::connectedNow(const std::shared_ptr<ClientSession>& s) {
    if (sessionKeyID_)
        setup_.savedHosts->learn(s->hostKind(), s->hostAddresses(), *sessionKeyID_, s->reachedAt());
    if (sessionKeyID_)
        steps_.tell([id = *sessionKeyID_](ConnectionSteps& step) { step.sessionConnected(id); });
    if (reconnecting_) log(fmt::format("reconnected to {} on attempt {}", s->hostName(), *reconnecting_));
    // The wish is dropped as well as reported, so a later reconnect in this session asks for an
    // ordinary connection.
    if (secondDisplay_ && !s->isSecondDisplay()) {
        setSecondDisplay(false);
        setup_.notices->showNotice(
            fmt::format("That {} cannot make this device a second display. Connected as usual.",
                        HostKind::word(s->hostKind())));
    }
    if (reconnecting_) {
        double since = reconnectStarted_.value_or(now());
        // reconnectStarted_ is in seconds while the run wants a time point, so the value is
        // converted here and turned back in phaseChanged.
        runWhenAnswered_ = ReconnectPolicy::Run(
            *reconnecting_,
            ReconnectPolicy::Clock::time_point(std::chrono::duration_cast<ReconnectPolicy::Clock::duration>(
                std::chrono::duration<double>(since))));
    } else {
        runWhenAnswered_.reset();
    }
    sessionWasConnected_ = true;
    reconnecting_.reset();
    reconnectStarted_.reset();
    waitingForHost_ = false;
    waitingReason_.reset();
    keepAwake(true);
    quality_->sessionConnected();
    if (auto follower = follower_.lock()) follower->sessionConnected();
}

void Connection::endReconnecting() {
    reconnectWork_.cancel();
    reconnecting_.reset();
    reconnectStarted_.reset();
    runWhenAnswered_.reset();
    waitingForHost_ = false;
    waitingReason_.reset();
}

// Closes a session that will not be retried. The key id is needed for the report of the end, so
// setSession comes last. An end the user chose clears the message; any other shows its reason.
void Connection::sessionOver(const ClientSession& s, const std::string& reason) {
    endReconnecting();
    if (sessionKeyID_)
        steps_.tell([&](ConnectionSteps& step) { step.sessionEnded(*sessionKeyID_, s.hostQuit()); });
    if (s.endKind() == ClientSession::EndKind::user)
        setup_.notices->clearMessage();
    else
        setup_.notices->setMessage(reason);
    setSession(nullptr, nullptr);
}

// Sets the next attempt, or returns false when the policy allows no more. On the first loss
// reconnecting_ is empty, giving attempt 1 with no time elapsed; on the third the attempt is 3 and
// the time is counted from the first. Nothing is changed on false, and the caller then ends the
// run.
bool Connection::scheduleReconnect(const std::string& host, const std::string& reason) {
    double since = reconnectStarted_.value_or(now());
    int attempt = reconnecting_.value_or(0) + 1;
    double within = waitingForHost_ ? waitingWindow : reconnectWindow;
    auto delay = ReconnectPolicy::delay(attempt, now() - since, within);
    if (!delay) {
        log(fmt::format("giving up on {} after {} attempts", host, attempt - 1));
        return false;
    }
    reconnectStarted_ = since;
    reconnecting_ = attempt;
    // Cleared so that the end of the coming attempt can be told apart from the loss of a working
    // connection.
    sessionWasConnected_ = false;
    log(fmt::format("connection lost ({}); reconnecting to {}, attempt {} in {} s", reason, host, attempt,
                    seconds(*delay)));
    // The id is copied because setSession may clear the member before the timer fires.
    auto keyID = sessionKeyID_;
    reconnectWork_ =
        after<Connection>(*setup_.main, *delay, shared_from_this(), [host, keyID](Connection& self) {
            ConnectRequest request(host);
            request.keyID = keyID;
            request.retry = true;
            self.connect(request);
        });
    return true;
}

// Ends the session at the user's wish, whichever stage it is in. The run is cancelled first, so an
// attempt that ends after this is not followed by another.
void Connection::disconnect() {
    steps_.tell([](ConnectionSteps& s) { s.userDisconnecting(); });
    if (reconnecting_) {
        reconnectWork_.cancel();
        reconnecting_.reset();
        reconnectStarted_.reset();
        waitingForHost_ = false;
        waitingReason_.reset();
        log("reconnecting cancelled");
        // Between attempts the last session has already ended and has no further end to report, so
        // it is cleared away here. An attempt still under way is stopped below instead, and
        // phaseChanged handles its end.
        if (phase_ && phase_->kind == Phase::Case::ended) {
            setSession(nullptr, nullptr);
            keepAwake(false);
            notify();
            return;
        }
    }
    if (session_) session_->stop("client-quit");
    notify();
}

void Connection::keepAwake(bool on) {
    // A session used as a second display keeps this machine awake whatever the setting.
    on = on && (setup_.settings->values().keepScreenAwake || secondDisplay_);
    // The platform hook hears only of changes, so callers may repeat the same state freely.
    if (awake_ == on) return;
    awake_ = on;
    if (setup_.keepAwake) setup_.keepAwake(on);
}

// The stream's own settings are the quality's to pass on.
void Connection::settingChanged(Settings::Key key) {
    // Passes the same condition that the phases use; keepAwake weighs it against the new value of
    // the setting, so a change takes effect in the middle of a session.
    if (key == Settings::Key::keepScreenAwake) keepAwake(connected() || reconnecting_.has_value());
    if (key == Settings::Key::soundVolume) watching_->setSoundVolume(setup_.settings->values().soundVolume);
}

void Connection::setDropPercent(double percent) {
    // Kept as well as applied, since connect gives the value to each session it makes.
    dropPercent_ = percent;
    if (session_) session_->setDropPercent(percent);
    notify();
}

void Connection::setPictureInPicture(bool on) {
    if (on == pictureInPicture_) return;
    pictureInPicture_ = on;
    notify();
}

void Connection::setCaptureSystemShortcuts(bool on) {
    if (on == captureSystemShortcuts_) return;
    captureSystemShortcuts_ = on;
    notify();
}

const DevicePermissions& Connection::hostAllows() const {
    return watching_->hostAllows();
}

bool Connection::watchOnly() const {
    return watching_->watchOnly();
}

void Connection::setWatchOnly(bool on) {
    if (on == watching_->watchOnly()) return;
    watching_->setWatchOnly(on);
    // What follows the session's input (the game controllers) hears of it.
    notify();
}

bool Connection::sendInput(const InputEvent& event) {
    // Input goes by way of watching_, which holds the watch-only state, and not straight to the
    // session.
    return watching_->send(event);
}

void Connection::heldBack() {
    watching_->heldBack();
}

std::optional<std::string> Connection::watchOnlyNotice() const {
    return watching_->watchOnlyNotice();
}

bool Connection::decodesFullColour() const {
    // A check given in the setup takes the place of the probe of this machine's decoder.
    if (setup_.decodesFullColour) return setup_.decodesFullColour();
    return Chroma444::support() != Chroma444::Support::none;
}

// Nullopt means not known yet: no session, not connected or no stream information. A stream that
// does not mention full colour counts as false.
std::optional<bool> Connection::streamsFullColour() const {
    if (!session_ || !connected()) return std::nullopt;
    const auto stream = session_->streamInfo();
    if (!stream) return std::nullopt;
    return stream->chroma444.value_or(false);
}

Capabilities Connection::hostCapabilities() const {
    if (!session_) return {};
    // Joins what the session reported with what the host has said since. Unlike hostOffers, this
    // counts the session's part even before it is connected.
    return session_->hostCapabilities() | hostSays_.state().offers;
}

bool Connection::hostOffers(Capabilities feature) const {
    if (!session_) return false;
    return hostSays_.offers(feature) || (connected() && session_->hostCapabilities().contains(feature));
}

// The host's own word once it said it; before that, the saved host's.
KindText Connection::hostKindNow() const {
    if (!session_) return std::nullopt;
    if (auto kind = watching_->hostKindNow()) return kind;
    // Until the host has spoken, a host that is not saved, or is saved without a kind, gives
    // nullopt.
    const SavedHost* saved = setup_.savedHosts->savedHost(session_->hostName());
    return saved ? saved->kind : std::nullopt;
}

} // namespace quorvane::client
