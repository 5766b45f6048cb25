#pragma once

// The client session's own state and work, behind ClientSession's public face. Only the session's sources
// include this.

#include "QuorvaneKit/Session/ClientSession.hpp"

#include "Platform/Bytes.hpp"
#include "Platform/Dispatch.hpp"
#include "QuorvaneKit/Base/SessionClock.hpp"
#include "QuorvaneKit/Crypto/KeyStore.hpp"
#include "QuorvaneKit/Crypto/Sealing.hpp"
#include "QuorvaneKit/Media/AudioPacket.hpp"
#include "QuorvaneKit/Media/ClientStats.hpp"
#include "QuorvaneKit/Media/Feedback.hpp"
#include "QuorvaneKit/Media/MediaHeader.hpp"
#include "QuorvaneKit/Media/PictureChain.hpp"
#include "QuorvaneKit/Media/PictureDecoder.hpp"
#include "QuorvaneKit/Media/RateController.hpp"
#include "QuorvaneKit/Media/Reassembler.hpp"
#include "QuorvaneKit/Net/DirectLink.hpp"
#include "QuorvaneKit/Net/Transport.hpp"
#include "QuorvaneKit/Protocol/AppList.hpp"
#include "QuorvaneKit/Protocol/AppMenuMessages.hpp"
#include "QuorvaneKit/Protocol/Capabilities.hpp"
#include "QuorvaneKit/Protocol/Clipboard.hpp"
#include "QuorvaneKit/Protocol/ControlMessage.hpp"
#include "QuorvaneKit/Protocol/Cursor.hpp"
#include "QuorvaneKit/Protocol/DockMessages.hpp"
#include "QuorvaneKit/Protocol/InputEvent.hpp"
#include "QuorvaneKit/Protocol/Kinds.hpp"
#include "QuorvaneKit/Protocol/Permissions.hpp"
#include "QuorvaneKit/Protocol/SessionChoices.hpp"
#include "QuorvaneKit/Protocol/SessionMessages.hpp"
#include "QuorvaneKit/Protocol/StreamMessages.hpp"
#include "QuorvaneKit/Protocol/SystemActions.hpp"
#include "QuorvaneKit/Protocol/WindowAskMessages.hpp"
#include "QuorvaneKit/Protocol/WindowBarMessages.hpp"
#include "QuorvaneKit/Session/ControlChannel.hpp"
#include "QuorvaneKit/Session/Dialer.hpp"
#include "QuorvaneKit/Session/SessionReplies.hpp"
#include "QuorvaneKit/Session/WatchOnly.hpp"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace quorvane {

class ClientSession::Engine : public std::enable_shared_from_this<ClientSession::Engine> {
public:
    explicit Engine(Setup setup);
    ~Engine();
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;

    // Callbacks may be replaced at any time; a report already on its way uses those set when it runs.
    void setCallbacks(Callbacks callbacks);
    Callbacks callbacks() const;
    void setReplies(std::shared_ptr<SessionReplies> replies);
    std::shared_ptr<SessionReplies> replies() const { return locked(replies_); }

    // Builds the hello and dials. Call once.
    void start(Start start);
    // Ends the session as the user's choice: says goodbye to the host, and ends at the latest half a second
    // later.
    void stop(std::string reason);

    void send(ControlMessage message);

    bool watchOnly() const { return locked(watchOnlyShown_); }
    void setWatchOnly(bool on);
    double volume() const { return locked(volume_); }
    void setVolume(double volume);
    // Simulated loss of accepted datagrams, in percent.
    double dropPercent() const { return locked(dropPercent_); }
    void setDropPercent(double percent);

