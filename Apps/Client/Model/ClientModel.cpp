/*
 * Builds the client's parts in the order they depend on each other, wires them together and starts
 * them. The constructor only makes parts from the environment; make() then puts the model under
 * shared ownership, lets an optional companion join, and runs the start-up steps. That split
 * matters because start-up hands out weak references to the model, which do not work during
 * construction. Parts share the main queue, the saved hosts, the device keys and one set of
 * routes, and callbacks between them mostly hold weak references so that no part keeps another
 * alive by accident.
 */
#include "Client/Model/ClientModel.hpp"

#include "Client/Core/Connection.hpp"
#include "Client/Core/DecoderWatch.hpp"
#include "Client/Core/DeviceKeys.hpp"
#include "Client/Core/LinkWatch.hpp"
#include "Client/Core/ModelTime.hpp"
#include "Client/Core/Notices.hpp"
#include "Client/Core/OwnerGate.hpp"
#include "Client/Core/SavedHosts.hpp"
#include "Client/Core/Settings.hpp"
#include "Client/Core/Updates.hpp"
#include "Client/Core/ViewerVersion.hpp"
#include "Client/Features/Clipboard/ClipboardSharing.hpp"
#include "Client/Features/Files/FileTransfers.hpp"
#include "Client/Features/Status/Pairing.hpp"
#include "Client/Features/Status/StatusProbes.hpp"
#include "Client/Features/Terminal/Terminals.hpp"
#include "Client/Features/WindowBar/HostMenus.hpp"
#include "Client/Features/WindowBar/WindowBarState.hpp"
#include "Client/Model/Entry.hpp"
#include "Client/Session/ViewerSession.hpp"

#include "QuorvaneKit/Base/FileLog.hpp"
#include "QuorvaneKit/Base/Switches.hpp"
#include "QuorvaneKit/Media/Video/Chroma444Probe.hpp"
#include "QuorvaneKit/Media/VideoCodec.hpp"
#include "QuorvaneKit/Pairing/CardChoices.hpp"

#include <fmt/format.h>

