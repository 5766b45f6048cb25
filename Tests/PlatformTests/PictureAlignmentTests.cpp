#include "Support/PictureAlignment.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

namespace quorvane::testing {
namespace {

// A viewer's screen shows the host's picture inside a grey border, its corner guessed a pixel or a few off:
// the alignment finds the picture's true place and gives back every pixel of the host's, its first and last
// columns and rows too (not a copy of the column or row beside them), for pictures of odd widths and heights
// and one of the slow-link benchmark's screen's shape (a tenth of its 1878x1056).
TEST(PictureAlignment, APictureGuessedAFewPixelsOffIsReadWholeAtItsTruePlace) {
    struct Case {
        int width, height;
        int guessedRight, guessedLower; // how far the guessed corner lies from the picture's true corner
    };
    const std::vector<Case> cases{{188, 106, 1, 0}, {188, 106, -1, 0}, {33, 17, 0, 1},  {33, 17, 0, -1},
                                  {17, 33, 1, 1},   {64, 48, -2, 3},   {101, 37, 3, -3}};
    std::mt19937 random(11);
    for (const auto& c : cases) {
        std::vector<std::uint32_t> host(std::size_t(c.width) * std::size_t(c.height));
        for (auto& p : host)
            p = random() & 0xFFFFFF;
        constexpr int border = 8, grey = 0x404040;
        const int screenWidth = c.width + 2 * border, screenHeight = c.height + 2 * border;
        std::vector<std::uint32_t> screen(std::size_t(screenWidth) * std::size_t(screenHeight), grey);
        for (int y = 0; y < c.height; ++y)
            std::copy_n(host.begin() + std::ptrdiff_t(y) * c.width, c.width,
                        screen.begin() + std::ptrdiff_t(y + border) * screenWidth + border);
        const PicturePixels hostAt = [&](int x, int y) { return host[std::size_t(y) * c.width + x]; };
        // The viewer's screen read from the guessed corner, as a benchmark reads it.
        const int cornerX = border + c.guessedRight, cornerY = border + c.guessedLower;
        const PicturePixels shown = [&](int x, int y) {
            const int sx = std::clamp(cornerX + x, 0, screenWidth - 1);
            const int sy = std::clamp(cornerY + y, 0, screenHeight - 1);
            return screen[std::size_t(sy) * std::size_t(screenWidth) + std::size_t(sx)];
        };
        const auto what = std::to_string(c.width) + "x" + std::to_string(c.height) + " guessed " +
                          std::to_string(c.guessedRight) + "," + std::to_string(c.guessedLower);

        const auto [dx, dy] = bestOffset(shown, hostAt, c.width, c.height);
        EXPECT_EQ(dx, -c.guessedRight) << what;
        EXPECT_EQ(dy, -c.guessedLower) << what;
        const PicturePixels aligned = movedBy(shown, dx, dy);
        int wrong = 0, firstWrongX = -1, firstWrongY = -1;
        for (int y = 0; y < c.height; ++y)
            for (int x = 0; x < c.width; ++x)
                if (aligned(x, y) != hostAt(x, y) && wrong++ == 0) {
                    firstWrongX = x;
                    firstWrongY = y;
                }
        EXPECT_EQ(wrong, 0) << what << ": first at " << firstWrongX << "," << firstWrongY;
        EXPECT_EQ(lumaPsnr(aligned, hostAt, c.width, c.height), 99) << what;
    }
}

} // namespace
} // namespace quorvane::testing
