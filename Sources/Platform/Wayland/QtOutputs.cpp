#include "Platform/Wayland/QtOutputs.hpp"

#include "Platform/Wayland/MutterBus.hpp"
#include "Platform/Wayland/WaylandDesktop.hpp"

#include <QGuiApplication>
#include <QScreen>

#include <string>
#include <vector>

namespace quorvane::platform {

void followQtsOutputs() {
    if (QGuiApplication::platformName() != QLatin1String("wayland") || !probeWayland().shareable()) return;
    // `going`: a screen being removed, which may still be among the application's screens as it is told.
    const auto tell = [](const QScreen* going) {
        std::vector<std::string> names;
        for (const auto* screen : QGuiApplication::screens())
            if (screen != going) names.push_back(screen->name().toStdString());
        WaylandDesktop::shared()->toolkitOutputs(names);
    };
    tell(nullptr);
    QObject::connect(qApp, &QGuiApplication::screenAdded, qApp, [tell](QScreen*) { tell(nullptr); });
    QObject::connect(qApp, &QGuiApplication::screenRemoved, qApp, [tell](QScreen* going) { tell(going); });
}

} // namespace quorvane::platform
