/*
 * Reads game controllers through SDL. poll() drains SDL's event queue, opens and closes
 * controllers as they come and go, and notes which ones moved; the readings are not stored, since
 * sample() asks SDL for the current ones. The open handles and their order are kept in two members
 * that openIndex() and close() change together, with no lock, so the object belongs to one thread.
 * SDL's subsystem is started before the object is made and stopped by its destructor.
 */
#include "Platform/Controllers/Controllers.hpp"

#include <SDL.h>

#include <algorithm>
#include <map>

namespace quorvane::platform {

namespace {

// The range of Sint16 is uneven: -32768 / 32767 is slightly below -1, and the clamp brings it back
// to -1.
float axis(Sint16 v) {
    return std::clamp(float(v) / 32767.0f, -1.0f, 1.0f);
}

class SdlControllers final : public Controllers {
public:
    // The handles are closed first, while the subsystem they belong to still runs.
    ~SdlControllers() override {
        for (auto& [id, pad] : open_)
            SDL_GameControllerClose(pad);
        SDL_QuitSubSystem(SDL_INIT_GAMECONTROLLER);
    }

    Changes poll() override {
        Changes changes;
        SDL_Event event;
        const auto touched = [&](Id id) {
            if (std::find(changes.values.begin(), changes.values.end(), id) == changes.values.end())
                changes.values.push_back(id);
        };
        while (SDL_PollEvent(&event) == 1) {
            switch (event.type) {
            case SDL_CONTROLLERDEVICEADDED:
                // In this event `which` is a device index; in the other events handled here it is
                // the instance id used as Id.
                openIndex(event.cdevice.which);
                // Also set for a controller that openPresent() had already opened, so `devices`
                // means that list() should be read again, not that it must differ.
                changes.devices = true;
                break;
            case SDL_CONTROLLERDEVICEREMOVED:
                close(event.cdevice.which);
                changes.devices = true;
                break;
            case SDL_CONTROLLERBUTTONDOWN:
            case SDL_CONTROLLERBUTTONUP:
                touched(event.cbutton.which);
                break;
            case SDL_CONTROLLERAXISMOTION:
                touched(event.caxis.which);
                break;
            case SDL_CONTROLLERTOUCHPADDOWN:
            case SDL_CONTROLLERTOUCHPADUP:
                touched(event.ctouchpad.which);
                break;
            default:
                break;
            }
        }
        // A controller may move and be unplugged within one poll. Dropping ids that are no longer
        // open means each id returned can be given to sample().
        std::erase_if(changes.values, [&](Id id) { return !open_.count(id); });
        return changes;
    }

    std::vector<Info> list() const override {
        std::vector<Info> out;
        // at() relies on both members holding the same ids; it would throw for an id missing from
        // the map.
        for (const Id id : order_) {
            SDL_GameController* pad = open_.at(id);
            // SDL gives null for a controller without a name, which a std::string may not be built
            // from.
            const char* name = SDL_GameControllerName(pad);
            out.push_back(Info{id, name ? name : "", SDL_GameControllerHasRumble(pad) == SDL_TRUE,
                               SDL_GameControllerGetNumTouchpads(pad) > 0});
        }
        return out;
    }

