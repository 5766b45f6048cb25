#pragma once

#include <functional>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace quorvane::testing {

// Runs `work(i)` for i in [0, count) in as many child processes, released together, and waits for them all.
// Gives how many failed: a child fails when its work returns false, throws or the child dies. Children only
// report through files and their exit status (no test assertions in them).
inline int failuresInProcesses(int count, const std::function<bool(int)>& work) {
    int gate[2];
    if (::pipe(gate) != 0) return count;
    std::vector<pid_t> children;
    for (int i = 0; i < count; ++i) {
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::close(gate[1]);
            char c;
            // Returns once the parent closes its end: every child starts at once.
            while (::read(gate[0], &c, 1) > 0) {
            }
            bool ok = false;
            try {
                ok = work(i);
            } catch (...) {
            }
            ::_exit(ok ? 0 : 1);
        }
        if (pid > 0) children.push_back(pid);
    }
    ::close(gate[0]);
    ::close(gate[1]);
    int failed = count - static_cast<int>(children.size());
    for (const pid_t pid : children) {
        int status = 0;
        if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) ++failed;
    }
    return failed;
}

} // namespace quorvane::testing
