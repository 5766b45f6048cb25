#pragma once

#include <memory>

class QWidget;

namespace quorvane::client {

class ClientModel;
class Connection;
class MainWindow;
namespace home {
class HomeServices;
}

// Follows whether the viewer's window can be seen (shown, not minimised) and tells the connection's stream
// on each change, so a hidden viewer asks the host to pause its picture. Lives as long as `window`.
void watchPictureVisibility(QWidget& window, std::weak_ptr<Connection> connection);

// The File menu's "Check Again" (Ctrl+R): asks every saved host for its status again; disabled during a
// session, without saved hosts and while a check runs.
void addCheckAgain(MainWindow& window, std::shared_ptr<home::HomeServices> services);

// What "--minimize" asks of the model, once the view is shown: every window of the viewer minimised.
void minimizeWindowsOnRequest(ClientModel& model);

} // namespace quorvane::client
