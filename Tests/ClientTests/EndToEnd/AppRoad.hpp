#pragma once

// Both programs on X displays of their own for the end-to-end tests of the host's apps: quorvane-host on
// one (with a desktop entry of the test's and, when the test starts one, a real window manager), the viewer
// `quorvane` on the other, each with folders of its own; what they log, and a picture of the viewer's screen.

#include "QuorvaneKit/Crypto/PairingCode.hpp"
#include "Support/DesktopWindows.hpp"
#include "Support/HostProgram.hpp"
#include "Support/Inbox.hpp"
#include "Support/TempFolder.hpp"
#include "Support/TestServers.hpp"

#include <QImage>
#include <QString>

#include <cstring>
#include <fstream>
#include <sys/stat.h>

#ifndef QUORVANE_VIEWER_PROGRAM
#define QUORVANE_VIEWER_PROGRAM ""
#endif

namespace quorvane::client::testing {

using namespace std::chrono_literals;
using quorvane::testing::ChildProcess;
using quorvane::testing::eventually;
using quorvane::testing::readAll;
using quorvane::testing::XServer;

struct AppRoad {
    quorvane::testing::TempFolder folder;
    std::unique_ptr<XServer> hostX = XServer::start(XServer::Kind::xvfb, 1280, 800);
    std::unique_ptr<XServer> viewerX = XServer::start(XServer::Kind::xvfb, 1280, 800);
    std::unique_ptr<quorvane::testing::WindowManager> wm;
    quorvane::testing::HostProgram hostProgram{folder.path(), "host-"};
    std::unique_ptr<ChildProcess>& host = hostProgram.process;
    // The code the host wrote.
    std::string code;

    std::filesystem::path path(const std::string& name) const { return folder.path() / name; }
    std::string hostSaid() const { return hostProgram.said(); }
    std::string viewerSaid() const { return readAll(path("viewer.log")) + readAll(path("viewer.out")); }
    bool viewerSaw(const std::string& text) const { return viewerSaid().find(text) != std::string::npos; }

    // The host's desktop lists one app of its own: the desktop entry `file` with `entry` in it.
    // `environment` adds to the host's own.
    bool startHost(const std::string& file, const std::string& entry,
                   std::vector<std::string> environment = {}) {
        const auto data = path("data");
        std::filesystem::create_directories(data / "applications");
        std::filesystem::create_directories(path("system"));
        std::ofstream(data / "applications" / file) << entry;
        std::vector<std::string> env{"DISPLAY=" + hostX->display(), "PULSE_SERVER=unix:/nonexistent",
                                     "XDG_DATA_HOME=" + data.string(),
                                     "XDG_DATA_DIRS=" + path("system").string()};
        env.insert(env.end(), environment.begin(), environment.end());
        const bool started = static_cast<bool>(hostProgram.start({.environment = env}));
        code = hostProgram.codeText();
        return started;
    }

    std::unique_ptr<ChildProcess> viewer(std::vector<std::string> arguments) {
        std::filesystem::create_directories(path("viewer-run"));
        ::chmod(path("viewer-run").c_str(), 0700);
        std::vector<std::string> argv{
            QUORVANE_VIEWER_PROGRAM,     "--scratch",     "--address", "127.0.0.1", "--log",
            path("viewer.log").string(), "--audio-silent"};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        return std::make_unique<ChildProcess>(
            argv,
            std::vector<std::string>{"DISPLAY=" + viewerX->display(), "HOME=" + path("viewer-home").string(),
                                     "QUORVANE_HOME=" + path("viewer-home").string(),
                                     "XDG_CACHE_HOME=" + path("viewer-cache").string(),
                                     "XDG_RUNTIME_DIR=" + path("viewer-run").string(), "QT_QPA_PLATFORM=xcb",
                                     "PULSE_SERVER=unix:/nonexistent"},
            std::nullopt, path("viewer.out").string());
    }

    void keepViewerPicture(const std::string& name) const {
        const auto shot = quorvane::testing::ScreenPicture::grab(viewerX->display());
        if (!shot) return;
        QImage image(shot->width, shot->height, QImage::Format_RGB32);
        for (int y = 0; y < shot->height; ++y)
            std::memcpy(image.scanLine(y), shot->pixels.data() + std::size_t(y) * std::size_t(shot->width),
                        std::size_t(shot->width) * 4);
        const auto screens = std::filesystem::current_path() / "screens";
        std::filesystem::create_directories(screens);
        image.save(QString::fromStdString((screens / name).string()), "PNG");
    }
};

} // namespace quorvane::client::testing
