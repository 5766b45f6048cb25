/*
 * Runs a login shell on a pseudo-terminal and passes its output, input and exit through one
 * dispatch queue. start forks the shell and watches two descriptors: the terminal's master for
 * data, and a pidfd for the end of the process. The loop's callbacks only post tasks to queue_,
 * where the state is changed. A closed master is marked by -1, which later tasks check before
 * touching it. After the exit, remaining output is read before onExit is called.
 */
#include "Platform/Pty/PtyShell.hpp"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <pty.h>
#include <pwd.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace quorvane::platform {

namespace {

// A pidfd turns readable when its process ends, so the event loop can watch for the exit without a
// SIGCHLD handler.
int openPidfd(int pid) {
    return int(::syscall(SYS_pidfd_open, pid, 0));
}

// Strings the child needs, made before the fork so that the child only makes system calls.
struct ExecPlan {
    // argv and envp point into these strings, so the list must be complete before the first
    // pointer is taken; growing it would move them.
    std::vector<std::string> strings;
    std::vector<char*> argv;
    std::vector<char*> envp;
};

} // namespace

PtyShell::Failure::Failure(int e) : error(e), text("noShell(" + std::to_string(e) + ")") {}

std::shared_ptr<PtyShell> PtyShell::make(std::shared_ptr<DispatchQueue> queue,
                                         std::shared_ptr<EventLoop> loop) {
    // The object must be owned by a shared_ptr, since its tasks get hold of it through
    // weak_from_this.
    return std::shared_ptr<PtyShell>(new PtyShell(std::move(queue), std::move(loop)));
}

PtyShell::PtyShell(std::shared_ptr<DispatchQueue> queue, std::shared_ptr<EventLoop> loop)
    : queue_(std::move(queue)), loop_(std::move(loop)) {}

