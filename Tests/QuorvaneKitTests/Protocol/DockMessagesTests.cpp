/*
 * Checks the Dock messages as JSON and how DockIconBook decides which icons go into a list. The
 * book learns from a DockRequest whether the client watches and which icon keys it has; list()
 * then asks a callback for icon bytes and does not send a key again once it has gone out. The Dock
 * struct plays the host and supplies filler icons of chosen sizes, since the book's tests turn on
 * keys and byte counts.
 */
#include "QuorvaneKit/Protocol/DockMessages.hpp"
#include "Support/Payloads.hpp"

#include <gtest/gtest.h>

using namespace quorvane;
using namespace quorvane::testing;

namespace {

// The id doubles as the name. The key joins id and version with @, so a new version gives a new
// key, and an empty version leaves the @ at the end.
DockApp dockApp(const std::string& id, const std::string& version = "1.0") {
    return DockApp{id, id, true, false, DockApp::iconKeyFor(id, version), std::nullopt};
}

// The host's Dock: each app's icon is a PNG of the given size.
struct Dock {
    std::vector<DockApp> apps;
    std::map<std::string, std::size_t> iconSizes;
    DockList listFor(DockIconBook& book) {
        return book.list(apps, [&](const DockApp& a) -> std::optional<Bytes> {
            auto it = iconSizes.find(a.id);
            if (it == iconSizes.end()) return std::nullopt;
            return Bytes(it->second, 0x89);
        });
    }
};

std::vector<std::string> withIcons(const DockList& list) {
    std::vector<std::string> out;
    for (const auto& a : list.apps)
        if (a.icon) out.push_back(a.id);
    return out;
}

} // namespace

TEST(DockMessages, PayloadsRoundTripWithBase64Icons) {
    DockList list{{dockApp("com.example.mail"), dockApp("com.example.notes", "")}, DockList::notQuitNote("Notes")};
    list.apps[0].icon = Bytes{0x89, 'P', 'N', 'G'};
    list.apps[1].front = true;
    EXPECT_EQ(overTheWire(list), list);
    EXPECT_EQ(list.apps[1].iconKey, "com.example.notes@");
    EXPECT_EQ(*list.note, "Notes has not quit. It may be asking something on the computer's screen.");
    // The four icon bytes become iVBORw== in base64, and the JSON keys come out in alphabetical
    // order.
    EXPECT_EQ(toString(json::encodePayload(list.apps[0])),
              R"({"front":false,"icon":"iVBORw==","iconKey":"com.example.mail@1.0","id":"com.example.mail",)"
              R"("name":"com.example.mail","running":true})");

    EXPECT_EQ(read<DockRequest>(R"({"watch":true,"haveIcons":["a@1"]})"), (DockRequest{true, {"a@1"}}));
    EXPECT_EQ(overTheWire(DockAction{"com.example.mail", DockAction::forceQuit}).action, "forceQuit");

    const std::vector<std::pair<const char*, std::function<void()>>> bad = {
        {"request without icons", [] { read<DockRequest>(R"({"watch":true})"); }},
        {"icon key as a number", [] { read<DockRequest>(R"({"watch":true,"haveIcons":[1]})"); }},
        {"list without apps", [] { read<DockList>(R"({"note":"x"})"); }},
        {"app without icon key",
         [] { read<DockList>(R"({"apps":[{"id":"a","name":"a","running":true,"front":false}]})"); }},
        {"icon that is not base64",
         [] {
             // A percent sign is outside the base64 alphabet.
             read<DockApp>(R"({"id":"a","name":"a","running":true,"front":false,"iconKey":"a@","icon":"%"})");
         }},
        {"action without a word", [] { read<DockAction>(R"({"id":"a"})"); }},
    };
    for (const auto& [what, run] : bad)
        EXPECT_THROW(run(), json::JsonError) << what;
}

TEST(DockIconBook, EachIconTravelsOnceUnlessTheClientAsksWithoutIt) {
    DockIconBook book;
    Dock dock{{dockApp("mail"), dockApp("notes"), dockApp("finder")}, {{"mail", 100}, {"notes", 100}, {"finder", 100}}};
    EXPECT_FALSE(book.request(DockRequest{false, {}}));

    EXPECT_TRUE(book.request(DockRequest{true, {"finder@1.0"}}));
    // finder is left out because the request listed its key; the list after the next request shows
    // that the keys just sent are remembered as well.
    EXPECT_EQ(withIcons(dock.listFor(book)), (std::vector<std::string>{"mail", "notes"}));
    // A second watch naming no icons does not bring them again.
    EXPECT_TRUE(book.request(DockRequest{true, {}}));
    EXPECT_TRUE(withIcons(dock.listFor(book)).empty());
    // A new version is a new key.
    dock.apps[0].iconKey = DockApp::iconKeyFor("mail", "2.0");
    EXPECT_EQ(withIcons(dock.listFor(book)), (std::vector<std::string>{"mail"}));
    EXPECT_TRUE(book.watching());
}

TEST(DockIconBook, IconsPastTheBudgetWaitForALaterList) {
    DockIconBook book;
    const std::size_t big = DockIconBook::iconBudget / 2;
    // With an even budget a and b leave 10 bytes free. c needs 11 and must wait, and d waits
    // behind it although its 5 would fit, so apps are served in order. The second list starts with
    // a fresh budget.
    Dock dock{{dockApp("a"), dockApp("b"), dockApp("c"), dockApp("d")}, {{"a", big}, {"b", big - 10}, {"c", 11}, {"d", 5}}};
    book.request(DockRequest{true, {}});
    EXPECT_EQ(withIcons(dock.listFor(book)), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(withIcons(dock.listFor(book)), (std::vector<std::string>{"c", "d"}));
    EXPECT_TRUE(withIcons(dock.listFor(book)).empty());
}
