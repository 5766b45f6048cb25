#pragma once

// One device's streaming session on the host: its control channel, the sealed media path both ways, the
// capture encoder, rate control and the single ordered end.
//
// Threads and the order of waiting: every field lives on the session queue ("quorvane.session"). The
// server's queue hands work to it with async only. The session queue never waits on another queue; it only
// posts to the capture encoder's and the main queue. So waits run one way (server -> session), and no
// reverse synchronous hop can deadlock. When the host quits, the server's queue also waits for the virtual
// pads' queue to remove them; that queue never waits on anything.

#include "Host/Capture/CaptureEncoder.hpp"
#include "Host/Capture/CursorTracker.hpp"
#include "Host/Capture/EncodedFrame.hpp"
#include "Host/Capture/EncoderTier.hpp"
#include "Host/Input/DesktopActions.hpp"
#include "Host/Input/PasswordPromptWatcher.hpp"
#include "Host/Input/PointerHoldWatcher.hpp"
#include "Host/Input/PowerKeeper.hpp"
#include "Host/Input/SpeakerSilencer.hpp"
#include "Host/Input/TextFocusWatcher.hpp"
#include "Host/Input/VirtualGamepads.hpp"
#include "Host/Server/HostPreferences.hpp"
#include "Host/Server/HostServices.hpp"
#include "Host/Session/SessionInput.hpp"
#include "Host/Sound/AudioCapture.hpp"
#include "Platform/Dispatch.hpp"
#include "QuorvaneKit/Clipboard/ClipboardEcho.hpp"
#include "QuorvaneKit/Clipboard/MacClipboard.hpp"
#include "QuorvaneKit/Crypto/Sealing.hpp"
#include "QuorvaneKit/Desktop/DisplaySizing.hpp"
#include "QuorvaneKit/Media/Feedback.hpp"
#include "QuorvaneKit/Media/MediaHeader.hpp"
#include "QuorvaneKit/Media/RateController.hpp"
#include "QuorvaneKit/Net/Transport.hpp"
#include "QuorvaneKit/Protocol/ControlMessage.hpp"
#include "QuorvaneKit/Protocol/SessionChoices.hpp"
#include "QuorvaneKit/Session/ControlChannel.hpp"

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace quorvane::host {

class DisplayManager;

// What a session needs of the rest of the host. Everything but the capture maker may be absent.
struct SessionServices {
    std::shared_ptr<DevicePermissionStore> permissions;
    std::shared_ptr<HostPreferences> preferences;
    std::shared_ptr<LockWatcher> lock;
    // Makes the capture encoder of a stream; nothing when it cannot.
    std::function<std::shared_ptr<CaptureEncoder>(const CaptureEncoder::Settings&)> makeCapture;
    // Virtual displays and black-out; absent: the host's own display is shared.
    std::shared_ptr<DisplayManager> displays;
    // The main display's identifier and its pixel size.
    std::function<std::pair<std::uint32_t, std::pair<int, int>>()> mainDisplay;
    std::function<std::shared_ptr<SessionInjector>()> makeInjector;
    // The host's sound, the pointer's place and shape, and the clipboard; absent: not forwarded.
    std::function<std::shared_ptr<AudioCapture>()> makeAudio;
    std::function<std::shared_ptr<CursorTracker>()> makeCursorTracker;
    std::function<std::shared_ptr<MacClipboard>(bool readsRich)> makeClipboard;
    // A display's area in the screen's coordinates; nothing when it is gone.
    std::function<std::optional<platform::ScreenRect>(std::uint32_t)> displayBounds;
    // Where the session's own queue comes from ("quorvane.session" in the host, a drained queue in tests).
    std::function<std::shared_ptr<platform::DispatchQueue>()> makeQueue;
    // Where the sound capture starts and stops (both wait for the sound server), off the session's queue
    // ("quorvane.audio.start" in the host).
    std::shared_ptr<platform::DispatchQueue> soundStartQueue;
    // The screen-recording answer: nothing when allowed, else what failed.
    std::function<std::optional<std::string>()> screenPermission;
    std::function<void(const std::string&)> log;
    // This machine's speakers, power holds, system actions and password prompts; absent: left alone.
    std::shared_ptr<SpeakerSilencer> speakers;
    std::shared_ptr<PowerKeeper> power;
    std::shared_ptr<DesktopActions> actions;
    std::shared_ptr<PasswordPromptWatcher> prompt;
    // The device's virtual game pads, labelled with its name, rumble going to `onRumble`; absent: pad input
    // is ignored and no rumble is sent.
    std::function<std::shared_ptr<VirtualGamepads>(const std::string& label,
                                                   std::function<void(const Rumble&)> onRumble)>
        makeGamepads;
    // Watches whether the app in front hides and holds the pointer; absent: the display cannot tell.
    std::function<std::shared_ptr<PointerHoldWatcher>()> makePointerHold;
    // Makes the session's text-focus watcher; absent or null: text focus is not watched.
    std::function<std::shared_ptr<TextFocusWatcher>()> makeTextFocus;
};

// What admission hands a new session.
struct SessionParameters {
    std::string peerID;
    std::string peerName;
    std::string peerIP;
    Hello hello;
    std::shared_ptr<ControlChannel> channel;
    std::string path;
    std::optional<EncoderMode> encoderPreference;
    double dropPercent = 0;
    bool secondDisplay = false;
    EncoderTier tier = EncoderTier::h264;
    std::optional<SessionChoices> sessionChoices;
    bool blackoutChosen = false;
    bool endIsHostsOwn = false;
};

class HostSession : public std::enable_shared_from_this<HostSession> {
public:
    static constexpr std::uint64_t tickMicros = 100'000;
    static constexpr std::uint64_t silenceMicros = 8'000'000;
    static constexpr std::uint64_t keepAliveMicros = 90'000;
    static constexpr double bucketDatagrams = 24;
    static constexpr std::int64_t pacingFloor = 25'000'000;
    static constexpr std::uint64_t pumpMicros = 1'000;
    static constexpr std::uint64_t repeatRecoveryMicros = 120'000;
    static constexpr std::size_t mostLtrTokens = 600;
    static constexpr std::uint16_t mediaPort = 47800;

    static std::shared_ptr<HostSession> make(SessionParameters parameters, SessionServices services);
    ~HostSession();
    HostSession(const HostSession&) = delete;
    HostSession& operator=(const HostSession&) = delete;

    // Set by the owner before start(); each is called from the session queue.
    std::function<void(const std::string& why)> onEnded;
    std::function<void(const std::string& stream, double fps, double mbps)> onStats;

    void start();
    // Ends the session once; callable from any thread.
    void end(std::optional<Bye> bye, std::optional<std::string> why);
    void stopFromHost(const std::string& detail);
    void endAtTheMac();
    void setDropPercent(double percent);
    // Silences or gives back this machine's speakers as the setting and the device's permissions say.
    void applySpeakerPreference();
    // Removes every virtual pad and returns once they are gone (the host is quitting); never from the pads'
    // own queue.
    void removeGamepadsNow();

    // The server's media listener: a connection from the peer's address and its first datagram. Later
    // datagrams come to `receive`, with their arrival times.
    void offerMedia(std::shared_ptr<DatagramTransport> connection, Bytes first);
    void receive(Bytes sealed, std::uint64_t arrival);

    // A control message from the client; called on the channel's queue.
    void dispatch(const ControlMessage& message);

    // On the session queue: one encoded picture to the outbox, and one pacing pass.
    void send(const EncodedFrame& frame);
    void pump();

    SessionEndAction endAction() const;
    bool holdsBlackoutAtEnd(const std::optional<Bye>& bye) const;

    // Fixed at creation.
    const std::string& peerID() const { return p_.peerID; }
    const std::string& peerName() const { return p_.peerName; }
    const std::string& peerIP() const { return p_.peerIP; }
    const std::string& path() const { return p_.path; }
    const Hello& hello() const { return p_.hello; }
    bool secondDisplay() const { return p_.secondDisplay; }
    bool endIsHostsOwn() const { return p_.endIsHostsOwn; }
    const std::optional<SessionChoices>& sessionChoices() const { return p_.sessionChoices; }
    std::uint64_t token() const { return token_; }
    const Bytes& mediaKeyToHost() const { return keyToHost_; }
    const Bytes& mediaKeyToClient() const { return keyToClient_; }
    const std::shared_ptr<platform::DispatchQueue>& queue() const { return q_; }

    // Read on the session queue (tests).
    bool ended() const { return ended_; }
    const RateController& rate() const { return rate_; }
    std::size_t outboxSize() const { return outbox_.size(); }
    bool outboxHoldsRecovery() const { return outboxHoldsRecovery_; }
    std::uint32_t datagramSeq() const { return datagramSeq_; }
    std::uint32_t nextFrameID() const { return nextFrameID_; }
    int resent() const { return resent_; }
    int recoveries() const { return recoveries_; }
    std::optional<std::uint32_t> handledRecoverySeq() const { return handledRecoverySeq_; }
    const std::shared_ptr<CaptureEncoder>& capture() const { return capture_; }
    const std::optional<StreamInfo>& streamInfo() const { return streamInfo_; }
    const std::optional<DisplayPlan>& plan() const { return plan_; }
    bool hasMedia() const { return media_ != nullptr; }
    std::size_t ltrTokenCount() const { return ltrTokens_.size(); }
    int refusedNotAllowed() const { return refusedNotAllowed_; }
    int refusedWhileLocked() const { return refusedWhileLocked_; }
    int requestedFPS() const { return requestedFPS_; }
    bool clientPaused() const { return clientPaused_; }
    bool audioWanted() const { return audioWanted_; }
    bool cursorInVideo() const { return cursorInVideo_; }
    bool want444() const { return want444_; }
    const std::optional<Viewport>& queuedViewport() const { return queuedViewport_; }
    const std::optional<Viewport>& lastViewport() const { return lastViewport_; }
    bool reconfiguring() const { return reconfiguring_; }
    double graceOnEnd() const { return graceOnEnd_; }
    bool leftOnPurpose() const { return leftOnPurpose_; }
    bool endedByKeyAtMac() const { return endedByKeyAtMac_; }
    const std::optional<Bye>& endingBye() const { return endingBye_; }
    double dropPercent() const { return dropPercent_.load(); }
    std::optional<EncoderMode> encoderPreference() const;
    void setEncoderPreference(std::optional<EncoderMode> mode);
    const std::string& startNote() const { return startNote_; }
    // Loss this second as the tick last worked it out.
    std::int64_t lastSecondLost() const { return lastSecondLost_; }
    std::int64_t lastSecondExpected() const { return lastSecondExpected_; }

    std::uint32_t audioSeq() const { return audioSeq_; }
    std::int64_t audioPackets() const { return audioPackets_; }
    bool hasAudio() const { return audio_ != nullptr; }
    const std::shared_ptr<VirtualGamepads>& gamepads() const { return gamepads_; }
    const std::shared_ptr<PointerHoldWatcher>& pointerHold() const { return pointerHold_; }
    bool silencing() const { return silencing_; }
    bool tracksCursor() const { return cursorTracker_ != nullptr; }
    bool sharesClipboard() const { return clipboard_ != nullptr; }
    const ClipboardEcho& clipboardEcho() const { return clipboardEcho_; }

    // On the session queue: one sound packet to the client, and one clipboard content of this machine.
    void sendAudio(const AudioPacket& packet, std::uint64_t capturedAt);
    void clipboardChanged(const ClipboardContent& content, bool asked, int askedAt);

    // Benchmarks and tests: parity at a fixed share for a client that takes it, whatever the rate control
    // says; nothing goes back to the rate control's share. On the session queue.
    void overrideParity(std::optional<int> percent);

    // Encoder mode for a picture size and rate.
    EncoderMode encoderMode(int width, int height, int fps) const;

    // The serial distance from `earlier` to `later` of two wrapping datagram counters: how far the counter
    // moved forward, 0 when it went back.
    static std::int64_t forwardDistance(std::uint32_t earlier, std::uint32_t later);

private:
    HostSession(SessionParameters parameters, SessionServices services);

    std::uint64_t now() const;
    void log(const std::string& line) const;
    DeviceVerdict verdict(DeviceAct act) const;
    bool inputPossible() const;

    // Tick and rate.
    void tick();
    void perSecond(std::uint64_t now);
    void logAudioStats(double seconds);
    void screenAnswered(std::optional<std::string> failure);

    // Media in.
    void adopt(std::shared_ptr<DatagramTransport> connection, const Bytes& first);
    void handle(const Bytes& sealed);
    void feedback(const Feedback& report);
    void nack(const Nack& report);

    // Frames out.
    void transmit(const Bytes& sealed);
    void sendIdle();

    // Dispatch, options and viewports.
    void onQueue(std::function<void(HostSession&)> work);
    void input(const InputEvent& event);
    void gamepadInput(const InputEvent& event);
    bool gamepadAllowed();
    void startPointerHold();
    void speakersNow();
    void hotCorner(HotCorners::Corner corner, std::uint64_t held);
    void sendHostState(bool tapped = false);
    void startTextFocus();
    void options(const ClientOptions& options);
    void clipboardIn(const ClipboardContent& content);
    void viewportChanged(const Viewport& viewport);
    void reconfigureDone(const Viewport& viewport, std::optional<DisplayPlan> plan, int width, int height,
                         std::optional<std::string> error);

    // Capture start.
    void startCapture();
    void beginStream(std::uint32_t displayID, std::optional<DisplayPlan> plan);
    void displayFailed(const std::string& error, bool blackoutPromised);
    std::pair<int, int> sharedDisplaySize() const;

    // Sound, cursor and clipboard forwarding.
    void startAudio();
    void startCursorTracking();
    void stopCursorTracking();
    void startClipboard();
    void stopForwarding();

    // The end.
    void finish(std::optional<Bye> bye, std::optional<std::string> why);

    SessionParameters p_;
    SessionServices s_;
    const std::shared_ptr<platform::DispatchQueue> q_;
    std::uint64_t token_ = 0;
    Bytes keyToHost_;
    Bytes keyToClient_;
    std::optional<PacketSealer> sealer_;
    std::optional<PacketOpener> opener_;
    std::shared_ptr<DatagramTransport> media_;
    std::shared_ptr<CaptureEncoder> capture_;
    std::shared_ptr<SessionInjector> injector_;
    std::shared_ptr<VirtualGamepads> gamepads_;
    std::shared_ptr<PointerHoldWatcher> pointerHold_;
    std::uint64_t lastHeardMicros_ = 0;
    int refusedWhileLocked_ = 0;
    int refusedNotAllowed_ = 0;
    std::uint64_t lastActionMicros_ = 0;
    bool ended_ = false;
    // Read from other queues.
    mutable std::mutex endedLock_;
    bool endedForDock_ = false;
    enum class Gate { checking, cleared, refused } screenGate_ = Gate::checking;

    // Frames out.
    std::uint32_t datagramSeq_ = 0;
    std::uint32_t nextFrameID_ = 0;
    std::map<std::uint32_t, std::int64_t> ltrTokens_;
    std::deque<Bytes> outbox_;
    bool outboxHoldsRecovery_ = false;
    double sendAllowance_ = 0;
    std::uint64_t lastPumpMicros_ = 0;
    struct Retained {
        std::uint32_t frameID = 0;
        std::vector<Bytes> datagrams;
    };
    std::optional<Retained> retained_;
    int resent_ = 0;
    bool pumping_ = false;
    LossSimulator loss_;
    // Written by the server's queue, read on the session queue.
    std::atomic<double> dropPercent_{0};
    std::atomic<int> encoderPreference_{-1};
    std::uint64_t lastSentMicros_ = 0;
    platform::TimerHandle timer_;
    std::int64_t ticks_ = 0;

    // Media in.
    std::optional<std::uint32_t> handledRecoverySeq_;
    std::uint64_t lastRecoveryMicros_ = 0;
    int recoveries_ = 0;
    RateController rate_;
    std::uint32_t highestAtLastCheck_ = 0;
    std::uint32_t receivedAtLastCheck_ = 0;
    bool checkedOnce_ = false;
    std::int64_t lostAtLastCheck_ = 0;
    std::int64_t lastSecondLost_ = 0;
    std::int64_t lastSecondExpected_ = 0;
    Feedback lastFeedback_;
    std::uint64_t lastFeedbackMicros_ = 0;
    bool clientFEC_ = false;
    std::optional<int> parityOverride_;
    bool clientLTR_ = false;
    int parityDatagramsThisSecond_ = 0;
    std::uint64_t parityMicrosThisSecond_ = 0;
    std::int64_t sentBytesThisSecond_ = 0;
    int framesThisSecond_ = 0;
    std::int64_t bytesThisSecond_ = 0;

    // The stream.
    std::optional<StreamInfo> streamInfo_;
    std::optional<DisplayPlan> plan_;
    std::optional<std::uint32_t> shownDisplay_;
    int fps_ = 60;
    int requestedFPS_ = 60;
    bool want444_ = false;
    bool starting_ = false;
    bool reconfiguring_ = false;
    std::optional<Viewport> queuedViewport_;
    std::optional<Viewport> lastViewport_;
    int framesDuringResize_ = 0;
    double graceOnEnd_ = 0;
    bool debugEverySecond_ = false;
    bool cursorInVideo_ = true;
    bool audioWanted_ = false;
    bool clientPaused_ = false;
    bool endedByKeyAtMac_ = false;
    bool leftOnPurpose_ = false;
    bool favourSharp_ = false;
    std::string startNote_ = "nothing known about this connection yet";
    std::optional<Bye> endingBye_;
    bool blackoutOn_ = false;
    bool silencing_ = false;
    // Text focus, as the watcher last reported it, and the lock as last sent.
    std::shared_ptr<TextFocusWatcher> textFocus_;
    bool textFocused_ = false;
    std::optional<ScreenPoint> textSpot_;
    bool textSecure_ = false;
    bool reportedLocked_ = false;
    std::optional<std::uint64_t> unlockedAt_;

    // Forwarding.
    std::shared_ptr<AudioCapture> audio_;
    std::uint32_t audioSeq_ = 0;
    std::int64_t audioPackets_ = 0;
    std::int64_t audioBytes_ = 0;
    // The sent totals at the last sound statistics line.
    std::int64_t audioPacketsLogged_ = 0;
    std::int64_t audioBytesLogged_ = 0;
    std::shared_ptr<CursorTracker> cursorTracker_;
    std::shared_ptr<MacClipboard> clipboard_;
    ClipboardEcho clipboardEcho_;
};

} // namespace quorvane::host
