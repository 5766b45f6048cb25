#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace quorvane::host {

// The user's own programs run when a device connects or leaves: executable files in the config folder's
// "shortcuts" folder, chosen by name in the settings ("shortcutOnConnect", "shortcutOnLeave"). Each runs
// with an argv (the device's name, then "connects" or "leaves"), never through a shell, and is not waited
// for.
class SessionShortcuts {
public:
    // `folder` defaults to <config>/shortcuts.
    explicit SessionShortcuts(std::optional<std::filesystem::path> folder = std::nullopt);

    void deviceConnected(const std::string& name) const;
    void deviceLeft(const std::string& name) const;
    // The names of the runnable shortcuts, sorted.
    std::vector<std::string> available() const;
    // Starts one; answers its process id, or none (nothing set, not a plain name in the folder, or no start).
    std::optional<int> run(const std::optional<std::string>& shortcut, const std::string& occasion,
                           const std::string& device) const;

private:
    std::filesystem::path folder_;
};

} // namespace quorvane::host
