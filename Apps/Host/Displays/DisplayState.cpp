/*
 * Turns what the display server reports into plain state values, saves them as JSON, and builds
 * one configuration request from a saved list. On the way out a list passes from snapshot through
 * encodeDisplayRecord to DisplayRecordFile::write; on the way back, read and decodeDisplayRecord
 * give restore its input. Nothing is kept between calls, so each query asks the server again. A
 * saved state is tied to a live display by its id; the uuid is stored but takes no part in
 * restoring.
 */
#include "Host/Displays/DisplayState.hpp"
#include "Host/Server/ScratchRun.hpp"

#include "Platform/Paths.hpp"
#include "QuorvaneKit/Desktop/DisplaySizing.hpp"

#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <unistd.h>

namespace quorvane::host {

namespace {
// Bounds the work spent on a damaged file: 64 entries are accepted, while 65 make
// decodeDisplayRecord refuse the whole record.
constexpr std::size_t maxRecordedDisplays = 64;
// X coordinates and sizes are 16-bit; a record outside them is damaged.
constexpr std::int64_t maxCoordinate = 32767;
} // namespace

// The rate is cut to a whole number, not rounded, so 59.94 reads as 59Hz.
std::string DisplayState::line() const {
    auto text = fmt::format("id {} at ({},{}) {}x{}pt {}x{}px {}Hz", id, x, y, width, height, pixelsWide,
                            pixelsHigh, static_cast<std::int64_t>(refresh));
    if (isMain) text += " MAIN";
    if (mirrorOf != 0) text += fmt::format(" mirrors {}", mirrorOf);
    // Entries 0 and 4 are the horizontal and vertical scale of the row-ordered matrix. If just
    // another entry differs from the identity, the text still says "scaled 1x1".
    if (transform != platform::identityTransform)
        text += fmt::format(" scaled {:.4g}x{:.4g}", transform[0], transform[4]);
    return text;
}

std::string linesOf(const std::vector<DisplayState>& states) {
    std::string out;
    for (const auto& s : states) {
        // A line is never empty, so an empty `out` means the first state and keeps the separator
        // from leading.
        if (!out.empty()) out += " | ";
        out += s.line();
    }
    return out;
}

std::string encodeDisplayRecord(const std::vector<DisplayState>& states) {
    auto array = nlohmann::json::array();
    for (const auto& s : states) {
        // The reference into the array is used before the next emplace_back, which may move the
        // elements.
        auto& entry = array.emplace_back(nlohmann::json{{"uuid", s.uuid},
                                                        {"id", s.id},
                                                        {"x", s.x},
                                                        {"y", s.y},
                                                        {"width", s.width},
                                                        {"height", s.height},
                                                        {"pixelsWide", s.pixelsWide},
                                                        {"pixelsHigh", s.pixelsHigh},
                                                        {"refresh", s.refresh},
                                                        {"isMain", s.isMain},
                                                        {"mirrorOf", s.mirrorOf}});
        // Decoding relies on this omission: a missing key leaves the field at its identity
        // default.
        if (s.transform != platform::identityTransform) entry["transform"] = s.transform;
    }
    return array.dump();
}

std::optional<std::vector<DisplayState>> decodeDisplayRecord(const std::string& text) {
    // The false argument turns parse exceptions off, so broken text comes back as a discarded
    // value, tested next.
    const auto doc = nlohmann::json::parse(text, nullptr, false);
    if (doc.is_discarded() || !doc.is_array() || doc.size() > maxRecordedDisplays) return std::nullopt;
    auto integer = [](const nlohmann::json& o, const char* key, std::int64_t lo, std::int64_t hi,
                      std::int64_t& out) {
        const auto it = o.find(key);
        if (it == o.end() || !it->is_number_integer()) return false;
        // The parser stores non-negative whole numbers as unsigned. Read as signed, 2^63 would
        // turn negative and pass the upper limit, so that case is compared unsigned. For a width,
        // 40000 fails against 32767 and -1 fails against 0 in the signed branch.
        if (it->is_number_unsigned() ? it->get<std::uint64_t>() > static_cast<std::uint64_t>(hi)
                                     : (it->get<std::int64_t>() < lo || it->get<std::int64_t>() > hi))
            return false;
        out = it->get<std::int64_t>();
        return true;
    };
    std::vector<DisplayState> states;
    for (const auto& o : doc) {
        if (!o.is_object()) return std::nullopt;
        DisplayState s;
        std::int64_t id = 0, mirror = 0;
        const auto uuid = o.find("uuid");
        const auto refresh = o.find("refresh");
        const auto isMain = o.find("isMain");
        // Types are checked before any get, which would throw on a value of another type.
        if (uuid == o.end() || !uuid->is_string() || uuid->get<std::string>().size() > 256)
            return std::nullopt;
        if (refresh == o.end() || !refresh->is_number()) return std::nullopt;
        if (isMain == o.end() || !isMain->is_boolean()) return std::nullopt;
        s.uuid = uuid->get<std::string>();
        s.refresh = refresh->get<double>();
        // Zero has to pass, since snapshot records it for a display without a mode.
        if (!std::isfinite(s.refresh) || s.refresh < 0 || s.refresh > 1000) return std::nullopt;
        s.isMain = isMain->get<bool>();
        // The upper limit on both identifiers makes the later casts to 32 bits lossless. Positions
        // may be negative, for displays left of or above the origin.
        if (!integer(o, "id", 1, 0xffffffffLL, id) || !integer(o, "mirrorOf", 0, 0xffffffffLL, mirror) ||
            !integer(o, "x", -maxCoordinate, maxCoordinate, s.x) ||
            !integer(o, "y", -maxCoordinate, maxCoordinate, s.y) ||
            !integer(o, "width", 0, maxCoordinate, s.width) ||
            !integer(o, "height", 0, maxCoordinate, s.height) ||
            !integer(o, "pixelsWide", 0, maxCoordinate, s.pixelsWide) ||
            !integer(o, "pixelsHigh", 0, maxCoordinate, s.pixelsHigh))
            return std::nullopt;
        s.id = static_cast<std::uint32_t>(id);
        s.mirrorOf = static_cast<std::uint32_t>(mirror);
        // The key may be absent, but once present it must be sound: eight numbers instead of nine
        // refuse the whole record.
        if (const auto t = o.find("transform"); t != o.end()) {
            if (!t->is_array() || t->size() != 9) return std::nullopt;
            for (std::size_t i = 0; i < 9; ++i) {
                if (!(*t)[i].is_number()) return std::nullopt;
                s.transform[i] = (*t)[i].get<double>();
                if (!std::isfinite(s.transform[i]) || std::abs(s.transform[i]) > 1e4) return std::nullopt;
            }
        }
        states.push_back(std::move(s));
    }
    return states;
}

std::vector<DisplayState> Displays::snapshot(platform::DisplayServer& server) {
    std::vector<DisplayState> states;
    for (const auto& d : server.online()) {
        DisplayState s;
        s.uuid = d.uuid.empty() ? "?" : d.uuid;
        s.id = d.id;
        s.x = d.x;
        s.y = d.y;
        s.width = d.width;
        s.height = d.height;
        // Without a mode, the pixel sizes and the rate stay 0.
        if (d.mode) {
            s.pixelsWide = d.mode->pixelsWide;
            s.pixelsHigh = d.mode->pixelsHigh;
            s.refresh = d.mode->refresh;
        }
        s.isMain = d.isMain;
        s.mirrorOf = d.mirrorOf;
        s.transform = d.transform;
        states.push_back(std::move(s));
    }
    // A fixed order lets two snapshots be compared with == whatever order the server lists its
    // displays in.
    std::sort(states.begin(), states.end(), [](const auto& a, const auto& b) { return a.id < b.id; });
    return states;
}

// Hands all online displays to VirtualDisplayIdentity in one call and takes the identifiers it
// returns as the host's own.
std::set<std::uint32_t> Displays::ownIDs(platform::DisplayServer& server) {
    std::vector<VirtualDisplayIdentity::Seen> seen;
    for (const auto& d : server.online())
        seen.push_back({d.id, d.vendor, d.product});
    const auto own = VirtualDisplayIdentity::thisMacsOwn(seen);
    return {own.begin(), own.end()};
}

// Filters a full snapshot by ownIDs, which keeps the order by identifier. A display that comes
// online between the two queries is not in the set and is dropped.
std::vector<DisplayState> Displays::ownSnapshot(platform::DisplayServer& server) {
    const auto own = ownIDs(server);
    auto all = snapshot(server);
    std::erase_if(all, [&](const DisplayState& s) { return !own.count(s.id); });
    return all;
}

// The complement of ownSnapshot, by the same ownIDs test.
std::vector<DisplayState> Displays::quorvaneDisplays(platform::DisplayServer& server) {
    const auto own = ownIDs(server);
    auto all = snapshot(server);
    std::erase_if(all, [&](const DisplayState& s) { return own.count(s.id) != 0; });
    return all;
}

// Displays that are no longer online are skipped, and the remaining changes are gathered into a
// single configure call, whose result is returned.
int Displays::restore(platform::DisplayServer& server, const std::vector<DisplayState>& states) {
    std::set<std::uint32_t> online;
    for (const auto& d : server.online())
        online.insert(d.id);
    platform::DisplayConfiguration config;
    for (const auto& s : states) {
        if (!online.count(s.id)) continue;
        platform::DisplayChange change;
        change.id = s.id;
        // Mirroring is kept only while its source is online; otherwise the display is set to
        // mirror nothing.
        change.mirrorOf = s.mirrorOf != 0 && online.count(s.mirrorOf) ? s.mirrorOf : 0;
        for (const auto& m : server.modes(s.id)) {
            // The record holds no mode id, so the mode is found by its properties and the first
            // match wins. Rates may differ by less than 0.5: 59.94 matches 60, 59.5 does not. With
            // no match, modeId stays unset.
            if (m.pointsWide == s.width && m.pointsHigh == s.height && m.pixelsWide == s.pixelsWide &&
                m.pixelsHigh == s.pixelsHigh && std::abs(m.refresh - s.refresh) < 0.5) {
                change.modeId = m.id;
                break;
            }
        }
        // A display recorded as mirroring 7 while 7 is offline gets its transform back but no
        // origin.
        if (s.mirrorOf == 0) change.origin = std::make_pair(static_cast<int>(s.x), static_cast<int>(s.y));
        if (s.mirrorOf == 0 || !online.count(s.mirrorOf)) change.transform = s.transform;
        // X names its main display outright rather than by the origin.
        if (s.isMain) config.main = s.id;
        config.changes.push_back(change);
    }
    return server.configure(config);
}

// The folder is ensured here because write creates its temporary file there and makes no folders
// itself.
std::filesystem::path DisplayRecordFile::defaultPath() {
    const auto folder = platform::Paths::applicationSupport() / "Quorvane";
    platform::Paths::ensureFolder(folder);
    return folder / (ScratchRun::named("displays-before-session") + ".json");
}

std::optional<std::string> DisplayRecordFile::write(const std::filesystem::path& path,
                                                    const std::string& text) {
    // The temporary file sits beside the target, so the rename stays within one file system and
    // replaces the old record in one step.
    const auto temp = path.string() + ".new";
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return std::string(std::strerror(errno));
    std::size_t done = 0;
    while (done < text.size()) {
        // A write may take only part of the text, so the loop goes on from `done`; an interrupted
        // call is simply repeated.
        const auto n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // The reason is copied first, since close and unlink may overwrite errno.
            const std::string why = std::strerror(errno);
            ::close(fd);
            ::unlink(temp.c_str());
            return why;
        }
        done += static_cast<std::size_t>(n);
    }
    // The order matters: data reaches the disk before the rename, so a crash leaves the old record
    // or the complete new one under the real name.
    if (::fsync(fd) != 0 || ::close(fd) != 0 || std::rename(temp.c_str(), path.c_str()) != 0) {
        const std::string why = std::strerror(errno);
        ::unlink(temp.c_str());
        return why;
    }
    return std::nullopt;
}

// A file that can't be opened gives none, while an empty one gives empty text, which
// decodeDisplayRecord refuses.
std::optional<std::string> DisplayRecordFile::read(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream text;
    text << in.rdbuf();
    if (in.bad()) return std::nullopt;
    return text.str();
}

void DisplayRecordFile::remove(const std::filesystem::path& path) {
    // Passing an error code selects the overload that reports failures there instead of throwing.
    std::error_code ignored;
    std::filesystem::remove(path, ignored);
}

} // namespace quorvane::host
