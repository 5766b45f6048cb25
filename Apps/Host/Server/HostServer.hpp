#pragma once

#include "Host/Server/AddressLimits.hpp"
#include "Host/Server/HostPreferences.hpp"
#include "Host/Server/HostServices.hpp"
#include "Host/Server/HostStatus.hpp"
#include "Host/Server/PairedDevices.hpp"
#include "Host/Server/Tailscale.hpp"
#include "Host/Terminal/HostTerminal.hpp"
#include "Platform/Discovery/Discovery.hpp"
#include "Platform/Dispatch.hpp"
#include "Platform/KeyVault.hpp"
#include "Platform/Net.hpp"
#include "QuorvaneKit/Crypto/HandshakeReplayGuard.hpp"
#include "QuorvaneKit/Crypto/KeyStore.hpp"
#include "QuorvaneKit/Crypto/PairingCode.hpp"
#include "QuorvaneKit/Pairing/CablePairing.hpp"
#include "QuorvaneKit/Pairing/NearbyLink.hpp"
#include "QuorvaneKit/Session/ControlChannel.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

namespace quorvane::host {

// The control (TCP) and media (UDP) listeners of one binding, started and cancelled together.
class ListenerPair {
public:
    struct Handlers {
        std::function<void(std::shared_ptr<ChannelTransport>)> control;
        std::function<void(std::shared_ptr<DatagramTransport>, const std::string& ip)> media;
        std::function<void(const std::string& reason)> failed;
    };
    virtual ~ListenerPair() = default;
    // The handlers run on `queue`.
    virtual void start(std::shared_ptr<platform::DispatchQueue> queue, Handlers handlers) = 0;
    virtual void cancel() = 0;
    virtual std::uint16_t port() const = 0;
};
// Makes the pair on `host` (nothing: every network) and `port`; throws std::exception when it cannot.
using ListenerMaker =
    std::function<std::unique_ptr<ListenerPair>(const std::optional<std::string>& host, std::uint16_t port)>;
// The socket listeners.
ListenerMaker socketListeners();

// The host's one network server: its listeners and announcement, the answer to every handshake, pairing, and
// the status the host model shows. Every field lives on its serial queue ("quorvane.host"); every entry
// point hops onto it.
class HostServer : public std::enable_shared_from_this<HostServer> {
public:
    static constexpr std::uint16_t port = 47800;
    static constexpr double listenerCheckSeconds = 3.0;
    static constexpr double tailscaleNameAge = 60;
    static constexpr const char* everyNetwork = "all";
    static constexpr const char* testAddress = "127.0.0.1";
    // Open control connections that have not become sessions. A full table, or a full share of one address,
    // makes room by closing a connection that has not proved itself a paired device (`makeRoom` says which),
    // so that nobody can hold every slot against the devices that belong here.
    static constexpr std::size_t mostHandshakes = 32;
    static constexpr std::size_t mostHandshakesPerAddress = 4;
    // Both caps stay well below the process's descriptor limit (which the program raises to its hard limit at
    // start): every connection is a descriptor until it is closed, and the rest of the host (the X server,
    // the sound server, files, shells) needs room beside them.
    static constexpr std::uint64_t descriptorsPerHandshake = 32;
    static constexpr double firstMessageSeconds = 5.0;
    // From this many open connections on, one whose first message has not fully arrived gets less time.
    static constexpr std::size_t handshakePressure = 16;
    static constexpr double slowFirstMessageSeconds = 1.0;
    // Connections the listeners took wait apart from the queue's other work and go into the table, those that
    // have shown the most first (`admitWaiting` says how), as many as it has room for and a few more that
    // make room: under a flood the queue is never long, so a device's connection is not answered only after
    // the strangers' that came before it. At most a table's worth wait; beyond it, the ones that have shown
    // the least are closed unread.
    static constexpr std::size_t mostAdmittedAtOnce = 4;
    // New connections per address: a burst, then a steady rate; more are closed at once.
    static constexpr ConnectionBuckets::Rate dialRate{16, 4};
    // What an address dialled over the last minute or so, for ranking connections only: a flood that redials
    // within the allowance above keeps those buckets full, yet dials far more often than a device does.
    static constexpr ConnectionBuckets::Rate dialMemory{16, 0.25};
    // Addresses where a paired device proved itself lately; their new connections make room last, so a
    // flood of strangers cannot close a device's connection before its first message is read.
    static constexpr std::size_t mostProvenAddresses = 64;
    static constexpr double provenAddressSeconds = 600;
    static constexpr double firstDatagramSeconds = 3.0;
    // Wrong pairing codes of all addresses together: a burst, then a steady rate. The right code pairs
    // whatever came before it; a wrong one beyond the limit is refused without a line of its own, and its
    // address's next connections are closed unread for a while.
    static constexpr ConnectionBuckets::Rate pairingRate{10, 1};
    static constexpr double pairingHoldOffSeconds = 10;
    static constexpr std::size_t macStatusBudget = MacStatus::budget - MacStatus::padWrapping;

