/*
 * Keeps settings as one JSON object in memory per store and writes the whole object back when a
 * key changes. Two locks are in play: mutex_ guards the copy in memory, and StoreLock holds off
 * other writers of the file; change takes mutex_ first and the store lock second. The setters and
 * remove end in change, which rereads the file, applies its one key and writes. The typed readers
 * go through value, which looks at memory alone, so another process's edits show after reload or
 * the next change.
 */
#include "Platform/Defaults.hpp"

#include "Platform/AtomicFile.hpp"
#include "Platform/Log.hpp"
#include "Platform/Paths.hpp"

#include <cerrno>
#include <cmath>
#include <cstring>
#include <map>

namespace quorvane::platform {

namespace fs = std::filesystem;

namespace {
std::mutex registryMutex;
std::map<std::string, std::shared_ptr<Defaults>>& registry() {
    static std::map<std::string, std::shared_ptr<Defaults>> map;
    return map;
}
// Far beyond any real store; a larger file is not ours.
constexpr std::size_t largestStore = 64u << 20;

// Read and written under registryMutex; the initial name holds until setStandardDomain replaces
// it.
std::string& standardDomain() {
    static std::string domain = "quorvane";
    return domain;
}
} // namespace

// The registry keeps a reference of its own, so a store once opened lives until the process ends.
// The file is loaded while registryMutex is held, so two threads asking for one domain cannot make
// two stores.
std::shared_ptr<Defaults> Defaults::open(const std::string& domain) {
    std::lock_guard lock(registryMutex);
    const fs::path file = Paths::config() / (domain + ".json");
    auto& slot = registry()[file.string()];
    if (!slot) slot = std::make_shared<Defaults>(file);
    return slot;
}

// Affects later calls of standard; stores already handed out keep their file.
void Defaults::setStandardDomain(const std::string& domain) {
    std::lock_guard lock(registryMutex);
    standardDomain() = domain;
}

std::shared_ptr<Defaults> Defaults::standard() {
    std::string domain;
    {
        // Copy the name and let go: open locks the same mutex, which is not recursive, so calling
        // it from inside this block would deadlock.
        std::lock_guard lock(registryMutex);
        domain = standardDomain();
    }
    return open(domain);
}

Defaults::Defaults(fs::path file) : file_(std::move(file)) {
    std::lock_guard lock(mutex_);
    loadLocked(false);
}

void Defaults::reload() {
    std::lock_guard lock(mutex_);
    loadLocked(false);
}

// Needs mutex_ held. values_ is a JSON object on each way out, which keys and change rely on.
void Defaults::loadLocked(bool storeLocked) {
    auto bytes = AtomicFile::read(file_, largestStore, true);
    if (!bytes && errno == EINVAL) {
        // A folder or a device in the store's place is not a damaged store: leave it (and memory) alone; the
        // next write fails on it.
        platformLog("defaults: " + file_.filename().string() + " is not a file; it is left alone");
        return;
    }
    values_ = nlohmann::json::object();
    // No file yet is the normal first run: an empty store, with nothing to move aside.
    if (!bytes && errno == ENOENT) return;
    if (bytes) {
        // With exceptions off, bad JSON comes back as a discarded value. Valid JSON of another
        // kind, such as [1,2], is treated as damaged too.
        auto parsed = nlohmann::json::parse(bytes->begin(), bytes->end(), nullptr, false);
        if (!parsed.is_discarded() && parsed.is_object()) {
            values_ = std::move(parsed);
            return;
        }
    }
    if (!storeLocked) {
        // Only a writer moves the file; look again under the lock (another writer may have replaced it).
        StoreLock storeLock(file_);
        if (storeLock.held()) {
            // Passing true keeps the second look from taking the lock again, so this goes one
            // level deep at most.
            loadLocked(true);
            return;
        }
    }
    // Never overwrite what could not be read: keep it aside for the user and start afresh.
    const auto aside = AtomicFile::keepAside(file_);
    platformLog("defaults: " + file_.filename().string() + " could not be read; " +
                (aside ? "kept as " + aside->filename().string()
                       : std::string("moving it aside failed: ") + std::strerror(errno)));
}

bool Defaults::writeLocked(const nlohmann::json& values) {
    // Compact text. Invalid UTF-8 in a string is written as the replacement character; the default
    // handler would throw here.
    const std::string text = values.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    if (AtomicFile::write(file_, asBytes(text))) return true;
    platformLog("defaults: writing " + file_.filename().string() + " failed: " + std::strerror(errno));
    return false;
}

bool Defaults::change(const std::string& key, std::optional<nlohmann::json> value) {
    std::lock_guard lock(mutex_);
    StoreLock storeLock(file_);
    if (!storeLock.held()) {
        platformLog("defaults: cannot lock " + file_.filename().string() + ": " + std::strerror(errno));
        return false;
    }
    // What other writers stored since we last looked is kept: only this key changes.
    loadLocked(true);
    // Work on a copy, so that a failed write leaves values_ equal to what was just read from disk.
    nlohmann::json next = values_;
    if (value)
        next[key] = std::move(*value);
    else
        next.erase(key);
    // Nothing to write when the key already has this value, or when a missing key is removed.
    if (next == values_) return true;
    if (!writeLocked(next)) return false;
    values_ = std::move(next);
    return true;
}

bool Defaults::contains(const std::string& key) const {
    std::lock_guard lock(mutex_);
    // A key that holds JSON null counts as present.
    return values_.contains(key);
}

// Gives a copy, so the caller can use it after the lock is gone.
std::optional<nlohmann::json> Defaults::value(const std::string& key) const {
    std::lock_guard lock(mutex_);
    auto it = values_.find(key);
    if (it == values_.end()) return std::nullopt;
    return *it;
}

nlohmann::json Defaults::object(const std::string& key) const {
    auto v = value(key);
    return v && v->is_object() ? std::move(*v) : nlohmann::json::object();
}

bool Defaults::boolean(const std::string& key) const {
    auto v = value(key);
    if (!v) return false;
    if (v->is_boolean()) return v->get<bool>();
    // Any number but zero is true, 0.5 included. Text must match one of the four spellings
    // exactly: "YES" is true, "Yes" is false.
    if (v->is_number()) return v->get<double>() != 0;
    if (v->is_string()) {
        const auto s = v->get<std::string>();
        return s == "YES" || s == "yes" || s == "true" || s == "1";
    }
    return false;
}

std::int64_t Defaults::integer(const std::string& key) const {
    auto v = value(key);
    if (!v) return 0;
    if (v->is_number_integer()) return v->get<std::int64_t>();
    if (v->is_number_float()) {
        double d = v->get<double>();
        // The cast drops the fraction (2.9 gives 2, -2.9 gives -2). The bound stays just under
        // 2^63, about 9.22e18, beyond which the cast is undefined; such values and infinities read
        // as 0.
        return std::isfinite(d) && std::fabs(d) < 9.2e18 ? static_cast<std::int64_t>(d) : 0;
    }
    if (v->is_boolean()) return v->get<bool>() ? 1 : 0;
    return 0;
}

double Defaults::number(const std::string& key) const {
    auto v = value(key);
    if (!v) return 0;
    if (v->is_number()) return v->get<double>();
    if (v->is_boolean()) return v->get<bool>() ? 1 : 0;
    return 0;
}

std::optional<std::string> Defaults::string(const std::string& key) const {
    auto v = value(key);
    // No conversion: a stored number 5 reads as none, not as "5".
    if (!v || !v->is_string()) return std::nullopt;
    return v->get<std::string>();
}

std::optional<Bytes> Defaults::data(const std::string& key) const {
    auto v = string(key);
    if (!v) return std::nullopt;
    return base64Decode(*v);
}

std::vector<std::string> Defaults::keys() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (auto it = values_.begin(); it != values_.end(); ++it)
        out.push_back(it.key());
    return out;
}

bool Defaults::set(const std::string& key, nlohmann::json value) {
    return change(key, std::move(value));
}

bool Defaults::setData(const std::string& key, std::span<const std::uint8_t> bytes) {
    return set(key, base64Encode(bytes));
}

bool Defaults::remove(const std::string& key) {
    return change(key, std::nullopt);
}

} // namespace quorvane::platform
