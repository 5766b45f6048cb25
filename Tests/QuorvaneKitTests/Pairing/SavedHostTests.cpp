/*
 * Checks the record a client keeps of each paired host and the list that stores these records. A
 * host cleans its kind and merges addresses as it learns them, and reports whether anything
 * changed. The list loads from defaults, sets aside what it cannot read, and writes it back on
 * save. Both keep foreign data: a host its unknown JSON fields, a list its broken records.
 */
#include "QuorvaneKit/Pairing/SavedHost.hpp"

#include "QuorvaneKit/Crypto/KeyStore.hpp"
#include "Support/TempFolder.hpp"

#include <gtest/gtest.h>

using namespace quorvane;
using Addresses = std::vector<std::string>;

namespace {
// Thirty-two bytes of 7, which appear in the JSON test as the repeating BwcH base64 text.
const Bytes key(32, 7);
SavedHost studio(Addresses addresses = {}) {
    return SavedHost("Studio", key, std::move(addresses));
}
} // namespace

// A kind is lower-cased and then accepted or dropped whole, never trimmed to fit. A space, a
// digit, an empty string and a 17-letter word each leave it unset.
TEST(SavedHost, KindIsCleanedWhenMadeAndLearned) {
    EXPECT_EQ(SavedHost("S", key, {}, 47800, std::nullopt, "PC").kind, "pc");
    for (const char* bad : {"p c", "pc2", "abcdefghijklmnopq", ""})
        EXPECT_EQ(SavedHost("S", key, {}, 47800, std::nullopt, bad).kind, std::nullopt) << bad;
    auto host = studio();
    EXPECT_EQ(host.id(), KeyID::of(key));
    EXPECT_FALSE(host.isPC());
    EXPECT_TRUE(host.learnKind("PC"));
    EXPECT_TRUE(host.isPC());
    // The result reports a change, not acceptance: pc is valid but already known. The refused and
    // absent kinds after it also report false.
    EXPECT_FALSE(host.learnKind("pc"));
    EXPECT_FALSE(host.learnKind("p c"));
    EXPECT_FALSE(host.learnKind(std::nullopt));
}

// Told addresses go to the front in the order given and the stored ones follow, without
// duplicates.
TEST(SavedHost, LearnAddresses) {
    struct Case {
        const char* name;
        Addresses stored;
        std::optional<Addresses> told;
        bool changed;
        Addresses after;
    };
    const Case cases[] = {
        {"tailscale first",
         {"192.168.1.20"},
         Addresses{"100.101.102.103", "studio.tail1.ts.net"},
         true,
         {"100.101.102.103", "studio.tail1.ts.net", "192.168.1.20"}},
        {"again",
         {"100.101.102.103", "studio.tail1.ts.net", "192.168.1.20"},
         Addresses{"100.101.102.103", "studio.tail1.ts.net"},
         false,
         {"100.101.102.103", "studio.tail1.ts.net", "192.168.1.20"}},
        {"case differs",
         {"Studio.local", "10.0.0.2"},
         Addresses{"studio.LOCAL"},
         true,
         {"studio.LOCAL", "10.0.0.2"}},
        {"empty", {"10.0.0.2"}, Addresses{}, false, {"10.0.0.2"}},
        {"absent", {"10.0.0.2"}, std::nullopt, false, {"10.0.0.2"}},
        {"only loopback", {"10.0.0.2"}, Addresses{"127.0.0.1", "169.254.3.3"}, false, {"10.0.0.2"}},
        {"ninth dropped",
         {"10.0.0.1", "10.0.0.2", "10.0.0.3", "10.0.0.4", "10.0.0.5", "10.0.0.6", "10.0.0.7"},
         Addresses{"10.1.0.1", "10.1.0.2"},
         true,
         {"10.1.0.1", "10.1.0.2", "10.0.0.1", "10.0.0.2", "10.0.0.3", "10.0.0.4", "10.0.0.5", "10.0.0.6"}},
    };
    for (const auto& c : cases) {
        auto host = studio(c.stored);
        EXPECT_EQ(host.learnAddresses(c.told), c.changed) << c.name;
        EXPECT_EQ(host.addresses, c.after) << c.name;
    }
}

