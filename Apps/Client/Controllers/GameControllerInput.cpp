/*
 * Polls the controllers on the main queue and turns what they report into events for the session's
 * host, either as whole game pad states or, through the translator, as keys and mouse. update()
 * weighs session, permissions, focus and mapping, and is the one place that turns playing on. In
 * pad mode a change marks its pad dirty and a queued flush sends the newest state; in key mode
 * stepNow() steps the translator, again on each read while something must keep moving. When
 * playing stops, releases go out as far as the session still permits. Under a sheet, the driving
 * controller's input goes to navigation instead.
 */
#include "Client/Controllers/GameControllerInput.hpp"

#include <algorithm>
#include <fmt/format.h>

namespace quorvane::client {

namespace {

using platform::PadButton;

// Triggers stay analogue values and get no entry in pressed. The touchpad button is not in this
// table, so flushPads() adds it to the pad state itself.
ControllerState stateOf(const platform::PadSample& s) {
    ControllerState state;
    state.leftStick = {s.leftX, s.leftY};
    state.rightStick = {s.rightX, s.rightY};
    state.l2 = s.leftTrigger;
    state.r2 = s.rightTrigger;
    const std::pair<PadButton, ControllerInput> buttons[] = {
        {PadButton::south, ControllerInput::south},     {PadButton::east, ControllerInput::east},
        {PadButton::west, ControllerInput::west},       {PadButton::north, ControllerInput::north},
        {PadButton::leftShoulder, ControllerInput::l1}, {PadButton::rightShoulder, ControllerInput::r1},
        {PadButton::leftStick, ControllerInput::l3},    {PadButton::rightStick, ControllerInput::r3},
        {PadButton::up, ControllerInput::up},           {PadButton::down, ControllerInput::down},
        {PadButton::left, ControllerInput::left},       {PadButton::right, ControllerInput::right},
        {PadButton::menu, ControllerInput::menu},       {PadButton::view, ControllerInput::options},
        {PadButton::home, ControllerInput::home}};
    for (const auto& [button, input] : buttons)
        if (s.has(button)) state.pressed.insert(input);
    return state;
}

} // namespace

// scheduleRead(), markDirty() and rumble() rely on weak_from_this(), which gives a usable pointer
// only when a shared_ptr owns the object.
std::shared_ptr<GameControllerInput> GameControllerInput::make(Setup setup) {
    return std::shared_ptr<GameControllerInput>(new GameControllerInput(std::move(setup)));
}

GameControllerInput::GameControllerInput(Setup setup)
    : setup_(std::move(setup)), changed_(setup_.main),
      focus_(ControllerFocus::make(setup_.main, setup_.log)) {}

GameControllerInput::~GameControllerInput() {
    nextRead_.cancel();
}

void GameControllerInput::log(std::string_view line) const {
    if (setup_.log) setup_.log(line);
}

double GameControllerInput::now() const {
    return std::chrono::duration<double>(setup_.main->now()).count();
}

void GameControllerInput::start() {
    if (!setup_.controllers) return;
    reading_ = true;
    // Devices are listed before the first wait, so a controller that is already plugged in is
    // picked up at once.
    controllersChanged();
    scheduleRead();
}

void GameControllerInput::stopReading() {
    reading_ = false;
    nextRead_.cancel();
}

// Each read queues the next one, and clearing reading_ breaks the chain. Cancelling first leaves
// at most one read pending.
void GameControllerInput::scheduleRead() {
    if (!reading_) return;
    nextRead_.cancel();
    const platform::Duration wait =
        connected_.empty() ? platform::Duration(idleScan) : platform::Duration(frame);
    std::weak_ptr<GameControllerInput> weak = weak_from_this();
    nextRead_ = setup_.main->asyncAfter(wait, [weak] {
        if (auto self = weak.lock()) {
            self->readNow();
            self->scheduleRead();
        }
    });
}

void GameControllerInput::readNow() {
    if (!setup_.controllers) return;
    const auto changes = setup_.controllers->poll();
    // Device changes come before values, so a controller that has just arrived has been given its
    // slot, if there is one for it, before its first sample is handled.
    if (changes.devices) controllersChanged();
    for (const Id id : changes.values)
        changed(id);
    // A stick held still at full tilt may bring no new sample, yet it must go on moving the
    // pointer, so the step is made on time alone.
    if (live_ && !padMode_ && ticking_) tick();
    // A held direction repeats on time without a new sample.
    if (const auto due = nav_.nextRepeat(); due && now() >= *due) navigate(liveState_);
}

void GameControllerInput::navigate(const ControllerState& state) {
    if (live_ || !coveredBySheet_ || !navigation) return;
    for (const auto& command : nav_.step(state, now()))
        if (navigation) navigation(command);
}

void GameControllerInput::controllersChanged() {
    const auto list = setup_.controllers->list();
    std::vector<Id> pads;
    for (const auto& info : list)
        pads.push_back(info.id);
    // This walks the old list, so it has to come before connected_ is replaced; a controller that
    // left takes its rumble player with it.
    for (const Id id : connected_) {
        if (std::find(pads.begin(), pads.end(), id) != pads.end()) continue;
        if (const auto found = rumbles_.find(id); found != rumbles_.end()) {
            found->second->tearDown();
            rumbles_.erase(found);
        }
    }
    connected_ = pads;
    const auto [gone, added] = slots_.sync(pads);
    for (const auto pad : gone) {
        // A pad without a lastSent_ entry was not announced to the host, so its departure is not
        // announced either. Logged numbers start at one: slot 0 reads as pad 1.
        if (!lastSent_.erase(pad)) continue;
        dirtyPads_.erase(pad);
        log(fmt::format("game controller: pad {} went", pad + 1));
        if (maySend()) setup_.model.send(InputEvent::gamepadGone(pad));
    }
    if (live_ && padMode_)
        for (const auto pad : added) {
            log(fmt::format("game controller: a controller plays as pad {}", pad + 1));
            markDirty(pad);
        }
    if (pads.size() > GamepadState::maxPad + 1u)
        log(fmt::format("game controller: {} connected; only {} can play", pads.size(),
                        GamepadState::maxPad + 1));
    pickController();
    changed_.notify();
}

void GameControllerInput::pickController() {
    const auto list = setup_.controllers->list();
    const auto has = [&](Id id) {
        return std::any_of(list.begin(), list.end(), [&](const auto& i) { return i.id == id; });
    };
    // The current controller keeps driving for as long as it is listed; otherwise the first in the
    // list takes over. Plugging in a second one therefore ends at the early return below.
    std::optional<Id> candidate;
    if (controller_ && has(*controller_))
        candidate = controller_;
    else if (!list.empty())
        candidate = list.front().id;
    if (candidate == controller_) return;
    // In key mode the old controller's keys are released before the switch, and clearing live_
    // makes update() load the mapping and start afresh for the new one. In pad mode each
    // controller has a slot of its own, so the others can play on.
    if (live_ && !padMode_) {
        sendAll(translator_.releaseAll(std::nullopt));
        ticking_ = false;
        live_ = false;
    }
    if (controller_)
        log(fmt::format("game controller {} is no longer in use", controllerName_.value_or("?")));
    controller_ = candidate;
    pickedAt_ = now();
    if (candidate) {
        const auto info =
            std::find_if(list.begin(), list.end(), [&](const auto& i) { return i.id == *candidate; });
        controllerName_ = info->name.empty() ? std::string("Game controller") : info->name;
        liveState_ = snapshot(*candidate).value_or(ControllerState{});
        log(fmt::format("game controller {} connected ({} in all; the first drives the session)",
                        *controllerName_, list.size()));
    } else {
        controllerName_.reset();
        liveState_ = {};
    }
    update();
}

ControllerMapping GameControllerInput::hostMapping() const {
    const auto host = setup_.model.sessionHost();
    return host ? setup_.model.mapping(*host) : ControllerMapping::standard();
}

void GameControllerInput::update() {
    const auto host = setup_.model.sessionHost();
    const bool want = controller_ && host && setup_.model.connected() && !setup_.model.watchOnly() &&
                      setup_.model.controlAllowed() && appActive_ && !coveredBySheet_ &&
                      setup_.model.mapping(*host).enabled;
    // Every re-decision clears the controls' highlight, unless a sheet over the session holds it.
    if (!coveredBySheet_) focus_->reset();
    const bool asPad = setup_.model.asPad();
    // A mode change is completed before the check on want: it lets go in the old mode, while
    // padMode_ still names that mode, and clears live_ so that the new mode is entered as a fresh
    // start. Leaving pad mode also announces the pads as gone, whereas a pause further down keeps
    // them on the host at neutral.
    if (asPad != padMode_) {
        if (padMode_) {
            letGoPads(true);
            stopAllRumble();
        } else if (live_) {
            sendAll(translator_.releaseAll(liveState_));
            ticking_ = false;
        }
        live_ = false;
        padMode_ = asPad;
        log(std::string("game controller plays as ") + (asPad ? "a controller" : "keys and mouse"));
    }
    if (want != live_) {
        live_ = want;
        if (want && padMode_) {
            // With nothing recorded as sent, flushPads() sends each pad's full state, even if it
            // equals the one from before the pause.
            lastSent_.clear();
            for (const auto& [id, pad] : slots_.pads)
                markDirty(pad);
            const auto count = slots_.pads.size();
            log(fmt::format("game controller: {} controller{} as a controller on the host", count,
                            count == 1 ? " plays" : "s play"));
        } else if (want) {
            translator_.mapping = hostMapping();
            // The returned events are not sent, so going live puts nothing on the host until the
            // first step.
            translator_.releaseAll(liveState_);
            lastStep_.reset();
            ticking_ = needsTicks(liveState_);
            log(fmt::format("game controller {} drives the session", controllerName_.value_or("?")));
        } else {
            if (padMode_) {
                letGoPads(false);
                stopAllRumble();
            } else {
                sendAll(translator_.releaseAll(liveState_));
                ticking_ = false;
            }
            log("game controller no longer drives the session");
        }
        changed_.notify();
    }
}

void GameControllerInput::changed(Id controller) {
    // Controllers other than the driving one count only in pad mode, where they have slots; in key
    // mode their input is dropped.
    if (controller != controller_) {
        if (live_ && padMode_)
            if (const auto pad = slots_.pad(controller)) markDirty(*pad);
        return;
    }
    const auto state = snapshot(controller);
    if (!state) return;
    const ControllerState before = liveState_;
    if (*state != liveState_) {
        liveState_ = *state;
        changed_.notify();
    }
    if (!live_) {
        navigate(*state);
        return;
    }
    if (padMode_) {
        if (const auto pad = slots_.pad(controller)) markDirty(*pad);
    } else if (ticking_) {
        // While ticks run, stick movement waits for the next tick, which takes a fresh sample.
        // Buttons and triggers step at once, so a short press between two ticks is not held up.
        if (state->pressed != before.pressed || state->l2 != before.l2 || state->r2 != before.r2)
            stepNow(*state);
    } else {
        stepNow(*state);
    }
}

std::optional<ControllerState> GameControllerInput::snapshot(Id controller) const {
    const auto sample = setup_.controllers->sample(controller);
    if (!sample) return std::nullopt;
    return stateOf(*sample);
}

// Changes made before the queued flush runs are merged, because flushPads() samples the controller
// itself: three quick changes to pad 0 end in one event with the newest state.
void GameControllerInput::markDirty(std::uint8_t pad) {
    dirtyPads_.insert(pad);
    if (flushScheduled_) return;
    flushScheduled_ = true;
    std::weak_ptr<GameControllerInput> weak = weak_from_this();
    setup_.main->async([weak] {
        if (auto self = weak.lock()) self->flushPads();
    });
}

void GameControllerInput::flushPads() {
    flushScheduled_ = false;
    const auto pads = std::move(dirtyPads_);
    dirtyPads_.clear();
    // Checked again here because playing may have stopped, or the mode changed, since the flush
    // was queued.
    if (!live_ || !padMode_) return;
    const auto list = setup_.controllers->list();
    for (const auto pad : pads) {
        const auto id = slots_.key(pad);
        if (!id) continue;
        const auto info = std::find_if(list.begin(), list.end(), [&](const auto& i) { return i.id == *id; });
        const auto sample = setup_.controllers->sample(*id);
        if (info == list.end() || !sample) continue;
        GamepadState state(pad, stateOf(*sample));
        // The host's pad never sees Home: the viewer keeps that button.
        state.buttons.remove(GamepadButtons::home);
        if (info->hasTouchpad && sample->has(PadButton::touchpad))
            state.buttons.insert(GamepadButtons::touchpad);
        // The comparison comes after Home is removed, so a press of Home alone sends nothing.
        const auto last = lastSent_.find(pad);
        if (last != lastSent_.end() && last->second == state) continue;
        lastSent_[pad] = state;
        if (maySend()) setup_.model.send(InputEvent::gamepad(state));
    }
}

// Neutral goes out before the departure. With pad 0 held, pad 1 at rest and gone set, pad 0 gets
// neutral and then gone, and pad 1 only gone. Without gone the neutral states stay recorded, so
// calling this twice does not send them twice.
void GameControllerInput::letGoPads(bool gone) {
    dirtyPads_.clear();
    for (auto& [pad, state] : lastSent_) {
        if (!state.isNeutral()) {
            state = GamepadState::neutral(pad);
            if (maySend()) setup_.model.send(InputEvent::gamepad(state));
        }
        if (gone && maySend()) setup_.model.send(InputEvent::gamepadGone(pad));
    }
    if (gone) lastSent_.clear();
}

// Looser than the test in update(): releases must still go out when lost focus, a sheet or
// watch-only state has just ended the playing.
bool GameControllerInput::maySend() const {
    return setup_.model.sessionHost() && setup_.model.controlAllowed();
}

void GameControllerInput::sendAll(const std::vector<InputEvent>& events) {
    for (const auto& event : events)
        if (maySend()) setup_.model.send(event);
}

void GameControllerInput::stepNow(const ControllerState& state) {
    const double t = now();
    // For pickGrace seconds after a controller is picked, what it holds is set aside first, so
    // that a button already down when it takes over does not act on the host.
    if (t - pickedAt_ < pickGrace) translator_.ignoreHeld(state);
    // Time counts only between steps of one unbroken run of ticks. A last step at 10.00 and this
    // one at 10.02 give 0.02 seconds, but the first step after a rest gives 0, so five idle
    // seconds do not become five seconds of motion. ticking_ still holds the previous step's
    // answer here and is renewed only after the step.
    const double elapsed = ticking_ && lastStep_ ? t - *lastStep_ : 0;
    lastStep_ = t;
    sendAll(translator_.step(state, elapsed));
    ticking_ = needsTicks(state);
}

// True while something has to move on without new samples: a mouse or scroll stick outside its
// dead zone, or a held input mapped to scrolling. A trigger counts as held at any value above 0,
// so 0.01 is enough.
bool GameControllerInput::needsTicks(const ControllerState& state) const {
    const auto& m = translator_.mapping;
    for (const bool left : {true, false}) {
        const auto& stick = left ? m.leftStick : m.rightStick;
        if (!stick.mode.as<StickMode::Mouse>() && !stick.mode.as<StickMode::Scroll>()) continue;
        const auto [x, y] =
            ControllerTranslator::tilt(left ? state.leftStick : state.rightStick, stick.deadZone);
        if (x != 0 || y != 0) return true;
    }
    for (const auto input : allControllerInputs) {
        const auto action = m.action(input);
        if (!action.as<ControllerAction::ScrollUp>() && !action.as<ControllerAction::ScrollDown>()) continue;
        if (input == ControllerInput::l2   ? state.l2 > 0
            : input == ControllerInput::r2 ? state.r2 > 0
                                           : state.pressed.count(input) > 0)
            return true;
    }
    return false;
}

void GameControllerInput::tick() {
    if (!live_ || padMode_ || !controller_) return;
    if (const auto state = snapshot(*controller_)) stepNow(*state);
}

// What is held was pressed under the old mapping, so it is released before that mapping is
// replaced. update() then covers a new mapping that switches the controller on or off.
void GameControllerInput::mappingChanged() {
    if (live_ && !padMode_) sendAll(translator_.releaseAll(liveState_));
    translator_.mapping = hostMapping();
    update();
}

void GameControllerInput::rumble(const Rumble& request) {
    if (!live_ || !padMode_) return;
    const auto id = slots_.key(request.pad);
    if (!id || std::find(connected_.begin(), connected_.end(), *id) == connected_.end()) return;
    auto& player = rumbles_[*id];
    if (!player) {
        // The lookup above has already inserted an empty entry, so a stop request for a controller
        // without a player must remove it again: stopAllRumble() calls stop() on the entries
        // without a null check.
        if (request.left == 0 && request.right == 0) {
            rumbles_.erase(*id);
            return;
        }
        std::weak_ptr<GameControllerInput> weak = weak_from_this();
        player = PadRumble::make(setup_.controllers, *id, setup_.main, [weak](const std::string& text) {
            auto self = weak.lock();
            // The flag belongs to the reader and not to one player, so the first failure silences
            // the message for the other controllers too.
            if (!self || self->hapticErrorSaid_) return;
            self->hapticErrorSaid_ = true;
            self->log("game controller: rumble could not be played (said once): " + text);
        });
    }
    player->set(request.left, request.right);
}

// Leaves live_ and the mode as they are, so a later change from a controller can still play.
void GameControllerInput::releaseAll() {
    if (padMode_)
        letGoPads(false);
    else
        sendAll(translator_.releaseAll(std::nullopt));
}

void GameControllerInput::stopAllRumble() {
    for (auto& [id, player] : rumbles_)
        player->stop();
}

void GameControllerInput::setAppActive(bool active) {
    if (active == appActive_) return;
    appActive_ = active;
    update();
}

// The early return keeps a repeated call from resetting the navigation state midway. The flag is
// set before update(), which on covering ends the playing and lets go of what is held on the host.
void GameControllerInput::setCoveredBySheet(bool covered) {
    if (covered == coveredBySheet_) return;
    coveredBySheet_ = covered;
    // What is held as the sheet opens does nothing in it until let go.
    nav_.reset(liveState_);
    update();
}

} // namespace quorvane::client
