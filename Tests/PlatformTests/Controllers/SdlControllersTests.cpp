// The SDL backend against SDL's own virtual joystick: the real code path of a controller, without hardware.
#include "Platform/Controllers/Controllers.hpp"

#include <SDL.h>
#include <gtest/gtest.h>

namespace quorvane::platform {
namespace {

// Filled by the rumble callback, so a test can tell how many commands reached the pad and with
// which strengths.
struct Motors {
    int calls = 0;
    Uint16 low = 0, high = 0;
};

// Attaches a joystick that exists only inside SDL and keeps it open so that its inputs can be set.
// SDL holds a pointer to `motors` while the pad is attached, so the object must stay at its
// address until `detach()`.
struct VirtualPad {
    int index = -1;
    SDL_Joystick* joystick = nullptr;
    Motors motors;

    explicit VirtualPad(const char* name) {
        SDL_VirtualJoystickDesc desc{};
        desc.version = SDL_VIRTUAL_JOYSTICK_DESC_VERSION;
        desc.type = SDL_JOYSTICK_TYPE_GAMECONTROLLER;
        desc.naxes = SDL_CONTROLLER_AXIS_MAX;
        desc.nbuttons = SDL_CONTROLLER_BUTTON_MAX;
        desc.name = name;
        desc.userdata = &motors;
        // A lambda without captures converts to the plain function pointer SDL wants; the object
        // comes back through `userdata`. Returning 0 tells SDL that the rumble worked.
        desc.Rumble = [](void* userdata, Uint16 low, Uint16 high) {
            auto* m = static_cast<Motors*>(userdata);
            ++m->calls;
            m->low = low;
            m->high = high;
            return 0;
        };
        index = SDL_JoystickAttachVirtualEx(&desc);
        if (index >= 0) joystick = SDL_JoystickOpen(index);
    }
    ~VirtualPad() {
        if (joystick) SDL_JoystickClose(joystick);
        detach();
    }
    void detach() {
        if (!joystick) return;
        // The id is read before the close, while the handle is still valid. SDL detaches by device
        // index, which can shift as devices come and go, so the loop looks for the index that now
        // carries this id.
        const SDL_JoystickID id = SDL_JoystickInstanceID(joystick);
        SDL_JoystickClose(joystick);
        joystick = nullptr;
        for (int i = 0; i < SDL_NumJoysticks(); ++i)
            if (SDL_JoystickGetDeviceInstanceID(i) == id) SDL_JoystickDetachVirtual(i);
    }
};

TEST(SdlControllers, AVirtualPadIsListedReadRumbledAndRemoved) {
    std::vector<std::string> lines;
    auto controllers = makeSdlControllers([&](std::string_view line) { lines.emplace_back(line); });
    ASSERT_TRUE(controllers) << (lines.empty() ? "" : lines.front());
    EXPECT_TRUE(controllers->list().empty());

    VirtualPad pad("Virtual pad");
    ASSERT_GE(pad.index, 0) << SDL_GetError();
    EXPECT_TRUE(controllers->poll().devices);
    const auto list = controllers->list();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].name, "Virtual pad");
    EXPECT_TRUE(list[0].hasRumble);
    const auto id = list[0].id;

    SDL_JoystickSetVirtualButton(pad.joystick, SDL_CONTROLLER_BUTTON_A, SDL_PRESSED);
    SDL_JoystickSetVirtualButton(pad.joystick, SDL_CONTROLLER_BUTTON_BACK, SDL_PRESSED);
    SDL_JoystickSetVirtualAxis(pad.joystick, SDL_CONTROLLER_AXIS_LEFTY, -32768);
    SDL_JoystickSetVirtualAxis(pad.joystick, SDL_CONTROLLER_AXIS_TRIGGERRIGHT, 32767);
    // The setters only store new state in the virtual device; this poll brings it into the sample
    // read below.
    const auto changes = controllers->poll();
    EXPECT_EQ(changes.values, std::vector<Controllers::Id>{id});
    const auto sample = controllers->sample(id);
    ASSERT_TRUE(sample);
    EXPECT_TRUE(sample->has(PadButton::south));
    EXPECT_TRUE(sample->has(PadButton::view));
    EXPECT_FALSE(sample->has(PadButton::east));
    // Pushed away from the player is up, and the far end is held at 1.
    EXPECT_FLOAT_EQ(sample->leftY, 1.0f);
    EXPECT_FLOAT_EQ(sample->rightTrigger, 1.0f);
    EXPECT_FLOAT_EQ(sample->leftTrigger, 0.0f);

    // The strengths differ so that swapped motors would show, and 257 has both of its bytes set,
    // so a value cut to one byte would show too.
    EXPECT_TRUE(controllers->rumble(id, 65535, 257, 1000));
    EXPECT_EQ(pad.motors.calls, 1);
    EXPECT_EQ(pad.motors.low, 65535);
    EXPECT_EQ(pad.motors.high, 257);

    pad.detach();
    EXPECT_TRUE(controllers->poll().devices);
    EXPECT_TRUE(controllers->list().empty());
    // An id kept past the removal gives no sample and a refused rumble.
    EXPECT_FALSE(controllers->sample(id));
    EXPECT_FALSE(controllers->rumble(id, 1, 1, 1));
}

} // namespace
} // namespace quorvane::platform
