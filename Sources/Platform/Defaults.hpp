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
// on every change. Writers (other processes, other objects on the same file) are serialised by an advisory
// lock on the store, and each change merges its one key into what is on disk, so writers of different keys
// never lose each other's values. Readers follow the usual user-defaults reading rules: a missing key or a
// value of another kind reads as false, 0 or none. Byte values are stored as base64 text.
class Defaults {
public:
    // The shared store of a domain in Paths::config(); one instance per domain and process.
    static std::shared_ptr<Defaults> open(const std::string& domain);
    // The app's standard domain, chosen once at start ("host", "client", or a scratch suite).
    static void setStandardDomain(const std::string& domain);
    static std::shared_ptr<Defaults> standard();

    // A store over one file. A file that exists but cannot be read as a JSON object is moved aside (kept
    // beside it as "<file>.unreadable", later ones as ".unreadable.2", ...) rather than overwritten.
    explicit Defaults(std::filesystem::path file);

    const std::filesystem::path& file() const { return file_; }

    bool contains(const std::string& key) const;
    std::optional<nlohmann::json> value(const std::string& key) const;
    bool boolean(const std::string& key) const;
    std::int64_t integer(const std::string& key) const;
    double number(const std::string& key) const;
    std::optional<std::string> string(const std::string& key) const;
    // The value when it is a JSON object, else an empty object.
    nlohmann::json object(const std::string& key) const;
    std::optional<Bytes> data(const std::string& key) const;
    std::vector<std::string> keys() const;

    // Each change is written at once, over what the file holds then (memory is brought up to date with it).
    // On a failed write false is returned and memory holds what is on disk, so the two never disagree.
    bool set(const std::string& key, nlohmann::json value);
    bool setData(const std::string& key, std::span<const std::uint8_t> bytes);
    bool remove(const std::string& key);

    // Reads the file again (another process may have changed it).
    void reload();

private:
    bool change(const std::string& key, std::optional<nlohmann::json> value);
    bool writeLocked(const nlohmann::json& values);
    // `storeLocked`: the caller holds the store lock, so an unreadable file may be moved aside.
    void loadLocked(bool storeLocked);

    std::filesystem::path file_;
    mutable std::mutex mutex_;
    nlohmann::json values_ = nlohmann::json::object();
};

} // namespace quorvane::platform
