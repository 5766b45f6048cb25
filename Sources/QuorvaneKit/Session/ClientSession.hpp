#pragma once

#include "Platform/Bytes.hpp"
#include "Platform/Dispatch.hpp"
#include "QuorvaneKit/Base/FileLog.hpp"
#include "QuorvaneKit/Base/SessionClock.hpp"
#include "QuorvaneKit/Crypto/KeyStore.hpp"
#include "QuorvaneKit/Net/Transport.hpp"
#include "QuorvaneKit/Protocol/Capabilities.hpp"
#include "QuorvaneKit/Protocol/SessionChoices.hpp"
#include "QuorvaneKit/Session/DialRoute.hpp"
#include "QuorvaneKit/Session/SessionReplies.hpp"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorvane {

// What the session's interface names; callers include the headers of those they use.
struct ClientStats;
class ControlMessage;
struct CursorPosition;
struct CursorShape;
class DecodedPicture;
class PictureDecoder;
class PictureSink;
class SoundSink;
struct StreamInfo;

// One live session from this device to one host: dials the host's routes, says hello on the secured control
// channel, opens the sealed media datagrams, rebuilds and decodes the pictures, plays the sound, hands the
// host's messages to its owner and sends the owner's requests. Nothing in it reaches a platform service
// directly: transports, decoder, picture sink, sound player and time are injected.
//
// Threads: all session state lives on the engine's own serial queue; every owner callback runs on the
// callback queue, in the order the engine dispatched it. The public state below is written on the callback
// queue (just before the callback that announces it) and may be read from any thread. Every operation may be
// called from any thread. Handlers given to other parts hold the engine weakly. A session is not restarted:
// a reconnect is a new engine. The engine lives behind this face, in the session's sources, and outlives it
// only while reports it dispatched are still on their way.
class ClientSession : public std::enable_shared_from_this<ClientSession> {
public:
    struct Phase {
        enum class Case { connecting, connected, ended };
        Case kind = Case::connecting;
        // For `ended`: a full sentence for the user, or the control channel's close reason.
        std::string reason;

        static Phase connected() { return {Case::connected, {}}; }
        static Phase ended(std::string reason) { return {Case::ended, std::move(reason)}; }
        bool operator==(const Phase&) const = default;
    };

    // Why a session ended; `user` wins once stop() was called.
    enum class EndKind { user, refused, hostEnded, lost };

    using MakeSound = std::function<std::shared_ptr<SoundSink>()>;
    using AfterShown = std::function<void(const std::shared_ptr<DecodedPicture>&, std::uint64_t token)>;
    using Size = std::pair<std::int64_t, std::int64_t>;
    using Point = std::pair<double, double>;
    using CursorShapes = std::map<std::uint32_t, CursorShape>;

    // The second capability set a viewer with game controllers and pointer lock announces.
    static constexpr MoreCapabilities moreCapabilities =
        MoreCapabilities::gameController | MoreCapabilities::pointerLock;

    // What the engine is made of; none of it changes afterwards.
    struct Setup {
        std::string hostName;
        std::shared_ptr<const ChannelConnector> connector;
        std::shared_ptr<const DatagramConnector> datagrams;
        std::shared_ptr<PictureDecoder> decoder;
        std::shared_ptr<PictureSink> sink;
        // None: this device announces no sound and never plays any.
        MakeSound makeSound;
        LinkJudge links;
        // Words a failed dial: Tailscale is advised only where it is installed (none: it is not, unless up).
        std::function<bool()> tailscaleUp;
        std::function<bool()> tailscaleInstalled;
        // Whether this device announces parity repair.
        bool fec = true;
        std::shared_ptr<platform::DispatchQueue> callbackQueue;
        // Called on the session queue after every picture handed to the sink.
        AfterShown afterShown;
        SessionClock clock = SessionClock::system();
        // This device's kind word for the handshake request.
        std::optional<std::string> kind;
        // The session queue ("quorvane.client" in the viewer); a test passes a drained one.
        std::shared_ptr<platform::DispatchQueue> sessionQueue;
        // Where log lines go; none: the process log.
        LogSink log;
        // The second capability set the hello announces; none: the hello carries none.
        std::optional<MoreCapabilities> moreCapabilities;
    };

