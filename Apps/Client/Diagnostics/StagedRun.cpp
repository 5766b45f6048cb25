#include "Client/Diagnostics/StagedRun.hpp"

#include "Client/Diagnostics/MadeUpAnswers.hpp"
#include "Client/Diagnostics/StagedHosts.hpp"
#include "Client/Features/Apps/RemoteApps.hpp"
#include "Client/Features/Status/Pairing.hpp"
#include "Client/Features/Status/StatusProbes.hpp"
#include "Client/Session/ViewerSession.hpp"
#include "QuorvaneKit/Base/FileLog.hpp"

namespace quorvane::client {

std::function<ViewerSession(const std::string& host)>
stagedSessions(std::function<ViewerSession(const std::string& host)> make,
               std::function<void(std::string_view)> log) {
    return [make = std::move(make), log = std::move(log)](const std::string& host) {
        auto made = make(host);
        // Only `begin` is replaced; the rest of the session is what `make` returned.
        made.begin = [log](const ClientSession::Start&) {
            const std::string_view line =
                "staged: the made-up host is not dialled; the session stays as it is";
            if (log)
                log(line);
            else
                qlog(line);
        };
        return made;
    };
}

namespace {

// What a staged run plays beside the model, for the model's life.
struct Played {
    std::shared_ptr<StagedApps> apps;
    std::shared_ptr<MadeUpAnswers> answers;
};

} // namespace

void stageRun(ClientModel::Environment& env, const StagingSwitches& staging) {
    const bool pretendMacs = staging.pretendMacs;
    const auto apps = StagedAppSwitches::read(staging);
    const auto hosts = pretendMacs ? pretendHosts(staging) : std::vector<SavedHost>{};
    if (pretendMacs) env.standIns.hosts = hosts;
    env.standIns.stagedHost = apps.staged;
    // The old maker is moved into the wrapper, which then takes its place. The log is copied, so
    // `env` still has its own.
    if (apps.staged) env.makeSession = stagedSessions(std::move(env.makeSession), env.log);
    // Captures copies, since the callback can run after stageRun has returned and its arguments
    // are gone.
    env.besideModel = [apps, hosts, pretendMacs, staging](ClientModel& model) -> std::shared_ptr<void> {
        // Their statuses are made up at each refresh; no host is asked.
        if (pretendMacs) model.probes()->pretendHostStatus(pretendMacStatus);
        // The parts made below hold this function and live as long as the model, so a strong
        // pointer here would keep the model alive through them. Once the model is gone a line is
        // dropped.
        const auto log = [weak =
                              std::weak_ptr<ClientModel>(model.shared_from_this())](std::string_view line) {
            if (const auto m = weak.lock()) m->log(line);
        };
        StagedApps::Setup setup;
        setup.main = model.mainQueue();
        setup.connection = model.connection();
        setup.savedHosts = model.savedHosts();
        setup.apps = model.remoteApps();
        setup.pins = model.pins();
        setup.log = log;
        setup.switches = apps;
        setup.pretendHosts = hosts;
        if (staging.pretendCableMac && ClientModel::scratchMode(model.switches()))
            model.pairing()->stageNearbyHost(cableMac());
        // Returned as a plain shared_ptr<void>: whoever holds it keeps both parts alive without
        // knowing their types.
        auto played = std::make_shared<Played>();
        played->apps = StagedApps::make(std::move(setup));
        played->answers = MadeUpAnswers::ifAsked(staging, model.mainQueue(), model.connection(), log);
        // ifAsked may return null, and then the `opened` callback is left as it was.
        if (played->answers)
            model.remoteApps()->opened = [weak = std::weak_ptr<MadeUpAnswers>(played->answers)] {
                if (const auto answers = weak.lock()) answers->appOpened();
            };
        return played;
    };
}

} // namespace quorvane::client
