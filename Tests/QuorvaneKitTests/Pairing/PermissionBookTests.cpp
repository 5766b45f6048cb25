/*
 * Exercises the stored permissions of paired devices and the timing check on changes to them. A
 * book is built from optional JSON bytes or loaded from defaults, is changed per device id, and
 * goes back out through data() or save(). Full permission is stored as no entry, so a missing
 * entry means everything in a readable book but refusal in an unreadable one. Several tests
 * rebuild a book from its own data() to show that a decision outlives the object that took it.
 */
#include "QuorvaneKit/Base/Json.hpp"
#include "QuorvaneKit/Pairing/PermissionBook.hpp"

#include "Support/TempFolder.hpp"

#include <gtest/gtest.h>

using namespace quorvane;
using K = DevicePermissions::Kind;

namespace {
Bytes bytes(std::string_view text) {
    return Bytes(text.begin(), text.end());
}
// The two ids differ in their last two digits alone, so an answer for one cannot come from the
// other by accident.
const std::string a = "00112233445566aa", b = "00112233445566bb";
} // namespace

// Setting everything erases the entry instead of writing seven true switches, which is why the
// book ends as exactly {} and not as an object holding a.
TEST(PermissionBook, EverythingHasNoEntry) {
    PermissionBook book;
    EXPECT_EQ(book.permissions(a), DevicePermissions::everything);
    book.set(DevicePermissions::watchOnly, a);
    EXPECT_EQ(book.permissions(a), DevicePermissions::watchOnly);
    EXPECT_EQ(PermissionBook(book.data()), book);
    book.set(DevicePermissions::everything, a);
    EXPECT_TRUE(book.entries().empty());
    EXPECT_EQ(book.data(), bytes("{}"));
}

TEST(PermissionBook, ReadingStoredForms) {
    struct Case {
        std::optional<Bytes> data;
        bool readable;
        // What the book must answer for device a, whether or not the data names it.
        DevicePermissions forA;
    };
    const auto none = DevicePermissions::all(false);
    // No data, zero bytes and {} count as a readable book without entries, so a gets everything.
    // In the fourth row only control is stored: it turns off and the six omitted switches stay on.
    // In the last row the book is readable but a's switch has the wrong type, so a alone is
    // refused everything.
    const Case cases[] = {
        {std::nullopt, true, DevicePermissions::everything},
        {Bytes{}, true, DevicePermissions::everything},
        {bytes("{}"), true, DevicePermissions::everything},
        {bytes(R"({")" + a + R"(":{"control":false}})"), true, DevicePermissions(false, 1, 1, 1, 1, 1, 1)},
        // Damaged stores refuse rather than allow.
        {bytes("not json"), false, none},
        {bytes("[1,2]"), false, none},
        {bytes(R"({")" + a + R"(":{"control":"no"}})"), true, none},
    };
    for (const auto& c : cases) {
        PermissionBook book(c.data);
        EXPECT_EQ(book.readable(), c.readable);
        EXPECT_EQ(book.permissions(a), c.forA);
    }
}

// The number 7 is no valid switch value, so a is listed as unreadable while b's entry in the same
// object still applies.
TEST(PermissionBook, OneBadEntryCostsOnlyItself) {
    const auto stored = bytes(R"({")" + a + R"(":{"sound":7},")" + b + R"(":{"terminal":false}})");
    PermissionBook book(stored);
    EXPECT_TRUE(book.readable());
    EXPECT_EQ(book.unreadableEntries(), std::set<std::string>{a});
    EXPECT_FALSE(book.permissions(b).terminal);
    // The bad entry survives a save untouched.
    book.set(DevicePermissions::watchOnly, b);
    // Changing b and writing the book must carry a's raw JSON along, or the save would erase an
    // entry that this code merely failed to read.
    auto again = json::parse(book.data());
    EXPECT_EQ(again[a], json::parse(R"({"sound":7})"));
    // Deciding anew for that device replaces it.
    book.set(DevicePermissions::everything, a);
    EXPECT_EQ(book.permissions(a), DevicePermissions::everything);
    EXPECT_FALSE(json::parse(book.data()).contains(a));
}

// In an unreadable book the absence of an entry means refusal, so the full permission given to b
// on pairing has to be remembered as a decision. refuseUndecided then writes a refusal for a and
// passes over b.
TEST(PermissionBook, UnreadableBookRefusesUntilDecided) {
    PermissionBook book(bytes("{broken"));
    EXPECT_EQ(book.permissions(a), DevicePermissions::all(false));
    book.paired(b, false);
    EXPECT_EQ(book.permissions(b), DevicePermissions::everything);
    book.refuseUndecided({a, b});
    // The rebuilt book is readable, where a missing entry would mean everything. The refusal of a
    // therefore holds only because it was stored as an entry.
    EXPECT_EQ(PermissionBook(book.data()).permissions(a), DevicePermissions::all(false));
    EXPECT_EQ(PermissionBook(book.data()).permissions(b), DevicePermissions::everything);
}

