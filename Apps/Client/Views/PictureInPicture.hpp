#pragma once

#include "Client/Session/PictureScreen.hpp"
#include "Client/Views/PictureSurface.hpp"

#include <QPointer>
#include <QWidget>

#include <functional>
#include <memory>
#include <string_view>

namespace quorvane::client {

class ViewerView;

// The session's live picture in a small always-on-top tool window. It draws the same screen as the session
// view, which shows black while the picture floats. Main thread only.
class PictureInPicture {
public:
    using Log = std::function<void(std::string_view)>;

    PictureInPicture(std::shared_ptr<PictureScreen> screen, ViewerView* home, Log log, bool allowGPU = true);
    ~PictureInPicture();

    void setStreamSize(QSize size);
    void show();
    // Closing by the owner; the user's close button ends the same way.
    void close();
    bool isActive() const { return active_; }
    QWidget* panel() const { return panel_; }
    QSize aspect() const { return aspect_; }
    std::function<void(bool)> onChange;

    static constexpr int width = 420;
    static constexpr int margin = 20;

private:
    class Panel;
    void closed();

    std::shared_ptr<PictureScreen> screen_;
    QPointer<ViewerView> home_;
    const Log log_;
    const bool allowGPU_;
    QSize aspect_{16, 10};
    QPointer<QWidget> panel_;
    bool active_ = false;
};

} // namespace quorvane::client
