/*
 * Exercises LastScreens with two hand-drained queues, so a test can stop a picture halfway:
 * drained on the work queue but not yet taken over on the main one. Most tests keep a picture for
 * a host id, drain, then compare shots() with the files in a temporary folder. A second store made
 * over the same folder and settings plays the part of the next launch. Forgetting a host or
 * turning the store off is tried both on settled pictures and on those still between the queues.
 */
#include "Client/Home/LastScreens.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>

using namespace quorvane;
using namespace quorvane::client::home;

namespace {

platform::PixelBufferRef picture(int w, int h) {
    return platform::PixelBuffer::solid(w, h, 0x3366AA);
}

struct ScreensFixture : ::testing::Test {
    std::filesystem::path folder;
    std::shared_ptr<platform::ManualQueue> main = platform::ManualQueue::make("main");
    std::shared_ptr<platform::ManualQueue> work =
        platform::ManualQueue::make("quorvane.last-screens", main->clock());
    std::shared_ptr<platform::Defaults> defaults;
    std::shared_ptr<LastScreens> screens;
    const std::string id = "0123456789abcdef";

    // The settings file sits beside the pictures' folder, not in it, and that folder is not
    // created here. Whether it exists therefore tells a test if the store wrote or removed
    // anything.
    void SetUp() override {
        std::random_device random;
        folder = std::filesystem::temp_directory_path() / ("quorvane-shots-" + std::to_string(random()));
        std::filesystem::create_directories(folder);
        defaults = std::make_shared<platform::Defaults>(folder / "client.json");
    }
    void TearDown() override { std::filesystem::remove_all(folder); }
    std::filesystem::path shots() const { return folder / "Last screens"; }
    // Each call gives a new store on the same queues, settings and folder, so the switch and the
    // files of an earlier store carry over to it.
    std::shared_ptr<LastScreens> make(bool onDisk = true) {
        LastScreens::Setup setup;
        setup.main = main;
        setup.work = work;
        setup.defaults = defaults;
        setup.onDisk = onDisk;
        setup.folder = shots();
        return LastScreens::make(setup);
    }
    // C++ does not fix which of the two drains runs first within a pass, so one pass may leave
    // work behind. The loop goes on until a pass runs nothing, and ten passes at most keep endless
    // requeueing from hanging the test.
    void run() {
        for (int i = 0; i < 10; ++i)
            if (work->drain() + main->drain() == 0) break;
    }
    // The check handed to keep: an answer of false for the host id means the picture is not kept.
    static bool yes(const std::string&) { return true; }
};

} // namespace

TEST(LastScreensShrink, SizesAndCrop) {
    struct Case {
        int w, h, outW, outH;
    } cases[] = {
        {2560, 1600, 1200, 750}, {1920, 1080, 1200, 675}, {1000, 800, 1000, 750}, {1200, 1600, 1200, 900}};
    // Width is capped at 1200 and height at three quarters of the width. 2560x1600 scales by
    // 0.46875 to 1200x750; 1000x800 is not enlarged, only cropped to 750; 1200x1600 is cropped to
    // 900.
    for (const auto& c : cases) {
        const auto out = LastScreens::shrink(*picture(c.w, c.h));
        ASSERT_TRUE(out);
        EXPECT_EQ(out->width(), c.outW);
        EXPECT_EQ(out->height(), c.outH);
        EXPECT_EQ(out->format(), QImage::Format_RGBA8888);
    }
    EXPECT_FALSE(LastScreens::shrink(platform::PixelBuffer{}));
    // The separators and XYZ drop out, so a slash in an id never reaches the path.
    EXPECT_EQ(LastScreens::fileName("01-23:ab/XYZ"), "0123ab.jpg");
}

TEST_F(ScreensFixture, OffUntilTurnedOn) {
    screens = make();
    EXPECT_FALSE(screens->enabled());
    screens->keep(picture(100, 80), id, yes);
    run();
    EXPECT_TRUE(screens->shots().empty());
    // Turning off what was never on must leave no key behind, which contains() shows and boolean()
    // would not.
    screens->setEnabled(false);
    EXPECT_FALSE(defaults->contains(LastScreens::defaultsKey));
}

