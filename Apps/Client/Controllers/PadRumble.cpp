/*
 * Runs one controller's motors and stops them again without being told. A set() with a nonzero
 * strength starts the motors and arms a one-shot timer that calls stop(); the next set() cancels
 * that timer first, so the motors keep running only while requests keep arriving. The flag
 * playing_ is set once the controller has taken a nonzero request, and stop() reads it to skip a
 * needless zero request.
 */
#include "Client/Controllers/PadRumble.hpp"

#include <algorithm>

namespace quorvane::client {

std::shared_ptr<PadRumble> PadRumble::make(std::shared_ptr<platform::Controllers> controllers,
                                           platform::Controllers::Id controller,
                                           std::shared_ptr<platform::DispatchQueue> main,
                                           std::function<void(const std::string&)> fail) {
    auto made = std::shared_ptr<PadRumble>(new PadRumble());
    made->controllers_ = controllers;
    made->controller_ = controller;
    made->main_ = std::move(main);
    made->fail_ = std::move(fail);
    return made;
}

PadRumble::~PadRumble() {
    timeout_.cancel();
}

void PadRumble::set(std::uint8_t left, std::uint8_t right) {
    timeout_.cancel();
    timeout_ = {};
    const bool any = left != 0 || right != 0;
    const auto controllers = controllers_.lock();
    const auto list = controllers ? controllers->list() : std::vector<platform::Controllers::Info>{};
    const auto info =
        std::find_if(list.begin(), list.end(), [&](const auto& i) { return i.id == controller_; });
    if (info == list.end() || !info->hasRumble) {
        if (any && fail_) fail_("the controller has no haptics");
        return;
    }
    // Each strength scales to the motor's full range (255 -> 65535).
    if (!controllers->rumble(controller_, std::uint16_t(left * 257), std::uint16_t(right * 257),
                             any ? holdMilliseconds : 0)) {
        if (any && fail_) fail_("motors: the controller refused the request");
        playing_ = false;
        return;
    }
    playing_ = any;
    if (!any) return;
    // The timer holds only a weak pointer, so a pending stop neither keeps this object alive nor
    // touches it after its destruction.
    std::weak_ptr<PadRumble> weak = weak_from_this();
    timeout_ = main_->asyncAfter(safetyStop, [weak] {
        if (auto self = weak.lock()) self->stop();
    });
}

void PadRumble::stop() {
    timeout_.cancel();
    timeout_ = {};
    if (!playing_) return;
    playing_ = false;
    if (auto controllers = controllers_.lock()) controllers->rumble(controller_, 0, 0, 0);
}

void PadRumble::tearDown() {
    // This must come before the reset, because stop() needs the controllers to send its zero
    // request.
    stop();
    controllers_.reset();
}

} // namespace quorvane::client
