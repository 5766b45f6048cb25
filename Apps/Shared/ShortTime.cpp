#include "Shared/ShortTime.hpp"

#include <QDateTime>
#include <QLocale>
#include <QRegularExpression>

namespace quorvane::shared {

std::string shortTime(std::chrono::system_clock::time_point time) {
    const auto when = QDateTime::fromMSecsSinceEpoch(
        std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch()).count());
    const QLocale locale = QLocale::system();
    // Some locales' short form still carries seconds; a check's time is told to the minute.
    QString format = locale.timeFormat(QLocale::ShortFormat);
    format.remove(QRegularExpression("[.:]s+"));
    return locale.toString(when.time(), format).toStdString();
}

} // namespace quorvane::shared
