/*
 * Drives RemoteApps through a Link of lambdas: what it sends lands in asks and opens, what it logs
 * in lines, and the tests hand the host's replies to appListReceived themselves. Time passes only
 * when a test advances the main queue, so waits and batches are checked without sleeping. Icons
 * are followed to both places they are kept, in memory and in a folder on disk, and a second
 * RemoteApps on the same folder stands for a later run. Most tests call showAppList first and then
 * supply the list, since icons are kept only for listed apps.
 */
#include "Client/Core/Notices.hpp"
#include "Client/Features/Apps/RemoteApps.hpp"
#include "Platform/Image/Image.hpp"

#include "Support/TempFolder.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

using namespace quorvane;
using namespace quorvane::client;

namespace {

// The app list over a made-up session on a hand-driven main queue.
struct RemoteAppsDesk : ::testing::Test {
    std::shared_ptr<platform::ManualQueue> main = platform::ManualQueue::make("main");
    std::shared_ptr<Notices> notices = Notices::make(main);
    quorvane::testing::TempFolder folder;
    Observers sessionChanged{main};
    int session = 1;
    // Only the addresses matter: each index gives a different session identity, and session 0
    // gives null, no session.
    int sessionMarks[3] = {};
    bool offered = true;
    std::vector<AppListRequest> asks;
    std::vector<AppOpen> opens;
    std::vector<std::string> lines;
    // Declared last and so destroyed first, while the members its callbacks write to still exist.
    std::shared_ptr<RemoteApps> apps;

