// Files both ways with the real programs: quorvane-host on an X display of its own and the viewer `quorvane`
// paired with it and connected. The viewer sends a file of its own making, which must arrive whole in the
// host's Downloads/Quorvane; opens the host's file browser on its places and then the home folder; the test
// types a word of a host file's name into the sheet's search field, and the host answers with that file; the
// viewer fetches a host file back, whole; the viewer's history then holds a row for each way. The viewer's
// screen with the sheet is kept as pictures in the build folder.

#include "Client/Files/FileSendList.hpp"
#include "Platform/Crypto.hpp"
#include "QuorvaneKit/Crypto/PairingCode.hpp"
#include "QuorvaneKit/Files/FileRecord.hpp"
#include "Support/DesktopWindows.hpp"
#include "Support/Inbox.hpp"
#include "Support/TempFolder.hpp"
#include "Support/TestServers.hpp"

#include <gtest/gtest.h>

#include <QImage>
#include <QString>

#include <csignal>
#include <fstream>
#include <random>
#include <sys/stat.h>
#include <xcb/xcb.h>
#include <xcb/xtest.h>

#ifndef QUORVANE_HOST_PROGRAM
#define QUORVANE_HOST_PROGRAM ""
#endif
#ifndef QUORVANE_VIEWER_PROGRAM
#define QUORVANE_VIEWER_PROGRAM ""
#endif

