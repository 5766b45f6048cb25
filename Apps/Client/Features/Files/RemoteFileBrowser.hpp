#pragma once

// The sheet that walks the connected host's folders and searches its file names: pick files, then Get
// fetches them. Also the banner shown over the picture while the sheet has stepped aside for a host that is
// slow to list. Both only read the browser state and call its actions.

#include "Client/Features/Files/FileBrowserState.hpp"

#include <QDialog>
#include <QTimer>

#include <memory>
#include <string>

class QLabel;
class QLineEdit;
class QListView;
class QPushButton;
class QToolButton;
class QWidget;

namespace quorvane::client {

class FileSendQueue;
class FileListModel;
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
    QListView* list() const { return list_; }
    FileListModel* rows() const { return rows_; }
    // The row whose first line starts with `name`; -1 when none is in the list.
    int rowNamed(const std::string& name) const;
    // What a click on a row does: opens a folder, or picks or unpicks a file.
    void rowClicked(int row);
    QPushButton* getButton() const { return get_; }
    QLabel* titleLabel() const { return title_; }
    QLabel* noteLabel() const { return note_; }
    QPushButton* tryAgainButton() const { return tryAgain_; }
    QPushButton* backButton() const { return back_; }

    void refresh();

protected:
    void showEvent(QShowEvent* event) override;

private:
    // Adds the listing's next slice on a later turn of the event loop, until all of it is in.
    void fillLater();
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
    QListView* list_ = nullptr;
    FileListModel* rows_ = nullptr;
    // What the list shows, and how: a new listing or search starts it again.
    std::shared_ptr<const FileListing> shown_;
    bool shownSearching_ = false;
    bool filling_ = false;
    QPushButton* get_ = nullptr;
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
