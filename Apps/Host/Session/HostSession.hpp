#pragma once

// One device's streaming session on the host: its life (start, the tick, the single ordered end), the
// dispatch of its control messages, the sealed media path both ways (the send stage and the media loop in
// Host/Media) and the picture path (Host/Capture/CaptureEncoder.hpp). Beside it, small filters it owns, each
// on one queue:
//   InputGate           the control channel's queue: input, pads, lock and system actions, hot corners
//   HostStateReport     the session's queue: the lock, text focus and password prompt told to the device
//   SoundForwarder      the session's queue: this machine's sound to the device, and its speakers
//   CursorForwarder     the session's queue: the pointer's place and shape
//   ClipboardForwarder  the session's queue: the clipboard both ways
// and one handler of each session feature its environment has (Host/Server/SessionFeature.hpp), asked in turn
// for the kinds of control message the core does not take.
//
// Threads and the order of waiting: the session's own fields live on the session queue ("quorvane.session")
// but for the few marked otherwise; the send stage and the media loop run there too. dispatch() runs on the
// control channel's queue (the server's "quorvane.host"): it answers pings and hands input to the gate there,
// and sends the rest here in one hop. The server's queue hands work to the session queue with async only. The
// session queue waits on no queue but the window filler's, which waits on nothing; it posts to the picture
// path's, the sound start and the main queue (the one its services give). So waits run one way (server ->
// session), and no reverse synchronous hop can deadlock. The server's queue also waits for the input queue:
// when a session lets go of what its device holds, and for the virtual pads' removal when the host quits;
// that queue never waits on anything.

#include "Host/Capture/CaptureEncoder.hpp"
#include "Host/Capture/EncodedFrame.hpp"
#include "Host/Capture/EncoderTier.hpp"
#include "Host/Media/MediaFeedback.hpp"
#include "Host/Media/MediaSender.hpp"
#include "Host/Server/HostPreferences.hpp"
#include "Host/Server/HostServices.hpp"
#include "Host/Server/SessionPeer.hpp"
#include "Host/Session/SessionEnvironment.hpp"
#include "Platform/Dispatch.hpp"
#include "QuorvaneKit/Crypto/Sealing.hpp"
#include "QuorvaneKit/Desktop/DisplaySizing.hpp"
#include "QuorvaneKit/Desktop/ScreenCaptureGate.hpp"
#include "QuorvaneKit/Media/Feedback.hpp"
#include "QuorvaneKit/Media/FrameRateGovernor.hpp"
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

class WindowFiller;
class AudioCapture;
class ClipboardForwarder;
class CursorForwarder;
class CursorTracker;
class DesktopActions;
class DisplayManager;
class HostStateReport;
class InputGate;
class PasswordPromptWatcher;
class PointerHoldWatcher;
class PowerKeeper;
class SessionInjector;
class SoundForwarder;
class SpeakerSilencer;
class TextFocusWatcher;
class VirtualGamepads;

// What a session needs of the rest of the host: what is made for it (the environment, which must be there),
// and the host's shared parts, each of which may be absent.
struct SessionServices {
    std::shared_ptr<SessionEnvironment> environment;
    std::shared_ptr<DevicePermissionStore> permissions;
    std::shared_ptr<HostPreferences> preferences;
    std::shared_ptr<LockWatcher> lock;
    // Virtual displays and black-out; absent: the host's own display is shared.
    std::shared_ptr<DisplayManager> displays;
    // The program's main queue, where the displays are worked on; needed with `displays`.
    std::shared_ptr<platform::DispatchQueue> main;
    // Where the sound capture starts and stops (both wait for the sound server), off the session's queue
    // (the host's session background queue).
    std::shared_ptr<platform::DispatchQueue> soundStartQueue;
    std::function<void(const std::string&)> log;
    // This machine's speakers, power holds, system actions and password prompts; absent: left alone.
    std::shared_ptr<SpeakerSilencer> speakers;
    std::shared_ptr<PowerKeeper> power;
    std::shared_ptr<DesktopActions> actions;
    std::shared_ptr<PasswordPromptWatcher> prompt;
    // The host's window filler, told of each session's life and its display's changes; absent: nothing is
    // filled.
    std::shared_ptr<WindowFiller> windowFiller;
};

