#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace quorvane::client {

// The viewer's switches that the model and its views obey, read once from the command line by the program
// (ViewerOptions) and handed to the model at start. Each is named after its switch. Those of the staged
// demonstration's made-up answers are not here, nor the tests that drive the model from outside:
// Client/Diagnostics plays them (StagedRun, Automation).
struct ModelSwitches {
    // Scratch mode ("--scratch", and the staged demonstration's made-up hosts).
    bool scratch = false;
    // Automation from scripts and tests.
    std::optional<std::string> connect;
    std::optional<double> seconds;
    std::optional<std::string> pair;
    std::optional<std::string> pairNearby;
    bool resizeTest = false;
    bool minimize = false;
    bool strainedLink = false;
    // "--no-decode-cap": the decoder watch never holds the frame rate down.
    bool noDecodeCap = false;
    bool slow = false;
    std::optional<std::string> chromaSwitch;
    std::optional<std::int64_t> fpsSwitch;
    bool inputTest = false;
    std::optional<std::string> runAction;
    std::optional<double> holdMain;
    // The version feed to read instead of the maker's: a file (beginning with "/") or an address (test).
    std::optional<std::string> updateFeed;
    // Start-up and what sessions ask for.
    bool ephemeralKey = false;
    std::optional<std::string> address;
    std::optional<double> drop;
    bool noOverlay = false;
    bool favourSharp = false;
    bool dataSaver = false;
    std::optional<std::int64_t> fps;
    std::optional<std::int64_t> bitrateLimit;
    std::optional<std::string> viewport;
    bool secondDisplay = false;
    bool chroma444 = false;
    // The viewer screen's test switches.
    bool noCapture = false;
    bool pipTest = false;
    // "--menus-test MENU/ITEM": the Menus button of the window bar used to choose ITEM in the host's MENU.
    std::optional<std::string> menusTest;
    // "--menu-choose MENU/ITEM,...": the window's own menu items chosen in turn once the picture shows.
    std::optional<std::string> menuChoose;
};

} // namespace quorvane::client
