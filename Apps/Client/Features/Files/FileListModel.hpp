#pragma once

// The rows of the remote file browser as a list model: the folder on show or the search results, read from
// the one listing the browser state holds. A row's words, icon and check mark are made when the view asks
// for them, for the rows it draws, so memory follows the entries' text and not the number of rows on
// screen. A listing goes in by slices: `show` puts the first slice in and `addSlice` each next one, so that
// a long listing never holds the window's thread for more than one slice.

#include "QuorvaneKit/Protocol/FileMessages.hpp"

#include <QAbstractListModel>
#include <QIcon>

#include <functional>
#include <map>
#include <memory>

namespace quorvane::client {

class FileListModel final : public QAbstractListModel {
public:
    // Rows added to the view per turn of the event loop.
    static constexpr int sliceRows = 2000;

    // `isPicked` says whether a file's path is among the picks.
    explicit FileListModel(std::function<bool(const std::string& path)> isPicked, QObject* parent = nullptr);

    // Starts showing `listing` (the first slice of it); `searching` adds the folder each result lies in.
    // `noteRow`: the listing's note leads the rows.
    void show(std::shared_ptr<const FileListing> listing, bool searching, bool noteRow);
    void clear();
    // Adds the next slice; false once every row is in.
    bool addSlice();
    bool complete() const { return rows_ == total(); }

    // The entry a row shows; none for the note row.
    const FileEntry* entryAt(int row) const;
    // A file's check mark follows the picks again.
    void pickChanged(int row);

    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;

    // The lines a row takes: every row of a list is as tall as its tallest kind, so the view never measures
    // the rows one by one.
    int linesPerRow() const { return searching_ ? 3 : 2; }

private:
    int total() const;
    int lead() const { return noteRow_ ? 1 : 0; }

    std::function<bool(const std::string&)> isPicked_;
    std::shared_ptr<const FileListing> listing_;
    bool searching_ = false;
    bool noteRow_ = false;
    int rows_ = 0;
    QIcon folder_, file_, note_;
};

} // namespace quorvane::client
