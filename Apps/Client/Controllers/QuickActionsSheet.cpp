/*
 * Shows the bar's pinned actions, the user's own and the ready-made ones as rows, and passes what
 * the user does to the store. The sheet keeps no list of its own: pins, drops and edits change the
 * store, whose notification runs rebuild(), which makes the rows anew. Choosing a row hands its
 * action to run_ and closes the sheet. Adding or changing an action opens a QuickActionEditor as a
 * child, at most one at a time, and navigate() moves a controller's focus among the buttons of
 * whichever of the two is in front.
 */
#include "Client/Controllers/QuickActionsSheet.hpp"

#include "Client/Controllers/QuickActionEditor.hpp"
#include "Client/Controllers/QuickActionStore.hpp"
#include "Client/Controllers/SheetLabels.hpp"
#include "Platform/Crypto.hpp"
#include "Platform/Text.hpp"

#include <QAbstractButton>
#include <QApplication>
#include <QDialogButtonBox>
#include <QDrag>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QMimeData>
#include <QMouseEvent>
#include <QScrollArea>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>
#include <cstdio>

namespace quorvane::client {

namespace {

// A type of its own lets BarRows tell its rows' drags from any other drag.
constexpr const char* rowMime = "application/x-quorvane-bar-row";
constexpr int iconWidth = 28;

// Makes a random UUID of version 4 in capitals. The two masks set the version and variant bits and
// leave the rest random: a byte 6 of AB becomes 4B, and a byte 8 of FF becomes BF. The buffer
// holds 32 digits, 4 hyphens and the closing null, 37 in all.
std::string newID() {
    const auto bytes = platform::Crypto::randomBytes(16);
    std::array<std::uint8_t, 16> b{};
    std::copy_n(bytes.begin(), 16, b.begin());
    b[6] = std::uint8_t((b[6] & 0x0F) | 0x40);
    b[8] = std::uint8_t((b[8] & 0x3F) | 0x80);
    char text[37];
    std::snprintf(text, sizeof text, "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X",
                  b[0], b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13],
                  b[14], b[15]);
    return text;
}

// The bar's drag handle: starts a drag that carries the row's offset among the shown rows.
class Handle final : public QLabel {
public:
    Handle(std::size_t offset, const QString& name, QWidget* parent) : QLabel("≡", parent), offset_(offset) {
        setFixedSize(28, 28);
        setAlignment(Qt::AlignCenter);
        setForegroundRole(QPalette::PlaceholderText);
        setToolTip("Drag to move " + name);
        setAccessibleName("Drag to move " + name);
        setCursor(Qt::OpenHandCursor);
    }

protected:
    void mousePressEvent(QMouseEvent* event) override {
        if (event->button() != Qt::LeftButton) return;
        auto* drag = new QDrag(this);
        auto* data = new QMimeData;
        data->setData(rowMime, QByteArray::number(qulonglong(offset_)));
        drag->setMimeData(data);
        // This returns only when the drag has ended, so the drop is handled while this call is
        // still running. The drag object owns the data given to it.
        drag->exec(Qt::MoveAction);
    }

private:
    // The row's place among the pinned rows shown, fixed when the row is built; a rebuild makes
    // new handles with new offsets.
    std::size_t offset_;
};

// The bar's rows: takes drops from its own handles and answers the destination offset by the drop's height.
class BarRows final : public QWidget {
public:
    // Gets the dragged row's offset and the place to insert it, both counted with the dragged row
    // still in the list.
    std::function<void(std::size_t from, std::size_t to)> moved;
    explicit BarRows(QWidget* parent) : QWidget(parent) { setAcceptDrops(true); }

protected:
    void dragEnterEvent(QDragEnterEvent* event) override {
        // Qt sends the later move and drop events only to a widget that has accepted the drag
        // here.
        if (event->mimeData()->hasFormat(rowMime)) event->acceptProposedAction();
    }
    void dragMoveEvent(QDragMoveEvent* event) override {
        if (event->mimeData()->hasFormat(rowMime)) event->acceptProposedAction();
    }
    // The destination is the number of rows whose middle lies above the drop. With middles at 14,
    // 42 and 70, a drop at 50 gives 2, one at 5 gives 0 and one at 90 gives 3, which is after the
    // last row.
    void dropEvent(QDropEvent* event) override {
        bool ok = false;
        const auto from = event->mimeData()->data(rowMime).toULongLong(&ok);
        if (!ok || !moved) return;
        std::size_t to = 0;
        const int y = int(event->position().y());
        for (QObject* child : children()) {
            // The children include the layout, which is no widget and gives null here; the barRow
            // property then picks out the rows.
            auto* w = qobject_cast<QWidget*>(child);
            if (w && w->property("barRow").isValid() && y > w->geometry().center().y()) ++to;
        }
        event->acceptProposedAction();
        moved(std::size_t(from), to);
    }
};

} // namespace

