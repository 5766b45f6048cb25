#pragma once

#include <filesystem>

namespace quorvane::host {

// One serving copy per user: the serving copy holds an flock on "host.lock" in the runtime folder, a copy
// waiting for it holds one on "host-waiting.lock". Locks go with the process, so a crashed copy frees them.
// The serving copy also listens on "host.sock": a later copy started by hand knocks there, which asks the
// serving copy to open its panel (on a desktop without a tray that is the way to it).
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

    // The serving copy's end of the link: a listening descriptor to watch for knocks (-1 when this copy does
    // not serve or the socket cannot be made).
    int listen();
    // Takes one knock off the link; true when it came from this user (anyone else's is dropped).
    bool takeKnock();
    // A later copy's knock; true when the serving copy's link took it.
    bool knock() const;

private:
    int openLock(const char* name) const;
    std::filesystem::path socketPath() const { return folder_ / "host.sock"; }
    std::filesystem::path folder_;
    int serving_ = -1;
    int waiting_ = -1;
    int link_ = -1;
};

} // namespace quorvane::host
