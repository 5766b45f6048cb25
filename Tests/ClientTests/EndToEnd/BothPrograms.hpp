#pragma once

// Both programs for the end-to-end tests: the real quorvane-host on a desktop of its own (the one `make run`
// starts) and the real viewer `quorvane` on an X display of its own, each with folders of its own, and a
// picture of a screen kept for a person to look at.

#include "QuorvaneKit/Crypto/PairingCode.hpp"
#include "Support/DesktopWindows.hpp"
#include "Support/HostProgram.hpp"
#include "Support/Inbox.hpp"
#include "Support/TempFolder.hpp"
#include "Support/TestServers.hpp"

#include <QImage>
#include <QString>

#include <csignal>
#include <cstring>
#include <filesystem>
#include <sys/stat.h>

#ifndef QUORVANE_HOST_PROGRAM
#define QUORVANE_HOST_PROGRAM ""
#endif
#ifndef QUORVANE_VIEWER_PROGRAM
#define QUORVANE_VIEWER_PROGRAM ""
#endif

namespace quorvane::client::road {

using namespace std::chrono_literals;
using quorvane::testing::ChildProcess;
using quorvane::testing::Desktop;
using quorvane::testing::eventually;
using quorvane::testing::readAll;
using quorvane::testing::SoundServer;

// The host side: the desktop `make run` starts (with its panel and tray; a sound server of the test's own
// beside it where one starts) and quorvane-host on it, with a home of its own that outlives a restart of the
// program, so a restarted host keeps its key.
class HostSide {
public:
    HostSide(std::unique_ptr<Desktop> x, const std::filesystem::path& folder)
        : x_(std::move(x)), sound_(SoundServer::start()), folder_(folder), program_(folder, "host-") {}

    // Starts the program and reads the code it writes; false when either fails.
    bool start(const std::vector<std::string>& more = {}) {
        std::vector<std::string> env = x_->environment();
        env.push_back("DISPLAY=" + x_->display());
        if (sound_) env.push_back("PULSE_SERVER=" + sound_->server());
        return static_cast<bool>(program_.start({.environment = env, .switches = more}));
    }
    void kill() {
        program_.process->signal(SIGKILL);
        program_.process->waitForExit(5s);
    }

    const Desktop& x() const { return *x_; }
    const SoundServer* sound() const { return sound_.get(); }
    std::string codeText() const { return program_.codeText(); }
    std::string name() const { return program_.code() ? program_.code()->hostName : std::string(); }
    std::filesystem::path log() const { return program_.log(); }
    std::string said() const { return program_.said(); }

    // Plays a tone into the host's null sink (the sound the host shares).
    std::unique_ptr<ChildProcess> playTone(double hertz, double seconds) const {
        if (!sound_) return nullptr;
        const auto tone = folder_ / "tone.raw";
        quorvane::testing::writeTone(tone, hertz, seconds);
        return std::make_unique<ChildProcess>(
            std::vector<std::string>{"paplay", "--raw", "--format=float32le", "--rate=48000", "--channels=2",
                                     "--device=" + std::string(SoundServer::sinkName()), tone.string()},
            sound_->environment());
    }

private:
    std::unique_ptr<Desktop> x_;
    std::unique_ptr<SoundServer> sound_;
    std::filesystem::path folder_;
    quorvane::testing::HostProgram program_;
};

// The viewer program on an X display, with a home, runtime folder and (optionally) sound server of its own.
class Viewer {
public:
    Viewer(const std::string& display, const SoundServer* sound, const std::filesystem::path& folder,
           std::vector<std::string> arguments)
        : folder_(folder) {
        std::filesystem::create_directories(folder_ / "viewer-run");
        ::chmod((folder_ / "viewer-run").c_str(), 0700);
        std::vector<std::string> env{"DISPLAY=" + display, "HOME=" + (folder_ / "viewer-home").string(),
                                     "QUORVANE_HOME=" + (folder_ / "viewer-home").string(),
                                     "XDG_RUNTIME_DIR=" + (folder_ / "viewer-run").string(),
                                     "QT_QPA_PLATFORM=xcb"};
        env.push_back(sound ? "PULSE_SERVER=" + sound->server()
                            : std::string("PULSE_SERVER=unix:/nonexistent"));
        std::vector<std::string> argv{
            QUORVANE_VIEWER_PROGRAM, "--scratch", "--ephemeral-key", "--address", "127.0.0.1", "--log",
            log().string()};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        process_ = std::make_unique<ChildProcess>(argv, env, std::nullopt, (folder_ / "viewer.out").string());
    }
    std::filesystem::path log() const { return folder_ / "viewer.log"; }
    std::string said() const { return readAll(log()); }
    // What it printed: a program stuck before its log opened says only there.
    std::string printed() const { return readAll(folder_ / "viewer.out"); }
    bool saw(const std::string& text, std::chrono::milliseconds limit) const {
        return eventually([&] { return said().find(text) != std::string::npos; }, limit);
    }
    ChildProcess& process() { return *process_; }

private:
    std::filesystem::path folder_;
    std::unique_ptr<ChildProcess> process_;
};

inline bool programsBuilt() {
    return std::filesystem::exists(QUORVANE_HOST_PROGRAM) && std::filesystem::exists(QUORVANE_VIEWER_PROGRAM);
}

// Keeps a picture in the build folder's "screens" folder for a person to look at.
inline void keepPicture(const QImage& image, const std::string& name) {
    const auto folder = std::filesystem::current_path() / "screens";
    std::filesystem::create_directories(folder);
    image.save(QString::fromStdString((folder / name).string()), "PNG");
}

inline QImage asImage(const quorvane::testing::ScreenPicture& screen) {
    QImage image(screen.width, screen.height, QImage::Format_RGB32);
    for (int y = 0; y < screen.height; ++y)
        std::memcpy(image.scanLine(y), screen.pixels.data() + std::size_t(y) * std::size_t(screen.width),
                    std::size_t(screen.width) * 4);
    return image;
}

} // namespace quorvane::client::road
