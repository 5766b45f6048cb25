#pragma once

#include "Platform/Bytes.hpp"
#include "Platform/Dispatch.hpp"
#include "Platform/EventLoop.hpp"

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace quorvane::platform {

// A login shell in a pseudo-terminal. Output and the exit are reported on `queue`; every call but write()
// is made there. The master is non-blocking: input the shell has not taken yet waits for the master to be
// writable again, and flow control stops reading instead of buffering output.
class PtyShell : public std::enable_shared_from_this<PtyShell> {
public:
    static constexpr std::size_t readSize = 0x4000;
    // A hung-up shell that is still there after this long is killed with its process group: a shell that
    // ignores the hang-up must not outlive its terminal.
    static constexpr double killAfterSeconds = 3.0;
    // Output still in the pseudo-terminal when the shell exits reaches the owner before the exit does.
    static constexpr double exitSettleSeconds = 0.1;

    struct Failure : std::exception {
        explicit Failure(int error);
        int error = 0;
        std::string text;
        const char* what() const noexcept override { return text.c_str(); }
    };

    using Environment = std::vector<std::pair<std::string, std::string>>;

    static std::shared_ptr<PtyShell> make(std::shared_ptr<DispatchQueue> queue,
                                          std::shared_ptr<EventLoop> loop = EventLoop::shared());
    ~PtyShell();
    PtyShell(const PtyShell&) = delete;
    PtyShell& operator=(const PtyShell&) = delete;

    // The login shell of the user running this program, or /bin/sh without one.
    static std::string usersShell();
    // "-" and the last path component: the name a login shell runs under.
    static std::string loginName(const std::string& shell);

    // Set before start().
    std::function<void(Bytes)> onOutput;
    // The raw wait status, once.
    std::function<void(int)> onExit;

    // Throws Failure when the pseudo-terminal or the child cannot be made.
    void start(const std::string& shell, std::uint16_t columns, std::uint16_t rows,
               const Environment& environment);
    // From any thread.
    void write(Bytes bytes);
    void resize(std::uint16_t columns, std::uint16_t rows);
    void holdOutput();
    void releaseOutput();
    // Hangs the shell up: a SIGHUP, the master closed, and a SIGKILL to its process group if it is still
    // there after killAfterSeconds.
    void hangUp();

    int pid() const { return pid_; }
    const std::string& terminalName() const { return terminalName_; }
    bool masterOpen() const { return master_ >= 0; }
    bool held() const { return held_; }
    const std::shared_ptr<DispatchQueue>& queue() const { return queue_; }

private:
    PtyShell(std::shared_ptr<DispatchQueue> queue, std::shared_ptr<EventLoop> loop);
    void readSome();
    void endOutput();
    void writeWhatItTakes();
    void exited();

    const std::shared_ptr<DispatchQueue> queue_;
    const std::shared_ptr<EventLoop> loop_;
    int pid_ = 0;
    std::string terminalName_;
    int master_ = -1;
    EventLoop::Id masterWatch_ = 0;
    bool wantWrite_ = false;
    int pidfd_ = -1;
    EventLoop::Id exitWatch_ = 0;
    bool reaped_ = false;
    bool reading_ = false;
    bool held_ = false;
    Bytes unwritten_;
    std::size_t written_ = 0;
};

} // namespace quorvane::platform
