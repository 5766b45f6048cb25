/*
 * Replaces a file in one step with a copy only its user can read or write. The text goes to a
 * temporary file in the same folder, since a rename cannot cross file systems, and a failure
 * before the rename leaves the old file untouched.
 */
#include "Host/App/PrivateFile.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <random>
#include <sys/stat.h>
#include <unistd.h>

namespace quorvane::host {

std::optional<std::string> writePrivateFile(const std::filesystem::path& path, std::string_view text) {
    const auto folder = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
    std::random_device random;
    std::filesystem::path temporary;
    int fd = -1;
    for (int attempt = 0; attempt < 8 && fd < 0; ++attempt) {
        temporary = folder / ("." + path.filename().string() + ".tmp-" + std::to_string(random()));
        fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        // Only a name already taken is worth another try; other errors end the call at once.
        if (fd < 0 && errno != EEXIST) return std::string(std::strerror(errno));
    }
    if (fd < 0) return std::string("no temporary name was free");
    std::optional<std::string> error;
    ::fchmod(fd, 0600);
    std::size_t written = 0;
    // A write may take only part of the text: after 10 of 25 bytes, the next one starts at byte
    // 10.
    while (!error && written < text.size()) {
        const auto n = ::write(fd, text.data() + written, text.size() - written);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0)
            error = std::strerror(errno);
        else
            written += static_cast<std::size_t>(n);
    }
    // Flushed before the rename, so that after a power cut the final name does not stand for
    // unwritten contents.
    if (!error && ::fsync(fd) != 0) error = std::strerror(errno);
    ::close(fd);
    if (!error && ::rename(temporary.c_str(), path.c_str()) != 0) error = std::strerror(errno);
    if (error) ::unlink(temporary.c_str());
    return error;
}

} // namespace quorvane::host
