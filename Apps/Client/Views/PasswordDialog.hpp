#pragma once

#include "Client/Core/PamOwnerCheck.hpp"

#include <functional>

class QWidget;

namespace quorvane::client {

// The owner check's question: the password of this computer's account, asked in a window-modal dialog over
// the window `parent` gives at the time (none: a window of its own). The answer comes when the person
// answers; a cancel, or the dialog closed any other way, answers none.
PamOwnerCheck::AskPassword passwordDialog(std::function<QWidget*()> parent);

} // namespace quorvane::client
