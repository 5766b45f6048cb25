#pragma once

#include "Platform/Input/InputPosting.hpp"

#include <fmt/format.h>

#include <map>
#include <string>
#include <vector>

namespace quorvane::testing {

// Records what would be posted, as lines ("move 10 20", "rel 1 0", "button 1 down", "key 38 up").
class FakePoster final : public platform::InputPoster {
public:
    std::vector<std::string> posted;
    platform::ScreenArea area{0, 0, 1440, 900};
    std::pair<double, double> at{0, 0};
    // When false the pointer stays where it is (an app that holds it).
    bool follows = true;
    int flushes = 0;

    std::optional<std::pair<double, double>> pointer() override { return at; }
    platform::ScreenArea screen() override { return area; }
    // Displays as the server has them now; one missing is not shown (or cannot be read).
    std::map<std::uint32_t, platform::ScreenArea> displays;
    std::optional<platform::ScreenArea> display(std::uint32_t id) override {
        const auto it = displays.find(id);
        if (it == displays.end()) return std::nullopt;
        return it->second;
    }
    void moveTo(int x, int y) override {
        posted.push_back(fmt::format("move {} {}", x, y));
        if (follows) at = {x, y};
    }
    void moveBy(int dx, int dy) override { posted.push_back(fmt::format("rel {} {}", dx, dy)); }
    void button(int b, bool down) override {
        posted.push_back(fmt::format("button {} {}", b, down ? "down" : "up"));
    }
    void key(std::uint8_t keycode, bool down) override {
        posted.push_back(fmt::format("key {} {}", keycode, down ? "down" : "up"));
    }
    void flush() override { ++flushes; }
    // Whether it takes scrolling in pixels ("scroll 0 -25", "scroll 0 0 end"), as a Wayland compositor does.
    bool pixels = false;
    bool scrollsInPixels() const override { return pixels; }
    void scrollBy(double dx, double dy, bool ended) override {
        posted.push_back(fmt::format("scroll {} {}{}", dx, dy, ended ? " end" : ""));
    }
    std::vector<std::string> take() { return std::exchange(posted, {}); }
};

// A U.S.-like layout of a few keys: letters on 38.., Shift_L 50, Control_L 37, Super_L 133, Alt_L 64,
// AltGr 108 (for "@" as on German layouts), and spare keys 200 and 201.
class FakeKeyboard final : public platform::KeyboardMap {
public:
    std::map<std::uint32_t, platform::KeyStroke> strokes{
        {'a', {38, false, false}},    {'A', {38, true, false}},      {'q', {24, false, false}},
        {'Q', {24, true, false}},     {'b', {56, false, false}},     {'1', {10, false, false}},
        {'!', {10, true, false}},     {'@', {24, false, true}},      {0xff0d, {36, false, false}},
        {0xffe1, {50, false, false}}, {0xffe3, {37, false, false}},  {0xffeb, {133, false, false}},
        {0xffe9, {64, false, false}}, {0xfe03, {108, false, false}}, {0xff51, {113, false, false}},
        {0xffe5, {66, false, false}}, {0xffbe, {67, false, false}}};
    std::vector<std::uint8_t> spares{200, 201};
    std::map<std::uint8_t, std::uint32_t> borrowed;
    int restores = 0;

    std::optional<platform::KeyStroke> stroke(std::uint32_t keysym) override {
        for (const auto& [kc, sym] : borrowed)
            if (sym == keysym) return platform::KeyStroke{kc, false, false};
        const auto it = strokes.find(keysym);
        if (it == strokes.end()) return std::nullopt;
        return it->second;
    }
    std::optional<std::uint8_t> borrowSpare(std::uint32_t keysym) override {
        for (const auto kc : spares)
            if (!borrowed.count(kc)) {
                borrowed[kc] = keysym;
                return kc;
            }
        return std::nullopt;
    }
    void restoreSpares() override {
        if (!borrowed.empty()) ++restores;
        borrowed.clear();
    }
    bool hasBorrowedSpares() const override { return !borrowed.empty(); }
};

} // namespace quorvane::testing
