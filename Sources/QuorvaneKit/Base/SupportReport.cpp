/*
 * Builds a plain-text support report: a header describing app, system and device, then the end of
 * the log file. The log is read from a bounded distance before its end, trimmed to whole lines and
 * made valid UTF-8 before it is added. Times are printed with a UTC offset given by the caller, so
 * the same inputs give the same text on any machine.
 */
#include "QuorvaneKit/Base/SupportReport.hpp"

#include <cstdio>
#include <ctime>
#include <fstream>
#include <sstream>

namespace quorvane {

const char* const SupportReport::explanation =
    "A text file with this app's own log of recent sessions. It holds the names of your devices and "
    "computers, "
    "their network addresses, the files you sent or fetched and the apps opened through Quorvane. Nothing "
    "that "
    "was on screen, typed or copied is in it. Quorvane sends it nowhere: read it, then choose where it goes.";

namespace {

// Every invalid sequence becomes U+FFFD.
std::string validUtf8(const std::string& bytes) {
    std::string out;
    out.reserve(bytes.size());
    std::size_t i = 0;
    const auto n = bytes.size();
    while (i < n) {
        const auto c = static_cast<unsigned char>(bytes[i]);
        // Stays 0 for a byte that cannot start a sequence: a stray continuation byte, C0, C1 or
        // anything above F4.
        std::size_t length = 0;
        std::uint32_t low = 0;
        if (c < 0x80) {
            out += char(c);
            ++i;
            continue;
        } else if (c >= 0xC2 && c <= 0xDF) {
            length = 2, low = 0x80;
        } else if (c >= 0xE0 && c <= 0xEF) {
            length = 3, low = 0x800;
        } else if (c >= 0xF0 && c <= 0xF4) {
            length = 4, low = 0x10000;
        }
        // The whole sequence must fit in the input, which keeps the loop below from reading past
        // the end.
        bool ok = length > 0 && i + length <= n;
        // Keeps the payload bits of the lead byte. For E2 82 AC the length is 3, the mask 0x0F and
        // the start 2; the two continuation bytes then make it 0x20AC.
        std::uint32_t code = length ? (c & (0xFF >> (length + 1))) : 0;
        for (std::size_t k = 1; ok && k < length; ++k) {
            const auto d = static_cast<unsigned char>(bytes[i + k]);
            if ((d & 0xC0) != 0x80) ok = false;
            code = (code << 6) | (d & 0x3F);
        }
        // Refuses overlong forms, surrogates and codes past the Unicode range. E0 80 80 decodes to
        // 0, below the 0x800 that three bytes must reach.
        if (ok && (code < low || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF))) ok = false;
        if (ok) {
            out.append(bytes, i, length);
            i += length;
        } else {
            out += "\xEF\xBF\xBD";
            ++i;
            // The rest of a broken sequence's continuation bytes go with it.
            while (i < n && (static_cast<unsigned char>(bytes[i]) & 0xC0) == 0x80 && length > 1) {
                // Takes at most length - 1 bytes, so E2 82 41 becomes one U+FFFD followed by "A".
                // After a stray byte the length is 0 and nothing more is skipped.
                ++i;
                --length;
            }
        }
    }
    return out;
}

std::string formatted(std::chrono::system_clock::time_point date, int offsetMinutes, const char* pattern) {
    // Shifting the time first and then splitting it as UTC gives the wall time at that offset
    // without consulting the machine's own zone.
    const auto shifted = std::chrono::system_clock::to_time_t(date) + std::time_t(offsetMinutes) * 60;
    std::tm parts{};
    gmtime_r(&shifted, &parts);
    char text[64];
    std::strftime(text, sizeof text, pattern, &parts);
    return text;
}

std::string zone(int offsetMinutes) {
    if (offsetMinutes == 0) return "Z";
    // Hours and minutes come from the magnitude, so the sign is printed once: -330 gives "-05:30".
    const int a = offsetMinutes < 0 ? -offsetMinutes : offsetMinutes;
    char text[16];
    std::snprintf(text, sizeof text, "%c%02d:%02d", offsetMinutes < 0 ? '-' : '+', a / 60, a % 60);
    return text;
}

} // namespace

