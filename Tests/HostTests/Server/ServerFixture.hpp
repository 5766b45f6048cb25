#pragma once

#include "Host/Server/HostServer.hpp"
#include "Platform/Discovery/Discovery.hpp"
#include "Support/MemoryTransport.hpp"
#include "Support/TempFolder.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace quorvane::host::testing {

// The answers are read at each call, so a test can change them while the server runs. nameReads
// counts how often the name was looked up.
class FakeTailscale final : public TailscaleLookup {
public:
    std::optional<std::string> ip;
    std::optional<std::string> dnsName;
    int nameReads = 0;
    std::optional<std::string> ipv4Address() override { return ip; }
    std::optional<std::string> selfDNSName() override {
        ++nameReads;
        return dnsName;
    }
    std::string pathKind(const std::string&) override { return "unknown"; }
};

// Setting isLocked, or a lock that takes, does not call the listeners. A test that wants the
// server to hear of a change must call them itself.
class FakeLock final : public LockWatcher {
public:
    bool isLocked = false;
    bool byHand = false;
    int lockRequests = 0;
    std::vector<std::function<void(bool)>> listeners;
    bool locked() const override { return isLocked; }
    bool atTheMac() const override { return byHand; }
    // Whether a lock asked for takes.
    bool lockTakes = true;
    void lockForDevice() override {
        ++lockRequests;
        // With lockTakes off the request is still counted but the state stays unlocked, which
        // plays a lock that fails.
        if (lockTakes) isLocked = true;
    }
    void listen(std::function<void(bool)> onChange) override { listeners.push_back(std::move(onChange)); }
    // Whether a session manager answers (one that can lock).
    bool can = true;
    bool canLock() const override { return can; }
};

// Records each call and starts nothing. running() returns whatever the test put in session, and
// end() and disconnectClient() leave that value alone, so a test must clear it to play a session
// that has gone.
class FakeSessions final : public SessionStarter {
public:
    struct Identified {
        std::shared_ptr<ControlChannel> channel;
        Hello hello;
        PairedDevice device;
        // Kept but not called here, so the test decides when, or whether, the device is admitted.
        std::function<void()> admitted;
    };
    std::vector<Identified> identified;
    std::optional<Running> session;
    std::vector<Bye> ended;
    int permissionChanges = 0;
    std::vector<Bytes> media;

    void identify(std::shared_ptr<ControlChannel> channel, const Hello& hello, const PairedDevice& device,
                  std::function<void()> admitted) override {
        identified.push_back({std::move(channel), hello, device, std::move(admitted)});
    }
    std::optional<Running> running() const override { return session; }
    void offerMedia(std::shared_ptr<DatagramTransport>, Bytes first,
                    std::function<void(MediaSink)>) override {
        // Just the first datagram is kept; the transport and the callback that would take a sink
        // are let go.
        media.push_back(std::move(first));
    }
    void permissionsChanged() override { ++permissionChanges; }
    void end(const Bye& bye) override { ended.push_back(bye); }
    int disconnects = 0;
    void disconnectClient() override { ++disconnects; }
    std::vector<double> drops;
    void setDropPercent(double percent) override { drops.push_back(percent); }
};

// Listeners that bind nothing: each pair records where it was asked to listen.
struct FakeListeners {
    // Shared between the pair and the made list, so a test can still read it after the server has
    // destroyed the pair.
    struct Record {
        std::optional<std::string> host;
        bool started = false;
        bool cancelled = false;
        // Filled by start(), so a test can call the handlers afterwards to play what a real
        // listener would report.
        ListenerPair::Handlers handlers;
    };
    struct Pair final : ListenerPair {
        std::shared_ptr<Record> record;
        void start(std::shared_ptr<platform::DispatchQueue>, Handlers h) override {
            record->started = true;
            record->handlers = std::move(h);
        }
        void cancel() override { record->cancelled = true; }
        std::uint16_t port() const override { return 47800; }
    };
    // In the order of creation, cancelled ones included.
    std::vector<std::shared_ptr<Record>> made;
    std::optional<std::string> failWith;

