/*
 * Runs two always-on-top windows that each put one question and hand back the reply through a
 * callback. RequestPanel asks whether a device may pair and rebuilds its content for each request;
 * PasswordPrompt keeps its fields and only changes the reason. Both move the stored callback out
 * before hiding the window and call it last, so a question gets at most one reply, and the
 * callback may put the next question straight away.
 */
#include "Host/Windows/RequestPanel.hpp"

#include "Host/Windows/WindowRules.hpp"

#include <QHBoxLayout>
#include <QLineEdit>
#include <QPushButton>
#include <QShortcut>
#include <QTimer>

namespace quorvane::host::windows {

RequestPanel::RequestPanel() : window_(new HostWindow("Quorvane Host")) {
    window_->setObjectName("pair-request");
    window_->setWindowFlag(Qt::WindowStaysOnTopHint, true);
    window_->setFixedWidth(440);
    auto* column = new QVBoxLayout(window_);
    column->setContentsMargins(24, 24, 24, 24);
    column->setSpacing(14);
    // Closing the panel any other way is a refusal: the request never stays open without its panel.
    window_->escapeCloses = [this] {
        // The refusal already hides the window, so false is returned to keep Escape from closing
        // it as well.
        answer(false);
        return false;
    };
    window_->onClose = [this] {
        if (answer_) answer(false);
    };
    window_->returnDoes = [this] {
        if (answer_) answer(true);
    };
}

RequestPanel::~RequestPanel() {
    delete window_;
}

void RequestPanel::answer(bool allow) {
    // Taken out before the window hides, so a close handler that runs meanwhile finds no answer
    // left to give. A moved-from std::function has no defined content, hence the explicit null.
    // Calling the local copy last also lets the callback call show again without its new answer
    // being wiped.
    auto answer = std::move(answer_);
    answer_ = nullptr;
    // The panel goes first, then the model hears the answer.
    window_->hide();
    if (answer) answer(allow);
}

void RequestPanel::show(const PairRequest& request, std::function<void(bool)> answer) {
    answer_ = std::move(answer);
    // The constructor gave the window this layout, so its type is known. It is emptied and reused
    // for each request.
    auto* column = static_cast<QVBoxLayout*>(window_->layout());
    clear(column);
    const auto name = shownText(request.name, 60);
    auto* title = text(name + " wants to pair with this computer", 1, true);
    title->setAlignment(Qt::AlignCenter);
    column->addWidget(title);
    if (request.byCable) {
        auto* words = caption("It is connected to this computer by cable. Allow only if it is your device, "
                              "plugged in here now.");
        words->setAlignment(Qt::AlignCenter);
        column->addWidget(words);
    } else {
        auto* number = text(request.number, 26, true);
        number->setObjectName("number");
        auto font = number->font();
        font.setFamily("monospace");
        number->setFont(font);
        number->setAlignment(Qt::AlignCenter);
        // The accessible name spells the number out so that a screen reader says single
        // characters: "123 456" becomes "1 2 3 4 5 6".
        QString spoken;
        for (const char c : request.number)
            if (c != ' ') spoken += (spoken.isEmpty() ? "" : " ") + QString(QChar(c));
        number->setAccessibleName(spoken);
        column->addWidget(number);
        auto* words = caption("Allow only if " + name +
                              " is showing this same number right now. A different number means something is "
                              "between the two devices: do not allow.");
        words->setAlignment(Qt::AlignCenter);
        column->addWidget(words);
    }
    if (request.note) {
        auto* note = caption(shownText(*request.note, 300), "#d9730d");
        note->setAlignment(Qt::AlignCenter);
        column->addWidget(note);
    }
    auto* once = caption("Once paired it can see and control this computer until you remove it.");
    once->setAlignment(Qt::AlignCenter);
    column->addWidget(once);
    auto* row = new QHBoxLayout;
    row->setSpacing(12);
    row->addStretch();
    // Inside show the plain name answer is the parameter, so this-> is needed to reach the method.
    auto* refuse = button("Don't Allow", [this] { this->answer(false); });
    refuse->setObjectName("dont-allow");
    row->addWidget(refuse);
    auto* allow = button("Allow", [this] { this->answer(true); });
    allow->setObjectName("allow");
    allow->setDefault(true);
    allow->setAutoDefault(true);
    row->addWidget(allow);
    row->addStretch();
    column->addLayout(row);
    window_->present();
    // window_ is the timer's context. The destructor deletes it, which drops a call still waiting,
    // so the lambda cannot run with a panel that is gone.
    QTimer::singleShot(0, window_, [this] {
        window_->layout()->activate();
        window_->adjustSize();
    });
    allow->setFocus();
}

void RequestPanel::close() {
    // Withdraws the question without a reply. The callback is dropped before the window hides, so
    // that onClose does not report a refusal nobody made.
    answer_ = nullptr;
    window_->hide();
}

PasswordPrompt::PasswordPrompt() : window_(new HostWindow("Quorvane Host")) {
    window_->setObjectName("password-prompt");
    window_->setWindowFlag(Qt::WindowStaysOnTopHint, true);
    window_->setFixedWidth(380);
    auto* column = new QVBoxLayout(window_);
    column->setContentsMargins(20, 20, 20, 20);
    column->setSpacing(10);
    column->addWidget(text("Your password is needed", 1, true));
    reason_ = caption("");
    column->addWidget(reason_);
    field_ = new QLineEdit;
    field_->setObjectName("password");
    field_->setEchoMode(QLineEdit::Password);
    field_->setPlaceholderText("Password");
    column->addWidget(field_);
    auto* row = new QHBoxLayout;
    row->addStretch();
    row->addWidget(button("Cancel", [this] { finish(false); }));
    auto* ok = button("OK", [this] { finish(true); });
    ok->setObjectName("ok");
    row->addWidget(ok);
    column->addLayout(row);
    QObject::connect(field_, &QLineEdit::returnPressed, window_, [this] { finish(true); });
    // Escape takes the ordinary way of closing, and onClose then reports the question as
    // cancelled.
    window_->escapeCloses = [] { return true; };
    window_->onClose = [this] {
        if (done_) finish(false);
    };
}

PasswordPrompt::~PasswordPrompt() {
    delete window_;
}

void PasswordPrompt::ask(const std::string& reason, std::function<void(std::optional<std::string>)> done) {
    // A second question replaces the first, which counts as cancelled.
    if (done_) finish(false);
    done_ = std::move(done);
    // The reason completes this sentence, so it has to be a phrase such as "change a permission",
    // without a full stop.
    reason_->setText(QString::fromStdString("Quorvane Host wants to " + reason + "."));
    field_->clear();
    window_->present();
    field_->setFocus();
}

void PasswordPrompt::finish(bool confirmed) {
    auto done = std::move(done_);
    done_ = nullptr;
    std::optional<std::string> password;
    // Read before the field is overwritten below. OK on an empty field still gives a value, an
    // empty string, while a cancel gives no value at all; the callback can tell the two apart.
    if (confirmed) password = field_->text().toStdString();
    // Nothing typed stays in the field or its undo history.
    field_->setText(QString(field_->text().size(), QChar('\0')));
    field_->clear();
    window_->hide();
    if (done) done(std::move(password));
}

} // namespace quorvane::host::windows
