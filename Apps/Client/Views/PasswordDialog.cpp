#include "Client/Views/PasswordDialog.hpp"

#include <QInputDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>

#include <memory>

namespace quorvane::client {

PamOwnerCheck::AskPassword passwordDialog(std::function<QWidget*()> parent) {
    return [parent](const std::string& reason, std::function<void(std::optional<std::string>)> answer) {
        auto* dialog = new QInputDialog(parent ? parent() : nullptr);
        dialog->setObjectName("ownerPassword");
        dialog->setAttribute(Qt::WA_DeleteOnClose);
        dialog->setWindowTitle("Quorvane");
        dialog->setInputMode(QInputDialog::TextInput);
        dialog->setTextEchoMode(QLineEdit::Password);
        // The reason names the host as the peer gave it: cut, and shown as plain text.
        QString said = QString::fromStdString(reason);
        if (said.size() > 200) said = said.left(200) + "…";
        dialog->setLabelText(said + ".\nType the password of your account on this computer.");
        for (QLabel* label : dialog->findChildren<QLabel*>())
            label->setTextFormat(Qt::PlainText);
        dialog->setOkButtonText("Allow");
        dialog->setWindowModality(parent && parent() ? Qt::WindowModal : Qt::ApplicationModal);
        // Answered once, whichever way the dialog ends.
        auto once = std::make_shared<std::function<void(std::optional<std::string>)>>(std::move(answer));
        QObject::connect(dialog, &QDialog::finished, dialog, [dialog, once](int result) {
            if (!*once) return;
            auto take = std::move(*once);
            *once = nullptr;
            if (result == QDialog::Accepted)
                take(dialog->textValue().toStdString());
            else
                take(std::nullopt);
            // The typed password does not outlive the answer in the dialog's field.
            dialog->setTextValue(QString());
        });
        dialog->open();
    };
}

} // namespace quorvane::client
