#pragma once

// The page of text the shaped-link benchmark scrolls, and the sharpening benchmark codes: the same pixels in
// both.

#include <cstdint>
#include <random>
#include <vector>

// A page of text as a terminal or a web page draws it: glyphs of 5x8 pixels in lines 14 pixels apart, dark
// on light, as BGRx rows of `width`.
inline std::vector<std::uint32_t> textPage(int width, int height) {
    std::vector<std::uint32_t> page(std::size_t(width) * std::size_t(height), 0xf0f0f0);
    std::mt19937 random(5);
    std::uint8_t glyphs[64][8];
    for (auto& glyph : glyphs)
        for (auto& row : glyph)
            row = std::uint8_t(random() & 0x1f);
    const std::uint32_t inks[] = {0x202020, 0x202020, 0x1030a0, 0xa02020};
    for (int line = 0; line * 14 + 12 < height; ++line) {
        const int length = int(random() % std::uint32_t(width / 7));
        const std::uint32_t ink = inks[random() % 4];
        for (int c = 0; c < length; ++c) {
            const auto& glyph = glyphs[random() % 64];
            if (&glyph == &glyphs[0]) continue;
            for (int y = 0; y < 8; ++y)
                for (int x = 0; x < 5; ++x)
                    if (glyph[y] >> x & 1)
                        page[std::size_t(line * 14 + 3 + y) * std::size_t(width) +
                             std::size_t(c * 7 + 1 + x)] = ink;
        }
    }
    return page;
}
