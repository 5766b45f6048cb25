/*
 * Sends a watching device the list of app windows and their pictures, and carries out the acts it
 * asks for. A repeating timer calls look(), which checks permission, reads the windows, rebuilds
 * the listed state and sends the list if it differs from the last one sent. It then starts
 * pumpThumbs(), which takes one picture and schedules itself again until none is due. State is
 * changed on the queue alone, so there are no locks. Each watch or stop raises a generation
 * number, by which delayed tasks know that they belong to an earlier watch.
 */
#include "Host/Apps/WindowBar.hpp"

#include "QuorvaneKit/Base/FileLog.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

namespace quorvane::host {

namespace {

std::string refusalReason(DeviceVerdict verdict) {
    return verdict == DeviceVerdict::locked ? "this computer is locked"
                                            : "this device may not control this computer";
}

} // namespace

std::shared_ptr<WindowBar> WindowBar::make(Parts parts) {
    return std::shared_ptr<WindowBar>(new WindowBar(std::move(parts)));
}

bool WindowBar::take(const ControlMessage& message) {
    return takeByKind(
        message, [this](const WindowWatch& asked) { watch(asked); },
        [this](const WindowAction& asked) { act(asked); });
}

WindowBar::WindowBar(Parts parts) : p_(std::move(parts)) {}

void WindowBar::log(const std::string& line) const {
    if (p_.log)
        p_.log(line);
    else
        qlog(line);
}

std::uint64_t WindowBar::nowMicros() const {
    return std::uint64_t(std::chrono::duration_cast<std::chrono::microseconds>(p_.queue->now()).count());
}

void WindowBar::watch(const WindowWatch& watch) {
    p_.queue->async([weak = weak_from_this(), watch] {
        auto self = weak.lock();
        if (!self || self->ended_) return;
        // Raised for every watch message, even a repeated one, so that delayed work from before it
        // does not carry on.
        ++self->generation_;
        if (!watch.on) {
            if (self->watching_) self->log("window bar: no longer watched");
            return self->stopWatching();
        }
        self->thumbWidth_ = watch.clampedThumbWidth();
        if (!self->watching_)
            self->log(fmt::format("window bar: watched (thumbnails {} px wide)", self->thumbWidth_));
        self->watching_ = true;
        // A device that asks again gets the full list and every picture anew, at the width it has
        // just given, even if nothing changed on the desktop.
        self->lastSent_.reset();
        self->thumbs_.clear();
        // A repeated watch keeps the running timer; a second one would double the looks.
        if (self->timer_.isCancelled()) {
            std::weak_ptr<WindowBar> weakBar = self;
            self->timer_ = self->p_.queue->repeating(lookEvery, [weakBar] {
                if (auto bar = weakBar.lock()) bar->look();
            });
        }
        self->look();
    });
}

void WindowBar::stop() {
    p_.queue->async([weak = weak_from_this()] {
        if (auto self = weak.lock()) {
            self->ended_ = true;
            self->stopWatching();
        }
    });
}

// Leaves pumping_ alone: the delayed task of the last picture clears it itself, whatever the
// generation.
void WindowBar::stopWatching() {
    watching_ = false;
    ++generation_;
    timer_.cancel();
    listed_.clear();
    order_.clear();
    thumbs_.clear();
    lastSent_.reset();
}

void WindowBar::sendList(std::vector<WindowEntry> windows) {
    // Numbers run on across watches; the first list is 1, and 0 follows 0xFFFFFFFF.
    seq_ = seq_ == 0xFFFFFFFFu ? 0 : seq_ + 1;
    lastSent_ = windows;
    if (p_.send) p_.send(ControlMessage(WindowList{seq_, std::move(windows)}));
}

void WindowBar::look() {
    if (!watching_) return;
    const auto verdict = p_.verdict ? p_.verdict(DeviceAct::windowList) : DeviceVerdict::notAllowed;
    if (verdict != DeviceVerdict::allowed) {
        // An empty list clears the device's bar once, when permission is lost or a new watch
        // begins without it. Later refused looks find allowedLastLook_ false and lastSent_ set,
        // and stay silent.
        if (allowedLastLook_ || !lastSent_) {
            log("window bar: no windows sent: " + refusalReason(verdict));
            listed_.clear();
            order_.clear();
            thumbs_.clear();
            sendList({});
        }
        allowedLastLook_ = false;
        return;
    }
    if (!allowedLastLook_) {
        // With permission back, the list must go out even if it is equal to the last one sent.
        lastSent_.reset();
        allowedLastLook_ = true;
    }
    const auto found = p_.windows ? p_.windows->windows() : std::nullopt;
    // A failed read keeps the last list and pictures as they are, and is logged once until a read
    // succeeds again.
    if (!found) {
        if (!readFailed_) {
            readFailed_ = true;
            log("window bar: the windows could not be read (no window manager keeps a list)");
        }
        return;
    }
    readFailed_ = false;
    std::vector<WindowEntry> kept;
    std::map<std::uint32_t, Listed> listed;
    for (const auto& w : *found) {
        // A pid of 0 never matches this process, so such windows stay listed even when ownPid was
        // left at 0.
        if (w.pid == p_.ownPid && w.pid != 0) continue;
        if (w.width < smallestSide || w.height < smallestSide) continue;
        WindowEntry entry;
        entry.id = w.id;
        entry.app = w.app;
        entry.pid = w.pid;
        entry.title = w.title;
        entry.minimized = w.minimized;
        entry.fullScreen = w.fullScreen;
        entry.front = w.focused && !w.minimized;
        // Of two windows with the same id the first is kept, so the map and the list hold the same
        // entries.
        if (listed.contains(w.id)) continue;
        listed.emplace(w.id, Listed{entry, w.width, w.height});
        kept.push_back(entry);
    }
    auto arranged = WindowList::arranged(kept);
    listed_.clear();
    order_.clear();
    for (const auto& entry : arranged) {
        // The sizes are looked up in the map built above, as the arranged entries do not carry
        // them.
        listed_.emplace(entry.id, listed.at(entry.id));
        order_.push_back(entry.id);
    }
    // Forgets pictures of closed windows; an id that comes back later is pictured afresh.
    std::erase_if(thumbs_, [&](const auto& item) { return !listed_.contains(item.first); });
    if (!lastSent_ || *lastSent_ != arranged) sendList(std::move(arranged));
    pumpThumbs();
}

void WindowBar::pumpThumbs() {
    // The timer and an earlier picture's task may both get here; pumping_ keeps them to one chain
    // of pictures.
    if (!watching_ || pumping_ || !allowedLastLook_) return;
    const auto now = nowMicros();
    std::optional<std::uint32_t> due;
    std::uint64_t dueAt = 0;
    for (const auto id : order_) {
        const auto& listed = listed_.at(id);
        if (listed.entry.minimized) continue;
        const auto thumb = thumbs_.find(id);
        // A window never pictured counts as time 0 and so goes before the rest; among others the
        // oldest picture wins. One taken at 2,000,000 is still fresh at 2,999,999 and due at
        // 3,000,000.
        const std::uint64_t at = thumb == thumbs_.end() ? 0 : thumb->second.at;
        if (thumb != thumbs_.end() && now - at <= shownPictureMicros) continue;
        if (!due || at < dueAt) {
            due = id;
            dueAt = at;
        }
    }
    if (!due) return;
    pumping_ = true;
    if (p_.verdict(DeviceAct::windowList) != DeviceVerdict::allowed) {
        pumping_ = false;
        return;
    }
    const auto& listed = listed_.at(*due);
    const int width = int(thumbWidth_);
    const double frameWidth = std::max(1, listed.width);
    // Keeps the window's proportions: 1600 by 900 at width 320 gives 320 * 900 / 1600 = 180. Very
    // tall windows stop at four times the width, very flat ones at 1 pixel.
    const int height = std::clamp(int(std::lround(listed.height * width / frameWidth)), 1, 4 * width);
    auto& thumb = thumbs_[*due];
    // Set before the picture is taken, so a window that yields none waits its turn like the others
    // instead of being tried over and over.
    thumb.at = now;
    // One picture per turn: the queue takes other work between pictures. A window that closed meanwhile
    // gives none and is tried again when it is due.
    const auto id = *due;
    const auto generation = generation_;
    auto jpeg = p_.windows ? p_.windows->thumbnail(id, width, height, jpegQuality) : std::nullopt;
    // Permission is asked again after the picture is taken, since it may have gone in the
    // meantime.
    if (jpeg && jpeg->size() <= WindowThumb::maxJPEGBytes &&
        p_.verdict(DeviceAct::windowList) == DeviceVerdict::allowed) {
        auto& kept = thumbs_[id];
        // An unchanged picture is not sent again, though its time has been renewed.
        if (kept.jpeg != *jpeg) {
            kept.jpeg = *jpeg;
            if (p_.send)
                p_.send(ControlMessage(WindowThumb{id, std::uint16_t(std::clamp(width, 0, 65535)),
                                                   std::uint16_t(std::clamp(height, 0, 65535)),
                                                   std::move(*jpeg)}));
        }
    }
    std::weak_ptr<WindowBar> weak = weak_from_this();
    p_.queue->asyncAfter(betweenPictures, [weak, generation] {
        auto self = weak.lock();
        if (!self) return;
        // Cleared before the generation check: after a new watch this chain ends here, and that
        // watch's next look starts another.
        self->pumping_ = false;
        if (self->generation_ == generation) self->pumpThumbs();
    });
}

void WindowBar::act(const WindowAction& action) {
    p_.queue->async([weak = weak_from_this(), action] {
        auto self = weak.lock();
        if (!self || self->ended_) return;
        const auto known = action.knownAct();
        if (!known) {
            self->log("window bar: act " + action.act.substr(0, 20) + " not known to this build; ignored");
            return;
        }
        const auto verdict =
            self->p_.verdict ? self->p_.verdict(DeviceAct::windowAction) : DeviceVerdict::notAllowed;
        if (verdict != DeviceVerdict::allowed) {
            self->log("window bar: " + *known + " refused: " + refusalReason(verdict));
            return;
        }
        self->perform(*known, action.id);
        if (!self->watching_) return;
        // Forces a list out even if the act changed nothing, so the device sees the true state.
        // The window manager may act later than this look, hence the second one after afterAct.
        self->lastSent_.reset();
        self->look();
        const auto generation = self->generation_;
        std::weak_ptr<WindowBar> weakBar = self;
        self->p_.queue->asyncAfter(afterAct, [weakBar, generation] {
            if (auto bar = weakBar.lock(); bar && bar->watching_ && bar->generation_ == generation)
                bar->look();
        });
    });
}

void WindowBar::perform(const std::string& act, std::uint32_t id) {
    const auto it = listed_.find(id);
    if (it == listed_.end()) {
        log(fmt::format("window bar: {} of window {}: not in the list; nothing done", act, id));
        return;
    }
    // A window in listed_ can only have come from p_.windows, so the pointer is set here.
    auto& windows = *p_.windows;
    const auto& entry = it->second.entry;
    const auto result = [](bool asked) {
        return asked ? std::string("asked") : std::string("not asked: the display is gone");
    };
    if (act == WindowAction::front) {
        log(fmt::format("window bar: window {} to the front ({})", id, result(windows.activate(id))));
    } else if (act == WindowAction::close) {
        log(fmt::format("window bar: window {} closed (the window manager asked it to close: {})", id,
                        result(windows.close(id))));
    } else if (act == WindowAction::minimise) {
        // The same act works both ways, by the state at the last look: a minimised window is
        // activated, which shows it again.
        const bool asked = entry.minimized ? windows.activate(id) : windows.minimize(id);
        log(fmt::format("window bar: window {} {} ({})", id, entry.minimized ? "shown again" : "minimised",
                        result(asked)));
    } else if (act == WindowAction::fullScreen) {
        const bool into = !entry.fullScreen;
        if (into && entry.minimized) windows.activate(id);
        log(fmt::format("window bar: window {} {} full screen ({})", id, into ? "into" : "out of",
                        result(windows.setFullScreen(id, into))));
    }
}

} // namespace quorvane::host
