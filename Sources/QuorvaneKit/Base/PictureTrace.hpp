#pragma once

// The moments of each picture on its way through a program, for measurements: with the switch
// "--picture-times FILE" each step writes one line, "<step> <key> <microseconds> [<more>]", the time on the
// monotonic clock that every program of the machine shares, so the host's and the viewer's lines meet in
// one time line. The host keys its pictures by their capture time, the viewer by their frame number; the
// host's send step gives both. Off unless opened: a step then costs one atomic read.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace quorvane::picturetrace {

// Starts writing to `path` (replacing what it held); false with nothing written when it cannot be made.
bool open(const std::filesystem::path& path);
bool on();
void note(std::string_view step, std::uint64_t key, std::uint64_t micros,
          std::optional<std::uint64_t> more = std::nullopt);
// Now on the clock the lines use, in microseconds.
std::uint64_t nowMicros();

// One line as written.
std::string line(std::string_view step, std::uint64_t key, std::uint64_t micros, std::optional<std::uint64_t> more);

} // namespace quorvane::picturetrace
