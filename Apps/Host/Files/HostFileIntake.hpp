#pragma once

// The host's side of one "files" connection: files the device sends land in Downloads/Quorvane, folders it
// asks for are listed, files it fetches are sent; every request is judged by the device's permissions and
// the lock at the moment it acts.

#include "Host/Files/FileSearcher.hpp"
#include "Host/Server/HostServices.hpp"
#include "QuorvaneKit/Files/FileOutbox.hpp"
#include "QuorvaneKit/Files/FileReceiver.hpp"
#include "QuorvaneKit/Files/FileSender.hpp"

#include <filesystem>
#include <map>
#include <memory>
#include <string>

namespace quorvane::host {

class HostFileIntake final : public FileIntake, public std::enable_shared_from_this<HostFileIntake> {
public:
    static constexpr std::size_t mostSends = 4;
    static constexpr std::string_view lockedText =
        "This computer is locked. Unlock it, then its files can be read.";
    // Devices see only the home folder and the disks, hidden folders left out: another folder is not listed,
    // and says why.
    static constexpr std::string_view outsideNote = "Quorvane Host shows only the visible folders of this "
                                                    "computer's home folder and disks; this folder is "
                                                    "not one of them.";

    struct Setup {
        std::shared_ptr<platform::DispatchQueue> queue;
        // Name searches walk the folders here.
        std::shared_ptr<platform::DispatchQueue> searchQueue;
        // What goes out is sealed here, in the order it was handed over, while the intake reads the next
        // pieces of a fetched file; a short answer with nothing ahead of it is sealed at once (FileOutbox).
        // None: everything on `queue`.
        std::shared_ptr<platform::DispatchQueue> sendQueue;
        std::shared_ptr<DevicePermissionStore> permissions;
        // Where received files go, and the home folder that browsing starts from.
        std::filesystem::path folder;
        std::filesystem::path home;
        std::filesystem::path disks;
        FileReceiver::FreeSpace freeSpace;
        // This computer's name as devices know it, in what a sender is told (none: "the computer").
        std::function<std::string()> hostName;
        // Lists one folder (the file browser in the program).
        std::function<FileListing(std::uint32_t, const std::string&)> list;
        std::function<void(std::string_view)> log;
        // Test aids, which the program's assembly sets (FileAids): fetches are answered as locked while
        // it says so; folder listings are answered that many seconds late (the places at once).
        std::function<bool()> pretendsLocked;
        double holdListings = 0;
    };

    // The program's setup: Downloads/Quorvane, the real home folder, the file browser, statvfs.
    static Setup standard(std::shared_ptr<platform::DispatchQueue> queue,
                          std::shared_ptr<DevicePermissionStore> permissions,
                          std::shared_ptr<platform::DispatchQueue> searchQueue = nullptr);
    static FileIntakeMaker maker(Setup setup);

    static std::shared_ptr<HostFileIntake> make(Setup setup, std::shared_ptr<ControlChannel> channel,
                                                std::string device, std::string deviceID,
                                                std::function<void(std::string)> onSaved);

    const std::string& deviceID() const override { return deviceID_; }
    void handle(const ControlMessage& message) override;
    void handle(ControlMessage&& message) override;
    void close() override;
    void permissionsChanged() override;
    void lockedAtTheMac() override;
    void endUnpaired() override;

    static std::string sendSentence();
    static std::string getSentence();

private:
    HostFileIntake(Setup setup, std::shared_ptr<ControlChannel> channel, std::string device,
                   std::string deviceID, std::function<void(std::string)> onSaved);
    void start();
    void route(const ControlMessage& message);
    void offer(const FileOffer& offer, const ControlMessage& message);
    void listFolder(const FileListRequest& request);
    void list(const FileListRequest& request);
    void fetch(const FileGet& request);
    void search(const FileSearchRequest& request);
    void searched(const std::shared_ptr<FileSearcher>& from, FileListing listing);
    void endSearch(const std::string& note);
    std::optional<std::string> refusal(DeviceVerdict verdict) const;
    void refuseFetch(const FileGet& request, const std::string& reason);
    void stopSends(std::string_view status, const std::string& reason, const std::string& why);
    DeviceVerdict verdict(DeviceAct act) const;
    void emit(const ControlMessage& message);
    void emit(ControlMessage&& message);
    // After what was handed over before.
    void hangUp(std::string reason);
    void log(const std::string& line) const;

    Setup setup_;
    FileOutbox outbox_;
    std::weak_ptr<ControlChannel> channel_;
    const std::string device_;
    const std::string deviceID_;
    std::function<void(std::string)> onSaved_;
    std::unique_ptr<FileReceiver> receiver_;
    std::map<std::uint32_t, std::unique_ptr<FileSendOperation>> sends_;
    std::shared_ptr<FileSearcher> searching_;
};

} // namespace quorvane::host