    // Public state.
    const std::string& hostName() const { return hostName_; }
    const std::optional<std::string>& kind() const { return kind_; }
    const std::shared_ptr<platform::DispatchQueue>& callbackQueue() const { return callbackQueue_; }
    EndKind endKind() const { return locked(endKind_); }
    bool receivedMedia() const { return locked(receivedMedia_); }
    bool hostQuit() const { return locked(hostQuit_); }
    Capabilities hostCapabilities() const { return locked(hostCapabilities_); }
    MoreCapabilities hostMoreCapabilities() const { return locked(hostMoreCapabilities_); }
    std::optional<SessionChoices> appliedSessionChoices() const { return locked(appliedSessionChoices_); }
    bool helloAnswered() const { return locked(helloAnswered_); }
    std::optional<std::string> hostKind() const { return locked(hostKind_); }
    std::optional<std::vector<std::string>> hostAddresses() const { return locked(hostAddresses_); }
    std::optional<std::string> reachedAt() const { return locked(reachedAt_); }
    bool isSecondDisplay() const { return locked(isSecondDisplay_); }
    std::optional<CursorPosition> cursorPosition() const { return locked(cursorPosition_); }
    CursorShapes cursorShapes() const { return locked(cursorShapes_); }
    std::optional<StreamInfo> streamInfo() const { return locked(streamInfo_); }
    std::optional<Point> textSpot() const { return locked(textSpot_); }
    std::optional<SessionChoices> askedSessionChoices() const { return locked(askedSessionChoices_); }
    bool askedOwnDisplay() const { return locked(askedOwnDisplay_); }
    std::vector<std::string> routesTried() const { return locked(routesTried_); }
    // Empty until the hello was answered; then what was asked and not applied.
    std::set<SessionChoices::Field> notAppliedChoices() const;

private:
    // Connecting and the end.
    void begin(Start start, Hello hello);
    void dialed(Dialer::Outcome outcome, const Hello& hello);
    void secured(const std::shared_ptr<ControlChannel>& channel, const std::string& route,
                 const Hello& hello);
    void acknowledged(const HelloAck& ack);
    void mediaState(const DatagramTransportState& state);
    void acknowledgementOverdue();
    void finish(const std::string& reason, EndKind kind);

    // Control messages and requests.
    void received(const ControlMessage& message);
    // On the callback queue, under the public state's lock.
    void hostStateArrived(const HostState& state);
    void pongArrived(const Pong& pong);
    void post(const ControlMessage& message);
    void applyAudio();

    // The media path.
    void beat();
    void datagram(const Bytes& sealed, std::uint64_t arrived);
    void frame(const Reassembler::Frame& frame, std::uint64_t arrived);
    void pictureCameOut(const std::shared_ptr<DecodedPicture>& picture);
    void perform(const PictureChain::Steps& steps);
    void show(const std::shared_ptr<DecodedPicture>& picture);
    void requestMissingFragments();
    void tick();
    void ping();
    void sendStatistics();
    void sendFeedback();
    void sendMedia(const Bytes& plaintext);

    // Runs `work` on the session queue while the engine lives.
    template <class Work> void onQueue(Work work);
    // Runs `work` on the callback queue, under the public state's lock, then the callback it chose (if any).
    template <class Work> void report(Work work);
    template <class T> T locked(const T& field) const {
        std::lock_guard lock(ownerLock_);
        return field;
    }
    template <class T> void store(T& field, T value) {
        std::lock_guard lock(ownerLock_);
        field = std::move(value);
    }
    // Runs the owner's callback of that name with these arguments, on the callback queue.
    template <class F, class... A> void tell(F Callbacks::*callback, A... args) {
        report([callback, ... args = std::move(args)](Engine& self) {
            return calling(self.callbacks_.*callback, args...);
        });
    }
    // Hands a host's message on to the owner's replies on the callback queue, once `note` (if any) wrote
    // what the public state keeps of it.
    template <HandedOn Kind, class Note = std::nullptr_t> void handOn(Kind message, Note note = nullptr) {
        report([message = std::move(message), note](Engine& self) -> std::function<void()> {
            if constexpr (!std::is_null_pointer_v<Note>)
                std::invoke(note, self, message);
            else
                (void)note;
            auto replies = self.replies_;
            if (!replies) return {};
            return [replies = std::move(replies), message] { replies->received(message); };
        });
    }
    // Several bound callbacks as one, run in order.
    static std::function<void()> inOrder(std::vector<std::function<void()>> calls) {
        return [calls = std::move(calls)] {
            for (const auto& call : calls)
                if (call) call();
        };
    }
    // A callback bound to its arguments, or nothing when the owner set none.
    template <class F, class... A> static std::function<void()> calling(const F& callback, A... args) {
        if (!callback) return {};
        return [callback, ... args = std::move(args)] { callback(args...); };
    }
    void log(std::string_view text) const { log_(text); }
    std::uint64_t now() const { return time_.now(); }

    // Given at construction.
    const std::string hostName_;
    const std::optional<std::string> kind_;
    const std::shared_ptr<PictureDecoder> decoder_;
    const std::shared_ptr<PictureSink> sink_;
    const MakeSound makeSound_;
    const AfterShown afterShown_;
    const std::shared_ptr<const ChannelConnector> connector_;
    const std::shared_ptr<const DatagramConnector> datagrams_;
    const LinkJudge links_;
    const std::function<bool()> tailscaleUp_;
    const std::function<bool()> tailscaleInstalled_;
    const bool fec_;
    const std::optional<MoreCapabilities> moreCapabilities_;
    const std::shared_ptr<platform::DispatchQueue> callbackQueue_;
    const SessionClock time_;
    const LogSink log_;
    const std::shared_ptr<platform::DispatchQueue> q_;