    std::optional<PadSample> sample(Id id) const override {
        const auto found = open_.find(id);
        if (found == open_.end()) return std::nullopt;
        SDL_GameController* pad = found->second;
        PadSample s;
        const std::pair<SDL_GameControllerButton, PadButton> buttons[] = {
            {SDL_CONTROLLER_BUTTON_A, PadButton::south},
            {SDL_CONTROLLER_BUTTON_B, PadButton::east},
            {SDL_CONTROLLER_BUTTON_X, PadButton::west},
            {SDL_CONTROLLER_BUTTON_Y, PadButton::north},
            {SDL_CONTROLLER_BUTTON_LEFTSHOULDER, PadButton::leftShoulder},
            {SDL_CONTROLLER_BUTTON_RIGHTSHOULDER, PadButton::rightShoulder},
            {SDL_CONTROLLER_BUTTON_LEFTSTICK, PadButton::leftStick},
            {SDL_CONTROLLER_BUTTON_RIGHTSTICK, PadButton::rightStick},
            {SDL_CONTROLLER_BUTTON_DPAD_UP, PadButton::up},
            {SDL_CONTROLLER_BUTTON_DPAD_DOWN, PadButton::down},
            {SDL_CONTROLLER_BUTTON_DPAD_LEFT, PadButton::left},
            {SDL_CONTROLLER_BUTTON_DPAD_RIGHT, PadButton::right},
            {SDL_CONTROLLER_BUTTON_START, PadButton::menu},
            {SDL_CONTROLLER_BUTTON_BACK, PadButton::view},
            {SDL_CONTROLLER_BUTTON_GUIDE, PadButton::home},
            {SDL_CONTROLLER_BUTTON_TOUCHPAD, PadButton::touchpad}};
        // Each held button sets its bit: south and up together give 0x1 | 0x100 = 0x101.
        for (const auto& [sdl, ours] : buttons)
            if (SDL_GameControllerGetButton(pad, sdl)) s.buttons |= static_cast<std::uint32_t>(ours);
        // SDL's y axes grow downward.
        s.leftX = axis(SDL_GameControllerGetAxis(pad, SDL_CONTROLLER_AXIS_LEFTX));
        // A stick pushed fully up reads -32768, which axis() turns into -1 and the minus sign into
        // 1.
        s.leftY = -axis(SDL_GameControllerGetAxis(pad, SDL_CONTROLLER_AXIS_LEFTY));
        s.rightX = axis(SDL_GameControllerGetAxis(pad, SDL_CONTROLLER_AXIS_RIGHTX));
        s.rightY = -axis(SDL_GameControllerGetAxis(pad, SDL_CONTROLLER_AXIS_RIGHTY));
        // SDL's triggers rest at 0 and reach 32767; the lower bound keeps the promised range of 0
        // to 1 should a negative value come.
        s.leftTrigger = std::max(0.0f, axis(SDL_GameControllerGetAxis(pad, SDL_CONTROLLER_AXIS_TRIGGERLEFT)));
        s.rightTrigger =
            std::max(0.0f, axis(SDL_GameControllerGetAxis(pad, SDL_CONTROLLER_AXIS_TRIGGERRIGHT)));
        return s;
    }

    bool rumble(Id id, std::uint16_t low, std::uint16_t high, std::uint32_t milliseconds) override {
        const auto found = open_.find(id);
        if (found == open_.end()) return false;
        // SDL answers 0 for success and -1 when the controller has no rumble.
        return SDL_GameControllerRumble(found->second, low, high, milliseconds) == 0;
    }

    // Opens the controllers present at start; later ones arrive as events.
    void openPresent() {
        for (int i = 0; i < SDL_NumJoysticks(); ++i)
            openIndex(i);
    }

private:
    // Takes a device index, which shifts as devices come and go, and files the controller under
    // its instance id, which stays the same while it is connected. Joysticks without a controller
    // mapping are passed over.
    void openIndex(int index) {
        if (!SDL_IsGameController(index)) return;
        const Id id = SDL_JoystickGetDeviceInstanceID(index);
        // A controller present at start can come twice, from openPresent() and from its own event.
        // Opening it again would raise SDL's reference count, and the single close would then not
        // release it.
        if (open_.count(id)) return;
        SDL_GameController* pad = SDL_GameControllerOpen(index);
        if (!pad) return;
        open_[id] = pad;
        order_.push_back(id);
    }
    void close(Id id) {
        const auto found = open_.find(id);
        // Joysticks that were never opened end here.
        if (found == open_.end()) return;
        SDL_GameControllerClose(found->second);
        open_.erase(found);
        std::erase(order_, id);
    }

    std::map<Id, SDL_GameController*> open_;
    // The ids of `open_` in the order they were opened, since the map sorts by id.
    std::vector<Id> order_;
};

} // namespace

std::shared_ptr<Controllers> makeSdlControllers(const std::function<void(std::string_view)>& log) {
    // The program handles its own signals, and controllers are read while its window is in the background.
    SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
    SDL_SetHint(SDL_HINT_JOYSTICK_ALLOW_BACKGROUND_EVENTS, "1");
    // On failure no object is made, so the destructor does not stop a subsystem that never
    // started.
    if (SDL_InitSubSystem(SDL_INIT_GAMECONTROLLER) != 0) {
        if (log) log(std::string("game controllers: not read (") + SDL_GetError() + ")");
        return nullptr;
    }
    auto controllers = std::make_shared<SdlControllers>();
    controllers->openPresent();
    return controllers;
}

} // namespace quorvane::platform
