#pragma once

// Automation that drives the model from outside, as scripts and tests ask on the command line: each part
// works through the model's public parts, beside the model, and nothing of it runs without its switch.

#include "Client/Model/ClientModel.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace quorvane::client {

// The automation switches, as the command line gives them (ViewerOptions). A user's run has none of them.
struct AutomationSwitches {
    // "--terminal-test": 8 s on, a terminal opens on the session's host (or the first saved one); 4 s later
    // the line of "--terminal-type" (or one of the test's own) is typed, with "--terminal-flood" a flood
    // too; what the terminal shows and its counts are logged.
    bool terminalTest = false;
    std::optional<std::string> terminalType;
    bool terminalFlood = false;
    // The file tests, each logging its steps: "--send-test-file" 8 s on makes a file of that many MB and
    // sends it to the session's host; "--browse-test" opens the host's file browser once the session's host
    // offers its files, and its last place 3 s after the places came; "--get-test-file" 8 s on lists the
    // host's starting places and that file's folder, then fetches the file; "--file-list-test" opens the
    // File List once that many batches have ended and logs what it shows.
    std::optional<std::int64_t> sendTestFile;
    bool browseTest = false;
    std::optional<std::string> getTestFile;
    std::optional<std::int64_t> fileListTest;
    // "--dock-test": 4 s after the first session is made the Dock bar shows; 2 s later the app of that id
    // is opened on the host, 3 s later quit, and 3 s later the bar hidden; the Dock is logged at each step.
    std::optional<std::string> dockTest;
    // "--status-test": each ended status probe is logged with what the host said of itself; unless a
    // session is asked for ("--connect"), 1.5 s on the hosts are asked, and 6 s later their statuses are
    // logged and the program quits (0).
    bool statusTest = false;
    // "--window-bar-test NAME": the app called NAME opened from the host's app list and its window brought
    // forward from the window bar (AppWindowsTest).
    std::optional<std::string> windowBarTest;
    // "--soak-test PATH": every session that connects gets a round of steps (SoakTest), PATH fetched from
    // the host in each; an empty PATH fetches nothing.
    std::optional<std::string> soakTest;

    bool any() const {
        return terminalTest || dockTest || statusTest || windowBarTest || soakTest ||
               (sendTestFile && *sendTestFile >= 0) || browseTest || getTestFile ||
               (fileListTest && *fileListTest > 0);
    }
};

// Puts the automation `switches` ask for beside the model `env` makes (after whatever is there already);
// with none of it `env` stays as it is.
void automateRun(ClientModel::Environment& env, const AutomationSwitches& switches);

} // namespace quorvane::client
