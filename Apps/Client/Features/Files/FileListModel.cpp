/*
 * Serves one listing to a Qt list view in slices. show() swaps the listing in under a model reset
 * with at most sliceRows rows, and addSlice() is to be called until it returns false. rows_ is how
 * many rows the view has been told of, total() how many there are to show, and entries are handed
 * out only for rows below rows_. With a note row, an entry sits one row lower than its index in
 * the listing.
 */
#include "Client/Features/Files/FileListModel.hpp"

#include "Client/Features/Files/RemoteFileBrowser.hpp"

#include <QApplication>
#include <QFont>
#include <QStyle>

#include <algorithm>

namespace quorvane::client {

FileListModel::FileListModel(std::function<bool(const std::string&)> isPicked, QObject* parent)
    : QAbstractListModel(parent), isPicked_(std::move(isPicked)) {
    if (auto* style = QApplication::style()) {
        folder_ = style->standardIcon(QStyle::SP_DirIcon);
        file_ = style->standardIcon(QStyle::SP_FileIcon);
        note_ = style->standardIcon(QStyle::SP_MessageBoxInformation);
    }
}

int FileListModel::total() const {
    return listing_ ? lead() + int(listing_->entries.size()) : 0;
}

void FileListModel::show(std::shared_ptr<const FileListing> listing, bool searching, bool noteRow) {
    beginResetModel();
    listing_ = std::move(listing);
    searching_ = searching;
    // Set after listing_, as it reads the new note, and before total(), which counts the note row
    // through lead().
    noteRow_ = noteRow && listing_ && listing_->note;
    rows_ = std::min(total(), sliceRows);
    endResetModel();
}

void FileListModel::clear() {
    show(nullptr, false, false);
}

bool FileListModel::addSlice() {
    const int all = total();
    if (rows_ >= all) return false;
    const int next = std::min(all, rows_ + sliceRows);
    // With 4500 entries and no note, rows_ goes 2000, 4000, 4500: the second slice announces rows
    // 2000 to 3999 and returns true, the third returns false.
    beginInsertRows({}, rows_, next - 1);
    rows_ = next;
    endInsertRows();
    return rows_ < all;
}

const FileEntry* FileListModel::entryAt(int row) const {
    // With a note, row 0 has no entry and row 1 is entries[0].
    if (!listing_ || row < lead() || row >= rows_) return nullptr;
    return &listing_->entries[std::size_t(row - lead())];
}

void FileListModel::pickChanged(int row) {
    if (row < 0 || row >= rows_) return;
    const auto at = index(row);
    Q_EMIT dataChanged(at, at, {Qt::CheckStateRole});
}

int FileListModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : rows_;
}

QVariant FileListModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() >= rows_ || !listing_) return {};
    const FileEntry* entry = entryAt(index.row());
    if (!entry) {
        // The note that leads the rows.
        if (role == Qt::DisplayRole) return QString::fromStdString(listing_->note.value_or(""));
        if (role == Qt::DecorationRole) return note_;
        if (role == Qt::FontRole) {
            QFont font = QApplication::font();
            font.setPointSizeF(font.pointSizeF() * 0.92);
            return font;
        }
        return {};
    }
    switch (role) {
    case Qt::DisplayRole:
    case Qt::AccessibleTextRole: {
        QString text = QString::fromStdString(entry->name);
        // Name, folder and detail make up the three lines that linesPerRow() allows for a search
        // result.
        if (searching_) text += "\n" + QString::fromStdString(RemoteFileBrowser::folderOf(entry->path));
        if (entry->folder) return text + QString::fromUtf8("  \u203a");
        const std::string more = RemoteFileBrowser::detail(*entry);
        return more.empty() ? text : text + "\n" + QString::fromStdString(more);
    }
    case Qt::DecorationRole:
        return entry->folder ? folder_ : file_;
    case Qt::CheckStateRole:
        if (entry->folder) return {};
        return isPicked_ && isPicked_(entry->path) ? Qt::Checked : Qt::Unchecked;
    default:
        return {};
    }
}

Qt::ItemFlags FileListModel::flags(const QModelIndex& index) const {
    // The note row and an invalid index, whose row is -1, both come back as null and get no flags.
    const FileEntry* entry = entryAt(index.row());
    if (!entry) return Qt::NoItemFlags;
    if (entry->folder) return Qt::ItemIsEnabled;
    return entry->gettable ? Qt::ItemFlags(Qt::ItemIsEnabled | Qt::ItemIsUserCheckable) : Qt::NoItemFlags;
}

} // namespace quorvane::client
