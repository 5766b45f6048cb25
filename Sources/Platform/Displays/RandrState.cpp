/*
 * Converts between RandR's wire values and plain numbers, works out the area a transformed mode
 * covers and the scaling that makes it cover another, and identifies the server process behind a
 * connection. The functions keep no state and can be called in any order. The two size helpers
 * belong together: applied to the same mode, what `scalingTo` returns makes `transformedSize` give
 * the wanted size.
 */
#include "Platform/Displays/RandrState.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <iterator>
#include <sstream>

namespace quorvane::platform::randr {

xcb_render_fixed_t fixed(double v) {
    return static_cast<xcb_render_fixed_t>(std::llround(v * 65536.0));
}

double unfixed(xcb_render_fixed_t v) {
    return static_cast<double>(v) / 65536.0;
}

// Projects the mode's four corners and takes the furthest right and bottom edges, measured from 0.
// Rounding absorbs the fixed-point error: 1920 scaled by 87381/65536 gives 2559.99, hence 2560.
std::pair<int, int> transformedSize(const DisplayTransform& t, int w, int h) {
    double maxX = 0, maxY = 0;
    for (const auto& [px, py] :
         {std::pair{0.0, 0.0}, {double(w), 0.0}, {0.0, double(h)}, {double(w), double(h)}}) {
        const double z = t[6] * px + t[7] * py + t[8];
        if (z == 0) continue;
        maxX = std::max(maxX, (t[0] * px + t[1] * py + t[2]) / z);
        maxY = std::max(maxY, (t[3] * px + t[4] * py + t[5]) / z);
    }
    return {static_cast<int>(std::lround(maxX)), static_cast<int>(std::lround(maxY))};
}

DisplayTransform scalingTo(int w, int h, int toW, int toH) {
    if (w <= 0 || h <= 0 || (w == toW && h == toH)) return identityTransform;
    return {double(toW) / w, 0, 0, 0, double(toH) / h, 0, 0, 0, 1};
}

double refreshOf(const xcb_randr_mode_info_t& m) {
    if (m.htotal == 0 || m.vtotal == 0) return 0;
    return static_cast<double>(m.dot_clock) / (static_cast<double>(m.htotal) * m.vtotal);
}

bool isSpareKind(const std::string& name) {
    for (const char* prefix : {"DUMMY", "VIRTUAL"})
        if (name.rfind(prefix, 0) == 0) return true;
    return false;
}

std::string serverInstance(xcb_connection_t* c) {
    ucred peer{};
    socklen_t size = sizeof peer;
    if (::getsockopt(xcb_get_file_descriptor(c), SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0 || peer.pid <= 0)
        return {};
    std::ifstream statFile("/proc/" + std::to_string(peer.pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(statFile)), std::istreambuf_iterator<char>());
    // The command sits in parentheses and may hold spaces; the start time is the 20th field after it.
    const auto close = stat.rfind(')');
    // Searching from the end copes with a command that itself contains a parenthesis. An
    // unreadable file gives an empty text and ends here.
    if (close == std::string::npos) return {};
    std::istringstream fields(stat.substr(close + 1));
    std::string field;
    for (int i = 0; i < 20 && fields >> field; ++i) {
    }
    if (field.empty() || !std::all_of(field.begin(), field.end(), ::isdigit)) return {};
    return std::to_string(peer.pid) + "." + field;
}

} // namespace quorvane::platform::randr
