#pragma once

// The list of files sent and fetched: transfers under way ("Now") with a stop button, the history
// ("Earlier") with show, retry and remove, and Clear History. Only reads the file send queue and calls it.

#include "Client/Features/Files/FileSendQueue.hpp"

#include <QDialog>

#include <functional>
#include <memory>
#include <string>

class QListWidget;
class QPushButton;

namespace quorvane::client {

class FileTransfers;

class FileSendList final : public QDialog {
public:
    explicit FileSendList(std::shared_ptr<FileSendQueue> queue, QWidget* parent = nullptr);
    ~FileSendList() override;

    // The second line of a transfer under way, and of a history record.
    static std::string lineFor(const FileSendQueue::Item& item);
    static std::string lineFor(const FileRecord& record, bool fileStillThere);

    QListWidget* list() const { return list_; }
    QPushButton* clearButton() const { return clear_; }
    void refresh();
    // What each row shows, top to bottom: a section's title, or a transfer's name, its line and what its
    // button says, joined by " · ".
    std::vector<std::string> shownRows() const;

private:
    void addSection(const QString& title);
    void addItemRow(const FileSendQueue::Item& item);
    void addRecordRow(const FileRecord& record);
    void retry(const FileRecord& record);

    const std::shared_ptr<FileSendQueue> queue_;
    Observers::Subscription watch_;
    QListWidget* list_ = nullptr;
    QPushButton* clear_ = nullptr;
};

// Opens the list while the model asks for it.
class FileListPresenter final {
public:
    FileListPresenter(std::shared_ptr<FileTransfers> files, QWidget* parent);
    ~FileListPresenter();
    FileSendList* sheet() const { return sheet_; }

private:
    void follow();
    const std::shared_ptr<FileTransfers> files_;
    QWidget* const parent_;
    Observers::Subscription watch_;
    FileSendList* sheet_ = nullptr;
};

// Shows a file in the desktop's file manager (its folder opened where no file manager answers).
void revealFile(const std::filesystem::path& file);
void revealFiles(const std::vector<std::filesystem::path>& files);
// What shows files: the desktop's file manager asked over the session bus to show them, else the first one's
// folder opened. Tests put a stand-in in its place; given back the one it replaced.
using FolderOpener = std::function<void(const std::vector<std::filesystem::path>&)>;
FolderOpener replaceFolderOpener(FolderOpener opener);

} // namespace quorvane::client
