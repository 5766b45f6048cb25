#include "Client/Model/ClientModel.hpp"

#include "Client/Model/StagedHosts.hpp"

#include "QuorvaneKit/Base/FileLog.hpp"
#include "QuorvaneKit/Base/Switches.hpp"
#include "QuorvaneKit/Media/Video/Chroma444Probe.hpp"
#include "QuorvaneKit/Media/VideoCodec.hpp"

#include <algorithm>
#include <cmath>
#include <fmt/format.h>
#include <fmt/ranges.h>

namespace quorvane::client {

std::string seconds(double value) {
    auto text = fmt::format("{}", value);
    if (text.find_first_of(".e") == std::string::npos) text += ".0";
    return text;
}

namespace {
std::weak_ptr<ClientModel>& currentModel() {
    static std::weak_ptr<ClientModel> model;
    return model;
}
} // namespace

std::shared_ptr<ClientModel> ClientModel::current() {
    return currentModel().lock();
}

bool ClientModel::scratchMode(const ModelSwitches& switches) {
    return switches.scratch || switches.pretendMacs;
}

ClientModel::ClientModel(Environment environment)
    : env_(std::move(environment)), scratch_(scratchMode(env_.switches)), hostSettings_(env_.standard) {
    if (!env_.store) env_.store = env_.standard;
    // The model owns the watcher of hands off for its whole life, so its hooks may hold the model plainly.
    Watching::Hooks hooks;
    hooks.showNotice = [this](const std::string& text, double seconds) { showNotice(text, seconds); };
    hooks.log = [this](std::string_view line) { log(line); };
    hooks.resendViewport = [this] { viewportChanged(true); };
    hooks.stopTyping = [this] { stopTyping(); };
    hooks.typing = [this] { return typingLeft_.has_value(); };
    watching_ = std::make_unique<Watching>(std::move(hooks), env_.switches.pretendWatchOnly);
}

ClientModel::~ClientModel() = default;

std::shared_ptr<ClientModel> ClientModel::make(Environment environment) {
    auto model = std::shared_ptr<ClientModel>(new ClientModel(std::move(environment)));
    model->startUp();
    return model;
}

void ClientModel::startUp() {
    settings_ = ClientSettings::read(*env_.standard);
    MacClipboard::holdBackSecrets = settings_.holdBackSecrets;
    watching_->setSoundVolume(settings_.soundVolume);
    paired_ = loadPaired();
    // Their statuses are made up at each refresh; no host is asked.
    if (env_.switches.pretendMacs) stagedStatus_ = pretendMacStatus;
    autoHost_ = env_.switches.connect;
    autoSeconds_ = env_.switches.seconds;
    autoPair_ = env_.switches.pair;
    testAddress_ = env_.switches.address;
    testFPS_ = env_.switches.fps;
    testLimit_ = env_.switches.bitrateLimit;
    if (auto drop = env_.switches.drop) dropPercent_ = *drop;
    if (env_.switches.noOverlay) {
        settings_.showStats = false;
        env_.standard->set("showStats", false);
    }
    if (auto text = env_.switches.viewport) {
        // Every piece between the "x"s that reads as a whole number counts; exactly two must.
        std::vector<std::int64_t> sides;
        std::size_t from = 0;
        while (true) {
            auto x = text->find('x', from);
            if (auto n = switches::readWhole(text->substr(from, x - from))) sides.push_back(*n);
            if (x == std::string::npos) break;
            from = x + 1;
        }
        if (sides.size() == 2 && sides[0] > 0 && sides[1] > 0) fixedViewport_ = std::pair{sides[0], sides[1]};
    }
    log(fmt::format("== Quorvane Client started; 4:4:4 decoding on this device: {}",
                    Chroma444::toString(Chroma444::support())));
    currentModel() = weak_from_this();
    scheduleStartAutomation();
    if (auto hold = env_.switches.holdMain; hold && *hold > 0) {
        log(fmt::format("holding the main thread for {} s (test flag)", seconds(*hold)));
        const auto& clock = env_.main->clock();
        platform::blockUntil(*clock, clock->now() + platform::seconds(*hold));
    }
}

void ClientModel::log(std::string_view line) const {
    if (env_.log)
        env_.log(line);
    else
        qlog(line);
}

void ClientModel::notify() const {
    if (changed) changed();
}

double ClientModel::now() const {
    return std::chrono::duration<double>(env_.main->now()).count();
}

platform::TimerHandle ClientModel::after(double seconds, std::function<void(ClientModel&)> work) {
    std::weak_ptr<ClientModel> weak = weak_from_this();
    auto delay = std::chrono::duration_cast<platform::Duration>(std::chrono::duration<double>(seconds));
    return env_.main->asyncAfter(delay, [weak, work = std::move(work)] {
        if (auto self = weak.lock()) work(*self);
    });
}

// This device's key: cached once read; "--ephemeral-key" keeps a fresh one in memory only.
std::optional<DeviceKey> ClientModel::deviceKey() {
    if (cachedKey_) return cachedKey_;
    if (env_.switches.ephemeralKey) {
        cachedKey_ = DeviceKey();
        return cachedKey_;
    }
    try {
        auto account = KeyStore::account(KeyStore::clientAccount, scratch_);
        cachedKey_ = env_.vault ? KeyStore::deviceKey(account, *env_.vault) : KeyStore::deviceKey(account);
        return cachedKey_;
    } catch (const std::exception& error) {
        message_ = keyFailureMessage;
        log(fmt::format("keychain: {}", error.what()));
        notify();
        return std::nullopt;
    }
}

std::vector<SavedHost> ClientModel::loadPaired() const {
    // The staged mode's made-up hosts stand in for the saved ones; nothing stored is read.
    if (env_.switches.pretendMacs) return pretendHosts(env_.switches);
    auto list = SavedHostList::load(*env_.store);
    return list.hosts;
}

void ClientModel::savePaired() {
    auto list = SavedHostList::load(*env_.store);
    list.hosts = paired_;
    list.save(*env_.store);
}

void ClientModel::setPaired(std::vector<SavedHost> hosts) {
    paired_ = std::move(hosts);
    savePaired();
    // A host just paired or forgotten leaves or joins the hosts offered for pairing.
    nearbyChanged(nearbyHosts_);
    notify();
}

const SavedHost* ClientModel::savedHost(const std::string& name,
                                        const std::optional<std::string>& keyID) const {
    if (keyID) {
        for (const auto& h : paired_)
            if (h.id() == *keyID) return &h;
        return nullptr;
    }
    for (const auto& h : paired_)
        if (h.name == name) return &h;
    return nullptr;
}

void ClientModel::forget(const SavedHost& host) {
    auto id = host.id();
    if (session_ && sessionKeyID_ == id) disconnect();
    if (auto probe = probes_.find(id); probe != probes_.end()) {
        auto dialer = probe->second;
        env_.work->async([dialer] { dialer->cancel(); });
        probes_.erase(probe);
    }
    hostStatus_.erase(id);
    macStatus_.erase(id);
    statusWays_.erase(id);
    auto hosts = paired_;
    std::erase_if(hosts, [&](const SavedHost& h) { return h.key == host.key; });
    if (hosts.size() == paired_.size()) return;
    log(fmt::format("forgot {} (key ID {})", host.name, id));
    setPaired(std::move(hosts));
    hostStatusChanged();
}

void ClientModel::move(std::size_t from, std::size_t to) {
    if (from >= paired_.size() || to >= paired_.size() || from == to) return;
    auto hosts = paired_;
    auto host = hosts[from];
    hosts.erase(hosts.begin() + static_cast<std::ptrdiff_t>(from));
    hosts.insert(hosts.begin() + static_cast<std::ptrdiff_t>(to), std::move(host));
    setPaired(std::move(hosts));
}

void ClientModel::learn(const std::optional<std::string>& kind,
                        const std::optional<std::vector<std::string>>& addresses, const std::string& keyID) {
    auto hosts = paired_;
    auto it = std::find_if(hosts.begin(), hosts.end(), [&](const SavedHost& h) { return h.id() == keyID; });
    if (it == hosts.end()) return;
    bool k = it->learnKind(kind);
    bool a = it->learnAddresses(addresses);
    if (!k && !a) return;
    auto record = *it;
    setPaired(std::move(hosts));
    if (k)
        log(fmt::format("{} (key ID {}) says it is a host of the kind {}", record.name, keyID,
                        record.kind.value_or("")));
    if (a)
        log(fmt::format("{} (key ID {}) said where it may be found; kept: {}", record.name, keyID,
                        fmt::join(record.addresses, ", ")));
}

void ClientModel::checkOwner(const std::string& reason, std::function<void(ClientModel&)> then) {
    if (authenticating_ || !env_.ownerCheck) return;
    authenticating_ = true;
    notify();
    std::weak_ptr<ClientModel> weak = weak_from_this();
    auto main = env_.main;
    auto name = env_.ownerCheck->name();
    env_.ownerCheck->ask(reason, [weak, main, then = std::move(then), name](OwnerCheck::Answer answer) {
        main->async([weak, then, answer, name] {
            auto self = weak.lock();
            if (!self) return;
            self->authenticating_ = false;
            switch (answer.outcome) {
            case OwnerCheck::Outcome::confirmed:
                then(*self);
                break;
            case OwnerCheck::Outcome::cancelled:
                break;
            case OwnerCheck::Outcome::failed:
                self->log(fmt::format("owner check failed: {}",
                                      answer.code ? std::to_string(*answer.code) : std::string("no code")));
                self->message_ = name.starts_with("the ") ? std::string("That was not accepted. Try again.")
                                                          : name + " did not recognise you. Try again.";
                break;
            }
            self->notify();
        });
    });
}

void ClientModel::setAskFirst(const SavedHost& host, bool on) {
    auto apply = [key = host.key, name = host.name, on](ClientModel& self) {
        auto hosts = self.paired_;
        auto it = std::find_if(hosts.begin(), hosts.end(), [&](const SavedHost& h) { return h.key == key; });
        if (it == hosts.end()) return;
        it->askFirst = on;
        self.setPaired(std::move(hosts));
        auto checkName = self.env_.ownerCheck ? self.env_.ownerCheck->name() : std::string("the password");
        self.log(fmt::format("{}: {} {} before connecting", name, on ? "asks for" : "no longer asks for",
                             checkName));
    };
    if (on)
        apply(*this);
    else
        checkOwner("Stop asking before connecting to " + host.name, apply);
}

void ClientModel::showNotice(const std::string& text, double seconds) {
    notice_ = text;
    auto serial = ++noticeSerial_;
    notify();
    after(seconds, [serial](ClientModel& self) {
        if (self.noticeSerial_ != serial) return;
        self.notice_.reset();
        self.notify();
    });
}

} // namespace quorvane::client
