#include "Platform/Defaults.hpp"

#include "Platform/Log.hpp"
#include "Platform/Paths.hpp"

#include <cerrno>
#include <cmath>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <map>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace quorvane::platform {

namespace fs = std::filesystem;

namespace {
std::mutex registryMutex;
std::map<std::string, std::shared_ptr<Defaults>>& registry() {
    static std::map<std::string, std::shared_ptr<Defaults>> map;
    return map;
}
std::string& standardDomain() {
    static std::string domain = "quorvane";
    return domain;
}
} // namespace

bool writeFileAtomically(const fs::path& file, std::span<const std::uint8_t> bytes, unsigned mode) {
    if (!file.parent_path().empty() && !Paths::ensureFolder(file.parent_path())) return false;
    fs::path temp = file;
    temp += ".tmp." + std::to_string(::getpid());
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0) return false;
    std::size_t written = 0;
    while (written < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        written += static_cast<std::size_t>(n);
    }
    bool ok = written == bytes.size() && ::fchmod(fd, mode) == 0 && ::fsync(fd) == 0;
    ok = (::close(fd) == 0) && ok;
    if (ok) ok = ::rename(temp.c_str(), file.c_str()) == 0;
    if (!ok) ::unlink(temp.c_str());
    return ok;
}

std::shared_ptr<Defaults> Defaults::open(const std::string& domain) {
    std::lock_guard lock(registryMutex);
    const fs::path file = Paths::config() / (domain + ".json");
    auto& slot = registry()[file.string()];
    if (!slot) slot = std::make_shared<Defaults>(file);
    return slot;
}

void Defaults::setStandardDomain(const std::string& domain) {
    std::lock_guard lock(registryMutex);
    standardDomain() = domain;
}

std::shared_ptr<Defaults> Defaults::standard() {
    std::string domain;
    {
        std::lock_guard lock(registryMutex);
        domain = standardDomain();
    }
    return open(domain);
}

Defaults::Defaults(fs::path file) : file_(std::move(file)) {
    std::lock_guard lock(mutex_);
    loadLocked();
}

void Defaults::reload() {
    std::lock_guard lock(mutex_);
    loadLocked();
}

void Defaults::loadLocked() {
    values_ = nlohmann::json::object();
    std::error_code ec;
    if (!fs::exists(file_, ec)) return;
    std::ifstream in(file_, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    auto parsed = nlohmann::json::parse(text.str(), nullptr, false);
    if (in.good() && !parsed.is_discarded() && parsed.is_object()) {
        values_ = std::move(parsed);
        return;
    }
    // Never overwrite what could not be read: keep it aside for the user and start afresh.
    fs::path aside = file_;
    aside += ".unreadable";
    fs::rename(file_, aside, ec);
    platformLog("defaults: " + file_.filename().string() + " could not be read; kept as " +
                aside.filename().string() + (ec ? " (moving it failed: " + ec.message() + ")" : ""));
}

bool Defaults::writeLocked() {
    const std::string text = values_.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    const auto* begin = reinterpret_cast<const std::uint8_t*>(text.data());
    if (writeFileAtomically(file_, {begin, text.size()})) return true;
    platformLog("defaults: writing " + file_.filename().string() + " failed: " + std::strerror(errno));
    return false;
}

bool Defaults::contains(const std::string& key) const {
    std::lock_guard lock(mutex_);
    return values_.contains(key);
}

std::optional<nlohmann::json> Defaults::value(const std::string& key) const {
    std::lock_guard lock(mutex_);
    auto it = values_.find(key);
    if (it == values_.end()) return std::nullopt;
    return *it;
}

bool Defaults::boolean(const std::string& key) const {
    auto v = value(key);
    if (!v) return false;
    if (v->is_boolean()) return v->get<bool>();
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
    std::lock_guard lock(mutex_);
    std::optional<nlohmann::json> before;
    if (auto it = values_.find(key); it != values_.end()) before = *it;
    values_[key] = std::move(value);
    if (writeLocked()) return true;
    if (before)
        values_[key] = std::move(*before);
    else
        values_.erase(key);
    return false;
}

bool Defaults::setData(const std::string& key, std::span<const std::uint8_t> bytes) {
    return set(key, base64Encode(bytes));
}

bool Defaults::remove(const std::string& key) {
    std::lock_guard lock(mutex_);
    auto it = values_.find(key);
    if (it == values_.end()) return true;
    nlohmann::json before = *it;
    values_.erase(it);
    if (writeLocked()) return true;
    values_[key] = std::move(before);
    return false;
}

} // namespace quorvane::platform
