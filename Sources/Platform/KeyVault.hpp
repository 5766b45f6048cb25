#pragma once

#include "Platform/Bytes.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace quorvane::platform {

// Small secret items (device keys, notes), one file per item in a private folder. Items are named by a
// service and an account, like generic-password items, and operations answer with the same kind of 32-bit
// result codes, so the key store above can keep its rules. Files are 0600 in a 0700 folder; an item is
// created whole or not at all, and every value is read back from its private file before that file becomes
// the item.
class KeyVault {
public:
    using Status = std::int32_t;
    static constexpr Status success = 0;
    static constexpr Status itemNotFound = -25300;
    static constexpr Status duplicateItem = -25299;
    static constexpr Status ioError = -36;
    static constexpr Status badParameter = -50;
    // A folder, link or device sits where the item's file should be.
    static constexpr Status notAnItem = -25320;

    explicit KeyVault(std::filesystem::path folder);
    // The vault of this user: "KeyVault" in the Quorvane folder of the data folder.
    static KeyVault standard();

    const std::filesystem::path& folder() const { return folder_; }

    // itemNotFound when there is no such item; value is filled only on success.
    Status read(std::string_view service, std::string_view account, Bytes& value) const;
    // Creates the item; duplicateItem when it exists already. Never replaces an item.
    Status add(std::string_view service, std::string_view account, ByteView value) const;
    // Replaces the value of an existing item; itemNotFound when there is none.
    Status update(std::string_view service, std::string_view account, ByteView value) const;

    // A sentence for a result code this vault gives, or none for a code it does not know.
    static std::optional<std::string> message(Status status);

private:
    std::optional<std::filesystem::path> itemPath(std::string_view service, std::string_view account) const;
    Status writeTemporary(const std::filesystem::path& file, ByteView value,
                          std::filesystem::path& temp) const;
    Status verify(const std::filesystem::path& file, ByteView value) const;

    std::filesystem::path folder_;
};

} // namespace quorvane::platform
