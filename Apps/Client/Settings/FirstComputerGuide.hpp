#pragma once

#include <QFrame>

class QBoxLayout;
class QLabel;
class QPushButton;

namespace quorvane::client {

// The card a user with no paired computer sees on the home screen: three steps to take on the computer to
// be reached (get the host program, let it start, pair), with the command that gets it, to copy.
class FirstComputerGuide final : public QFrame {
public:
    explicit FirstComputerGuide(QWidget* parent = nullptr);

    QPushButton* copyButton() const { return copy_; }
    QLabel* commandLabel() const { return command_; }
    // The copy button and the command sit side by side when both fit, else stacked (copy button first).
    bool sideBySide() const;

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    QWidget* step(const QString& number, const QString& title, const QString& detail, QWidget* extra);
    void arrange();

    QBoxLayout* get_ = nullptr;
    QPushButton* copy_ = nullptr;
    QLabel* command_ = nullptr;
};

} // namespace quorvane::client
