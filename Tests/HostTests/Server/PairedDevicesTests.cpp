/*
 * Checks how the list of paired devices is kept in the settings store, and what the two permission
 * hooks are told. Each test builds keys from a seed byte, changes the list through PairedDevices,
 * then reads back either the loaded devices or the raw JSON. The last two tests plant damaged data
 * in the store first, to show that it outlives later saves.
 */
#include "Host/Server/PairedDevices.hpp"

#include "QuorvaneKit/Crypto/KeyStore.hpp"
#include "Support/TempFolder.hpp"

#include <gtest/gtest.h>

namespace quorvane::host {
namespace {

class PairedDevicesTest : public ::testing::Test {
protected:
    quorvane::testing::TempFolder folder;
    std::shared_ptr<platform::Defaults> store = std::make_shared<platform::Defaults>(folder / "host.json");
    // The hooks append here in call order, so told.back() is the latest notice.
    std::vector<std::string> told;
    PairedDevices devices{
        store, "host",
        PairingPermissionHooks{
            [this](const std::string& id, bool again) { told.push_back((again ? "again " : "new ") + id); },
            [this](const std::string& id) { told.push_back("forget " + id); }}};

    // The seed fills all 32 key bytes, so equal seeds mean the same device, whatever its name.
    static PairedDevice device(const std::string& name, std::uint8_t seed) {
        PairedDevice d;
        d.key = Bytes(32, seed);
        d.name = name;
        d.added = WallTime(std::chrono::seconds(1'700'000'000));
        return d;
    }
};

TEST_F(PairedDevicesTest, StoresTheJsonFormAndReadsItBack) {
    auto phone = device("Phone", 1);
    phone.lastSeen = WallTime(std::chrono::milliseconds(1'700'000'500'250));
    phone.kind = "iphone";
    devices.add(phone);
    const auto stored = json::parse(*store->data(PairedDevices::defaultsKey));
    ASSERT_TRUE(stored.is_array());
    // Times are stored as seconds since the start of 2001, not 1970: 1,700,000,000 - 978,307,200 =
    // 721,692,800.
    EXPECT_EQ(stored[0]["added"].get<double>(), 1'700'000'000.0 - 978'307'200.0);
    EXPECT_EQ(stored[0]["key"], "AQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQE=");
    EXPECT_FALSE(stored[0].contains("localName"));
    EXPECT_EQ(devices.load(), std::vector<PairedDevice>{phone});
    EXPECT_EQ(told, std::vector<std::string>{"new " + phone.id()});
}

TEST_F(PairedDevicesTest, PairingAgainMovesToTheFrontKeepingLocalNameAndKind) {
    auto phone = device("Phone", 1);
    phone.kind = "iphone";
    devices.add(phone);
    devices.add(device("Tablet", 2));
    devices.rename(phone.id(), "My phone");
    devices.seen(phone.key);
    // Seed 1 again gives the same key and id, so this counts as pairing again despite the new
    // name.
    auto again = device("Phone 2", 1);
    again.added = WallTime(std::chrono::seconds(1'800'000'000));
    devices.add(again);
    const auto list = devices.load();
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].name, "Phone 2");
    EXPECT_EQ(list[0].localName, "My phone");
    EXPECT_EQ(list[0].kind, "iphone");
    EXPECT_EQ(list[0].added, again.added);
    // seen() ran before the second add, so an empty lastSeen shows that it is not carried over as
    // localName and kind are.
    EXPECT_FALSE(list[0].lastSeen);
    EXPECT_EQ(told.back(), "again " + phone.id());
}

TEST_F(PairedDevicesTest, RenameRefreshAndRemove) {
    const auto phone = device("Phone", 1);
    devices.add(phone);
    devices.rename(phone.id(), "Phone");
    EXPECT_FALSE(devices.find(phone.key)->localName) << "its own name clears the local one";
    // A name of control characters alone leaves no local name.
    devices.rename(phone.id(), "\x01\x02");
    EXPECT_FALSE(devices.find(phone.key)->localName);

    // An unknown key gives no result at all, while a known key with nothing new gives a result
    // whose changed is false.
    EXPECT_FALSE(devices.refresh(Bytes(32, 9), "X", std::nullopt));
    EXPECT_FALSE(devices.refresh(phone.key, "Phone", std::nullopt)->changed);
    const auto refreshed = devices.refresh(phone.key, "New", std::string("ipad"));
    EXPECT_TRUE(refreshed->changed);
    EXPECT_EQ(devices.find(phone.key)->kind, "ipad");

    // An id that is not in the list removes nothing, yet the forget hook still runs.
    devices.remove("0000000000000000");
    EXPECT_EQ(devices.load().size(), 1u);
    EXPECT_EQ(told.back(), "forget 0000000000000000");
    devices.remove(phone.id());
    EXPECT_TRUE(devices.load().empty());
}

TEST_F(PairedDevicesTest, ARecordThatCannotBeReadIsKeptAndWrittenBack) {
    const auto good = device("Phone", 1);
    json::Value array = json::Value::array();
    array.push_back(good.toJson());
    array.push_back(json::Value{{"key", "AAAA"}, {"name", 7}});
    store->setData(PairedDevices::defaultsKey, json::write(array));
    EXPECT_EQ(devices.load(), std::vector<PairedDevice>{good});
    EXPECT_EQ(devices.unreadableRecords(), 1u);
    devices.add(device("Tablet", 2));
    const auto stored = json::parse(*store->data(PairedDevices::defaultsKey));
    ASSERT_EQ(stored.size(), 3u);
    // Unreadable records go after the readable ones: Tablet, Phone, then this one, unaltered.
    EXPECT_EQ(stored[2], (json::Value{{"key", "AAAA"}, {"name", 7}}));
}

TEST_F(PairedDevicesTest, AListThatCannotBeReadIsKeptAsideBeforeTheFirstSave) {
    store->set(PairedDevices::defaultsKey, "garbage");
    EXPECT_TRUE(devices.load().empty());
    EXPECT_FALSE(devices.readable());
    // Neither call matches a device, so neither may save over the unreadable value.
    devices.seen(Bytes(32, 1));
    devices.rename("0000000000000000", "x");
    EXPECT_EQ(store->value(PairedDevices::defaultsKey), nlohmann::json("garbage")) << "nothing written";
    devices.add(device("Phone", 1));
    EXPECT_EQ(devices.load().size(), 1u);
    // The braces make a one-element array, so the old value is kept as an entry in a list.
    EXPECT_EQ(store->value("pairedDevicesUnreadable"), (nlohmann::json{"garbage"}));
}

} // namespace
} // namespace quorvane::host
