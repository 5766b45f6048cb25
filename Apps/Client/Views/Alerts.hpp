#pragma once

#include <QMessageBox>

#include <functional>
#include <string>

namespace quorvane::client {

// The one way the viewer shows an alert: a sheet on the active window (or the first visible one), else a
// modal dialog. Texts are plain text whatever they hold. `openSettings` runs when "Settings…" is chosen.
QMessageBox* showAlert(const std::string& message, const std::string& informative,
                       bool settingsButton = false, std::function<void()> openSettings = {});

// The alert as it is built, not shown (for the above and for pictures of it).
QMessageBox* makeAlert(QWidget* parent, const std::string& message, const std::string& informative,
                       bool settingsButton);

} // namespace quorvane::client
