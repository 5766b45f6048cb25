/*
 * Carries a request to open a pinned app through a connect that may drop and come back.
 * connectAndOpen() lays a step in next_, connecting() makes it the pending one, and run() is then
 * tried at each report of the connection or of the host's lock until its conditions hold and the
 * app list is asked for. listArrived() ends the step by opening the app or saying it is gone. The
 * timer and both watches hold weak references, so none of them keeps the object alive.
 */
#include "Client/Features/Apps/PendingApps.hpp"

#include "Client/Core/Connection.hpp"
#include "Client/Core/Notices.hpp"
#include "Client/Features/Apps/PinStore.hpp"
#include "Client/Features/Apps/RemoteApps.hpp"
#include "QuorvaneKit/Pairing/SavedHost.hpp"

namespace quorvane::client {

PendingApps::PendingApps(Setup setup) : setup_(std::move(setup)) {}

std::shared_ptr<PendingApps> PendingApps::make(Setup setup) {
    auto pending = std::shared_ptr<PendingApps>(new PendingApps(std::move(setup)));
    std::weak_ptr<PendingApps> weak = pending;
    const auto follow = [weak] {
        if (auto self = weak.lock()) self->connectionChanged();
    };
    const auto& connection = pending->setup_.connection;
    pending->watch_ = connection->observe(follow);
    // The step waits for the host's word on its lock.
    pending->hostWatch_ = connection->hostSays().observe(follow);
    connection->steps().add(pending);
    return pending;
}

// A fresh connect takes whatever lies in next_; with nothing there, an older pending step is
// dropped too. A reconnect clears just what belongs to one attempt, so the lock wait starts over
// for the new session while the step and noticeGiven_ stay.
void PendingApps::connecting(bool fresh) {
    if (fresh) {
        step_ = std::exchange(next_, std::nullopt);
        noticeGiven_ = false;
    }
    lockWaitOver_ = false;
    connectedSession_ = nullptr;
    lockWait_.cancel();
}

void PendingApps::connectAndOpen(const PinnedApp& pin, const SavedHost& host) {
    log("apps: " + pin.name + " tapped on " + host.name + "'s card");
    // Laid down before connect(), because connecting(true) picks it up from next_ while that call
    // runs.
    next_ = Step{host.name, host.id(), pin, false, {}};
    setup_.connection->connect(Connection::ConnectRequest(host.name));
    // A connect that never started (the owner was asked first and said no) carries nothing later.
    next_.reset();
}

void PendingApps::tell(const std::string& text) const {
    setup_.notices->showNotice(text, Notices::noticeSeconds);
}

void PendingApps::connectionChanged() {
    const auto& connection = *setup_.connection;
    const auto& session = connection.session();
    if (session) {
        // Remembers that a session existed. Without it, a report that comes before the first
        // session would look like a lost connection and drop the step too early.
        hadSession_ = true;
    } else if (hadSession_ && !connection.reconnecting()) {
        // The session is gone and nothing brings it back.
        hadSession_ = false;
        step_.reset();
    }
    // Lets sessionConnected() run once per session; later reports of the same session go straight
    // to run(). The pointer is compared, never followed.
    if (session && connection.connected() && session.get() != connectedSession_) {
        connectedSession_ = session.get();
        sessionConnected(session);
        return;
    }
    // Every report of the host's lock state (and any other change) may let the step go on.
    run();
}

void PendingApps::sessionConnected(const std::shared_ptr<ClientSession>& session) {
    const auto& connection = *setup_.connection;
    std::weak_ptr<PendingApps> weak = weak_from_this();
    std::weak_ptr<ClientSession> weakSession = session;
    lockWait_ = setup_.main->asyncAfter(platform::seconds(lockWaitSeconds), [weak, weakSession] {
        auto self = weak.lock();
        const auto s = weakSession.lock();
        // A timer left from an earlier session must not end the wait of the present one.
        if (!self || !s || self->setup_.connection->session() != s) return;
        self->lockWaitOver_ = true;
        self->run();
    });
    const std::string host = session->hostName();
    if (step_ && step_->host == host) return run();
    const bool lists = connection.hostOffers(Capabilities::appList);
    const auto& mac = connection.sessionKeyID();
    // Reached with no step for this host: someone who pinned apps here still learns why they
    // cannot be opened, at most once per connect request.
    if (!lists && !noticeGiven_ && mac && !setup_.pins->all().pins(*mac).empty()) {
        noticeGiven_ = true;
        tell(host + " no longer lists its apps: update Quorvane Host there");
    }
}

void PendingApps::run() {
    const auto& connection = *setup_.connection;
    const auto& session = connection.session();
    if (!step_ || !session || session->hostName() != step_->host) return;
    const std::string host = step_->host;
    // Once the host offers its list: once connected to one whose hello lists it, or once it said so.
    if (!connection.hostOffers(Capabilities::appList)) {
        // Before the session is connected, a missing offer may just mean the hello has not come,
        // so the step stays. Once connected it is final.
        if (!connection.connected()) return;
        step_.reset();
        log("apps: " + host + " does not list its apps; nothing opened from its card");
        noticeGiven_ = true;
        tell(host + " no longer lists its apps: update Quorvane Host there");
        return;
    }
    // What the host says of its lock first, or two seconds after the session connected.
    if (!connection.hostSays().lockHeard() && !lockWaitOver_) return;
    if (connection.hostSays().locked()) {
        // The step stays pending through a lock. run() comes back here at each report, and
        // toldLocked keeps the notice from being shown again.
        if (step_->toldLocked) return;
        step_->toldLocked = true;
        tell("Opens " + step_->pin.name + " once " + host + " is unlocked");
        log("apps: " + host + " is locked; waiting for it to be unlocked");
        return;
    }
    // One request per session. After a reconnect askedOf holds the old session or has expired, so
    // it differs from the new one and the list is asked for again.
    if (step_->askedOf.lock() == session) return;
    step_->askedOf = session;
    log("apps: asking " + host + " for its list, to open " + step_->pin.name);
    setup_.apps->open(host);
}

void PendingApps::listArrived(const AppListReply& reply) {
    const auto& session = setup_.connection->session();
    if (!step_ || !session || session->hostName() != step_->host || step_->askedOf.lock() != session ||
        !reply.apps)
        return;
    // The pin is looked up in the list RemoteApps took in, with its names already cut and sorted,
    // not in the raw reply.
    const auto& listed = setup_.apps->apps();
    const auto apps = listed ? *listed : std::vector<InstalledApp>{};
    // An empty list without a note is a real answer: the app is gone. An empty list with a note is
    // a refusal; the step then survives only if the host is locked, with askedOf cleared so that
    // run() can ask again after the unlock.
    if (!reply.apps->empty() || !reply.note) {
        // Taken out before anything below runs, so a call made from openApp() finds no step
        // pending.
        const auto step = *std::exchange(step_, std::nullopt);
        const auto found = step.pin.find(apps);
        if (!found) {
            log("apps: " + step.pin.name + " (" + step.pin.bundleID + ") is not in " + step.host +
                "'s list any more");
            tell(step.pin.name + " is not on " + step.host + " any more");
            return;
        }
        setup_.pins->update([&](AppPins& pins) { pins.refresh(step.pin, *found, step.mac); });
        if (!setup_.apps->icon(found->iconKey)) setup_.apps->fetchIcon(*found);
        setup_.apps->openApp(*found);
        return;
    }
    // The host declined to list (it does while locked): asked again once it is unlocked.
    if (setup_.connection->hostSays().locked())
        step_->askedOf.reset();
    else
        step_.reset();
}

} // namespace quorvane::client
