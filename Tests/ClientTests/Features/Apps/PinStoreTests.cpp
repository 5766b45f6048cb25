/*
 * Exercises PinStore on a Defaults file in a temporary folder, first alone and then behind
 * RemoteApps. Changes go in through update(), so the tests compare the pins in memory with the
 * JSON held under PinStore::key. The second test plays the session with lambdas over local
 * variables: it changes a variable, notifies sessionChanged and drains main, in that order, before
 * it looks at the pins.
 */
#include "Client/Core/Notices.hpp"
#include "Client/Features/Apps/PinStore.hpp"
#include "Client/Features/Apps/RemoteApps.hpp"
#include "QuorvaneKit/Base/Json.hpp"

#include "Platform/Defaults.hpp"
#include "Support/TempFolder.hpp"

#include <gtest/gtest.h>

using namespace quorvane;
using namespace quorvane::client;

namespace {

struct PinDesk : ::testing::Test {
    std::shared_ptr<platform::ManualQueue> main = platform::ManualQueue::make("main");
    quorvane::testing::TempFolder folder;
    std::shared_ptr<platform::Defaults> store = std::make_shared<platform::Defaults>(folder / "client.json");

    // The number makes the id, bundle id and path differ between apps. With a single digit the id
    // is 24 characters long: app(1) ends in 1 after 23 zeros.
    static InstalledApp app(int i, std::string name) {
        return InstalledApp{std::string(23, '0') + std::to_string(i), std::move(name),
                            "org.example." + std::to_string(i), "/a" + std::to_string(i) + ".desktop", "k"};
    }
};

} // namespace

TEST_F(PinDesk, TheStoreWritesOnlyChangesAndKeepsAnUnreadableValueAside) {
    {
        PinStore pins(store, main);
        EXPECT_TRUE(pins.all().macs.empty());
        pins.update([](AppPins& p) { p.noteListsApps(true, "mac"); });
        EXPECT_EQ(store->object(PinStore::key), pins.all().toJson());
        // Taking the key out behind the store's back makes a needless write visible: the update
        // below gives the same pins as before, so the key must stay absent.
        store->remove(PinStore::key);
        pins.update([](AppPins& p) { p.noteListsApps(true, "mac"); });
        EXPECT_FALSE(store->contains(PinStore::key)) << "an equal result writes nothing";
        pins.update([](AppPins& p) { p.pin(app(1, "Editor"), "mac", {}); });
    }
    PinStore again(store, main);
    EXPECT_EQ(again.all().pins("mac").size(), 1u) << "read back at the next start";

    // The pins are the number 3 where a list belongs, so the value cannot be read: the store
    // starts empty and sets the value aside under the key with "Unreadable" appended.
    store->set(PinStore::key, nlohmann::json{{"macs", {{"mac", {{"pins", 3}}}}}});
    PinStore damaged(store, main);
    EXPECT_TRUE(damaged.all().macs.empty());
    EXPECT_TRUE(store->contains(std::string(PinStore::key) + "Unreadable")) << "kept for recovery by hand";
}

TEST_F(PinDesk, TheAppListPinsForTheSessionsHostAndShowsPinsFirst) {
    auto pins = std::make_shared<PinStore>(store, main);
    Observers sessionChanged{main};
    // The link's lambdas read these locals by reference at each call, so they are declared before
    // apps and outlive it.
    int session = 0;
    std::optional<bool> lists;
    std::optional<std::string> key = "0123456789abcdef";
    RemoteApps::Link link;
    link.offered = [] { return true; };
    link.hostName = [] { return std::optional<std::string>("Studio"); };
    link.ask = [](const AppListRequest&) {};
    link.open = [](const AppOpen&) {};
    link.hostLocked = [] { return false; };
    link.observe = [&](std::function<void()> f) { return sessionChanged.subscribe(std::move(f)); };
    link.session = [&]() -> const void* { return session ? &session : nullptr; };
    link.hostKeyID = [&] { return key; };
    link.listsApps = [&] { return lists; };
    auto apps = RemoteApps::make({main, link, Notices::make(main), {}, {}, pins});

    // At the connect, whether the host lists its apps is noted once its capabilities are known.
    session = 1;
    // The session is there but lists is still empty, which means not yet known. Nothing may be
    // noted then, not even a "no".
    sessionChanged.notify();
    main->drain();
    EXPECT_TRUE(pins->all().macs.empty());
    lists = true;
    sessionChanged.notify();
    main->drain();
    EXPECT_EQ(pins->all().macs.at(*key).listsApps, true);

    apps->showAppList();
    EXPECT_FALSE(apps->canPin()) << "nothing listed yet";
    const std::vector<InstalledApp> list{app(1, "Atlas"), app(2, "Browser"), app(3, "Clock")};
    apps->appListReceived(AppListReply{list, {}, {}});
    apps->setPinned(list[2], true);
    apps->setPinned(list[1], true);
    main->drain();
    std::vector<std::string> names;
    for (const auto& a : apps->matches())
        names.push_back(a.name);
    // Pins come in the order they were made, Clock before Browser, and the unpinned Atlas follows.
    EXPECT_EQ(names, (std::vector<std::string>{"Clock", "Browser", "Atlas"}));
    EXPECT_TRUE(apps->pinned(list[2]));
    EXPECT_EQ(store->object(PinStore::key)["macs"][*key]["pins"].size(), 2u);
    // A search keeps the list's own order.
    apps->setQuery("o");
    // Clock and Browser contain an "o", Atlas does not. Browser leads although Clock was pinned
    // first.
    EXPECT_EQ(apps->matches().front().name, "Browser");
    apps->setQuery("");
    apps->setPinned(list[2], false);
    EXPECT_EQ(apps->matches().front().name, "Browser");
    EXPECT_EQ(apps->pinnedIDs(), (std::set<std::string>{list[1].id}));

    // A host whose key is not known (no saved host) offers nothing to pin.
    key.reset();
    // No notification is needed here, as the key is asked for at the time of the call.
    EXPECT_FALSE(apps->canPin());
    apps->setPinned(list[0], true);
    EXPECT_EQ(pins->all().macs.size(), 1u);
}
