#pragma once

#include <memory>

class QWidget;

namespace quorvane::client {

class ClientModel;
class Connection;
class MainWindow;
struct ControllerParts;
namespace home {
class HomeServices;
}

// Follows whether the viewer's window can be seen (shown, not minimised) and tells the connection's stream
// on each change, so a hidden viewer asks the host to pause its picture. Lives as long as `window`.
void watchPictureVisibility(QWidget& window, std::weak_ptr<Connection> connection);

// The File menu's "Check Again" (Ctrl+R): asks every saved host for its status again; disabled during a
// session, without saved hosts and while a check runs.
void addCheckAgain(MainWindow& window, std::shared_ptr<home::HomeServices> services);

// The quick actions and the game controller joined to the window: the menu bar's "Shortcuts" menu after
// "Session" (enabled while connected), the quick actions in the Session menu's and the toolbar's "Shortcuts"
// submenus, their edit entries opening the quick actions sheet over the window, and File › "Game
// Controller…". Lives as long as `window`.
void addQuickActions(MainWindow& window, std::shared_ptr<ControllerParts> parts,
                     std::weak_ptr<Connection> connection);

// What "--minimize" asks of the model, once the view is shown: every window of the viewer minimised.
void minimizeWindowsOnRequest(ClientModel& model);

} // namespace quorvane::client
