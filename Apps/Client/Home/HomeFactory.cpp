/*
 * Assembles the home screen's services for a real or staged run. It fills one setup for the nearby
 * search and one for the last screens, builds both, and hands them to the services with the
 * network check and the log. The search starts last, once the services around it exist.
 */
#include "Client/Home/HomeFactory.hpp"

#include "Client/Home/HomeServices.hpp"
#include "Client/Model/ClientModel.hpp"

#include "Platform/Paths.hpp"
#include "QuorvaneKit/Base/FileLog.hpp"
#include "QuorvaneKit/Net/DirectLink.hpp"

namespace quorvane::client::home {

std::shared_ptr<HomeServices> makeHomeServices(HomeEnvironment environment) {
    auto& model = *environment.model;
    const auto& aids = environment.aids;
    auto log = [](std::string_view line) { qlog(line); };

    HostFinder::Setup finder;
    finder.main = environment.main;
    finder.browse = systemBrowse(environment.main);
    finder.links = LinkJudge::system();
    finder.log = log;

    LastScreens::Setup shots;
    shots.main = environment.main;
    shots.work = environment.lastScreensQueue;
    shots.defaults = environment.defaults;
    // In the model's scratch mode the last screens are kept off the disk.
    shots.onDisk = !ClientModel::scratchMode(model.switches());
    shots.folder = platform::Paths::applicationSupport() / "app.quorvane.client" / "Last screens";
    if (aids.pretendLastScreens)
        for (const auto& host : model.standIns().hosts.value_or(std::vector<SavedHost>{}))
            shots.pretend.push_back(host.id());

    HomeServices::Setup setup;
    setup.model = environment.model;
    setup.main = environment.main;
    setup.finder = HostFinder::make(finder);
    setup.lastScreens = LastScreens::make(shots);
    // Passed as a function so that the network is checked at the time of each call, not once here.
    setup.noNetwork = [] { return !DirectLink::hasNetwork(); };
    setup.log = log;
    setup.aids = aids;
    auto services = HomeServices::make(setup);
    // The staged mode involves no network at all.
    if (!aids.pretendMacs) setup.finder->start();
    return services;
}

} // namespace quorvane::client::home
