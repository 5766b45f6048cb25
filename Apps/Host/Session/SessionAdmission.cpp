/*
 * Decides whether a device that has said hello gets a session on this machine, starts that session
 * and carries out what is owed when it ends. A hello passes through identify(), which works out
 * the network path, and then admit(), which applies the refusal rules, settles the choices,
 * replaces the running session and starts the new one. One session at most is held in session_.
 * Its end comes back through ended(), which feeds the end-of-session rules, and runEndOfSession()
 * carries out the effects they return. The session's hooks, the key at the machine, the path
 * lookup and the timers all come back on setup_.queue holding this object weakly, so the state
 * here is used on that queue.
 */
#include "Host/Session/SessionAdmission.hpp"

#include "Platform/Text.hpp"
#include "QuorvaneKit/Base/FileLog.hpp"
#include "QuorvaneKit/Media/VideoCodec.hpp"
#include "QuorvaneKit/Net/DirectLink.hpp"

#include <fmt/format.h>

namespace quorvane::host {

namespace {
// Whatever is not HEVC is named H.264, so a third codec would need its own case here. An empty
// list gives an empty string.
std::string codecNames(const std::vector<VideoCodec>& codecs) {
    std::string out;
    for (const auto c : codecs)
        out += std::string(out.empty() ? "" : ", ") + (c == VideoCodec::hevc ? "HEVC" : "H.264");
    return out;
}
// Words for the log only. `nothing` breaks out to the last return, which also gives a value
// outside the listed cases something to print.
std::string endWords(SessionEndAction a) {
    switch (a) {
    case SessionEndAction::lock:
        return "lock";
    case SessionEndAction::logOut:
        return "log out";
    case SessionEndAction::sleepDisplay:
        return "display sleep";
    case SessionEndAction::nothing:
        break;
    }
    return "nothing";
}
// A choice the device left out is skipped, while one it set to false is still named: a blackout of
// false alone gives "screens lit". An empty result means nothing was asked, and choicesFor() words
// its log line by that.
std::string choiceSummary(const std::optional<SessionChoices>& asked) {
    if (!asked) return {};
    std::string out;
    const auto add = [&](const std::string& part) { out += (out.empty() ? "" : ", ") + part; };
    if (asked->blackout) add(std::string("screens ") + (*asked->blackout ? "dark" : "lit"));
    if (asked->blockInput)
        add(std::string("keyboard and mouse ") + (*asked->blockInput ? "blocked" : "free"));
    if (asked->onEnd) add("at the end " + std::string(toString(*asked->onEnd)));
    return out;
}
// What keeps a machine with its lid closed reachable, by the lid-closed mode in force. A mode that should
// have kept it awake means the system would not let the host hold the lid switch.
std::string lidAdvice(const std::string& mode) {
    if (mode == "plugged")
        return "Plug it in, or set \"With the lid closed\" to \"Stay reachable always\" in Quorvane Host's "
               "settings.";
    if (mode == "always")
        return "Open the lid: its system would not let Quorvane Host keep it awake with the lid closed.";
    // Every other mode ends here, also the "off" that refusal() passes when no lidMode hook is
    // set.
    return "Set \"With the lid closed\" in Quorvane Host's settings to stay reachable.";
}
} // namespace

// The key hook is set here and not in the constructor, because a weak pointer to the object exists
// only once a shared_ptr owns it.
std::shared_ptr<SessionAdmission> SessionAdmission::make(Setup setup) {
    auto admission = std::shared_ptr<SessionAdmission>(new SessionAdmission(std::move(setup)));
    if (const auto& blocker = admission->setup_.blocker) {
        std::weak_ptr<SessionAdmission> weak = admission;
        const auto queue = admission->setup_.queue;
        // The hook captures the queue itself, so it can hop without touching the admission;
        // whether that still exists is asked only after the hop, where session_ may be read.
        blocker->setOnKeyAtMac([weak, queue] {
            queue->async([weak] {
                if (const auto self = weak.lock()) self->keyAtMac();
            });
        });
    }
    return admission;
}

SessionAdmission::SessionAdmission(Setup setup) : setup_(std::move(setup)) {}

void SessionAdmission::log(const std::string& line) const {
    if (setup_.services.log)
        setup_.services.log(line);
    else
        qlog(line);
}

// Without a status hook the change is never run, so a change passed in must do nothing but edit
// the status.
void SessionAdmission::setStatus(const std::function<void(HostStatus&)>& change) const {
    if (setup_.status) setup_.status(change);
}

std::optional<SessionStarter::Running> SessionAdmission::running() const {
    if (!session_) return std::nullopt;
    return Running{session_->peerID(), session_->peerName(), session_->peerIP(), session_->secondDisplay()};
}

// An empty line leaves the refusal out of the log. The channel sends the reject and closes, so a
// caller must do nothing more with it than return.
void SessionAdmission::refuse(const std::shared_ptr<ControlChannel>& channel, const Reject& reject,
                              const std::string& line) {
    if (!line.empty()) log(line);
    channel->sendAndClose(ControlMessage(reject), "refused: " + reject.reason);
}

// `admitted` is called once the device has passed every refusal, and is dropped uncalled when it
// is refused or hangs up. Except on the Tailscale lookup, admission is over before this returns.
void SessionAdmission::identify(std::shared_ptr<ControlChannel> channel, const Hello& hello,
                                const PairedDevice& device, std::function<void()> admitted) {
    const auto ip = channel->remoteIP();
    if (!ip)
        return refuse(channel,
                      Reject{Reject::error,
                             "Quorvane Host could not tell where this device is connecting from. Try again."},
                      "");
    // The version must match exactly: a hello of version 1 is turned away just as one of version 3
    // is.
    if (hello.version != 2) return refuse(channel, Reject::versionMismatch(2, hello.version), "");
    const auto interface = channel->interface();
    log(device.shownName() + " came in on " +
        (interface ? DirectLink::note(*interface) : "an interface not named"));
    const auto network = ReachPath::network(*ip);
    if (network == "this-mac")
        return admit(channel, hello, *ip, device, HelloAck::ownMachinePath, std::move(admitted));
    if (network != "tailscale") {
        // The isCable hook, when set, is asked instead of DirectLink. An interface the channel
        // cannot name counts as the local network, never as a cable.
        const bool cable =
            interface && (setup_.isCable ? setup_.isCable(*interface) : DirectLink::isCable(*interface));
        return admit(channel, hello, *ip, device,
                     std::string(cable ? ReachPath::cable : ReachPath::localNetwork), std::move(admitted));
    }
    // Telling direct from relayed takes both the lookup and a queue to run it on; lacking either,
    // the path is simply "Tailscale" and admission goes on at once.
    if (!setup_.tailscalePath || !setup_.background)
        return admit(channel, hello, *ip, device, "Tailscale", std::move(admitted));
    // The Tailscale tool can take seconds; the server's queue goes on meanwhile.
    const std::weak_ptr<SessionAdmission> weak = weak_from_this();
    // The channel is held strongly through both hops, so it outlives the lookup. The lambdas are
    // mutable because `admitted` is moved on from one to the next.
    setup_.background->async([weak, channel, hello, ip = *ip, device,
                              admitted = std::move(admitted)]() mutable {
        const auto self = weak.lock();
        if (!self) return;
        const auto kind = self->setup_.tailscalePath(ip);
        const std::string path = kind == "direct"    ? "Tailscale, direct"
                                 : kind == "relayed" ? "Tailscale, relayed"
                                                     : "Tailscale";
        self->setup_.queue->async([weak, channel, hello, ip, device, path,
                                   admitted = std::move(admitted)]() mutable {
            const auto self = weak.lock();
            if (!self) return;
            // The device may have gone during the lookup. Admitting it anyway would end the
            // running session in favour of a closed channel.
            if (channel->isClosed()) {
                self->log(device.shownName() + " hung up before its session could begin; nothing started");
                return;
            }
            self->admit(channel, hello, ip, device, path, std::move(admitted));
        });
    });
}

// The refusal rules in their order: nothing when none refuses the device, with `tier` then the one its
// pictures are sent in.
std::optional<SessionAdmission::Refusal> SessionAdmission::refusal(const Hello& hello,
                                                                   const PairedDevice& device,
                                                                   std::optional<EncoderTier>& tier) const {
    const auto name = device.shownName();
    const auto keyID = device.id();
    const auto& perms = setup_.services.permissions;
    const auto verdict = [&](DeviceAct act) {
        // With no permissions service every act is allowed; the takeover rule at the end of this
        // method then refuses nobody either.
        return perms ? perms->verdict(act, keyID) : DeviceVerdict::allowed;
    };
    // Asked before all else, since a machine about to sleep can serve no device, whatever that
    // device may do.
    if (setup_.lidShut && setup_.lidShut())
        return Refusal{
            Reject{Reject::asleep, "That computer's lid is closed and it is going back to sleep. " +
                                       lidAdvice(setup_.lidMode ? setup_.lidMode() : "off")},
            "refused " + name + ": the lid is shut and this computer is about to sleep again"};
    // The two refusals differ in what they tell the device: it may never control this machine, or
    // it may but the machine is locked now. A verdict that is neither allowed nor notAllowed is
    // taken as locked.
    if (hello.secondDisplay.value_or(false)) {
        const auto v = verdict(DeviceAct::secondDisplay);
        if (v == DeviceVerdict::notAllowed)
            return Refusal{Reject::watchOnlySecondDisplay(),
                           "refused " + name +
                               " as a second display: this device may not control this computer"};
        if (v != DeviceVerdict::allowed)
            return Refusal{Reject::lockedForSecondDisplay(),
                           "refused " + name + " as a second display: this computer is locked"};
    }
    // `tier` is written before the last rule runs, so it may hold a value even when a refusal is
    // returned; use it only when none is. Without a choose hook no tier is found and the device is
    // refused.
    tier = setup_.choose ? setup_.choose(hello.capabilities, hello.chroma444.value_or(false)) : std::nullopt;
    if (!tier) {
        const auto available = setup_.available ? setup_.available() : std::vector<EncoderTier>{};
        const auto hostCodecs = encodertier::codecs(available);
        std::vector<VideoCodec> clientCodecs;
        if (hello.capabilities.contains(Capabilities::hevc)) clientCodecs.push_back(VideoCodec::hevc);
        if (hello.capabilities.contains(Capabilities::h264)) clientCodecs.push_back(VideoCodec::h264);
        return Refusal{videocodec::refusal(hello.capabilities, hostCodecs, "That computer"),
                       "refused " + name + ": no codec in common (this computer sends " +
                           codecNames(hostCodecs) + "; the device decodes " + codecNames(clientCodecs) + ")"};
    }
    // A takeover needs at least the rights of the device connected now: one that may only watch
    // cannot push out one that may control. The same key coming back skips the rule, so a device
    // can always replace its own stale session.
    if (session_ && session_->peerID() != keyID && perms &&
        !perms->permissions(keyID).covers(perms->permissions(session_->peerID())))
        return Refusal{Reject::inUseBy(session_->peerName()),
                       "refused " + name + ": " + session_->peerName() +
                           " is connected, and this device may do less than it"};
    return std::nullopt;
}

// The order matters throughout. Refusals come first, so a refused device disturbs nothing. The old
// session is ended before the new one is made, and session_ is set before start(), because ended()
// and the figures hook ignore a session that is not the current one.
void SessionAdmission::admit(const std::shared_ptr<ControlChannel>& channel, const Hello& hello,
                             const std::string& ip, const PairedDevice& device, const std::string& path,
                             std::function<void()> admitted) {
    const auto name = device.shownName();
    const auto keyID = device.id();
    std::optional<EncoderTier> tier;
    if (const auto refused = refusal(hello, device, tier))
        return refuse(channel, refused->reject, refused->line);
    // A second display wins over a request for this machine's own display: with both asked, the
    // shape is {true, false}, so the two are never true together.
    const Shape shape{hello.secondDisplay.value_or(false),
                      !hello.secondDisplay.value_or(false) && hello.ownDisplay.value_or(false)};
    // An ordinary session calls off what an earlier one still owed. This has to come before
    // settleLocalInput(), because the Lift effect frees the keyboard and mouse and would undo a
    // block set for the new session. A second display or an own-display session leaves the pending
    // end running.
    if (!shape.second && !shape.ownDisplay) runEndOfSession(EndOfSession::NewSession{});
    const Granted granted = grantedTo(keyID);
    const auto applied = choicesFor(hello, name, granted, shape);
    takeOver(name, keyID, ip);
    if (admitted) admitted();
    if (setup_.devices) setup_.devices->seen(device.key);
    setStatus([](HostStatus& s) { ++s.listVersion; });

    SessionParameters parameters;
    parameters.peerID = keyID;
    parameters.peerName = name;
    parameters.peerIP = ip;
    parameters.hello = hello;
    parameters.channel = channel;
    // The channel calls back on this queue.
    parameters.controlQueue = setup_.queue;
    parameters.path = path;
    parameters.dropPercent = dropPercent_;
    parameters.encoderPreference = encoderPreference_;
    parameters.secondDisplay = shape.second;
    // Set for certain here: refusal() returns nothing only after it has chosen a tier.
    parameters.tier = *tier;
    // 4:4:4 colour switched on or off later changes the tier: HEVC for it, the usual one without.
    if (setup_.choose) {
        // Full colour is offered for later only when the chooser answers HEVC and the device
        // itself decodes 4:4:4; otherwise fullColourTier stays unset. plainTier is what the
        // chooser gives without it, whichever tier the session begins in.
        const auto full = setup_.choose(hello.capabilities, true);
        if (full == EncoderTier::hevc && hello.capabilities.contains(Capabilities::chroma444))
            parameters.fullColourTier = full;
        parameters.plainTier = setup_.choose(hello.capabilities, false);
    }
    parameters.sessionChoices = applied;
    // Asking for lit screens is a choice as much as asking for dark ones. Either makes
    // blackoutPreferenceChanged() leave the session alone, but only if the device was granted
    // privacy; otherwise the host's setting goes on ruling.
    parameters.blackoutChosen = !shape.second && granted.privacy && hello.sessionChoices &&
                                hello.sessionChoices->blackout.has_value();
    parameters.endIsHostsOwn = endIsHostsOwn(hello, granted);
    auto session = makeSession(std::move(parameters));
    session_ = session;
    settleLocalInput(shape, applied);
    // One change, so whoever watches the status sees one connect (and one notice), never a name without
    // its key or use.
    setStatus([&](HostStatus& s) {
        s.client = name;
        s.clientID = keyID;
        s.path = path;
        s.secondDisplay = shape.second;
    });
    announce(name, keyID, ip, path, hello, *tier, shape);
    if (setup_.deviceConnected) setup_.deviceConnected(name);
    // The acknowledgement is handed to the channel before start(), so it goes ahead of whatever
    // the running session sends there. It needs the session made already, for its token and media
    // keys.
    acknowledge(*channel, *session, *tier);
    session->start();
}

// The environment must be set, as it is asked without a check; the permissions may be absent, and
// then every right is granted.
SessionAdmission::Granted SessionAdmission::grantedTo(const std::string& keyID) const {
    const auto& perms = setup_.services.permissions;
    const auto allowed = [&](DeviceAct act) {
        return !perms || perms->verdict(act, keyID) == DeviceVerdict::allowed;
    };
    // A screen that cannot be darkened is never darkened, whatever the device may.
    const bool blackout = setup_.services.environment->offers().blackout;
    return {blackout && allowed(DeviceAct::privacyMode), allowed(DeviceAct::endOfSession),
            allowed(DeviceAct::lockMac)};
}

// The session choices the device asked for, as this host applies them, with one log line; none for a
// second display.
std::optional<SessionChoices> SessionAdmission::choicesFor(const Hello& hello, const std::string& name,
                                                           const Granted& granted, const Shape& shape) {
    const auto& prefs = setup_.services.preferences;
    std::optional<SessionChoices> applied;
    if (!shape.second)
        applied = SessionChoicesRule::applied(hello.sessionChoices, prefs && prefs->blackout(),
                                              prefs && prefs->lockOnEnd(), granted.privacy,
                                              granted.endAllowed, granted.lockAllowed);
    // The tap is made for every session: the key at the machine ends any of them.
    const bool tapIn = setup_.blocker && setup_.blocker->install();
    // Input cannot be blocked without the tap. If install() failed, a request to block becomes
    // false here, so the session, the log and settleLocalInput() all work from what will really
    // happen.
    if (applied && applied->blockInput.value_or(false) && !tapIn) applied->blockInput = false;
    // Without a session manager nothing here can lock: the device is told the session ends without a lock
    // rather than promised one.
    const auto& lock = setup_.services.lock;
    if (applied && applied->onEnd == SessionEndAction::lock && lock && !lock->canLock())
        applied->onEnd = SessionEndAction::nothing;
    // The result is still empty here for a second display, since nothing was applied. The return
    // has to come before the lines below, which read `applied` without asking whether it is set.
    if (shape.second) return applied;
    // Darkening needs a virtual display made for the client. With matching switched off, this
    // machine's own display asked for, or no display manager, a granted black-out is turned off
    // again. Absent preferences count as matching.
    const bool matchClient = !prefs || prefs->matchClient();
    if (applied->blackout.value_or(false) && (!matchClient || shape.ownDisplay || !setup_.services.displays))
        applied->blackout = false;
    // The log line gives what is applied next to what was asked, so a request cut down by rights
    // or by a missing tap can be seen from one line.
    const auto summary = choiceSummary(hello.sessionChoices);
    log("session choices for " + name + ": screen " + (applied->blackout.value_or(false) ? "dark" : "lit") +
        ", this computer's keyboard and mouse " + (applied->blockInput.value_or(false) ? "blocked" : "free") +
        ", at the end " + std::string(toString(applied->onEnd.value_or(SessionEndAction::nothing))) +
        (summary.empty() ? " (the host's own settings; the device asked for nothing)"
                         : " (the device asked: " + summary + ")"));
    return applied;
}

// Whether the end of the session is this host's own setting rather than what the device asked for.
bool SessionAdmission::endIsHostsOwn(const Hello& hello, const Granted& granted) {
    // runEndAction() uses the answer to pick whose say is checked again at the end. A device that
    // asks for a lock without the right to lock gives true: what happens is then the host's
    // setting, not the device's wish. Log out is judged by the lock right as well; the other
    // actions by the right to choose the end.
    const auto& asked = hello.sessionChoices;
    if (!asked || !asked->onEnd) return true;
    const auto a = *asked->onEnd;
    return (a == SessionEndAction::lock || a == SessionEndAction::logOut) ? !granted.lockAllowed
                                                                          : !granted.endAllowed;
}

// The running session, if any, gives way to the device that came.
void SessionAdmission::takeOver(const std::string& name, const std::string& keyID, const std::string& ip) {
    if (!session_) return;
    // Named as the panel lists devices, by name and the start of the key: two devices may share a name.
    const auto named = [](const std::string& who, const std::string& key) {
        return who + " (key " + key.substr(0, 8) + ")";
    };
    log("takeover: " + named(name, keyID) + " replaces " + named(session_->peerName(), session_->peerID()));
    // Both are told in the goodbye, so the replaced device can tell its own return from another
    // device of the same name. Names are compared without regard to case, keys exactly.
    const bool sameDevice = session_->peerID() == keyID;
    const bool sameName =
        platform::Text::lowercased(session_->peerName()) == platform::Text::lowercased(name);
    // session_ is emptied at once and not left to the end hook. When the old session's end is
    // reported later, ended() sees that it is not the current one, so no end action runs and the
    // new client's status stays.
    session_->end(Bye::takenOverBy(name, ip, sameName, sameDevice), std::nullopt);
    session_.reset();
}

// This computer's own keyboard and mouse (and its screen) as the session asks: a second display or this
// computer's own display leaves them as they are, unless an earlier session's end is still pending.
void SessionAdmission::settleLocalInput(const Shape& shape, const std::optional<SessionChoices>& applied) {
    if (shape.second || shape.ownDisplay) {
        // While an earlier session's end is pending, its block and dark screen must hold until the
        // end-of-session rules lift them; freeing them here would open the machine before the lock
        // it is owed.
        if (!endOfSession_.pending()) {
            if (setup_.blocker) setup_.blocker->setBlocking(false);
            if (setup_.setBlackout) setup_.setBlackout(false);
        }
    } else if (setup_.blocker) {
        // Set both ways, so a block left by the session just replaced is freed when the new one
        // asks for none. The screen is not touched here for an ordinary session.
        setup_.blocker->setBlocking(applied && applied->blockInput.value_or(false));
    }
}

void SessionAdmission::announce(const std::string& name, const std::string& keyID, const std::string& ip,
                                const std::string& path, const Hello& hello, EncoderTier tier,
                                const Shape& shape) const {
    std::string accepted = "accepted " + name + " (key ID " + keyID + ") at " + ip;
    if (shape.second) accepted += " as a second display";
    if (shape.ownDisplay) accepted += ", this computer's own display as it is (asked by the device)";
    // A session from this very machine carries a fixed wire word as its path; the log says it as users read
    // it.
    accepted += fmt::format(", path {}, viewport {}x{} @{}x {} fps", HelloAck::shownPath(path),
                            hello.viewportWidth, hello.viewportHeight, hello.scale, hello.fps);
    // HEVC goes unmentioned, so an accepted line without a picture part means HEVC.
    if (tier != EncoderTier::hevc) accepted += ", picture " + std::string(toString(tier));
    log(accepted);
}

// The answer to the hello, with whether this host can act on the device's input at all.
void SessionAdmission::acknowledge(ControlChannel& channel, const HostSession& session,
                                   EncoderTier tier) const {
    const auto& prefs = setup_.services.preferences;
    const bool inputOff = prefs && prefs->switches().noInput;
    // Without the hook the display is taken to accept input. The device is admitted either way and
    // learns from inputAllowed that it can only watch; when both reasons hold, only --no-input is
    // logged.
    const bool displayTakesInput = !setup_.inputAllowed || setup_.inputAllowed();
    channel.send(ControlMessage(acknowledgement(session, tier, displayTakesInput && !inputOff)));
    if (inputOff)
        log("note: input is off (--no-input), so this client can watch but not control");
    else if (!displayTakesInput)
        log("note: this display takes no posted input (its X server has no XTEST extension), so this client "
            "can watch but not control");
}

// A new session whose end and figures are heard on this queue.
std::shared_ptr<HostSession> SessionAdmission::makeSession(SessionParameters parameters) {
    const std::weak_ptr<SessionAdmission> weakSelf = weak_from_this();
    // The session's hooks know it once it is made; neither is called before it starts.
    const auto made = std::make_shared<std::weak_ptr<HostSession>>();
    const auto queue = setup_.queue;
    // The hooks belong to the session they speak of, so they reach it through a weak pointer in a
    // shared box: a strong one would keep the session alive through its own hooks. The box is
    // filled once make() has returned.
    parameters.onEnded = [weakSelf, made, queue](const std::string& why) {
        queue->async([weakSelf, made, why] {
            auto self = weakSelf.lock();
            auto s = made->lock();
            if (self && s) self->ended(s, why);
        });
    };
    parameters.onStats = [weakSelf, made, queue](const std::string& stream, double fps, double mbps) {
        queue->async([weakSelf, made, stream, fps, mbps] {
            auto self = weakSelf.lock();
            auto s = made->lock();
            // Figures already queued when a session was replaced are dropped here, or they would
            // show the old stream under the new client's name.
            if (!self || !s || self->session_ != s) return;
            self->setStatus([&](HostStatus& st) {
                st.stream = stream;
                st.fps = fps;
                st.mbps = mbps;
            });
        });
    };
    auto session = HostSession::make(std::move(parameters), setup_.services);
    *made = session;
    return session;
}

// What an admitted device is told: what this host offers it, where its media goes, and its keys.
HelloAck SessionAdmission::acknowledgement(const HostSession& session, EncoderTier tier,
                                           bool inputAllowed) const {
    // Built from the session as made and not from the hello, so the path, token, keys and choices
    // the device hears are those in force.
    HelloAck ack;
    ack.version = 2;
    const auto codec = tier == EncoderTier::hevc ? VideoCodec::hevc : VideoCodec::h264;
    // The codec follows the tier, and every tier but HEVC means H.264. Full colour is announced by
    // what the session can send, so it can be offered although the session begins in another tier.
    ack.capabilities = videocodec::pictureCapabilities(codec, tier != EncoderTier::h264Software, true) |
                       (session.canSendFullColour() ? Capabilities::chroma444 : Capabilities{}) |
                       Capabilities::input | Capabilities::liveResize | Capabilities::localCursor |
                       Capabilities::audio | Capabilities::clipboard | Capabilities::richClipboard |
                       Capabilities::hostActions | Capabilities::fec | Capabilities::quality |
                       Capabilities::dockSwap | Capabilities::files | Capabilities::filesFromHost |
                       Capabilities::terminal | Capabilities::fileSearch | Capabilities::textTapped |
                       Capabilities::lockScreenText | Capabilities::passwordPromptText;
    // System actions are done by the window manager's own requests, never typed as another system's keys.
    if (setup_.services.actions) ack.capabilities = ack.capabilities | Capabilities::systemActions;
    // This and the features below depend on what the host was set up with; a device must not be
    // offered what no part here would answer.
    if (setup_.services.displays) ack.capabilities = ack.capabilities | Capabilities::secondDisplay;
    for (const auto& feature : setup_.services.environment->features())
        ack.capabilities = ack.capabilities | feature->capabilities();
    const auto offers = setup_.services.environment->offers();
    ack.hostName = setup_.hostName ? setup_.hostName() : std::string("Computer");
    // A hook may return an empty name, so the fallback is applied a second time and the device
    // always has something to show.
    if (ack.hostName.empty()) ack.hostName = "Computer";
    ack.sessionToken = session.token();
    ack.mediaPort = setup_.mediaPort ? setup_.mediaPort() : HostSession::mediaPort;
    ack.path = session.path();
    ack.inputAllowed = inputAllowed;
    ack.mediaKeyToHost = session.mediaKeyToHost();
    ack.mediaKeyToClient = session.mediaKeyToClient();
    if (const auto& perms = setup_.services.permissions)
        ack.permissions = perms->permissions(session.peerID());
    // Set only when true, so for an ordinary session the field is left out of the answer.
    if (session.secondDisplay()) ack.secondDisplay = true;
    auto more =
        MoreCapabilities::secureTextFocus | MoreCapabilities::sessionEndChoice | MoreCapabilities::ownDisplay;
    if (offers.blackout) more = more | MoreCapabilities::privacyMode;
    if (offers.gamepads) more = more | MoreCapabilities::gameController;
    if (offers.pointerHold) more = more | MoreCapabilities::pointerLock;
    ack.moreCapabilities = more;
    ack.sessionChoices = session.sessionChoices();
    return ack;
}

// With no session there is nobody to take the media and the connection is cancelled. The route is
// set before the session gets the connection and its first datagram, so those that follow already
// have a way in. It holds the session weakly: datagrams that come after the session is gone are
// dropped.
void SessionAdmission::offerMedia(std::shared_ptr<DatagramTransport> connection, Bytes first,
                                  std::function<void(MediaSink)> route) {
    if (!session_) return connection->cancel();
    std::weak_ptr<HostSession> weak = session_;
    route([weak](Bytes datagram, std::uint64_t arrival) {
        if (auto s = weak.lock()) s->receive(std::move(datagram), arrival);
    });
    session_->offerMedia(std::move(connection), std::move(first));
}

void SessionAdmission::permissionsChanged() {
    // A second display ends only when the device may no longer control this machine at all. A
    // verdict of locked does not end it here; the session is told of the change like any other.
    if (!session_ || !setup_.services.permissions) return;
    if (session_->secondDisplay() &&
        setup_.services.permissions->verdict(DeviceAct::secondDisplay, session_->peerID()) ==
            DeviceVerdict::notAllowed)
        return session_->stopFromHost(Bye::secondDisplayWithdrawn);
    session_->permissionsChanged();
}

// session_ stays set: ended() clears it when the session reports its end, so the end action and
// the status reset still follow. takeOver() is the one that skips them.
void SessionAdmission::end(const Bye& bye) {
    if (!session_) return;
    // The host is quitting: its pads go before it does, so no game is left with a pad held down.
    if (bye.reason == Bye::hostQuit) {
        session_->removeGamepadsNow();
        // The program ends right after (at once when its display went): the goodbye leaves first.
        return session_->endBeforeQuitting(bye);
    }
    session_->end(bye, std::nullopt);
}

void SessionAdmission::setDropPercent(double percent) {
    // Kept for sessions to come as well as passed to the running one: admit() copies it into the
    // parameters. The encoder preference below works the same way.
    dropPercent_ = percent;
    if (session_) session_->setDropPercent(percent);
}

void SessionAdmission::setEncoderPreference(std::optional<EncoderMode> mode) {
    encoderPreference_ = mode;
    if (session_) session_->setEncoderPreference(mode);
}

void SessionAdmission::disconnectClient() {
    if (session_) session_->stopFromHost(Bye::disconnectedAtMac);
}

void SessionAdmission::blackoutPreferenceChanged(bool on) {
    // A session that chose its own black-out keeps it; one showing this computer's own display as it is has
    // no virtual display to keep lit (the display manager darkens nothing without one).
    if (!session_ || session_->blackoutChosen()) return;
    // The second-display test is needed because a hello may ask for both, and admit() then ignores
    // the wish for the own display.
    if (!session_->secondDisplay() && session_->hello().ownDisplay.value_or(false)) return;
    if (setup_.setBlackout) setup_.setBlackout(on);
}

void SessionAdmission::speakerPreferenceChanged() {
    if (session_) session_->applySpeakerPreference();
}

// With no session the key still counts, since an earlier session's end may be waiting out its
// grace; the end-of-session rules decide what becomes of it.
void SessionAdmission::keyAtMac() {
    if (session_)
        session_->endAtTheMac();
    else
        runEndOfSession(EndOfSession::KeyAtMac{});
}

// MARK: the end of a session

void SessionAdmission::ended(const std::shared_ptr<HostSession>& session, const std::string& why) {
    // A second report of the same end stops here too, as session_ is empty by then.
    if (session_ != session) return; // replaced by a takeover: no end action, no status reset
    // Emptied before the end rules run, because settleTap() at the bottom does nothing while a
    // session is held.
    session_.reset();
    setStatus([](HostStatus& s) {
        s.client.reset();
        s.clientID.reset();
        s.secondDisplay = false;
        s.stream.clear();
        s.fps = 0;
        s.mbps = 0;
    });
    log(std::string(session->secondDisplay() ? "second display" : "session") + " with " +
        session->peerName() + " ended: " + why);
    if (setup_.deviceLeft) setup_.deviceLeft(session->peerName());
    auto action = session->endAction();
    const auto& lock = setup_.services.lock;
    // A machine already locked has nothing left to do at the end. This comes before asSecond is
    // worked out, so an own-display session whose lock falls away here is treated as a second
    // display below.
    if (!session->secondDisplay() && action == SessionEndAction::lock && lock && lock->locked())
        action = SessionEndAction::nothing;
    // An own-display session that owes nothing changed nothing here, so it ends like a second
    // display. If it owes a lock and the machine is unlocked, it counts as a full session and the
    // lock goes through the usual steps.
    const bool asSecond = session->secondDisplay() || (session->hello().ownDisplay.value_or(false) &&
                                                       action == SessionEndAction::nothing);
    // Leaving on purpose counts like the key at the machine, but only for a full session; one that
    // merely dropped gets the grace in which to come back.
    const bool byKey = session->endedByKeyAtMac() || (session->leftOnPurpose() && !asSecond);
    if (!asSecond) {
        // Written only for a full session, so a second display that comes and goes during the
        // grace does not take over the action owed to the earlier device.
        endBy_ = EndBy{session->peerID(), session->peerName(), session->endIsHostsOwn()};
        // The 30 s is plain text, while the timer runs on endGraceSeconds: change them together.
        if (action != SessionEndAction::nothing && !byKey)
            log("end of session: " + endWords(action) + " in 30 s unless a client connects");
    }
    runEndOfSession(EndOfSession::SessionEnded{action, byKey, asSecond});
    settleTap();
}

// The tap is not taken out at once, since a device often comes straight back. Each call starts the
// wait anew, and the conditions are asked again when it is over because a session may have begun
// meanwhile.
void SessionAdmission::settleTap() {
    if (!setup_.blocker || session_ || endOfSession_.pending()) return;
    std::weak_ptr<SessionAdmission> weak = weak_from_this();
    settle_.cancel();
    settle_ = setup_.queue->asyncAfter(platform::seconds(settleSeconds), [weak] {
        const auto self = weak.lock();
        if (!self || self->session_ || self->endOfSession_.pending()) return;
        self->setup_.blocker->uninstall();
    });
}

void SessionAdmission::runEndOfSession(const EndOfSession::Event& event) {
    // For a new session, Lift frees the keyboard and mouse but leaves the screen as it is, since
    // that session brings its own choice. Any other event lights the screen again.
    const bool newSession = std::holds_alternative<EndOfSession::NewSession>(event);
    for (const auto& effect : endOfSession_.handle(event)) {
        if (std::holds_alternative<EndOfSession::Lift>(effect)) {
            if (setup_.blocker) setup_.blocker->setBlocking(false);
            if (!newSession && setup_.setBlackout) setup_.setBlackout(false);
        } else if (std::holds_alternative<EndOfSession::CancelGrace>(effect)) {
            // Logged only when a grace was really running and a client is what stopped it; a
            // cancel for another reason is silent.
            if (endGrace_ && !endGrace_.isCancelled() && newSession)
                log("end of session: put off, a client connected");
            endGrace_.cancel();
            endGrace_ = {};
        } else if (std::holds_alternative<EndOfSession::StartGrace>(effect)) {
            // A grace already running is dropped first, so there is one timer at most and the wait
            // counts from the latest end.
            endGrace_.cancel();
            std::weak_ptr<SessionAdmission> weak = weak_from_this();
            endGrace_ = setup_.queue->asyncAfter(platform::seconds(endGraceSeconds), [weak] {
                if (auto self = weak.lock()) {
                    // The handle is cleared before the event is handled, so a CancelGrace that
                    // comes out of it finds no timer and logs nothing about one. settleTap() comes
                    // last, once the end may no longer be pending.
                    self->endGrace_ = {};
                    self->runEndOfSession(EndOfSession::GraceOver{});
                    self->settleTap();
                }
            });
        } else if (const auto* run = std::get_if<EndOfSession::Run>(&effect)) {
            runEndAction(run->action);
        }
    }
}

// Everything is asked again here, because rights, settings and the lock may have changed during
// the grace: a device whose right to lock was withdrawn meanwhile gets no lock.
void SessionAdmission::runEndAction(SessionEndAction action) {
    if (action == SessionEndAction::nothing) return;
    if (!endBy_) {
        log("end of session: " + endWords(action) + " not run: no session it is owed to");
        return;
    }
    const auto& lock = setup_.services.lock;
    // The watcher's last report or, when that says unlocked, the lock as read now, so a lock not
    // yet reported still counts.
    const bool locked = lock && (lock->locked() || lock->read());
    const auto& perms = setup_.services.permissions;
    const auto allowed = [&](DeviceAct act) {
        return !perms || perms->verdict(act, endBy_->id, locked) == DeviceVerdict::allowed;
    };
    // Display sleep is settled before the lock checks, so it also runs on a machine already
    // locked. Only the runAction hook can do it; without one nothing happens.
    if (action == SessionEndAction::sleepDisplay) {
        if (!allowed(DeviceAct::endOfSession)) {
            log("end of session: display sleep refused, " + endBy_->name +
                " may no longer choose what this computer does at the end");
            return;
        }
        if (setup_.runAction) setup_.runAction(action, endBy_->name);
        return;
    }
    // Whose wish it was decides the check. The host's own end follows the host's setting as it is
    // now and does not ask the device's rights; a device's wish, checked below, follows its right
    // to lock and not that setting.
    if (endBy_->hostsOwn && setup_.services.preferences && !setup_.services.preferences->lockOnEnd()) {
        log("end of session: not locking, \"Lock when the session ends\" was turned off");
        return;
    }
    if (!endBy_->hostsOwn && !allowed(DeviceAct::lockMac)) {
        log("end of session: lock refused, " + endBy_->name + " may no longer lock this computer");
        return;
    }
    if (locked) {
        log("end of session: this computer is already locked");
        return;
    }
    if (lock && !lock->canLock()) {
        log("end of session: not locking, no session manager here can lock this computer");
        return;
    }
    // Lock and log out both come this far, and both are carried out as a lock. The runAction hook
    // is used when set, the lock watcher otherwise.
    log("end of session: locking this computer (" + endBy_->name + "'s session)");
    if (setup_.runAction)
        setup_.runAction(SessionEndAction::lock, endBy_->name);
    else if (lock)
        lock->lockForDevice();
}

} // namespace quorvane::host