    // The maker holds a pointer to this object, which therefore has to outlive the server that
    // uses it.
    ListenerMaker maker() {
        return
            [this](const std::optional<std::string>& host, std::uint16_t) -> std::unique_ptr<ListenerPair> {
                // Thrown before anything is recorded, so a failed attempt leaves no entry in made.
                if (failWith) throw std::runtime_error(*failWith);
                auto pair = std::make_unique<Pair>();
                pair->record = std::make_shared<Record>();
                pair->record->host = host;
                made.push_back(pair->record);
                return pair;
            };
    }
    // The hosts of the pairs not yet cancelled, whether started or not. If pairs were made for "a"
    // and "b" and the first was cancelled, the result is just "b". A pair destroyed without
    // cancel() still counts.
    std::vector<std::optional<std::string>> standing() const {
        std::vector<std::optional<std::string>> out;
        for (const auto& p : made)
            if (!p->cancelled) out.push_back(p->host);
        return out;
    }
};

// Set the plain fields first, then call makeServer() or startServer(); the server is built from
// them once. The fakes may be changed later, since the server shares them.
class ServerFixture : public ::testing::Test {
protected:
    quorvane::testing::TempFolder folder;
    std::shared_ptr<platform::ManualQueue> queue = platform::ManualQueue::make("quorvane.host");
    std::shared_ptr<platform::Defaults> defaults = std::make_shared<platform::Defaults>(folder / "host.json");
    HostPreferences::Switches switches;
    std::shared_ptr<FakeLock> lock = std::make_shared<FakeLock>();
    std::shared_ptr<FakeTailscale> tailscale = std::make_shared<FakeTailscale>();
    std::shared_ptr<platform::discovery::Registry> registry = platform::discovery::Registry::make("Studio");
    std::shared_ptr<FakeSessions> sessions = std::make_shared<FakeSessions>();
    std::shared_ptr<platform::KeyVault> vault = std::make_shared<platform::KeyVault>(folder / "vault");
    FakeListeners listeners;
    std::shared_ptr<HostPreferences> preferences;
    std::shared_ptr<DevicePermissionStore> permissions;
    std::shared_ptr<PairedDevices> devices;
    std::shared_ptr<HostServer> server;
    std::vector<HostStatus> published;
    // Read through the fixture at each call, so a test can move it while the server runs.
    std::optional<std::uint64_t> lastInput;
    FileIntakeMaker fileIntakes;
    // Read in makeServer(), like switches, fileIntakes and dressEnvironment; a change after that
    // has no effect on the server already made.
    std::size_t guardCapacity = HandshakeReplayGuard::defaultCapacity;
    // Fields a suite adds to the server's environment.
    std::function<void(HostServer::Environment&)> dressEnvironment;

    // The order matters: the permission store needs the preferences and the lock, and the device
    // list needs the permission store's hooks, so that pairing and forgetting a device reach its
    // permissions.
    void makeServer() {
        preferences = std::make_shared<HostPreferences>(defaults, switches);
        permissions = std::make_shared<DevicePermissionStore>(defaults, preferences, lock);
        devices = std::make_shared<PairedDevices>(defaults, "host", permissions->hooks());
        HostServer::Environment env;
        // All three queues are the same one, so a single drain covers background and main work
        // too.
        env.queue = queue;
        env.background = queue;
        env.main = queue;
        env.preferences = preferences;
        env.devices = devices;
        env.permissions = permissions;
        env.vault = vault;
        env.tailscale = tailscale;
        env.announcer = registry;
        env.lock = lock;
        env.sessions = sessions;
        env.replayGuard = std::make_shared<HandshakeReplayGuard>(folder / "replay", guardCapacity);
        env.listeners = listeners.maker();
        env.hostName = [] { return std::string("Studio"); };
        env.lastRemoteInput = [this] { return lastInput; };
        env.watchPaths = false;
        env.fileIntakes = fileIntakes;
        // Runs after the defaults are filled in, so a suite can replace any of them as well as add
        // fields.
        if (dressEnvironment) dressEnvironment(env);
        server = HostServer::make(std::move(env));
        server->setOnStatus([this](const HostStatus& s) { published.push_back(s); });
    }
    void startServer() {
        // A server the test has already made is kept, which leaves room to adjust things between
        // making and starting it.
        if (!server) makeServer();
        server->start();
        queue->drain();
    }
    void TearDown() override {
        // The server is let go before the drain, so work it leaves on the queue runs while the
        // fixture's members still exist.
        server.reset();
        queue->drain();
    }
    // The latest published status, or an empty one before the first. The reference points into
    // published, so copy it if more statuses may arrive while it is in use.
    const HostStatus& status() const { return published.empty() ? empty_ : published.back(); }

