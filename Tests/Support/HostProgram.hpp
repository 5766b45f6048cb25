#pragma once

// The real quorvane-host as the end-to-end tests start it: a scratch run open to loopback devices that writes
// its pairing code to a file, with its home and runtime folders, log and output in the test's folder. What
// it runs on (X server, window manager, sound server, buses, logind) is the test's: it comes in as
// environment variables.

#include "QuorvaneKit/Crypto/PairingCode.hpp"
#include "Support/Inbox.hpp"
#include "Support/TempFolder.hpp"
#include "Support/TestServers.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <vector>

#ifndef QUORVANE_HOST_PROGRAM
#define QUORVANE_HOST_PROGRAM ""
#endif

namespace quorvane::testing {

class HostProgram {
public:
    struct Launch {
        // What the program runs on (DISPLAY, PULSE_SERVER, bus addresses, QT_QPA_PLATFORM, ...); a later
        // entry wins over an earlier one and over the defaults below, never over the program's folders.
        std::vector<std::string> environment{};
        // More switches, after the ones every run has.
        std::vector<std::string> switches{};
        // "--devices-may everything", unless `switches` name "--devices-may".
        bool devicesMayEverything = true;
        bool sharedDisplay = false;
        // False: no session bus unless `environment` names one (so no notification service, and the host's
        // notices go to its log).
        bool sessionBus = true;
        // What the scratch run's own settings store holds at start, when given.
        std::optional<std::string> settings{};
        // Qt's platform unless `environment` names one; none: the test process's own.
        std::optional<std::string> qtPlatform = "xcb";
    };

    // Its folders are `folder`/<prefix>home and `folder`/<prefix>run; code, log and output beside them.
    explicit HostProgram(std::filesystem::path folder, std::string prefix = "")
        : folder_(std::move(folder)), home_(folder_ / (prefix + "home")), run_(folder_ / (prefix + "run")) {}

    static bool built() {
        const std::string program = QUORVANE_HOST_PROGRAM;
        return !program.empty() && std::filesystem::exists(program);
    }

    // Starts the program and reads the code it writes. A failure says which step failed, with the program's
    // output.
    ::testing::AssertionResult start(const Launch& launch) {
        if (!built()) return ::testing::AssertionFailure() << "the host program is not built: " << program();
        process.reset();
        code_.reset();
        codeText_.clear();
        std::filesystem::remove(codeFile());
        std::filesystem::create_directories(run_);
        ::chmod(run_.c_str(), 0700);
        if (launch.settings) {
            // A scratch run's settings: its own store, apart from the real one.
            std::filesystem::create_directories(home_ / ".config/quorvane");
            std::ofstream(home_ / ".config/quorvane/app.quorvane.host.scratch.json") << *launch.settings;
        }
        std::vector<std::string> argv{program(), "--scratch", "--loopback-test"};
        if (launch.sharedDisplay) argv.push_back("--shared-display");
        argv.insert(argv.end(), {"--write-pairing-code", codeFile().string(), "--log", log().string()});
        const auto& more = launch.switches;
        if (launch.devicesMayEverything && std::find(more.begin(), more.end(), "--devices-may") == more.end())
            argv.insert(argv.end(), {"--devices-may", "everything"});
        argv.insert(argv.end(), more.begin(), more.end());

        process = std::make_unique<ChildProcess>(argv, environment(launch), std::nullopt, output().string());
        if (!process->started())
            return ::testing::AssertionFailure() << "the host did not start: " << program();
        if (!eventually([&] { return std::filesystem::exists(codeFile()); }, std::chrono::seconds(60)))
            return ::testing::AssertionFailure() << "the host wrote no pairing code\n" << readAll(output());
        codeText_ = readAll(codeFile());
        while (!codeText_.empty() && std::isspace(static_cast<unsigned char>(codeText_.back())))
            codeText_.pop_back();
        code_ = PairingCode::read(codeText_);
        if (!code_) return ::testing::AssertionFailure() << "the host's code does not read: " << codeText_;
        return ::testing::AssertionSuccess();
    }

    // What a start with `launch` runs with: also for a later start of the program beside this one (a second
    // copy, a run that hands over to the first), which finds the first by these folders.
    std::vector<std::string> environment(const Launch& launch) const {
        std::vector<std::string> env;
        if (launch.qtPlatform) env.push_back("QT_QPA_PLATFORM=" + *launch.qtPlatform);
        if (!launch.sessionBus)
            env.push_back("DBUS_SESSION_BUS_ADDRESS=unix:path=" + (folder_ / "no-bus").string());
        env.insert(env.end(), launch.environment.begin(), launch.environment.end());
        env.insert(env.end(), {"QUORVANE_HOME=" + home_.string(), "XDG_RUNTIME_DIR=" + run_.string()});
        return env;
    }

    // The code of the last start, as read and as written.
    const std::optional<PairingCode>& code() const { return code_; }
    const std::string& codeText() const { return codeText_; }
    std::filesystem::path log() const { return folder_ / "host.log"; }
    std::filesystem::path output() const { return folder_ / "host.out"; }
    // All the program said, for a failure's message.
    std::string said() const { return readAll(log()) + readAll(output()); }

    // The running program; empty before start.
    std::unique_ptr<ChildProcess> process;

private:
    static std::string program() { return QUORVANE_HOST_PROGRAM; }
    std::filesystem::path codeFile() const { return folder_ / "code"; }

    std::filesystem::path folder_, home_, run_;
    std::optional<PairingCode> code_;
    std::string codeText_;
};

} // namespace quorvane::testing
