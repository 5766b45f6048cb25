// Files both ways with the real programs: quorvane-host on an X display of its own and the viewer `quorvane`
// paired with it and connected. The viewer opens the host's file browser on its places and then the home
// folder; the test types a word of a host file's name into the sheet's search field, the host answers with
// that file, and the test picks it and presses the sheet's Get button with the pointer, as a user does: the
// file comes back whole and the sheet closes. A file dropped on the picture (a drag from a window of the
// test's own) then arrives whole in the host's Downloads/Quorvane, and the File List window, opened once both
// batches ended, shows a row for each way. The viewer's screen with the sheet and the list is kept as
// pictures in the build folder.

#include "Client/Features/Files/FileSendList.hpp"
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

#include <array>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <sys/stat.h>
#include <thread>
#include <tuple>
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

// Where the browser sheet (520 by 560 pixels as it opens) has the first row of its search results, and its
// Get button, from the sheet's corners.
constexpr int foundRowY = 100;
constexpr int getFromRight = 50;
constexpr int getFromBottom = 25;

platform::Crypto::Digest digestOfFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    const Bytes bytes((std::istreambuf_iterator<char>(in)), {});
    return platform::Crypto::sha256(bytes);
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

// Presses keys by their keysyms (lower-case letters are their own) through XTest, to the window under the
// pointer.
void pressKeys(xcb_connection_t* c, const std::vector<xcb_keysym_t>& keys) {
    const auto* setup = xcb_get_setup(c);
    const int count = setup->max_keycode - setup->min_keycode + 1;
    auto* map = xcb_get_keyboard_mapping_reply(
        c, xcb_get_keyboard_mapping(c, setup->min_keycode, std::uint8_t(count)), nullptr);
    ASSERT_NE(map, nullptr);
    const auto* syms = xcb_get_keyboard_mapping_keysyms(map);
    for (const xcb_keysym_t key : keys) {
        for (int k = 0; k < count; ++k)
            if (syms[k * map->keysyms_per_keycode] == key) {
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

// Moves the pointer there and clicks the first button, through XTest.
void pressAt(xcb_connection_t* c, int x, int y) {
    const auto* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    xcb_test_fake_input(c, XCB_MOTION_NOTIFY, 0, XCB_CURRENT_TIME, screen->root, std::int16_t(x),
                        std::int16_t(y), 0);
    xcb_flush(c);
    std::this_thread::sleep_for(100ms);
    xcb_test_fake_input(c, XCB_BUTTON_PRESS, 1, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
    xcb_test_fake_input(c, XCB_BUTTON_RELEASE, 1, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
    xcb_flush(c);
    std::this_thread::sleep_for(100ms);
}

xcb_atom_t atomNamed(xcb_connection_t* c, const std::string& name) {
    auto* reply =
        xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, std::uint16_t(name.size()), name.c_str()), nullptr);
    const xcb_atom_t atom = reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
    free(reply);
    return atom;
}

// The largest viewable top-level window that takes drops, as a window and its middle on the screen.
std::optional<std::tuple<xcb_window_t, int, int>> dropWindow(xcb_connection_t* c) {
    const auto* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    const xcb_atom_t aware = atomNamed(c, "XdndAware");
    auto* tree = xcb_query_tree_reply(c, xcb_query_tree(c, screen->root), nullptr);
    if (!tree) return std::nullopt;
    std::optional<std::tuple<xcb_window_t, int, int>> best;
    int bestArea = 0;
    const auto* children = xcb_query_tree_children(tree);
    for (int i = 0; i < xcb_query_tree_children_length(tree); ++i) {
        auto* attributes =
            xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, children[i]), nullptr);
        const bool viewable = attributes && attributes->map_state == XCB_MAP_STATE_VIEWABLE;
        free(attributes);
        auto* property = xcb_get_property_reply(
            c, xcb_get_property(c, 0, children[i], aware, XCB_ATOM_ATOM, 0, 1), nullptr);
        const bool takesDrops = property && xcb_get_property_value_length(property) > 0;
        free(property);
        auto* geometry = xcb_get_geometry_reply(c, xcb_get_geometry(c, children[i]), nullptr);
        if (viewable && takesDrops && geometry && geometry->width * geometry->height > bestArea) {
            bestArea = geometry->width * geometry->height;
            best = std::make_tuple(children[i], geometry->x + geometry->width / 2,
                                   geometry->y + geometry->height / 2);
        }
        free(geometry);
    }
    free(tree);
    return best;
}

// Drags one file from a window of the test's own and drops it at the middle of the viewer's window, as a file
// manager does: enter, position, drop, then the file's address handed over through the drag selection.
bool dropFile(const std::string& display, const std::filesystem::path& file, std::string& said) {
    xcb_connection_t* c = xcb_connect(display.c_str(), nullptr);
    if (xcb_connection_has_error(c)) return false;
    const auto* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    const auto target = dropWindow(c);
    if (!target) {
        said = "no window takes drops";
        xcb_disconnect(c);
        return false;
    }
    const auto [window, x, y] = *target;
    const xcb_atom_t enter = atomNamed(c, "XdndEnter"), position = atomNamed(c, "XdndPosition"),
                     status = atomNamed(c, "XdndStatus"), drop = atomNamed(c, "XdndDrop"),
                     finished = atomNamed(c, "XdndFinished"), selection = atomNamed(c, "XdndSelection"),
                     copy = atomNamed(c, "XdndActionCopy"), uriList = atomNamed(c, "text/uri-list");
    const xcb_window_t source = xcb_generate_id(c);
    xcb_create_window(c, XCB_COPY_FROM_PARENT, source, screen->root, 0, 0, 1, 1, 0,
                      XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT, 0, nullptr);
    xcb_set_selection_owner(c, source, selection, XCB_CURRENT_TIME);
    const auto message = [&, window = window](xcb_atom_t type, std::array<std::uint32_t, 5> data) {
        xcb_client_message_event_t event{};
        event.response_type = XCB_CLIENT_MESSAGE;
        event.format = 32;
        event.window = window;
        event.type = type;
        for (int i = 0; i < 5; ++i)
            event.data.data32[i] = data[std::size_t(i)];
        xcb_send_event(c, 0, window, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&event));
        xcb_flush(c);
    };
    const std::string uri = "file://" + file.string() + "\r\n";
    message(enter, {source, 5u << 24, uriList, 0, 0});
    message(position, {source, 0, std::uint32_t(x) << 16 | std::uint32_t(y), XCB_CURRENT_TIME, copy});
    bool accepted = false, dropped = false, done = false;
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!done && std::chrono::steady_clock::now() < deadline) {
        xcb_generic_event_t* event = xcb_poll_for_event(c);
        if (!event) {
            std::this_thread::sleep_for(10ms);
            continue;
        }
        const auto type = event->response_type & 0x7f;
        if (type == XCB_CLIENT_MESSAGE) {
            const auto* m = reinterpret_cast<xcb_client_message_event_t*>(event);
            if (m->type == status && !dropped) {
                accepted = m->data.data32[1] & 1;
                if (!accepted) said = "the viewer refused the drag";
                if (!accepted) done = true;
                message(drop, {source, 0, XCB_CURRENT_TIME, 0, 0});
                dropped = true;
            } else if (m->type == finished) {
                done = true;
            }
        } else if (type == XCB_SELECTION_REQUEST) {
            const auto* r = reinterpret_cast<xcb_selection_request_event_t*>(event);
            xcb_selection_notify_event_t reply{};
            reply.response_type = XCB_SELECTION_NOTIFY;
            reply.requestor = r->requestor;
            reply.selection = r->selection;
            reply.target = r->target;
            reply.time = r->time;
            reply.property = XCB_ATOM_NONE;
            if (r->target == uriList) {
                xcb_change_property(c, XCB_PROP_MODE_REPLACE, r->requestor, r->property, uriList, 8,
                                    std::uint32_t(uri.size()), uri.data());
                reply.property = r->property;
            }
            xcb_send_event(c, 0, r->requestor, XCB_EVENT_MASK_NO_EVENT,
                           reinterpret_cast<const char*>(&reply));
            xcb_flush(c);
        }
        free(event);
    }
    if (!done) said = accepted ? "the drop never finished" : "no answer to the drag";
    xcb_destroy_window(c, source);
    xcb_disconnect(c);
    return done && accepted;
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

    auto run = viewer({"--connect", pairing->hostName, "--browse-test", "--file-list-test", "2", "--seconds",
                       "120", "--audio-silent"});

    // The browser sheet: the places first, then the home folder (the last place).
    int screenNumber = 0;
    auto* c = xcb_connect(viewerX->display().c_str(), &screenNumber);
    ASSERT_FALSE(xcb_connection_has_error(c));
    std::optional<std::array<int, 4>> sheet;
    // Its title says what it is, on which computer, and the folder it shows.
    const std::string title = "Files on " + pairing->hostName + ": Home";
    ASSERT_TRUE(eventually([&] { return (sheet = windowTitled(c, title)).has_value(); }, 30s))
        << viewerSaid();
    const auto [left, top, width, height] = *sheet;
    // The home folder's listing comes in after the title: typing before it would be wiped by it.
    std::this_thread::sleep_for(1500ms);
    keepScreen(viewerX->display(), "files-road-home.png");

    // A word of the file's name, typed into the sheet's search field (keys go where the pointer is).
    const auto* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    xcb_test_fake_input(c, XCB_MOTION_NOTIFY, 0, XCB_CURRENT_TIME, screen->root, std::int16_t(left + 120),
                        std::int16_t(top + 70), 0);
    xcb_flush(c);
    std::this_thread::sleep_for(200ms);
    pressKeys(c, {'h', 'a', 'r', 'b', 'o', 'u', 'r'});
    ASSERT_TRUE(eventually(
        [&] { return hostSaid().find("files: a search found 1 by name, 1 shown") != std::string::npos; },
        20s))
        << hostSaid() << viewerSaid();
    std::this_thread::sleep_for(500ms);
    keepScreen(viewerX->display(), "files-road-search.png");

    // The found file picked, then the sheet's Get button pressed: the file comes back whole.
    pressAt(c, left + width / 2, top + foundRowY);
    keepScreen(viewerX->display(), "files-road-picked.png");
    pressAt(c, left + width - getFromRight, top + height - getFromBottom);
    const auto fetched = viewerHome / "Downloads" / "Quorvane" / "Harbour Plans 2026.bin";
    ASSERT_TRUE(eventually(
        [&] {
            std::error_code error;
            return std::filesystem::file_size(fetched, error) == std::filesystem::file_size(plans) && !error;
        },
        30s))
        << viewerSaid() << hostSaid();
    EXPECT_EQ(digestOfFile(fetched), digestOfFile(plans));
    xcb_disconnect(c);

    // A file dropped on the picture arrives whole in the host's Downloads/Quorvane.
    const auto photo = folder / "Dropped Photo 7.jpg";
    {
        std::mt19937 random(5);
        std::ofstream out(photo, std::ios::binary);
        for (int i = 0; i < 2600000; ++i)
            out.put(char(random()));
    }
    std::string why;
    ASSERT_TRUE(dropFile(viewerX->display(), photo, why)) << why << viewerSaid();
    const auto arrived = hostHome / "Downloads" / "Quorvane" / "Dropped Photo 7.jpg";
    ASSERT_TRUE(eventually(
        [&] {
            std::error_code error;
            return std::filesystem::file_size(arrived, error) == std::filesystem::file_size(photo) && !error;
        },
        30s))
        << viewerSaid() << hostSaid();
    EXPECT_EQ(digestOfFile(arrived), digestOfFile(photo));

    // The File List window, opened once both batches ended: a row each way, newest first.
    const std::string shows = "file-list-test: shows: ";
    std::string rows;
    ASSERT_TRUE(eventually(
        [&] {
            const std::string said = readAll(viewerLog);
            const auto at = said.rfind(shows);
            if (at == std::string::npos) return false;
            rows = said.substr(at + shows.size(), said.find('\n', at) - at - shows.size());
            return rows.find("Dropped Photo 7.jpg") != std::string::npos;
        },
        10s))
        << viewerSaid();
    std::this_thread::sleep_for(300ms);
    keepScreen(viewerX->display(), "files-road-list.png");
    const auto sent =
        rows.find("\u2b06 · Dropped Photo 7.jpg · 2.6 MB, to Downloads/Quorvane on " + pairing->hostName);
    const auto got = rows.find("\u2b07 · Harbour Plans 2026.bin · 700 KB, from " + pairing->hostName);
    EXPECT_EQ(rows.rfind("Earlier | ", 0), 0u) << rows;
    EXPECT_NE(sent, std::string::npos) << rows;
    EXPECT_NE(got, std::string::npos) << rows;
    EXPECT_LT(sent, got) << "newest first: " << rows;
    EXPECT_NE(rows.find("· Show in Folder", got), std::string::npos) << "the fetched file is there: " << rows;

    // The history on disk: the fetch and the send, one record each.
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
    EXPECT_EQ(out.name, "Dropped Photo 7.jpg");
    EXPECT_EQ(
        FileSendList::lineFor(out, false).rfind("2.6 MB, to Downloads/Quorvane on " + pairing->hostName, 0),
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
