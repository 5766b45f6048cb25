/*
 * Runs a client's session with a host, from dialling to the end, behind a public class that
 * forwards its calls to a shared Engine. start() builds the hello on the caller's thread and moves
 * to the session queue, where begin() dials, dialed() judges the outcome, secured() sends the
 * hello and acknowledged() opens the media and the beat. Failures, lost channels and stops meet in
 * finish(), which takes effect once. Queue-side state is handed to the owner's side through
 * report(), and ownerLock_ guards what the owner reads.
 */
#include "QuorvaneKit/Session/ClientSessionEngine.hpp"

#include "Platform/Crypto.hpp"
#include "QuorvaneKit/Base/FileLog.hpp"
#include "QuorvaneKit/Pairing/HostReach.hpp"
#include "QuorvaneKit/Session/SessionChoicesNotice.hpp"

#include <variant>

namespace quorvane {

namespace {

// Starts from 0 so that the loop draws at least once, and draws again in the rare case that the
// random bytes come out as 0; the result is therefore never 0.
std::uint64_t lossSeed() {
    std::uint64_t seed = 0;
    while (seed == 0)
        platform::Crypto::randomBytes({reinterpret_cast<std::uint8_t*>(&seed), sizeof seed});
    return seed;
}

} // namespace

// A setup without a log writes to qlog instead, so log_ can be called without a check. The loss
// starts at 0, with a fresh seed for each engine.
ClientSession::Engine::Engine(Setup setup)
    : hostName_(std::move(setup.hostName)), kind_(std::move(setup.kind)), decoder_(std::move(setup.decoder)),
      sink_(std::move(setup.sink)), makeSound_(std::move(setup.makeSound)),
      afterShown_(std::move(setup.afterShown)), connector_(std::move(setup.connector)),
      datagrams_(std::move(setup.datagrams)), links_(std::move(setup.links)),
      tailscaleUp_(std::move(setup.tailscaleUp)), tailscaleInstalled_(std::move(setup.tailscaleInstalled)),
      fec_(setup.fec), moreCapabilities_(setup.moreCapabilities),
      callbackQueue_(std::move(setup.callbackQueue)), time_(std::move(setup.clock)),
      log_(setup.log ? std::move(setup.log) : LogSink([](std::string_view text) { qlog(text); })),
      q_(std::move(setup.sessionQueue)), loss_(0, lossSeed()) {}

// Reached when the last owner lets go. The decoder, dialer, channel, media and timer callbacks set
// up below hold weak pointers, so they do not keep the engine alive. No end is reported from here,
// unlike in finish().
ClientSession::Engine::~Engine() {
    // Whatever still runs for this session is of no use to anyone now.
    if (timer_ && timer_->stop) timer_->stop();
    if (media_) media_->cancel();
    if (channel_) channel_->close("no longer wanted");
}

// The public face: every call goes to the engine.

std::shared_ptr<ClientSession> ClientSession::make(Setup setup) {
    // The engine has to be owned by a shared_ptr, because its weak_from_this() calls would
    // otherwise yield empty pointers and the callbacks would do nothing.
    return std::shared_ptr<ClientSession>(new ClientSession(std::make_shared<Engine>(std::move(setup))));
}

ClientSession::ClientSession(std::shared_ptr<Engine> engine) : engine_(std::move(engine)) {}

// The engine's own teardown runs once the reports it still has on their way are done.
ClientSession::~ClientSession() = default;

void ClientSession::setCallbacks(Callbacks callbacks) {
    engine_->setCallbacks(std::move(callbacks));
}
ClientSession::Callbacks ClientSession::callbacks() const {
    return engine_->callbacks();
}
void ClientSession::setReplies(std::shared_ptr<SessionReplies> replies) {
    engine_->setReplies(std::move(replies));
}
std::shared_ptr<SessionReplies> ClientSession::replies() const {
    return engine_->replies();
}
void ClientSession::start(Start start) {
    engine_->start(std::move(start));
}
void ClientSession::stop(std::string reason) {
    engine_->stop(std::move(reason));
}
void ClientSession::send(ControlMessage message) {
    engine_->send(std::move(message));
}
bool ClientSession::watchOnly() const {
    return engine_->watchOnly();
}
void ClientSession::setWatchOnly(bool on) {
    engine_->setWatchOnly(on);
}
double ClientSession::volume() const {
    return engine_->volume();
}
void ClientSession::setVolume(double volume) {
    engine_->setVolume(volume);
}
double ClientSession::dropPercent() const {
    return engine_->dropPercent();
}
void ClientSession::setDropPercent(double percent) {
    engine_->setDropPercent(percent);
}
const std::string& ClientSession::hostName() const {
    return engine_->hostName();
}
const std::optional<std::string>& ClientSession::kind() const {
    return engine_->kind();
}
const std::shared_ptr<platform::DispatchQueue>& ClientSession::callbackQueue() const {
    return engine_->callbackQueue();
}
ClientSession::EndKind ClientSession::endKind() const {
    return engine_->endKind();
}
bool ClientSession::receivedMedia() const {
    return engine_->receivedMedia();
}
bool ClientSession::hostQuit() const {
    return engine_->hostQuit();
}
Capabilities ClientSession::hostCapabilities() const {
    return engine_->hostCapabilities();
}
MoreCapabilities ClientSession::hostMoreCapabilities() const {
    return engine_->hostMoreCapabilities();
}
std::optional<SessionChoices> ClientSession::appliedSessionChoices() const {
    return engine_->appliedSessionChoices();
}
bool ClientSession::helloAnswered() const {
    return engine_->helloAnswered();
}
std::optional<std::string> ClientSession::hostKind() const {
    return engine_->hostKind();
}
std::optional<std::vector<std::string>> ClientSession::hostAddresses() const {
    return engine_->hostAddresses();
}
std::optional<std::string> ClientSession::reachedAt() const {
    return engine_->reachedAt();
}
bool ClientSession::isSecondDisplay() const {
    return engine_->isSecondDisplay();
}
std::optional<CursorPosition> ClientSession::cursorPosition() const {
    return engine_->cursorPosition();
}
ClientSession::CursorShapes ClientSession::cursorShapes() const {
    return engine_->cursorShapes();
}
std::optional<StreamInfo> ClientSession::streamInfo() const {
    return engine_->streamInfo();
}
std::optional<ClientSession::Point> ClientSession::textSpot() const {
    return engine_->textSpot();
}
std::optional<SessionChoices> ClientSession::askedSessionChoices() const {
    return engine_->askedSessionChoices();
}
bool ClientSession::askedOwnDisplay() const {
    return engine_->askedOwnDisplay();
}
std::vector<std::string> ClientSession::routesTried() const {
    return engine_->routesTried();
}
std::set<SessionChoices::Field> ClientSession::notAppliedChoices() const {
    return engine_->notAppliedChoices();
}

// The owner's side

void ClientSession::Engine::setCallbacks(Callbacks callbacks) {
    std::lock_guard lock(ownerLock_);
    callbacks_ = std::move(callbacks);
}

// Hands out a copy made under the lock, so the caller can use it while another thread replaces the
// set.
ClientSession::Callbacks ClientSession::Engine::callbacks() const {
    std::lock_guard lock(ownerLock_);
    return callbacks_;
}

void ClientSession::Engine::setReplies(std::shared_ptr<SessionReplies> replies) {
    store(replies_, std::move(replies));
}

std::set<SessionChoices::Field> ClientSession::Engine::notAppliedChoices() const {
    std::lock_guard lock(ownerLock_);
    // Before the acknowledgement there are no applied choices to compare with, and every asked one
    // would look refused; the empty set avoids that. One lock covers both sides, so they belong to
    // the same moment.
    if (!helloAnswered_) return {};
    return SessionChoices::notApplied(askedSessionChoices_, appliedSessionChoices_);
}

// Starting and dialling

void ClientSession::Engine::start(Start start) {
    // Becoming a second display rules out session choices and an own display, so both are dropped
    // here even if the caller set them. Choices that are present but empty count as none.
    const bool anyChoice = start.sessionChoices && !start.sessionChoices->isEmpty();
    const auto askedChoices = anyChoice && !start.secondDisplay ? start.sessionChoices : std::nullopt;
    const bool ownDisplay = start.ownDisplay && !start.secondDisplay;
    std::vector<std::string> labels;
    for (const auto& route : start.routes)
        labels.push_back(route.label);
    {
        // Stored before the hop to the queue, so routesTried() and the asked values are readable
        // as soon as start() returns. The labels are copied out first because the routes
        // themselves move on to the dialer.
        std::lock_guard lock(ownerLock_);
        routesTried_ = std::move(labels);
        askedSessionChoices_ = askedChoices;
        askedOwnDisplay_ = ownDisplay;
    }

    const PictureAbilities abilities = decoder_->abilities();
    Hello hello;
    hello.version = 2;
    Capabilities capabilities = Capabilities::ltrRecovery | Capabilities::input | Capabilities::liveResize |
                                Capabilities::localCursor | Capabilities::clipboard |
                                Capabilities::richClipboard | Capabilities::devicePermissions |
                                Capabilities::windowBar | Capabilities::appMenus;
    // What follows depends on this device: codecs and full chroma on the decoder, sound on whether
    // a maker was supplied, and fec on the setup. A decoder with h264 alone thus announces h264
    // and not hevc.
    if (abilities.hevc) capabilities = capabilities | Capabilities::hevc;
    if (abilities.h264) capabilities = capabilities | Capabilities::h264;
    if (makeSound_) capabilities = capabilities | Capabilities::audio;
    if (abilities.chroma444) capabilities = capabilities | Capabilities::chroma444;
    if (fec_) capabilities = capabilities | Capabilities::fec;
    hello.capabilities = capabilities;
    hello.clientName = start.clientName;
    hello.viewportWidth = start.viewportWidth;
    hello.viewportHeight = start.viewportHeight;
    hello.scale = start.scale;
    hello.fps = start.fps;
    hello.scalePercent = start.scalePercent;
    hello.cursorInVideo = start.cursorInVideo;
    hello.audio = start.audio;
    // Needs both the wish and the ability: a wish for 4:4:4 with a decoder that lacks it is sent
    // as false.
    hello.chroma444 = start.chroma444 && abilities.chroma444;
    hello.maxBitrate = start.maxBitrate;
    hello.favourSharp = start.favourSharp;
    // Set only when wanted; otherwise the field keeps its default instead of an explicit false.
    // ownDisplay below is treated the same way.
    if (start.secondDisplay) hello.secondDisplay = true;
    hello.sessionChoices = askedChoices;
    if (ownDisplay) hello.ownDisplay = true;
    hello.moreCapabilities = moreCapabilities_;

    onQueue([start = std::move(start), hello = std::move(hello)](Engine& self) mutable {
        self.begin(std::move(start), std::move(hello));
    });
}

// Runs on the session queue. The decoder starts before the routes are checked, so when there are
// none, finish() stops a decoder that was started.
void ClientSession::Engine::begin(Start start, Hello hello) {
    QUORVANE_DCHECK_ON(q_);
    audioWanted_ = start.audio;
    askedSecondDisplay_ = start.secondDisplay;
    const std::weak_ptr<Engine> weak = weak_from_this();
    decoder_->start(
        q_,
        [weak](std::shared_ptr<DecodedPicture> picture) {
            if (auto self = weak.lock()) self->pictureCameOut(picture);
        },
        [weak](std::uint32_t frameID) {
            auto self = weak.lock();
            // The ended_ test matters because the decoder may still report after finish() has
            // stopped it, when the recovery steps no longer have a session to act on.
            if (self && !self->ended_) self->perform(self->chain_.gaveNoPicture(frameID, self->now()));
        },
        [weak] {
            auto self = weak.lock();
            if (self && !self->ended_) self->perform(self->chain_.decoderGone());
        });

    if (start.routes.empty()) {
        finish("No address is known for " + hostName_ +
                   ". Connect on the same network as it, or pair with it again.",
               EndKind::refused);
        return;
    }

    HandshakeRequest request;
    request.intent = HandshakeIntent::connect;
    request.name = start.clientName;
    request.kind = kind_;
    // The hello travels inside the callback, since it is needed once a host has answered. If the
    // engine is gone by then, the answered channel has no other owner here to close it, so the
    // callback does so itself.
    dialer_ = Dialer::make(std::move(start.routes), connector_, links_, std::move(start.deviceKey),
                           std::move(start.hostKey), std::move(request), q_, false,
                           [weak, hello = std::move(hello)](Dialer::Outcome outcome) {
                               if (auto self = weak.lock()) {
                                   self->dialed(std::move(outcome), hello);
                               } else if (auto* answered = std::get_if<Dialer::Answered>(&outcome)) {
                                   answered->channel->close("no longer wanted");
                               }
                           });
    dialer_->setLog(log_);
    dialer_->start(dialTimeLimit);
}

void ClientSession::Engine::dialed(Dialer::Outcome outcome, const Hello& hello) {
    QUORVANE_DCHECK_ON(q_);
    // After a stop the dialer is left in place until finish() cancels and resets it at the end of
    // the grace period. After the end, finish() has already let go of it.
    if (!ended_ && !userStopped_) dialer_.reset();

    if (auto* answered = std::get_if<Dialer::Answered>(&outcome)) {
        // An answer can arrive after stop() or finish(), both of which ran while channel_ was
        // still empty and could not close this channel. Without the close here the host would keep
        // a connection nobody uses.
        if (ended_ || userStopped_) {
            answered->channel->close("no longer wanted");
            return;
        }
        const auto reply = answered->channel->reply();
        // The status decides: ok goes on to the hello, notPaired asks the user to pair again, and
        // anything else, a missing reply included, counts as a plain refusal whose status goes to
        // the log.
        if (reply && reply->status == HandshakeStatus::ok) {
            secured(answered->channel, answered->route, hello);
        } else if (reply && reply->status == HandshakeStatus::notPaired) {
            answered->channel->close("not paired");
            finish(hostName_ +
                       " does not have this device on its list of paired devices. Pair with it again.",
                   EndKind::refused);
        } else {
            answered->channel->close("refused");
            log("refused the connection: " + (reply ? reply->status.text() : std::string("no reason given")));
            finish(hostName_ + " refused the connection. Try again, or pair with it again.",
                   EndKind::refused);
        }
        return;
    }

    const auto& failed = std::get<Dialer::Failed>(outcome);
    // userStopped_ is not tested here, as finish() turns the kind into user for a stopped session.
    if (ended_) return;
    const bool tailscale = tailscaleUp_ && tailscaleUp_();
    // Ordered from the strongest evidence to the weakest: a host that answered but could not be
    // secured, then refusals proving that the host program is not running, then silence. The first
    // ends as refused, the other two as lost, and the Tailscale install check is made only for the
    // last.
    if (failed.reachedAHost) {
        finish(hostName_ +
                   " answered, but this device could not set up a secure connection with it. Quorvane Host "
                   "there may be an older version, or it was reset: update it, then pair again.",
               EndKind::refused);
    } else if (HostReach::provesHostNotRunning(failed.refusedBy, tailscale, false)) {
        finish(HostReach::notRunning(hostName_), EndKind::lost);
    } else {
        finish(HostReach::noAnswer(hostName_, routesTried(), tailscale,
                                   tailscaleInstalled_ && tailscaleInstalled_()),
               EndKind::lost);
    }
}

// The order counts: channel_ is kept and both handlers are in place before the hello goes out, so
// that neither the acknowledgement nor an early close finds nobody listening. The time limit
// starts after the hello is posted.
void ClientSession::Engine::secured(const std::shared_ptr<ControlChannel>& channel, const std::string& route,
                                    const Hello& hello) {
    QUORVANE_DCHECK_ON(q_);
    log("secure channel to " + hostName_ + " by " + route);
    channel_ = channel;
    const auto reply = channel->reply();
    // The kind and addresses wait on the queue side until acknowledged() passes them to the owner,
    // so hostKind() does not change for a host that never starts a session.
    saidHostKind_ = DeviceKind::clean(reply ? reply->kind : std::nullopt);
    saidHostAddresses_ = reply ? reply->addresses : std::nullopt;
    const std::weak_ptr<Engine> weak = weak_from_this();
    channel->setOnMessage([weak](const ControlMessage& message) {
        if (auto self = weak.lock()) self->received(message);
    });
    channel->setOnClose([weak](const ChannelEnd& end) {
        if (auto self = weak.lock()) self->finish(end.text, EndKind::lost);
    });
    post(hello);
    time_.after(q_, acknowledgementTimeLimit, [weak] {
        if (auto self = weak.lock()) self->acknowledgementOverdue();
    });
}

void ClientSession::Engine::acknowledgementOverdue() {
    // token_ is 0 until acknowledged() stores the session token, so any other value means that the
    // acknowledgement came in time. The timer is not cancelled, which makes this test necessary.
    if (ended_ || token_ != 0) return;
    finish(hostName_ + " accepted this device but did not start a session. Try again.", EndKind::lost);
}

// The hello acknowledgement

void ClientSession::Engine::acknowledged(const HelloAck& ack) {
    QUORVANE_DCHECK_ON(q_);
    // Only the first acknowledgement opens the media: a second would start the sealing counter again under
    // the same key, and a second transport and beat beside the first.
    if (sealer_) {
        log("ignored a second hello acknowledgement");
        return;
    }
    // Version, address and keys are checked before anything is opened, so a failed check leaves no
    // sealer or transport behind. The version must be exactly 2, the one the hello announced.
    if (ack.version != 2) {
        finish(HelloAck::versionMismatchText(hostName_), EndKind::refused);
        return;
    }
    const auto hostAddress = channel_ ? channel_->remoteAddress() : std::nullopt;
    if (!hostAddress) {
        finish(hostName_ + "'s address was lost. Try connecting again.", EndKind::lost);
        return;
    }
    if (!ack.hasMediaKeys()) {
        finish(hostName_ +
                   " did not set up the picture and sound. Try again; if it happens again, update Quorvane "
                   "Host there.",
               EndKind::refused);
        return;
    }
    // Filled once the checks have passed, which also makes sealer_ the mark of an accepted
    // acknowledgement. Each direction has its own key: one seals what goes to the host, the other
    // opens what comes back.
    sealer_.emplace(*ack.mediaKeyToHost, 0);
    opener_.emplace(*ack.mediaKeyToClient);

    token_ = ack.sessionToken;
    path_ = ack.path;
    sessionCapabilities_ = ack.capabilities;
    applyAudio();

    // A host that sends no permissions is treated as having sent the default ones.
    const DevicePermissions permissions = ack.permissions.value_or(DevicePermissions());
    bool secondDisplay = false;
    if (askedSecondDisplay_) {
        // The host has the last word: a missing answer counts as no, and the session then goes on
        // as an ordinary one.
        secondDisplay = ack.secondDisplay.value_or(false);
        log(secondDisplay ? "the host made this device a second display"
                          : "asked to be a second display, but the host started an ordinary session");
    }

    // A device made a second display asked for no choices; otherwise what the host did not apply is said.
    std::optional<std::string> notice;
    if (!secondDisplay)
        notice = SessionChoicesNotice::text(hostName_, locked(askedSessionChoices_), ack.sessionChoices,
                                            ack.moreCapabilities.value_or(MoreCapabilities()),
                                            locked(askedOwnDisplay_));

    // The queue-side values are captured by copy, so the owner's side does not read members that
    // belong to the queue. The fields are set first and the replies are called from the returned
    // function, so a reply that asks helloAnswered() or hostCapabilities() finds the new values.
    report([ack, permissions, secondDisplay, notice, kind = saidHostKind_, addresses = saidHostAddresses_,
            reached = channel_ ? channel_->remoteIP() : std::nullopt](Engine& self) {
        self.hostCapabilities_ = ack.capabilities;
        self.hostMoreCapabilities_ = ack.moreCapabilities.value_or(MoreCapabilities());
        self.appliedSessionChoices_ = secondDisplay ? std::nullopt : ack.sessionChoices;
        self.helloAnswered_ = true;
        self.isSecondDisplay_ = secondDisplay;
        self.hostKind_ = kind;
        self.hostAddresses_ = addresses;
        self.reachedAt_ = reached;
        // This copy of the pointer keeps the replies object alive until the returned function has
        // run, even if setReplies() swaps it meanwhile.
        auto replies = self.replies_;
        // An empty function stands for nothing to call; the fields above are set all the same.
        if (!replies) return std::function<void()>();
        return std::function<void()>(
            [replies = std::move(replies), allowed = ack.inputAllowed, permissions, notice] {
                // The notice goes first, then whether input is allowed, then the permissions.
                if (notice) replies->choicesNotApplied(*notice);
                replies->helloAnswered(allowed);
                replies->received(permissions);
            });
    });

    // The media flows over the interface the control channel took; over a cable it is held to that cable.
    controlInterface_ = channel_->interface();
    mediaByCable_ = controlInterface_ && links_.isCable && links_.isCable(*controlInterface_);
    ConnectionWishes wishes;
    // Without a cable the interface stays unset and the media may take another one; mediaState()
    // logs which it was.
    if (mediaByCable_) wishes.interface = controlInterface_;
    media_ = datagrams_->transport(HostEndpoint::hostPort(*hostAddress, ack.mediaPort), wishes);
    const std::weak_ptr<Engine> weak = weak_from_this();
    media_->start(
        q_,
        [weak](const DatagramTransportState& state) {
            if (auto self = weak.lock()) self->mediaState(state);
        },
        [weak](Bytes datagram, std::uint64_t arrived) {
            if (auto self = weak.lock()) self->datagram(datagram, arrived);
        });

    timer_ = time_.every(q_, beatInterval, [weak] {
        if (auto self = weak.lock()) self->beat();
    });

    // Comes last, after the owner's fields have been handed to report() and the media and beat
    // have been started.
    tell(&Callbacks::onPhase, Phase::connected());
}

// A failure ends the session even if the control channel still works. Being ready changes nothing
// but the log, and other states are passed over.
void ClientSession::Engine::mediaState(const DatagramTransportState& state) {
    QUORVANE_DCHECK_ON(q_);
    if (const auto* failed = std::get_if<TransportFailed>(&state)) {
        log("picture and sound connection failed: " + failed->error.text());
        finish("The connection for the picture and sound failed. Try connecting again.", EndKind::lost);
        return;
    }
    if (!std::holds_alternative<TransportReady>(state) || !media_) return;
    const auto named = [](const std::optional<LinkInterface>& interface) {
        return interface ? interface->name : std::string("an interface not named");
    };
    const auto mediaInterface = media_->interface();
    std::string line = "media socket on " + named(mediaInterface);
    // Names are compared, not whole interfaces, and two missing names count as equal. Media on
    // eth0 with control on wlan0 logs "media socket on eth0, the control channel on wlan0".
    const auto mediaName = mediaInterface ? std::optional(mediaInterface->name) : std::nullopt;
    const auto controlName = controlInterface_ ? std::optional(controlInterface_->name) : std::nullopt;
    line += mediaName == controlName ? ", as the control channel"
                                     : ", the control channel on " + named(controlInterface_);
    if (mediaByCable_) line += " (cable)";
    log(line);
}

// The end

void ClientSession::Engine::stop(std::string reason) {
    // Says goodbye and leaves byeGrace for it to go out. If the channel reports its close sooner,
    // finish() runs then and the delayed call finds ended_ set. With no channel yet, the wait
    // still passes before finish() cancels the dialling.
    onQueue([reason = std::move(reason)](Engine& self) {
        if (self.ended_) return;
        self.userStopped_ = true;
        if (self.channel_) self.channel_->sendAndClose(Bye{reason, ""}, "Disconnected");
        self.time_.after(self.q_, byeGrace, [weak = self.weak_from_this()] {
            if (auto strong = weak.lock()) strong->finish("Disconnected", EndKind::lost);
        });
    });
}

void ClientSession::Engine::finish(const std::string& reason, EndKind kind) {
    QUORVANE_DCHECK_ON(q_);
    if (ended_) return;
    // Set before anything is torn down, because closing the channel can call back into finish()
    // through its close handler; that call then returns at the check above.
    ended_ = true;
    // A stop by the user wins over whatever ended the session in the meantime, so a lost
    // connection during the grace period still counts as user.
    if (userStopped_) kind = EndKind::user;
    if (timer_ && timer_->stop) timer_->stop();
    if (media_) media_->cancel();
    if (dialer_) {
        dialer_->cancel();
        dialer_.reset();
    }
    if (channel_) channel_->close(reason);
    decoder_->stop();
    pictures_.clear();
    applyAudio();
    // The end kind, media flag and quit flag are stored before the ended phase is delivered, so
    // onPhase can read them to choose what to show. Any received media, even a single item, makes
    // the flag true.
    report([kind, reason, media = tally_.received() != 0, quit = byeHostQuit_](Engine& self) {
        self.endKind_ = kind;
        self.receivedMedia_ = media;
        self.hostQuit_ = quit;
        return calling(self.callbacks_.onPhase, Phase::ended(reason));
    });
}

} // namespace quorvane
