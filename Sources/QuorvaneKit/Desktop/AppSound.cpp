/*
 * Picks the processes whose sound belongs to the chosen apps, taking in those whose bundle id lies
 * beneath a chosen app's, and words the log line about the choice.
 */
#include "QuorvaneKit/Desktop/AppSound.hpp"

#include <algorithm>

namespace quorvane {

std::set<std::int32_t> AppSound::included(const std::set<std::int32_t>& apps,
                                          const std::vector<Running>& running) {
    std::vector<std::string> prefixes;
    std::set<std::int32_t> out;
    for (const auto& entry : running) {
        if (!apps.count(entry.pid)) continue;
        out.insert(entry.pid);
        // The dot keeps "com.example.app" from taking in "com.example.apple" while
        // "com.example.app.helper" still matches. An empty id would give a bare dot, so it is
        // skipped.
        if (!entry.bundleID.empty()) prefixes.push_back(entry.bundleID + ".");
    }
    if (out.empty()) return out;
    for (const auto& entry : running)
        for (const auto& prefix : prefixes)
            if (entry.bundleID.rfind(prefix, 0) == 0) {
                out.insert(entry.pid);
                break;
            }
    return out;
}

std::string AppSound::logLine(std::vector<std::string> names) {
    if (names.empty()) return "audio: the whole computer's sound again";
    // UTF-8 bytes sort as their scalar values do.
    std::sort(names.begin(), names.end());
    if (names.size() == 1) return "audio: only " + names.front() + "'s sound";
    std::string text = "audio: only ";
    // Three names A, B and C give "audio: only A's, B's and C's sound".
    for (std::size_t i = 0; i + 1 < names.size(); ++i)
        text += (i ? ", " : "") + names[i] + "'s";
    return text + " and " + names.back() + "'s sound";
}

} // namespace quorvane
