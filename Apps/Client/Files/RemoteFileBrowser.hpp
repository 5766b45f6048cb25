#pragma once

// The sheet that walks the connected host's folders and searches its file names: pick files, then Get
// fetches them. Also the banner shown over the picture while the sheet has stepped aside for a host that is
// slow to list. Both only read the browser state and call its actions.

#include "Client/Model/FileBrowserState.hpp"

#include <QDialog>
#include <QTimer>

#include <memory>
#include <string>

class QLabel;
class QLineEdit;
class QListWidget;
class QPushButton;
class QToolButton;
class QWidget;

namespace quorvane::client {

class FileSendQueue;
class FileTransfers;

// A file size as file managers write it (decimal units), and a date with its time, in this computer's zone.
std::string fileSizeText(std::uint64_t size);
std::string dateText(double secondsSince1970);

class RemoteFileBrowser final : public QDialog {
public:
    RemoteFileBrowser(std::shared_ptr<FileBrowserState> state, std::shared_ptr<FileSendQueue> queue,
                      QWidget* parent = nullptr);
    ~RemoteFileBrowser() override;

    // The second line of a file's row: its size and date, or why it cannot be fetched.
    static std::string detail(const FileEntry& entry);
    // The folder holding a host path, short: a home folder as "~".
    static std::string folderOf(const std::string& path);
    static std::string getLabel(std::size_t picks);

    QLineEdit* searchField() const { return search_; }
    QListWidget* list() const { return list_; }
    QPushButton* getButton() const { return get_; }
    QLabel* titleLabel() const { return title_; }
    QLabel* noteLabel() const { return note_; }
    QPushButton* tryAgainButton() const { return tryAgain_; }
    QPushButton* backButton() const { return back_; }

    void refresh();

protected:
    void showEvent(QShowEvent* event) override;

private:
    void rowClicked(int row);
    // Get's words and whether it can be pressed, from the picks.
    void showPicks();
    void setWaiting(const std::string& text, bool patient, bool retry);

    const std::shared_ptr<FileBrowserState> state_;
    const std::shared_ptr<FileSendQueue> queue_;
    Observers::Subscription watch_;
    QLabel* title_ = nullptr;
    QWidget* searchRow_ = nullptr;
    QWidget* searchLine_ = nullptr;
    QLineEdit* search_ = nullptr;
    QToolButton* clear_ = nullptr;
    QPushButton* back_ = nullptr;
    QWidget* noteRow_ = nullptr;
    QLabel* note_ = nullptr;
    QPushButton* tryAgain_ = nullptr;
    QListWidget* list_ = nullptr;
    QPushButton* get_ = nullptr;
    std::vector<FileEntry> rows_;
    // The waiting row: 10 s without an answer offers Try Again, unless the wait was explained.
    QTimer late_;
    bool isLate_ = false;
    std::string waitingText_;
};

// Opens the sheet while the model browses files, and the banner while the sheet has stepped aside.
class FileBrowserPresenter final {
public:
    FileBrowserPresenter(std::shared_ptr<FileTransfers> files, QWidget* parent);
    ~FileBrowserPresenter();
    RemoteFileBrowser* sheet() const { return sheet_; }
    QWidget* banner() const { return banner_; }
    void follow();

private:
    const std::shared_ptr<FileTransfers> files_;
    QWidget* const parent_;
    Observers::Subscription watch_;
    Observers::Subscription watchState_;
    RemoteFileBrowser* sheet_ = nullptr;
    QWidget* banner_ = nullptr;
    QLabel* bannerTitle_ = nullptr;
    QLabel* bannerText_ = nullptr;
};

} // namespace quorvane::client