QuickActionsSheet::QuickActionsSheet(std::shared_ptr<QuickActionStore> store,
                                     std::function<bool(const QuickAction&)> run, std::string hostName,
                                     QWidget* parent)
    : QDialog(parent), store_(std::move(store)), run_(std::move(run)), hostName_(std::move(hostName)) {
    setWindowTitle("Shortcuts and saved text");
    setMinimumSize(460, 520);
    auto* layout = new QVBoxLayout(this);
    auto* scroll = new QScrollArea(this);
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    layout->addWidget(scroll, 1);
    content_ = new QWidget(scroll);
    sections_ = new QVBoxLayout(content_);
    scroll->setWidget(content_);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok, this);
    buttons->button(QDialogButtonBox::Ok)->setText("Done");
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    layout->addWidget(buttons);
    // The observer holds a guarded pointer, which turns null when the sheet is destroyed, so a
    // late notification does nothing.
    QPointer<QuickActionsSheet> self(this);
    watch_ = store_->observe([self] {
        if (self) self->rebuild();
    });
    rebuild();
}

QuickActionsSheet::~QuickActionsSheet() = default;

std::string QuickActionsSheet::hostWord() const {
    return HostKind::word(store_->hostKind());
}

// For a text, shows at most its first 60 characters on one line, with each line break turned into
// a return sign between spaces, so two lines "a" and "b" read as "a ⏎ b". A shortcut shows its key
// names.
std::string QuickActionsSheet::keysText(const QuickAction& action) {
    if (action.kind == QuickAction::Kind::shortcut) return action.linuxKeysLabel();
    std::string out;
    const std::string shown = platform::Text::prefixCharacters(action.text.value_or(""), 60);
    for (const auto character : platform::Text::characters(shown))
        out += character == "\n" || character == "\r\n" || character == "\r" ? std::string(" \u23CE ")
                                                                             : std::string(character);
    return out;
}

// Empties the page and fills it again from the store, so any pointer to a row or its buttons is
// out of date afterwards. An open editor survives, as its parent is the sheet and not content_.
void QuickActionsSheet::rebuild() {
    while (QLayoutItem* item = sections_->takeAt(0)) {
        // Out of the page at once (a deferred delete would leave it drawn and findable until then).
        if (QWidget* w = item->widget()) {
            w->hide();
            w->setParent(nullptr);
            // Deletion waits for the event loop because a rebuild can start from a click on one of
            // these very buttons, such as a pin, whose handler is still running.
            w->deleteLater();
        }
        // This frees only the layout's item, a spacer for instance; the widget it held is dealt
        // with above.
        delete item;
    }
    auto* barHeader = header("On the bar", content_);
    sections_->addWidget(barHeader);
    auto* bar = new BarRows(content_);
    auto* barLayout = new QVBoxLayout(bar);
    barLayout->setContentsMargins(0, 0, 0, 0);
    const auto pinned = store_->pinned();
    // A pinned action also has a row in one of the lists below, so the prefix "bar:" keeps the two
    // rows' ids apart for rowButton().
    for (std::size_t i = 0; i < pinned.size(); ++i)
        barLayout->addWidget(row(pinned[i], "bar:" + pinned[i].id, true, i));
    bar->moved = [this](std::size_t from, std::size_t to) { dropOnBar({from}, to); };
    sections_->addWidget(bar);
    auto* barFooter = new QLabel(
        "Drag a row by its handle to reorder; the pin puts one on the bar or takes it off.", content_);
    barFooter->setWordWrap(true);
    barFooter->setForegroundRole(QPalette::PlaceholderText);
    sections_->addWidget(barFooter);

    sections_->addSpacing(12);
    sections_->addWidget(header(QString::fromStdString("Yours for " + hostName_), content_));
    for (const auto& action : store_->own())
        sections_->addWidget(row(action, action.id, false, 0));
    auto* add = new QToolButton(content_);
    add->setText("+  Add a shortcut or text");
    add->setAutoRaise(true);
    add->setObjectName("add");
    connect(add, &QToolButton::clicked, this, [this] { openNew(); });
    sections_->addWidget(add, 0, Qt::AlignLeft);

    sections_->addSpacing(12);
    sections_->addWidget(
        header(QString::fromStdString(HostKind::title(store_->hostKind()) + " shortcuts"), content_));
    for (const auto& action : CommonShortcuts::all(store_->hostKind()))
        sections_->addWidget(row(action, action.id, false, 0));
    sections_->addStretch(1);
}

