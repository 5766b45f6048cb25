/*
 * Holds the state of the host's window bar and guards what comes in from the host. Lists are cut
 * to their limits and given to the tracker; pictures are checked for size, wait in a map, are
 * decoded on the pictures queue if there is one, and come back to the main queue before they are
 * kept. The round number ties a decode to the watch it was started for, so startOver() can abandon
 * work it cannot stop. Except for the decoding itself, the members are touched on the main queue.
 */
#include "Client/Features/WindowBar/WindowBarState.hpp"

#include "Client/Core/Connection.hpp"
#include "QuorvaneKit/Base/FileLog.hpp"
#include "QuorvaneKit/Base/PeerText.hpp"
#include "QuorvaneKit/Protocol/Permissions.hpp"
#include "QuorvaneKit/Session/ClientSession.hpp"

#include <fmt/format.h>

namespace quorvane::client {

WindowBarState::Link WindowBarState::linkTo(const std::shared_ptr<Connection>& connection) {
    Link link{SessionFeatureLink::to(connection, Capabilities::windowBar)};
    // The session is looked up at each send, not held, so a message sent while there is none is
    // dropped.
    link.watch = [session = SessionFeatureLink::sessionOf(connection)](const WindowWatch& watch) {
        if (const auto s = session()) s->send(watch);
    };
    link.act = [session = SessionFeatureLink::sessionOf(connection)](const WindowAction& action) {
        if (const auto s = session()) s->send(action);
    };
    return link;
}

std::shared_ptr<WindowBarState> WindowBarState::make(Setup setup) {
    auto state = std::shared_ptr<WindowBarState>(new WindowBarState(std::move(setup)));
    state->connectionWatch_ = state->s_.link.watchSession(state, &WindowBarState::sessionMayHaveChanged);
    return state;
}

WindowBarState::WindowBarState(Setup setup) : s_(std::move(setup)), changed_(s_.main) {}

void WindowBarState::log(std::string_view line) const {
    if (s_.log)
        s_.log(line);
    else
        qlog(line);
}

bool WindowBarState::offered() const {
    return s_.link.offered && s_.link.offered();
}

void WindowBarState::setShown(bool on) {
    // Setting the same value again sends nothing, so the host is not made to send its whole list
    // without need.
    if (on == shown_) return;
    if (on && !offered()) return;
    shown_ = on;
    if (on) {
        // The host sends its whole list again at a new watch.
        startOver();
        log("window bar: shown");
    } else {
        log("window bar: hidden");
    }
    if (s_.link.watch) s_.link.watch(on ? WindowWatch{true, thumbWidth} : WindowWatch{false, std::nullopt});
    changed_.notify();
}

// A new session (or none) starts the bar over, hidden; a host that stops offering it (control withdrawn)
// hides it.
void WindowBarState::sessionMayHaveChanged() {
    const void* now = s_.link.session ? s_.link.session() : nullptr;
    if (now != lastSession_) {
        lastSession_ = now;
        // Observers are told only if there was something to lose: a shown bar, a list or a
        // picture.
        const bool had = shown_ || kept_.seq() || !kept_.thumbs().empty();
        shown_ = false;
        startOver();
        if (had) changed_.notify();
        return;
    }
    // Only the loss of the offer is handled here. A bar hidden this way stays hidden until
    // setShown(true) is called again.
    if (shown_ && !offered()) {
        shown_ = false;
        log("window bar: hidden (the host no longer offers it)");
        if (s_.link.watch) s_.link.watch(WindowWatch{false, std::nullopt});
        changed_.notify();
    }
}

void WindowBarState::act(std::uint32_t id, std::string_view act) {
    if (!offered()) return;
    // The id may come from a tile or menu drawn before the newest list, so a window that has since
    // gone is ignored.
    const WindowEntry* entry = kept_.window(id);
    if (!entry) return;
    log(fmt::format("window bar: {} {} ({})", act, id, entry->app));
    if (s_.link.act) s_.link.act(WindowAction{id, std::string(act)});
}

void WindowBarState::windowListReceived(const WindowList& list) {
    if (!shown_) return;
    WindowList cut{list.seq, {}};
    // The host keeps to its limit; a longer list is not shown beyond it.
    for (std::size_t i = 0; i < list.windows.size() && i < WindowList::maxWindows; ++i) {
        WindowEntry entry = list.windows[i];
        entry.app = cutPeerText(std::move(entry.app));
        entry.title = cutPeerText(std::move(entry.title));
        entry.bundleID = cutPeerText(std::move(entry.bundleID));
        cut.windows.push_back(std::move(entry));
    }
    if (kept_.take(cut)) changed_.notify();
}

// Decodes under way cannot be called back, so the new round makes decoded() ignore them. decoding_
// has to be emptied here, because those late results return before they erase their id, and the
// window would otherwise never be decoded again.
void WindowBarState::startOver() {
    kept_.reset();
    waiting_.clear();
    decoding_.clear();
    ++round_;
}

void WindowBarState::windowThumbReceived(const WindowThumb& thumb) {
    if (!shown_) return;
    // The size is read from the JPEG's own header as well as from the message, so a small declared
    // size cannot lead to decoding a huge picture.
    const auto declared = platform::jpeg::declaredSize(thumb.jpeg);
    const auto within = [](int width, int height) {
        return width > 0 && height > 0 && width <= mostDeclared.width && height <= mostDeclared.height;
    };
    if (!within(thumb.width, thumb.height) || !declared || !within(declared->width, declared->height)) {
        // Said once a session and then every thousandth time, so a flood of them does not fill the log.
        if (refused_++ % 1000 == 0)
            log(fmt::format("window bar: a picture of {}x{} ({}) was not shown ({} so far)", thumb.width,
                            thumb.height,
                            declared ? fmt::format("{}x{} in the JPEG", declared->width, declared->height)
                                     : std::string("no JPEG"),
                            refused_));
        return;
    }
    // Only the pictures of listed windows are decoded; before the first list, no more than a list holds.
    if (kept_.seq() ? !kept_.window(thumb.id) : !heldBeforeTheList(thumb.id)) return;
    // A newer picture replaces one still waiting: if three arrive during a decode, only the third
    // is decoded next.
    waiting_.insert_or_assign(thumb.id, thumb);
    decodeNext(thumb.id);
}

// Counts distinct windows over the decoding, waiting and kept pictures, so one window in two of
// them counts once. A window already counted may always send a newer picture, even at the limit.
bool WindowBarState::heldBeforeTheList(std::uint32_t id) const {
    std::set<std::uint32_t> windows(decoding_);
    for (const auto& [waiting, thumb] : waiting_)
        windows.insert(waiting);
    for (const auto& [kept, thumb] : kept_.thumbs())
        windows.insert(kept);
    return windows.count(id) || windows.size() < WindowList::maxWindows;
}

void WindowBarState::decodeNext(std::uint32_t id) {
    // decoded() calls this again when the running decode ends, so the waiting picture is not
    // forgotten.
    if (decoding_.count(id)) return;
    const auto next = waiting_.find(id);
    if (next == waiting_.end()) return;
    auto thumb = std::move(next->second);
    waiting_.erase(next);
    decoding_.insert(id);
    std::weak_ptr<WindowBarState> weak = weak_from_this();
    // The job carries its own picture and round and only a weak pointer, so it reads no member off
    // the main queue and does not keep the state alive.
    auto decode = [weak, main = s_.main, round = round_, thumb = std::move(thumb)] {
        auto picture = platform::jpeg::decodeFitting(thumb.jpeg, pictureFit, mostDeclared);
        main->async([weak, round, id = thumb.id, width = thumb.width, height = thumb.height,
                     picture = std::move(picture)]() mutable {
            if (const auto self = weak.lock()) self->decoded(id, round, width, height, std::move(picture));
        });
    };
    if (s_.pictures)
        s_.pictures->async(std::move(decode));
    else
        decode();
}

void WindowBarState::decoded(std::uint32_t id, std::uint64_t round, std::uint16_t width, std::uint16_t height,
                             std::optional<platform::jpeg::Picture> picture) {
    // This must come before the erase: in a new round the same id in decoding_ may belong to a
    // newer decode.
    if (round != round_) return;
    decoding_.erase(id);
    // A failed decode, or a bar hidden meanwhile, keeps nothing, but the next waiting picture
    // still gets its turn below.
    if (picture && shown_ && kept_.take(Thumb{width, height, std::move(*picture)}, id)) changed_.notify();
    decodeNext(id);
}

} // namespace quorvane::client
