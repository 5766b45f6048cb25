/*
 * Checks the text names of controller inputs and the JSON form of ControllerState, where such
 * names appear in the pressed list. Both are matched strictly: a name in another case is refused
 * by parse and makes a whole state fail to decode.
 */
#include "QuorvaneKit/Base/Json.hpp"
#include "QuorvaneKit/Protocol/ControllerState.hpp"

#include <gtest/gtest.h>

using namespace quorvane;

TEST(ControllerInput, TextsAreExact) {
    EXPECT_EQ(allControllerInputs.back(), ControllerInput::home);
    for (auto input : allControllerInputs) {
        ControllerInput back{};
        ASSERT_TRUE(parse(toString(input), back));
        EXPECT_EQ(back, input);
    }
    ControllerInput out{};
    // Case, a trailing blank and an empty text all count as no match; nothing is trimmed or
    // folded.
    for (const char* text : {"South", "L1", "HOME", "", "south "})
        EXPECT_FALSE(parse(text, out)) << text;
    EXPECT_EQ(toString(ControllerInput::options), "options");
}

TEST(ControllerState, JsonRoundTripAndRequiredMembers) {
    ControllerState state;
    state.leftStick = {0.1f, -1.0f};
    state.rightStick = {1.0f, 0.25f};
    state.l2 = 0.3f;
    state.pressed = {ControllerInput::r3, ControllerInput::south};
    EXPECT_EQ(json::decodePayload<ControllerState>(json::encodePayload(state)), state);

    // The order of `pressed` carries no meaning.
    const auto a = json::decodePayload<ControllerState>(asBytes(
        R"({"leftStick":{"x":0,"y":0},"rightStick":{"x":0,"y":0},"l2":0,"r2":1,"pressed":["home","east"]})"));
    // The members are reordered and east comes twice, yet b must equal a: pressed compares as a
    // set.
    const auto b = json::decodePayload<ControllerState>(asBytes(
        R"({"pressed":["east","home","east"],"r2":1,"l2":0,"rightStick":{"y":0,"x":0},"leftStick":{"x":0,"y":0}})"));
    EXPECT_EQ(a, b);

    // One defect each: no pressed list, a stick without y, and a capital in Home.
    for (const char* text : {
             R"({"leftStick":{"x":0,"y":0},"rightStick":{"x":0,"y":0},"l2":0,"r2":1})",
             R"({"leftStick":{"x":0},"rightStick":{"x":0,"y":0},"l2":0,"r2":1,"pressed":[]})",
             R"({"leftStick":{"x":0,"y":0},"rightStick":{"x":0,"y":0},"l2":0,"r2":1,"pressed":["Home"]})",
         })
        EXPECT_THROW(json::decodePayload<ControllerState>(asBytes(text)), json::JsonError) << text;
}
