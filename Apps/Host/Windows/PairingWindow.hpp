#pragma once

// The pairing window: the code on offer as a QR picture and as text, how long it stays good, Copy and
// Cancel. However it closes, the code on offer is withdrawn.

#include "Host/Windows/HostWindow.hpp"

#include <QImage>
#include <QTimer>

namespace quorvane::host::windows {

class PairingWindow : public HostWindow {
public:
    explicit PairingWindow(ModelBridge* bridge);
    void showCode();
    // The model ended the code: closes the window unless it is closing already.
    void codeEnded();
    void refresh();

private:
    void withdraw();

    ModelBridge* bridge_;
    bool closing_ = false;
    QVBoxLayout* content_;
    QLabel* countdown_ = nullptr;
    QTimer tick_;
    std::string shownCode_;
};

// The QR picture at `side` pixels, hard module edges, on a white margin of `margin` pixels.
QImage qrPicture(const platform::QRMatrix& matrix, int side, int margin);

} // namespace quorvane::host::windows
