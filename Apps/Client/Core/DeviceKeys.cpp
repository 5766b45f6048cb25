/*
 * Hands out one device key and caches it after the first success: a default-made one in ephemeral
 * mode, otherwise one from the key store.
 */
#include "Client/Core/DeviceKeys.hpp"

#include "Client/Core/Notices.hpp"

#include <fmt/format.h>

namespace quorvane::client {

std::optional<DeviceKey> DeviceKeys::deviceKey() {
    if (cached_) return cached_;
    if (setup_.ephemeral) {
        cached_ = DeviceKey();
        return cached_;
    }
    try {
        auto account = KeyStore::account(KeyStore::clientAccount, setup_.scratch);
        cached_ = setup_.vault ? KeyStore::deviceKey(account, *setup_.vault) : KeyStore::deviceKey(account);
        return cached_;
    } catch (const std::exception& error) {
        // cached_ is still empty here, so the next call tries the key store again.
        setup_.notices->setMessage(failureMessage);
        setup_.log(fmt::format("key store: {}", error.what()));
        return std::nullopt;
    }
}

} // namespace quorvane::client
