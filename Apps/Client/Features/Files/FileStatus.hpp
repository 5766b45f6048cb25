#pragma once

// How transfers stand, on the viewer's screen and on the home screen: the chip while files go or come (the
// first one, or how many, the whole queue's progress and a stop button; a click opens the list of files),
// the card of files that did not make it (try again, the list) and the card of files fetched (show them in
// the file manager), and on the home screen the "Files sent and fetched" button while there is a history.
// Drawn again from the transfers whenever they change; they keep nothing of their own.

#include "Client/Features/Files/FileSendQueue.hpp"

#include <QWidget>

#include <functional>
#include <memory>
#include <string>
#include <vector>

class QHBoxLayout;
class QLabel;
class QProgressBar;
class QPushButton;
class QToolButton;
class QVBoxLayout;

namespace quorvane::client {

class FileTransfers;

namespace filestatus {
// The chip's two lines; none while nothing waits or moves.
struct ChipText {
    std::string title;
    std::string subtitle;
    int percent = 0;
};
std::optional<ChipText> chipText(const FileSendQueue::Items& items, double progress);
// The same for `going` items under way or waiting, of which `lead` is the first.
std::optional<ChipText> chipText(const FileSendQueue::Item* lead, std::size_t going, double progress);
// The failed card's title and detail lines.
std::string failedTitle(const std::vector<FileRecord>& failures);
std::vector<std::string> failedLines(const std::vector<FileRecord>& failures);
// The failures that can be queued again and are still in the history.
std::vector<FileRecord> retriable(const std::vector<FileRecord>& failures,
                                  const std::vector<FileRecord>& history);
// The fetched card's title and detail.
std::string fetchedTitle(const std::vector<std::filesystem::path>& files, const std::string& host);
// `at`: when they arrived ("10:52"), said when given.
std::string fetchedDetail(const std::vector<std::filesystem::path>& files, const std::string& host,
                          const std::string& at = {});
// The sent card's title and detail: what arrived on the host, when, and where it is there.
std::string sentTitle(int count, const std::string& host);
std::string sentDetail(int count, const std::string& host, const std::string& at);
} // namespace filestatus

class FileStatusStack final : public QWidget {
public:
    // `withRecordLink`: the home screen's "Files sent and fetched" button is part of the stack.
    FileStatusStack(std::shared_ptr<FileTransfers> files, bool withRecordLink, QWidget* parent = nullptr);
    ~FileStatusStack() override;

    QWidget* chip() const { return chip_; }
    QLabel* chipTitle() const { return chipTitle_; }
    QLabel* chipSubtitle() const { return chipSubtitle_; }
    QToolButton* stopAll() const { return stop_; }
    QWidget* failedCard() const { return failed_; }
    QWidget* fetchedCard() const { return fetched_; }
    QWidget* sentCard() const { return sent_; }
    QPushButton* recordLink() const { return recordLink_; }
    void refresh();
    // Told after each refresh, once the stack took its new size: the owner places it.
    std::function<void()> resized;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    struct CardParts {
        QVBoxLayout* lines = nullptr;
        QHBoxLayout* buttons = nullptr;
    };
    QWidget* card(QWidget*& slot, const char* name);
    CardParts frame(QWidget* c, const char* mark, const char* markColour, const std::string& title,
                    std::function<void()> close);
    void drop(QWidget*& slot);
    void fillFailed();
    void fillFetched();
    void fillSent();

    const std::shared_ptr<FileTransfers> files_;
    Observers::Subscription filesWatch_;
    Observers::Subscription queueWatch_;
    QVBoxLayout* column_ = nullptr;
    QWidget* chip_ = nullptr;
    QProgressBar* ring_ = nullptr;
    QLabel* chipTitle_ = nullptr;
    QLabel* chipSubtitle_ = nullptr;
    QToolButton* stop_ = nullptr;
    QWidget* failed_ = nullptr;
    QWidget* fetched_ = nullptr;
    QWidget* sent_ = nullptr;
    std::string sentShown_;
    std::string failedShown_;
    std::string fetchedShown_;
    QPushButton* recordLink_ = nullptr;
};

} // namespace quorvane::client
