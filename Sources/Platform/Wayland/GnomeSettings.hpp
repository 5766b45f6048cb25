#pragma once

// The desktop's settings as GNOME keeps them (GSettings): the keyboard shortcuts of the window manager and
// the shell, and the keyboard layouts. Every value is read afresh; none where the schema or the key is not
// installed here or the value is of another type.

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quorvane::platform::GnomeSettings {

std::optional<std::vector<std::string>> strings(const std::string& schema, const std::string& key);
std::optional<std::string> text(const std::string& schema, const std::string& key);
// A list of pairs of texts ("a(ss)"), as the keyboard layouts are kept.
std::optional<std::vector<std::pair<std::string, std::string>>> pairs(const std::string& schema,
                                                                      const std::string& key);

} // namespace quorvane::platform::GnomeSettings
