#pragma once

#include "Platform/Dispatch.hpp"

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quorvane::host {

// New connections per remote address, as a token bucket: a burst, then a steady rate. Time is the caller's
// (the server queue's clock). The table stays bounded: full buckets hold nothing worth keeping, and when too
// many addresses are tracked at once the one that dialled longest ago goes.
class ConnectionBuckets {
public:
    struct Rate {
        double burst = 16;
        double perSecond = 4;
    };
    static constexpr std::size_t mostAddresses = 4096;

    explicit ConnectionBuckets(Rate rate) : rate_(rate) {}
    // Takes one token for a new connection from `address`; false when its bucket is empty.
    bool take(const std::string& address, platform::Duration now);
    // The tokens `address` has now (a full bucket for one not dialled lately): the fewer, the more it
    // dialled.
    double tokens(const std::string& address, platform::Duration now) const;
    // Empties the bucket of `address` so that it takes nothing for `seconds`.
    void holdOff(const std::string& address, platform::Duration now, double seconds);
    std::size_t tracked() const { return buckets_.size(); }

private:
    struct Bucket {
        double tokens = 0;
        platform::Duration at{};
    };
    void prune(platform::Duration now);
    double refilled(const Bucket& bucket, platform::Duration now) const;

    Rate rate_;
    std::map<std::string, Bucket> buckets_;
};

// Log lines about refusals, per remote address: the first few in a minute are written, the rest only
// counted, and the count is said once the minute is over; all addresses together get a few more lines a
// minute than one. A flood of refused handshakes, replays or wrong pairing codes then costs the log a few
// lines a minute however many addresses it comes from.
class LogAllowance {
public:
    static constexpr std::size_t linesPerMinute = 5;
    static constexpr std::size_t linesPerMinuteInAll = 30;
    static constexpr double minute = 60;
    static constexpr std::size_t mostAddresses = 1024;
    // Counted together once the table is full.
    static constexpr const char* otherAddresses = "other addresses";

    // Whether a line about `address` may be written now; when not, it is counted.
    bool allow(const std::string& address, platform::Duration now);
    // Takes one line from the allowance of all addresses, whatever the address; false when none is left.
    bool allowInAll(platform::Duration now);
    // The addresses whose minute is over, each with the lines it held back (none when it held back none);
    // they start afresh.
    std::vector<std::pair<std::string, std::size_t>> sweep(platform::Duration now);
    // When the earliest minute that held lines back ends; none when no address holds any.
    std::optional<platform::Duration> nextSweep() const;

private:
    struct Window {
        platform::Duration start{};
        std::size_t written = 0;
        std::size_t held = 0;
    };
    std::map<std::string, Window> windows_;
    Window all_;
};

} // namespace quorvane::host
