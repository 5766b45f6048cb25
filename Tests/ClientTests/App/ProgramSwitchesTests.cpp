// "--help" and a refused switch end either real program before it starts anything: with a display that does
// not exist, a program that made its application or served would fail or stay; it writes nothing in its home
// or runtime folders (no log, no lock, no settings).
#include "Client/App/ViewerOptions.hpp"
#include "Host/App/HostOptions.hpp"
#include "Support/HostProgram.hpp"
#include "Support/TempFolder.hpp"
#include "Support/TestServers.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>

#ifndef QUORVANE_VIEWER_PROGRAM
#define QUORVANE_VIEWER_PROGRAM ""
#endif

namespace quorvane::program_switches {
namespace {

using namespace std::chrono_literals;

struct Refused {
    std::vector<std::string> arguments;
    std::string reason;
};

// What the test needs of one program: where it is, how it is started, and its own switch table.
struct Program {
    std::string name;
    std::string path;
    // A display number no X server has.
    std::string display;
    // The variables that point the program's home at the test's folder.
    std::vector<std::string> homeVariables;
    // Given before "--help" to show that help wins over what else the line asks.
    std::string before;
    std::chrono::seconds limit;
    std::function<std::string(bool all)> help;
    // Each switch's name and whether it is an aid.
    std::function<std::vector<std::pair<std::string, bool>>()> switches;
    std::function<std::optional<std::string>(const std::vector<std::string>&)> refusal;
    std::vector<Refused> refused;
};

template <typename Options> std::vector<std::pair<std::string, bool>> switchesOf() {
    std::vector<std::pair<std::string, bool>> all;
    for (const auto& row : Options::table())
        all.emplace_back(std::string(row.name), row.aid);
    return all;
}

const Program viewer{
    "quorvane",
    QUORVANE_VIEWER_PROGRAM,
    ":31998",
    {"HOME", "QUORVANE_HOME"},
    "quorvane://connect?host=Studio",
    20s,
    [](bool all) { return client::ViewerOptions::help(all); },
    switchesOf<client::ViewerOptions>,
    [](const std::vector<std::string>& a) { return client::ViewerOptions::parse(a).refusal; },
    {{{"--scratch", "--bogus"}, "unknown switch --bogus"}},
};

const Program hostProgram{
    "quorvane-host",
    QUORVANE_HOST_PROGRAM,
    ":31999",
    {"QUORVANE_HOME"},
    "--scratch",
    60s,
    [](bool all) { return host::HostOptions::help(all); },
    switchesOf<host::HostOptions>,
    [](const std::vector<std::string>& a) { return host::HostOptions::parse(a).refusal; },
    {{{"--bogus"}, "unknown switch --bogus"},
     {{"--scratch", "--grace", "soon"}, "--grace needs a number, not \"soon\""}},
};

class ProgramSwitches : public ::testing::TestWithParam<Program> {
protected:
    quorvane::testing::TempFolder folder;

    struct Ended {
        std::optional<int> status;
        std::string output;
    };
    Ended run(const std::vector<std::string>& arguments) {
        const auto& program = GetParam();
        std::filesystem::create_directories(folder / "home");
        std::filesystem::create_directories(folder / "run");
        std::vector<std::string> argv{program.path};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        std::vector<std::string> env{"DISPLAY=" + program.display, "QT_QPA_PLATFORM=xcb",
                                     "XDG_RUNTIME_DIR=" + (folder / "run").string()};
        for (const auto& name : program.homeVariables)
            env.push_back(name + "=" + (folder / "home").string());
        const auto output = folder / "out";
        std::filesystem::remove(output);
        Ended ended;
        {
            quorvane::testing::ChildProcess run(argv, env, std::nullopt, output.string());
            EXPECT_TRUE(run.started());
            ended.status = run.waitForExit(program.limit);
        }
        ended.output = quorvane::testing::readAll(output);
        return ended;
    }
    bool leftNothing() const {
        return std::filesystem::is_empty(folder / "home") && std::filesystem::is_empty(folder / "run");
    }
    void SetUp() override {
        const auto& program = GetParam();
        if (program.path.empty() || !std::filesystem::exists(program.path))
            FAIL() << program.name << " is not built: " << program.path;
    }
};

// "--help" prints the user's switches, "--help-all" every one, the aids too; neither opens anything.
TEST_P(ProgramSwitches, HelpPrintsTheUsersSwitchesHelpAllEveryOneAndStartsNothing) {
    const auto& program = GetParam();
    for (const bool all : {false, true}) {
        const auto ended = run({program.before, all ? "--help-all" : "--help"});
        EXPECT_EQ(ended.status, 0) << ended.output;
        EXPECT_EQ(ended.output, program.help(all));
        for (const auto& [name, aid] : program.switches())
            EXPECT_EQ(ended.output.find("  " + name + " ") != std::string::npos, all || !aid) << name;
        EXPECT_TRUE(leftNothing());
    }
}

TEST_P(ProgramSwitches, AnUnknownSwitchIsRefusedWithTheList) {
    const auto& program = GetParam();
    for (const auto& refused : program.refused) {
        const auto ended = run(refused.arguments);
        EXPECT_EQ(ended.status, 2) << ended.output;
        EXPECT_EQ(program.refusal(refused.arguments), refused.reason);
        EXPECT_EQ(ended.output.substr(0, ended.output.find('\n')), program.name + ": " + refused.reason);
        EXPECT_NE(ended.output.find(program.help(false)), std::string::npos) << ended.output;
        EXPECT_TRUE(leftNothing());
    }
}

INSTANTIATE_TEST_SUITE_P(BothPrograms, ProgramSwitches, ::testing::Values(viewer, hostProgram),
                         [](const ::testing::TestParamInfo<Program>& info) {
                             return info.param.name == "quorvane" ? std::string("Viewer")
                                                                  : std::string("Host");
                         });

} // namespace
} // namespace quorvane::program_switches
