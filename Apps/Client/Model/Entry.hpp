#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace quorvane::client {

class Connection;
class Notices;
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
    };
    explicit Entry(Setup setup) : setup_(std::move(setup)) {}

    void open(const std::string& url);
    // "quorvane://send?host=…&file=…": files to send to a paired host (the file actions wiring sets it).
    std::function<void(const std::string& host, const std::vector<std::string>& files)> sendFiles;
    // Connects to the saved host of this name (in any case) unless a session is up.
    void connectWhenAllowed(const std::string& name);

    // The id of a pinned app in links: 64-bit FNV-1a of bundle id, a line feed and path, lower-case hex.
    static std::string pinID(const std::string& bundleID, const std::string& path);

private:
    Setup setup_;
};

} // namespace quorvane::client