// What admission hands a new session.
struct SessionParameters {
    std::string peerID;
    std::string peerName;
    std::string peerIP;
    Hello hello;
    std::shared_ptr<ControlChannel> channel;
    // The queue the channel calls back on, where dispatch and the input gate run; absent: the session's own.
    std::shared_ptr<platform::DispatchQueue> controlQueue;
    std::string path;
    std::optional<EncoderMode> encoderPreference;
    double dropPercent = 0;
    bool secondDisplay = false;
    // The tier the stream starts with; the tier of 4:4:4 colour (HEVC, when this host has it and the device
    // decodes it) and the one of 4:2:0, between which a session switches as the device asks. Absent: `tier`.
    EncoderTier tier = EncoderTier::h264;
    std::optional<EncoderTier> fullColourTier;
    std::optional<EncoderTier> plainTier;
    std::optional<SessionChoices> sessionChoices;
    bool blackoutChosen = false;
    bool endIsHostsOwn = false;
    // Told on the session queue: the session ended, and the stream's figures once a second.
    std::function<void(const std::string& why)> onEnded;
    std::function<void(const std::string& stream, double fps, double mbps)> onStats;
};

class HostSession : public std::enable_shared_from_this<HostSession> {
public:
    static constexpr std::uint64_t tickMicros = 100'000;
    static constexpr std::uint64_t silenceMicros = 8'000'000;
    static constexpr std::uint16_t mediaPort = 47800;
    static constexpr int captureTries = 8;

    static std::shared_ptr<HostSession> make(SessionParameters parameters, SessionServices services);
    ~HostSession();
    HostSession(const HostSession&) = delete;
    HostSession& operator=(const HostSession&) = delete;

    void start();
    // Ends the session once; callable from any thread.
    void end(std::optional<Bye> bye, std::optional<std::string> why);
    // The program is about to end: the bye goes out at once, from the caller's thread (the session's queue
    // may be waiting for the program's main thread, which is ending), and the end follows as `end` does.
    void endBeforeQuitting(const Bye& bye);
    void stopFromHost(const std::string& detail);
    void endAtTheMac();
    void setDropPercent(double percent);
    // The device's permissions changed: pads let go when they may no longer play, and the speakers follow
    // the sound permission.
    void permissionsChanged();
    // Removes every virtual pad and returns once they are gone (the host is quitting); never from the pads'
    // own queue.
    void removeGamepadsNow();
    // The speaker setting changed: this computer's speakers are silenced or given back as it now says.
    void applySpeakerPreference();

    // The server's media listener: a connection from the peer's address and its first datagram. Later
    // datagrams come to `receive`, with their arrival times.
    void offerMedia(std::shared_ptr<DatagramTransport> connection, Bytes first);
    void receive(Bytes sealed, std::uint64_t arrival);

    // A control message from the client; called on the channel's queue.
    void dispatch(const ControlMessage& message);

    // The seam the sound forwarder sends through: a datagram beside the pictures takes the session's token
    // and the next number of the pictures' sequence, and goes out sealed at once, never paced nor kept for a
    // resend. False, taking no number, while there is no media path to send on. On the session queue.
    bool sendBeside(MediaHeader header, ByteView payload);

    // On the session queue: one encoded picture to the send stage.
    void send(const EncodedFrame& frame);

    SessionEndAction endAction() const;
    bool holdsBlackoutAtEnd(const std::optional<Bye>& bye) const;
    // How it ended: read once it has.
    bool leftOnPurpose() const { return leftOnPurpose_; }
    bool endedByKeyAtMac() const { return endedByKeyAtMac_; }

    // Fixed at creation.
    const std::string& peerID() const { return p_.peerID; }
    const std::string& peerName() const { return p_.peerName; }
    const std::string& peerIP() const { return p_.peerIP; }
    const std::string& path() const { return p_.path; }
    const Hello& hello() const { return p_.hello; }
    bool secondDisplay() const { return p_.secondDisplay; }
    bool endIsHostsOwn() const { return p_.endIsHostsOwn; }
    bool blackoutChosen() const { return p_.blackoutChosen; }
    const std::optional<SessionChoices>& sessionChoices() const { return p_.sessionChoices; }
    std::uint64_t token() const { return token_; }
    const Bytes& mediaKeyToHost() const { return keyToHost_; }
    const Bytes& mediaKeyToClient() const { return keyToClient_; }
    const std::shared_ptr<platform::DispatchQueue>& queue() const { return q_; }