TEST(SavedHost, JsonLeavesUnsetKeysOutAndCleansStoredKind) {
    auto host = studio({"10.0.0.2"});
    const auto text = json::writeText(host.toJson());
    // Keys come out in alphabetical order, and kind and askFirst are missing because they are
    // unset, so the text can be compared as a whole.
    EXPECT_EQ(
        text,
        R"({"addresses":["10.0.0.2"],"key":"BwcHBwcHBwcHBwcHBwcHBwcHBwcHBwcHBwcHBwcHBwc=","name":"Studio","port":47800})");
    EXPECT_EQ(json::decode<SavedHost>(json::parse(text)), host);
    auto withKind = json::parse(text);
    withKind["kind"] = "PC";
    withKind["askFirst"] = true;
    auto read = json::decode<SavedHost>(withKind);
    EXPECT_EQ(read.kind, "pc");
    EXPECT_EQ(read.askFirst, true);
    // Stored text goes through the same cleaning as a kind given in code. A bad kind is dropped
    // without costing the rest of the record.
    withKind["kind"] = "<script>";
    EXPECT_EQ(json::decode<SavedHost>(withKind).kind, std::nullopt);
    // These four keys are required; without any one of them decoding throws, unlike kind and
    // askFirst, which may be absent.
    for (const char* missing : {"name", "key", "addresses", "port"}) {
        auto broken = json::parse(text);
        broken.erase(missing);
        EXPECT_THROW(json::decode<SavedHost>(broken), json::JsonError) << missing;
    }
}

TEST(SavedHostList, OneBadRecordCostsOnlyItself) {
    quorvane::testing::TempFolder folder;
    platform::Defaults defaults(folder / "client.json");
    auto good = studio({"10.0.0.2"});
    json::Value stored = json::Value::array();
    stored.push_back(good.toJson());
    // This record has neither key nor addresses, and its port is above 65535, the highest there
    // is.
    stored.push_back(json::parse(R"({"name":"Broken","port":99999})"));
    defaults.setData(SavedHostList::defaultsKey, json::write(stored));

    auto list = SavedHostList::load(defaults);
    ASSERT_EQ(list.hosts.size(), 1u);
    EXPECT_EQ(list.hosts[0], good);
    EXPECT_EQ(list.unreadableRecords(), 1u);
    list.hosts.push_back(SavedHost("Desk", Bytes(32, 9), {}));
    ASSERT_TRUE(list.save(defaults));
    auto saved = json::parse(*defaults.data(SavedHostList::defaultsKey));
    ASSERT_EQ(saved.size(), 3u);
    // Good hosts are written first and unreadable records after them, so the broken one moves from
    // index 1 to 2 once Desk is added.
    EXPECT_EQ(saved[2], json::parse(R"({"name":"Broken","port":99999})"));
    // The broken record is still stored but stays out of hosts, so three records load as two
    // hosts.
    EXPECT_EQ(SavedHostList::load(defaults).hosts.size(), 2u);
}

TEST(SavedHostList, UnreadableListIsKeptAsideBeforeSaving) {
    quorvane::testing::TempFolder folder;
    platform::Defaults defaults(folder / "client.json");
    // This text is not valid base64, so here the whole list is unreadable, not just one record of
    // it.
    defaults.set(SavedHostList::defaultsKey, "not base64 of a list!");
    auto list = SavedHostList::load(defaults);
    EXPECT_FALSE(list.readable());
    list.hosts.push_back(studio());
    ASSERT_TRUE(list.save(defaults));
    EXPECT_EQ(defaults.value("pairedHostsUnreadable"), json::parse(R"(["not base64 of a list!"])"));
    EXPECT_EQ(SavedHostList::load(defaults).hosts, std::vector<SavedHost>{studio()});

    // Defaults without a stored list count as readable and empty, so a first start is not mistaken
    // for damage.
    platform::Defaults empty(folder / "empty.json");
    EXPECT_TRUE(SavedHostList::load(empty).readable());
    EXPECT_TRUE(SavedHostList::load(empty).hosts.empty());
}

TEST(SavedHost, FieldsANewerVersionStoredSurviveASave) {
    auto stored = studio({"10.0.0.2"}).toJson();
    stored["wake"] = json::parse(R"({"mac":"00:11:22:33:44:55"})");
    stored["nickname"] = "desk";
    auto host = SavedHost::fromJson(stored);
    // A real change comes between reading and writing, which shows that the unknown fields survive
    // an edit and not just a plain copy.
    EXPECT_TRUE(host.learnAddresses(Addresses{"10.0.0.9"}));
    const auto again = host.toJson();
    EXPECT_EQ(again["wake"], stored["wake"]);
    EXPECT_EQ(again["nickname"], "desk");
    EXPECT_EQ(again["addresses"], json::parse(R"(["10.0.0.9","10.0.0.2"])"));
    EXPECT_EQ(SavedHost::fromJson(again), host);
}