TEST_F(ScreensFixture, KeepsWritesAndReadsBack) {
    screens = make();
    screens->setEnabled(true);
    EXPECT_TRUE(defaults->boolean(LastScreens::defaultsKey));
    screens->keep(picture(1920, 1080), id, yes);
    run();
    ASSERT_EQ(screens->shots().count(id), 1u);
    ASSERT_TRUE(std::filesystem::exists(shots() / (id + ".jpg")));
    std::filesystem::create_directories(shots());
    { std::ofstream(shots() / "fedcba9876543210.jpg") << "not a picture"; }
    { std::ofstream(shots() / "AAAA.JPG") << "ignored"; }

    auto again = make();
    run();
    // Of three files only the real picture loads. The undecodable one is passed over but stays on
    // disk.
    ASSERT_EQ(again->shots().count(id), 1u);
    EXPECT_EQ(again->shots().at(id).image.width(), 1200);
    EXPECT_EQ(again->shots().size(), 1u);
    EXPECT_TRUE(std::filesystem::exists(shots() / "fedcba9876543210.jpg"));
}

TEST_F(ScreensFixture, AForgetDropsEveryPictureStillOnItsWay) {
    screens = make();
    screens->setEnabled(true);
    screens->keep(picture(640, 480), id, yes);
    work->drain();
    // This id has no picture, yet the one in flight for another host is dropped too: a forget
    // voids everything under way.
    screens->forget("ffffffffffffffff");
    run();
    EXPECT_TRUE(screens->shots().empty());

    screens->keep(picture(640, 480), id, [](const std::string&) { return false; });
    run();
    EXPECT_TRUE(screens->shots().empty());
    EXPECT_FALSE(std::filesystem::exists(shots() / (id + ".jpg")));

    screens->keep(picture(640, 480), id, yes);
    run();
    screens->forget(id);
    run();
    EXPECT_TRUE(screens->shots().empty());
    EXPECT_FALSE(std::filesystem::exists(shots() / (id + ".jpg")));
}

TEST_F(ScreensFixture, TurningOffDeletesEverythingAndDropsWorkUnderWay) {
    screens = make();
    screens->setEnabled(true);
    screens->keep(picture(640, 480), id, yes);
    run();
    screens->keep(picture(640, 480), "1111111111111111", yes);
    work->drain();
    screens->setEnabled(false);
    run();
    EXPECT_TRUE(screens->shots().empty());
    EXPECT_FALSE(std::filesystem::exists(shots()));
    EXPECT_FALSE(defaults->boolean(LastScreens::defaultsKey));
    // Turning on again must bring back neither the deleted picture nor the one that was between
    // the queues.
    screens->setEnabled(true);
    run();
    EXPECT_TRUE(screens->shots().empty());
}

TEST_F(ScreensFixture, ALoadThatFinishesAfterAForgetIsDropped) {
    screens = make();
    screens->setEnabled(true);
    screens->keep(picture(640, 480), id, yes);
    run();
    auto again = make();
    // The folder is read on the work queue; the host is forgotten before the result comes back.
    work->drain();
    again->forget("2222222222222222");
    run();
    EXPECT_TRUE(again->shots().empty());
}

TEST_F(ScreensFixture, ScratchStoreTouchesNoFile) {
    screens = make(false);
    screens->setEnabled(true);
    screens->keep(picture(640, 480), id, yes);
    run();
    EXPECT_EQ(screens->shots().size(), 1u);
    EXPECT_FALSE(std::filesystem::exists(shots()));
}

TEST_F(ScreensFixture, StagedPicturesOfTheFirstTwoHosts) {
    LastScreens::Setup setup;
    setup.main = main;
    setup.work = work;
    setup.defaults = defaults;
    setup.folder = shots();
    setup.pretend = {"a", "b", "c"};
    const auto now = WallClock::now();
    // A fixed clock lets the staged times be compared exactly: "b" was taken 10800 s, three hours,
    // before it.
    setup.now = [now] { return now; };
    auto staged = LastScreens::make(setup);
    EXPECT_TRUE(staged->enabled());
    // Three ids are given but two are staged, and they are there without draining a queue.
    ASSERT_EQ(staged->shots().size(), 2u);
    EXPECT_EQ(staged->shots().at("a").image.size(), QSize(1200, 750));
    EXPECT_EQ(staged->shots().at("b").taken, now - std::chrono::seconds(10800));
    staged->setEnabled(false);
    EXPECT_TRUE(staged->shots().empty());
    EXPECT_FALSE(defaults->contains(LastScreens::defaultsKey));
}
