/*
 * Builds the controller reader around callbacks that ask the connection and the stored choices
 * afresh, and passes changes in either back to it, so that it decides again whether it may play. A
 * connection notification first points the quick-action store at the session's host and then
 * updates the reader. Quick actions leave by a path of their own, run(), which checks the session
 * itself and sends through the connection. The callbacks hold weak pointers, so they do nothing or
 * give a fallback once their target has gone.
 */
#include "Client/Controllers/ControllerWiring.hpp"

#include "Client/Controllers/ControllerChoices.hpp"
#include "Client/Controllers/GameControllerInput.hpp"
#include "Client/Controllers/QuickActionStore.hpp"
#include "Client/Controllers/QuickActionsSheet.hpp"
#include "Client/Core/Connection.hpp"
#include "Client/Core/SavedHosts.hpp"
#include "Client/Model/ClientModel.hpp"
#include "Platform/Controllers/Controllers.hpp"

#include <QPointer>

namespace quorvane::client {

// The order matters: the parts must already be owned by a shared_ptr, since the helpers call
// weak_from_this(), and connection_ must be set before readerSetup() copies it into the reader's
// callbacks. followChoices() needs choices to exist, and reading starts last, once everything a
// controller change can reach is in place.
std::shared_ptr<ControllerParts> ControllerParts::make(Setup setup) {
    auto parts = std::make_shared<ControllerParts>();
    const auto connection = setup.model->connection();
    parts->connection_ = connection;
    parts->log_ = setup.log;
    parts->pretendHostTakesController_ = setup.pretendHostTakesController;
    parts->choices = std::make_shared<ControllerChoices>(setup.standard, setup.model->savedHosts());
    parts->quick = std::make_shared<QuickActionStore>(setup.standard, setup.main);
    parts->input = GameControllerInput::make(parts->readerSetup(setup));
    parts->followChoices();

    connection->replies().add(parts);
    connection->steps().add(parts);
    parts->followConnection(setup.model->savedHosts());
    // "--run-action": own actions first, then the ready-made ones of the host's kind, by id or exact name.
    setup.model->runAction = [weak = std::weak_ptr<ControllerParts>(parts)](const std::string& name) {
        if (const auto p = weak.lock()) p->runByName(name);
    };
    parts->input->start();
    return parts;
}

std::optional<std::string> ControllerParts::sessionHost() const {
    const auto c = connection_.lock();
    return c && c->session() ? std::optional(c->session()->hostName()) : std::nullopt;
}

// These parts own the reader and the reader keeps these callbacks, so a strong pointer to the
// parts in them would form a cycle that keeps both alive.
GameControllerInput::Setup ControllerParts::readerSetup(const Setup& setup) {
    std::weak_ptr<ControllerParts> weak = weak_from_this();
    std::weak_ptr<Connection> weakConnection = connection_;
    GameControllerInput::Setup input;
    input.main = setup.main;
    input.controllers = setup.controllers;
    input.log = setup.log;
    input.model.sessionHost = [weakConnection]() -> std::optional<std::string> {
        const auto c = weakConnection.lock();
        return c && c->session() ? std::optional(c->session()->hostName()) : std::nullopt;
    };
    input.model.connected = [weakConnection] {
        const auto c = weakConnection.lock();
        return c && c->connected();
    };
    // A connection that has gone counts as watch-only, the answer that keeps the reader from
    // playing.
    input.model.watchOnly = [weakConnection] {
        const auto c = weakConnection.lock();
        return !c || c->watchOnly();
    };
    input.model.controlAllowed = [weakConnection] {
        const auto c = weakConnection.lock();
        return c && c->hostAllows().control;
    };
    input.model.asPad = [weak] {
        const auto p = weak.lock();
        return p && p->choices->asPad(p->hostTakesController(), p->sessionHost());
    };
    input.model.mapping = [weak](const std::string& host) {
        const auto p = weak.lock();
        return p ? p->choices->mapping(host) : ControllerMapping::standard();
    };
    input.model.send = [weakConnection](const InputEvent& event) {
        if (const auto c = weakConnection.lock()) c->sendInput(event);
    };
    return input;
}

void ControllerParts::followChoices() {
    std::weak_ptr<ControllerParts> weak = weak_from_this();
    // Only a change for the session's own host is passed on; without a session the comparison is
    // false. Another host's mapping is fetched by name when the reader goes live there.
    choices->mappingStored = [weak](const std::string& host) {
        const auto p = weak.lock();
        if (p && p->sessionHost() == host) p->input->mappingChanged();
    };
    choices->playAsStored = [weak](const std::string& host, ControllerChoices::PlayAs choice) {
        const auto p = weak.lock();
        if (!p || p->sessionHost() != host) return;
        if (p->log_)
            p->log_(std::string("game controller plays as ") +
                    (choice == ControllerChoices::PlayAs::keys ? "keys and mouse" : "a controller") + " on " +
                    host);
        p->input->update();
    };
}

void ControllerParts::followConnection(const std::shared_ptr<SavedHosts>& savedHosts) {
    const auto connection = connection_.lock();
    if (!connection) return;
    std::weak_ptr<ControllerParts> weak = weak_from_this();
    std::weak_ptr<Connection> weakConnection = connection;
    std::weak_ptr<SavedHosts> weakSaved = savedHosts;
    watches.push_back(connection->observe([weak, weakConnection, weakSaved] {
        const auto p = weak.lock();
        const auto c = weakConnection.lock();
        if (!p || !c) return;
        // The quick actions follow the host being connected to, and learn its kind once it is connected.
        const auto& session = c->session();
        // sessionSeen_ is only compared, never dereferenced, so it may outlive the session it
        // points to. A different pointer means a new session or none, and either way the host's
        // kind has to be learned again.
        if (session.get() != p->sessionSeen_) {
            p->sessionSeen_ = session.get();
            p->learnedForSession_ = false;
            if (session) {
                const auto saved = weakSaved.lock();
                const SavedHost* host =
                    saved ? saved->savedHost(session->hostName(), c->sessionKeyID()) : nullptr;
                p->quick->load(session->hostName(), host ? host->kind : KindText());
            }
        }
        // Runs once per session, on the first notification that finds it connected. If the host
        // gives no kind, the one the store already has is handed back to it.
        if (session && c->connected() && !p->learnedForSession_) {
            p->learnedForSession_ = true;
            const auto kind = c->hostKindNow();
            p->quick->learned(kind ? kind : p->quick->hostKind());
        }
        p->input->update();
    }));
}

void ControllerParts::runByName(const std::string& name) const {
    std::vector<QuickAction> candidates = quick->own();
    const auto& common = CommonShortcuts::all(quick->hostKind());
    candidates.insert(candidates.end(), common.begin(), common.end());
    std::string pinned;
    for (const auto& a : quick->pinned())
        pinned += (pinned.empty() ? "" : ", ") + a.name;
    // The first match in list order wins, whether by id or by name, so an own action named like a
    // ready-made one's id hides that one.
    const auto found = std::find_if(candidates.begin(), candidates.end(),
                                    [&](const QuickAction& a) { return a.id == name || a.name == name; });
    if (found == candidates.end()) {
        if (log_) log_("run-action: nothing called " + name + "; pinned: " + pinned);
        return;
    }
    if (log_)
        log_("run-action: " + found->name + ", " + std::to_string(found->events().size()) +
             " events; pinned: " + pinned);
    run(*found);
}

ControllerParts::~ControllerParts() {
    if (input) input->stopReading();
    if (const auto c = connection_.lock()) {
        c->replies().remove(*this);
        c->steps().remove(*this);
    }
}

void ControllerParts::rumble(const Rumble& rumble) {
    input->rumble(rumble);
}

// Both calls need the session to be there still: releaseAll() sends nothing once the session or
// its permission to control is gone.
void ControllerParts::userDisconnecting() {
    input->releaseAll();
    input->stopAllRumble();
}

bool ControllerParts::hostTakesController() const {
    return hostSaidController() || pretendHostTakesController_;
}

bool ControllerParts::hostSaidController() const {
    const auto c = connection_.lock();
    return c && c->connected() && c->session() &&
           c->session()->hostMoreCapabilities().contains(MoreCapabilities::gameController);
}

bool ControllerParts::run(const QuickAction& action) const {
    const auto c = connection_.lock();
    if (!c || !c->session() || !c->connected()) return false;
    if (c->watchOnly()) {
        c->heldBack();
        return false;
    }
    // A shortcut with a system meaning goes out as one request instead of as key events. It does
    // not pass through sendInput(), so permission to control is checked here.
    if (action.kind == QuickAction::Kind::shortcut)
        if (const auto meaning = action.systemAction()) {
            if (!c->hostAllows().control) return false;
            c->session()->send(SystemActionRequest(*meaning));
            return true;
        }
    // The call stands to the left of && so that each event is tried even after one fails: with
    // three events and the second refused, the third still goes out and the result is false. An
    // action without events gives true.
    bool sent = true;
    for (const auto& event : action.events())
        sent = c->sendInput(event) && sent;
    return sent;
}

} // namespace quorvane::client

