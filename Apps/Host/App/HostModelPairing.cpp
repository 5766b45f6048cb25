// The model's pairing code, the server's status reports and the pair-request panel.

#include "Host/App/HostModel.hpp"

#include "QuorvaneKit/Clipboard/PasteboardTypes.hpp"
#include "QuorvaneKit/Crypto/KeyStore.hpp"

namespace quorvane::host {

// Carries a pairing code from its offer to its end and turns the server's status reports into what
// the windows show. A code arrives through a server callback; its timer or a reported pairing ends
// it through endPairing(). statusChanged() compares each report with what was last seen, so a
// repeated one opens no panel and reloads no list again. Changes reach the windows through
// changed(), which a new file count alone reaches at a limited pace. The server and timer
// callbacks hold the model weakly.
std::string HostModel::displayName(const std::optional<std::string>& id, const std::string& fallback) const {
    if (!id) return fallback;
    for (const auto& device : paired_)
        if (device.id() == *id) return device.shownName();
    return fallback;
}

void HostModel::startPairing() {
    if (env_.ownWindowsExposed && env_.ownWindowsExposed()) {
        log("pairing: no code shown: a restricted device is connected and this app's windows are in its "
            "picture");
        // pairingNote() prefers pairedNote_, so the older note has to go or this refusal would
        // stay hidden.
        pairedNote_.reset();
        pairingNote_ = "A device that may not do everything is connected, and it would see this code in its "
                       "picture. Disconnect it, then pair.";
        changed();
        return;
    }
    std::weak_ptr<HostModel> weak = weak_from_this();
    env_.server->pairingCodeForWindow(
        [weak](std::optional<PairingCode> code, std::optional<WallTime> expires) {
            auto self = weak.lock();
            if (!self) return;
            if (!code || !expires) {
                self->pairedNote_.reset();
                self->pairingNote_ = "No pairing code was made: this computer's key could not be read.";
                self->changed();
                return;
            }
            self->pairingCode_ = code->encoded();
            self->pairingImage_ = platform::qrcode::encode(*self->pairingCode_);
            self->pairingExpires_ = expires;
            self->pairingNote_.clear();
            self->pairedNote_.reset();
            self->changed();
            if (const auto views = self->views_.lock()) views->showPairing();
            // The timer of a code shown earlier would otherwise cancel this one before its time.
            self->pairingTimer_.cancel();
            // An expiry already past gives a delay of zero instead of a negative one: 3 seconds
            // late becomes 0, 40 seconds ahead stays 40.
            const auto left = std::max(std::chrono::system_clock::duration::zero(),
                                       *expires - std::chrono::system_clock::now());
            self->pairingTimer_ =
                self->env_.main->asyncAfter(std::chrono::duration_cast<platform::Duration>(left), [weak] {
                    if (auto model = weak.lock()) {
                        model->env_.server->cancelPairing();
                        model->endPairing("The code expired. Make a new one to pair.");
                    }
                });
        });
}

// Remembers the code before handing it on, so that pairingCodeGivenOut() can match it once the
// window shows the same one. `done` is called even when the model is gone or no code was made.
void HostModel::givePairingCodeOut(ServerControl::CodeDone done) {
    std::weak_ptr<HostModel> weak = weak_from_this();
    env_.server->givePairingCodeOut(
        [weak, done = std::move(done)](std::optional<PairingCode> code, std::optional<WallTime> expires) {
            if (const auto self = weak.lock(); self && code) self->givenOutCode_ = code->encoded();
            done(std::move(code), expires);
        });
}

std::string HostModel::pairingNote() const {
    // "Paired with" names the device as it is called now: a rename after the pairing shows there too.
    if (pairedNote_) return "Paired with " + displayName(pairedNote_->id, pairedNote_->name) + ".";
    return pairingNote_;
}

void HostModel::endPairing(const std::string& note) {
    pairedNote_.reset();
    pairingTimer_.cancel();
    pairingTimer_ = {};
    pairingCode_.reset();
    pairingImage_.reset();
    pairingExpires_.reset();
    pairingNote_ = note;
    changed();
    if (const auto views = views_.lock()) views->closePairing();
}

bool HostModel::copyPairingCode() {
    if (!pairingCode_ || !env_.pasteboard) return false;
    // Marked so that clipboard sharing never sends the code to a device.
    const Bytes text(pairingCode_->begin(), pairingCode_->end());
    return env_.pasteboard->write(
        {{PasteboardTypes::plainText, text}, {PasteboardTypes::localOnly, Bytes{}}});
}

void HostModel::copyPairingCodeShowingCopied() {
    // "Copied" is said only when the code really went on the clipboard.
    if (!copyPairingCode()) return;
    codeCopied_ = true;
    changed();
    if (env_.announce) env_.announce("Copied");
    std::weak_ptr<HostModel> weak = weak_from_this();
    env_.main->asyncAfter(platform::seconds(copiedSeconds), [weak] {
        if (auto self = weak.lock()) {
            self->codeCopied_ = false;
            self->changed();
        }
    });
}

void HostModel::statusChanged(const HostStatus& status) {
    const HostStatus old = status_;
    status_ = status;
    if (env_.notifier)
        env_.notifier->statusChanged(
            old, status_, [this](const std::optional<std::string>& id, const std::string& fallback) {
                return displayName(id, fallback);
            });

    // Compared with the last request handled, so one repeated in later reports does not open its
    // panel again.
    if (status_.pairRequest != shownRequest_) {
        shownRequest_ = status_.pairRequest;
        if (shownRequest_ && scratch() && env_.options.nearbyAutoAllow) {
            env_.server->answerPairRequest(shownRequest_->id, true);
        } else if (shownRequest_) {
            if (env_.requestPanel) {
                std::weak_ptr<HostModel> weak = weak_from_this();
                // The answer carries the id of the request that was shown, so a late click cannot
                // answer a newer one.
                env_.requestPanel->show(*shownRequest_, [weak, id = shownRequest_->id](bool allow) {
                    if (auto self = weak.lock()) self->env_.server->answerPairRequest(id, allow);
                });
            }
        } else if (env_.requestPanel) {
            env_.requestPanel->close();
        }
    }
    if (status_.listVersion != seenListVersion_) {
        seenListVersion_ = status_.listVersion;
        paired_ = env_.loadPaired();
        if (!paired_.empty() && env_.store && !env_.store->boolean("guideDone"))
            env_.store->set("guideDone", true);
    }
    // Several pairings within one report give a single note, for the last one: a count going from
    // 2 to 4 passes here once.
    if (status_.pairedEvents != seenPairedEvents_) {
        seenPairedEvents_ = status_.pairedEvents;
        if (status_.lastPaired) {
            endPairing("");
            // Set only after endPairing(), which clears it; the second changed() then draws it.
            pairedNote_ = PairedNote{status_.lastPairedID, *status_.lastPaired};
            changed();
        }
    }
    if (onStatusChanged) onStatusChanged(old, status_);
    // The old status with the new file fields put in: if that equals the new status, only the
    // files changed. A count going from 4 to 5 alone is spaced in time; together with another
    // difference it is drawn at once.
    HostStatus withFiles = old;
    withFiles.lastFile = status_.lastFile;
    withFiles.filesReceived = status_.filesReceived;
    if (withFiles == status_ && old != status_) return fileCountChanged();
    changed();
}

void HostModel::fileCountChanged() {
    if (fileRedrawDue_) return;
    const auto now = env_.main->now();
    const auto spacing = platform::seconds(fileRedrawSeconds);
    if (!fileRedrawnAt_ || now - *fileRedrawnAt_ >= spacing) {
        fileRedrawnAt_ = now;
        return changed();
    }
    fileRedrawDue_ = true;
    std::weak_ptr<HostModel> weak = weak_from_this();
    fileRedraw_ = env_.main->asyncAfter(*fileRedrawnAt_ + spacing - now, [weak] {
        auto self = weak.lock();
        if (!self) return;
        self->fileRedrawnAt_ = self->env_.main->now();
        self->changed();
    });
}

// The panel is owned from here on; the views are not, and calls to them are skipped once they are
// gone.
void HostModel::attachViews(std::shared_ptr<PairRequestPanel> panel, std::shared_ptr<HostViews> views) {
    env_.requestPanel = std::move(panel);
    views_ = std::move(views);
}

// Observers run in the order they were added; one must not call observe(), since growing the list
// would invalidate this loop.
void HostModel::changed() {
    // What the windows draw now includes any file count still waiting for its turn.
    fileRedraw_.cancel();
    fileRedrawDue_ = false;
    for (const auto& observer : observers_)
        observer();
}

} // namespace quorvane::host
