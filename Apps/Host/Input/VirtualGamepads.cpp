/*
 * Turns gamepad states into input reports on virtual DualSense devices and carries games' rumble
 * back to `onRumble_`. update, remove, releaseAll and removeAll hand their work to `queue_`, and
 * device output hops there too, so the pads, the failed numbers and the rumble state are kept
 * without a lock. The first state accepted for a pad number makes its device through apply and
 * makePad, and later ones go straight to send. drop ends a pad with a neutral report and settles
 * its rumble. After removeAll has run, no pad can be made again.
 */
#include "Host/Input/VirtualGamepads.hpp"

#include "Host/Input/MadeInput.hpp"
#include "QuorvaneKit/Base/FileLog.hpp"
#include "QuorvaneKit/Input/DualSense.hpp"

#include <fmt/format.h>

namespace quorvane::host {

std::shared_ptr<VirtualGamepads> VirtualGamepads::make(std::string label,
                                                       std::function<void(const Rumble&)> onRumble,
                                                       std::shared_ptr<platform::VirtualHidMaker> maker,
                                                       std::shared_ptr<platform::DispatchQueue> queue) {
    return std::shared_ptr<VirtualGamepads>(
        new VirtualGamepads(std::move(label), std::move(onRumble), std::move(maker), std::move(queue)));
}

VirtualGamepads::VirtualGamepads(std::string label, std::function<void(const Rumble&)> onRumble,
                                 std::shared_ptr<platform::VirtualHidMaker> maker,
                                 std::shared_ptr<platform::DispatchQueue> queue)
    : label_(std::move(label)), onRumble_(std::move(onRumble)), maker_(std::move(maker)),
      queue_(std::move(queue)) {}

VirtualGamepads::~VirtualGamepads() {
    keepAlive_.cancel();
}

double VirtualGamepads::nowSeconds() const {
    // The count is first cut to whole thousands, then scaled to seconds: 2'500'999 becomes 2500,
    // then 0.0025.
    return static_cast<double>(queue_->now().count() / 1000) / 1e6;
}

// `allowed` is asked on the queue when the state's turn comes, not when update is called, so a
// permission withdrawn in between still counts. An empty function means allowed.
void VirtualGamepads::update(const GamepadState& state, std::function<bool()> allowed) {
    asyncWeak(*queue_, weak_from_this(), [state, allowed = std::move(allowed)](VirtualGamepads& self) {
        if (!allowed || allowed()) {
            self.apply(state);
            return;
        }
        // Input that is not taken releases the pad instead of moving it.
        const auto it = self.pads_.find(state.pad);
        // A refused state makes no device, and a pad already neutral gets no further report: a run
        // of refused states costs one neutral report at most.
        if (it != self.pads_.end() && !it->second.last.isNeutral())
            self.send(GamepadState::neutral(state.pad));
    });
}

void VirtualGamepads::remove(std::uint8_t pad) {
    asyncWeak(*queue_, weak_from_this(), [pad](VirtualGamepads& self) { self.drop(pad); });
}

void VirtualGamepads::releaseAll() {
    asyncWeak(*queue_, weak_from_this(), [](VirtualGamepads& self) {
        std::vector<std::uint8_t> held;
        for (const auto& [number, pad] : self.pads_)
            if (!pad.last.isNeutral()) held.push_back(number);
        for (const auto number : held)
            self.send(GamepadState::neutral(number));
    });
}

void VirtualGamepads::removeAll(bool wait) {
    // Holds a strong reference where the other calls hold a weak one, so the pads are still
    // dropped properly if the caller lets go of the object right after an asynchronous call.
    auto step = [self = shared_from_this()] {
        // Set before the pads go, so a state queued behind this step cannot make a new one.
        self->closed_ = true;
        // drop erases from `pads_`, which would invalidate the iterator of a loop over the map
        // itself, so the numbers are gathered first.
        std::vector<std::uint8_t> numbers;
        for (const auto& [number, pad] : self->pads_)
            numbers.push_back(number);
        for (const auto number : numbers)
            self->drop(number);
        self->failed_.clear();
    };
    if (wait)
        queue_->sync(step);
    else
        queue_->async(step);
}

void VirtualGamepads::apply(const GamepadState& state) {
    // A number whose device could not be made stays in `failed_`, so a stream of states does not
    // retry and log the failure for each one.
    if (closed_ || state.pad > GamepadState::maxPad || failed_.count(state.pad)) return;
    if (!pads_.count(state.pad)) {
        auto made = makePad(state.pad);
        if (!made) {
            failed_.insert(state.pad);
            return;
        }
        // The id tells this device from a later one with the same number. If pad 0 is made as id
        // 1, removed and made again as id 2 within 400 ms, the first timer finds id 2 and leaves
        // it alone.
        const int id = made->id;
        pads_[state.pad] = std::move(*made);
        std::weak_ptr<VirtualGamepads> weak = weak_from_this();
        const auto number = state.pad;
        // Some games miss a device's very first report; say it once more unless more followed.
        queue_->asyncAfter(platform::millis(400), [weak, number, id] {
            auto self = weak.lock();
            if (!self || self->closed_) return;
            const auto it = self->pads_.find(number);
            // The count is 1 only if nothing followed the first state. The repeat goes through
            // send, so it carries a new sequence number.
            if (it != self->pads_.end() && it->second.id == id && it->second.reports == 1)
                self->send(it->second.last);
        });
    }
    send(state);
}

// Makes the device but does not put it in `pads_`; apply does that, or marks the number as failed
// when nothing comes back.
std::optional<VirtualGamepads::Pad> VirtualGamepads::makePad(std::uint8_t number) {
    platform::HidIdentity identity;
    identity.name = DualSense::product;
    identity.serial = "QUORVANE-" + std::to_string(number);
    identity.vendor = DualSense::vendorID;
    identity.product = DualSense::productID;
    identity.descriptor.assign(DualSense::reportDescriptor.begin(), DualSense::reportDescriptor.end());
    // The pad owns the device that is given these handlers, so a strong reference here could keep
    // both alive forever.
    std::weak_ptr<VirtualGamepads> weak = weak_from_this();
    platform::VirtualHidDevice::Handlers handlers;
    handlers.feature = [](std::uint8_t id) { return DualSense::featureReport(id); };
    handlers.output = [weak, number](ByteView report) {
        const auto strengths = DualSense::rumble(report);
        if (!strengths) return;
        auto self = weak.lock();
        if (!self) return;
        const Rumble request{number, strengths->first, strengths->second};
        // Only the report's decoding happens in the handler's own context; the pads and the rumble
        // state wait for the queue.
        asyncWeak(*self->queue_, self, [request](VirtualGamepads& me) { me.rumbleAsked(request); });
    };
    // This text stands when there is no maker; otherwise the maker can put its own reason in its
    // place.
    std::string why = "no virtual device support";
    auto device = maker_ ? maker_->make(identity, std::move(handlers), why) : nullptr;
    if (!device) {
        qlog(fmt::format(
            "gamepad {}: the virtual controller could not be made ({}); this pad is ignored for the "
            "session",
            number, why));
        return std::nullopt;
    }
    ++nextID_;
    qlog(fmt::format("gamepad {}: virtual DualSense made ({})", number, label_));
    Pad pad;
    pad.device = std::move(device);
    pad.id = nextID_;
    pad.last = GamepadState::neutral(number);
    return pad;
}

void VirtualGamepads::send(const GamepadState& state) {
    const auto it = pads_.find(state.pad);
    if (it == pads_.end()) return;
    auto& pad = it->second;
    // One byte, so 255 is followed by 0.
    pad.sequence = static_cast<std::uint8_t>(pad.sequence + 1);
    pad.last = state;
    ++pad.reports;
    const auto report = DualSense::inputReport(state, pad.sequence);
    MadeInput::note();
    pad.device->send(report);
}

void VirtualGamepads::drop(std::uint8_t number) {
    const auto it = pads_.find(number);
    if (it == pads_.end()) return;
    // Sent while the pad is still in the map, since send ignores unknown numbers. It lets go of
    // whatever was held, and it is included in the logged count.
    send(GamepadState::neutral(number));
    const int reports = it->second.reports;
    pads_.erase(it);
    qlog(fmt::format("gamepad {}: removed ({}), {} reports", number, label_, reports));
    if (const auto stop = rumble_.removed(number); stop && onRumble_) onRumble_(*stop);
    if (!rumble_.anyShaking()) {
        keepAlive_.cancel();
        // rumbleAsked starts a timer only while this handle is empty, so it has to be cleared for
        // a later rumble to be renewed.
        keepAlive_ = {};
    }
}

void VirtualGamepads::rumbleAsked(const Rumble& request) {
    // A request can be queued before its pad is dropped and run after; letting it through would
    // start a rumble that no removal ends.
    if (!pads_.count(request.pad)) return;
    const auto passed = rumble_.asked(request, nowSeconds());
    if (!passed) return;
    if (onRumble_) onRumble_(*passed);
    if (rumble_.anyShaking() && !keepAlive_) {
        std::weak_ptr<VirtualGamepads> weak = weak_from_this();
        // One timer serves all pads. Each tick passes on what the keeper says is due, and the
        // timer ends itself once nothing shakes.
        keepAlive_ = queue_->repeating(platform::millis(250), [weak] {
            auto self = weak.lock();
            if (!self) return;
            for (const auto& again : self->rumble_.due(self->nowSeconds()))
                if (self->onRumble_) self->onRumble_(again);
            if (!self->rumble_.anyShaking()) {
                self->keepAlive_.cancel();
                self->keepAlive_ = {};
            }
        });
    }
}

} // namespace quorvane::host
