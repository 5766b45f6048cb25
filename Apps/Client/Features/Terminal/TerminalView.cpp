/*
 * Draws a terminal emulator's cells in a scroll area and turns keys, paste and mouse drags into
 * emulator input or a selection. Output enters at once through feed, or through feedLater, which
 * queues blocks that feedSlice works off over later turns before it reports them to onTaken.
 * Changes from sliced output pass through screenChanged, which limits how often the view repaints.
 * Rows are numbered from the live screen: 0 is its top line and negative rows lie in the
 * scrollback, and scrolling, selection and painting share that numbering.
 */
#include "Client/Features/Terminal/TerminalView.hpp"

#include "Shared/Brand.hpp"

#include <algorithm>

#include <QApplication>
#include <QClipboard>
#include <QFontMetrics>
#include <QKeyEvent>
#include <QPainter>
#include <QPointer>
#include <QScrollBar>

namespace quorvane::client {

namespace {

QColor rgb(std::uint32_t value) {
    return QColor(int(value >> 16) & 0xFF, int(value >> 8) & 0xFF, int(value) & 0xFF);
}

const QColor background = Qt::black;
const QColor foreground = QColor(255, 255, 255, 230);

} // namespace

TerminalView::TerminalView(QWidget* parent)
    : QAbstractScrollArea(parent), emulator_(std::make_unique<platform::TermEmulator>(24, 80)) {
    font_ = shared::BrandFonts::fontOr("JetBrains Mono", 13,
                                       shared::BrandFonts::number(shared::FontWeight::regular));
    font_.setStyleHint(QFont::Monospace);
    font_.setFixedPitch(true);
    const QFontMetrics metrics(font_);
    // Both sides are at least 1 because fitToWidget and spotAt divide by them.
    cell_ = QSize(std::max(1, metrics.horizontalAdvance(QLatin1Char('M'))), std::max(1, metrics.height()));
    ascent_ = metrics.ascent();
    setFocusPolicy(Qt::StrongFocus);
    setAttribute(Qt::WA_InputMethodEnabled, false);
    viewport()->setCursor(Qt::IBeamCursor);
    QPalette palette = viewport()->palette();
    palette.setColor(QPalette::Window, background);
    viewport()->setPalette(palette);
    viewport()->setAutoFillBackground(true);
    setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setFrameShape(QFrame::NoFrame);
    emulator_->onInput = [this](Bytes bytes) {
        if (onInput && !bytes.empty()) onInput(bytes);
    };
    emulator_->onChange = [this] { changed_ = true; };
    frame_.setSingleShot(true);
    connect(&frame_, &QTimer::timeout, this, [this] { screenChanged(); });
    // The view is the timer's context object, so a callback still pending when the view is
    // destroyed is dropped.
    later = [this](std::function<void()> then) { QTimer::singleShot(0, this, std::move(then)); };
}

TerminalView::~TerminalView() = default;

// Bypasses the queue and the frame limit: the repaint is asked for here, so the flag the emulator
// may have raised is cleared.
void TerminalView::feed(const Bytes& bytes) {
    emulator_->feed(bytes);
    changed_ = false;
    updateScrollBar();
    viewport()->update();
}

// An empty block carries only its count. With nothing queued it is reported right away; behind
// other blocks it is queued too, so that its count is not told before theirs. Blocks that arrive
// before the slice runs share the one already asked for.
void TerminalView::feedLater(Bytes bytes, std::uint64_t counted) {
    if (bytes.empty()) {
        if (waiting_.empty()) {
            if (onTaken && counted) onTaken(counted);
            return;
        }
    }
    waitingBytes_ += bytes.size();
    waiting_.push_back(Waiting{std::move(bytes), 0, counted});
    if (sliceAsked_) return;
    sliceAsked_ = true;
    later([self = QPointer<TerminalView>(this)] {
        if (self) self->feedSlice();
    });
}

// Feeds from the front of the queue until it is empty or a limit is reached, then asks for another
// turn if anything is left. A block of 600 bytes goes in as 256, 256 and 88; if time runs out
// after the second piece, `at` stays at 512 and the next slice resumes there.
void TerminalView::feedSlice() {
    sliceAsked_ = false;
    QElapsedTimer spent;
    spent.start();
    std::size_t fed = 0;
    std::uint64_t taken = 0;
    while (!waiting_.empty() && fed < sliceBytes && spent.elapsed() < sliceMillis) {
        auto& next = waiting_.front();
        const std::size_t piece = std::min({next.bytes.size() - next.at, sliceBytes - fed, pieceBytes});
        emulator_->feed(ByteView(next.bytes.data() + next.at, piece));
        next.at += piece;
        fed += piece;
        waitingBytes_ -= piece;
        // A count is added only when its block is wholly in. An empty block gives a piece of 0 and
        // is popped here at once.
        if (next.at == next.bytes.size()) {
            taken += next.counted;
            waiting_.pop_front();
        }
    }
    if (changed_) screenChanged();
    if (!waiting_.empty()) {
        sliceAsked_ = true;
        later([self = QPointer<TerminalView>(this)] {
            if (self) self->feedSlice();
        });
    }
    // Told last: the acknowledgement it leads to may bring more output at once.
    if (taken && onTaken) onTaken(taken);
}

// Repaints now if the last repaint is at least frameMillis old or there was none; otherwise the
// timer waits for the rest, 11 ms when 5 have passed. Calls while it runs return early, and its
// timeout comes back through here, so the last change of a burst is drawn too.
void TerminalView::screenChanged() {
    changed_ = true;
    if (frame_.isActive()) return;
    if (sinceDrawn_.isValid() && sinceDrawn_.elapsed() < frameMillis) {
        frame_.start(int(frameMillis - sinceDrawn_.elapsed()));
        return;
    }
    changed_ = false;
    sinceDrawn_.restart();
    updateScrollBar();
    viewport()->update();
}

int TerminalView::topRow() const {
    // The scroll bar's value counts from the oldest scrollback line; its maximum shows the live screen.
    return verticalScrollBar()->value() - verticalScrollBar()->maximum();
}

// Keeps the reader's place as the scrollback grows: at value 70, with the maximum going from 100
// to 110, the value stays, topRow moves from -30 to -40 and the same lines remain in view. The
// alternate screen gets an empty range.
void TerminalView::updateScrollBar() {
    QScrollBar* bar = verticalScrollBar();
    const int back = int(emulator_->scrollback());
    const bool atEnd = bar->value() == bar->maximum();
    // Without this, the changes below could reach scrollContentsBy and be taken for the user's own
    // scrolling, which decides followOutput_.
    const QSignalBlocker block(bar);
    bar->setRange(0, emulator_->altScreen() ? 0 : back);
    bar->setPageStep(emulator_->rows());
    if (atEnd || followOutput_) bar->setValue(bar->maximum());
}

void TerminalView::scrollContentsBy(int, int) {
    followOutput_ = verticalScrollBar()->value() == verticalScrollBar()->maximum();
    viewport()->update();
}

// Counts whole cells only: 805 pixels with cells 8 wide give 100 columns. An unchanged size
// returns early, so onSize is not told for every pixel of a window drag.
void TerminalView::fitToWidget() {
    const int columns = std::max(1, viewport()->width() / cell_.width());
    const int rows = std::max(1, viewport()->height() / cell_.height());
    if (columns == emulator_->columns() && rows == emulator_->rows()) return;
    emulator_->resize(rows, columns);
    updateScrollBar();
    if (onSize) onSize(columns, rows);
}

void TerminalView::resizeEvent(QResizeEvent* event) {
    QAbstractScrollArea::resizeEvent(event);
    fitToWidget();
}

// The ends are sorted by row, then column, so an upward drag works too. The end itself is left
// out: (2, 5) to (4, 3) covers row 2 from column 5, all of row 3, and columns 0 to 2 of row 4.
bool TerminalView::selected(int row, int column) const {
    if (!anchor_ || !reach_ || *anchor_ == *reach_) return false;
    const Spot from = std::min(*anchor_, *reach_);
    const Spot to = std::max(*anchor_, *reach_);
    const Spot here{row, column};
    return from <= here && here < to;
}

void TerminalView::paintEvent(QPaintEvent*) {
    QPainter painter(viewport());
    painter.fillRect(viewport()->rect(), background);
    painter.setFont(font_);
    const auto& term = *emulator_;
    const int top = topRow();
    QFont bold = font_;
    bold.setBold(true);
    for (int y = 0; y < term.rows(); ++y) {
        const int row = top + y;
        for (int x = 0; x < term.columns(); ++x) {
            const auto cell = term.cell(row, x);
            if (cell.width == 0) continue;
            QColor fg = cell.defaultForeground ? foreground : rgb(cell.foreground);
            QColor bg = cell.defaultBackground ? background : rgb(cell.background);
            if (cell.reverse) std::swap(fg, bg);
            // Comes after the reverse swap, so the selection's colours win.
            if (selected(row, x)) {
                bg = QColor(80, 110, 170);
                fg = Qt::white;
            }
            const QRect box(x * cell_.width(), y * cell_.height(), cell_.width() * std::max(1, cell.width),
                            cell_.height());
            if (bg != background) painter.fillRect(box, bg);
            if (cell.text.empty() || cell.text == U" ") continue;
            QFont face = cell.bold ? bold : font_;
            face.setItalic(cell.italic);
            face.setUnderline(cell.underline);
            painter.setFont(face);
            painter.setPen(fg);
            painter.drawText(box.left(), box.top() + ascent_,
                             QString::fromUcs4(reinterpret_cast<const char32_t*>(cell.text.data()),
                                               qsizetype(cell.text.size())));
        }
    }
    // The cursor's row counts within the live screen, so it matches the drawn rows only when the
    // view is at the end.
    if (term.cursorVisible() && top == 0) {
        const QRect box(term.cursorColumn() * cell_.width(), term.cursorRow() * cell_.height(), cell_.width(),
                        cell_.height());
        painter.setPen(foreground);
        if (hasFocus())
            painter.fillRect(box, QColor(255, 255, 255, 150));
        else
            painter.drawRect(box.adjusted(0, 0, -1, -1));
    }
}

// Finds the cell boundary nearest the point, not the cell under it: with cells 8 wide, x = 3 gives
// column 0 and x = 4 gives column 1. The column may equal columns(), which lets a selection
// include the last cell.
TerminalView::Spot TerminalView::spotAt(QPoint point) const {
    const int y = std::clamp(point.y() / cell_.height(), 0, emulator_->rows() - 1);
    const int x = std::clamp((point.x() + cell_.width() / 2) / cell_.width(), 0, emulator_->columns());
    return {topRow() + y, x};
}

void TerminalView::mousePressEvent(QMouseEvent* event) {
    if (event->button() == Qt::MiddleButton) {
        // The X habit: the middle button pastes.
        pasteClipboard();
        return;
    }
    if (event->button() != Qt::LeftButton) return;
    // Equal ends count as no selection, so a plain click clears the old one.
    anchor_ = reach_ = spotAt(event->position().toPoint());
    viewport()->update();
}

void TerminalView::mouseMoveEvent(QMouseEvent* event) {
    if (!anchor_ || !(event->buttons() & Qt::LeftButton)) return;
    reach_ = spotAt(event->position().toPoint());
    viewport()->update();
}

void TerminalView::mouseReleaseEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton || !anchor_) return;
    reach_ = spotAt(event->position().toPoint());
    viewport()->update();
}