// Builds one row: the run button, the edit button for the user's own actions, the pin and, on the
// bar, the handle. The offset is used only when the row is movable. The object names "run", "edit"
// and "pin" are what rowButton() searches for.
QWidget* QuickActionsSheet::row(const QuickAction& action, const std::string& rowID, bool movable,
                                std::size_t barOffset) {
    auto* widget = new QWidget(content_);
    widget->setObjectName(QString::fromStdString(rowID));
    // The presence of this property makes BarRows count the widget as a row when it works out a
    // drop.
    if (movable) widget->setProperty("barRow", qulonglong(barOffset));
    auto* layout = new QHBoxLayout(widget);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(12);
    const QString name = QString::fromStdString(action.name);

    auto* main = new QToolButton(widget);
    main->setObjectName("run");
    main->setAutoRaise(true);
    main->setToolButtonStyle(Qt::ToolButtonTextOnly);
    main->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    auto* inside = new QHBoxLayout(main);
    inside->setContentsMargins(6, 2, 6, 2);
    inside->setSpacing(8);
    auto* title = new QLabel(name, main);
    title->setTextFormat(Qt::PlainText);
    auto* keys = new QLabel(QString::fromStdString(keysText(action)), main);
    keys->setTextFormat(Qt::PlainText);
    keys->setForegroundRole(QPalette::PlaceholderText);
    // The labels lie on top of the button, so they let the mouse through for the button to get the
    // hover and the click.
    title->setAttribute(Qt::WA_TransparentForMouseEvents);
    keys->setAttribute(Qt::WA_TransparentForMouseEvents);
    inside->addWidget(title);
    inside->addStretch(1);
    inside->addWidget(keys);
    main->setMinimumHeight(28);
    main->setAccessibleName(name);
    // The action is captured by value, since the one passed in belongs to a list that may be gone
    // or changed by the time of the click. The sheet closes whatever run_ answers.
    connect(main, &QToolButton::clicked, this, [this, action] {
        if (run_) run_(action);
        accept();
    });
    layout->addWidget(main, 1);

    if (action.isCommon()) {
        // Ready-made actions cannot be edited; the gap takes the place of the edit button.
        layout->addSpacing(iconWidth);
    } else {
        auto* edit = new QToolButton(widget);
        edit->setObjectName("edit");
        edit->setText("✎");
        edit->setAutoRaise(true);
        edit->setFixedWidth(iconWidth);
        edit->setToolTip("Change " + name);
        edit->setAccessibleName("Change " + name);
        connect(edit, &QToolButton::clicked, this, [this, action] { openEditor(action); });
        layout->addWidget(edit);
    }

    const auto& ids = store_->pinnedIDs();
    const bool isPinned = std::find(ids.begin(), ids.end(), action.id) != ids.end();
    auto* pin = new QToolButton(widget);
    pin->setObjectName("pin");
    pin->setText(isPinned ? "★" : "☆");
    pin->setCheckable(true);
    pin->setChecked(isPinned);
    pin->setAutoRaise(true);
    pin->setFixedWidth(iconWidth);
    const QString pinHelp = isPinned ? "Take " + name + " off the bar" : "Put " + name + " on the bar";
    pin->setToolTip(pinHelp);
    pin->setAccessibleName(pinHelp);
    connect(pin, &QToolButton::clicked, this, [this, action] { store_->togglePin(action); });
    layout->addWidget(pin);

    if (movable) layout->addWidget(new Handle(barOffset, name, widget));
    return widget;
}

// Several widgets may carry the same name, so each is tried until one has the button as a direct
// child. The answer is null when none has, as with "edit" on a ready-made action.
QToolButton* QuickActionsSheet::rowButton(const std::string& rowID, const char* part) const {
    const auto rows = content_->findChildren<QWidget*>(QString::fromStdString(rowID));
    for (QWidget* row : rows)
        if (auto* button = row->findChild<QToolButton*>(part, Qt::FindDirectChildrenOnly)) return button;
    return nullptr;
}

