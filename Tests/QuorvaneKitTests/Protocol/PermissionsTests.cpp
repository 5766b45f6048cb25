/*
 * Checks how a device's permission set is written, read back, compared and built from a word list,
 * and then how one act is judged against that set. `DeviceRules::verdict` combines three inputs:
 * the act, the device's permissions and the Mac's current conditions. Expected sets are built with
 * `only`, so a case names what is on and leaves the rest off. The last test ties act names and
 * user sentences to their enum values.
 */
#include "QuorvaneKit/Base/Json.hpp"
#include "QuorvaneKit/Protocol/Permissions.hpp"

#include <gtest/gtest.h>

using namespace quorvane;
using K = DevicePermissions::Kind;

namespace {
// Starts from a set with everything off and switches on the listed kinds, so an unlisted
// permission is off. A kind listed twice has the same effect as once.
DevicePermissions only(std::initializer_list<K> kinds) {
    auto p = DevicePermissions::all(false);
    for (K k : kinds)
        p[k] = true;
    return p;
}
} // namespace

TEST(DevicePermissions, JsonWritesAllSevenKeysAndReadsMissingAsOn) {
    // The comparison is on the exact text, so the false keys must be written out too. Since a
    // missing key reads as on, dropping a false one would grant that permission at the other end.
    EXPECT_EQ(json::writeText(DevicePermissions::watchOnly.toJson()),
              R"({"clipboardFromMac":false,"clipboardToMac":false,"control":false,"filesFromMac":false,)"
              R"("filesToMac":false,"sound":true,"terminal":false})");
    EXPECT_EQ(json::decodePayload<DevicePermissions>(json::write(json::Value::object())),
              DevicePermissions::everything);
    // Only an explicit false switches something off. Null counts as missing, so sound stays on,
    // and the unknown key is ignored: control is off and the other six are on.
    auto p = json::decode<DevicePermissions>(json::parse(R"({"control":false,"sound":null,"extra":1})"));
    EXPECT_EQ(p, only({K::clipboardFromMac, K::clipboardToMac, K::filesToMac, K::filesFromMac, K::sound,
                       K::terminal}));
    for (auto m : {DevicePermissions::watchOnly, only({K::terminal}), DevicePermissions::all(false)})
        EXPECT_EQ(json::decodePayload<DevicePermissions>(json::encodePayload(m)), m);
}

TEST(DevicePermissions, JsonOfTheWrongKindFails) {
    // Null is tolerated, but 1 and "true" are not converted to a boolean, and a payload that is
    // not an object fails as a whole.
    for (const char* text : {R"({"sound":1})", R"({"control":"true"})", "[]", "true"})
        EXPECT_THROW(json::decode<DevicePermissions>(json::parse(text)), json::JsonError) << text;
}

TEST(DevicePermissions, WithheldAndCovers) {
    // The list is compared in order, so the sequence in which withheld kinds are reported is part
    // of the contract. Sound is absent because `watchOnly` grants it.
    EXPECT_EQ(DevicePermissions::watchOnly.withheld(),
              (std::vector<K>{K::control, K::clipboardFromMac, K::clipboardToMac, K::filesToMac,
                              K::filesFromMac, K::terminal}));
    EXPECT_TRUE(DevicePermissions::everything.withheld().empty());
    EXPECT_FALSE(DevicePermissions::watchOnly.covers(DevicePermissions::everything));
    EXPECT_TRUE(DevicePermissions::everything.covers(DevicePermissions::watchOnly));
    // One set covers another when it grants at least what the other grants, so a set with
    // everything off is covered here. Terminal and sound alone do not cover one another.
    EXPECT_TRUE(only({K::terminal}).covers(DevicePermissions::all(false)));
    EXPECT_FALSE(only({K::terminal}).covers(only({K::sound})));
    EXPECT_TRUE(DevicePermissions::watchOnly.watchesOnly());
}