namespace quorvane::client {

bool ClientModel::scratchMode(const ModelSwitches& switches) {
    return switches.scratch;
}

// env_ is declared before scratch_, so its switches are already in place when scratch_ is worked
// out from them. The steps below must keep their order, since each passes on pointers that earlier
// steps have set; one moved too early would hand over a null part.
ClientModel::ClientModel(Environment environment)
    : env_(std::move(environment)), scratch_(scratchMode(env_.switches)) {
    // Filled in before makeStores(), so every later user of the store domain can rely on the same
    // fallback.
    if (!env_.store) env_.store = env_.standard;
    routes_ = std::make_shared<const HostRoutes>(env_.switches.address);
    makeStores();
    makePairing();
    makeConnection();
    makeSessionWatches();
    makeProbes();
    makeFilesAndTerminals();
    makeApps();
    makeEntry();
    makeUpdates();
}

// The returned function holds a bare pointer to the model and may be called only while the model
// lives. A weak pointer would not do here, because weak_from_this() is still empty while the
// constructor runs.
std::function<void(std::string_view)> ClientModel::logger() {
    return [this](std::string_view line) { log(line); };
}

// What is kept between runs: the settings, this device's key, the owner's check and the saved hosts.
void ClientModel::makeStores() {
    const auto& main = env_.main;
    // Notices come first, since the keys and the owner's check both report through them, and the
    // saved hosts in turn need the owner's check.
    notices_ = Notices::make(main);
    settings_ = std::make_shared<Settings>(env_.standard, main);
    cardChoices_ = std::make_shared<CardChoicesStore>(env_.store);
    keys_ = std::make_shared<DeviceKeys>(
        DeviceKeys::Setup{env_.vault, scratch_, env_.switches.ephemeralKey, notices_, logger()});
    owner_ = OwnerGate::make({env_.ownerCheck, main, notices_, logger()});
    auto paired = env_.standIns.hosts ? *env_.standIns.hosts : SavedHostList::load(*env_.store).hosts;
    savedHosts_ = SavedHosts::make({main, env_.store, env_.standard, owner_, logger()}, std::move(paired),
                                   settings_->values().hosts);
}

void ClientModel::makePairing() {
    Pairing::Setup pairing;
    pairing.main = env_.main;
    pairing.work = env_.work;
    pairing.connector = env_.connector;
    pairing.clientName = env_.clientName;
    pairing.scratch = scratch_;
    pairing.savedHosts = savedHosts_;
    pairing.keys = keys_;
    pairing.notices = notices_;
    pairing.log = logger();
    pairing.routes = routes_;
    pairing.tailscaleUp = env_.tailscaleUp;
    pairing.tailscaleInstalled = env_.tailscaleInstalled;
    pairing_ = Pairing::make(std::move(pairing), env_.switches);
}

void ClientModel::makeConnection() {
    Connection::Setup connection;
    connection.main = env_.main;
    connection.makeSession = env_.makeSession;
    connection.clientName = env_.clientName;
    connection.savedHosts = savedHosts_;
    connection.settings = settings_;
    connection.keys = keys_;
    connection.owner = owner_;
    connection.notices = notices_;
    connection.keepAwake = env_.keepAwake;
    connection.decodesFullColour = env_.decodesFullColour;
    connection.screenScale = env_.screenScale;
    connection.screenMaxFrameRate = env_.screenMaxFrameRate;
    connection.cardChoices = env_.store;
    // Holds the pairing weakly, so the connection does not keep it alive. A pairing that is gone
    // and an id that was not found both give no record; a found one is returned as a copy,
    // independent of later changes to the search.
    connection.nearby =
        [weak = std::weak_ptr<Pairing>(pairing_)](const std::string& id) -> std::optional<FoundHost> {
        const auto pairing = weak.lock();
        if (!pairing) return std::nullopt;
        const auto found = pairing->foundHosts().find(id);
        return found == pairing->foundHosts().end() ? std::nullopt : std::optional(found->second);
    };
    connection.log = logger();
    connection.routes = routes_;
    connection_ = Connection::make(std::move(connection), env_.switches);
}

// What follows the running session: the clipboard it shares, its decoder and its link.
void ClientModel::makeSessionWatches() {
    const auto& main = env_.main;
    ClipboardSharing::Setup clipboard;
    clipboard.main = main;
    clipboard.connection = connection_;
    clipboard.settings = settings_;
    clipboard.notices = notices_;
    clipboard.pasteboard = env_.pasteboard;
    clipboard.watchQueue = env_.clipboardQueues.state;
    clipboard.readQueue = env_.clipboardQueues.reader;
    clipboard.log = logger();
    clipboard_ = ClipboardSharing::make(std::move(clipboard));
    // The decoder watch hears each second's statistics before the link watch.
    decoder_ = DecoderWatch::make({main, connection_, env_.standard, env_.switches.noDecodeCap, logger()});
    // Made after the decoder watch on purpose: both are given the same connection, and the order
    // in which they are made settles which hears it first.
    link_ = LinkWatch::make({main, connection_, notices_, env_.switches.strainedLink, logger()});
}

// Needs the pairing and the connection, and must run before makeFilesAndTerminals(), which passes
// the probes on to the terminals.
void ClientModel::makeProbes() {
    StatusProbes::Setup probes;
    probes.main = env_.main;
    probes.work = env_.work;
    probes.connector = env_.connector;
    probes.clientName = env_.clientName;
    probes.savedHosts = savedHosts_;
    probes.pairing = pairing_;
    probes.connection = connection_;
    probes.keys = keys_;
    probes.tailscaleUp = env_.tailscaleUp;
    probes.tailscaleInstalled = env_.tailscaleInstalled;
    probes.log = logger();
    probes.routes = routes_;
    probes_ = StatusProbes::make(std::move(probes));
    // Adding the probes to the connection's steps is a separate act, because making them only
    // gives them the connection to ask, not a place among its listeners.
    connection_->steps().add(probes_);
}

void ClientModel::makeFilesAndTerminals() {
    const auto& main = env_.main;
    // File work shares the general work queue unless it was given its own. The channel queue is
    // passed on as it is, even when empty, and the terminals below fall back to the work queue in
    // the same way.
    const auto fileWork = env_.files ? env_.files : env_.work;
    files_ =
        FileTransfers::make({main, fileWork, env_.filesChannel, env_.connector, savedHosts_, pairing_,
                             connection_, keys_, notices_, env_.clientName, scratch_, logger(), routes_});
    terminals_ =
        Terminals::make({main, env_.terminal ? env_.terminal : env_.work, env_.connector, env_.standard,
                         savedHosts_, pairing_, connection_, probes_, keys_, owner_, env_.clientName,
                         env_.tailscaleUp, logger(), routes_, env_.tailscaleInstalled});
}

// The host's apps (with their pins, pending opens and Dock), windows and menus; each part hears its answers
// from the connection.
void ClientModel::makeApps() {
    apps_ = AppsFeature::make(
        {env_.main, connection_, savedHosts_, env_.store, notices_, env_.iconFolder, env_.icons, logger()});
    makeWindowParts();
}

void ClientModel::makeWindowParts() {
    const auto& main = env_.main;
    // The link carries what the window bar asks of the connection, while adding it to the replies
    // brings the answers back. Both halves are needed, and the menus below are joined in the same
    // way.
    windowBar_ = WindowBarState::make({main, WindowBarState::linkTo(connection_), logger(), env_.pictures});
    connection_->replies().add(windowBar_);
    hostMenus_ = HostMenus::make({main, HostMenus::linkTo(connection_), logger()});
    connection_->replies().add(hostMenus_);
}

// Links and files handed to the viewer.
void ClientModel::makeEntry() {
    // Runs after makeApps() because it takes the pins and the pin opener from apps_.
    entry_ = std::make_unique<Entry>(Entry::Setup{
        connection_, savedHosts_, notices_, logger(), apps_.pins,
        apps_.pinOpener()});
    // Joined by a weak reference, so a file handed over after the transfers are gone is dropped
    // quietly.
    entry_->fileHandedOver = [weak =
                                  std::weak_ptr<FileTransfers>(files_)](const std::filesystem::path& file) {
        if (auto files = weak.lock()) files->handedOver(file);
    };
}

void ClientModel::makeUpdates() {
    Updates::Setup updates;
    updates.main = env_.main;
    // Without a queue of its own, the update check does its waiting on the main queue.
    updates.services.background = env_.updates ? env_.updates : env_.main;
    updates.services.fetcher = env_.fetcher;
    updates.services.standard = env_.standard;
    updates.services.running = viewerVersion;
    updates.services.system = SystemRelease::read();
    updates.services.now = env_.wallClock;
    updates.services.shortTime = env_.shortTime;
    // Copies the environment's log function instead of using logger(), so this one does not point
    // back at the model. The fallback to the process log is repeated here for that reason.
    updates.services.log = [log = env_.log](const std::string& line) {
        if (log)
            log(line);
        else
            qlog(line);
    };
    updates.feedSwitch = env_.switches.updateFeed;
    updates.scratch = scratch_;
    updates_ = Updates::make(std::move(updates));
}

// Defined here, where Entry is a complete type, because the unique_ptr that owns it cannot delete
// a type that is only declared.
ClientModel::~ClientModel() = default;

// The one way to get a running model. The constructor is private, which rules out make_shared, and
// startUp() must wait until the shared pointer exists. The companion is called between the two, so
// it sees finished parts but can still listen before anything starts.
std::shared_ptr<ClientModel> ClientModel::make(Environment environment) {
    auto model = std::shared_ptr<ClientModel>(new ClientModel(std::move(environment)));
    if (model->env_.besideModel) model->beside_ = model->env_.besideModel(*model);
    model->startUp();
    return model;
}

void ClientModel::startUp() {
    // The automation values are copied before scheduleStartAutomation() is called further down, so
    // they are already set when it runs.
    autoHost_ = env_.switches.connect;
    autoSeconds_ = env_.switches.seconds;
    autoPair_ = env_.switches.pair;
    if (env_.switches.noOverlay) settings_->setShowStats(false);
    log(fmt::format("== Quorvane Client started; 4:4:4 decoding on this device: {}",
                    Chroma444::toString(Chroma444::support())));
    // Pairing by number tells nothing of the host's kind: its status answer does, asked at once so that the
    // home screen names a new host rightly from the start.
    pairing_->pairedByNumber = [weak = weak_from_this()] {
        if (const auto self = weak.lock(); self && self->probes_) self->probes_->refreshHostStatus();
    };
    scheduleStartAutomation();
    updates_->setUp();
    watchSleep();
    // An app opened by hand is what a pending open from a link would have done; what listened before the
    // model (a staged run's part) hears of it after.
    apps_.settleOnOpen();
    // Blocks the calling thread as the last step, after everything else is set up. A missing, zero
    // or negative value skips it; with 2 the thread is held until the queue's clock has moved on
    // two seconds.
    if (auto hold = env_.switches.holdMain; hold && *hold > 0) {
        log(fmt::format("holding the main thread for {} s (test flag)", seconds(*hold)));
        const auto& clock = env_.main->clock();
        platform::blockUntil(*clock, clock->now() + platform::seconds(*hold));
    }
}

// The open terminal goes quiet as the machine sleeps and, once it woke, gets back to its kept shell.
void ClientModel::watchSleep() {
    if (!env_.watchSleep) return;
    // The system may call from any thread, so the callback touches nothing of the model and only
    // passes the news to the main queue. There the weak reference is checked, since the model may
    // have gone in the meantime. The returned token is kept because sleep is heard only while it
    // is held.
    sleepWatch_ = env_.watchSleep([weak = weak_from_this(), main = env_.main](bool sleeping) {
        main->async([weak, sleeping] {
            const auto self = weak.lock();
            if (!self) return;
            self->log(sleeping ? "this machine is going to sleep" : "this machine woke");
            if (sleeping)
                self->terminals_->wentToBackground();
            else
                self->terminals_->cameToFront();
        });
    });
}

void ClientModel::log(std::string_view line) const {
    if (env_.log)
        env_.log(line);
    else
        qlog(line);
}

// Calls shared_from_this(), so it may be used only once make() has put the model under shared
// ownership, not from the constructor.
platform::TimerHandle ClientModel::after(double seconds, std::function<void(ClientModel&)> work) {
    return client::after<ClientModel>(*env_.main, seconds, shared_from_this(), std::move(work));
}

// Ends what depends on the host before removing it. The session is closed only if it belongs to
// this host: forgetting one computer while connected to another leaves that connection running.
void ClientModel::forget(const SavedHost& host) {
    const auto id = host.id();
    if (connection_->session() && connection_->sessionKeyID() == id) connection_->disconnect();
    probes_->forget(id);
    // The probes look at the hosts again only if the removal reports success. When it does not,
    // the session and the probe have already been ended.
    if (savedHosts_->remove(host)) probes_->review();
}

} // namespace quorvane::client
