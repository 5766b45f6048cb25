#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace quorvane::client {

// One running viewer per user. The first copy listens on a local socket in a private folder; a later copy
// (started, say, to open a "quorvane://" link) hands its link over that socket and quits. Only the same user
// is heard, and only "quorvane:" links of a bounded length are passed on.
class OneViewer {
public:
    // The whole link a second copy may hand over, in bytes.
    static constexpr std::size_t longestLink = 4096;

    explicit OneViewer(std::filesystem::path folder);
    ~OneViewer();
    OneViewer(const OneViewer&) = delete;
    OneViewer& operator=(const OneViewer&) = delete;

    // $XDG_RUNTIME_DIR/quorvane, else a private folder in the temporary folder.
    static std::filesystem::path defaultFolder();

    // Becomes the running copy when none answers; true when this copy now runs. `onLink` gets each link a
    // later copy hands over, on the listening thread (the owner moves it to its main queue).
    bool claim(std::function<void(const std::string&)> onLink);
    // As a later copy: hands `link` to the running one. False when
    // none answers.
    bool handOver(const std::string& link) const;

private:
    void listen();
    std::filesystem::path socketPath() const { return folder_ / "viewer.sock"; }

    std::filesystem::path folder_;
    int listener_ = -1;
    int wake_[2] = {-1, -1};
    std::function<void(const std::string&)> onLink_;
    std::thread thread_;
};

} // namespace quorvane::client
