#pragma once

#include "Client/Core/HostReplies.hpp"
#include "Client/Core/Observers.hpp"
#include "Platform/Defaults.hpp"
#include "Platform/Dispatch.hpp"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvane {
struct ClientStats;
struct StreamInfo;
} // namespace quorvane

namespace quorvane::client {

class Connection;

// The frame rates this computer's decoder kept up with, by stream size and colour format ("2560x1600",
// "3024x1964 4:4:4"), kept in the standard domain across sessions and runs.
class DecodeLimits {
public:
    static constexpr const char* key = "decodeLimits2";
    // An older form, never read; every write removes it.
    static constexpr const char* oldKey = "decodeLimits";

    explicit DecodeLimits(std::shared_ptr<platform::Defaults> standard) : standard_(std::move(standard)) {}

    static std::string streamKey(const StreamInfo& stream);
    // What is stored; another shape counts as empty, and an entry that is not a whole number as missing.
    std::map<std::string, std::int64_t> all() const;
    std::optional<std::int64_t> limit(const std::string& stream) const;
    void remember(const std::string& stream, std::int64_t fps);
    void forget(const std::string& stream);

private:
    void write(const std::map<std::string, std::int64_t>& limits);
    std::shared_ptr<platform::Defaults> standard_;
};

// Watches the live session's statistics once a second (before the link watch) for a decoder that cannot keep
// up with the frame rate asked for, and then holds the frame rate at 60 or 30 for the present stream (the
// stream's quality asks the host for it) and remembers that limit for streams of the same size and colour
// format; a remembered limit holds a known stream from its first report on. The hold ends when the stream's
// shape changes, and with the user's own choice of frame rate or colour. The session's report that decoded
// pictures wait too long caps at once. Main queue only.
class DecoderWatch : public HostReplies, public std::enable_shared_from_this<DecoderWatch> {
public:
    struct Setup {
        std::shared_ptr<platform::DispatchQueue> main;
        std::shared_ptr<Connection> connection;
        std::shared_ptr<platform::Defaults> standard;
        // "--no-decode-cap": never holds the frame rate down.
        bool noDecodeCap = false;
        std::function<void(std::string_view)> log;
    };
    // Follows the connection's statistics and its session's reports from the start.
    static std::shared_ptr<DecoderWatch> make(Setup setup);

    void watch(const ClientStats& stats);
    void decoderBehind(double waitedMs, double decodeMs) override;
    // The hold was let go by a choice of frame rate or colour, or by a connect; `forgetStream`: the present
    // stream's remembered limit goes too (the user chose a frame rate for it).
    void capCleared(bool forgetStream);

    int behindReports() const { return behindReports_; }
    const std::vector<std::int64_t>& capStream() const { return capStream_; }
    const DecodeLimits& limits() const { return limits_; }

private:
    explicit DecoderWatch(Setup setup);
    void hold(std::int64_t cap, const StreamInfo* stream);

    Setup setup_;
    DecodeLimits limits_;
    std::vector<Observers::Subscription> followed_;
    std::vector<std::int64_t> capStream_;
    int behindReports_ = 0;
};

} // namespace quorvane::client