    struct Environment {
        std::shared_ptr<platform::DispatchQueue> queue;
        // Where blocking reads (the Tailscale tool) run; never `queue`.
        std::shared_ptr<platform::DispatchQueue> background;
        // Where completions for the host model run (the program's main queue); absent: `queue`.
        std::shared_ptr<platform::DispatchQueue> main;
        std::shared_ptr<HostPreferences> preferences;
        std::shared_ptr<PairedDevices> devices;
        std::shared_ptr<DevicePermissionStore> permissions;
        std::shared_ptr<platform::KeyVault> vault;
        std::shared_ptr<TailscaleLookup> tailscale;
        std::shared_ptr<platform::discovery::Announcer> announcer;
        std::shared_ptr<LockWatcher> lock;
        std::shared_ptr<SessionStarter> sessions;
        std::shared_ptr<MacStatusSource> macStatus;
        std::shared_ptr<HandshakeReplayGuard> replayGuard;
        ListenerMaker listeners;
        FileIntakeMaker fileIntakes;
        // The queue the terminals' shells run on; no queue, no terminals.
        std::shared_ptr<platform::DispatchQueue> terminals;
        // The shell terminals run; the user's login shell when empty.
        std::string terminalShell;
        // Wall-clock time for kept shells' deadlines; the system's when unset.
        std::function<WallTime()> wallNow;
        // Monotonic microseconds (the queue's clock) of the last input a connected device made here.
        std::function<std::optional<std::uint64_t>()> lastRemoteInput;
        std::function<std::string()> hostName;
        // This machine's addresses on its networks, for the pairing code; the system's when unset.
        std::function<std::vector<std::string>()> localAddresses;
        std::uint16_t listenPort = port;
        bool watchPaths = true;
        // The process's limit of open descriptors, when known: the connection caps are kept below it.
        std::optional<std::uint64_t> descriptorLimit;
    };

    static std::shared_ptr<HostServer> make(Environment environment);
    ~HostServer();
    HostServer(const HostServer&) = delete;
    HostServer& operator=(const HostServer&) = delete;

    // Set before start(); called on the queue with each changed record.
    void setOnStatus(std::function<void(const HostStatus&)> onStatus);
    void setLoopbackTest(bool on);
    void start();
    void stop();

    void setDropPercent(double percent);
    void setEncoderPreference(std::optional<EncoderMode> mode);
    void reachPreferenceChanged();
    void permissionsChanged(const std::string& keyID);
    // Terminals: at most this many shells, kept ones included; kept shells are hung up once keeping is
    // turned off.
    static constexpr std::size_t mostShells = 6;
    void terminalKeepTurnedOff();
    // Ends every terminal, kept ones included (the host's own menu).
    void endTerminals();
    // A path change of the network (also run by the path monitor).
    void pathChanged();

    // Pairing at this computer. The completion runs on the main queue: the code and its expiry, or nothing
    // without this machine's key.
    using CodeDone = std::function<void(std::optional<PairingCode>, std::optional<WallTime>)>;
    // A code given out beyond the pairing window (printed in the terminal, written to a file) stays on offer
    // its whole time unless a new code replaces it: the window shows it again rather than making another,
    // and closing the window leaves it on offer, as what was printed says.
    void makePairingCode(CodeDone done, bool givenOut = false);
    // The code given out that is still open, else a new one for the window.
    void pairingCodeForWindow(CodeDone done);
    void answerPairRequest(int id, bool allow);
    // Withdraws the window's code; a code given out stays.
    void cancelPairing();
    void pairingsChanged();
    // Ends the running session from this computer; nothing when none runs.
    void disconnectClient();
    // "This computer's screen" and "This computer's speakers" changed: the running session follows at once.
    void blackoutPreferenceChanged(bool on);
    void speakerPreferenceChanged();

