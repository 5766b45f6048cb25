/*
 * Builds the set of services the client model runs on, from the program's queues and the
 * platform's own parts. Settings, key vault and connector are made at once, while sessions, the
 * pasteboard and the network checks are callbacks that do their work when the model calls them.
 * The callbacks hold their own copies of the queues and switches they use, so they don't depend on
 * the arguments staying alive.
 */
#include "Client/Model/ModelEnvironment.hpp"

#include "Client/Core/ViewerKind.hpp"
#include "Client/Features/Apps/RemoteApps.hpp"

#include "Client/Core/NetworkInfo.hpp"
#include "Client/Session/FrameDecoder.hpp"
#include "Client/Session/ViewerSession.hpp"

#include "Platform/Clipboard/QtPasteboard.hpp"
#include "Platform/Defaults.hpp"
#include "Platform/Discovery/Discovery.hpp"
#include "Platform/Fetch/Fetcher.hpp"
#include "Platform/KeyVault.hpp"
#include "Platform/Paths.hpp"
#include "Platform/Power/KeepAwake.hpp"
#include "Platform/Session/SleepWatch.hpp"
#include "QuorvaneKit/Base/FileLog.hpp"
#include "QuorvaneKit/Net/DirectLink.hpp"
#include "QuorvaneKit/Net/NetworkTransports.hpp"
#include "QuorvaneKit/Protocol/Kinds.hpp"
#include "Shared/ShortTime.hpp"

#include <unistd.h>

namespace quorvane::client {

// "den.example.lan" gives "den", while a name that starts with a dot is kept whole. A failed call
// or an empty name gives "Linux".
std::string localMachineName() {
    char name[256] = {};
    // One byte less than the buffer is offered, so the zeroed last byte ends the text even if the
    // name was cut short.
    if (gethostname(name, sizeof name - 1) != 0 || name[0] == 0) return "Linux";
    std::string text(name);
    // Only the first label of a dotted name.
    if (auto dot = text.find('.'); dot != std::string::npos && dot > 0) text.resize(dot);
    return text;
}

// The lookup runs each time the returned function is called, not when it is made, so addresses are
// as fresh as the dial. No answer gives an empty list.
ServiceResolver discoveredServices() {
    return [](const HostEndpoint::Service& service) {
        std::vector<HostEndpoint::HostPort> out;
        // An empty name stands for a service that is not tied to one interface.
        const std::string interface = service.interface ? service.interface->name : std::string();
        for (const auto& found :
             platform::discovery::resolveService(service.name, service.type, service.domain, interface, 3))
            out.push_back({found.address, found.port});
        return out;
    };
}

ClientModel::Environment systemEnvironment(ModelSwitches switches, MediaSwitches media,
                                           const ViewerThreads& threads,
                                           PamOwnerCheck::AskPassword askPassword, ViewerSession::Aids aids) {
    const auto& main = threads.main;
    ClientModel::Environment env;
    env.switches = std::move(switches);
    env.main = main;
    // The domain is named before standard() is asked for, so that the settings below are the
    // client's.
    platform::Defaults::setStandardDomain("client");
    env.standard = platform::Defaults::standard();
    // A scratch run keeps every setting in its own suite too: the user's real ones are neither read nor
    // written.
    if (ClientModel::scratchMode(env.switches))
        env.standard = platform::Defaults::open("app.quorvane.client.scratch");
    // Set after the scratch suite has been swapped in. Moved above that step, the store would
    // still point at the real settings in a scratch run.
    env.store = env.standard;
    env.vault = std::make_shared<platform::KeyVault>(platform::KeyVault::standard());
    env.clientName = localMachineName();
    env.ownerCheck = std::make_shared<PamOwnerCheck>(std::move(askPassword), threads.ownerCheck);
    env.connector = std::make_shared<NetworkConnector>(discoveredServices());
    env.work = threads.pairing;
    env.files = threads.files;
    env.filesChannel = threads.filesChannel;
    env.terminal = threads.terminal;
    env.pictures = threads.pictures;
    env.icons = threads.icons;
    env.tailscaleUp = [] { return NetworkInfo::tailscaleUp(); };
    env.tailscaleInstalled = [] { return NetworkInfo::tailscaleInstalled(); };
    env.iconFolder = RemoteApps::defaultIconFolder();
    // What the sessions' decoder takes: 4:4:4 pictures where this computer decodes them, and HEVC at all.
    env.decodesFullColour = [offerHevc = !media.noHevc] {
        // A decoder is made just to be asked and is dropped again. The HEVC choice was copied out
        // of the media switches, which are moved into the session maker below.
        return FrameDecoder(nullptr, offerHevc).abilities().chroma444;
    };
    // Called with a host name for each new session. The switches are moved in here, so nothing
    // after this may read them from the argument. Sessions share one connector, but each gets a
    // datagram connector of its own.
    env.makeSession = [main, session = threads.session, sound = threads.sound, switches = std::move(media),
                       aids, connector = env.connector](const std::string& host) {
        ClientSession::Setup base;
        base.hostName = host;
        base.connector = connector;
        base.datagrams = std::make_shared<NetworkDatagramConnector>(discoveredServices());
        base.links = LinkJudge::system();
        base.callbackQueue = main;
        base.sessionQueue = session;
        base.kind = viewerKind();
        base.tailscaleUp = [] { return NetworkInfo::tailscaleUp(); };
        base.tailscaleInstalled = [] { return NetworkInfo::tailscaleInstalled(); };
        return ViewerSession::make(std::move(base), switches, sound, {}, aids);
    };
    env.pasteboard = []() -> std::shared_ptr<platform::Pasteboard> { return platform::QtPasteboard::make(); };
    env.clipboardQueues = {threads.clipboard, threads.clipboardRead};
    env.fetcher = platform::makeWebFetcher();
    env.updates = threads.updates;
    env.shortTime = shared::shortTime;
    // One object is shared by all calls, so letting go acts on the same hold that was taken. The
    // callback owns it and keeps it alive.
    auto awake = std::make_shared<platform::KeepAwake>();
    env.keepAwake = [awake](bool on) { awake->hold(on); };
    env.watchSleep = [](std::function<void(bool)> onChange) {
        return platform::watchSleep(std::move(onChange));
    };
    return env;
}

} // namespace quorvane::client