PtyShell::~PtyShell() {
    // Each watch is removed before its descriptor is closed, so the loop never watches a number
    // that has been reused.
    if (masterWatch_) loop_->remove(masterWatch_);
    if (master_ >= 0) ::close(master_);
    if (exitWatch_) loop_->remove(exitWatch_);
    if (pidfd_ >= 0) ::close(pidfd_);
    // Nobody is left to hang it up: it goes with its process group rather than live on unowned.
    if (pid_ > 0 && !reaped_) {
        ::kill(-pid_, SIGKILL);
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
}

std::string PtyShell::usersShell() {
    if (const passwd* entry = ::getpwuid(::getuid()); entry && entry->pw_shell && *entry->pw_shell)
        return entry->pw_shell;
    return "/bin/sh";
}

std::string PtyShell::loginName(const std::string& shell) {
    const auto slash = shell.rfind('/');
    // A leading dash in argv[0] is the convention that makes a shell act as a login shell:
    // "/bin/bash" becomes "-bash".
    return "-" + (slash == std::string::npos ? shell : shell.substr(slash + 1));
}

void PtyShell::start(const std::string& shell, std::uint16_t columns, std::uint16_t rows,
                     const Environment& environment) {
    QUORVANE_DCHECK_ON(queue_);
    ExecPlan plan;
    plan.strings.push_back(loginName(shell));
    plan.strings.push_back(shell);
    std::string home;
    for (const auto& [key, value] : environment) {
        plan.strings.push_back(key + "=" + value);
        if (key == "HOME") home = value;
    }
    if (home.empty())
        if (const passwd* entry = ::getpwuid(::getuid()); entry && entry->pw_dir) home = entry->pw_dir;
    plan.argv = {plan.strings[0].data(), nullptr};
    // Entries 0 and 1 are the login name and the path; the environment starts at 2.
    for (std::size_t i = 2; i < plan.strings.size(); ++i)
        plan.envp.push_back(plan.strings[i].data());
    plan.envp.push_back(nullptr);
    const char* path = plan.strings[1].c_str();
    const char* folder = home.c_str();

    winsize size{};
    size.ws_row = rows;
    size.ws_col = columns;
    char name[128] = {};
    int master = -1;
    // The child becomes leader of a new session and process group, which is why kill(-pid) reaches
    // its group. The size is set before the shell runs.
    const pid_t child = ::forkpty(&master, name, nullptr, &size);
    if (child == 0) {
        ::syscall(SYS_close_range, 3u, ~0u, 0u);
        // Ignored signals and the signal mask survive execve, so the shell would otherwise inherit
        // this program's settings.
        for (int signal = 1; signal < 32; ++signal)
            ::signal(signal, SIG_DFL);
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        if (::chdir(folder) != 0) {
            // Stays in the folder this program runs in.
        }
        ::execve(path, plan.argv.data(), plan.envp.data());
        ::_exit(127);
    }
    if (child < 0) throw Failure(errno);

    const int pidfd = openPidfd(child);
    if (pidfd < 0) {
        // Saved first, as the clean-up calls may change errno.
        const int error = errno;
        ::kill(child, SIGKILL);
        ::waitpid(child, nullptr, 0);
        ::close(master);
        throw Failure(error);
    }
    pid_ = child;
    terminalName_ = name;
    master_ = master;
    pidfd_ = pidfd;
    ::fcntl(master_, F_SETFD, FD_CLOEXEC);
    ::fcntl(master_, F_SETFL, ::fcntl(master_, F_GETFL) | O_NONBLOCK);
    ::fcntl(pidfd_, F_SETFD, FD_CLOEXEC);

    // The watches hold weak references, so they do not keep the shell alive after its owner lets
    // go.
    std::weak_ptr<PtyShell> weak = weak_from_this();
    auto queue = queue_;
    int error = 0;
    // Edge-triggered: a wake-up comes for new data, not for data still lying there, so reading has
    // to go on until EAGAIN.
    masterWatch_ = loop_->add(
        master_, EventLoop::read | EventLoop::edge,
        [weak, queue](IoEvents events) {
            queue->async([weak, events] {
                const auto self = weak.lock();
                // The master may have been closed between the event and this task.
                if (!self || self->master_ < 0) return;
                if (events.writable && self->wantWrite_) {
                    self->wantWrite_ = false;
                    self->loop_->modify(self->masterWatch_, EventLoop::read | EventLoop::edge);
                    self->writeWhatItTakes();
                }
                // reading_ marks a chain of read tasks under way; a second one would only compete
                // with it.
                if ((events.readable || events.hangup || events.error) && !self->reading_) {
                    self->reading_ = true;
                    self->readSome();
                }
            });
        },
        error);
    exitWatch_ = loop_->add(
        pidfd_, EventLoop::read | EventLoop::edge,
        [weak, queue](IoEvents) {
            queue->async([weak] {
                if (const auto self = weak.lock()) self->exited();
            });
        },
        error);
    // Output that came before the watch was in place.
    queue_->async([weak] {
        if (const auto self = weak.lock(); self && !self->reading_) {
            self->reading_ = true;
            self->readSome();
        }
    });
}

void PtyShell::readSome() {
    // While held, the chain ends and output stays in the kernel. Once its buffer is full, the
    // shell blocks on writing.
    if (held_ || master_ < 0) {
        reading_ = false;
        return;
    }
    Bytes piece(readSize);
    const ssize_t n = ::read(master_, piece.data(), piece.size());
    if (n > 0) {
        piece.resize(std::size_t(n));
        if (onOutput) onOutput(std::move(piece));
        // One piece per task, so input and acknowledgements get their turn during a flood.
        std::weak_ptr<PtyShell> weak = weak_from_this();
        queue_->async([weak] {
            if (const auto self = weak.lock()) self->readSome();
        });
        return;
    }
    if (n < 0 && errno == EINTR) return readSome();
    reading_ = false;
    // Drained for now; the next edge starts a new chain.
    if (n < 0 && errno == EAGAIN) return;
    // End of file, or EIO once the last holder of the slave side is gone.
    endOutput();
}

// Can be called repeatedly. Input not yet written is dropped with the master.
void PtyShell::endOutput() {
    if (masterWatch_) loop_->remove(masterWatch_);
    masterWatch_ = 0;
    if (master_ >= 0) ::close(master_);
    master_ = -1;
    wantWrite_ = false;
    unwritten_.clear();
    written_ = 0;
}

void PtyShell::write(Bytes bytes) {
    std::weak_ptr<PtyShell> weak = weak_from_this();
    // The bytes travel with the task; the pending buffer is touched only on queue_.
    queue_->async([weak, bytes = std::move(bytes)]() mutable {
        const auto self = weak.lock();
        if (!self || self->master_ < 0) return;
        self->unwritten_.insert(self->unwritten_.end(), bytes.begin(), bytes.end());
        self->writeWhatItTakes();
    });
}

void PtyShell::writeWhatItTakes() {
    // written_ counts what the terminal took. If it takes 4096 of 5000 bytes and then answers
    // EAGAIN, both fields stay, and the next round goes on at byte 4096.
    while (written_ < unwritten_.size() && master_ >= 0) {
        const ssize_t n = ::write(master_, unwritten_.data() + written_, unwritten_.size() - written_);
        if (n > 0) {
            written_ += std::size_t(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EAGAIN) {
            // The shell has not read its input yet: go on once the master takes more.
            if (!wantWrite_) {
                wantWrite_ = true;
                // Write events are asked for only while input is waiting; the master's watch goes
                // back to reading alone afterwards.
                loop_->modify(masterWatch_, EventLoop::read | EventLoop::write | EventLoop::edge);
            }
            return;
        }
        // On other errors the rest of the input is discarded below.
        break;
    }
    unwritten_.clear();
    written_ = 0;
}

void PtyShell::resize(std::uint16_t columns, std::uint16_t rows) {
    if (master_ < 0) return;
    winsize size{};
    size.ws_row = rows;
    size.ws_col = columns;
    ::ioctl(master_, TIOCSWINSZ, &size);
}

void PtyShell::holdOutput() {
    // Only sets the flag; a read chain under way sees it at its next step.
    if (!held_ && master_ >= 0) held_ = true;
}

void PtyShell::releaseOutput() {
    if (!held_) return;
    held_ = false;
    // Output that piled up during the hold brings no new edge, so reading is restarted by hand
    // unless a chain is still going.
    if (!reading_ && master_ >= 0) {
        reading_ = true;
        readSome();
    }
}

void PtyShell::hangUp() {
    if (pid_ <= 0 || reaped_) return;
    ::kill(pid_, SIGHUP);
    // Closing the master hangs up the whole session's terminal, so the shell's jobs hear it too.
    held_ = false;
    endOutput();
    // A strong reference: if the owner let go now, the destructor would kill the shell at once
    // instead of leaving it this time to end.
    auto self = shared_from_this();
    queue_->asyncAfter(seconds(killAfterSeconds), [self] {
        // Once reaped, the process id may belong to another process and must not be signalled.
        if (self->reaped_) return;
        ::kill(-self->pid_, SIGKILL);
        ::kill(self->pid_, SIGKILL);
    });
}

void PtyShell::exited() {
    if (reaped_) return;
    int status = 0;
    // WNOHANG keeps the queue from blocking; when the child cannot be reaped yet, nothing changes.
    if (::waitpid(pid_, &status, WNOHANG) != pid_) return;
    reaped_ = true;
    if (exitWatch_) loop_->remove(exitWatch_);
    exitWatch_ = 0;
    ::close(pidfd_);
    pidfd_ = -1;
    auto self = shared_from_this();
    // Holds the object until the exit has been delivered, even if the owner lets go meanwhile.
    queue_->asyncAfter(seconds(exitSettleSeconds), [self, status] {
        self->held_ = false;
        // What the shell printed last still reaches the owner before its exit.
        while (self->master_ >= 0) {
            Bytes piece(readSize);
            const ssize_t n = ::read(self->master_, piece.data(), piece.size());
            // The master does not block, so this also ends when a background job still holds the
            // terminal open but has nothing to say.
            if (n <= 0) break;
            piece.resize(std::size_t(n));
            if (self->onOutput) self->onOutput(std::move(piece));
        }
        self->endOutput();
        // The raw waitpid status: exit code 1 arrives as 256.
        if (self->onExit) self->onExit(status);
    });
}

} // namespace quorvane::platform