    // The filters that tests read, one accessor each (the gate on the control queue, the others on the
    // session queue); the host-state report is read through what the device is told.
    const std::shared_ptr<InputGate>& inputGate() const { return gate_; }
    const std::shared_ptr<SoundForwarder>& sound() const { return sound_; }
    const std::shared_ptr<CursorForwarder>& cursor() const { return cursor_; }
    const std::shared_ptr<ClipboardForwarder>& clipboard() const { return clipboard_; }

    // Read on the session queue (tests).
    bool ended() const { return ended_; }
    // The send stage and the media loop.
    const MediaSender& sender() const { return *sender_; }
    const MediaFeedback& mediaLoop() const { return *feedback_; }
    const RateController& rate() const { return feedback_->rate(); }
    const std::shared_ptr<CaptureEncoder>& capture() const { return capture_; }
    const std::optional<StreamInfo>& streamInfo() const { return streamInfo_; }
    const std::optional<DisplayPlan>& plan() const { return plan_; }
    bool hasMedia() const { return sender_->hasMedia(); }
    int requestedFPS() const { return requestedFPS_; }
    // The frame rate the stream should run at: the client's, or lower while sharp pictures are preferred and
    // the bitrate is short for them.
    int effectiveFPS() const;
    bool favourSharp() const { return favourSharp_; }
    const SharpnessGovernor& sharpness() const { return sharpness_; }
    bool clientPaused() const { return clientPaused_; }
    bool cursorInVideo() const { return cursorInVideo_; }
    bool want444() const { return want444_; }
    // Whether this session can stream 4:4:4 colour, and the tier the stream uses now.
    bool canSendFullColour() const;
    EncoderTier streamTier() const;
    const std::optional<Viewport>& queuedViewport() const { return queuedViewport_; }
    const std::optional<Viewport>& lastViewport() const { return lastViewport_; }
    bool reconfiguring() const { return reconfiguring_; }
    double dropPercent() const { return dropPercent_.load(); }
    std::optional<EncoderMode> encoderPreference() const;
    void setEncoderPreference(std::optional<EncoderMode> mode);
    const std::string& startNote() const { return feedback_->startNote(); }

    // Benchmarks and tests: parity at a fixed share for a client that takes it, whatever the rate control
    // says; nothing goes back to the rate control's share. On the session queue.
    void overrideParity(std::optional<int> percent);

    // Encoder mode for a picture size and rate.
    EncoderMode encoderMode(int width, int height, int fps) const;

private:
    HostSession(SessionParameters parameters, SessionServices services);
    void makeFilters();

    std::uint64_t now() const;
    void log(const std::string& line) const;
    DeviceVerdict verdict(DeviceAct act) const;
    bool inputPossible() const;
    bool screenCleared() const;

    // Tick and rate.
    void tick();
    void perSecond(std::uint64_t now);
    void keepSharp();
    void screenAnswered(std::optional<std::string> failure);

    // Media in.
    void adopt(std::shared_ptr<DatagramTransport> connection, const Bytes& first);
    void handle(const Bytes& sealed);

    // Dispatch, options and viewports.
    void onQueue(std::function<void(HostSession&)> work);
    // The kinds the core takes; false for any other.
    bool dispatchCore(const ControlMessage& message);
    // A kind nobody took: said once per kind, and for a bounded number of kinds (a peer may send anything).
    void unclaimed(const ControlMessage& message);
    // The device said goodbye.
    void left(const Bye& bye);
    void options(const ClientOptions& options);
    void viewportChanged(const Viewport& viewport);
    // The queued viewport, else the last one, applied again (the frame rate or colour to ask changed).
    void reapplyViewport();
    void colourChanged(bool full444, bool retiered, EncoderMode mode);
    void reconfigureDone(const Viewport& viewport, std::optional<DisplayPlan> plan, int width, int height,
                         int fps, std::optional<std::string> error);

