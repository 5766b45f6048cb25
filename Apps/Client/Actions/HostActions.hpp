#pragma once

#include "Client/Actions/ActionReach.hpp"
#include "QuorvaneKit/Protocol/MacStatus.hpp"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvane::client::actions {

// What a status action tells about one computer; figures only when it answered with them.
struct StatusReport {
    std::string host;
    bool reachable = false;
    std::optional<bool> locked;
    std::optional<int> busy;
    std::optional<double> memoryUsed;
    std::optional<double> memoryTotal;
    std::optional<int> battery;
    std::optional<std::string> power;
    std::optional<std::string> connected;
    std::string summary;

    StatusReport() = default;
    StatusReport(const std::string& name, bool reachable, bool locked, const std::optional<MacStatus>& status,
                 bool hostNotRunning);
    // "Title: value" lines of the figures present, in a fixed order.
    std::vector<std::string> lines() const;
};

// The actions a desktop or a script runs on one paired computer, by its name: lock it and ask how it is
// doing (over short channels of their own, no window needed), connect to it and send it files (through the
// running viewer). Each ends once with a sentence, or a failure sentence.
class HostActions : public std::enable_shared_from_this<HostActions> {
public:
    struct Result {
        bool ok = false;
        std::string text;
        std::optional<StatusReport> report;
    };
    using Done = std::function<void(Result)>;

    static constexpr double statusDialSeconds = 6;
    static constexpr const char* noHostSentence = "Choose a computer for this action: give its name.";

    HostActions(std::shared_ptr<ActionReach> reach, std::function<void(std::string_view)> log)
        : reach_(std::move(reach)), log_(std::move(log)) {}

    void lock(const std::string& name, Done done);
    void status(const std::string& name, Done done);

    // The link the running viewer takes for "connect" and "send" (files as absolute paths).
    static std::string connectLink(const std::string& name);
    static std::string sendLink(const std::string& name, const std::vector<std::string>& files);

private:
    // Finds the computer by name and asks its status; `answered` gets the dialled result with the channel
    // already closed, `done` a failure to find it.
    void askStatus(const std::string& name, const Done& done,
                   std::function<void(const ActionReach::Target&, const ActionReach::Dialed&)> answered);
    void log(const std::string& line) const {
        if (log_) log_(line);
    }
    std::shared_ptr<ActionReach> reach_;
    std::function<void(std::string_view)> log_;
};

} // namespace quorvane::client::actions
