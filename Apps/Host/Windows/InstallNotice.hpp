#pragma once

// The offer to install for this user, in the panel: its question or its outcome, and its answers.

#include "Shared/Install/InstallOffer.hpp"

#include <QFrame>
#include <memory>

namespace quorvane::host::windows {

class InstallNotice : public QFrame {
public:
    // None while there is nothing to show.
    static InstallNotice* make(const std::shared_ptr<shared::InstallOffer>& offer);

private:
    explicit InstallNotice(const std::shared_ptr<shared::InstallOffer>& offer);
};

} // namespace quorvane::host::windows
