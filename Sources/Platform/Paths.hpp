#pragma once

#include <filesystem>
#include <string>

namespace quorvane::platform {

// Where things live on disk. Every root can be redirected by an environment variable so that tests never
// touch a real home folder: QUORVANE_HOME moves them all at once; QUORVANE_LOG_DIR, QUORVANE_DATA_DIR,
// QUORVANE_CONFIG_DIR, QUORVANE_DOWNLOADS_DIR, QUORVANE_PICTURES_DIR and QUORVANE_TMP_DIR move one each.
namespace Paths {

std::filesystem::path home();
// The logs folder of the apps ("Library/Logs/Quorvane"): $XDG_STATE_HOME/Quorvane.
std::filesystem::path logs();
// The per-user application data folder ("Application Support"): $XDG_DATA_HOME.
std::filesystem::path applicationSupport();
// The user-defaults folder: $XDG_CONFIG_HOME/quorvane.
std::filesystem::path config();
std::filesystem::path downloads();
std::filesystem::path pictures();
std::filesystem::path temporary();
// The user's cache folder ("Caches"): $XDG_CACHE_HOME (QUORVANE_CACHE_DIR moves it).
std::filesystem::path caches();

// Creates the folder and its parents when missing; false when that failed.
bool ensureFolder(const std::filesystem::path& folder);

} // namespace Paths
} // namespace quorvane::platform
