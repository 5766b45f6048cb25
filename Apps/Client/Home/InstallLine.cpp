/*
 * Shows an offer as a card, with a title over a text on the left and one button for each answer on
 * the right. The constructor builds the fixed parts and ends with refresh, which copies the
 * offer's current state into them and makes the buttons anew. Nothing here subscribes to the
 * offer, so a change shows only after another call to refresh. A click goes back to the offer as
 * the index of the answer.
 */
#include "Client/Home/InstallLine.hpp"

#include "Client/Home/HomeLook.hpp"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

namespace quorvane::client::home {

InstallLine::InstallLine(std::shared_ptr<shared::InstallOffer> offer, QWidget* parent)
    : QFrame(parent), offer_(std::move(offer)) {
    setObjectName("install-line");
    look::card(this, look::surface, look::line);
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(12, 10, 12, 10);
    row->setSpacing(12);
    auto* words = new QVBoxLayout;
    words->setSpacing(2);
    title_ = look::label({}, look::cream, look::inter(look::Style::body, QFont::DemiBold), this);
    title_->setObjectName("install-title");
    words->addWidget(title_);
    text_ = look::label({}, look::muted, look::inter(look::Style::caption), this);
    text_->setObjectName("install-text");
    words->addWidget(text_);
    row->addLayout(words, 1);
    answers_ = new QHBoxLayout;
    answers_->setSpacing(6);
    row->addLayout(answers_);
    refresh();
}

void InstallLine::refresh() {
    // A null offer counts as stage none, so the line just hides.
    const auto stage = offer_ ? offer_->shown().stage : shared::InstallOffer::Stage::none;
    setVisible(stage != shared::InstallOffer::Stage::none);
    if (stage == shared::InstallOffer::Stage::none) return;
    const auto& shown = offer_->shown();
    title_->setText(QString::fromStdString((stage == shared::InstallOffer::Stage::failed ? "\u26a0  " : "") +
                                           shown.title));
    text_->setText(QString::fromStdString(shown.text));
    // The event loop deletes the old buttons later, so a refresh set off from a button's own
    // signal does not destroy it midway.
    for (auto* button : buttons_)
        button->deleteLater();
    buttons_.clear();
    const std::weak_ptr<shared::InstallOffer> weak = offer_;
    // Runs backwards so that answer 0, the filled one, ends up rightmost: with two answers, 1 is
    // added first and 0 after it.
    for (std::size_t i = shown.answers.size(); i-- > 0;) {
        auto* button = new QPushButton(QString::fromStdString(shown.answers[i]), this);
        button->setObjectName(i == 0 ? "install-yes" : "install-no");
        i == 0 ? look::filled(button) : look::quiet(button);
        // Answered once the click is over: the answer redraws this line and its buttons.
        connect(button, &QPushButton::clicked, this, [this, weak, i] {
            QTimer::singleShot(0, this, [weak, i] {
                if (const auto offer = weak.lock()) offer->answer(i);
            });
        });
        answers_->addWidget(button, 0, Qt::AlignVCenter);
        buttons_.push_back(button);
    }
}

} // namespace quorvane::client::home
