#pragma once

// The window bar over the bottom of the picture: one tile per window of the host, with its picture and
// title, the host's front window marked and minimised ones dimmed. A click brings the window forward on the
// host; a right click offers the other acts. It only reads the model's window bar and calls its actions.

#include "Client/Core/Observers.hpp"

#include <QStringList>
#include <QWidget>

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

class QHBoxLayout;
class QLabel;
class QScrollArea;
class QToolButton;

namespace quorvane::client {

class WindowBarState;
class HostMenus;
class HostMenuButton;

class WindowBarStrip final : public QWidget {
public:
    static constexpr int tileWidth = 168;
    static constexpr int pictureHeight = 96;

    // With `menus`, a button at its start shows the menus of the host's app in front.
    explicit WindowBarStrip(std::shared_ptr<WindowBarState> bar, std::shared_ptr<HostMenus> menus = nullptr,
                            QWidget* parent = nullptr);
    ~WindowBarStrip() override;

    // Follows the model: shown while the bar is, with a tile per listed window.
    void refresh();
    // The height it wants at the bottom of the picture.
    int stripHeight() const;
    // Told when the strip shows or hides, so that what sits above it moves.
    std::function<void()> shownChanged;

    // For tests: the tiles in list order, with the window id each stands for.
    const std::vector<QToolButton*>& tiles() const { return tiles_; }
    std::uint32_t windowOf(const QToolButton* tile) const;
    QLabel* emptyLabel() const { return empty_; }
    HostMenuButton* menuButton() const { return menuButton_; }
    // The acts a right click on a tile offers, as titled.
    QStringList actsFor(std::uint32_t id) const;
    void runAct(std::uint32_t id, const QString& act);

private:
    void rebuild();
    void showMenu(std::uint32_t id, const QPoint& at);

    const std::shared_ptr<WindowBarState> bar_;
    Observers::Subscription watch_;
    QScrollArea* scroll_ = nullptr;
    QWidget* row_ = nullptr;
    QHBoxLayout* rowLayout_ = nullptr;
    QLabel* empty_ = nullptr;
    HostMenuButton* menuButton_ = nullptr;
    std::vector<QToolButton*> tiles_;
    std::vector<std::uint32_t> ids_;
};

} // namespace quorvane::client