    // Read on the queue (tests sync on it).
    HostStatus status() const { return status_; }
    const std::shared_ptr<platform::DispatchQueue>& queue() const { return queue_; }
    std::size_t openHandshakes() const { return handshakes_.size(); }
    // The connection caps in force: the table's and one address's.
    std::pair<std::size_t, std::size_t> connectionCaps() const { return {handshakeCap_, perAddressCap_}; }
    std::vector<std::shared_ptr<HostTerminal>> shells() const {
        std::vector<std::shared_ptr<HostTerminal>> out;
        for (const auto& [id, terminal] : shells_)
            out.push_back(terminal);
        return out;
    }
    std::optional<std::string> bound() const { return bound_; }
    bool hasLoopbackListeners() const { return loopback_ != nullptr; }
    std::optional<std::uint16_t> listeningPort() const;
    std::optional<std::uint16_t> loopbackPort() const;
    std::optional<Bytes> publicKey() const;
    // The name devices are told.
    std::string hostName() const;

    // The host's answer to one handshake and the device that may go on using the connection. On the queue.
    struct Answered {
        HandshakeReply reply;
        std::optional<PairedDevice> device;
    };
    Answered answer(const Bytes& key, const HandshakeRequest& request, const std::string& ip);

    // A connection the control listener accepted; on the queue. It waits to be admitted (a task of its own on
    // the queue) unless its address dials faster than its allowance, which closes it at once.
    void acceptControl(std::shared_ptr<ChannelTransport> connection);
    void acceptMedia(std::shared_ptr<DatagramTransport> connection, const std::string& ip);

private:
    struct Connection;
    struct NearbyAttempt;

    explicit HostServer(Environment environment);

    // Lifecycle and listeners.
    void rebindIfNeeded();
    void loadKey();
    std::unique_ptr<ListenerPair> makeListeners(const std::optional<std::string>& host,
                                                const std::string& label);
    platform::discovery::Service announcement() const;
    void announce();
    void announceAgain();
    void listenerFailed(const std::string& reason);
    void refreshTailscaleName();
    std::vector<std::string> answerAddresses();
    void lockedAtTheMac();
    void setStatus(const std::function<void(HostStatus&)>& change);
    PairingOffer::Clock::time_point offerNow() const;
    // The wall-clock time the offer closes.
    WallTime offerExpiry() const;
    std::uint64_t uptimeMicros() const;
    bool codeOnOffer() const;
    // The control port devices are told: the one listening (the test listeners' when only they stand).
    std::uint16_t servingPort() const;

    // Connections.
    std::optional<ControlChannel::Answer> onRequest(const std::shared_ptr<Connection>& item, const Bytes& key,
                                                    const HandshakeRequest& request);
    void onMessage(const std::shared_ptr<Connection>& item, ControlMessage&& message);
    void onClose(ControlChannel* channel);
    // What a connection has shown, as it ranks: its address is where a device proved itself lately, its first
    // message has come whole (read yet or not), its address dialled the least over the last minute or so.
    std::tuple<bool, bool, double> shown(const std::optional<std::string>& ip, bool firstFlightArrived,
                                         platform::Duration now) const;
    // Lets the waiting connections that have shown the most into the table, a few, and closes the ones beyond
    // the number that may wait; due again while any wait.
    void admitWaiting();
    // Into the table, making room when it is full, or closed when no room can be made.
    void admit(std::shared_ptr<ChannelTransport> connection, const std::optional<std::string>& ip);
    // Closes a connection not known to be a paired device's (only one from `address` when given), judged by
    // what each has shown: one from an address where no device proved itself lately first, then one whose
    // first message has not come whole, then one whose address dialled the most lately, the oldest of those;
    // false when every one is a device's.
    bool makeRoom(const std::optional<std::string>& address);
    void proven(const std::string& address);
    // Closes, under pressure, the connections whose first message is late.
    void closeSlowFirstMessages();
    // A line about a refusal at `ip`, within that address's allowance.
    void refusalLine(const std::string& ip, const std::string& line);
    void scheduleRefusalSweep();
    void holdingGuessesOff();
    void checkGuessesHeldOff();
    void sweepRefusalLines();
    Answered pairingAnswer(const Bytes& key, const HandshakeRequest& request, const std::string& ip,
                           const std::string& hostName, const std::string& cleanedName);
    Answered statusAnswer(const PairedDevice& device, const std::string& hostName);
    void lockFromOutside(const ControlMessage& message, const PairedDevice& device,
                         const std::shared_ptr<ControlChannel>& channel);

