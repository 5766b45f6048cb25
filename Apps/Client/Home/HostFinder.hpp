#pragma once

// Finds hosts that announce the host service on the local network or a cable link, keyed by the id their
// announcement gives. Runs on the main queue. A browse that fails is started again after a growing pause,
// and every change of the network path starts a fresh one.

#include "Platform/Discovery/Discovery.hpp"
#include "Platform/Dispatch.hpp"
#include "QuorvaneKit/Session/Dialer.hpp"

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvane::client::home {

inline constexpr std::string_view serviceType = "_quorvane._tcp";

// One service as a browse reports it.
struct BrowseResult {
    std::string name;
    std::string type;
    std::string domain;
    std::optional<LinkInterface> interface;
    // None when the result carries no TXT record.
    std::optional<platform::discovery::TxtRecord> txt;
};

class ServiceBrowser {
public:
    using OnResults = std::function<void(const std::vector<BrowseResult>&)>;
    using OnFailed = std::function<void(const std::string& error)>;
    virtual ~ServiceBrowser() = default;
    virtual void cancel() = 0;
};

// Starts a browse of `serviceType`; the callbacks run on the main queue with the complete current set.
using StartBrowse =
    std::function<std::shared_ptr<ServiceBrowser>(ServiceBrowser::OnResults, ServiceBrowser::OnFailed)>;

// A browse through the system's discovery daemon.
StartBrowse systemBrowse(std::shared_ptr<platform::DispatchQueue> main);
// A browse of an in-process registry (tests, and a machine without a discovery daemon).
StartBrowse registryBrowse(std::shared_ptr<platform::discovery::Registry> registry,
                           std::shared_ptr<platform::DispatchQueue> main);

class HostFinder : public std::enable_shared_from_this<HostFinder> {
public:
    using Found = std::map<std::string, FoundHost>;

    static constexpr double cableRestartDelay = 1.5;
    static constexpr double firstRetry = 2;
    static constexpr double longestRetry = 60;

    struct Setup {
        std::shared_ptr<platform::DispatchQueue> main;
        StartBrowse browse;
        LinkJudge links;
        std::function<void(std::string_view)> log;
    };
    static std::shared_ptr<HostFinder> make(Setup setup);

    std::function<void(const Found&)> onChange;

    void start();
    void stop();
    // The network path changed: what was seen may be gone, so browse afresh.
    void pathChanged();
    const Found& found() const { return found_; }
    bool browsing() const { return browser_ != nullptr; }
    // The pause before the next restart after a failure.
    double retryDelay() const { return retryDelay_; }
    // Why the last browse failed, until one answers again: the search of the local network is not running.
    const std::optional<std::string>& stoppedBecause() const { return stoppedBecause_; }

    // The merge of one complete result set (public for the owner's tests).
    Found merge(const std::vector<BrowseResult>& results) const;

private:
    explicit HostFinder(Setup setup) : setup_(std::move(setup)) {}
    void results(const std::vector<BrowseResult>& results);
    void failed(const std::string& error);
    void forgetWhatWasFound();
    void tell();
    void restartAfter(double seconds, std::string line);
    void log(const std::string& line) const;

    Setup setup_;
    std::shared_ptr<ServiceBrowser> browser_;
    Found found_;
    platform::TimerHandle searchAgain_;
    double retryDelay_ = firstRetry;
    std::optional<std::string> stoppedBecause_;
    // Reports of a browse that was replaced may still be queued; they are told apart by this.
    std::uint64_t browseSerial_ = 0;
};

// Peer text for a log line: control and non-ASCII bytes as \xNN, at most 64 bytes.
std::string escapedForLog(std::string_view text);

} // namespace quorvane::client::home
