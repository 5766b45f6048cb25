#pragma once

#include <QDesktopServices>
#include <QObject>
#include <QUrl>

#include <vector>

namespace quorvane::clienttest {

// Takes the links the program opens for one scheme instead of a browser, while it lives.
class UrlCatcher final : public QObject {
    Q_OBJECT
public:
    explicit UrlCatcher(QString scheme) : scheme_(std::move(scheme)) {
        QDesktopServices::setUrlHandler(scheme_, this, "open");
    }
    ~UrlCatcher() override { QDesktopServices::unsetUrlHandler(scheme_); }
    std::vector<QUrl> opened;

public Q_SLOTS:
    void open(const QUrl& url) { opened.push_back(url); }

private:
    QString scheme_;
};

} // namespace quorvane::clienttest
