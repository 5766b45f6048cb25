#include "Host/Input/LoginAgent.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

namespace quorvane::host {

LoginAgent::LoginAgent(std::filesystem::path proc) : proc_(std::move(proc)) {}

bool LoginAgent::isAgent() {
    const char* value = std::getenv("QUORVANE_AGENT");
    return value && std::string(value) == "1";
}

std::vector<int> LoginAgent::otherCopies() const {
    std::vector<int> copies;
    std::error_code error;
    const auto mine = std::filesystem::read_symlink(proc_ / "self" / "exe", error);
    if (error) return copies;
    struct stat own {};
    // Compared as files (device and inode), so a copy started through another path still counts.
    if (::stat(mine.c_str(), &own) != 0) return copies;
    const int self = int(::getpid());
    const auto uid = ::getuid();
    for (const auto& entry : std::filesystem::directory_iterator(proc_, error)) {
        const auto name = entry.path().filename().string();
        if (name.empty() ||
            !std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; }))
            continue;
        const int pid = std::atoi(name.c_str());
        if (pid <= 0 || pid == self) continue;
        struct stat owner {};
        if (::stat(entry.path().c_str(), &owner) != 0 || owner.st_uid != uid) continue;
        std::error_code linkError;
        const auto program = std::filesystem::read_symlink(entry.path() / "exe", linkError);
        struct stat other {};
        if (linkError || ::stat(program.c_str(), &other) != 0) continue;
        if (other.st_dev == own.st_dev && other.st_ino == own.st_ino) copies.push_back(pid);
    }
    std::sort(copies.begin(), copies.end());
    return copies;
}

} // namespace quorvane::host
