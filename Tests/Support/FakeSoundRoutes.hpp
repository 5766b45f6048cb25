#pragma once

// A sound server's routes and a recorder for tests: streams, outputs and loops as plain state the test sets
// and reads; a stream that starts is announced by `begin`.

#include "Platform/Audio/SoundCapture.hpp"
#include "Platform/Audio/SoundRoutes.hpp"

#include <functional>
#include <map>
#include <mutex>

namespace quorvane::platform {

class FakeSoundRoutes final : public SoundRoutes {
public:
    struct State {
        std::vector<Stream> streams;
        std::vector<std::string> outputs{"speakers"};
        std::string defaultOutput = "speakers";
        // Loops as from -> to.
        std::multimap<std::string, std::string> loops;
        bool refuseOutputs = false;
    };

    std::vector<Stream> streams() override;
    std::vector<std::string> outputs() override;
    std::optional<std::string> defaultOutput() override;
    std::optional<std::string> makeOutput(const std::string& name) override;
    bool removeOutput(const std::string& name) override;
    bool loop(const std::string& from, const std::string& to) override;
    bool move(std::uint32_t stream, const std::string& output) override;
    void watch(std::function<void(std::uint32_t)> started) override;

    // A stream starts playing: added and announced to the watcher.
    void begin(Stream stream);
    // Where stream `id` plays; empty when it does not.
    std::string outputOf(std::uint32_t id) const;
    State state() const;
    void setState(State state);
    // Called before each move is made, with the stream and its new output.
    std::function<void(std::uint32_t, const std::string&)> beforeMove;

private:
    mutable std::mutex lock_;
    State state_;
    std::function<void(std::uint32_t)> watcher_;
};

class FakeSoundRecorder final : public SoundRecorder {
public:
    std::optional<SoundCapture::Error> start(const std::string& source,
                                             SoundCapture::Handlers handlers) override;
    std::optional<SoundCapture::Error> listen(const std::string& source) override;
    void stop() override;

    // What is recorded now ("" for the default output's monitor); none before the start and after the stop.
    std::optional<std::string> source;
    // Every source recorded, in order.
    std::vector<std::string> sources;
    std::optional<SoundCapture::Error> startError;
    // Called as the source changes, before it does.
    std::function<void(const std::string&)> onListen;
};

} // namespace quorvane::platform
