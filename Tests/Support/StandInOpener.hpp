#pragma once

// A stand-in for the desktop's opener (xdg-open), first on PATH while it lives, whatever this machine has
// installed: the links and folders a program opens reach it instead of a browser or file manager. It writes
// down each address it is given and ends with the status the test chose, as the real one does: 0 when the
// desktop's program took it, 3 when no program on this desktop takes it, any other for a program that failed.

#include "Support/ScopedVariable.hpp"
#include "Support/TempFolder.hpp"

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace quorvane::testing {

class StandInOpener {
public:
    explicit StandInOpener(int status = 0) {
        // The status is read before the address is written down: a test that has seen the address may let
        // the stand-in go at once, and its folder with it.
        std::ofstream(folder_ / "xdg-open")
            << "#!/bin/sh\nstatus=$(cat '" << (folder_ / "status").string() << "')\nprintf '%s\\n' \"$1\" >>'"
            << record().string() << "'\nexit $status\n";
        ::chmod((folder_ / "xdg-open").c_str(), 0755);
        endWith(status);
        const char* was = std::getenv("PATH");
        path_ = std::make_unique<ScopedVariable>(
            "PATH", folder_.path().string() + ":" + (was ? std::string(was) : std::string("/usr/bin:/bin")));
    }

    // The stand-in's own path, for a test that names it as the browser instead.
    std::filesystem::path program() const { return folder_ / "xdg-open"; }
    // How the opener ends from now on.
    void endWith(int status) { std::ofstream(folder_ / "status") << status << "\n"; }
    // The addresses (or paths) given to it so far, each once its line is whole.
    std::vector<std::string> opened() const {
        std::vector<std::string> lines;
        std::stringstream text(readAll(record()));
        for (std::string line; std::getline(text, line);)
            if (!text.eof()) lines.push_back(line);
        return lines;
    }

private:
    std::filesystem::path record() const { return folder_ / "opened"; }

    TempFolder folder_;
    std::unique_ptr<ScopedVariable> path_;
};

} // namespace quorvane::testing
