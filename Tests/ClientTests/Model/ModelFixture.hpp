#pragma once

#include "Client/Core/Connection.hpp"
#include "Client/Core/DeviceKeys.hpp"
#include "Client/Core/Notices.hpp"
#include "Client/Core/OwnerCheck.hpp"
#include "Client/Core/OwnerGate.hpp"
#include "Client/Core/SavedHosts.hpp"
#include "Client/Core/Settings.hpp"
#include "Client/Core/StreamQuality.hpp"
#include "Client/Features/Clipboard/ClipboardSharing.hpp"
#include "Client/Features/Status/Pairing.hpp"
#include "Client/Features/Status/StatusProbes.hpp"
#include "Client/Model/ClientModel.hpp"
#include "Client/Model/Entry.hpp"
#include "Client/Session/ViewerSession.hpp"
#include "Platform/Defaults.hpp"
#include "Platform/KeyVault.hpp"
#include "SwitchLine.hpp"

#include "Support/FakeOwnerCheck.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <random>

namespace quorvane::client::testing {

// The hello answer of the test host "Studio" on the local network, with made-up media keys.
inline HelloAck studioAck(Capabilities capabilities,
                          std::optional<DevicePermissions> permissions = std::nullopt) {
    HelloAck ack;
    ack.version = 2;
    ack.capabilities = capabilities;
    ack.hostName = "Studio";
    ack.sessionToken = 77;
    ack.mediaPort = 47801;
    ack.path = "lan";
    ack.mediaKeyToHost = Bytes(32, 1);
    ack.mediaKeyToClient = Bytes(32, 2);
    ack.permissions = permissions;
    return ack;
}

// The stream the test host says it sends: H.264 at 10 Mbit/s of this size and rate.
inline StreamInfo testStream(std::int64_t width, std::int64_t height, std::int64_t fps,
                             bool full444 = false) {
    StreamInfo info;
    info.codec = "h264";
    info.encoder = "normal";
    info.width = width;
    info.height = height;
    info.fps = fps;
    info.bitrate = 10'000'000;
    if (full444) info.chroma444 = true;
    return info;
}

// A model on a manual main queue, with defaults, key vault and sessions of its own in a temporary folder.
// Its parts tell their observers on the main queue: run() (or advance()) lets them hear.
struct ModelFixture : ::testing::Test {
    std::filesystem::path folder;
    std::shared_ptr<platform::ManualQueue> main = platform::ManualQueue::make("main");
    std::shared_ptr<platform::ManualQueue> sessionQueue =
        platform::ManualQueue::make("session", main->clock());
    std::shared_ptr<platform::Defaults> standard;
    std::shared_ptr<platform::Defaults> store;
    std::shared_ptr<FakeOwnerCheck> owner = std::make_shared<FakeOwnerCheck>();
    std::vector<std::string> lines;
    std::vector<bool> awake;
    std::vector<std::shared_ptr<ClientSession>> made;
    // Where the sessions the model makes dial; unset, they reach nothing.
    std::shared_ptr<const ChannelConnector> sessionConnector;
    std::shared_ptr<const DatagramConnector> sessionDatagrams;

    void SetUp() override {
        std::random_device random;
        folder = std::filesystem::temp_directory_path() / ("quorvane-model-" + std::to_string(random()));
        std::filesystem::create_directories(folder);
        standard = std::make_shared<platform::Defaults>(folder / "client.json");
        store = std::make_shared<platform::Defaults>(folder / "scratch.json");
    }
    void TearDown() override { std::filesystem::remove_all(folder); }

    ClientModel::Environment environment(const std::vector<std::string>& arguments = {}) {
        ClientModel::Environment env;
        env.switches = modelSwitches(arguments);
        env.main = main;
        env.standard = standard;
        env.store = store;
        env.vault = std::make_shared<platform::KeyVault>(folder / "vault");
        env.ownerCheck = owner;
        env.log = [this](std::string_view line) { lines.emplace_back(line); };
        env.keepAwake = [this](bool on) { awake.push_back(on); };
        env.makeSession = [this](const std::string& host) {
            ClientSession::Setup setup;
            setup.hostName = host;
            setup.connector = sessionConnector;
            setup.datagrams = sessionDatagrams;
            setup.callbackQueue = main;
            setup.sessionQueue = sessionQueue;
            setup.clock = SessionClock::manual(sessionQueue);
            setup.log = [this](std::string_view line) { lines.emplace_back(line); };
            auto viewer = ViewerSession::make(setup, MediaSwitches{}, sessionQueue);
            made.push_back(viewer.session);
            return viewer;
        };
        stageFromLine(env, arguments);
        return env;
    }

    std::shared_ptr<ClientModel> start(std::vector<std::string> arguments = {}) {
        return ClientModel::make(environment(std::move(arguments)));
    }

    static SavedHost host(const std::string& name, std::uint8_t seed,
                          std::vector<std::string> addresses = {}) {
        return SavedHost(name, Bytes(32, seed), std::move(addresses));
    }

    // Off: sessions never dial nor end on their own, so a test reports their phases itself.
    bool runSessions = true;
    void run() {
        for (int i = 0; i < 10; ++i)
            if ((runSessions ? sessionQueue->drain() : 0) + main->drain() == 0) break;
    }
    void advance(double seconds) {
        main->advance(std::chrono::duration_cast<platform::Duration>(std::chrono::duration<double>(seconds)));
        run();
    }
    // Reports a phase from the model's session, as the session would.
    static void report(ClientModel& model, const ClientSession::Phase& phase) {
        model.connection()->session()->callbacks().onPhase(phase);
    }
    bool logged(std::string_view text) const {
        return std::find(lines.begin(), lines.end(), text) != lines.end();
    }
};

} // namespace quorvane::client::testing
