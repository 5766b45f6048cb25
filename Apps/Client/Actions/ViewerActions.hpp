#pragma once

#include "Client/Core/Observers.hpp"
#include "QuorvaneKit/Pairing/SavedHost.hpp"

#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace quorvane::client {
class ClientModel;
}

namespace quorvane::client::actions {

// The actions' side in the running viewer: files handed over by `quorvane action send` are sent to the
// named host and the outcome told in one sentence; and the desktop entry's actions (connect to, lock, and
// ask after each paired computer) are written again whenever the paired list changes.
class ViewerActions : public std::enable_shared_from_this<ViewerActions> {
public:
    struct Sent {
        std::string name;
        bool sent = false;
        std::string failure;
    };

    static std::shared_ptr<ViewerActions> install(const std::shared_ptr<ClientModel>& model,
                                                  std::filesystem::path program,
                                                  std::filesystem::path entryFile,
                                                  std::function<void(std::string_view)> log);
    // $XDG_DATA_HOME/applications/quorvane.desktop
    static std::filesystem::path defaultEntryFile();

    // The desktop entry for these hosts (names cleaned of control characters and cut). A host whose last
    // answer said this device cannot lock it (key ids in `cannotLock`) has no Lock action: a desktop's
    // action cannot be shown off with a reason, and one that only fails would say nothing before it is run.
    static std::string desktopEntry(const std::filesystem::path& program, const std::vector<SavedHost>& hosts,
                                    const std::set<std::string>& cannotLock = {});
    // The one sentence for a finished batch, in the order the files ended.
    static std::string outcome(const std::vector<Sent>& ended, const std::string& host, bool& failed);

    void sendFiles(const std::string& host, const std::vector<std::string>& files);
    // Writes the entry when it differs from what is there; false when it could not be written. No entry file
    // (a scratch run): nothing is written.
    bool writeEntry();
    const std::filesystem::path& entryFile() const { return entry_; }
    // The program the entry starts from now on (an installed copy), written at once.
    void setProgram(std::filesystem::path program);

private:
    ViewerActions(std::weak_ptr<ClientModel> model, std::filesystem::path program,
                  std::filesystem::path entry, std::function<void(std::string_view)> log)
        : model_(std::move(model)), program_(std::move(program)), entry_(std::move(entry)),
          log_(std::move(log)) {}
    void log(const std::string& line) const {
        if (log_) log_(line);
    }

    std::weak_ptr<ClientModel> model_;
    std::filesystem::path program_;
    std::filesystem::path entry_;
    std::function<void(std::string_view)> log_;
    Observers::Subscription pairedWatch_;
    Observers::Subscription lockWatch_;
};

} // namespace quorvane::client::actions
