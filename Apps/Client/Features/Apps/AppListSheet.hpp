#pragma once

// The all-apps sheet over the viewer: the host's apps with a search field, the highlighted row opened with
// Return, icons asked for as rows come into view, and what it says while the host has not answered or
// listed nothing. It only reads the model's app list and calls its actions.

#include "Client/Core/Observers.hpp"
#include "Platform/Dispatch.hpp"
#include "QuorvaneKit/Protocol/AppList.hpp"

#include <QDialog>
#include <QPixmap>

#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

class QImage;
class QLabel;
class QLineEdit;
class QListWidget;
class QProgressBar;
class QPushButton;
class QWidget;

namespace quorvane::client {

class RemoteApps;

class AppListSheet final : public QDialog {
public:
    // `decoder`: the queue the host's icons are decoded on, off the window's thread.
    AppListSheet(std::shared_ptr<RemoteApps> apps, std::shared_ptr<platform::DispatchQueue> decoder,
                 QWidget* parent = nullptr);
    ~AppListSheet() override;

    // Where an app lies, as shown under its name when two apps share it: a home folder as "~".
    static std::string place(const std::string& path);
    // The empty state's words over the list; empty while there is nothing to say.
    std::string emptyText() const;

    int highlighted() const { return highlighted_; }
    QLineEdit* searchField() const { return search_; }
    QListWidget* list() const { return list_; }
    QLabel* statusLabel() const { return status_; }
    QPushButton* askAgainButton() const { return askAgain_; }
    QLabel* emptyLabel() const { return empty_; }

    // Follows the model: shows what it holds and asks for the icons of the rows in view.
    void refresh();

    // What a right click on a row offers for pinning ("" when nothing can be pinned), and doing it.
    std::string pinChoice(int row) const;
    void togglePin(int row);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    void rebuild();
    void paintIcons();
    // An app's icon as its row draws it, decoded once off the window's thread: none while the app's icon
    // has not come or is being decoded (its row shows a placeholder and is drawn again when it is ready).
    std::optional<QPixmap> iconOf(const InstalledApp& app);
    void decodeNext();
    void iconDecoded(const std::string& key, const std::string& name, const QImage& image);
    void rowsInView();
    void setHighlighted(int row);
    void openRow(int row);

    const std::shared_ptr<RemoteApps> apps_;
    Observers::Subscription watch_;
    QLineEdit* search_ = nullptr;
    QWidget* statusRow_ = nullptr;
    QProgressBar* spinner_ = nullptr;
    QLabel* status_ = nullptr;
    QPushButton* askAgain_ = nullptr;
    QListWidget* list_ = nullptr;
    QLabel* empty_ = nullptr;
    QLabel* footer_ = nullptr;
    std::vector<InstalledApp> shown_;
    std::optional<std::vector<InstalledApp>> lastApps_;
    std::string lastQuery_;
    std::set<std::string> lastPinned_;
    std::uint64_t lastIcons_ = ~std::uint64_t(0);
    std::map<std::string, QPixmap> drawn_;
    // Icons asked for and not drawn yet (waiting or in the decoder), the ones waiting in order, and how
    // many decodes are in the decoder.
    std::set<std::string> decoding_;
    std::deque<std::pair<std::string, std::string>> waitingIcons_;
    int iconsInDecoder_ = 0;
    int highlighted_ = 0;
    const std::shared_ptr<platform::DispatchQueue> decoder_;
    // Held while the sheet lives: a decode that comes back after it went is dropped, and one still waiting
    // in the decoder when it goes is not done.
    std::shared_ptr<char> alive_ = std::make_shared<char>();
};

// Opens the sheet over `parent` while the model says it is shown, and closes it when it no longer is.
class AppListPresenter final {
public:
    AppListPresenter(std::shared_ptr<RemoteApps> apps, std::shared_ptr<platform::DispatchQueue> decoder,
                     QWidget* parent);
    ~AppListPresenter();
    AppListSheet* sheet() const { return sheet_; }

private:
    void follow();
    const std::shared_ptr<RemoteApps> apps_;
    const std::shared_ptr<platform::DispatchQueue> decoder_;
    QWidget* const parent_;
    Observers::Subscription watch_;
    AppListSheet* sheet_ = nullptr;
};

} // namespace quorvane::client
