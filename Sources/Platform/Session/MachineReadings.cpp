/*
 * Turns small kernel text files below `root_` into typed values, opening them afresh on each call,
 * so no reading depends on an earlier one and the methods can be called in any order. The
 * single-value files go through `text()` and `number()`, which answer nullopt for a file that
 * cannot be opened or parsed. `eachSupply()` walks the power supplies for `battery()`, `onMains()`
 * and `hasBattery()`, and a callback ends the walk by returning true. A missing source becomes
 * nullopt, or false from the methods that return a plain bool.
 */
#include "Platform/Session/MachineReadings.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace quorvane::platform {

// An empty variable counts as unset; an empty root would make every read relative to the working
// directory.
std::filesystem::path MachineReadings::standardRoot() {
    const char* root = std::getenv("QUORVANE_MACHINE_ROOT");
    return root && *root ? std::filesystem::path(root) : std::filesystem::path("/");
}

namespace {

std::optional<std::string> text(const std::filesystem::path& file) {
    std::ifstream in(file);
    if (!in) return std::nullopt;
    std::stringstream all;
    // An empty file yields an empty string, which stays distinct from the nullopt of a file that
    // did not open.
    all << in.rdbuf();
    auto s = all.str();
    // Kernel files end their values with a newline, and without this trim comparisons such as `==
    // "Battery"` would fail.
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ' || s.back() == '\t'))
        s.pop_back();
    return s;
}

std::optional<double> number(const std::filesystem::path& file) {
    const auto t = text(file);
    if (!t || t->empty()) return std::nullopt;
    try {
        std::size_t used = 0;
        const double v = std::stod(*t, &used);
        // The whole text must be the number: "87" gives 87, but "87%" stops after two of three
        // characters and gives nullopt. `stod` also accepts "nan" and "inf", hence the finite
        // check.
        if (used != t->size() || !std::isfinite(v)) return std::nullopt;
        return v;
    } catch (...) {
        return std::nullopt;
    }
}

template <class Fn> void eachSupply(const std::filesystem::path& root, Fn fn) {
    std::error_code error;
    const auto folder = root / "sys/class/power_supply";
    std::vector<std::filesystem::path> supplies;
    // With the error code, a missing folder gives an empty range instead of an exception.
    for (const auto& entry : std::filesystem::directory_iterator(folder, error))
        supplies.push_back(entry.path());
    // Directory order is unspecified; sorting keeps the first battery the same from call to call,
    // BAT0 before BAT1.
    std::sort(supplies.begin(), supplies.end());
    for (const auto& supply : supplies)
        if (fn(supply)) return;
}

bool systemBattery(const std::filesystem::path& supply) {
    // A device battery (a mouse's, a pad's) says "Device" in its scope.
    return text(supply / "type").value_or("") == "Battery" && text(supply / "scope").value_or("") != "Device";
}

} // namespace

std::optional<MachineReadings::CPUTicks> MachineReadings::cpuTicks() const {
    std::ifstream in(root_ / "proc/stat");
    std::string label;
    unsigned long long user = 0, nice = 0, system = 0, idle = 0, iowait = 0;
    if (!(in >> label >> user >> nice >> system >> idle) || label != "cpu") return std::nullopt;
    // Waiting for I/O is added to idle below; a line without this fifth counter still gives a
    // reading.
    if (!(in >> iowait)) iowait = 0;
    // The counters wrap as 32-bit values, as the busy computation expects.
    return CPUTicks{std::uint32_t(user), std::uint32_t(system), std::uint32_t(idle + iowait),
                    std::uint32_t(nice)};
}

