#pragma once

#include "Platform/Base64.hpp"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace quorvane::platform {

// User defaults: one JSON object per domain, kept in one file in the config folder and replaced atomically
// on every change. Readers follow the usual user-defaults reading rules: a missing key or a value of another
// kind reads as false, 0 or none. Byte values are stored as base64 text.
class Defaults {
public:
    // The shared store of a domain in Paths::config(); one instance per domain and process.
    static std::shared_ptr<Defaults> open(const std::string& domain);
    // The app's standard domain, chosen once at start ("host", "client", or a scratch suite).
    static void setStandardDomain(const std::string& domain);
    static std::shared_ptr<Defaults> standard();

    // A store over one file. A file that exists but cannot be read as a JSON object is moved aside (kept
    // beside it with a ".unreadable" suffix) rather than overwritten.
    explicit Defaults(std::filesystem::path file);

    const std::filesystem::path& file() const { return file_; }

    bool contains(const std::string& key) const;
    std::optional<nlohmann::json> value(const std::string& key) const;
    bool boolean(const std::string& key) const;
    std::int64_t integer(const std::string& key) const;
    double number(const std::string& key) const;
    std::optional<std::string> string(const std::string& key) const;
    std::optional<Bytes> data(const std::string& key) const;
    std::vector<std::string> keys() const;

    // Each change is written at once. On a failed write the change is undone in memory as well and false
    // is returned, so memory and disk never disagree.
    bool set(const std::string& key, nlohmann::json value);
    bool setData(const std::string& key, std::span<const std::uint8_t> bytes);
    bool remove(const std::string& key);

    // Reads the file again (another process may have changed it).
    void reload();

private:
    bool writeLocked();
    void loadLocked();

    std::filesystem::path file_;
    mutable std::mutex mutex_;
    nlohmann::json values_ = nlohmann::json::object();
};

// Writes bytes to a file by way of a temporary file in the same folder and a rename, with the given mode.
bool writeFileAtomically(const std::filesystem::path& file, std::span<const std::uint8_t> bytes,
                         unsigned mode = 0600);

} // namespace quorvane::platform
