/*
 * Runs a vault in a temporary folder through add, read and update, checking the returned status,
 * the stored bytes and what lies on disk. Here add only creates and update only replaces; the save
 * helper joins the two into "write whatever is there", which the two-process test then races. The
 * last two tests prepare the folder before the vault first uses it, to see how it treats what it
 * did not make.
 */
#include "Platform/KeyVault.hpp"
#include "Support/Processes.hpp"
#include "Support/TempFolder.hpp"

#include <filesystem>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

namespace quorvane::platform {
namespace {

using quorvane::testing::TempFolder;

// stat follows links, so a linked folder reports its target's mode. If stat fails, the zeroed
// struct gives 0, which matches none of the modes expected here.
unsigned modeOf(const std::filesystem::path& path) {
    struct stat info {};
    ::stat(path.c_str(), &info);
    return info.st_mode & 0777;
}

TEST(KeyVaultTests, AddIsExclusiveAndPrivate) {
    TempFolder temp;
    KeyVault vault(temp / "vault");
    Bytes value;
    EXPECT_EQ(vault.read("app.test", "host", value), KeyVault::itemNotFound);
    EXPECT_EQ(vault.add("app.test", "host", toBytes("first")), KeyVault::success);
    EXPECT_EQ(vault.add("app.test", "host", toBytes("second")), KeyVault::duplicateItem);
    ASSERT_EQ(vault.read("app.test", "host", value), KeyVault::success);
    // The refused second add must leave the first value untouched.
    EXPECT_EQ(value, toBytes("first"));

    EXPECT_EQ(modeOf(vault.folder()), 0700u);
    std::size_t items = 0;
    for (const auto& entry : std::filesystem::directory_iterator(vault.folder())) {
        EXPECT_EQ(modeOf(entry.path()), 0600u) << entry.path();
        ++items;
    }
    EXPECT_EQ(items, 1u) << "no temporary file is left behind";
}

TEST(KeyVaultTests, UpdateReplacesOnlyExistingItems) {
    TempFolder temp;
    KeyVault vault(temp / "vault");
    // A failed update must not create the item either: if it did, the add on the next line would
    // report a duplicate.
    EXPECT_EQ(vault.update("app.test", "note", toBytes("x")), KeyVault::itemNotFound);
    ASSERT_EQ(vault.add("app.test", "note", toBytes("one")), KeyVault::success);
    EXPECT_EQ(vault.update("app.test", "note", toBytes("two")), KeyVault::success);
    Bytes value;
    ASSERT_EQ(vault.read("app.test", "note", value), KeyVault::success);
    EXPECT_EQ(value, toBytes("two"));
}

TEST(KeyVaultTests, AccountsAreConfinedToTheFolder) {
    TempFolder temp;
    KeyVault vault(temp / "vault");
    // Each account is also its own value, so a mix-up between two would show on reading. The empty
    // account is a valid one, and its empty value must read back as empty.
    for (const char* account : {"../escape", "/etc/passwd", "a/b", "", "host-scratch"}) {
        EXPECT_EQ(vault.add("app.test", account, toBytes(account)), KeyVault::success) << account;
        Bytes value;
        ASSERT_EQ(vault.read("app.test", account, value), KeyVault::success) << account;
        EXPECT_EQ(value, toBytes(account));
    }
    // An account used as a plain path, such as "../escape", would leave an entry here beside the
    // vault.
    for (const auto& entry : std::filesystem::directory_iterator(temp.path()))
        EXPECT_EQ(entry.path().filename(), "vault");
    Bytes value;
    // Unlike the account, the first argument is refused when it holds a path.
    EXPECT_EQ(vault.read("../app", "host", value), KeyVault::badParameter);
    // File names carry the account in hex, two digits a byte, so 200 characters become 400, beyond
    // the 255-byte name limit usual on Linux file systems.
    EXPECT_EQ(vault.add("app.test", std::string(200, 'x'), toBytes("v")), KeyVault::badParameter);
    EXPECT_FALSE(KeyVault::message(-1).has_value());
    EXPECT_TRUE(KeyVault::message(KeyVault::duplicateItem).has_value());
}

// As a note is saved: replace it, or make it, or (having lost the race to make it) replace it.
KeyVault::Status save(const KeyVault& vault, const std::string& name, ByteView value) {
    auto status = vault.update("app.test", name, value);
    // Any other failure is returned as it is; only a missing item leads on to add.
    if (status == KeyVault::itemNotFound) {
        status = vault.add("app.test", name, value);
        if (status == KeyVault::duplicateItem) status = vault.update("app.test", name, value);
    }
    return status;
}

TEST(KeyVaultTests, ConcurrentWritersNeverRemoveAnItemTheOtherWrote) {
    TempFolder temp;
    const KeyVault vault(temp / "vault");
    constexpr int items = 200;
    const int failed = quorvane::testing::failuresInProcesses(2, [&](int writer) {
        // Both processes walk the same names in the same order, so they keep meeting at one item.
        // When both find it missing, one add wins, the other gets duplicateItem, and its second
        // update must then succeed.
        for (int i = 0; i < items; ++i) {
            if (save(vault, fmt::format("item-{}", i), toBytes(fmt::format("writer {}", writer))) !=
                KeyVault::success)
                return false;
        }
        return true;
    });
    EXPECT_EQ(failed, 0);
    int lost = 0;
    for (int i = 0; i < items; ++i) {
        // Either writer's value may be the last, so only the item's presence is checked.
        Bytes value;
        lost += vault.read("app.test", fmt::format("item-{}", i), value) != KeyVault::success;
    }
    EXPECT_EQ(lost, 0) << "every save that said yes is on disk";
}

TEST(KeyVaultTests, AFolderWhereAnItemShouldBeIsReportedAsSuch) {
    TempFolder temp;
    KeyVault vault(temp / "vault");
    // The name is the first argument, an underscore and the account's bytes in hex: h is 68, o is
    // 6f, s is 73, t is 74.
    std::filesystem::create_directories(vault.folder() / "app.test_686f7374"); // "host"
    Bytes value;
    EXPECT_EQ(vault.read("app.test", "host", value), KeyVault::notAnItem);
    EXPECT_EQ(vault.add("app.test", "host", toBytes("v")), KeyVault::notAnItem);
    EXPECT_EQ(vault.update("app.test", "host", toBytes("v")), KeyVault::notAnItem);
    EXPECT_TRUE(KeyVault::message(KeyVault::notAnItem).has_value());
}

TEST(KeyVaultTests, AFolderLinkedElsewhereKeepsItsRights) {
    TempFolder temp;
    // The mode is set separately because the umask may cut the one a new folder gets.
    std::filesystem::create_directory(temp / "elsewhere");
    ::chmod((temp / "elsewhere").c_str(), 0755);
    std::filesystem::create_directory_symlink(temp / "elsewhere", temp / "vault");
    KeyVault vault(temp / "vault");
    ASSERT_EQ(vault.add("app.test", "host", toBytes("v")), KeyVault::success);
    // A folder reached through a link is not narrowed to 0700 as the vault's own is, yet the item
    // inside is still 0600.
    EXPECT_EQ(modeOf(temp / "elsewhere"), 0755u);
    EXPECT_EQ(modeOf(temp / "elsewhere" / "app.test_686f7374"), 0600u);
}

} // namespace
} // namespace quorvane::platform