TEST(DevicePermissions, FromList) {
    struct Case {
        const char* list;
        std::optional<DevicePermissions> expected;
    };
    // An empty list, or one of separators only, is valid and means everything off, while nullopt
    // marks a list that could not be read. "everything" stands alone and cannot be combined with a
    // kind, the words are case-sensitive, and a repeated kind counts once.
    const Case cases[] = {
        {"control, sound", only({K::control, K::sound})},
        {"", DevicePermissions::all(false)},
        {", ,", DevicePermissions::all(false)},
        {"watch", DevicePermissions::watchOnly},
        {"everything", DevicePermissions::everything},
        {"watch sound", std::nullopt},
        {"everything,control", std::nullopt},
        {"Control", std::nullopt},
        {"terminal,terminal", only({K::terminal})},
    };
    for (const auto& c : cases)
        EXPECT_EQ(DevicePermissions::fromList(c.list), c.expected) << c.list;
}

TEST(DeviceRules, Verdicts) {
    // The flags stand for locked, may be unlocked by the device, and clipboard sharing switched
    // on, in that order.
    const MacConditions open{false, false, true}, locked{true, false, true},
        lockedMayUnlock{true, true, true}, noClipboard{false, false, false},
        lockedNoClipboard{true, false, false};
    const auto everything = DevicePermissions::everything, none = DevicePermissions::all(false),
               watch = DevicePermissions::watchOnly;
    struct Case {
        DeviceAct act;
        DevicePermissions p;
        MacConditions mac;
        DeviceVerdict expected;
    };
    using V = DeviceVerdict;
    using A = DeviceAct;
    // When several reasons apply, the order matters: a missing clipboard permission is reported
    // before the switched-off clipboard, and a locked Mac before it too. Either file direction is
    // enough for a files connection. The permission to unlock lets input and dock actions through
    // a locked screen, but not presence or a new shell.
    const Case cases[] = {
        {A::filesConnection, only({K::filesFromMac}), open, V::allowed},
        {A::filesConnection, only({K::filesToMac}), locked, V::allowed},
        {A::filesConnection, DevicePermissions::watchOnly, locked, V::notAllowed},
        {A::windowFrame, none, open, V::allowed},
        {A::windowFrame, none, locked, V::locked},
        {A::presence, everything, lockedMayUnlock, V::locked},
        {A::input, everything, lockedMayUnlock, V::allowed},
        {A::input, everything, locked, V::locked},
        {A::dockAction, everything, lockedMayUnlock, V::allowed},
        {A::clipboardToMac, everything, noClipboard, V::switchedOff},
        {A::clipboardFromMac, everything, noClipboard, V::switchedOff},
        {A::clipboardToMac, everything, lockedNoClipboard, V::locked},
        {A::clipboardToMac, watch, noClipboard, V::notAllowed},
        {A::lockMac, only({K::control}), open, V::allowed},
        {A::lockMac, only({K::control}), locked, V::allowed},
        {A::sound, watch, locked, V::allowed},
        {A::startShell, everything, lockedMayUnlock, V::locked},
        {A::terminalConnection, everything, locked, V::allowed},
        {A::secondDisplay, watch, open, V::notAllowed},
    };
    for (const auto& c : cases)
        EXPECT_EQ(DeviceRules::verdict(c.act, c.p, c.mac), c.expected) << toString(c.act);
}

TEST(DeviceRules, ActNamesRoundTripAndSentences) {
    // The bound is the number of act values tested, running from 0 to 23 without gaps. An act
    // added after them is covered once the bound is raised.
    for (int i = 0; i < 24; ++i) {
        DeviceAct act{};
        // A failed parse stops the test here, since `act` would hold no meaningful result to
        // compare.
        ASSERT_TRUE(parse(toString(static_cast<DeviceAct>(i)), act));
        EXPECT_EQ(static_cast<int>(act), i);
    }
    EXPECT_EQ(toString(DeviceAct::presence), "presence");
    EXPECT_EQ(DeviceRules::sentence(K::terminal, "pc"),
              "That computer does not let this device open a terminal.");
    // Leaving out the second argument gives the same sentence as passing "pc".
    EXPECT_EQ(DeviceRules::sentence(K::terminal), "That computer does not let this device open a terminal.");
    EXPECT_EQ(DeviceRules::sentence(K::control, "PC"), "That computer lets this device watch only.");
}