    void SetUp() override {
        RemoteApps::Link link;
        link.offered = [this] { return offered; };
        link.hostName = [this]() -> std::optional<std::string> {
            if (!session) return std::nullopt;
            return session == 1 ? "Studio" : "Den";
        };
        link.ask = [this](const AppListRequest& r) { asks.push_back(r); };
        link.open = [this](const AppOpen& o) { opens.push_back(o); };
        link.hostLocked = [] { return false; };
        link.observe = [this](std::function<void()> f) { return sessionChanged.subscribe(std::move(f)); };
        link.session = [this]() -> const void* { return session ? &sessionMarks[session] : nullptr; };
        apps = RemoteApps::make(
            {main, link, notices, folder / "icons", [this](std::string_view l) { lines.emplace_back(l); }});
    }
    void advance(double seconds) {
        main->advance(std::chrono::duration_cast<platform::Duration>(std::chrono::duration<double>(seconds)));
    }
    // All fields follow from the number, and tests count on the icon key: app(30) has the key
    // "key30@1", so an icon sent under that key belongs to it.
    static InstalledApp app(int i, std::string name = {}) {
        if (name.empty()) name = fmt::format("App {}", i);
        return InstalledApp{fmt::format("{:024x}", i), name, "org.example.a" + std::to_string(i),
                            "/usr/share/applications/a" + std::to_string(i) + ".desktop",
                            fmt::format("key{}@1", i)};
    }
    // The start of a PNG whose header declares `side` pixels a side (with the header's check), then `fill`
    // up to `size` bytes.
    static Bytes png(std::uint8_t fill = 0, std::uint32_t side = 128, std::size_t size = 40) {
        Bytes b{0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n', 0, 0, 0, 13, 'I', 'H', 'D', 'R'};
        for (int i = 0; i < 2; ++i)
            for (int shift = 24; shift >= 0; shift -= 8)
                b.push_back(std::uint8_t(side >> shift));
        b.insert(b.end(), {8, 6, 0, 0, 0});
        // The check covers the chunk's type and its data, bytes 12 to 28, and not the length
        // before them. It is then stored in bytes 29 to 32, highest byte first.
        const auto check = platform::png::chunkCRC(ByteView(b).subspan(12));
        for (int shift = 24; shift >= 0; shift -= 8)
            b.push_back(std::uint8_t(check >> shift));
        // The header takes 33 bytes, so a smaller size would cut it off. At the default of 40,
        // seven bytes of fill follow, which tell one icon from another.
        b.resize(size, fill);
        return b;
    }
};

} // namespace

TEST_F(RemoteAppsDesk, IconsOfRowsInViewGoInBatchesOfTwentyFourOnceEach) {
    apps->showAppList();
    ASSERT_EQ(asks.size(), 1u);
    EXPECT_EQ(asks[0], (AppListRequest{true, {}}));
    std::vector<InstalledApp> list;
    for (int i = 0; i < 31; ++i)
        list.push_back(app(i));
    apps->appListReceived(AppListReply{list, std::vector<AppIcon>{{"key30@1", png()}}, {}});
    // Drops the request for the list itself, so that the counts below are of icon requests alone.
    asks.clear();

    for (const auto& a : list)
        apps->rowAppeared(a);
    EXPECT_TRUE(asks.empty()) << "asked a tenth of a second later, together";
    advance(0.1);
    // Of 31 rows one icon is already held, which leaves 30: a full batch of 24 and a second one of
    // 6, in the order the rows appeared.
    ASSERT_EQ(asks.size(), 2u);
    EXPECT_EQ(asks[0].icons.size(), 24u);
    EXPECT_EQ(asks[1].icons.size(), 6u) << "the held icon of App 30 is not asked for";
    EXPECT_EQ(asks[0].icons.front(), list[0].id);
    EXPECT_EQ(asks[1].icons.back(), list[29].id);
    for (const auto& a : list)
        apps->rowAppeared(a);
    advance(0.2);
    EXPECT_EQ(asks.size(), 2u) << "an id is asked once until the list is reset";
    // Asking for a single icon passes by both the delay and the once-only rule: App 3 was in the
    // first batch, yet its request goes out again without the clock moving.
    apps->fetchIcon(list[3]);
    EXPECT_EQ(asks.back(), (AppListRequest{false, {list[3].id}}));
}

TEST_F(RemoteAppsDesk, RepliesAreSortedCutAndTheirIconsKeptOnDisk) {
    apps->showAppList();
    auto longName = app(2, std::string(100'000, 'x'));
    // Used as it stands, this key would lead out of the icons folder. The file name checked below
    // has its slashes encoded, so it stays inside.
    longName.iconKey = "../../escape/x";
    apps->appListReceived(AppListReply{
        std::vector<InstalledApp>{app(10, "App 10"), app(9, "App 9"), longName},
        std::vector<AppIcon>{{"key9@1", png(7)}, {"bad@1", Bytes{1, 2, 3}}, {"../../escape/x", png(8)}},
        {}});
    ASSERT_TRUE(apps->apps());
    ASSERT_EQ(apps->apps()->size(), 3u);
    // Numbers in names are compared as numbers. By plain characters "App 10" would come before
    // "App 9".
    EXPECT_EQ((*apps->apps())[0].name, "App 9");
    EXPECT_EQ((*apps->apps())[1].name, "App 10");
    EXPECT_LT((*apps->apps())[2].name.size(), 1000u) << "a host's long name is cut";
    // Counts the icons that came, including the one refused below for being no PNG.
    EXPECT_EQ(apps->iconsArrived(), 3u);
    EXPECT_EQ(apps->icon("key9@1"), png(7));
    EXPECT_FALSE(apps->icon("bad@1")) << "what is no PNG is not kept";
    EXPECT_TRUE(std::filesystem::exists(folder / "icons" / "key9@1.png"));
    EXPECT_TRUE(std::filesystem::exists(folder / "icons" / "..%2F..%2Fescape%2Fx.png"));

    // A later run finds the icon in the folder.
    auto again = RemoteApps::make({main, {}, notices, folder / "icons", {}});
    // This instance has an empty link and got no reply, so the icon can only have come from the
    // file.
    EXPECT_EQ(again->icon("key9@1"), png(7));

    // The first field is an absent list, not an empty one, which is why the three apps stay.
    apps->appListReceived(AppListReply{{}, {}, "That app is not on the PC's list any more."});
    EXPECT_EQ(notices->notice(), "That app is not on the PC's list any more.");
    EXPECT_EQ(lines.back(), "apps: That app is not on the PC's list any more.");
    EXPECT_EQ(apps->apps()->size(), 3u) << "a note alone leaves the list";
}

// Sends 1000 icons that match no listed app, then 600 that do, to show that the first leave no
// trace and the second stay within the bounds.
TEST_F(RemoteAppsDesk, IconsForNoListedAppAreDroppedAndTheIconsHeldStayBounded) {
    apps->showAppList();
    std::vector<InstalledApp> list;
    for (int i = 0; i < 600; ++i)
        list.push_back(app(i));
    apps->appListReceived(AppListReply{list, {}, {}});

    // Icons under keys of no listed app, as a flood: none is kept, in memory or on disk, and the log says so
    // once.
    for (int round = 0; round < 10; ++round) {
        std::vector<AppIcon> unasked;
        for (int i = 0; i < 100; ++i)
            unasked.push_back({"new" + std::to_string(round * 100 + i) + "@1", png(std::uint8_t(i))});
        // Without a list in the reply the 600 apps stay listed, and the icons are judged against
        // them.
        apps->appListReceived(AppListReply{std::nullopt, unasked, {}});
    }
    EXPECT_TRUE(apps->iconKeysHeld().empty());
    EXPECT_EQ(std::count_if(
                  lines.begin(), lines.end(),
                  [](const std::string& l) { return l.find("for no app of the list") != std::string::npos; }),
              2)
        << "the first time and at the thousandth";

    // The listed apps' icons are kept, no more than mostIconsHeld in memory and mostIconFiles on disk; one
    // pushed out of memory is read back from the folder.
    std::vector<AppIcon> listed;
    for (int i = 0; i < 600; ++i)
        listed.push_back({"key" + std::to_string(i) + "@1", png(std::uint8_t(i))});
    apps->appListReceived(AppListReply{std::nullopt, listed, {}});
    std::size_t files = 0;
    for ([[maybe_unused]] const auto& file : std::filesystem::directory_iterator(folder / "icons"))
        ++files;
    EXPECT_LE(files, RemoteApps::mostIconFiles + 32) << "trimmed every 32 writes";
    // The fill is one byte, so 599 wraps to 87, here as in the icon that was sent.
    EXPECT_EQ(apps->icon("key599@1"), png(std::uint8_t(599)));
    // Made only for what its start does to the folder: the 32 files of slack allowed while running
    // are gone afterwards.
    auto again = RemoteApps::make({main, {}, notices, folder / "icons", {}});
    files = 0;
    for ([[maybe_unused]] const auto& file : std::filesystem::directory_iterator(folder / "icons"))
        ++files;
    EXPECT_LE(files, RemoteApps::mostIconFiles) << "a start trims the folder to its bound";
}

// An icon is judged by its header before anything decodes it, and what memory holds is bounded by bytes as
// well as by count: a flood of big icons of listed apps is read back from the folder, not held.
TEST_F(RemoteAppsDesk, AnIconIsJudgedByItsHeaderAndTheIconsHeldAreBoundedByTheirBytes) {
    apps->showAppList();
    std::vector<InstalledApp> list;
    for (int i = 0; i < 100; ++i)
        list.push_back(app(i));
    apps->appListReceived(AppListReply{list, {}, {}});
    const Bytes gif{'G', 'I', 'F', '8', '9', 'a', 0, 1, 0, 1};
    // A PNG's first bytes with junk where the header's check is.
    Bytes unchecked = png(8);
    // Byte 30 lies within the check at bytes 29 to 32, so the declared size is still a good one
    // and only the check fails.
    unchecked[30] ^= 0x5A;
    const struct {
        Bytes icon;
        bool kept;
    } cases[] = {
        {png(1), true},
        {png(2, RemoteApps::mostIconSide), true},
        {png(3, RemoteApps::mostIconSide + 1), false},
        {png(4, 0), false},
        {png(5, 100'000), false},
        {png(6, 128, RemoteApps::mostIconBytes), true},
        {png(7, 128, RemoteApps::mostIconBytes + 1), false},
        {unchecked, false},
        {gif, false},
    };
    // Case i is sent under the key of listed app i, so a refusal comes from the icon itself and
    // not from an unknown key. The limits are inclusive: exactly mostIconSide or mostIconBytes is
    // kept, one more is not.
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const auto key = fmt::format("key{}@1", i);
        apps->appListReceived(AppListReply{std::nullopt, std::vector<AppIcon>{{key, cases[i].icon}}, {}});
        EXPECT_EQ(apps->icon(key).has_value(), cases[i].kept) << i;
        EXPECT_EQ(std::filesystem::exists(folder / "icons" / (key + ".png")), cases[i].kept) << i;
    }

    // Thirty icons of 900 kB: more than memory holds, less than the folder does.
    std::vector<AppIcon> big;
    // Keys 10 to 39 were not used by the cases above. Together the icons come to 27,000,000 bytes.
    for (int i = 10; i < 40; ++i)
        big.push_back({fmt::format("key{}@1", i), png(std::uint8_t(i), 128, 900'000)});
    apps->appListReceived(AppListReply{std::nullopt, big, {}});
    EXPECT_LE(apps->iconBytesHeld(), RemoteApps::mostIconBytesHeld);
    EXPECT_EQ(apps->icon("key10@1"), png(10, 128, 900'000)) << "the first of them, read back from the folder";
    EXPECT_EQ(apps->icon("key39@1"), png(39, 128, 900'000));
    // Checked again because reading icons back from the folder must not push memory over its bound
    // either.
    EXPECT_LE(apps->iconBytesHeld(), RemoteApps::mostIconBytesHeld);
}

TEST_F(RemoteAppsDesk, TheSheetOpensOnlyWhenOfferedAndWaitsTenSecondsForAnAnswer) {
    offered = false;
    apps->showAppList();
    EXPECT_FALSE(apps->shown());
    EXPECT_TRUE(asks.empty());

    offered = true;
    apps->showAppList();
    EXPECT_TRUE(apps->shown());
    EXPECT_EQ(apps->host(), "Studio");
    // The two steps end at 9.9 and 10.1 seconds, one on each side of the limit.
    advance(9.9);
    EXPECT_FALSE(apps->noAnswer());
    advance(0.2);
    EXPECT_TRUE(apps->noAnswer());
    apps->askAgain();
    EXPECT_FALSE(apps->noAnswer());
    // One request from showAppList and one from askAgain; the call made while nothing was offered
    // sent none.
    EXPECT_EQ(asks.size(), 2u);
    apps->appListReceived(AppListReply{std::vector<InstalledApp>{app(1)}, {}, {}});
    advance(11);
    EXPECT_FALSE(apps->noAnswer()) << "a list that came in time ends the wait";

    // The same host again keeps the list and empties the search; another host starts afresh.
    apps->setQuery("ap");
    apps->open("Studio");
    EXPECT_TRUE(apps->apps());
    EXPECT_EQ(apps->query(), "");
    apps->open("Den");
    EXPECT_FALSE(apps->apps());

    // Opening for Den emptied the list, so it is filled again before an app is opened from it.
    apps->appListReceived(AppListReply{std::vector<InstalledApp>{app(1)}, {}, {}});
    apps->openApp(app(1));
    EXPECT_FALSE(apps->shown());
    ASSERT_EQ(opens.size(), 1u);
    EXPECT_EQ(opens[0].id, app(1).id);
    EXPECT_EQ(notices->notice(), "Opening App 1");
    EXPECT_EQ(lines.back(), "apps: open App 1 (" + app(1).id + ")");
}

// Moving to session 2 changes the address that link.session returns. The change is noticed once
// the notification has run on main, hence the drain before the checks.
TEST_F(RemoteAppsDesk, ANewSessionClosesTheSheetAndForgetsTheList) {
    apps->showAppList();
    apps->appListReceived(AppListReply{std::vector<InstalledApp>{app(1)}, {}, {}});
    ASSERT_TRUE(apps->shown());
    session = 2;
    sessionChanged.notify();
    main->drain();
    EXPECT_FALSE(apps->shown());
    EXPECT_FALSE(apps->apps());
}

// Characters that could act in a path are percent-encoded byte by byte, so the two UTF-8 bytes of
// "é" become %C3%A9. Dots stay, but the added ".png" keeps ".." from naming the parent folder.
TEST(RemoteAppsFiles, IconKeysNameFilesSafely) {
    const std::vector<std::pair<std::string, std::string>> cases{
        {"org.example.App@12", "org.example.App@12.png"},
        {"a b/c", "a%20b%2Fc.png"},
        {"..", "...png"},
        {"", ".png"},
        {"caf\xc3\xa9", "caf%C3%A9.png"},
    };
    for (const auto& [key, file] : cases)
        EXPECT_EQ(RemoteApps::iconFileName(key), file) << key;
}
