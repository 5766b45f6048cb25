#pragma once

// The host's one list of installed apps for remote devices: it answers app-list requests with the list and
// icons, and opens an app a device names by its id. Ids are keyed with a secret made at each launch, so an id
// is good for this run only and says nothing about the path. Everything runs on the catalog's queue.

#include "Host/Apps/AppScanner.hpp"
#include "Platform/Crypto.hpp"
#include "Platform/Dispatch.hpp"
#include "QuorvaneKit/Protocol/AppList.hpp"

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

namespace quorvane::host {

class AppCatalog : public std::enable_shared_from_this<AppCatalog> {
public:
    static constexpr auto reuseTime = std::chrono::seconds(30);
    static constexpr int iconPixels = 128;
    static constexpr std::size_t idsPerRequest = 64;
    static constexpr std::size_t iconBytesPerReply = 2'000'000;
    static constexpr std::size_t iconCacheSize = 200;

    using Log = std::function<void(const std::string&)>;
    static std::shared_ptr<AppCatalog> make(std::shared_ptr<platform::DispatchQueue> queue, AppSource source,
                                            Log log);

    // Builds the reply on the queue and sends it there; sends nothing when the request asks for nothing.
    void answer(AppListRequest request, std::function<void(AppListReply)> send);
    // Checks and opens the app on the queue; `failed` gets a sentence for the user when it cannot.
    void open(std::string id, std::function<void(std::string)> failed);

    const std::shared_ptr<platform::DispatchQueue>& queue() const { return q_; }

    // For the host's other app services, on the queue only: the entries of the current list, an entry's
    // icon from the same cache the list's icons come from, and starting an entry's command (the failure in
    // words, none when it started).
    std::vector<platform::DesktopApp> desktopApps();
    std::optional<Bytes> iconPNG(const platform::DesktopApp& app);
    std::optional<std::string> launch(const platform::DesktopApp& app);
    // The entry behind an id of the list this host made; none when the list has no such app.
    std::optional<platform::DesktopApp> entry(const std::string& listID);

private:
    AppCatalog(std::shared_ptr<platform::DispatchQueue> queue, AppSource source, Log log);
    const AppTable& current();
    const AppTable& table();
    std::vector<AppIcon> icons(const std::vector<std::string>& ids);

    const std::shared_ptr<platform::DispatchQueue> q_;
    AppSource source_;
    Log log_;
    const platform::SymmetricKey key_;
    std::optional<AppTable> table_;
    // The entries behind the table, by app id.
    std::map<std::string, platform::DesktopApp> entries_;
    std::optional<platform::Duration> lookedAt_;
    std::map<std::string, Bytes> icons_;
};

} // namespace quorvane::host
