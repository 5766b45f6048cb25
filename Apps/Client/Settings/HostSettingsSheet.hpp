#pragma once

#include "Client/Core/Observers.hpp"
#include "QuorvaneKit/Pairing/CardChoices.hpp"
#include "QuorvaneKit/Pairing/SavedHost.hpp"

#include <QDialog>
#include <QWidget>

#include <functional>
#include <memory>
#include <vector>

class QCheckBox;
class QComboBox;
class QMessageBox;
class QPushButton;

namespace quorvane::client {

class ClientModel;

// What one paired computer's sessions ask of it (privacy mode, its screen while connected, its end of
// session), kept on this device under the computer's key. Every change is stored at once; a running session
// keeps what it asked for at its start.
class CardChoicesRows final : public QWidget {
public:
    // `cannotLock`: the host's last status answer said this device cannot lock it; privacy mode, which
    // locks it, is then off with the reason under it.
    CardChoicesRows(const SavedHost& host, std::shared_ptr<CardChoicesStore> store, QWidget* parent = nullptr,
                    bool cannotLock = false);
    static std::string privacyRefusal(const SavedHost& host);

    // What the pickers show: privacy shows a dark screen and locking; an end the pickers do not offer
    // (log out) shows as locking.
    static CardChoices::Screen shownScreen(const CardChoices& choices);
    static CardChoices::OnEnd shownEnd(const CardChoices& choices);
    // The end choices offered, in menu order.
    static std::vector<CardChoices::OnEnd> offeredEnds(const CardChoices& choices);
    static const char* screenTitle(CardChoices::Screen screen);
    static const char* endTitle(CardChoices::OnEnd onEnd);

    const CardChoices& choices() const { return choices_; }
    QCheckBox* privacy() const { return privacy_; }
    QComboBox* screen() const { return screen_; }
    QComboBox* end() const { return end_; }

private:
    void change(const CardChoices& next);
    void redraw();

    std::string keyID_;
    std::shared_ptr<CardChoicesStore> store_;
    CardChoices choices_;
    bool cannotLock_ = false;
    QCheckBox* privacy_ = nullptr;
    QComboBox* screen_ = nullptr;
    QComboBox* end_ = nullptr;
};

// One paired computer's settings on this device: asking for the owner before connecting, the choices its
// sessions ask for, and forgetting it after a question. The toggle and Forget act on the stored record with
// the host's key (the host as passed when none has it any more); the texts name the host as passed.
class HostSettingsSheet final : public QDialog {
public:
    HostSettingsSheet(std::shared_ptr<ClientModel> model, SavedHost host, QWidget* parent = nullptr);

    SavedHost current() const;
    QCheckBox* askFirst() const { return askFirst_; }
    CardChoicesRows* rows() const { return rows_; }
    QPushButton* forgetButton() const { return forget_; }
    QPushButton* doneButton() const { return done_; }
    // The forget question while it is shown.
    QMessageBox* forgetQuestion() const { return question_; }
    static QString forgetTitle(const SavedHost& host);
    static constexpr int sheetWidth = 460;

protected:
    // Fitted again once shown, in the faces and styles the window system gives it.
    void showEvent(QShowEvent* event) override;

private:
    void fitHeight(QWidget* content);
    void refresh();
    void askToForget();

    std::shared_ptr<ClientModel> model_;
    SavedHost host_;
    std::vector<Observers::Subscription> watches_;
    QCheckBox* askFirst_ = nullptr;
    CardChoicesRows* rows_ = nullptr;
    QPushButton* forget_ = nullptr;
    QPushButton* done_ = nullptr;
    QMessageBox* question_ = nullptr;
    QWidget* content_ = nullptr;
};

} // namespace quorvane::client
