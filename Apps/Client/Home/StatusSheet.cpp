/*
 * Builds the sheet that shows one host's condition and rebuilds its changing part every second.
 * Each refresh clears the live area, asks the services for the reading and status line, and draws
 * either one explaining sentence or a header, a card of figures and the open apps. The figures
 * come from a free function that turns a reading into plain rows, so the choice of wording and
 * tone stays apart from the widgets. The title and the Done button are built once and stay outside
 * the rebuilt area.
 */
#include "Client/Home/StatusSheet.hpp"

#include "Client/Home/HomeLook.hpp"
#include "Client/Home/HomeServices.hpp"
#include "QuorvaneKit/Pairing/MacStatusText.hpp"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QTimer>
#include <QVBoxLayout>

namespace quorvane::client::home {

namespace {

// Symbols drawn as text until the brand look brings its own icons.
QString glyph(const std::string& symbol) {
    // Exact names are matched except for batteries, and a name without a case ends at the letter
    // i. The version row's "info.circle" takes that last path.
    if (symbol == "cpu") return "\u2699";
    if (symbol == "memorychip") return "\u25a4";
    // Matches by prefix, since battery symbols vary in the rest of their name. One containing
    // "bolt" gets the lightning sign, any other the plain bar.
    if (symbol.rfind("battery", 0) == 0)
        return symbol.find("bolt") != std::string::npos ? "\u26a1" : "\u25ad";
    if (symbol == "display") return "\u25a2";
    if (symbol == "clock.arrow.circlepath") return "\u21bb";
    if (symbol == "person.crop.circle") return "\u263a";
    if (symbol == "keyboard") return "\u2328";
    return "i";
}

} // namespace

// Rows come out in a fixed order, and a figure whose text helper returns nothing is left out
// without a gap. The row about who is using the host is the exception: it is added for every
// reading, so the list is never empty.
std::vector<FigureRow> figureRows(const MacStatusSeen& seen, double secondsOld, const KindText& hostKind) {
    const auto& s = seen.status;
    std::vector<FigureRow> rows;
    if (const auto t = MacStatusText::busy(s.busy)) rows.push_back({"cpu", *t});
    if (const auto t = MacStatusText::memory(s.memoryUsed, s.memoryTotal)) {
        // The figure alone ("27.1 of 36 GB") does not say what it counts.
        FigureRow row{"memorychip", *t + " of memory in use"};
        // Pressure 1 adds a note only, while 2 also sets the warning flag, which makes the sheet
        // draw the note in the warning colour. Any other value leaves the row without a note.
        if (s.memoryPressure == 1) row.note = "Memory is tight";
        if (s.memoryPressure == 2) {
            row.note = "Memory is running out";
            row.warning = true;
        }
        rows.push_back(row);
    }
    if (const auto t = MacStatusText::battery(s.battery, s.power)) {
        FigureRow row{batterySymbol(s.battery, s.power == std::string(MacStatus::charging)), *t};
        if (MacStatusText::batteryLow(s.battery, s.power)) {
            row.note = "Battery low";
            row.warning = true;
        }
        rows.push_back(row);
    }
    // Tests first whether the value is present, then what it is: an unknown display state adds no
    // row, while a known false still says "Display on".
    if (s.displayAsleep) rows.push_back({"display", *s.displayAsleep ? "Display asleep" : "Display on"});
    if (const auto t = MacStatusText::up(s.secondsUp)) rows.push_back({"clock.arrow.circlepath", *t});
    // A present user name gives the accent tone; without one the row stays muted but is still
    // shown.
    rows.push_back({"person.crop.circle", MacStatusText::inUseSeenFromHome(s.inUseBy, s.inUseByAsker),
                    s.inUseBy ? Tone::accent : Tone::muted});
    // The reading's age goes into the idle time, so the row can change between refreshes although
    // the reading itself has not. An idle time below the limit says someone is there; one equal to
    // it or above goes to the last-used wording, which may give no row.
    if (const auto idle = MacStatusText::idle(s, secondsOld)) {
        if (*idle < MacStatusText::atMacWithin)
            rows.push_back({"keyboard", MacStatusText::someoneAt(hostKind), Tone::accent});
        else if (const auto t = MacStatusText::lastUsed(idle))
            rows.push_back({"keyboard", *t});
    }
    if (const auto t = MacStatusText::version(s.hostVersion)) rows.push_back({"info.circle", *t});
    return rows;
}

// Builds the fixed frame first, then the empty live area, and only then starts the timer and
// refreshes, because refresh() works on liveLayout_ from its first line.
StatusSheet::StatusSheet(std::shared_ptr<HomeServices> services, SavedHost host, QWidget* parent)
    : QWidget(parent), services_(std::move(services)), host_(std::move(host)) {
    setObjectName("statusSheet");
    setAutoFillBackground(true);
    look::styled(this, [] { return "#statusSheet { background: " + look::css(look::night) + "; }"; });
    setMinimumSize(420, 380);
    resize(460, 480);
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    auto* scroll = new QScrollArea(this);
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    look::styled(scroll, [] {
        return "QScrollArea, QScrollArea > QWidget > QWidget { background: " + look::css(look::night) +
               "; }" + look::scrollBars(look::night);
    });
    outer->addWidget(scroll);
    auto* content = new QWidget;
    auto* layout = new QVBoxLayout(content);
    layout->setContentsMargins(24, 24, 24, 24);
    layout->setSpacing(16);
    // The header goes into the outer layout, not the live area, so the Done button survives the
    // rebuild each second.
    auto* header = new QHBoxLayout;
    header->addWidget(look::label(QString::fromStdString(host_.name), look::cream,
                                  look::inter(look::Style::title3, QFont::ExtraBold), content, false));
    header->addStretch(1);
    auto* done = new QPushButton("Done", content);
    look::quiet(done);
    done->setShortcut(Qt::Key_Escape);
    // onDone is looked up at the click, so the owner may set it after construction; while it is
    // empty the click does nothing.
    connect(done, &QPushButton::clicked, this, [this] {
        if (onDone) onDone();
    });
    header->addWidget(done);
    layout->addLayout(header);
    live_ = new QWidget(content);
    liveLayout_ = new QVBoxLayout(live_);
    liveLayout_->setContentsMargins(0, 0, 0, 0);
    liveLayout_->setSpacing(14);
    layout->addWidget(live_);
    layout->addStretch(1);
    scroll->setWidget(content);

    // The timer is a child of the sheet, so it ends with it and cannot call refresh() on a
    // destroyed sheet.
    tick_ = new QTimer(this);
    tick_->setInterval(1000);
    connect(tick_, &QTimer::timeout, this, [this] { refresh(); });
    tick_->start();
    // Fills the sheet at once; otherwise it would stay blank until the first tick a second later.
    refresh();
}

void StatusSheet::refresh() {
    // takeAt() only detaches an item from the layout, so the widget and the item must both be
    // deleted here. Deleting a widget also deletes the labels inside it. The loop ends when the
    // layout is empty and takeAt() returns null.
    while (auto* item = liveLayout_->takeAt(0)) {
        delete item->widget();
        delete item;
    }
    const auto id = host_.id();
    // One time serves both the freshness check and the age shown below, so the two cannot disagree
    // within a refresh.
    const auto now = services_->now();
    const auto reading = freshReading(services_->readingOf(id), now);
    const auto line = services_->statusOf(id);
    // Without a current reading the status line, if there is one, goes into the sentence instead
    // of getting its own label, and nothing else is drawn.
    if (!reading) {
        liveLayout_->addWidget(look::label(QString::fromStdString(notKnownSentence(host_.name, line)),
                                           look::muted, look::inter(look::Style::callout), live_));
        return;
    }
    const double old = secondsOld(*reading, now);
    auto* head = new QWidget(live_);
    auto* headLayout = new QVBoxLayout(head);
    headLayout->setContentsMargins(0, 0, 0, 0);
    headLayout->setSpacing(4);
    if (line)
        headLayout->addWidget(
            look::label(QString::fromStdString(*line), look::good, look::mono(look::Style::caption), head));
    headLayout->addWidget(look::label(QString::fromStdString(MacStatusText::asOf(old)), look::muted,
                                      look::mono(look::Style::caption), head));
    liveLayout_->addWidget(head);

    auto* box = new QFrame(live_);
    box->setObjectName("figures");
    look::card(box, look::surface, look::line);
    auto* boxLayout = new QVBoxLayout(box);
    boxLayout->setContentsMargins(14, 14, 14, 14);
    boxLayout->setSpacing(12);
    for (const auto& row : figureRows(*reading, old, host_.kind)) {
        auto* r = new QHBoxLayout;
        r->setSpacing(12);
        auto* symbol =
            look::label(glyph(row.symbol), look::muted, look::inter(look::Style::body), box, false);
        symbol->setFixedWidth(24);
        symbol->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
        r->addWidget(symbol, 0, Qt::AlignTop);
        auto* texts = new QVBoxLayout;
        texts->setSpacing(2);
        // Only the accent tone changes the text colour. Every other tone, the default muted one
        // included, is drawn in cream.
        texts->addWidget(look::label(QString::fromStdString(row.text),
                                     row.colour == Tone::accent ? look::accent : look::cream,
                                     look::inter(look::Style::body), box));
        if (row.note)
            texts->addWidget(look::label(QString::fromStdString(*row.note),
                                         row.warning ? look::warn : look::accent,
                                         look::inter(look::Style::callout), box));
        r->addLayout(texts, 1);
        boxLayout->addLayout(r);
    }
    liveLayout_->addWidget(box);

    // The whole block depends on the count text: when there is none, neither the names nor the
    // withheld sentence is shown.
    if (const auto apps = MacStatusText::apps(reading->status.appCount)) {
        auto* block = new QWidget(live_);
        auto* b = new QVBoxLayout(block);
        b->setContentsMargins(0, 4, 0, 0);
        b->setSpacing(8);
        QFont eyebrow = look::inter(look::Style::caption, QFont::DemiBold);
        eyebrow.setLetterSpacing(QFont::AbsoluteSpacing, 1.2);
        b->addWidget(
            look::label(QString::fromStdString(*apps).toUpper(), look::muted, eyebrow, block, false));
        const auto& names = reading->status.apps;
        // The names may be missing or an empty list while the count is known; the heading then
        // stands without a list.
        if (names && !names->empty()) {
            std::string joined;
            // The separator goes before each name once something has been joined, so "Mail" and
            // "Notes" become "Mail, Notes" with no trailing comma.
            for (const auto& n : *names)
                joined += (joined.empty() ? "" : ", ") + n;
            b->addWidget(look::label(QString::fromStdString(joined), look::cream,
                                     look::inter(look::Style::callout), block));
        }
        // Gets the locked flag, the names and the count together, so the sentence can be chosen by
        // what the host did and did not send.
        if (const auto withheld =
                MacStatusText::appsWithheld(reading->locked, names, reading->status.appCount, host_.kind))
            b->addWidget(look::label(QString::fromStdString(*withheld), look::muted,
                                     look::inter(look::Style::callout), block));
        liveLayout_->addWidget(block);
    }
}

} // namespace quorvane::client::home
