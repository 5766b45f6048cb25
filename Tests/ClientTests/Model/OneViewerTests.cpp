#include "Client/Model/OneViewer.hpp"

#include "Support/TempFolder.hpp"

#include <gtest/gtest.h>

#include <future>

using namespace quorvane::client;

TEST(OneViewerNetwork, ASecondCopyHandsItsLinkToTheFirst) {
    quorvane::testing::TempFolder folder;
    std::promise<std::string> heard;
    auto first = std::make_unique<OneViewer>(folder / "run");
    ASSERT_TRUE(first->claim([&](const std::string& link) { heard.set_value(link); }));

    OneViewer second(folder / "run");
    EXPECT_FALSE(second.claim({}));
    // Not ours to pass on: dropped without a word, and the door stays open.
    EXPECT_TRUE(second.handOver("file:///etc/passwd"));
    EXPECT_FALSE(second.handOver(std::string(OneViewer::longestLink + 1, 'q')));
    ASSERT_TRUE(second.handOver("quorvane://connect?host=Studio"));
    EXPECT_EQ(heard.get_future().get(), "quorvane://connect?host=Studio");

    // The first copy gone, the next one takes its place.
    first.reset();
    EXPECT_FALSE(second.handOver("quorvane://connect?host=Studio"));
    EXPECT_TRUE(second.claim({}));
}
