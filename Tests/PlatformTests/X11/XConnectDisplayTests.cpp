#include "Platform/Displays/DisplayServer.hpp"
#include "Platform/Input/InputPosting.hpp"
#include "Platform/X11/XConnect.hpp"
#include "Platform/X11/XConnection.hpp"
#include "Support/TestServers.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <future>
#include <thread>

namespace quorvane::platform {
namespace {

using quorvane::testing::XServer;

std::unique_ptr<XServer> startServer() {
    auto server = XServer::start(XServer::Kind::xvfb, 640, 480);
    if (!server && std::filesystem::exists("/usr/bin/Xvfb"))
        ADD_FAILURE() << "Xvfb is installed but did not start";
    return server;
}

// Each way the program opens an X connection, as the program calls it.
struct Opener {
    const char* name;
    std::function<bool(const std::string& display)> open;
};
const std::vector<Opener> openers = {
    {"screen and cursor",
     [](const std::string& display) {
         std::string error;
         auto x = x11::XConnection::open(display, error);
         return x && !x->hasError();
     }},
    {"displays", [](const std::string& display) { return openXDisplayServer(display) != nullptr; }},
    {"input", [](const std::string& display) { return XInput::connect(display) != nullptr; }},
};

// The authority file's name lives in one static buffer of the X library, so connections are opened one at a
// time, whichever thread opens them: every opener waits while the lock is held, and many threads opening at
// once all get their connections.
TEST(XConnectDisplay, EveryOpenerTakesTheOneLockAndManyThreadsOpenAtOnce) {
    const auto server = startServer();
    if (!server) GTEST_SKIP() << "Xvfb is not installed here";
    const std::string display = server->display();

    for (const auto& opener : openers) {
        std::unique_lock held(x11::connectLock());
        auto opened = std::async(std::launch::async, [&] { return opener.open(display); });
        EXPECT_EQ(opened.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout)
            << opener.name;
        held.unlock();
        EXPECT_TRUE(opened.get()) << opener.name;
    }

    std::atomic<int> ready{0};
    std::atomic<int> failed{0};
    std::vector<std::thread> threads;
    constexpr int count = 6;
    for (int t = 0; t < count; ++t)
        threads.emplace_back([&, t] {
            ++ready;
            while (ready < count)
                std::this_thread::yield();
            for (int i = 0; i < 10; ++i)
                if (!openers[static_cast<std::size_t>(t + i) % openers.size()].open(display)) ++failed;
        });
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(failed, 0);
}

} // namespace
} // namespace quorvane::platform
