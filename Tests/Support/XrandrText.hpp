#pragma once

// What `xrandr` prints for an X display, and how two such texts differ output by output: the tests that make
// and let go of virtual displays compare the outputs before and after.

#include "Support/TestServers.hpp"

#include <map>
#include <regex>
#include <sstream>
#include <string>

namespace quorvane::testing {

// `xrandr` (with `more`, e.g. "--verbose") on `display`; empty when it did not answer within 10 s.
inline std::string xrandrText(const std::string& display, const std::string& more = {}) {
    RuntimeFolder folder;
    const auto out = folder.path() / "xrandr.out";
    {
        std::vector<std::string> argv{"xrandr"};
        if (!more.empty()) argv.push_back(more);
        ChildProcess tool(argv, {"DISPLAY=" + display}, std::nullopt, out.string());
        if (!tool.waitForExit(std::chrono::seconds(10))) return {};
    }
    return readAll(out);
}

// The text of each output: its line and the lines under it (its modes), by the output's name; the screen's
// line under "".
inline std::map<std::string, std::string> xrandrOutputs(const std::string& text) {
    std::map<std::string, std::string> outputs;
    std::istringstream lines(text);
    std::string name, line;
    while (std::getline(lines, line)) {
        if (!line.empty() && line[0] != ' ' && line[0] != '\t')
            name = line.rfind("Screen ", 0) == 0 ? std::string() : line.substr(0, line.find(' '));
        outputs[name] += line + "\n";
    }
    return outputs;
}

// The outputs whose text differs between `before` and `after`, one per line as "name: before → after" of
// their first lines (an output listed in only one of them too).
inline std::string xrandrDifferences(const std::string& before, const std::string& after) {
    const auto was = xrandrOutputs(before), now = xrandrOutputs(after);
    std::string text;
    const auto first = [](const std::string& block) { return block.substr(0, block.find('\n')); };
    for (const auto& [name, block] : was) {
        const auto it = now.find(name);
        if (it == now.end())
            text += name + ": " + first(block) + " → (gone)\n";
        else if (it->second != block)
            text += name + ": " + first(block) + " → " + first(it->second) + "\n";
    }
    for (const auto& [name, block] : now)
        if (!was.count(name)) text += name + ": (new) → " + first(block) + "\n";
    return text;
}

// Whether `differences` (of xrandrDifferences) is nothing, or only one spare output of the dummy driver
// changed from "disconnected" to "connected" and showing nothing: the driver marks an output connected at its
// first mode and has no way back, so that is the one change a let-go virtual display may leave.
inline bool nothingButMarkedConnected(const std::string& differences) {
    static const std::regex marked(
        "DUMMY[1-9][0-9]*: (DUMMY[0-9]+) disconnected( \\([^)]*\\))? → \\1 connected( \\([^)]*\\))?\n");
    return differences.empty() || std::regex_match(differences, marked);
}

} // namespace quorvane::testing
