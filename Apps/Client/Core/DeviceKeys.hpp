#pragma once

#include "QuorvaneKit/Crypto/KeyStore.hpp"

#include <functional>
#include <memory>
#include <optional>
#include <string_view>

namespace quorvane::client {

class Notices;

// This device's key, read once from the key vault and kept; with "--ephemeral-key" a fresh one in memory
// only. A vault that cannot be read leaves the message each time it is asked, until it can be.
class DeviceKeys {
public:
    static constexpr const char* failureMessage =
        "Quorvane cannot read this device's key. Restart the app; if that does not help, pair again.";

    struct Setup {
        // None: the system's vault.
        std::shared_ptr<const platform::KeyVault> vault;
        bool scratch = false;
        bool ephemeral = false;
        std::shared_ptr<Notices> notices;
        std::function<void(std::string_view)> log;
    };

    explicit DeviceKeys(Setup setup) : setup_(std::move(setup)) {}

    std::optional<DeviceKey> deviceKey();

private:
    Setup setup_;
    std::optional<DeviceKey> cached_;
};

} // namespace quorvane::client