    // A paired device with its own key.
    struct Device {
        DeviceKey key;
        std::string name;
    };
    // Makes a fresh key and records it straight in the device list, with no pairing handshake.
    // Call it after makeServer(), which creates that list.
    Device pair(const std::string& name) {
        Device device{DeviceKey(), name};
        pair(device);
        return device;
    }
    // Records a device as paired; its key id.
    std::string pair(const Device& device) {
        PairedDevice record;
        record.key = device.key.publicKeyBytes();
        record.name = device.name;
        record.added = std::chrono::system_clock::now();
        devices->add(record);
        return KeyID::of(record.key);
    }
    // Puts a handshake request to the server directly, with no channel or transport, and returns
    // its decision.
    HostServer::Answered ask(const Device& device, const std::string& intent) {
        return server->answer(device.key.publicKeyBytes(),
                              HandshakeRequest{Word<HandshakeIntent>::fromText(intent), device.name, {}, {}},
                              "10.0.0.5");
    }

private:
    HostStatus empty_;
};

// A started server, and devices that reach it over memory streams.
class ConnectionFixture : public ServerFixture {
protected:
    // The server starts before the test body, so fields read by makeServer() must be set earlier,
    // in a constructor or in an overriding SetUp().
    void SetUp() override { startServer(); }

    std::shared_ptr<ControlChannel>
    dial(const Device& device, const std::string& intent,
         std::shared_ptr<quorvane::testing::MemoryTransport>* hostSide = nullptr,
         std::optional<std::string> from = std::nullopt,
         std::shared_ptr<quorvane::testing::MemoryTransport>* deviceEnd = nullptr,
         std::optional<Bytes> secret = std::nullopt) {
        // The server gets one end and the device's channel the other. hostSide and deviceEnd hand
        // out the bare ends; when from is given, the server sees its end through a wrapper that
        // carries that address.
        auto [deviceSide, host] = quorvane::testing::MemoryTransport::pair();
        if (hostSide) *hostSide = host;
        if (deviceEnd) *deviceEnd = deviceSide;
        server->acceptControl(
            from ? std::shared_ptr<ChannelTransport>(std::make_shared<quorvane::testing::DressedTransport>(
                       host, std::nullopt, std::optional<std::optional<std::string>>(from)))
                 : host);
        auto channel = ControlChannel::over(
            deviceSide, queue,
            ControlChannel::Initiator{
                device.key, *server->publicKey(),
                HandshakeRequest{
                    Word<HandshakeIntent>::fromText(intent), device.name, std::move(secret), {}}});
        // Set before start(), so nothing that arrives during the drain is missed. All dialled
        // channels share heard and closes, which therefore mix the messages of several devices.
        channel->setOnMessage([this](const ControlMessage& m) { heard.push_back(m); });
        channel->setOnClose([this](const ChannelEnd& end) { closes.push_back(end.text); });
        channel->start();
        queue->drain();
        return channel;
    }
    // Bytes someone captured, sent again on a new connection from `from`; the host's end, with what it
    // answered.
    std::shared_ptr<quorvane::testing::MemoryTransport> replay(const Bytes& captured,
                                                               const std::string& from) {
        auto [attacker, host] = quorvane::testing::MemoryTransport::pair();
        // Keeps the sending end alive after this call, so the connection does not lose it while
        // the test looks at the host's end.
        silentDevices.push_back(attacker);
        server->acceptControl(std::make_shared<quorvane::testing::DressedTransport>(
            host, std::nullopt, std::optional<std::optional<std::string>>(from)));
        // The bytes go out raw, with no ControlChannel, so the server meets exactly what was
        // captured.
        attacker->send(captured);
        queue->drain();
        return host;
    }
    // A connection from `from` that says nothing; the host's end, to see whether it was closed.
    std::shared_ptr<quorvane::testing::MemoryTransport> silent(const std::string& from) {
        auto [device, host] = quorvane::testing::MemoryTransport::pair();
        silentDevices.push_back(device);
        server->acceptControl(std::make_shared<quorvane::testing::DressedTransport>(
            host, std::nullopt, std::optional<std::optional<std::string>>(from)));
        queue->drain();
        return host;
    }
    // The far ends of connections made by replay() and silent(), held until the fixture goes.
    std::vector<std::shared_ptr<quorvane::testing::MemoryTransport>> silentDevices;
    std::vector<ControlMessage> heard;
    std::vector<std::string> closes;
};

} // namespace quorvane::host::testing
