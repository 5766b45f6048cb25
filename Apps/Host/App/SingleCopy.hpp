#pragma once

#include <filesystem>

namespace quorvane::host {

// One serving copy per user: the serving copy holds an flock on "host.lock" in the runtime folder, a copy
// waiting for it holds one on "host-waiting.lock". Locks go with the process, so a crashed copy frees them.
class SingleCopy {
public:
    explicit SingleCopy(std::filesystem::path folder);
    ~SingleCopy();
    SingleCopy(const SingleCopy&) = delete;
    SingleCopy& operator=(const SingleCopy&) = delete;

    // $XDG_RUNTIME_DIR/quorvane, else a private folder in the temporary folder.
    static std::filesystem::path defaultFolder();

    // Takes the serving place when free; true while this copy holds it.
    bool claim();
    bool holds() const { return serving_ >= 0; }
    // Another copy serves (when this one does not), or waits (when this one serves).
    bool otherCopyRunning();
    void markWaiting(bool waiting);

private:
    int openLock(const char* name) const;
    std::filesystem::path folder_;
    int serving_ = -1;
    int waiting_ = -1;
};

} // namespace quorvane::host
