/*
 * Builds the coloured notice that puts an InstallOffer's title, text and answers into the panel.
 * Callers go through make, which checks that there is something to show, because the private
 * constructor reads the offer without testing it. A notice is a snapshot: it is filled once and
 * has no refresh, so a new stage of the offer needs a new notice.
 */
#include "Host/Windows/InstallNotice.hpp"

#include "Host/Windows/HostWindow.hpp"

#include <QHBoxLayout>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

namespace quorvane::host::windows {

InstallNotice* InstallNotice::make(const std::shared_ptr<shared::InstallOffer>& offer) {
    if (!offer || offer->shown().stage == shared::InstallOffer::Stage::none) return nullptr;
    return new InstallNotice(offer);
}

InstallNotice::InstallNotice(const std::shared_ptr<shared::InstallOffer>& offer) {
    using Stage = shared::InstallOffer::Stage;
    const auto& shown = offer->shown();
    setObjectName("install-notice");
    const bool failed = shown.stage == Stage::failed;
    setStyleSheet(failed ? "#install-notice { background: rgba(198, 40, 40, 20); border-radius: 10px; }"
                         : "#install-notice { background: rgba(10, 132, 255, 26); border-radius: 10px; }");
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(10, 10, 10, 10);
    column->setSpacing(4);
    auto* title = text(shown.title, 0, true);
    title->setObjectName("install-title");
    title->setWordWrap(true);
    column->addWidget(title);
    auto* words = caption(shown.text);
    words->setObjectName("install-text");
    column->addWidget(words);
    if (shown.answers.empty()) return;
    auto* row = new QHBoxLayout;
    row->addStretch();
    // The answer is given once this click is over: it redraws the panel, this notice with it.
    const std::weak_ptr<shared::InstallOffer> weak = offer;
    // Runs from the last answer to the first, so answer 0 ends up rightmost: with two answers, i
    // is 1 and then 0. The test compares before it decrements, so the body does not see a wrapped
    // unsigned index.
    for (std::size_t i = shown.answers.size(); i-- > 0;) {
        auto* answer = button(shown.answers[i], [this, weak, i] {
            QTimer::singleShot(0, this, [weak, i] {
                if (const auto o = weak.lock()) o->answer(i);
            });
        });
        answer->setObjectName(i == 0 ? "install-yes" : "install-no");
        if (i == 0) answer->setDefault(true);
        row->addWidget(answer);
    }
    column->addLayout(row);
}

} // namespace quorvane::host::windows
