/*
 * Checks how a stored controller mapping is read from JSON and written back, and how a stream of
 * controller states becomes menu navigation. The JSON tests pin both the stored format and which
 * damage is tolerated: unknown names and absent mapping members are passed over, while a malformed
 * known one refuses the document. The navigation tests feed hand-made states with explicit times
 * into a reader that remembers what is held between calls, so the order and times of the steps
 * matter. The last test picks rectangles by position.
 */
#include "QuorvaneKit/Base/Json.hpp"
#include "QuorvaneKit/Input/ControllerMapping.hpp"
#include "QuorvaneKit/Input/ControllerNavigation.hpp"

#include <gtest/gtest.h>

namespace quorvane {
namespace {

using I = ControllerInput;
using A = ControllerAction;

// A JsonError from the parser and one from fromJson both become an empty optional, so a refusal
// does not tell which of the two rejected the text.
std::optional<ControllerAction> readAction(const char* text) {
    try {
        return ControllerAction::fromJson(json::parse(std::string_view(text)));
    } catch (const json::JsonError&) {
        return std::nullopt;
    }
}

// Nothing is caught here: a refused document has to come back as an empty optional, and an
// escaping exception would fail the test.
std::optional<ControllerMapping> readMapping(const std::string& text) {
    return ControllerMapping::read(asBytes(text));
}

TEST(ControllerAction, ReadsExactlyOneKnownCase) {
    // Two known cases in one object are ambiguous and refused, while an unknown name beside a
    // known one, as with "tap" below, does not count.
    EXPECT_FALSE(readAction(R"({"key":{"code":1,"modifiers":0},"none":{}})"));
    EXPECT_FALSE(readAction(R"({})"));
    EXPECT_FALSE(readAction(R"({"tap":{}})"));
    EXPECT_EQ(readAction(R"({"none":{},"tap":{}})"), A::none());
    EXPECT_FALSE(readAction(R"({"key":{"code":1}})"));
    EXPECT_EQ(readAction(R"({"key":{"code":12,"modifiers":1,"extra":true}})"),
              A::key(12, InputEvent::KeyModifiers::command));
    // 65536 is one more than 16 bits can hold, so it must be refused rather than wrap to key 0.
    EXPECT_FALSE(readAction(R"({"key":{"code":65536,"modifiers":0}})"));
    EXPECT_FALSE(readAction(R"({"key":{"code":1,"modifiers":-1}})"));
    EXPECT_FALSE(readAction(R"({"mouseButton":{}})"));
    // Even a case without values needs an object as its payload; a number is refused.
    EXPECT_FALSE(readAction(R"({"scrollUp":7})"));
}

TEST(ControllerAction, EveryCaseRoundTripsAndMouseButtonUsesUnderscoreZero) {
    // The "_0" member is part of the stored format, so renaming it would make saved button
    // bindings unreadable.
    EXPECT_EQ(json::writeText(A::mouseButton(2).toJson()), R"({"mouseButton":{"_0":2}})");
    EXPECT_EQ(json::writeText(A::scrollDown().toJson()), R"({"scrollDown":{}})");
    for (const auto& a : {A::none(), A::key(126, InputEvent::KeyModifiers(0x0F)), A::mouseButton(7),
                          A::scrollUp(), A::scrollDown()})
        EXPECT_EQ(A::fromJson(a.toJson()), a);
    for (const auto& m : {StickMode::none(), StickMode::mouse(1400), StickMode::scroll(800.5f),
                          StickMode::arrows(), StickMode::wasd()})
        EXPECT_EQ(StickMode::fromJson(m.toJson()), m);
    // A mouse mode without its number is an error here; no default speed is filled in.
    EXPECT_THROW(StickMode::fromJson(json::parse(std::string_view(R"({"mouse":{}})"))), json::JsonError);
}

TEST(ControllerAction, DisplayNames) {
    EXPECT_EQ(A::key(12, InputEvent::KeyModifiers::command).displayName(), "Super + Q");
    EXPECT_EQ(A::key(49).displayName(), "Space");
    // A code without a name falls back to its number, as mouse button 7 does below.
    EXPECT_EQ(A::key(200).displayName(), "Key 200");
    // The modifier order in the text is fixed: Ctrl, Alt, Shift, Super, then the key.
    EXPECT_EQ(A::key(0, InputEvent::KeyModifiers(0x0F)).displayName(), "Ctrl + Alt + Shift + Super + A");
    EXPECT_EQ(A::mouseButton(3).displayName(), "Back click");
    EXPECT_EQ(A::mouseButton(7).displayName(), "Mouse button 7");
    EXPECT_EQ(ControllerAction::keyNames().size(), 61u);
    EXPECT_EQ(ControllerAction::keyChoices().back().first, "Key F12");
    // The order of the choices is pinned as well: a key inserted before position 35 would move the
    // digit 0, whose code is 29, and fail here.
    EXPECT_EQ(ControllerAction::keyChoices()[35].first, "Key 0");
    EXPECT_EQ(ControllerAction::keyChoices()[35].second, A::key(29));
    EXPECT_EQ(displayName(I::options), "View / Share");
}

TEST(ControllerMapping, ActionForHomeIsAlwaysNone) {
    auto m = ControllerMapping::standard();
    // A binding stored for home is overruled by action(), so reading the actions map directly
    // would give a different answer from the method.
    m.actions[I::home] = A::key(4);
    EXPECT_EQ(m.action(I::home), A::none());
    EXPECT_EQ(ControllerMapping::standard().action(I::l2), A::mouseButton(1));
    // An input without an entry yields none; action() does not fall back to the standard binding,
    // here mouse button 1 for l2.
    m.actions.clear();
    EXPECT_EQ(m.action(I::l2), A::none());
    EXPECT_EQ(ControllerMapping::standard().actions.size(), 16u);
}

TEST(ControllerMapping, LenientReaderTakesTheStandardForAbsentMembers) {
    EXPECT_EQ(readMapping("{}"), ControllerMapping::standard());
    auto off = ControllerMapping::standard();
    off.enabled = false;
    // An explicit null counts as absent, so leftStick keeps its standard value and enabled is the
    // sole difference.
    EXPECT_EQ(readMapping(R"({"enabled":false,"leftStick":null})"), off);
    auto empty = ControllerMapping::standard();
    empty.actions.clear();
    // A present but empty actions object means no bindings at all, unlike an absent one, which
    // brings in the standard set.
    EXPECT_EQ(readMapping(R"({"actions":{}})"), empty);
    EXPECT_EQ(readMapping(json::writeText(ControllerMapping::standard().toJson())),
              ControllerMapping::standard());
}

TEST(ControllerMapping, BadStoredDocumentsDoNotRead) {
    EXPECT_FALSE(readMapping(R"({"triggerPress":"half"})"));
    EXPECT_FALSE(readMapping("not json"));
    EXPECT_FALSE(readMapping("[]"));
    // One malformed action under a known input refuses the whole document instead of dropping that
    // binding.
    EXPECT_FALSE(readMapping(R"({"actions":{"south":{"key":{}}}})"));
    EXPECT_FALSE(readMapping(R"({"actions":[]})"));
    // Names that are no input are passed over; the known ones still count.
    const auto unknown = readMapping(
        R"({"actions":{"South":{"none":{}},"paddle1":{"scrollUp":{}},"east":{"scrollDown":{}}}})");
    ASSERT_TRUE(unknown);
    // "South" with a capital is no input either, which leaves east alone. The size also shows that
    // a present actions object replaces the 16 standard bindings and is not merged into them.
    EXPECT_EQ(unknown->actions.size(), 1u);
    EXPECT_EQ(unknown->action(I::east), A::scrollDown());
}

TEST(ControllerMapping, TenThousandBindingsAreRefusedOrFolded) {
    // Ten thousand distinct names: far past any mapping this viewer writes, so the document is refused
    // unread.
    std::string big = R"({"actions":{)";
    // The comma is left out before the first entry so that the JSON stays valid. The names k0 to
    // k9999 are no inputs and would merely be passed over, so size is what refuses this document
    // of about 409,000 bytes.
    for (int i = 0; i < 10000; ++i)
        big +=
            (i ? "," : "") + std::string("\"k") + std::to_string(i) + R"(":{"key":{"code":1,"modifiers":0}})";
    big += "}}";
    // Guards the premise: if the limit were raised above this document, the failure would show
    // here first.
    EXPECT_GT(big.size(), ControllerMapping::maxStoredBytes);
    EXPECT_FALSE(readMapping(big));
    // Below the size limit the same input named many times keeps one action.
    std::string repeated = R"({"actions":{)";
    for (int i = 0; i < 1000; ++i)
        repeated += (i ? "," : "") + std::string(R"("south":{"key":{"code":)") + std::to_string(i) +
                    R"(,"modifiers":0}})";
    repeated += "}}";
    const auto read = readMapping(repeated);
    ASSERT_TRUE(read);
    // The check leaves open which of the codes 0 to 999 is kept; it requires just a single entry
    // for south.
    EXPECT_EQ(read->actions.size(), 1u);
}

TEST(ControllerInput, TextsAreExactAndTwoAreTriggers) {
    ControllerInput input{};
    EXPECT_FALSE(parse("South", input));
    EXPECT_TRUE(parse("south", input));
    EXPECT_EQ(allControllerInputs.back(), I::home);
    EXPECT_EQ(std::count_if(allControllerInputs.begin(), allControllerInputs.end(), isTrigger), 2);
}

// Navigation.

using Nav = ControllerNavCommand;
using D = ControllerNavCommand::Direction;

// Builds a state from pressed buttons and an optional left stick, which is at rest when left out.
ControllerState pressing(std::set<I> pressed, ControllerState::Stick left = {}) {
    ControllerState s;
    s.pressed = std::move(pressed);
    s.leftStick = left;
    return s;
}

TEST(ControllerNavReader, RepeatsOnCadenceAndWaitsHalfAnIntervalAfterALateStep) {
    ControllerNavReader reader;
    std::vector<double> moves;
    // Eighty-one steps of 10 ms run from 10.0 to 10.8. The press moves at once, the first repeat
    // follows after 0.45 s and later ones every 0.14 s, giving 10.45, 10.59 and 10.73; the next,
    // at 10.87, falls outside the loop.
    for (int i = 0; i <= 80; ++i) {
        const double t = 10.0 + i * 0.01;
        for (const auto& c : reader.step(pressing({I::right}), t))
            if (c == Nav::move(D::right)) moves.push_back(t);
    }
    ASSERT_GE(moves.size(), 4u);
    EXPECT_DOUBLE_EQ(moves[0], 10.0);
    EXPECT_NEAR(moves[1], 10.45, 1e-9);
    EXPECT_NEAR(moves[2], 10.59, 1e-9);
    EXPECT_NEAR(moves[3], 10.73, 1e-9);

    ControllerNavReader late;
    late.step(pressing({I::right}), 10.0);
    // The repeat was due at 10.45 but the step comes at 11.0. The missed repeats collapse into one
    // move, and the next waits half of 0.14 s, hence 11.07.
    EXPECT_EQ(late.step(pressing({I::right}), 11.0), std::vector<Nav>{Nav::move(D::right)});
    EXPECT_NEAR(*late.nextRepeat(), 11.07, 1e-9);
}

TEST(ControllerNavReader, HeldDirectionWinsAndOrderBreaksTies) {
    ControllerNavReader r;
    r.step(pressing({I::right}), 0);
    // Right was held first and keeps control, and its own repeat is not due before 0.45. Once
    // right is released, down takes over with an immediate move.
    EXPECT_TRUE(r.step(pressing({I::right, I::down}), 0.1).empty());
    EXPECT_EQ(r.step(pressing({I::down}), 0.2), std::vector<Nav>{Nav::move(D::down)});
    ControllerNavReader both;
    EXPECT_EQ(both.step(pressing({I::up, I::left}), 0), std::vector<Nav>{Nav::move(D::up)});
}

TEST(ControllerNavReader, ResetIgnoresWhatIsHeld) {
    ControllerNavReader r;
    r.reset(pressing({I::south}, {0, 0.8f}));
    EXPECT_TRUE(r.step(pressing({I::south}, {0, 0.8f}), 0).empty());
    // A stick at 0.2 counts as let go without being fully centred, so both the button and the
    // stick can act again in the next step.
    EXPECT_TRUE(r.step(pressing({}, {0, 0.2f}), 0.1).empty());
    EXPECT_EQ(r.step(pressing({I::south}, {0, 0.8f}), 0.2),
              (std::vector<Nav>{Nav::choose(), Nav::move(D::up)}));
}

TEST(ControllerNavReader, StickHysteresisAndSwing) {
    ControllerNavReader r;
    EXPECT_EQ(r.step(pressing({}, {0.6f, 0.2f}), 0), std::vector<Nav>{Nav::move(D::right)});
    // The stick drops below its starting tilt yet still points mostly right, so no new move is
    // sent.
    EXPECT_TRUE(r.step(pressing({}, {0.5f, 0.4f}), 0.01).empty());
    EXPECT_TRUE(r.step(pressing({}, {0.3f, 0.1f}), 0.02).empty());
    EXPECT_EQ(r.step(pressing({}, {0.4f, 0.7f}), 0.03), std::vector<Nav>{Nav::move(D::up)});
    // The larger axis changes from y to x without a return to the centre, which moves at once,
    // well before a repeat would be due.
    EXPECT_EQ(r.step(pressing({}, {0.7f, 0.4f}), 0.04), std::vector<Nav>{Nav::move(D::right)});
}

TEST(NavigationGeometry, FirstReadsRowsAndNextPrefersOverlap) {
    using R = NavigationGeometry::Rect;
    // Rectangle 2 is two units lower than rectangle 1 but counts as the same row, so the one
    // further left wins. Rectangle 3 is leftmost of all but lies in a lower row.
    EXPECT_EQ(NavigationGeometry::first<int>(
                  {{1, R{100, 50, 10, 10}}, {2, R{10, 52, 10, 10}}, {3, R{0, 200, 10, 10}}}),
              2);
    EXPECT_FALSE(NavigationGeometry::first<int>({}));
    const R f{0, 0, 100, 50};
    // The second candidate is nearer to the right, 5 units against 10, but shares no vertical span
    // with the start. Overlap outweighs distance, and the same holds for the downward case below.
    EXPECT_EQ(
        NavigationGeometry::next<int>(f, D::right, {{1, R{110, 0, 100, 50}}, {2, R{105, 200, 100, 50}}}), 1);
    EXPECT_EQ(NavigationGeometry::next<int>(f, D::down, {{1, R{0, 60, 100, 50}}, {2, R{200, 55, 100, 50}}}),
              1);
    // With nothing in the asked direction the result is empty; there is no wrapping round to the
    // other side.
    EXPECT_FALSE(NavigationGeometry::next<int>(f, D::up, {{1, R{0, 60, 100, 50}}}));
}

} // namespace
} // namespace quorvane
