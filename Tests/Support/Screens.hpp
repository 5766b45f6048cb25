#pragma once

// Rendered screens: view tests save their pictures under <build>/Tests/screens/<folder> to be looked at.

#include <QApplication>
#include <QElapsedTimer>
#include <QString>
#include <QWidget>

#include <chrono>
#include <filesystem>
#include <string>

namespace quorvane::testing {

// A test's screens folder, made if it is missing.
inline std::filesystem::path screenFolder(const std::string& name) {
    const auto folder = std::filesystem::current_path() / "screens" / name;
    std::filesystem::create_directories(folder);
    return folder;
}

// Saves the widget as a PNG once the event loop has run for `settle` (what animates on the real clock has
// finished by then); with none, once the events waiting now are handled.
inline void saveScreen(QWidget* widget, const std::filesystem::path& file,
                       std::chrono::milliseconds settle = std::chrono::milliseconds(0)) {
    QElapsedTimer shown;
    shown.start();
    do
        QApplication::processEvents(QEventLoop::AllEvents, 50);
    while (shown.elapsed() < settle.count());
    widget->grab().save(QString::fromStdString(file.string()), "PNG");
}

} // namespace quorvane::testing
