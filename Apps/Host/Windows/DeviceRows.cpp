#include "Host/Windows/DeviceRows.hpp"

#include "Host/Windows/WindowRules.hpp"
#include "QuorvaneKit/Protocol/Kinds.hpp"

#include <QAction>

#include <QHBoxLayout>
#include <QLineEdit>
#include <QMenu>
#include <QPainter>
#include <QPushButton>
#include <QTimer>
#include <QToolButton>
#include <algorithm>

namespace quorvane::host::windows {

DeviceList::DeviceList(DeviceListContext context, QWidget* parent)
    : QWidget(parent), context_(std::move(context)), rows_(new QVBoxLayout(this)) {
    rows_->setContentsMargins(0, 0, 0, 0);
    rows_->setSpacing(10);
    refresh();
}

std::string DeviceList::signature() const {
    const auto& model = context_.bridge->model();
    const auto& status = model.status();
    std::string text = status.clientID.value_or("-") + (status.secondDisplay ? "2" : "1") + "|" +
                       renaming_.value_or("-") + "|" + removing_.value_or("-") + "|" +
                       std::to_string(context_.permissions ? context_.permissions->version() : 0);
    const auto now = std::chrono::system_clock::now();
    for (const auto& device : model.paired()) {
        text += "|" + device.id() + "\x1f" + device.shownName() + "\x1f" + device.name + "\x1f" +
                device.kind.value_or("") + "\x1f" + deviceStatus(false, false, device.lastSeen, now);
        if (context_.store)
            text += PermissionMenuState::summary(context_.store->permissions(device.id())).value_or("");
    }
    return text;
}

void DeviceList::refresh() {
    auto text = signature();
    if (text == shown_ && rows_->count() > 0) return;
    // A device's "…" menu that is open would go with its row (the panel follows the session every second):
    // the rows are made again once it has closed, after the item chosen in it has done its work.
    for (auto* menu : findChildren<QMenu*>())
        if (menu->isVisible()) {
            if (!refreshAfterMenu_) {
                refreshAfterMenu_ = true;
                QObject::connect(
                    menu, &QMenu::aboutToHide, this,
                    [this] {
                        QTimer::singleShot(0, this, [this] {
                            refreshAfterMenu_ = false;
                            refresh();
                        });
                    },
                    Qt::SingleShotConnection);
            }
            return;
        }
    shown_ = std::move(text);
    clear(rows_);
    const auto& paired = context_.bridge->model().paired();
    if (paired.empty()) {
        rows_->addWidget(caption("None yet. Only paired devices can connect."));
        return;
    }
    for (const auto& device : paired) {
        const auto same = std::count_if(paired.begin(), paired.end(), [&](const PairedDevice& other) {
            return other.shownName() == device.shownName();
        });
        rows_->addWidget(row(device, same > 1));
    }
}

void DeviceList::startRenaming(const std::string& id) {
    if (removing_ == id) removing_.reset();
    for (const auto& device : context_.bridge->model().paired())
        if (device.id() == id) draft_ = device.shownName();
    renaming_ = id;
    refresh();
}

void DeviceList::askRemove(const std::string& id) {
    removing_ = id;
    refresh();
}

void DeviceList::reset() {
    renaming_.reset();
    removing_.reset();
    draft_.clear();
    refresh();
}

namespace {

// The word for a device's kind. Only a kind the device said names a Mac: a device that said none is guessed
// from its name, and one that is neither a phone nor a tablet by its name, like one of a kind this host does
// not know, gets a word that claims nothing.
const char* kindWord(const PairedDevice& device) {
    const auto said = DeviceKind::clean(device.kind);
    const auto kind = said ? *said : DeviceKind::guess(device.name);
    if (kind == DeviceKind::iphone) return "iPhone";
    if (kind == DeviceKind::ipad) return "iPad";
    if (kind == DeviceKind::pc) return "Computer";
    if (said && kind == DeviceKind::mac) return "Mac";
    return "Device";
}

// The kind column is as wide as its widest word in the label's font, so that the names line up and no word
// is cut.
int kindColumnWidth(const QLabel& label) {
    int widest = 0;
    for (const char* word : {"iPhone", "iPad", "Computer", "Mac", "Device"})
        widest = std::max(widest, label.fontMetrics().horizontalAdvance(QString(word)));
    return widest + 2;
}

// A device's name on one line, cut with "…" to the room the row leaves it: a long name kept whole pushed the
// row's menu button out of the panel. The whole name stays its text (and its tooltip).
class NameLine final : public QLabel {
public:
    explicit NameLine(const QString& name) : QLabel(name) {
        setTextFormat(Qt::PlainText);
        setWordWrap(false);
        setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    }
    QSize minimumSizeHint() const override {
        return {fontMetrics().horizontalAdvance(QString("Mm…")), QLabel::minimumSizeHint().height()};
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setPen(palette().color(foregroundRole()));
        const QRect room = contentsRect();
        painter.drawText(room, Qt::AlignLeft | Qt::AlignVCenter,
                         fontMetrics().elidedText(text(), Qt::ElideRight, room.width()));
    }
};

} // namespace

QWidget* DeviceList::row(const PairedDevice& device, bool nameShared) {
    auto& model = context_.bridge->model();
    const auto id = device.id();
    const auto& status = model.status();
    const bool connected = status.clientID && *status.clientID == id;

    auto* box = new QWidget;
    box->setObjectName(QString::fromStdString("device-" + id));
    auto* column = new QVBoxLayout(box);
    column->setContentsMargins(0, 2, 0, 2);
    column->setSpacing(6);

    auto* main = new QHBoxLayout;
    main->setSpacing(8);
    auto* icon = caption(kindWord(device));
    icon->setObjectName("kind");
    icon->setWordWrap(false);
    icon->setFixedWidth(kindColumnWidth(*icon));
    main->addWidget(icon, 0, Qt::AlignTop);
    auto* lines = new QVBoxLayout;
    lines->setSpacing(1);
    auto* name = new NameLine(QString::fromStdString(shownText(device.shownName())));
    name->setToolTip(QString::fromStdString(device.shownName()));
    lines->addWidget(name);
    std::string statusWords =
        deviceStatus(connected, status.secondDisplay, device.lastSeen, std::chrono::system_clock::now());
    lines->addWidget(caption(statusWords, connected ? "#2e9e44" : nullptr));
    // On a line of its own: beside a status that wraps it would float next to the status's second line.
    if (const auto own = callsItself(device); !own.empty()) lines->addWidget(caption(own));
    // Two devices of one name are told apart by when they were paired and their key.
    if (nameShared) {
        auto* apart = caption(apartWords(device, std::chrono::system_clock::now()));
        apart->setObjectName("apart");
        lines->addWidget(apart);
    }
    if (context_.store)
        if (const auto summary = PermissionMenuState::summary(context_.store->permissions(id)))
            lines->addWidget(caption(*summary));
    main->addLayout(lines, 1);

    if (renaming_ != id && removing_ != id) {
        auto* more = new QToolButton;
        more->setText("⋯");
        more->setObjectName("permissions");
        more->setToolTip(QString::fromStdString("Permissions, rename or remove " + device.shownName()));
        more->setAccessibleName(QString::fromStdString("Permissions and more for " + device.shownName()));
        more->setPopupMode(QToolButton::InstantPopup);
        auto* menu = new QMenu(more);
        menu->addSection("Permissions");
        auto* see = menu->addAction("See this computer's screen");
        see->setCheckable(true);
        see->setChecked(true);
        see->setEnabled(false);
        const auto shown = context_.store ? context_.store->permissions(id) : DevicePermissions::everything;
        const std::weak_ptr<PermissionMenuState> state = context_.permissions;
        for (const auto k : DevicePermissions::allCases) {
            auto* item = menu->addAction(QString::fromStdString(PermissionMenuState::itemText(k)));
            item->setCheckable(true);
            item->setChecked(shown[k]);
            item->setEnabled(context_.permissions != nullptr);
            QObject::connect(item, &QAction::triggered, item, [state, shown, k, device] {
                auto wanted = shown;
                wanted[k] = !shown[k];
                if (auto s = state.lock()) s->request(wanted, device);
            });
        }
        auto* watch = menu->addAction("Watch only");
        watch->setEnabled(context_.permissions && !(shown == DevicePermissions::watchOnly));
        QObject::connect(watch, &QAction::triggered, watch, [state, device] {
            if (auto s = state.lock()) s->request(DevicePermissions::watchOnly, device);
        });
        auto* all = menu->addAction("Allow everything");
        all->setEnabled(context_.permissions && !(shown == DevicePermissions::everything));
        QObject::connect(all, &QAction::triggered, all, [state, device] {
            if (auto s = state.lock()) s->request(DevicePermissions::everything, device);
        });
        auto* hint = menu->addAction("Changes ask for your password.");
        hint->setEnabled(false);
        menu->addSeparator();
        QObject::connect(menu->addAction("Rename…"), &QAction::triggered, this,
                         [this, id] { startRenaming(id); });
        QObject::connect(menu->addAction("Remove…"), &QAction::triggered, this,
                         [this, id] { askRemove(id); });
        more->setMenu(menu);
        main->addWidget(more, 0, Qt::AlignTop);
    }
    column->addLayout(main);

    if (renaming_ == id) {
        auto* field = new QLineEdit(QString::fromStdString(draft_));
        field->setObjectName("name");
        field->setPlaceholderText(QString::fromStdString(device.name));
        field->setAccessibleName("Name");
        QObject::connect(field, &QLineEdit::textEdited, this,
                         [this](const QString& now) { draft_ = now.toStdString(); });
        const auto save = [this, device] {
            renaming_.reset();
            const auto to = draft_;
            context_.bridge->model().rename(device, to);
            refresh();
        };
        const auto cancel = [this] {
            renaming_.reset();
            refresh();
        };
        QObject::connect(field, &QLineEdit::returnPressed, this, save);
        column->addWidget(field);
        column->addWidget(caption("Used on this computer only. Empty means the device's own name, " +
                                  shownText(device.name) + "."));
        auto* buttons = new QHBoxLayout;
        buttons->addStretch();
        auto* cancelButton = button("Cancel", cancel);
        cancelButton->setShortcut(QKeySequence(Qt::Key_Escape));
        buttons->addWidget(cancelButton);
        buttons->addWidget(button("Save", save));
        column->addLayout(buttons);
        QTimer::singleShot(0, field, [field] { field->setFocus(); });
    } else if (removing_ == id) {
        column->addWidget(caption("Remove " + shownText(device.shownName()) +
                                  "? It must be paired again before it can connect."));
        auto* buttons = new QHBoxLayout;
        buttons->addStretch();
        auto* cancelButton = button("Cancel", [this] {
            removing_.reset();
            refresh();
        });
        cancelButton->setShortcut(QKeySequence(Qt::Key_Escape));
        buttons->addWidget(cancelButton);
        auto* remove = button("Remove", [this, device] {
            removing_.reset();
            context_.bridge->model().unpair(device);
            refresh();
        });
        remove->setObjectName("remove");
        ink(remove, "#c62828");
        buttons->addWidget(remove);
        column->addLayout(buttons);
    }
    return box;
}

QLabel* permissionNote(const PermissionMenuState& state) {
    auto* note = caption(state.note(), "#d9730d");
    note->setToolTip(QString::fromStdString(state.noteDetail()));
    // Only ever hidden here: shown while it has no parent yet, the label would be a window of its own for a
    // moment, and a window shown closes the open panel (a popup) at once. Added to a shown layout, it shows
    // with it.
    if (state.note().empty()) note->hide();
    return note;
}

} // namespace quorvane::host::windows
