/*
 * Reads the command line into one set of test switches in a single pass from left to right. Words
 * that match no switch are passed over without an error.
 */
#include "Client/Session/MediaSwitches.hpp"

#include <cmath>
#include <cstdlib>

namespace quorvane::client {

MediaSwitches MediaSwitches::from(const std::vector<std::string>& args) {
    MediaSwitches s;
    // The word after position i, or none at the end of the list, so a switch that comes last
    // without its value counts as not given.
    auto after = [&](std::size_t i) -> std::optional<std::string> {
        if (i + 1 < args.size()) return args[i + 1];
        return std::nullopt;
    };
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a == "--no-hevc")
            s.noHevc = true;
        else if (a == "--no-picture")
            s.noPicture = true;
        else if (a == "--verify")
            s.verify = true;
        else if (a == "--thumbs")
            s.thumbs = true;
        else if (a == "--no-fec")
            s.noFec = true;
        else if (a == "--audio-silent")
            s.audioSilent = true;
        else if (a == "--dock-strip")
            s.dockStrip = after(i);
        else if (a == "--audio-dump")
            s.audioDump = after(i);
        else if (a == "--slow-decode") {
            // strtod leaves `end` at the start of the text when it finds no number. "2.5" gives
            // 2500 microseconds, while "abc", "-1", "inf" and "10000" leave the delay as it was.
            if (auto v = after(i)) {
                char* end = nullptr;
                const double ms = std::strtod(v->c_str(), &end);
                // Whole microseconds of a sane, finite delay; anything else is ignored.
                if (end != v->c_str() && std::isfinite(ms) && ms > 0 && ms < 10'000)
                    s.slowDecodeMicros = static_cast<std::uint64_t>(ms * 1000);
            }
        }
    }
    return s;
}

} // namespace quorvane::client
