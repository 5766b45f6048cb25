#pragma once

// The receiving half of file transfer on one files connection: any number of ids (at most 4 at once), each
// written into a hidden partial file in the target folder and given its final name only when it arrived
// whole. Runs on its owner's serial queue; no queue or timer of its own.

#include "QuorvaneKit/Protocol/ControlMessage.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>

namespace quorvane {

class FileReceiver {
public:
    static constexpr std::size_t most = 4;
    static constexpr std::string_view notAskedFor = "this device did not ask for that file";
    // What the sender is told, naming the computer the files go to (`setPlace`): "the computer" alone could
    // be either. A file is taken only while the space to leave stays free beside it, which the refusal of an
    // offer says.
    static std::string noSpaceOn(const std::string& place, bool atOffer);
    static std::string couldNotSaveOn(const std::string& place);
    // While a file arrives, free space is read again after this many more bytes.
    static constexpr std::uint64_t spaceCheckBytes = 16 * 1024 * 1024;

    using FreeSpace = std::function<std::optional<std::int64_t>()>;

    FileReceiver(std::filesystem::path folder, FreeSpace freeSpace);
    ~FileReceiver();
    FileReceiver(const FileReceiver&) = delete;
    FileReceiver& operator=(const FileReceiver&) = delete;

    // The bytes free to this user on the volume that holds `path` (statvfs; for a path that does not exist
    // yet, its nearest existing folder), or nothing.
    static std::optional<std::int64_t> freeSpaceAt(const std::filesystem::path& path);

    std::function<void(const ControlMessage&)> send;
    std::function<void(const std::filesystem::path&, std::uint64_t)> onSaved;
    std::function<void(std::uint32_t, std::uint64_t)> onProgress;
    std::function<void(std::uint32_t, const std::string&)> onFailed;
    std::function<void(const std::string&)> onNote;
    std::function<void(std::uint32_t, const std::filesystem::path&)> savedByID;
    std::function<bool(std::uint32_t)> askedFor;

    void handle(const ControlMessage& message);
    void cancel(std::uint32_t id);
    void close();
    void discardAll();
    void stopAll(const std::string& reason);
    bool receiving() const { return !files_.empty(); }

    const std::filesystem::path& folder() const { return folder_; }
    // The computer's name in what the sender is told ("this computer" where the files come here).
    void setPlace(std::string place) { place_ = std::move(place); }

private:
    struct Incoming {
        int fd = -1;
        int folderFd = -1;
        std::string partial;
        std::string name;
        std::uint64_t size = 0;
        std::uint64_t received = 0;
        std::uint64_t nextSpaceCheck = 0;
        std::optional<double> modified;
    };

    void offer(const FileOffer& offer);
    void data(const FileData& piece);
    void end(std::uint32_t id);
    bool discard(std::uint32_t id);
    void fail(std::uint32_t id, const std::string& reason);
    void refuse(std::uint32_t id, const std::string& reason);
    void note(const std::string& text) {
        if (onNote) onNote(text);
    }
    void emit(const ControlMessage& message) {
        if (send) send(message);
    }
    bool spaceFor(std::uint64_t bytes, std::int64_t margin) const;

    const std::filesystem::path folder_;
    std::string place_ = "the computer";
    const FreeSpace freeSpace_;
    std::map<std::uint32_t, Incoming> files_;
};

} // namespace quorvane
