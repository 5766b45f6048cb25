#pragma once

#include "Platform/Vterm/TermEmulator.hpp"

#include <QAbstractScrollArea>
#include <QElapsedTimer>
#include <QFont>
#include <QTimer>

#include <deque>
#include <functional>
#include <memory>
#include <optional>

namespace quorvane::client {

// The terminal drawn in a widget: the emulator's cells in the brand's mono face, white on black, with a
// scrollback the scroll bar and wheel move through, mouse selection copied to the clipboard, paste, and a
// size in cells reported whenever the widget's size changes it.
class TerminalView final : public QAbstractScrollArea {
public:
    explicit TerminalView(QWidget* parent = nullptr);
    ~TerminalView() override;

    // A turn of the event loop feeds the emulator at most this much, and for about this long, so that keys,
    // clicks and the drawing go on under a flood of output.
    static constexpr std::size_t sliceBytes = 64 * 1024;
    static constexpr int sliceMillis = 8;
    // The time is looked at after each piece this large. Short lines (`seq`) scroll every few bytes, and each
    // scroll moves the whole screen in the emulator: 4 KiB of them took up to 200 ms on a busy machine.
    static constexpr std::size_t pieceBytes = 256;
    // The screen is drawn at most this often while output streams in (about once a frame).
    static constexpr int frameMillis = 16;

    // Output of the remote program, fed at once.
    void feed(const Bytes& bytes);
    // Output fed in slices on later turns; `counted` is told to onTaken once the whole block is in.
    void feedLater(Bytes bytes, std::uint64_t counted);
    std::function<void(std::uint64_t counted)> onTaken;
    // How the next slice is asked for: a zero timer by default; tests run the slices by hand.
    std::function<void(std::function<void()>)> later;
    // Output waiting for its slice.
    std::size_t waiting() const { return waitingBytes_; }
    // Bytes for the remote program (keys, paste, the emulator's answers).
    std::function<void(const Bytes&)> onInput;
    // A new size in columns and rows.
    std::function<void(int columns, int rows)> onSize;

    platform::TermEmulator& emulator() { return *emulator_; }
    QSize cellSize() const { return cell_; }
    // The selection's text, empty without one.
    std::string selectedText() const;
    void copySelection();
    void pasteClipboard();
    // Selects rows and columns as a drag would (tests and the keyboard's select-all).
    void select(int fromRow, int fromColumn, int toRow, int toColumn);

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void scrollContentsBy(int dx, int dy) override;
    bool focusNextPrevChild(bool) override { return false; }

private:
    struct Waiting {
        Bytes bytes;
        std::size_t at = 0;
        std::uint64_t counted = 0;
    };
    void feedSlice();
    void screenChanged();
    struct Spot {
        int row = 0;
        int column = 0;
        auto operator<=>(const Spot&) const = default;
    };
    void fitToWidget();
    void updateScrollBar();
    Spot spotAt(QPoint point) const;
    int topRow() const;
    bool selected(int row, int column) const;

    std::unique_ptr<platform::TermEmulator> emulator_;
    QFont font_;
    QSize cell_;
    int ascent_ = 0;
    std::optional<Spot> anchor_;
    std::optional<Spot> reach_;
    bool followOutput_ = true;
    std::deque<Waiting> waiting_;
    std::size_t waitingBytes_ = 0;
    bool sliceAsked_ = false;
    bool changed_ = false;
    QTimer frame_;
    QElapsedTimer sinceDrawn_;
};

} // namespace quorvane::client
