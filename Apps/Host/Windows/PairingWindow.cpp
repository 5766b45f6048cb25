/*
 * Shows the pairing code that the model has on offer and keeps that display in step with it.
 * showCode fills and opens the window and starts a one-second timer for the countdown; refresh
 * rebuilds the content when its key changes. Closing runs both ways: the user closing the window
 * withdraws the code through withdraw, and the model ending the code closes the window through
 * codeEnded, with closing_ keeping the two from calling each other in a circle.
 */
#include "Host/Windows/PairingWindow.hpp"

#include "Host/Windows/WindowRules.hpp"

#include <QHBoxLayout>
#include <QPainter>
#include <QPushButton>

namespace quorvane::host::windows {

QImage qrPicture(const platform::QRMatrix& matrix, int side, int margin) {
    QImage image(side + 2 * margin, side + 2 * margin, QImage::Format_RGB32);
    image.fill(Qt::white);
    if (matrix.width <= 0) return image;
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing, false);
    // The module size stays fractional and each edge is rounded down by itself, so a module's
    // right edge is exactly its neighbour's left edge. With side 100 and width 29 a module is
    // about 3.45 pixels: the first three span 0 to 3, 3 to 6 and 6 to 10. Adding up a rounded size
    // instead would leave the picture short of its side.
    const double module = double(side) / matrix.width;
    for (int y = 0; y < matrix.width; ++y)
        for (int x = 0; x < matrix.width; ++x)
            if (matrix.at(x, y)) {
                const int left = margin + int(x * module), top = margin + int(y * module);
                const int right = margin + int((x + 1) * module), bottom = margin + int((y + 1) * module);
                painter.fillRect(left, top, right - left, bottom - top, Qt::black);
            }
    return image;
}

PairingWindow::PairingWindow(ModelBridge* bridge) : HostWindow("Pair a Device"), bridge_(bridge) {
    setObjectName("pairing-window");
    setFixedWidth(340);
    content_ = new QVBoxLayout(this);
    content_->setContentsMargins(20, 20, 20, 20);
    content_->setSpacing(10);
    // Escape is the answer of a pair request's panel while one waits; the close button and Ctrl+W still work.
    escapeCloses = [this] { return !bridge_->model().status().pairRequest; };
    onClose = [this] {
        // closing_ is up while withdraw runs, so a codeEnded that comes back from ending the
        // pairing does not call close a second time.
        closing_ = true;
        withdraw();
        closing_ = false;
        tick_.stop();
    };
    tick_.setInterval(1000);
    QObject::connect(&tick_, &QTimer::timeout, this, [this] {
        const auto& expires = bridge_->model().pairingExpires();
        if (countdown_ && expires)
            countdown_->setText(
                QString::fromStdString(countdown(*expires, std::chrono::system_clock::now())));
    });
}

void PairingWindow::withdraw() {
    auto& model = bridge_->model();
    // Without this test, closing the window after the code has already ended would cancel and end
    // a pairing that is not there.
    if (!model.pairingCode()) return;
    model.server().cancelPairing();
    model.endPairing("");
}

void PairingWindow::showCode() {
    // Filled before it is presented, so the window does not open with the last code's content.
    refresh();
    present();
    tick_.start();
}

void PairingWindow::codeEnded() {
    if (!closing_ && isVisible()) close();
}

void PairingWindow::refresh() {
    auto& model = bridge_->model();
    const auto code = model.pairingCode().value_or("");
    const bool hasCode = model.pairingImage() && model.pairingExpires();
    // Only a new code or a change of the copy label or note rebuilds; the countdown ticks on its own.
    const bool guessing = hasCode && model.status().guessesHeldOff;
    // All that can change the built content goes into the key. The expiry time is left out on
    // purpose, since the timer rewrites that label by itself.
    const std::string key = code + "|" + (model.codeCopied() ? "1" : "0") + "|" + model.pairingNote() + "|" +
                            (guessing ? "1" : "0");
    if (key == shownCode_ && content_->count() > 0) return;
    shownCode_ = key;
    clear(content_);
    // The label goes with the cleared content. The timer tests this pointer each second, so it has
    // to be null until a new label exists, and stays null when there is no code.
    countdown_ = nullptr;
    if (hasCode) {
        auto* picture = new QLabel;
        picture->setObjectName("qr");
        picture->setPixmap(QPixmap::fromImage(qrPicture(*model.pairingImage(), HostModel::codeImageSide, 8)));
        picture->setAccessibleName("Pairing code");
        picture->setAccessibleDescription("Copy Code copies it, to paste in Quorvane on the other device");
        content_->addWidget(picture, 0, Qt::AlignHCenter);
        // One reading of the clock serves both the instructions and the countdown, so the two
        // cannot disagree on the time left.
        const auto now = std::chrono::system_clock::now();
        content_->addWidget(caption(pairingInstructions(*model.pairingExpires(), now)));
        countdown_ = caption(countdown(*model.pairingExpires(), now));
        countdown_->setObjectName("countdown");
        content_->addWidget(countdown_, 0, Qt::AlignHCenter);
        auto* codeText = new QLabel(QString::fromStdString(code));
        codeText->setObjectName("code");
        codeText->setWordWrap(true);
        codeText->setTextInteractionFlags(Qt::TextSelectableByMouse);
        auto font = codeText->font();
        font.setFamily("monospace");
        font.setPointSizeF(font.pointSizeF() - 2);
        codeText->setFont(font);
        // The code is one long word: break it anywhere.
        QString broken;
        // A zero-width space after every 36th character gives the label places to wrap: a code of
        // 80 characters can break after 36 and after 72.
        for (int i = 0; i < codeText->text().size(); ++i) {
            broken += codeText->text()[i];
            if ((i + 1) % 36 == 0) broken += QChar(0x200B);
        }
        codeText->setText(broken);
        content_->addWidget(codeText);
        auto* row = new QHBoxLayout;
        row->addStretch();
        auto* copy = button(model.codeCopied() ? "Copied" : "Copy Code",
                            [this] { bridge_->model().copyPairingCodeShowingCopied(); });
        copy->setObjectName("copy");
        row->addWidget(copy);
        // A code printed at start stays open as printed: the button only closes the window then.
        auto* cancel = button(model.pairingCodeGivenOut() ? "Close" : "Cancel", [this] {
            auto& m = bridge_->model();
            m.server().cancelPairing();
            m.endPairing("");
        });
        cancel->setObjectName("cancel");
        row->addWidget(cancel);
        row->addStretch();
        content_->addLayout(row);
        if (guessing) {
            auto* held = caption(guessesHeldOffNote);
            held->setObjectName("guessing");
            content_->addWidget(held);
        }
    }
    if (!model.pairingNote().empty()) content_->addWidget(caption(model.pairingNote()));
    // Sized once the new content shows.
    QTimer::singleShot(0, this, [this] {
        content_->activate();
        adjustSize();
    });
}

} // namespace quorvane::host::windows
