#pragma once

#include "Host/Server/HostServices.hpp"
#include "Host/Server/PairedDevices.hpp"
#include "Platform/Dispatch.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace quorvane::host {

// Asks the owner of this computer to confirm who they are (the account password through PAM).
class OwnerCheck {
public:
    struct Answer {
        bool confirmed = false;
        // The user or the system called the prompt off: no note.
        bool cancelled = false;
        std::optional<std::string> error;
        // The password given was not the account's.
        bool wrong = false;
    };
    virtual ~OwnerCheck() = default;
    // Why this computer cannot ask; nothing when it can.
    virtual std::optional<std::string> cannotAsk() = 0;
    // `done` may run on any thread.
    virtual void ask(const std::string& reason, std::function<void(Answer)> done) = 0;
};

// The state behind each paired device's permission menu: a change needs someone at this computer, proved by
// quiet input from connected devices before and during the password prompt, and by the password.
class PermissionMenuState : public std::enable_shared_from_this<PermissionMenuState> {
public:
    struct Environment {
        std::shared_ptr<platform::DispatchQueue> main;
        std::shared_ptr<DevicePermissionStore> store;
        std::shared_ptr<OwnerCheck> owner;
        // Monotonic microseconds of a connected device's last input here, and now.
        std::function<std::optional<std::uint64_t>()> lastInput;
        std::function<std::uint64_t()> now;
        std::function<void(const std::string&)> log;
        // Spoken notes; the views plug in here.
        std::function<void(const std::string&)> announce;
        // After the note or the switches changed (the views redraw).
        std::function<void()> changed;
    };
    static std::shared_ptr<PermissionMenuState> make(Environment environment);

    void request(const DevicePermissions& wanted, const PairedDevice& device);
    // "Watch only", "Not allowed: ..." or nothing for everything.
    static std::optional<std::string> summary(const DevicePermissions& permissions);
    static std::string itemText(DevicePermissions::Kind kind);

    int version() const { return version_; }
    const std::string& note() const { return note_; }
    const std::string& noteDetail() const { return noteDetail_; }

private:
    explicit PermissionMenuState(Environment environment) : env_(std::move(environment)) {}
    void setNote(const std::string& note);
    void answered(const OwnerCheck::Answer& answer, bool inputDuringPrompt, const DevicePermissions& wanted,
                  const DevicePermissions& seen, const PairedDevice& device);

    Environment env_;
    int version_ = 0;
    std::string note_;
    std::string noteDetail_;
};

} // namespace quorvane::host
