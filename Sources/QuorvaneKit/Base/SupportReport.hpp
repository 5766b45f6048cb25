#pragma once

// The text a user can save and hand to support: a short header about the app, the system and the machine,
// then the app's own log, whole or its last part cut at a line. Saving is the caller's.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

namespace quorvane {

struct SupportReport {
    static constexpr std::size_t logLimit = 1000000;
    static const char* const explanation;

    struct Tail {
        std::string text;
        bool cut = false;
    };
    // At most `limit` bytes from the end of the file, starting at a line when cut; invalid UTF-8 replaced.
    static std::optional<Tail> tail(const std::filesystem::path& file, std::size_t limit);

    // `utcOffsetMinutes` is the zone the date is written in.
    static std::string text(const std::string& app, const std::string& version, const std::string& build,
                            const std::string& system, const std::string& device,
                            std::chrono::system_clock::time_point date, const std::filesystem::path& log,
                            int utcOffsetMinutes);
    // This machine's values, the local time zone.
    static std::string forThisApp(const std::string& name, const std::string& version,
                                  const std::filesystem::path& log,
                                  std::chrono::system_clock::time_point date);
    // "<prefix> 2026-12-13 10.42.07.txt" in the given zone.
    static std::string fileName(const std::string& prefix, std::chrono::system_clock::time_point date,
                                int utcOffsetMinutes);
    static int localOffsetMinutes(std::chrono::system_clock::time_point date);

    // The product name the firmware gives ("unknown" when none), and the system's own name for itself.
    static std::string deviceModel();
    static std::string systemName();
};

} // namespace quorvane
