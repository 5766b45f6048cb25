#pragma once

#include <QFrame>

class QBoxLayout;
class QLabel;
class QPushButton;

namespace quorvane::client {

// Where the host program is fetched (the home screen's pairing panel links there too) and the bare domain
// shown for it.
inline constexpr const char* hostDownloadAddress = "https://quorvane.app/host";
inline constexpr const char* hostDownloadShown = "quorvane.app";

// The card a user with no paired computer sees on the home screen: three steps to take on the computer to
// be reached (get the host program, open it, pair), with the download link to copy or open.
class FirstComputerGuide final : public QFrame {
public:
    explicit FirstComputerGuide(QWidget* parent = nullptr);

    QPushButton* copyButton() const { return copy_; }
    QLabel* addressLink() const { return address_; }
    // The copy button and the link sit side by side when both fit, else stacked (copy button first).
    bool sideBySide() const;

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    QWidget* step(const QString& number, const QString& title, const QString& detail, QWidget* extra);
    void arrange();

    QBoxLayout* download_ = nullptr;
    QPushButton* copy_ = nullptr;
    QLabel* address_ = nullptr;
};

} // namespace quorvane::client
