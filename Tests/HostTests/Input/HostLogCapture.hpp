#pragma once

#include "QuorvaneKit/Base/FileLog.hpp"

#include "Support/TempFolder.hpp"

#include <fstream>
#include <sstream>
#include <string>

namespace quorvane::testing {

// The process log sent to a file of its own for one test.
struct HostLogCapture {
    TempFolder folder;
    std::filesystem::path file = folder.path() / "host.log";
    HostLogCapture() {
        FileLog::shared().setEcho(false);
        FileLog::shared().open(file);
    }
    std::string text() const {
        std::ifstream in(file);
        std::stringstream all;
        all << in.rdbuf();
        return all.str();
    }
    bool has(const std::string& line) const { return text().find(line) != std::string::npos; }
};

} // namespace quorvane::testing
