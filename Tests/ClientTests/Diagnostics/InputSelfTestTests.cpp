#include "Client/Diagnostics/InputSelfTest.hpp"
#include "ClientTests/Support/ClientTestSupport.hpp"

#include <gtest/gtest.h>

#include <QApplication>
#include <QString>
#include <QWidget>

using namespace quorvane::client;

TEST(InputSelfTest, TheTextsAreTheOnesTheChecksExpect) {
    const auto text = QString::fromStdString(InputSelfTest::sampleText());
    EXPECT_EQ(InputSelfTest::sampleText().size(), 60u);
    EXPECT_TRUE(text.endsWith("a\tb"));
    const auto speed = InputSelfTest::speedText();
    ASSERT_EQ(speed.size(), 400u);
    EXPECT_EQ(speed.substr(0, 6), "ahov29");
    EXPECT_EQ(speed[36], 'b'); // position (7 * 36 + 1) mod 36
    EXPECT_EQ(InputSelfTest::line(true, "single tap is one click", "downs [1] ups [1]"),
              "input-test: PASS  single tap is one click  [downs [1] ups [1]]");
}

TEST(InputSelfTest, EndsAtOnceWithoutAWindowOrWhenTheHostRefusesInput) {
    quorvane::clienttest::app();
    // Windows earlier tests of this process left shown would count as the viewer's.
    for (QWidget* w : QApplication::topLevelWidgets())
        w->hide();
    const auto runOnce = [] {
        std::vector<std::string> lines;
        bool done = false;
        InputSelfTest::Model model;
        model.inputAllowed = false;
        InputSelfTest::run(
            model, [&](std::string_view l) { lines.emplace_back(l); }, [&] { done = true; });
        EXPECT_TRUE(done);
        return lines;
    };
    EXPECT_EQ(runOnce(), std::vector<std::string>{"input-test: no window"});
    QWidget window;
    window.show();
    EXPECT_EQ(runOnce(),
              std::vector<std::string>{"input-test: SKIPPED, the host cannot post input on its display"});
}