void TerminalView::select(int fromRow, int fromColumn, int toRow, int toColumn) {
    anchor_ = Spot{fromRow, fromColumn};
    reach_ = Spot{toRow, toColumn};
    viewport()->update();
}

std::string TerminalView::selectedText() const {
    if (!anchor_ || !reach_ || *anchor_ == *reach_) return {};
    const Spot from = std::min(*anchor_, *reach_);
    const Spot to = std::max(*anchor_, *reach_);
    return emulator_->text(from.row, from.column, to.row, to.column);
}

void TerminalView::copySelection() {
    const auto text = selectedText();
    if (text.empty()) return;
    QApplication::clipboard()->setText(QString::fromStdString(text));
}

void TerminalView::pasteClipboard() {
    const auto text = QApplication::clipboard()->text().toStdString();
    if (!text.empty()) emulator_->paste(text);
}

void TerminalView::keyPressEvent(QKeyEvent* event) {
    const auto mods = event->modifiers();
    // Copy and paste are Ctrl+Shift+C and V, as in Linux terminals: Ctrl+C alone belongs to the program.
    if ((mods & Qt::ControlModifier) && (mods & Qt::ShiftModifier)) {
        if (event->key() == Qt::Key_C) return copySelection();
        if (event->key() == Qt::Key_V) return pasteClipboard();
    }
    // Takes the platform's other paste keys, such as Shift+Insert, but leaves Ctrl+V to the remote
    // program.
    if (event->matches(QKeySequence::Paste) && !(mods & Qt::ControlModifier)) return pasteClipboard();
    platform::TermEmulator::Mods m;
    m.shift = mods & Qt::ShiftModifier;
    m.alt = mods & Qt::AltModifier;
    m.control = mods & Qt::ControlModifier;
    using Key = platform::TermEmulator::Key;
    std::optional<Key> key;
    switch (event->key()) {
    case Qt::Key_Return:
    case Qt::Key_Enter:
        key = Key::enter;
        break;
    case Qt::Key_Tab:
    case Qt::Key_Backtab:
        key = Key::tab;
        break;
    case Qt::Key_Backspace:
        key = Key::backspace;
        break;
    case Qt::Key_Escape:
        key = Key::escape;
        break;
    case Qt::Key_Up:
        key = Key::up;
        break;
    case Qt::Key_Down:
        key = Key::down;
        break;
    case Qt::Key_Left:
        key = Key::left;
        break;
    case Qt::Key_Right:
        key = Key::right;
        break;
    case Qt::Key_Insert:
        key = Key::insert;
        break;
    case Qt::Key_Delete:
        key = Key::del;
        break;
    case Qt::Key_Home:
        key = Key::home;
        break;
    case Qt::Key_End:
        key = Key::end;
        break;
    case Qt::Key_PageUp:
        // Returns before followOutput_ is set below; otherwise the next output would pull the view
        // back to the end.
        if (m.shift) return verticalScrollBar()->triggerAction(QAbstractSlider::SliderPageStepSub);
        key = Key::pageUp;
        break;
    case Qt::Key_PageDown:
        if (m.shift) return verticalScrollBar()->triggerAction(QAbstractSlider::SliderPageStepAdd);
        key = Key::pageDown;
        break;
    default:
        // F3 becomes f1 + 2, which needs f1 to f12 to stay consecutive in Key.
        if (event->key() >= Qt::Key_F1 && event->key() <= Qt::Key_F12)
            key = Key(int(Key::f1) + event->key() - Qt::Key_F1);
    }
    followOutput_ = true;
    if (key) return emulator_->key(*key, m);
    // With Ctrl held, Qt's text for a letter is a control code, which the loop below drops. The
    // letter is taken from the key instead: Ctrl+C arrives as 'c' with the control modifier.
    if (m.control && event->key() >= Qt::Key_A && event->key() <= Qt::Key_Z)
        return emulator_->character(char32_t('a' + (event->key() - Qt::Key_A)), m);
    const auto text = event->text().toStdU32String();
    if (text.empty()) return QAbstractScrollArea::keyPressEvent(event);
    // The text already carries Shift; Alt goes with it as an escape prefix.
    m.shift = false;
    for (char32_t c : text)
        if (c >= 0x20 && c != 0x7F) emulator_->character(c, m);
}

} // namespace quorvane::client