void QuickActionsSheet::navigate(const ControllerNavCommand& command) {
    if (std::holds_alternative<ControllerNavCommand::Back>(command.kind)) {
        reject();
        return;
    }
    // While an editor is open only its buttons can be reached, not those of the sheet behind it.
    QWidget* target = editor_ ? static_cast<QWidget*>(editor_.data()) : static_cast<QWidget*>(this);
    NavigationGeometry::Items<QAbstractButton*> items;
    for (auto* button : target->findChildren<QAbstractButton*>()) {
        if (!button->isVisibleTo(target) || !button->isEnabled()) continue;
        // The buttons sit in different parents, so their places are mapped to the target's
        // coordinates before they are compared.
        const QRect r(button->mapTo(target, QPoint(0, 0)), button->size());
        items.emplace_back(button, NavigationGeometry::Rect{double(r.x()), double(r.y()), double(r.width()),
                                                            double(r.height())});
    }
    // The button chosen by the last move comes first; without one, Qt's own focus is used if it is
    // on a button.
    QAbstractButton* focused =
        focused_ ? focused_.data() : qobject_cast<QAbstractButton*>(QApplication::focusWidget());
    // A focused button that is now hidden, disabled or outside the target is not found here.
    // Choose then does nothing, and a move starts again at the first item.
    const auto current =
        std::find_if(items.begin(), items.end(), [&](const auto& i) { return i.first == focused; });
    if (std::holds_alternative<ControllerNavCommand::Choose>(command.kind)) {
        if (current != items.end()) focused->click();
        return;
    }
    std::optional<QAbstractButton*> next;
    if (current == items.end())
        next = NavigationGeometry::first(items);
    else
        next = NavigationGeometry::next(current->second,
                                        std::get<ControllerNavCommand::Move>(command.kind).direction, items);
    // With nothing to go to, the focus stays where it is.
    if (!next) return;
    focused_ = *next;
    (*next)->setFocus(Qt::OtherFocusReason);
    // The new focus may lie in a part of the list that is scrolled out of sight.
    if (auto* scroll = findChild<QScrollArea*>()) scroll->ensureWidgetVisible(*next);
}

void QuickActionsSheet::dropOnBar(const std::set<std::size_t>& offsets, std::size_t destination) {
    store_->movePinned(offsets, destination);
}

// Does nothing when no editor is open. The editor is hidden at once but deleted later, because
// this is called from the editor's own callbacks; deleting it directly would destroy it while its
// click handler is still running.
void QuickActionsSheet::closeEditor() {
    if (editor_) {
        editor_->hide();
        editor_->deleteLater();
    }
    editor_ = nullptr;
}

// Replaces any open editor with one for this action. The callbacks may hold the plain sheet
// pointer, because the editor is the sheet's child and is destroyed with it. Delete removes the
// action as it was opened, and the store matches it by id, so edits in the draft make no
// difference.
void QuickActionsSheet::openEditor(const QuickAction& action) {
    closeEditor();
    QuickActionEditor::Callbacks callbacks;
    callbacks.save = [this](const QuickAction& edited) {
        store_->save(edited);
        closeEditor();
    };
    callbacks.remove = [this, action] {
        store_->remove(action);
        closeEditor();
    };
    callbacks.cancel = [this] { closeEditor(); };
    editor_ = new QuickActionEditor(action, false, std::move(callbacks), store_->hostKind(), this);
    editor_->setModal(true);
    editor_->show();
}

// Starts a draft under a fresh id, so that saving it adds an action rather than replacing one.
// Nothing reaches the store until Save, so cancelling leaves no trace.
void QuickActionsSheet::openNew() {
    closeEditor();
    // Most shortcuts hold Command on a Mac and Ctrl on a Linux desktop.
    QuickAction draft =
        QuickAction::withCharacter(newID(), "",
                                   HostKind::isPC(store_->hostKind()) ? InputEvent::KeyModifiers::control
                                                                      : InputEvent::KeyModifiers::command,
                                   "");
    QuickActionEditor::Callbacks callbacks;
    callbacks.save = [this](const QuickAction& made) {
        store_->save(made);
        closeEditor();
    };
    // The editor has no Delete button for a new action, so there is nothing to do here.
    callbacks.remove = [] {};
    callbacks.cancel = [this] { closeEditor(); };
    editor_ = new QuickActionEditor(draft, true, std::move(callbacks), store_->hostKind(), this);
    editor_->setModal(true);
    editor_->show();
}

} // namespace quorvane::client
