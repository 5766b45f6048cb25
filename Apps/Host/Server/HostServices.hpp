#pragma once

// What the host server asks of the rest of the host: the screen lock, the device permission store, the Mac
// status sampler, admission into a streaming session and the file intake. Each is an interface so the
// server runs in tests on stand-ins.

#include "Host/Capture/EncoderTier.hpp"
#include "Host/Server/HostPreferences.hpp"
#include "Host/Server/HostStatus.hpp"
#include "Host/Server/PairedDevices.hpp"
#include "QuorvaneKit/Net/Transport.hpp"
#include "QuorvaneKit/Pairing/PermissionBook.hpp"
#include "QuorvaneKit/Protocol/ControlMessage.hpp"
#include "QuorvaneKit/Protocol/MacStatus.hpp"
#include "QuorvaneKit/Protocol/SessionMessages.hpp"
#include "QuorvaneKit/Session/ControlChannel.hpp"

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace quorvane::host {

// The version this host reports.
inline constexpr const char* hostVersion = "0.1.0";

// This machine's screen lock.
class LockWatcher {
public:
    virtual ~LockWatcher() = default;
    // The last state learned.
    virtual bool locked() const = 0;
    // The last lock was made by someone at the machine, not asked for by a device.
    virtual bool atTheMac() const = 0;
    // The state read afresh.
    virtual bool read() { return locked(); }
    // Brings the record in line with the session manager; a session calls it once a second.
    virtual void recheck() {}
    // A device asked for the lock: noted as asked, then the screen is locked.
    virtual void lockForDevice() = 0;
    // Whether this machine can lock its screen at all (a session manager to ask).
    virtual bool canLock() const { return true; }
    // Told every change of the lock state (on a thread of the watcher's choosing).
    virtual void listen(std::function<void(bool locked)> onChange) = 0;
};

// The host's per-device switches, kept in a PermissionBook in the host's store, and the verdict on each act
// a device asks for. Thread-safe; its lock is taken after the paired-device list's, never before.
class DevicePermissionStore {
public:
    DevicePermissionStore(std::shared_ptr<platform::Defaults> store,
                          std::shared_ptr<HostPreferences> preferences, std::shared_ptr<LockWatcher> lock);

    // The test override when set, else the device's entry.
    DevicePermissions permissions(const std::string& keyID) const;
    // `locked` nothing asks the lock watcher.
    DeviceVerdict verdict(DeviceAct act, const std::string& keyID,
                          std::optional<bool> locked = std::nullopt) const;
    void set(const DevicePermissions& permissions, const std::string& keyID);
    void setOverride(std::optional<DevicePermissions> permissions);
    void paired(const std::string& keyID, bool alreadyPaired);
    void forget(const std::string& keyID);
    // Told the key ID of each device whose switches changed.
    void setOnChange(std::function<void(const std::string& keyID)> onChange);

    PairingPermissionHooks hooks();

private:
    void changed(const std::string& keyID);

    std::shared_ptr<platform::Defaults> store_;
    std::shared_ptr<HostPreferences> preferences_;
    std::shared_ptr<LockWatcher> lock_;
    mutable std::mutex mutex_;
    std::optional<DevicePermissions> override_;
    std::function<void(const std::string&)> onChange_;
};

// The health figures of this machine for a status reply, before they are cleaned, fitted and padded.
class MacStatusSource {
public:
    virtual ~MacStatusSource() = default;
    virtual MacStatus sample(bool locked, const std::optional<std::string>& inUseBy, bool byAsker,
                             bool presence) = 0;
};

// Uptime and memory from /proc, the host's version, and (with presence) who is connected.
class SystemMacStatus final : public MacStatusSource {
public:
    MacStatus sample(bool locked, const std::optional<std::string>& inUseBy, bool byAsker,
                     bool presence) override;
};

// Admission into a streaming session, and the session that runs.
class SessionStarter {
public:
    struct Running {
        std::string peerID;
        std::string peerName;
        std::string peerIP;
        bool secondDisplay = false;
    };
    virtual ~SessionStarter() = default;
    // The first hello of a "connect" connection; `admitted` tells the server the channel now belongs to a
    // session. Runs on the server's queue.
    virtual void identify(std::shared_ptr<ControlChannel> channel, const Hello& hello,
                          const PairedDevice& device, std::function<void()> admitted) = 0;
    virtual std::optional<Running> running() const = 0;
    // Later datagrams of a media connection, with their arrival times.
    using MediaSink = std::function<void(Bytes, std::uint64_t)>;
    // A media connection from the running session's address with its first datagram; `route` directs the
    // connection's later datagrams.
    virtual void offerMedia(std::shared_ptr<DatagramTransport> connection, Bytes first,
                            std::function<void(MediaSink)> route) = 0;
    // The running session's device had its permissions changed.
    virtual void permissionsChanged() {}
    // Ends the running session with this goodbye.
    virtual void end(const Bye& bye) = 0;
    // The user ended the running session at this computer.
    virtual void disconnectClient() = 0;
    // The black-out and speaker settings changed; the running session follows them.
    virtual void blackoutPreferenceChanged(bool) {}
    virtual void speakerPreferenceChanged() {}
    // The test loss for the running session and every later one.
    virtual void setDropPercent(double) {}
    // The encoder's mode the user chose for the running session and every later one; none: automatic.
    virtual void setEncoderPreference(std::optional<EncoderMode>) {}
    // The server's status record, changed on the server's queue.
    using StatusChange = std::function<void(const std::function<void(HostStatus&)>&)>;
    virtual void attachStatus(StatusChange) {}
};

// The host side of one "files" connection (its own queue).
class FileIntake {
public:
    virtual ~FileIntake() = default;
    virtual const std::string& deviceID() const = 0;
    virtual void handle(const ControlMessage& message) = 0;
    // A message the caller no longer needs: an intake on another queue takes it without a copy.
    virtual void handle(ControlMessage&& message) { handle(static_cast<const ControlMessage&>(message)); }
    virtual void close() = 0;
    virtual void permissionsChanged() = 0;
    virtual void lockedAtTheMac() = 0;
    virtual void endUnpaired() = 0;
};
// Makes the intake of a "files" connection: channel, device name, key ID, and the callback told each saved
// file's name.
using FileIntakeMaker =
    std::function<std::shared_ptr<FileIntake>(std::shared_ptr<ControlChannel>, const std::string&,
                                              const std::string&, std::function<void(std::string)>)>;

} // namespace quorvane::host