    // The owner's side: callbacks, the public state, and what the caller's thread sets. All under
    // `ownerLock_`.
    mutable std::mutex ownerLock_;
    Callbacks callbacks_;
    std::shared_ptr<SessionReplies> replies_;
    EndKind endKind_ = EndKind::lost;
    bool receivedMedia_ = false;
    bool hostQuit_ = false;
    Capabilities hostCapabilities_;
    MoreCapabilities hostMoreCapabilities_;
    std::optional<SessionChoices> appliedSessionChoices_;
    bool helloAnswered_ = false;
    std::optional<std::string> hostKind_;
    std::optional<std::vector<std::string>> hostAddresses_;
    // The address the control connection reached the host at.
    std::optional<std::string> reachedAt_;
    bool isSecondDisplay_ = false;
    std::optional<CursorPosition> cursorPosition_;
    CursorShapes cursorShapes_;
    std::optional<StreamInfo> streamInfo_;
    std::optional<Point> textSpot_;
    std::optional<SessionChoices> askedSessionChoices_;
    bool askedOwnDisplay_ = false;
    std::vector<std::string> routesTried_;
    bool watchOnlyShown_ = false;
    double dropPercent_ = 0;
    double volume_ = 1;

    // Session-queue state.
    bool userStopped_ = false;
    // The host's bye said its program quit.
    bool byeHostQuit_ = false;
    std::uint64_t lastHeardMicros_ = 0;
    std::optional<std::string> saidHostKind_;
    std::optional<std::vector<std::string>> saidHostAddresses_;
    bool askedSecondDisplay_ = false;
    // The session queue's own copy of the host's capabilities, for deciding how to send and whether to play.
    Capabilities sessionCapabilities_;
    std::shared_ptr<ControlChannel> channel_;
    std::shared_ptr<Dialer> dialer_;
    std::shared_ptr<DatagramTransport> media_;
    // The interface the control channel runs on, which the media follows.
    std::optional<LinkInterface> controlInterface_;
    bool mediaByCable_ = false;
    std::optional<PacketSealer> sealer_;
    std::optional<PacketOpener> opener_;
    std::shared_ptr<SessionTimer> timer_;
    bool ended_ = false;
    std::uint64_t token_ = 0;
    std::string path_;
    std::optional<StreamInfo> stream_;
    LossSimulator loss_;
    Reassembler reassembler_;
    PictureChain chain_;
    std::unordered_map<std::uint32_t, std::shared_ptr<DecodedPicture>> pictures_;
    bool gotVideo_ = false;
    DatagramTally tally_;
    std::optional<std::uint32_t> pendingID_;
    std::uint64_t pendingSinceMicros_ = 0;
    std::uint64_t pendingLastFragmentMicros_ = 0;
    std::uint64_t lastNackMicros_ = 0;
    std::int64_t subTicks_ = 0;
    std::uint64_t resizeAskedMicros_ = 0;
    std::shared_ptr<SoundSink> audio_;
    bool audioWanted_ = true;
    Size resizeAskedFor_{0, 0};
    Size lastShownSize_{0, 0};
    ClockOffsetEstimator clock_;
    std::uint32_t pingSeq_ = 0;
    std::map<std::uint32_t, std::uint64_t> pings_;
    std::int64_t ticks_ = 0;
    std::uint64_t lastStatsMicros_ = 0;
    DelayTracker delay_;
    std::optional<std::uint32_t> delaySampledFrame_;
    LatencySamples secLatencies_;
    SecondLoss secLoss_;
    WatchOnlyGate gate_;
    double playVolume_ = 1;
    bool shownAPicture_ = false;
    Size shownSize_{0, 0};
};

template <class Work> void ClientSession::Engine::onQueue(Work work) {
    q_->async([weak = weak_from_this(), work = std::move(work)]() mutable {
        if (auto self = weak.lock()) work(*self);
    });
}

template <class Work> void ClientSession::Engine::report(Work work) {
    callbackQueue_->async([self = shared_from_this(), work = std::move(work)]() mutable {
        std::function<void()> call;
        {
            std::lock_guard lock(self->ownerLock_);
            call = work(*self);
        }
        if (call) call();
    });
}

} // namespace quorvane
