/*
 * Decides whether a host offers a terminal, opens and ends the one link at a time, and stores the
 * name of the shell each host keeps. openTerminal gathers the saved host, device key, route and
 * kept shell into a link, dials it and passes its change notices on to this object's own
 * observers. The link reports shell names back through remember, and the next opening reads them
 * through keptShell. Callbacks hold weak references, so a pending one does not keep this object
 * alive.
 */
#include "Client/Features/Terminal/Terminals.hpp"

#include <algorithm>

#include "Client/Core/Connection.hpp"
#include "Client/Core/DeviceKeys.hpp"
#include "Client/Core/OwnerGate.hpp"
#include "Client/Core/SavedHosts.hpp"
#include "Client/Features/Status/Pairing.hpp"
#include "Client/Features/Status/StatusProbes.hpp"
#include "Client/Features/Terminal/TerminalLink.hpp"
#include "Platform/Defaults.hpp"
#include "QuorvaneKit/Session/ClientSession.hpp"

namespace quorvane::client {

std::shared_ptr<Terminals> Terminals::make(Setup setup) {
    // The constructor is private, which rules out make_shared; shared ownership is needed for
    // weak_from_this in openTerminal.
    return std::shared_ptr<Terminals>(new Terminals(std::move(setup)));
}

Terminals::~Terminals() = default;

// A live session with this host that has the terminal capability settles the answer, even when
// that answer is no. Otherwise the probes' result for the saved host counts, and an unknown host
// gives false.
bool Terminals::offersTerminal(const std::string& host) const {
    const auto& session = setup_.connection->session();
    if (session && session->hostName() == host &&
        setup_.connection->hostCapabilities().contains(Capabilities::terminal))
        return setup_.connection->hostAllows().terminal;
    const SavedHost* saved = setup_.savedHosts->savedHost(host);
    if (!saved) return false;
    return setup_.probes->hostsWithTerminal().contains(saved->id());
}

std::optional<std::string> Terminals::keptShell(const std::string& hostID) const {
    const auto all = setup_.standard->value(keptShellsKey);
    if (!all || !all->is_object()) return std::nullopt;
    const auto it = all->find(hostID);
    if (it == all->end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

// Rewrites the whole dictionary, and no name removes the host's entry. With {"a": "x", "b": 5}
// stored, remembering "y" for "c" leaves {"a": "x", "c": "y"}.
void Terminals::remember(const std::string& hostID, const std::optional<std::string>& shell) {
    auto all = setup_.standard->value(keptShellsKey).value_or(nlohmann::json::object());
    // Anything but a dictionary of strings counts as an empty one.
    if (!all.is_object()) all = nlohmann::json::object();
    for (auto it = all.begin(); it != all.end();)
        it = it->is_string() ? std::next(it) : all.erase(it);
    if (shell)
        all[hostID] = *shell;
    else
        all.erase(hostID);
    setup_.standard->set(keptShellsKey, all);
}

void Terminals::openTerminal(const std::string& host, bool verified) {
    // An ended link may be replaced; any other state keeps the open terminal and ignores the
    // request.
    if (terminal_ && terminal_->state().kind != TerminalLink::State::Kind::ended) return;
    const SavedHost* saved = setup_.savedHosts->savedHost(host);
    if (!saved) return;
    const auto key = setup_.keys->deviceKey();
    if (!key) return;
    const auto& session = setup_.connection->session();
    // The owner is asked only for hosts marked so, and not while a session with that host is up.
    // Consent calls this method again with verified set, which repeats the checks above because
    // the link, saved host or key may have changed meanwhile.
    if (!verified && saved->askFirst.value_or(false) && !(session && session->hostName() == host)) {
        if (setup_.owner->authenticating()) return;
        std::weak_ptr<Terminals> weak = weak_from_this();
        setup_.owner->ask("Open a terminal on " + host, [weak, host] {
            if (const auto self = weak.lock()) self->openTerminal(host, true);
        });
        return;
    }
    const std::string hostID = saved->id();
    const auto kept = keptShell(hostID);
    if (setup_.log)
        setup_.log("terminal: opening one on " + host +
                   (kept ? ", asking for the shell kept there before" : ""));
    const auto& found = setup_.pairing->foundHosts();
    const auto near = found.find(hostID);
    HostLine line{(*setup_.routes)(near == found.end() ? std::nullopt : std::optional(near->second),
                                   saved->addresses, saved->port),
                  *key, saved->key, setup_.clientName.empty() ? std::string("Linux") : setup_.clientName};
    std::weak_ptr<SavedHosts> hosts = setup_.savedHosts;
    TerminalLink::Setup linkSetup{setup_.main,
                                  setup_.queue,
                                  setup_.connector,
                                  setup_.tailscaleUp,
                                  [hosts](const std::optional<HandshakeReply>& reply, const Bytes& hostKey) {
                                      const auto list = hosts.lock();
                                      if (list && reply)
                                          list->learn(reply->kind, reply->addresses, KeyID::of(hostKey));
                                  },
                                  setup_.log,
                                  setup_.tailscaleInstalled};
    auto link = TerminalLink::make(std::move(linkSetup), host, std::move(line), kept);
    std::weak_ptr<Terminals> weak = weak_from_this();
    // Set before dial, so that a name reported early is not missed.
    link->onKeptName = [weak, hostID](std::optional<std::string> name) {
        if (const auto self = weak.lock()) self->remember(hostID, name);
    };
    link->dial();
    terminal_ = link;
    linkWatch_ = link->observe([weak] {
        if (const auto self = weak.lock()) self->changed_.notify();
    });
    changed_.notify();
}

// The watch and the link are dropped before observers are told, so they find terminal() null.
// leaveTerminalRunning keeps the same order.
void Terminals::closeTerminal() {
    if (!terminal_) return;
    terminal_->close();
    linkWatch_.reset();
    terminal_.reset();
    changed_.notify();
}

void Terminals::leaveTerminalRunning() {
    if (!terminal_) return;
    terminal_->leaveRunning();
    linkWatch_.reset();
    terminal_.reset();
    changed_.notify();
}

void Terminals::wentToBackground() {
    if (terminal_) terminal_->wentToBackground();
}

void Terminals::cameToFront() {
    if (terminal_) terminal_->cameToFront();
}

} // namespace quorvane::client
