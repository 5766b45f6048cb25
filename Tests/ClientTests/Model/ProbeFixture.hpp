#pragma once

#include "ClientTests/Model/ModelFixture.hpp"
#include "QuorvaneKitTests/Session/ClientSessionFixture.hpp"

namespace quorvane::client::testing {

// Status dials reach one of several in-memory hosts by the address they dial.
class Router final : public ChannelConnector {
public:
    std::map<std::string, std::shared_ptr<quorvane::testing::HostEnd>> hosts;
    // Answers dials when no host is set up: it never answers.
    std::shared_ptr<quorvane::testing::HostEnd> nobody;
    mutable std::vector<std::string> dialled;
    std::shared_ptr<ChannelTransport> transport(const HostEndpoint& endpoint,
                                                const ConnectionWishes& wishes) const override {
        const auto* at = std::get_if<HostEndpoint::HostPort>(&endpoint.value);
        const std::string address = at ? at->host : std::string();
        dialled.push_back(address);
        for (const auto& [prefix, host] : hosts)
            if (address.starts_with(prefix)) return host->transport(endpoint, wishes);
        if (hosts.empty()) return nobody->transport(endpoint, wishes);
        return hosts.begin()->second->transport(endpoint, wishes);
    }
};

// A model whose status probes dial in-memory hosts on manual queues sharing the main queue's clock.
struct ProbeFixture : ModelFixture {
    quorvane::testing::TempFolder guardFolder;
    std::shared_ptr<platform::ManualQueue> work = platform::ManualQueue::make("work", main->clock());
    std::shared_ptr<platform::ManualQueue> hostQ = platform::ManualQueue::make("host", main->clock());
    std::shared_ptr<Router> router = std::make_shared<Router>();

    ProbeFixture() {
        router->nobody = std::make_shared<quorvane::testing::HostEnd>(
            DeviceKey(), std::make_shared<HandshakeReplayGuard>(guardFolder / "replay-nobody"), hostQ);
        router->nobody->peer = quorvane::testing::HostEnd::Peer::silent;
    }
    // A session a test left running is closed from the host's end and let go here, where its queues are still
    // run, and dials left running (a silent host never answers) end at their time limit, so nothing they hold
    // outlives the test.
    ~ProbeFixture() {
        for (const auto& [address, host] : router->hosts)
            host->closeAll("test over");
        made.clear();
        for (int i = 0; i < 24; ++i) {
            main->advance(std::chrono::milliseconds(500));
            for (int j = 0; j < 50; ++j)
                if (work->drain() + hostQ->drain() + main->drain() + sessionQueue->drain() == 0) break;
        }
    }

    std::shared_ptr<quorvane::testing::HostEnd> hostAt(const std::string& address, const DeviceKey& key) {
        auto host = std::make_shared<quorvane::testing::HostEnd>(
            key, std::make_shared<HandshakeReplayGuard>(guardFolder / ("replay-" + address)), hostQ);
        router->hosts[address] = host;
        return host;
    }
    std::shared_ptr<ClientModel> probing(std::vector<std::string> arguments = {}) {
        auto env = environment(std::move(arguments));
        env.work = work;
        env.connector = router;
        return ClientModel::make(std::move(env));
    }
    void settle() {
        for (int i = 0; i < 50; ++i)
            if (work->drain() + hostQ->drain() + main->drain() + sessionQueue->drain() == 0) break;
    }
    void wait(double seconds) {
        for (double passed = 0; passed < seconds; passed += 0.5) {
            main->advance(std::chrono::duration_cast<platform::Duration>(
                std::chrono::duration<double>(std::min(0.5, seconds - passed))));
            settle();
        }
    }
};

} // namespace quorvane::client::testing