    // What the hello asks for, and where to dial.
    struct Start {
        std::vector<DialRoute> routes;
        DeviceKey deviceKey;
        Bytes hostKey;
        std::string clientName;
        std::int64_t viewportWidth = 0;
        std::int64_t viewportHeight = 0;
        double scale = 2;
        std::int64_t fps = 60;
        std::int64_t scalePercent = 100;
        bool cursorInVideo = false;
        bool audio = true;
        bool chroma444 = false;
        std::int64_t maxBitrate = 0;
        bool favourSharp = false;
        bool secondDisplay = false;
        std::optional<SessionChoices> sessionChoices;
        bool ownDisplay = false;
    };

    // The session's own reports to its owner: its phase, its statistics and what its picture path notices;
    // each is optional and runs on the callback queue. What the host says goes to the owner's replies.
    struct Callbacks {
        std::function<void(const Phase&)> onPhase;
        std::function<void(const ClientStats&)> onStats;
        // A message the watch-only gate held back and that deserves a notice.
        std::function<void(const ControlMessage&)> onHeldBack;
        std::function<void(double waitedMs, double eachMs)> onDecoderBehind;
        std::function<void()> onPictureResized;
        std::function<void()> onFirstPicture;
    };

    static constexpr double dialTimeLimit = 8;
    static constexpr double acknowledgementTimeLimit = 8;
    static constexpr double byeGrace = 0.5;
    static constexpr platform::Duration beatInterval = std::chrono::milliseconds(10);
    static constexpr std::int64_t beatsPerTick = 5;
    static constexpr std::uint64_t silenceLimitMicros = 5'000'000;
    static constexpr std::int64_t noPictureTick = 240;
    static constexpr std::uint64_t fragmentQuietMicros = 8'000;
    static constexpr std::uint64_t nackSpacingMicros = 30'000;
    static constexpr std::uint64_t recoveryPatienceMicros = 1'500'000;
    static constexpr std::int64_t ticksPerSecond = 20;
    static constexpr std::size_t mostOutstandingPings = 20;

    static std::shared_ptr<ClientSession> make(Setup setup);
    ~ClientSession();
    ClientSession(const ClientSession&) = delete;
    ClientSession& operator=(const ClientSession&) = delete;

    // Callbacks may be replaced at any time; a report already on its way uses those set when it runs.
    void setCallbacks(Callbacks callbacks);
    Callbacks callbacks() const;
    // Where the host's messages for the owner go; none: they are dropped. May be replaced at any time, as
    // the callbacks.
    void setReplies(std::shared_ptr<SessionReplies> replies);
    std::shared_ptr<SessionReplies> replies() const;

    // Builds the hello and dials. Call once.
    void start(Start start);
    // Ends the session as the user's choice: says goodbye to the host, and ends at the latest half a second
    // later.
    void stop(std::string reason);

    // A request to the host; dropped before the host acknowledged the hello and after the end. A few kinds do
    // more: ClientOptions also turns sound on or off, even before the acknowledgement; a Viewport is the size
    // the pictures are expected to change to; a SystemActionRequest goes as the host's own action when it
    // announced it can do them, else as the plain key presses that do the same.
    void send(ControlMessage message);

    bool watchOnly() const;
    void setWatchOnly(bool on);
    double volume() const;
    void setVolume(double volume);
    // Simulated loss of accepted datagrams, in percent.
    double dropPercent() const;
    void setDropPercent(double percent);

    // Public state.
    const std::string& hostName() const;
    const std::optional<std::string>& kind() const;
    const std::shared_ptr<platform::DispatchQueue>& callbackQueue() const;
    EndKind endKind() const;
    bool receivedMedia() const;
    // Set at the end: the host's program quit (its bye said so), so nothing answers there for now.
    bool hostQuit() const;
    Capabilities hostCapabilities() const;
    MoreCapabilities hostMoreCapabilities() const;
    std::optional<SessionChoices> appliedSessionChoices() const;
    bool helloAnswered() const;
    std::optional<std::string> hostKind() const;
    std::optional<std::vector<std::string>> hostAddresses() const;
    // The address the host answered at, once the hello is answered.
    std::optional<std::string> reachedAt() const;
    bool isSecondDisplay() const;
    std::optional<CursorPosition> cursorPosition() const;
    CursorShapes cursorShapes() const;
    std::optional<StreamInfo> streamInfo() const;
    std::optional<Point> textSpot() const;
    std::optional<SessionChoices> askedSessionChoices() const;
    bool askedOwnDisplay() const;
    std::vector<std::string> routesTried() const;
    // Empty until the hello was answered; then what was asked and not applied.
    std::set<SessionChoices::Field> notAppliedChoices() const;

private:
    class Engine;
    explicit ClientSession(std::shared_ptr<Engine> engine);

    const std::shared_ptr<Engine> engine_;
};

} // namespace quorvane
