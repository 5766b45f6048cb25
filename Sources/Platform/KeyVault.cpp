#include "Platform/KeyVault.hpp"

#include "Platform/Crypto.hpp"
#include "Platform/Paths.hpp"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quorvane::platform {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t largestItem = 1 << 20;

bool writeAll(int fd, ByteView bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// Reads a regular file that is not a link; an absent file is itemNotFound.
KeyVault::Status readFile(const fs::path& file, Bytes& out) {
    const int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return errno == ENOENT ? KeyVault::itemNotFound : KeyVault::ioError;
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) ||
        static_cast<std::size_t>(info.st_size) > largestItem) {
        ::close(fd);
        return KeyVault::ioError;
    }
    Bytes bytes(static_cast<std::size_t>(info.st_size));
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::read(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
    }
    ::close(fd);
    if (done != bytes.size()) {
        Crypto::wipe(bytes);
        return KeyVault::ioError;
    }
    out = std::move(bytes);
    return KeyVault::success;
}

void syncFolder(const fs::path& folder) {
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
}

bool plainServiceName(std::string_view service) {
    if (service.empty() || service.front() == '.') return false;
    for (char c : service) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                        c == '.' || c == '-';
        if (!ok) return false;
    }
    return true;
}

} // namespace

KeyVault::KeyVault(fs::path folder) : folder_(std::move(folder)) {}

KeyVault KeyVault::standard() {
    return KeyVault(Paths::applicationSupport() / "Quorvane" / "KeyVault");
}

std::optional<fs::path> KeyVault::itemPath(std::string_view service, std::string_view account) const {
    // The account is caller text: hex keeps it from naming any other path.
    static constexpr char digits[] = "0123456789abcdef";
    if (!plainServiceName(service)) return std::nullopt;
    std::string name(service);
    name += '_';
    for (unsigned char c : account) {
        name += digits[c >> 4];
        name += digits[c & 15];
    }
    if (name.size() > 240) return std::nullopt;
    return folder_ / name;
}

KeyVault::Status KeyVault::read(std::string_view service, std::string_view account, Bytes& value) const {
    const auto file = itemPath(service, account);
    if (!file) return badParameter;
    return readFile(*file, value);
}

KeyVault::Status KeyVault::writeTemporary(ByteView value, fs::path& temp) const {
    std::error_code ec;
    fs::create_directories(folder_, ec);
    if (!fs::is_directory(folder_, ec)) return ioError;
    ::chmod(folder_.c_str(), 0700);
    std::string pattern = (folder_ / ".item-XXXXXX").string();
    // mkstemp creates exclusively with mode 0600.
    const int fd = ::mkostemp(pattern.data(), O_CLOEXEC);
    if (fd < 0) return ioError;
    temp = pattern;
    bool ok = ::fchmod(fd, 0600) == 0 && writeAll(fd, value) && ::fsync(fd) == 0;
    ok = ::close(fd) == 0 && ok;
    if (!ok) {
        ::unlink(temp.c_str());
        return ioError;
    }
    return success;
}

KeyVault::Status KeyVault::verify(const fs::path& file, ByteView value) const {
    Bytes back;
    const Status status = readFile(file, back);
    const bool same = status == success && Crypto::constantTimeEqual(back, value);
    Crypto::wipe(back);
    return same ? success : ioError;
}

KeyVault::Status KeyVault::add(std::string_view service, std::string_view account, ByteView value) const {
    const auto file = itemPath(service, account);
    if (!file) return badParameter;
    if (value.size() > largestItem) return badParameter;
    fs::path temp;
    if (const Status status = writeTemporary(value, temp); status != success) return status;
    // link() fails when the name exists, so the item appears complete and only once, whoever races us.
    const int rc = ::link(temp.c_str(), file->c_str());
    const int error = errno;
    ::unlink(temp.c_str());
    if (rc != 0) return error == EEXIST ? duplicateItem : ioError;
    syncFolder(folder_);
    if (verify(*file, value) != success) {
        ::unlink(file->c_str());
        return ioError;
    }
    return success;
}

KeyVault::Status KeyVault::update(std::string_view service, std::string_view account, ByteView value) const {
    const auto file = itemPath(service, account);
    if (!file) return badParameter;
    if (value.size() > largestItem) return badParameter;
    struct stat info {};
    if (::lstat(file->c_str(), &info) != 0) return errno == ENOENT ? itemNotFound : ioError;
    if (!S_ISREG(info.st_mode)) return ioError;
    fs::path temp;
    if (const Status status = writeTemporary(value, temp); status != success) return status;
    if (::rename(temp.c_str(), file->c_str()) != 0) {
        ::unlink(temp.c_str());
        return ioError;
    }
    syncFolder(folder_);
    return verify(*file, value);
}

std::optional<std::string> KeyVault::message(Status status) {
    switch (status) {
    case success:
        return "No error.";
    case itemNotFound:
        return "The item could not be found in the key vault.";
    case duplicateItem:
        return "The item already exists in the key vault.";
    case ioError:
        return "The key vault could not be read or written.";
    case badParameter:
        return "An item name given to the key vault is not valid.";
    default:
        return std::nullopt;
    }
}

} // namespace quorvane::platform
