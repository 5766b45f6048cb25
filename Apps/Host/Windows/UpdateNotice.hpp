#pragma once

// The notice of a newer version: its sentence, the first line of its notes and a link that opens the
// download place in the browser. Nothing is downloaded or installed here.

#include "QuorvaneKit/Updates/UpdateCheck.hpp"

#include <QFrame>

namespace quorvane::host::windows {

class UpdateNotice : public QFrame {
public:
    // `sentence`: the checker's words for the offer on this system.
    UpdateNotice(const UpdateCheck::Offer& offer, const std::string& sentence);
};

} // namespace quorvane::host::windows
