/*
 * Copies the update checker's offer, note and switch for readers here and passes requests on to
 * it. setUp() must follow make(), since it connects the checker's changes to updatesChanged().
 */
#include "Client/Core/Updates.hpp"

namespace quorvane::client {

std::shared_ptr<Updates> Updates::make(Setup setup) {
    return std::shared_ptr<Updates>(new Updates(std::move(setup)));
}

Updates::Updates(Setup setup) : setup_(std::move(setup)), changed_(setup_.main) {
    setup_.services.main = setup_.main;
    checker_ = UpdateChecker::make(UpdateCheck::Platform::linuxDesktop,
                                   UpdateChecker::testFeed(setup_.feedSwitch), setup_.services);
}

void Updates::setUp() {
    // Set here and not in the constructor, because weak_from_this() gives nothing until a
    // shared_ptr owns the object.
    checker_->onChange = [weak = weak_from_this()] {
        if (auto self = weak.lock()) self->updatesChanged();
    };
    offer_ = checker_->offer();
    note_ = checker_->note();
    lookForUpdates_ = checker_->enabled();
    changed_.notify();
    // A scratch run never asks the version feed unless it was given a test feed.
    if (setup_.scratch && !UpdateChecker::testFeed(setup_.feedSwitch)) return;
    checker_->start();
}

void Updates::updatesChanged() {
    offer_ = checker_->offer();
    note_ = checker_->note();
    lookForUpdates_ = checker_->enabled();
    changed_.notify();
    if (checkAsked_) {
        // Cleared before the call, so that a check asked from within menuCheckAnswered() is still
        // answered by a later change.
        checkAsked_ = false;
        if (menuCheckAnswered) menuCheckAnswered();
    }
}

void Updates::setLookForUpdates(bool on) {
    lookForUpdates_ = on;
    if (checker_->enabled() != on) checker_->setEnabled(on);
    changed_.notify();
}

void Updates::checkNow() {
    checker_->check();
}

bool Updates::checkFromMenu() {
    // On false no answer follows, so the caller must not wait for menuCheckAnswered().
    if (!checker_->enabled()) return false;
    // A check already under way answers this one too.
    checkAsked_ = true;
    checker_->check();
    return true;
}

} // namespace quorvane::client