std::optional<MachineReadings::Memory> MachineReadings::memory() const {
    std::ifstream in(root_ / "proc/meminfo");
    if (!in) return std::nullopt;
    std::optional<std::uint64_t> total, available;
    std::string key;
    std::uint64_t value = 0;
    std::string unit;
    for (std::string line; std::getline(in, line);) {
        std::istringstream fields(line);
        if (!(fields >> key >> value)) continue;
        // The file counts in units of 1024 bytes, while `Memory` holds bytes.
        if (key == "MemTotal:") total = value * 1024;
        if (key == "MemAvailable:") available = value * 1024;
    }
    // Guards the arithmetic below: a zero total would divide by zero, and an available figure
    // above the total would wrap the unsigned subtraction.
    if (!total || !available || *total == 0 || *available > *total) return std::nullopt;
    Memory memory;
    memory.total = *total;
    memory.used = *total - *available;
    // Multiplying first keeps the integer division useful: 3 GiB available of 8 GiB gives 37,
    // rounded down.
    memory.freePercent = std::int32_t(*available * 100 / *total);
    // "some avg10=N": the share of the last ten seconds in which a task waited for memory.
    if (const auto psi = text(root_ / "proc/pressure/memory")) {
        // The "some" line comes first in this file, so the first match is its figure. A missing or
        // unparsable figure leaves `pressureLevel` empty and the rest of the reading stands.
        const auto at = psi->find("avg10=");
        if (at != std::string::npos) {
            try {
                const double stalled = std::stod(psi->substr(at + 6));
                // A stall of 3 gives level 1, 12.5 gives 2, and exactly 40 gives 4.
                memory.pressureLevel = stalled >= 40 ? 4 : stalled >= 10 ? 2 : 1;
            } catch (...) {
            }
        }
    }
    return memory;
}

// A battery without any usable level is passed over, so the next one in name order can still
// answer.
std::optional<MachineReadings::Battery> MachineReadings::battery() const {
    std::optional<Battery> found;
    eachSupply(root_, [&](const std::filesystem::path& supply) {
        if (!systemBattery(supply)) return false;
        // A missing `present` file counts as present.
        if (text(supply / "present").value_or("1") == "0") return false;
        std::optional<double> level;
        // Both figures of a pair share a unit, so it cancels: 30000000 of 50000000 gives 0.6. The
        // charge pair is tried next, and last the percentage, where 60 also gives 0.6.
        if (const auto now = number(supply / "energy_now"), full = number(supply / "energy_full");
            now && full && *full > 0)
            level = *now / *full;
        else if (const auto now = number(supply / "charge_now"), full = number(supply / "charge_full");
                 now && full && *full > 0)
            level = *now / *full;
        else if (const auto capacity = number(supply / "capacity"))
            level = *capacity / 100.0;
        if (!level) return false;
        const auto status = text(supply / "status").value_or("");
        Battery b;
        b.level = std::clamp(*level, 0.0, 1.0);
        b.charging = status == "Charging";
        // A mains supply's own answer wins. Without one, any status other than "Discharging", even
        // a missing one, counts as being on power.
        b.onPower = onMains().value_or(status != "Discharging");
        found = b;
        return true;
    });
    return found;
}

std::optional<bool> MachineReadings::onMains() const {
    std::optional<bool> online;
    eachSupply(root_, [&](const std::filesystem::path& supply) {
        if (text(supply / "type").value_or("") != "Mains") return false;
        const bool on = text(supply / "online").value_or("0") == "1";
        // One online supply is enough, and a supply that is offline turns "none" into false. The
        // callback returns false so that all supplies are seen.
        online = online.value_or(false) || on;
        return false;
    });
    return online;
}

bool MachineReadings::hasBattery() const {
    bool any = false;
    // The assignment is also the stop signal: the walk ends at the first true, so a later supply
    // cannot overwrite it.
    eachSupply(root_, [&](const std::filesystem::path& supply) { return any = systemBattery(supply); });
    return any;
}

std::optional<double> MachineReadings::secondsUp() const {
    std::ifstream in(root_ / "proc/uptime");
    double up = 0;
    if (!(in >> up) || !std::isfinite(up) || up <= 0) return std::nullopt;
    return up;
}

bool MachineReadings::lidClosed() const {
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(root_ / "proc/acpi/button/lid", error)) {
        const auto state = text(entry.path() / "state").value_or("");
        // The state file holds a label before the word, so the word is searched for rather than
        // compared.
        if (state.find("closed") != std::string::npos) return true;
    }
    return false;
}

} // namespace quorvane::platform