TEST(PermissionBook, PairedForgetAndKeepOnly) {
    PermissionBook book;
    book.set(DevicePermissions::watchOnly, a);
    book.set(DevicePermissions::watchOnly, b);
    // The flag decides what happens to an earlier entry: true keeps the watch-only choice, false
    // drops it and returns the device to everything.
    book.paired(a, true);
    EXPECT_EQ(book.permissions(a), DevicePermissions::watchOnly);
    book.paired(a, false);
    EXPECT_EQ(book.permissions(a), DevicePermissions::everything);
    // By now a has no entry and b does. Keeping only a removes b's, and naming an id without an
    // entry creates none.
    book.keepOnly({a});
    EXPECT_EQ(book.permissions(b), DevicePermissions::everything);
    book.set(DevicePermissions::watchOnly, b);
    book.forget(b);
    EXPECT_EQ(book.permissions(b), DevicePermissions::everything);
    book.set(DevicePermissions::watchOnly, b);
    book.keepOnly({});
    EXPECT_TRUE(book.entries().empty());
}

TEST(PermissionBook, SaveKeepsAnUnreadableStoreAside) {
    quorvane::testing::TempFolder folder;
    platform::Defaults defaults(folder / "host.json");
    // A bare number is not the stored form of a book, so loading yields an unreadable one instead
    // of failing.
    defaults.set(PermissionBook::defaultsKey, 42);
    auto book = PermissionBook::load(defaults);
    EXPECT_FALSE(book.readable());
    book.set(DevicePermissions::watchOnly, a);
    ASSERT_TRUE(book.save(defaults));
    // The old value is put aside inside an array before the new book takes its key, so the save
    // destroys nothing.
    EXPECT_EQ(defaults.value("devicePermissionsUnreadable"), json::parse("[42]"));
    auto reloaded = PermissionBook::load(defaults);
    EXPECT_TRUE(reloaded.readable());
    EXPECT_EQ(reloaded.permissions(a), DevicePermissions::watchOnly);
    // A second save has nothing more to keep aside.
    ASSERT_TRUE(book.save(defaults));
    EXPECT_EQ(defaults.value("devicePermissionsUnreadable"), json::parse("[42]"));
}

// The quiet time is 1,500,000 units with an open end: 11,499,999 lies 1,499,999 after the input
// and counts as from the session, while 11,500,000 lies exactly 1,500,000 after it and does not.
// Without any recorded input both checks say false.
TEST(PermissionChangeGuard, QuietTimeAfterSessionInput) {
    using G = PermissionChangeGuard;
    EXPECT_TRUE(G::askedFromSession(10'000'000, 11'499'999));
    EXPECT_FALSE(G::askedFromSession(10'000'000, 11'500'000));
    // A question timed before the last input still counts as from the session; a plain unsigned
    // subtraction would wrap to a huge gap here and say false.
    EXPECT_TRUE(G::askedFromSession(10'000'000, 9'000'000));
    EXPECT_FALSE(G::askedFromSession(std::nullopt, 5));
    EXPECT_TRUE(G::answeredFromSession(10'000'000, 11'499'999));
    EXPECT_FALSE(G::answeredFromSession(10'000'000, 11'500'000));
    EXPECT_FALSE(G::answeredFromSession(std::nullopt, 0));
    // The gap is 4, well inside the quiet time. Adding 1,500,000 to the input time would wrap past
    // zero and give the wrong answer.
    EXPECT_TRUE(G::answeredFromSession(UINT64_MAX - 5, UINT64_MAX - 1));
}

TEST(PermissionBook, SwitchesThisVersionDoesNotKnowAreKept) {
    // A newer version turned off a switch this one does not know; every known switch is on.
    const auto stored = bytes(R"({")" + a + R"(":{"control":true,"camera":false},")" + b +
                              R"(":{"sound":false,"camera":false}})");
    PermissionBook book(stored);
    EXPECT_EQ(book.permissions(a), DevicePermissions::everything);
    EXPECT_EQ(json::parse(book.data())[a]["camera"], false);

    // Changing the switches it knows leaves the unknown one as it was.
    book.set(DevicePermissions::watchOnly, a);
    // Full permission normally erases the entry, but b's holds the unknown camera switch, so it
    // must stay and sound is written out as true.
    book.set(DevicePermissions::everything, b);
    const auto saved = json::parse(book.data());
    EXPECT_EQ(saved[a]["camera"], false);
    EXPECT_EQ(saved[a]["control"], false);
    EXPECT_EQ(saved[b]["camera"], false);
    EXPECT_EQ(saved[b]["sound"], true);
    EXPECT_EQ(PermissionBook(book.data()), book);

    // A device paired anew starts from nothing stored.
    book.paired(a, false);
    book.forget(b);
    EXPECT_EQ(book.data(), bytes("{}"));
}
