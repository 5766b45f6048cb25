/*
 * Turns a scanned desktop entry into the record the app list carries, and fills AppSource's four
 * callbacks with the real desktop. Apart from the copied ownID the callbacks hold no state:
 * folders and current desktops are asked for anew on each call.
 */
#include "Host/Apps/AppScanner.hpp"

#include "Platform/Icons/AppIcons.hpp"
#include "Platform/Workspace/Workspace.hpp"

namespace quorvane::host {

InstalledApp AppScanner::installedApp(const platform::DesktopApp& app) {
    InstalledApp out;
    out.name = app.name;
    // 8 is the length of ".desktop": "org.foo.Bar.desktop" becomes "org.foo.Bar", and an id
    // without the suffix passes unchanged.
    out.bundleID = app.id.ends_with(".desktop") ? app.id.substr(0, app.id.size() - 8) : app.id;
    out.path = app.entry.string();
    out.iconKey = out.bundleID + "@" + std::to_string(app.modified);
    return out;
}

AppSource AppSource::desktop(std::string ownID) {
    AppSource source;
    // Captured by value, since the callback outlives this call and its parameter.
    source.scan = [ownID] {
        auto apps = platform::DesktopApps::scan(platform::DesktopApps::applicationFolders(),
                                                platform::DesktopApps::currentDesktops());
        std::erase_if(apps, [&](const platform::DesktopApp& app) { return app.id == ownID; });
        return apps;
    };
    source.reread = [](const platform::DesktopApp& listed) {
        return platform::DesktopApps::read(listed.entry, listed.id, platform::DesktopApps::currentDesktops());
    };
    source.iconPNG = [](const platform::DesktopApp& app, int pixels) -> std::optional<Bytes> {
        const auto file = platform::AppIcons::find(app.icon);
        if (!file) return std::nullopt;
        return platform::AppIcons::renderPNG(*file, pixels);
    };
    // Success is turned round here: a started command gives none, a failed one the error text.
    source.launch = [](const std::vector<std::string>& command) -> std::optional<std::string> {
        std::string error;
        if (platform::DesktopEntries::launch(command, error)) return std::nullopt;
        return error;
    };
    return source;
}

} // namespace quorvane::host
