#pragma once

#include "QuorvaneKit/Desktop/AppPins.hpp"

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvane {
struct SavedHost;
}

namespace quorvane::client {

class Connection;
class Notices;
class PinStore;
class SavedHosts;

// Entry from outside the viewer's own screens: "quorvane://connect?host=…" and
// "quorvane://open?host=…&app=<pin id>" links, and the connect request of another copy or a desktop action.
// Main queue only.
class Entry {
public:
    struct Setup {
        std::shared_ptr<Connection> connection;
        std::shared_ptr<const SavedHosts> savedHosts;
        std::shared_ptr<Notices> notices;
        std::function<void(std::string_view)> log;
        // The pinned apps an "open" link names, and what connects and opens one.
        std::shared_ptr<const PinStore> pins;
        std::function<void(const PinnedApp&, const SavedHost&)> connectAndOpen;
    };
    explicit Entry(Setup setup) : setup_(std::move(setup)) {}

    void open(const std::string& url);
    // "quorvane://send?host=…&file=…": files to send to a paired host (the file actions wiring sets it).
    std::function<void(const std::string& host, const std::vector<std::string>& files)> sendFiles;
    // A "file:" URL of this machine: a file handed over to send (the model sets it).
    std::function<void(const std::filesystem::path&)> fileHandedOver;
    // Connects to the saved host of this name (in any case) unless a session is up.
    void connectWhenAllowed(const std::string& name);

    // The id of a pinned app in links: 64-bit FNV-1a of bundle id, a line feed and path, lower-case hex.
    static std::string pinID(const std::string& bundleID, const std::string& path);

private:
    // The saved host an "open" link names: the first of that exact name, else the first in any case.
    const SavedHost* openTarget(const std::string& name) const;

    Setup setup_;
};

} // namespace quorvane::client
