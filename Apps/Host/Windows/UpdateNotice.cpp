#include "Host/Windows/UpdateNotice.hpp"

#include "Host/Windows/HostWindow.hpp"
#include "Shared/DesktopOpener.hpp"

#include <QApplication>
#include <QPushButton>
#include <QVBoxLayout>

namespace quorvane::host::windows {

UpdateNotice::UpdateNotice(const UpdateCheck::Offer& offer, const std::string& sentence) {
    setObjectName("update-notice");
    setStyleSheet("#update-notice { background: rgba(10, 132, 255, 26); border-radius: 10px; }");
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(10, 10, 10, 10);
    column->setSpacing(4);
    auto* title = text("\u2b07 " + sentence);
    title->setObjectName("update-sentence");
    ink(title, "#0a84ff");
    title->setAccessibleName(QString::fromStdString(sentence));
    column->addWidget(title);
    if (offer.notes) {
        auto* notes = caption(*offer.notes);
        notes->setObjectName("update-notes");
        column->addWidget(notes);
    }
    auto* link = new QPushButton(QString::fromStdString(UpdateCheck::linkTitle(offer)));
    link->setObjectName("update-link");
    link->setFlat(true);
    link->setCursor(Qt::PointingHandCursor);
    link->setStyleSheet("QPushButton { color: #0a84ff; text-align: left; padding: 0; border: none; }");
    // Opened in the browser; where this desktop has none the address is shown to copy instead.
    // (The menu this sits in may be gone by the answer: the alert stands over whatever window is active.)
    QObject::connect(link, &QPushButton::clicked, link, [address = offer.link] {
        shared::DesktopOpener::openAddress(address, [address](const std::string& sentence) {
            shared::showNothingToOpen(QApplication::activeWindow(), sentence, address, "Copy the Address");
        });
    });
    column->addWidget(link, 0, Qt::AlignLeft);
}

} // namespace quorvane::host::windows
