#pragma once

// Browsing and searching the connected host's folders: the trail of opened folders, the host's answer for
// the folder on show, the files picked to fetch, the live name search, and stepping aside when the host is
// slow to list (it may be asking on its own screen). Never touches the network: the file send queue lists
// and searches for it. Main queue only.

#include "Client/Core/Observers.hpp"
#include "Client/Features/Files/FileSendQueue.hpp"
#include "Platform/Dispatch.hpp"
#include "QuorvaneKit/Protocol/Capabilities.hpp"

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quorvane::client {

class FileBrowserState : public std::enable_shared_from_this<FileBrowserState> {
public:
    static constexpr double stepAsideSeconds = 2.5;
    static constexpr double typingSeconds = 1.0 / 3.0;

    static std::shared_ptr<FileBrowserState> make(std::shared_ptr<platform::DispatchQueue> main,
                                                  std::function<void(std::string_view)> log = nullptr);

    [[nodiscard]] Observers::Subscription observe(std::function<void()> observer) {
        return changed_.subscribe(std::move(observer));
    }

    std::weak_ptr<FileSendQueue> queue;
    std::function<void(bool)> show;
    std::function<bool()> isShown;

    const std::string& host() const { return host_; }
    const std::string& hostWord() const { return hostWord_; }
    const std::vector<FileEntry>& trail() const { return trail_; }
    const std::shared_ptr<const FileListing>& listing() const { return listing_; }
    const std::map<std::string, FileEntry>& picked() const { return picked_; }
    bool steppedAside() const { return steppedAside_; }
    const std::optional<std::string>& waitingFor() const { return waitingFor_; }
    const std::string& query() const { return query_; }
    const std::shared_ptr<const FileListing>& results() const { return results_; }
    const std::optional<std::string>& searchWaitingFor() const { return searchWaitingFor_; }
    Capabilities hostCapabilities() const { return hostCapabilities_; }
    bool isSearching() const;

    void start(const std::string& host, const std::string& hostWord, Capabilities capabilities);
    void load();
    void back();
    void openFolder(const FileEntry& folder);
    void loadIfNeeded();
    void stopWaiting();
    void setQuery(const std::string& text);
    void clearSearch();
    // The views' Try Again on a folder that could not be listed.
    void tryAgain();
    // Picks and unpicks a file; folders and what cannot be fetched are never picked.
    void togglePick(const FileEntry& entry);
    // The picks in name order, emptied.
    std::vector<FileEntry> takePicks();

private:
    FileBrowserState(std::shared_ptr<platform::DispatchQueue> main,
                     std::function<void(std::string_view)> log);
    void queryChanged();
    void search(const std::string& text, int number);
    void stepAside(int number);

    std::shared_ptr<platform::DispatchQueue> main_;
    std::function<void(std::string_view)> log_;
    Observers changed_;
    std::string host_;
    std::string hostWord_ = "computer";
    std::vector<FileEntry> trail_;
    std::shared_ptr<const FileListing> listing_;
    std::map<std::string, FileEntry> picked_;
    bool steppedAside_ = false;
    std::optional<std::string> waitingFor_;
    int asked_ = 0;
    std::string query_;
    std::shared_ptr<const FileListing> results_;
    std::optional<std::string> searchWaitingFor_;
    Capabilities hostCapabilities_{};
    int searchAsked_ = 0;
    platform::TimerHandle typing_;
};

} // namespace quorvane::client
