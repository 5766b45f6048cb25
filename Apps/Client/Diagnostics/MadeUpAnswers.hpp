#pragma once

// Made-up answers of the hosts a run connects to, each switched on from the command line: every host lets
// this device watch only ("--pretend-watch-only"), every host says it offers its app list, its terminal and
// the picture-quality choices ("--pretend-full-host"), and text-focus reports that are only written to the
// log ("--pretend-text-focus", "--pretend-text-focus-on-open"). Nothing of it runs without its switch. Main
// queue only.

#include "Client/Core/HostReplies.hpp"
#include "Client/Core/Observers.hpp"
#include "Client/Diagnostics/StagingSwitches.hpp"
#include "Platform/Dispatch.hpp"
#include "QuorvaneKit/Desktop/TextFocusTap.hpp"
#include "QuorvaneKit/Protocol/Capabilities.hpp"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorvane::client {

class Connection;

// A made-up text-focus report by its word: out, in or tapped.
std::optional<TextFocusTap::Report> focusReport(std::string_view word);
// "seconds:word,..." as the delays and reports it lists; an entry that does not read is passed over.
std::vector<std::pair<double, TextFocusTap::Report>> focusSchedule(const std::string& list);

class MadeUpAnswers : public ConnectionSteps, public std::enable_shared_from_this<MadeUpAnswers> {
public:
    struct Setup {
        std::shared_ptr<platform::DispatchQueue> main;
        std::shared_ptr<Connection> connection;
        std::function<void(std::string_view)> log;
        bool watchOnly = false;
        bool fullHost = false;
        // The reports after the first session that shows, and the one after an app opened.
        std::vector<std::pair<double, TextFocusTap::Report>> focusReports;
        std::optional<TextFocusTap::Report> focusOnOpen;
    };
    // Nothing when the switches ask for none of it.
    static std::shared_ptr<MadeUpAnswers> ifAsked(Setup setup);
    static std::shared_ptr<MadeUpAnswers> ifAsked(const StagingSwitches& switches,
                                                  std::shared_ptr<platform::DispatchQueue> main,
                                                  std::shared_ptr<Connection> connection,
                                                  std::function<void(std::string_view)> log);

    // The features a full host offers.
    static constexpr Capabilities fullHostOffers = Capabilities{
        Capabilities::appList, Capabilities::terminal, Capabilities::quality, Capabilities::chroma444};

    // Each new session's host offers what a full host does, and lets this device watch only, whatever it
    // says later.
    void sessionMade(const std::string& host, bool fresh) override;
    // The host was asked to open an app: its made-up report follows a second later.
    void appOpened();

private:
    explicit MadeUpAnswers(Setup setup) : setup_(std::move(setup)) {}
    void watchForFirstShowing();

    Setup setup_;
    Observers::Subscription firstShowing_;
    bool reported_ = false;
};

} // namespace quorvane::client
