#pragma once

#include "QuorvaneKit/Protocol/Permissions.hpp"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

namespace quorvane {

// One shell's keep record on the host: only `owner` may take it back, and only until its deadline.
struct KeptShell {
    using Time = std::chrono::system_clock::time_point;

    std::string id;
    std::string owner;
    std::optional<Time> detachedAt = {};
    std::int64_t seconds = 0;

    bool attached() const { return !detachedAt.has_value(); }
    std::optional<Time> deadline() const;
    bool expired(Time now) const;
    // Whole seconds to the deadline, rounded up; 0 once it passed; nothing while attached.
    std::optional<std::int64_t> remaining(Time now) const;
    void detach(Time at, std::int64_t forSeconds);
    void attach();

    bool operator==(const KeptShell&) const = default;
};

// The rules of keeping a shell. `keep` is the host's keep time in seconds, 0 when it keeps none.
namespace TermKeeping {

// 22 characters of the URL-safe base64 alphabet from 16 secure random bytes.
std::string newID();

// Seconds to keep a shell whose connection went away, or nothing to end it.
std::optional<std::int64_t> afterConnectionGone(bool asked, bool closed, bool started, std::int64_t keep);

namespace AtLock {
struct Detach {
    std::int64_t keptFor = 0;
    bool operator==(const Detach&) const = default;
};
struct End {
    bool operator==(const End&) const = default;
};
struct Nothing {
    bool operator==(const Nothing&) const = default;
};
} // namespace AtLock
using AtLockResult = std::variant<AtLock::Detach, AtLock::End, AtLock::Nothing>;
AtLockResult atLockAtTheMac(bool attached, bool asked, bool started, std::int64_t keep);

namespace Resume {
struct Locked {
    std::int64_t keptFor = 0;
    bool operator==(const Locked&) const = default;
};
struct Take {
    bool operator==(const Take&) const = default;
};
struct Gone {
    bool operator==(const Gone&) const = default;
};
struct NotAllowed {
    bool operator==(const NotAllowed&) const = default;
};
} // namespace Resume
using ResumeResult = std::variant<Resume::Locked, Resume::Take, Resume::Gone, Resume::NotAllowed>;
ResumeResult resume(const std::optional<KeptShell>& shell, const std::string& device, DeviceVerdict verdict,
                    std::int64_t keep, KeptShell::Time now);

} // namespace TermKeeping

} // namespace quorvane