    // Capture start: the hello's stream choices, then the stream on the host's own display or on one made
    // for the session.
    void startCapture();
    void takeStreamChoices();
    // Black-out as this session chose it, else as the settings have it.
    bool blackoutWanted() const;
    // The host's own display (asked by the device, or no display matching its screen is made).
    void streamOwnDisplay(bool ownAsked, bool blackout);
    // A virtual display sized by `plan`: the session's, or the device's second display.
    void streamMadeDisplay(const DisplayPlan& plan, bool blackout);
    // Starts the capture's stream; a refusal is tried again a second later, up to `captureTries` in all,
    // and then ends the session.
    void startStream(std::shared_ptr<CaptureEncoder> capture, int attempt);
    // The stream on `displayID`: its capture made and joined to the session, and the device told of it.
    void beginStream(std::uint32_t displayID, std::optional<DisplayPlan> plan);
    void giveBackLateDisplay(const std::optional<DisplayPlan>& plan);
    CaptureEncoder::Settings captureSettings(std::uint32_t displayID, int width, int height,
                                             EncoderMode mode) const;
    void takeCapture(const std::shared_ptr<CaptureEncoder>& capture);
    // The stream's facts to the device, and its line in the log.
    void announceStream(const std::optional<DisplayPlan>& plan, int width, int height, EncoderMode mode);
    void displayFailed(const std::string& error, bool blackoutPromised);
    // The main display's identifier; 1 when there is none.
    std::uint32_t mainDisplayID() const;
    std::pair<int, int> sharedDisplaySize() const;
    // The filters' part of a stream's start, on `displayID` (a virtual display when `onVirtualDisplay`).
    void streamBegan(std::uint32_t displayID, bool onVirtualDisplay);
    // The virtual display the stream shows, or none for the host's own.
    std::optional<std::uint32_t> virtualDisplayShown() const;

    // The end.
    struct Ending {
        std::optional<Bye> bye;
        std::optional<std::string> why;
        // None: the display and the end action are not held for the device to come back.
        enum class Grace { asSet, none } grace = Grace::asSet;
        // The key at this machine: the person there ended it.
        bool keyAtMac = false;
    };
    void endLater(Ending ending);
    void finish(std::optional<Bye> bye, std::optional<std::string> why);

    SessionParameters p_;
    SessionServices s_;
    const std::shared_ptr<platform::DispatchQueue> q_;
    const std::shared_ptr<const SessionPeer> peer_;
    std::shared_ptr<InputGate> gate_;
    std::shared_ptr<HostStateReport> report_;
    std::shared_ptr<SoundForwarder> sound_;
    std::shared_ptr<CursorForwarder> cursor_;
    std::shared_ptr<ClipboardForwarder> clipboard_;
    // The features' handlers, fixed once made: asked on the control channel's queue, told on the session's.
    std::vector<std::shared_ptr<SessionFeatureHandler>> features_;
    // The kinds nobody took that were said (on the control channel's queue).
    std::vector<std::uint16_t> unclaimedSaid_;
    // What the device is shown, told to the features.
    void updateWindowFill(bool displayMoved);
    std::uint64_t token_ = 0;
    Bytes keyToHost_;
    Bytes keyToClient_;
    std::shared_ptr<CaptureEncoder> capture_;
    // This program's own windows are left out of the picture for this device (on the session's queue).
    bool ownWindowsHidden_ = false;
    // Written on the control queue (any message) and the session queue (media), read by the tick.
    std::atomic<std::uint64_t> lastHeardMicros_{0};
    bool ended_ = false;
    // The bye went out (from any thread); it goes once.
    std::atomic<bool> byeSent_{false};
    // Read from other queues.
    mutable std::mutex endedLock_;
    bool endedForDock_ = false;
    ScreenCaptureGate screenGate_;

    // Frames out and media in: the send stage and the media loop.
    std::shared_ptr<MediaSender> sender_;
    std::unique_ptr<MediaFeedback> feedback_;
    // Written by the server's queue, read on the session queue.
    std::atomic<double> dropPercent_{0};
    std::atomic<int> encoderPreference_{-1};
    platform::TimerHandle timer_;
    std::int64_t ticks_ = 0;
    bool clientLTR_ = false;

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
    double graceOnEnd_ = 0;
    bool debugEverySecond_ = false;
    bool cursorInVideo_ = true;
    bool clientPaused_ = false;
    bool endedByKeyAtMac_ = false;
    bool leftOnPurpose_ = false;
    bool favourSharp_ = false;
    SharpnessGovernor sharpness_;
    std::optional<Bye> endingBye_;
    bool blackoutOn_ = false;
};

} // namespace quorvane::host
