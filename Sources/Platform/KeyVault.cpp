/*
 * Keeps each item as one file and turns file system outcomes into status codes. Every operation
 * first maps service and account to a path. Adding and updating then share one route: stage a
 * temporary file, read it back, compare it, and only then give it the item's name, by a link that
 * refuses an existing name or a rename that replaces it. The object holds only the folder path, so
 * races between writers are settled by those atomic steps and not by a lock.
 */
#include "Platform/KeyVault.hpp"

#include "Platform/AtomicFile.hpp"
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

// 1 MiB (1048576 bytes), shared by reads and writes so that nothing can be stored that readFile
// would refuse.
constexpr std::size_t largestItem = 1 << 20;

// Reads a regular file that is not a link; an absent file is itemNotFound.
KeyVault::Status readFile(const fs::path& file, Bytes& out) {
    // O_NOFOLLOW makes the open fail on a link at the item's name; that error is not ENOENT, so it
    // comes back as ioError.
    const int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return errno == ENOENT ? KeyVault::itemNotFound : KeyVault::ioError;
    struct stat info {};
    // Asking the open descriptor, not the path, describes the very file that is read below, even
    // if the name is replaced meanwhile.
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) ||
        static_cast<std::size_t>(info.st_size) > largestItem) {
        // The mode stays zero when fstat fails, so that case is reported as ioError, as is a
        // regular file over the limit.
        const bool notAFile = info.st_mode != 0 && !S_ISREG(info.st_mode);
        ::close(fd);
        return notAFile ? KeyVault::notAnItem : KeyVault::ioError;
    }
    Bytes bytes(static_cast<std::size_t>(info.st_size));
    std::size_t done = 0;
    // A read may return fewer bytes than asked, so each pass continues at done; an end or error
    // leaves done short for the check below.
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

// Refusing '_' leaves the first underscore of a file name as the one separator between service and
// account; refusing '/' keeps the name inside the folder.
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

// Service "notes" with account "Al" gives "notes_416c"; an empty account is accepted and gives
// "notes_".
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
    // An account byte costs two characters, so "notes" leaves room for (240 - 6) / 2 = 117 account
    // bytes.
    if (name.size() > 240) return std::nullopt;
    return folder_ / name;
}

KeyVault::Status KeyVault::read(std::string_view service, std::string_view account, Bytes& value) const {
    const auto file = itemPath(service, account);
    if (!file) return badParameter;
    return readFile(*file, value);
}

KeyVault::Status KeyVault::writeTemporary(const fs::path& file, ByteView value, fs::path& temp) const {
    // The error is not examined here: the open and is_directory tests below decide whether a
    // usable folder exists.
    std::error_code ec;
    fs::create_directories(folder_, ec);
    // Only a folder of our own is made private: one the user linked elsewhere keeps the rights they gave it.
    const int folder = ::open(folder_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (folder >= 0) {
        ::fchmod(folder, 0700);
        ::close(folder);
    } else if (!fs::is_directory(folder_, ec)) {
        return ioError;
    }
    auto staged = AtomicFile::stage(file, value, 0600);
    if (!staged) return ioError;
    // From here the file must be published or unlinked; after success that duty passes to the
    // caller.
    temp = std::move(*staged);
    // Checked before it is linked: once the name is the item, another writer may own it.
    if (verify(temp, value) != success) {
        ::unlink(temp.c_str());
        return ioError;
    }
    return success;
}

// Folds every failure, a mismatch included, into ioError, and wipes the copy whatever the outcome.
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
    if (const Status status = writeTemporary(*file, value, temp); status != success) return status;
    // link() fails when the name exists, so the item appears complete and only once, whoever races us. The
    // name is never unlinked afterwards: by then it may be another writer's update.
    const int rc = ::link(temp.c_str(), file->c_str());
    // Saved before unlink, which may overwrite errno.
    const int error = errno;
    ::unlink(temp.c_str());
    if (rc != 0) {
        if (error != EEXIST) return ioError;
        struct stat info {};
        // lstat looks at the name itself, so a link there counts as notAnItem whatever it points
        // to.
        if (::lstat(file->c_str(), &info) == 0 && !S_ISREG(info.st_mode)) return notAnItem;
        return duplicateItem;
    }
    AtomicFile::syncFolder(folder_);
    return success;
}

KeyVault::Status KeyVault::update(std::string_view service, std::string_view account, ByteView value) const {
    const auto file = itemPath(service, account);
    if (!file) return badParameter;
    if (value.size() > largestItem) return badParameter;
    struct stat info {};
    // rename would create a missing item without complaint, so existence has to be asked first.
    if (::lstat(file->c_str(), &info) != 0) return errno == ENOENT ? itemNotFound : ioError;
    if (!S_ISREG(info.st_mode)) return notAnItem;
    fs::path temp;
    if (const Status status = writeTemporary(*file, value, temp); status != success) return status;
    // Replaces the old file in one step, so a reader opens either the old value or the new one; on
    // success the temporary name is gone too.
    if (::rename(temp.c_str(), file->c_str()) != 0) {
        ::unlink(temp.c_str());
        return ioError;
    }
    AtomicFile::syncFolder(folder_);
    return success;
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
    case notAnItem:
        return "Something other than a file is where the item should be in the key vault.";
    default:
        return std::nullopt;
    }
}

} // namespace quorvane::platform
