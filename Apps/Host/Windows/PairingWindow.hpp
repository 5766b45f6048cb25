#pragma once

// The pairing window: the code on offer as a QR picture and as text, how long it stays good, Copy and
// Cancel. However it closes, the code on offer is withdrawn.

#include "Host/Windows/HostWindow.hpp"

#include <QImage>
#include <QTimer>

namespace quorvane::host::windows {

class PairingWindow : public HostWindow {
public:
    // Shown under the code while wrong codes come from the network faster than the host takes them.
    static constexpr const char* guessesHeldOffNote =
        "Other devices on the network are trying wrong codes, so their addresses are being held off for a "
        "while. The device you pair with this code can still pair.";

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
