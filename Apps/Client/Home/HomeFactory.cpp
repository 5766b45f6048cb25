#include "Client/Home/HomeFactory.hpp"

#include "Client/Home/NetworkInfo.hpp"
#include "Client/Home/StatusProbe.hpp"
#include "Platform/Paths.hpp"
#include "QuorvaneKit/Base/FileLog.hpp"
#include "QuorvaneKit/Net/DirectLink.hpp"

namespace quorvane::client::home {

std::shared_ptr<HomeServices> makeHomeServices(HomeEnvironment environment) {
    auto& model = *environment.model;
    const auto switches = StagedSwitches::read(model.commandLine());
    auto log = [](std::string_view line) { qlog(line); };

    HostFinder::Setup finder;
    finder.main = environment.main;
    finder.browse = systemBrowse(environment.main);
    finder.links = LinkJudge::system();
    finder.log = log;

    LastScreens::Setup shots;
    shots.main = environment.main;
    shots.work = platform::SerialQueue::make("quorvane.last-screens");
    shots.defaults = environment.defaults;
    shots.onDisk = !ClientModel::scratchMode(model.commandLine());
    shots.folder = platform::Paths::applicationSupport() / "app.quorvane.client" / "Last screens";
    if (switches.pretendLastScreens)
        for (const auto& host : pretendHosts(model.commandLine()))
            shots.pretend.push_back(host.id());

    HomeServices::Setup setup;
    setup.model = environment.model;
    setup.main = environment.main;
    setup.finder = HostFinder::make(finder);
    setup.probe = std::move(environment.probe);
    if (!setup.probe && environment.connector && environment.work) {
        ProbeSetup probe;
        probe.main = environment.main;
        probe.work = environment.work;
        probe.connector = environment.connector;
        std::weak_ptr<ClientModel> weakModel = environment.model;
        probe.deviceKey = [weakModel]() -> std::optional<DeviceKey> {
            auto model = weakModel.lock();
            return model ? model->deviceKey() : std::nullopt;
        };
        // Read on the main queue before the dial is handed to the work queue.
        std::weak_ptr<HostFinder> weakFinder = setup.finder;
        probe.nearby = [weakFinder](const std::string& id) -> std::optional<FoundHost> {
            auto finder = weakFinder.lock();
            if (!finder) return std::nullopt;
            const auto it = finder->found().find(id);
            if (it == finder->found().end()) return std::nullopt;
            return it->second;
        };
        probe.tailscaleUp = [] { return NetworkInfo::tailscaleUp(); };
        probe.clientName = environment.clientName;
        setup.probe = statusProbe(std::move(probe));
    }
    setup.lastScreens = LastScreens::make(shots);
    setup.tailscaleUp = [] { return NetworkInfo::tailscaleUp(); };
    setup.noNetwork = [] { return !DirectLink::hasNetwork(); };
    setup.log = log;
    auto services = HomeServices::make(setup);
    // The staged mode involves no network at all.
    if (!switches.pretendMacs) setup.finder->start();
    return services;
}

} // namespace quorvane::client::home