    // Terminals.
    void terminalMessage(bool first, const PairedDevice& device,
                         const std::shared_ptr<ControlChannel>& channel, const ControlMessage& message);
    void resumeTerminal(const std::string& shellID, const TermOpen& open, const PairedDevice& device,
                        const std::shared_ptr<ControlChannel>& channel);
    void terminalConnectionGone(const std::shared_ptr<HostTerminal>& terminal, ControlChannel* connection);
    void terminalEnded(const std::shared_ptr<HostTerminal>& terminal);
    void scheduleExpiry(const std::shared_ptr<HostTerminal>& terminal, std::int64_t seconds);
    void terminalsChanged();
    void terminalsLockedAtTheMac();
    void terminalsNotAllowed(const std::string& keyID);
    std::int64_t keepSeconds() const;
    WallTime wallNow() const;

    // Nearby pairing.
    void nearbyCaller(std::shared_ptr<SocketTransport> connection, Bytes rest);
    void nearbyMessage(const std::shared_ptr<NearbyAttempt>& attempt, NearbyPairing::Message type,
                       const Bytes& payload);
    void nearbyClosed(const std::shared_ptr<NearbyAttempt>& attempt);
    void dropNearby(const std::optional<std::string>& reason, bool byNumberOnly);
    void pairNearby(const std::shared_ptr<NearbyAttempt>& attempt);
    void answerPairRequestOnQueue(int id, bool allow, bool recentInput);

    Environment env_;
    const std::shared_ptr<platform::DispatchQueue> queue_;
    std::function<void(const HostStatus&)> onStatus_;
    HostStatus status_;
    double dropPercent_ = 0;
    bool loopbackTest_ = false;
    bool started_ = false;
    std::unique_ptr<ListenerPair> loopback_;
    std::unique_ptr<ListenerPair> listeners_;
    std::optional<std::string> bound_;
    std::shared_ptr<platform::discovery::Announcement> announcement_;
    bool announceFailed_ = false;
    std::shared_ptr<platform::net::PathMonitor> pathMonitor_;
    platform::TimerHandle retry_;
    std::map<ControlChannel*, std::shared_ptr<ControlChannel>> handshakes_;
    std::map<ControlChannel*, std::shared_ptr<Connection>> connections_;
    std::map<ControlChannel*, std::shared_ptr<FileIntake>> fileIntakes_;
    std::map<ControlChannel*, std::string> sideConnections_;
    std::map<ControlChannel*, std::shared_ptr<HostTerminal>> terminals_;
    std::map<std::string, std::shared_ptr<HostTerminal>> shells_;
    std::uint64_t accepted_ = 0;
    // Taken by a listener, not yet let into the table (nor started), in the order they came.
    struct Waiting {
        std::shared_ptr<ChannelTransport> connection;
        std::optional<std::string> ip;
        std::uint64_t order = 0;
        platform::Duration at{};
    };
    std::vector<Waiting> waiting_;
    std::uint64_t arrivals_ = 0;
    bool admissionDue_ = false;
    std::size_t handshakeCap_ = mostHandshakes;
    std::size_t perAddressCap_ = mostHandshakesPerAddress;
    ConnectionBuckets dials_{dialRate};
    ConnectionBuckets dialsSeen_{dialMemory};
    std::map<std::string, platform::Duration> provenAddresses_;
    LogAllowance refusalLines_;
    bool refusalSweepDue_ = false;
    std::optional<platform::Duration> lastRefusalSweep_;
    ConnectionBuckets pairingAttempts_{pairingRate};
    std::size_t pairingHeld_ = 0;
    platform::Duration pairingHeldSince_{};
    platform::Duration guessesHeldUntil_{};
    std::optional<DeviceKey> identity_;
    bool triedKey_ = false;
    // Stopped for good: nothing listens again.
    bool stopped_ = false;
    std::optional<PairingOffer> offer_;
    std::vector<std::string> offerHints_;
    std::optional<PairingCode> offerCode_;
    bool offerGivenOut_ = false;
    std::optional<std::string> tailscaleName_;
    std::optional<platform::Duration> tailscaleNameRead_;
    bool readingTailscaleName_ = false;
    std::optional<Bytes> offerUsedBy_;
    std::shared_ptr<NearbyAttempt> nearby_;
    int nearbySerial_ = 0;
    CablePairing::Refusals cableRefusals_;
};

} // namespace quorvane::host