namespace quorvane::client {
namespace {

using namespace std::chrono_literals;
using quorvane::testing::ChildProcess;
using quorvane::testing::eventually;
using quorvane::testing::readAll;
using quorvane::testing::XServer;

platform::Crypto::Digest digestOfFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    const Bytes bytes((std::istreambuf_iterator<char>(in)), {});
    return platform::Crypto::sha256(bytes);
}

// What the viewer's "--send-test-file N" makes: N blocks of 1 MiB in a fixed pattern.
platform::Crypto::Digest digestOfTestFile(int blocks) {
    Bytes all;
    Bytes block(1 << 20);
    for (std::size_t i = 0; i < block.size(); ++i)
        block[i] = std::uint8_t((7 * i + i / 1024) % 256);
    for (int n = 0; n < blocks; ++n)
        all.insert(all.end(), block.begin(), block.end());
    return platform::Crypto::sha256(all);
}

void keepScreen(const std::string& display, const std::string& name) {
    const auto shot = quorvane::testing::ScreenPicture::grab(display);
    if (!shot) return;
    QImage image(shot->width, shot->height, QImage::Format_RGB32);
    for (int y = 0; y < shot->height; ++y)
        std::memcpy(image.scanLine(y), shot->pixels.data() + std::size_t(y) * std::size_t(shot->width),
                    std::size_t(shot->width) * 4);
    const auto folder = std::filesystem::current_path() / "screens";
    std::filesystem::create_directories(folder);
    image.save(QString::fromStdString((folder / name).string()), "PNG");
}

// The top-level window with this title, as its middle on the screen and its top-left corner.
std::optional<std::array<int, 4>> windowTitled(xcb_connection_t* c, const std::string& title) {
    const auto* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    auto* tree = xcb_query_tree_reply(c, xcb_query_tree(c, screen->root), nullptr);
    if (!tree) return std::nullopt;
    std::optional<std::array<int, 4>> found;
    const auto* children = xcb_query_tree_children(tree);
    for (int i = 0; i < xcb_query_tree_children_length(tree) && !found; ++i) {
        auto* name = xcb_get_property_reply(
            c, xcb_get_property(c, 0, children[i], XCB_ATOM_WM_NAME, XCB_GET_PROPERTY_TYPE_ANY, 0, 256),
            nullptr);
        const std::string text = name ? std::string(static_cast<const char*>(xcb_get_property_value(name)),
                                                    std::size_t(xcb_get_property_value_length(name)))
                                      : std::string();
        free(name);
        if (text != title) continue;
        auto* geometry = xcb_get_geometry_reply(c, xcb_get_geometry(c, children[i]), nullptr);
        if (geometry) found = std::array<int, 4>{geometry->x, geometry->y, geometry->width, geometry->height};
        free(geometry);
    }
    free(tree);
    return found;
}

// Types lower-case letters through XTest to the window under the pointer.
void typeLetters(xcb_connection_t* c, const std::string& word) {
    const auto* setup = xcb_get_setup(c);
    const int count = setup->max_keycode - setup->min_keycode + 1;
    auto* map = xcb_get_keyboard_mapping_reply(
        c, xcb_get_keyboard_mapping(c, setup->min_keycode, std::uint8_t(count)), nullptr);
    ASSERT_NE(map, nullptr);
    const auto* syms = xcb_get_keyboard_mapping_keysyms(map);
    for (const char letter : word) {
        for (int k = 0; k < count; ++k)
            if (syms[k * map->keysyms_per_keycode] == xcb_keysym_t(letter)) {
                const auto code = std::uint8_t(setup->min_keycode + k);
                xcb_test_fake_input(c, XCB_KEY_PRESS, code, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
                xcb_test_fake_input(c, XCB_KEY_RELEASE, code, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
                break;
            }
        xcb_flush(c);
        std::this_thread::sleep_for(60ms);
    }
    free(map);
}

} // namespace

TEST(FilesRoadDisplay, AFileGoesWholeTheHostsFoldersAreBrowsedSearchedAndAFileComesBack) {
    if (!std::filesystem::exists(QUORVANE_HOST_PROGRAM) || !std::filesystem::exists(QUORVANE_VIEWER_PROGRAM))
        FAIL() << "the programs are not built";
    if (!XServer::installed(XServer::Kind::xvfb)) GTEST_SKIP() << "no Xvfb is installed here";
    quorvane::testing::TempFolder folder;
    auto hostX = XServer::start(XServer::Kind::xvfb, 1280, 800);
    auto viewerX = XServer::start(XServer::Kind::xvfb, 1280, 800);
    ASSERT_TRUE(hostX && viewerX) << "an X server did not start";
    const auto hostHome = folder / "host-home";
    const auto viewerHome = folder / "viewer-home";
    const auto hostLog = folder / "host.log";
    const auto viewerLog = folder / "viewer.log";
    const auto hostSaid = [&] { return readAll(hostLog) + readAll(folder / "host.out"); };
    const auto viewerSaid = [&] { return readAll(viewerLog) + readAll(folder / "viewer.out"); };

    // A host file with a name worth searching for, of a size that takes several pieces.
    std::filesystem::create_directories(hostHome / "Documents" / "Projects");
    const auto plans = hostHome / "Documents" / "Projects" / "Harbour Plans 2026.bin";
    {
        std::mt19937 random(11);
        std::ofstream out(plans, std::ios::binary);
        for (int i = 0; i < 700000; ++i)
            out.put(char(random()));
    }
    for (const auto* run : {"host-run", "viewer-run"}) {
        std::filesystem::create_directories(folder / run);
        ::chmod((folder / run).c_str(), 0700);
    }

    const auto codeFile = folder / "code";
    ChildProcess host({QUORVANE_HOST_PROGRAM, "--scratch", "--loopback-test", "--write-pairing-code",
                       codeFile.string(), "--devices-may", "everything", "--log", hostLog.string()},
                      {"DISPLAY=" + hostX->display(), "QUORVANE_HOME=" + hostHome.string(),
                       "XDG_RUNTIME_DIR=" + (folder / "host-run").string(), "QT_QPA_PLATFORM=xcb",
                       "PULSE_SERVER=unix:/nonexistent"},
                      std::nullopt, (folder / "host.out").string());
    ASSERT_TRUE(host.started());
    ASSERT_TRUE(eventually([&] { return std::filesystem::exists(codeFile); }, 20s)) << hostSaid();
    std::string code = readAll(codeFile);
    while (!code.empty() && std::isspace(static_cast<unsigned char>(code.back())))
        code.pop_back();
    const auto pairing = PairingCode::read(code);
    ASSERT_TRUE(pairing) << code;

    const auto viewer = [&](std::vector<std::string> arguments) {
        std::vector<std::string> argv{QUORVANE_VIEWER_PROGRAM, "--scratch", "--address", "127.0.0.1", "--log",
                                      viewerLog.string()};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        return std::make_unique<ChildProcess>(
            argv,
            std::vector<std::string>{"DISPLAY=" + viewerX->display(), "HOME=" + viewerHome.string(),
                                     "QUORVANE_HOME=" + viewerHome.string(),
                                     "XDG_RUNTIME_DIR=" + (folder / "viewer-run").string(),
                                     "QT_QPA_PLATFORM=xcb", "PULSE_SERVER=unix:/nonexistent"},
            std::nullopt, (folder / "viewer.out").string());
    };
    auto paired = viewer({"--pair", code});
    ASSERT_EQ(paired->waitForExit(40s), 0) << viewerSaid();

    auto run = viewer({"--connect", pairing->hostName, "--send-test-file", "3", "--browse-test",
                       "--get-test-file", plans.string(), "--seconds", "45", "--audio-silent"});

    // The sent file arrives whole under its own name.
    const auto arrived = hostHome / "Downloads" / "Quorvane" / "quorvane-test-3MB.bin";
    ASSERT_TRUE(eventually(
        [&] {
            std::error_code error;
            return std::filesystem::file_size(arrived, error) == 3u << 20 && !error;
        },
        40s))
        << viewerSaid() << hostSaid();
    ASSERT_TRUE(
        eventually([&] { return viewerSaid().find("send-test-file: made") != std::string::npos; }, 5s));
    EXPECT_EQ(digestOfFile(arrived), digestOfTestFile(3));

    // The host file fetched back whole, after its places and its folder were listed.
    const auto fetched = viewerHome / "Downloads" / "Quorvane" / "Harbour Plans 2026.bin";
    ASSERT_TRUE(eventually(
        [&] {
            return std::filesystem::exists(fetched) &&
                   std::filesystem::file_size(fetched) == std::filesystem::file_size(plans);
        },
        30s))
        << viewerSaid() << hostSaid();
    EXPECT_EQ(digestOfFile(fetched), digestOfFile(plans));
    const std::string said = viewerSaid();
    EXPECT_NE(said.find("get-test-file: the computer's starting places: Documents, Downloads, Home"),
              std::string::npos)
        << said;
    EXPECT_NE(
        said.find("get-test-file: 1 things in " + std::filesystem::canonical(plans.parent_path()).string()),
        std::string::npos)
        << said;

    // The browser sheet: the places first, then the home folder (the last place) at 11 s.
    int screenNumber = 0;
    auto* c = xcb_connect(viewerX->display().c_str(), &screenNumber);
    ASSERT_FALSE(xcb_connection_has_error(c));
    std::optional<std::array<int, 4>> sheet;
    ASSERT_TRUE(eventually([&] { return (sheet = windowTitled(c, "Home")).has_value(); }, 30s))
        << viewerSaid();
    std::this_thread::sleep_for(1500ms);
    keepScreen(viewerX->display(), "files-road-home.png");

    // A word of the file's name, typed into the sheet's search field (keys go where the pointer is).
    const auto* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    xcb_test_fake_input(c, XCB_MOTION_NOTIFY, 0, XCB_CURRENT_TIME, screen->root,
                        std::int16_t((*sheet)[0] + 120), std::int16_t((*sheet)[1] + 70), 0);
    xcb_flush(c);
    std::this_thread::sleep_for(300ms);
    typeLetters(c, "harbour");
    ASSERT_TRUE(eventually(
        [&] { return hostSaid().find("files: a search found 1 by name, 1 shown") != std::string::npos; },
        20s))
        << hostSaid() << viewerSaid();
    std::this_thread::sleep_for(1500ms);
    keepScreen(viewerX->display(), "files-road-search.png");
    xcb_disconnect(c);

    // The history: the fetch and the send, one row each.
    const auto historyFile =
        viewerHome / ".local" / "share" / "app.quorvane.client" / "file-history-scratch.json";
    std::optional<std::vector<FileRecord>> history;
    ASSERT_TRUE(eventually(
        [&] {
            const std::string text = readAll(historyFile);
            history = FileRecord::decodeList(
                ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
            return history && history->size() == 2;
        },
        10s))
        << readAll(historyFile);
    const auto& in = history->at(0).incoming ? history->at(0) : history->at(1);
    const auto& out = history->at(0).incoming ? history->at(1) : history->at(0);
    EXPECT_TRUE(in.incoming);
    EXPECT_EQ(in.name, "Harbour Plans 2026.bin");
    EXPECT_EQ(in.savedAs, "Harbour Plans 2026.bin");
    EXPECT_FALSE(out.incoming);
    EXPECT_EQ(out.name, "quorvane-test-3MB.bin");
    EXPECT_EQ(
        FileSendList::lineFor(out, false).rfind("3.1 MB, to Downloads/Quorvane on " + pairing->hostName, 0),
        0u)
        << FileSendList::lineFor(out, false);
    EXPECT_EQ(FileSendList::lineFor(in, true).rfind("700 KB, from " + pairing->hostName, 0), 0u)
        << FileSendList::lineFor(in, true);

    run->signal(SIGTERM);
    run->waitForExit(10s);
    host.signal(SIGTERM);
    host.waitForExit(10s);
}

} // namespace quorvane::client