namespace quorvane::client {

// The sheet deletes itself on close, so the returned pointer must not be used after that; the
// navigation callback holds a QPointer for the same reason.
QuickActionsSheet* ControllerParts::openQuickActions(QWidget* parent) {
    const auto c = connection_.lock();
    const std::string hostName = c && c->session() ? c->session()->hostName() : quick->host().value_or("");
    std::weak_ptr<ControllerParts> weak = weak_from_this();
    auto* sheet = new QuickActionsSheet(
        quick,
        [weak](const QuickAction& action) {
            const auto p = weak.lock();
            return p && p->run(action);
        },
        hostName, parent);
    sheet->setAttribute(Qt::WA_DeleteOnClose);
    input->navigation = [guarded = QPointer<QuickActionsSheet>(sheet)](const ControllerNavCommand& command) {
        if (guarded) guarded->navigate(command);
    };
    input->setCoveredBySheet(true);
    // Without this the reader would stay covered after the sheet closes, and the controller could
    // not play on the host again.
    QObject::connect(sheet, &QDialog::finished, [weak] {
        if (const auto p = weak.lock()) {
            p->input->setCoveredBySheet(false);
            p->input->navigation = nullptr;
        }
    });
    sheet->open();
    return sheet;
}

} // namespace quorvane::client