// Returns nothing when the file cannot be opened or measured, which differs from an empty text:
// that means a log without content, or a cut without a whole line.
std::optional<SupportReport::Tail> SupportReport::tail(const std::filesystem::path& file, std::size_t limit) {
    if (file.empty()) return std::nullopt;
    std::ifstream in(file, std::ios::binary);
    if (!in) return std::nullopt;
    in.seekg(0, std::ios::end);
    const auto size = in.tellg();
    if (size < 0) return std::nullopt;
    Tail result;
    std::streamoff start = 0;
    if (static_cast<std::size_t>(size) > limit) {
        // Starts one byte before the wanted part. With 1,000 bytes and a limit of 100 it starts at
        // 899 and reads 101 bytes.
        start = static_cast<std::streamoff>(size) - static_cast<std::streamoff>(limit) - 1;
        result.cut = true;
    }
    in.seekg(start);
    if (!in) return std::nullopt;
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (result.cut) {
        // The extra first byte tells whether the kept part starts a line.
        if (!bytes.empty() && bytes[0] == '\n') {
            // The kept part begins right after a line break, so its first line is whole and only
            // the extra byte goes.
            bytes.erase(0, 1);
        } else {
            // Otherwise the first line is a fragment and is dropped through its line break. With
            // no break at all nothing is left, and the cut flag tells the caller why.
            const auto line = bytes.find('\n');
            bytes = line == std::string::npos ? std::string() : bytes.substr(line + 1);
        }
    }
    // Done after trimming, so a character split by the cut goes with the partial line instead of
    // showing up as a replacement mark.
    result.text = validUtf8(bytes);
    return result;
}

std::string SupportReport::text(const std::string& app, const std::string& version, const std::string& build,
                                const std::string& system, const std::string& device,
                                std::chrono::system_clock::time_point date, const std::filesystem::path& log,
                                int utcOffsetMinutes) {
    std::string out = app + " report for support\n";
    out += "Version: " + version + " (build " + build + ")\n";
    out += "System: " + system + "\n";
    out += "Device: " + device + "\n";
    out +=
        "Made: " + formatted(date, utcOffsetMinutes, "%Y-%m-%d %H:%M:%S ") + zone(utcOffsetMinutes) + "\n\n";
    // Each outcome gets its own sentence, so the reader can tell a missing log from an empty one
    // and from one whose end holds no whole line.
    const auto logTail = tail(log, logLimit);
    if (!logTail) return out + "The log file is missing, so there is nothing to show.\n";
    if (logTail->text.empty()) {
        // A cut that found no line at all still says what happened.
        if (logTail->cut)
            return out + "The log's last " + std::to_string(logLimit / 1000) +
                   " KB hold no whole line, so there is nothing to show.\n";
        return out + "The log is empty, so there is nothing to show.\n";
    }
    out += logTail->cut ? "The log, its last " + std::to_string(logLimit / 1000) +
                              " KB at most (the start was cut off at a line):\n\n"
                        : std::string("The whole log:\n\n");
    out += logTail->text;
    // The header is already in the text, so back() has a character to look at.
    if (out.back() != '\n') out += '\n';
    return out;
}

int SupportReport::localOffsetMinutes(std::chrono::system_clock::time_point date) {
    const auto t = std::chrono::system_clock::to_time_t(date);
    std::tm local{};
    localtime_r(&t, &local);
    // The offset is the one in force at that date, so summer time is counted when it applied;
    // tm_gmtoff is in seconds east of UTC.
    return static_cast<int>(local.tm_gmtoff / 60);
}

std::string SupportReport::forThisApp(const std::string& name, const std::string& version,
                                      const std::filesystem::path& log,
                                      std::chrono::system_clock::time_point date) {
    // The version also stands in for the build number, and "?" replaces both when it is empty.
    return text(name, version.empty() ? "?" : version, version.empty() ? "?" : version, systemName(),
                deviceModel(), date, log, localOffsetMinutes(date));
}

std::string SupportReport::fileName(const std::string& prefix, std::chrono::system_clock::time_point date,
                                    int utcOffsetMinutes) {
    // Dots separate the time's parts because some file systems do not allow colons in names.
    return prefix + " " + formatted(date, utcOffsetMinutes, "%Y-%m-%d %H.%M.%S") + ".txt";
}

std::string SupportReport::deviceModel() {
    std::ifstream in("/sys/class/dmi/id/product_name");
    std::string line;
    if (!std::getline(in, line)) return "unknown";
    // Trailing spaces and carriage returns are removed; a name made only of them counts as
    // unknown.
    while (!line.empty() && (line.back() == ' ' || line.back() == '\r'))
        line.pop_back();
    return line.empty() ? "unknown" : line;
}

std::string SupportReport::systemName() {
    std::ifstream in("/etc/os-release");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("PRETTY_NAME=", 0) == 0) {
            // 12 is the length of "PRETTY_NAME=", and the first such line decides the answer.
            auto value = line.substr(12);
            // The size check keeps a lone quote from counting as both the opening and the closing
            // one.
            if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
                value = value.substr(1, value.size() - 2);
            return value.empty() ? "?" : value;
        }
    return "?";
}

} // namespace quorvane
