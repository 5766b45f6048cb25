// RandR over XCB. Virtual displays are spare outputs that need no monitor (the dummy driver's DUMMY1..15,
// GPU drivers' VIRTUAL outputs): a mode of the asked size is made, added and shown on a free CRTC, and the
// output carries a property of ours so that it is told from the host's own outputs, also after a crash.
// X has no mirroring of its own: outputs whose CRTCs share an origin show the same picture, and the one of
// them that is the primary output (else the lowest identifier) is the one the others mirror.

#include "Platform/Displays/DisplayServer.hpp"
#include "Platform/Displays/RandrState.hpp"
#include "Platform/X11/XConnect.hpp"

#include <xcb/dpms.h>
#include <xcb/randr.h>
#include <xcb/render.h>
#include <xcb/xcb.h>

#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include <cerrno>

namespace quorvane::platform {
namespace {

using namespace randr;

// A display's identifier is its RandR output, and nearly every public call takes `lock_`, makes
// sure of the connection and reads the server's state afresh, so changes made by other clients are
// seen. Only the pixel scale and size limit of virtual displays are remembered here, as the server
// knows neither. A virtual display goes through createVirtual, which marks an output, then
// applySettings, which lights it, and at last destroyVirtual. Both applySettings and configure
// describe the whole wanted layout and leave the switching to applyLayout. Change events run apart
// from this, on a second connection with its own thread.
class XDisplayServer final : public DisplayServer {
public:
    // Takes over the connection, which the destructor closes. The server's instance is read once
    // here and goes into each display's `uuid`.
    XDisplayServer(xcb_connection_t* c, xcb_window_t root, int screen, std::string display)
        : c_(c), root_(root), screen_(screen), display_(std::move(display)), server_(serverInstance(c)) {
        internMark();
    }

    ~XDisplayServer() override {
        // The event thread holds `this` and may be calling a user who asks for the displays, so it
        // has to end before the main connection goes.
        stopEvents();
        xcb_disconnect(c_);
    }

    std::vector<DisplayInfo> online() override {
        std::lock_guard guard(lock_);
        if (!connected()) return {};
        return onlineLocked(read());
    }

    std::vector<DisplayMode> modes(std::uint32_t display) override {
        std::lock_guard guard(lock_);
        if (!connected()) return {};
        // One read serves the whole answer, so the output's mode list and the mode details belong
        // to the same moment.
        const auto res = read();
        std::vector<DisplayMode> out;
        const auto it = res.outputs.find(display);
        if (it == res.outputs.end()) return out;
        for (auto id : it->second.modes)
            if (auto m = res.modes.find(id); m != res.modes.end()) out.push_back(modeOf(display, m->second));
        return out;
    }

    // Only marks an output and remembers its limits; nothing is shown until applySettings. Until
    // then the output still counts as free and ranks first, so a second call would return the same
    // one: light each display before making the next. The serial is the mark's value, and as
    // read() gives 0 for an unmarked output, it has to be nonzero.
    std::optional<std::uint32_t> createVirtual(const VirtualDisplayDescriptor& descriptor) override {
        std::lock_guard guard(lock_);
        if (!connected()) return std::nullopt;
        const auto res = read();
        // Any spare output that shows nothing is free, whatever an earlier run left it as: the dummy driver
        // marks an output connected at its first mode and never takes that back, so one skipped for being
        // connected was lost for good, and after fifteen sessions none was left. One of ours left by a crash
        // comes first, then one used before, so that no further output is marked connected.
        std::vector<const OutputState*> free;
        for (const auto& [id, out] : res.outputs)
            if (isSpareKind(out.name) && out.crtc == 0 && freeCrtc(res, out)) free.push_back(&out);
        // Ours by its mark ranks 0, one already connected 1, an untouched one 2. The sort is
        // stable, so within a rank the lowest identifier wins.
        const auto rank = [](const OutputState* o) {
            return o->serial != 0 ? 0 : o->connection == XCB_RANDR_CONNECTION_CONNECTED ? 1 : 2;
        };
        std::stable_sort(free.begin(), free.end(),
                         [&](const auto* a, const auto* b) { return rank(a) < rank(b); });
        for (const auto* out : free) {
            const auto id = out->id;
            const std::uint32_t serial = descriptor.serial;
            auto cookie = xcb_randr_change_output_property_checked(c_, id, mark_, XCB_ATOM_INTEGER, 32,
                                                                   XCB_PROP_MODE_REPLACE, 1, &serial);
            // An output that refuses the property could not be recognised later, so the next
            // candidate is tried.
            if (auto error = own(xcb_request_check(c_, cookie))) continue;
            // The limits are in pixels, and applySettings compares them after doubling for HiDPI.
            limits_[id] = {descriptor.maxPixelsWide, descriptor.maxPixelsHigh};
            scale_[id] = 1;
            return id;
        }
        return std::nullopt;
    }

    // Makes the mode first, then places it, then removes the display's earlier modes of ours. A
    // display that is already on keeps its CRTC and position, so this also serves to resize one.
    // Refusals before applyLayout leave the picture as it was.
    bool applySettings(std::uint32_t display, bool hiDPI, int pointsWide, int pointsHigh,
                       double refresh) override {
        std::lock_guard guard(lock_);
        if (!connected()) return false;
        const int scale = hiDPI ? 2 : 1;
        // The mode is made in pixels: 1280 x 800 points with HiDPI become 2560 x 1600.
        const int w = pointsWide * scale, h = pointsHigh * scale;
        const auto limit = limits_.find(display);
        // The upper bound keeps the sizes within RandR's 16-bit fields, also after modeOn adds its
        // blanking: 32767 + 160 is 32927, below 65535.
        if (w <= 0 || h <= 0 || w > 32767 || h > 32767 || refresh <= 0 || refresh > 1000) return false;
        // An output that createVirtual did not hand out in this run has no entry and is held to
        // the general bounds alone.
        if (limit != limits_.end() && (w > limit->second.first || h > limit->second.second)) return false;
        auto res = read();
        const auto out = res.outputs.find(display);
        if (out == res.outputs.end()) return false;

        const auto mode = modeOn(res, display, w, h, refresh);
        if (!mode) return false;
        // Read again, so that the mode list and the configuration timestamp passed to applyLayout
        // are those after the mode was made.
        res = read();
        const auto& o = res.outputs.at(display);
        xcb_randr_crtc_t crtc = o.crtc;
        int x = 0, y = 0;
        if (crtc != 0) {
            x = res.crtcs.at(crtc).x;
            y = res.crtcs.at(crtc).y;
        } else {
            auto free = freeCrtc(res, o);
            if (!free) return false;
            crtc = *free;
            // A newly lit display goes to the right of everything shown, at the top: with 1920
            // pixels at x 0 and 1280 at x 1920, it starts at x 3200.
            for (const auto& [id, cs] : res.crtcs)
                if (cs.mode != 0) x = std::max(x, cs.x + cs.width);
        }
        // Every lit CRTC has to be in the layout although one alone is touched, since applyLayout
        // sizes the screen from it; a missing one would be cut off when the screen shrinks.
        std::map<xcb_randr_crtc_t, CrtcState> layout;
        for (const auto& [id, cs] : res.crtcs)
            if (cs.mode != 0) layout[id] = cs;
        layout[crtc] = CrtcState{crtc, x, y, w, h, *mode, rotate0, {display}};
        // The grab lasts for this statement only, so other clients are let in again before the old
        // modes are cleaned up.
        if (ServerHeld held(c_); !applyLayout(res, layout, {crtc})) return false;
        // Stored after success, so that a refused change does not alter the points reported for
        // the mode still shown.
        scale_[display] = scale;
        // The old mode was in use until the CRTC switched, so removing it comes last.
        dropOurModes(display, *mode);
        return true;
    }

    // Undoes the making in reverse: the CRTC goes off, then the modes, then the mark, then what is
    // remembered here. The modes cannot go first, as the CRTC still shows one of them. The grab
    // covers all of it, including the choice of a new main display; the reads in between still
    // work because they use the connection that holds the grab.
    void destroyVirtual(std::uint32_t display) override {
        std::lock_guard guard(lock_);
        if (!connected()) return;
        auto res = read();
        const auto out = res.outputs.find(display);
        if (out == res.outputs.end()) return;
        ServerHeld held(c_);
        if (out->second.crtc != 0) {
            std::map<xcb_randr_crtc_t, CrtcState> layout;
            for (const auto& [id, cs] : res.crtcs)
                if (cs.mode != 0 && id != out->second.crtc) layout[id] = cs;
            // The entry with mode 0 is what switches the CRTC off: applyLayout skips a touched
            // CRTC that has no entry, and leaves mode 0 out when it sizes the screen.
            layout[out->second.crtc] = CrtcState{out->second.crtc, 0, 0, 0, 0, 0, rotate0, {}};
            applyLayout(res, layout, {out->second.crtc});
        }
        // No mode has the identifier 0, so nothing is kept.
        dropOurModes(display, 0);
        xcb_request_check(c_, xcb_randr_delete_output_property_checked(c_, display, mark_));
        scale_.erase(display);
        limits_.erase(display);
        // The earlier read still shows the output lit, and would let it be chosen as the main
        // display again.
        res = read();
        if (res.primary == display || res.primary == 0) {
            // Keep a main display: the output nearest the origin.
            const auto shown = onlineLocked(res);
            if (!shown.empty()) {
                // Ordered by y before x, so a display at (1920, 0) is preferred to one at (0,
                // 1080). onlineLocked uses the same order when there is no primary output.
                auto best = std::min_element(shown.begin(), shown.end(), [](const auto& a, const auto& b) {
                    return std::tie(a.y, a.x, a.id) < std::tie(b.y, b.x, b.id);
                });
                xcb_randr_set_output_primary(c_, root_, best->id);
                xcb_flush(c_);
            }
        }
    }

    // Also holds where a CRTC takes no transform, since configure then gives the mirroring output
    // a mode of the other display's size.
    bool mirrorsScaled() const override { return true; }

    // Goes by two signs, the mark and the prefix of the mode names, as a run may have ended with
    // just one of them in place. An output that createVirtual has marked but applySettings has not
    // lit looks the same as a leftover, so this must not run between those two calls.
    int freeLeftovers() override {
        std::lock_guard guard(lock_);
        if (!connected()) return 0;
        const auto res = read();
        int freed = 0;
        for (const auto& [id, out] : res.outputs) {
            // An output that shows something may be in use by another running instance, so it is
            // left alone.
            if (out.crtc != 0) continue;
            const bool ours = std::any_of(out.modes.begin(), out.modes.end(), [&](auto mode) {
                const auto name = res.modeNames.find(mode);
                return name != res.modeNames.end() && name->second.rfind(modePrefix, 0) == 0;
            });
            if (out.serial == 0 && !ours) continue;
            dropOurModes(id, 0);
            xcb_request_check(c_, xcb_randr_delete_output_property_checked(c_, id, mark_));
            ++freed;
        }
        // Modes of ours that no output lists any more (made, and the run ended before adding them).
        const auto now = read();
        // A mode counts as used when an output lists it or a CRTC shows it. This needs the second
        // read, because the loop above has just taken modes off outputs.
        std::set<xcb_randr_mode_t> used;
        for (const auto& [id, out] : now.outputs)
            used.insert(out.modes.begin(), out.modes.end());
        for (const auto& [id, cs] : now.crtcs)
            used.insert(cs.mode);
        for (const auto& [mode, name] : now.modeNames)
            if (name.rfind(modePrefix, 0) == 0 && !used.count(mode))
                xcb_request_check(c_, xcb_randr_destroy_mode_checked(c_, mode));
        xcb_flush(c_);
        return freed;
    }

    // Works in two passes over copies of the CRTC states and sends nothing of the layout until
    // both are done. The first sets modes, transforms and origins; the second places mirrors,
    // which need the final bounds of the display they follow, wherever that one stands in the
    // list. Changes for displays that are not shown are passed over. The result is -1 without a
    // connection or a reply, a RandR status when a CRTC is refused, or an X error code when the
    // main display is.
    int configure(const DisplayConfiguration& configuration) override {
        std::lock_guard guard(lock_);
        if (!connected()) return -1;
        auto res = read();
        std::map<xcb_randr_output_t, CrtcState> byOutput; // the final state of every shown output
        for (const auto& [id, out] : res.outputs) {
            if (out.crtc == 0) continue;
            const auto& cs = res.crtcs.at(out.crtc);
            if (cs.mode != 0) byOutput[id] = cs;
        }
        // The screen area an output covers: its mode under its transform.
        const auto fit = [&](CrtcState& cs) {
            const auto m = res.modes.find(cs.mode);
            if (m == res.modes.end()) return;
            std::tie(cs.width, cs.height) = transformedSize(cs.transform, m->second.width, m->second.height);
        };
        std::set<xcb_randr_crtc_t> touched;
        for (const auto& change : configuration.changes) {
            auto it = byOutput.find(change.id);
            if (it == byOutput.end()) continue;
            if (change.modeId) {
                const auto& modes = res.outputs.at(change.id).modes;
                // The mode has to be known to the server and listed by this very output; otherwise
                // the display keeps its mode and the rest of the change still applies.
                if (res.modes.count(*change.modeId) &&
                    std::find(modes.begin(), modes.end(), *change.modeId) != modes.end()) {
                    it->second.mode = *change.modeId;
                    touched.insert(it->second.id);
                }
            }
            // Ending a mirroring also drops the scaling that had fitted the picture to the other
            // display.
            if (change.transform || (change.mirrorOf && *change.mirrorOf == 0)) {
                it->second.transform = change.transform.value_or(identityTransform);
                touched.insert(it->second.id);
            }
            if (change.origin) {
                it->second.x = change.origin->first;
                it->second.y = change.origin->second;
                touched.insert(it->second.id);
            }
            // Runs after the mode and the transform are both settled, as the covered area depends
            // on the two.
            fit(it->second);
        }
        // The arrangement before this transaction, needed to tell whether a display that is to
        // mirror none was mirroring at all.
        const auto current = onlineLocked(res);
        for (const auto& change : configuration.changes) {
            auto it = byOutput.find(change.id);
            // An explicit origin wins: such a display already stands where it was asked to, and
            // the mirroring part of its change is not applied.
            if (it == byOutput.end() || !change.mirrorOf || change.origin) continue;
            if (*change.mirrorOf != 0) {
                // At the same place, its picture scaled to exactly the other's bounds.
                auto target = byOutput.find(*change.mirrorOf);
                // A target that shows nothing has no bounds to copy, so the display stays as the
                // first pass left it.
                if (target == byOutput.end()) continue;
                const auto m = res.modes.find(it->second.mode);
                if (m == res.modes.end()) continue;
                const int tw = target->second.width, th = target->second.height;
                if (it->second.transforms || (m->second.width == tw && m->second.height == th)) {
                    // Width and height scale separately, so the picture fills the other's bounds
                    // even in another aspect: 1280 x 1024 onto 1920 x 1080 gives factors of 1.5
                    // and about 1.055. Equal sizes give the identity.
                    it->second.transform = scalingTo(m->second.width, m->second.height, tw, th);
                } else if (const auto sized = modeOn(res, change.id, tw, th, refreshOf(m->second))) {
                    // A server that cannot scale a CRTC (the dummy driver) gives the output a mode of the
                    // other's size: what a monitor there cannot show, the dummy shows.
                    res = read();
                    // `fit` looks the mode up in `res`, and only the read just above can list one
                    // that modeOn has newly made. The states in `byOutput` are copies and outlast
                    // that read.
                    it->second.mode = *sized;
                    it->second.transform = identityTransform;
                } else {
                    // Neither way works, so the display keeps its own place and size instead of
                    // half covering the other.
                    continue;
                }
                it->second.x = target->second.x;
                it->second.y = target->second.y;
                fit(it->second);
                touched.insert(it->second.id);
            } else {
                const auto was = std::find_if(current.begin(), current.end(),
                                              [&](const DisplayInfo& d) { return d.id == change.id; });
                // A display that was not mirroring, or that the others followed, keeps its place;
                // only a follower has to move away.
                if (was == current.end() || was->mirrorOf == 0) continue;
                // The new place is the right edge of all the others, at the top: beside a single
                // display of 1920 pixels at x 0 it becomes x 1920. Leaving it at the shared origin
                // would make it a mirror again, as onlineLocked goes by origins.
                int right = 0;
                for (const auto& [id, cs] : byOutput)
                    if (id != change.id) right = std::max(right, cs.x + cs.width);
                it->second.x = right;
                it->second.y = 0;
                touched.insert(it->second.id);
            }
        }
        // From here on the CRTC is the key, since that is what applyLayout switches.
        std::map<xcb_randr_crtc_t, CrtcState> layout;
        for (const auto& [id, cs] : byOutput)
            layout[cs.id] = cs;
        int result = 0;
        // Held until the method returns, so the new main display appears to other clients together
        // with the new layout.
        ServerHeld held(c_);
        if (!applyLayout(res, layout, touched, &result)) return result ? result : -1;
        // Modes of ours that an output of this computer's own no longer shows (one it mirrored by) go.
        for (const auto& [id, out] : res.outputs)
            if (out.serial == 0)
                if (const auto shown = byOutput.find(id); shown != byOutput.end())
                    dropOurModes(id, shown->second.mode);
        // Comes last, so the main display changes only once the layout has been accepted. An error
        // here leaves that layout in place.
        if (configuration.main) {
            auto error = own(
                xcb_request_check(c_, xcb_randr_set_output_primary_checked(c_, root_, *configuration.main)));
            if (error) return error->error_code;
        }
        return 0;
    }

    // Copies the ramps out of the reply, so the result stays valid after it. Take this before
    // darken, which overwrites the values on the server.
    std::optional<GammaRamp> gamma(std::uint32_t display) override {
        std::lock_guard guard(lock_);
        if (!connected()) return std::nullopt;
        const auto res = read();
        const auto out = res.outputs.find(display);
        // The ramp belongs to the CRTC, so an output that drives none has nothing to read.
        if (out == res.outputs.end() || out->second.crtc == 0) return std::nullopt;
        auto reply =
            own(xcb_randr_get_crtc_gamma_reply(c_, xcb_randr_get_crtc_gamma(c_, out->second.crtc), nullptr));
        if (!reply) return std::nullopt;
        GammaRamp ramp;
        ramp.display = display;
        const auto n = reply->size;
        auto* r = xcb_randr_get_crtc_gamma_red(reply.get());
        auto* g = xcb_randr_get_crtc_gamma_green(reply.get());
        auto* b = xcb_randr_get_crtc_gamma_blue(reply.get());
        ramp.red.assign(r, r + n);
        ramp.green.assign(g, g + n);
        ramp.blue.assign(b, b + n);
        return ramp;
    }

    void darken(std::uint32_t display) override {
        std::lock_guard guard(lock_);
        if (!connected()) return;
        const auto crtc = crtcOf(display);
        if (!crtc) return;
        auto size =
            own(xcb_randr_get_crtc_gamma_size_reply(c_, xcb_randr_get_crtc_gamma_size(c_, *crtc), nullptr));
        if (!size || size->size == 0) return;
        // One array of zeros serves all three channels. Its length has to be the CRTC's own ramp
        // size, which differs between drivers.
        std::vector<std::uint16_t> zero(size->size, 0);
        xcb_randr_set_crtc_gamma(c_, *crtc, size->size, zero.data(), zero.data(), zero.data());
        // Nothing waits for an answer here, so without the flush the request could stay in XCB's
        // buffer and the screen stay lit.
        xcb_flush(c_);
    }

    // The result says whether trying again makes sense: false means a broken connection, true that
    // the matter is closed, even if the ramp could not be applied.
    bool setGamma(const GammaRamp& ramp) override {
        std::lock_guard guard(lock_);
        if (!connected()) return false;
        const auto crtc = crtcOf(ramp.display);
        // A display that is gone has no gamma left to put back.
        if (!crtc) return true;
        auto size =
            own(xcb_randr_get_crtc_gamma_size_reply(c_, xcb_randr_get_crtc_gamma_size(c_, *crtc), nullptr));
        // A display may have moved to a CRTC with another ramp size since gamma() ran. Such a ramp
        // cannot be set there, and a later try would not change that.
        if (!size || size->size != ramp.red.size() || ramp.green.size() != ramp.red.size() ||
            ramp.blue.size() != ramp.red.size())
            return !xcb_connection_has_error(c_);
        // Checked so as to wait for the server: a connection that breaks during the request is
        // then seen in the line below. A plain refusal is dropped.
        own(xcb_request_check(c_, xcb_randr_set_crtc_gamma_checked(c_, *crtc, size->size, ramp.red.data(),
                                                                   ramp.green.data(), ramp.blue.data())));
        return !xcb_connection_has_error(c_);
    }

    std::optional<std::string> sleepDisplays() override {
        std::lock_guard guard(lock_);
        if (!connected()) return std::string("the X server does not answer");
        bool dpms = false;
        // The extension is looked for before it is used, as XCB shuts the whole connection down on
        // a request for one the server lacks.
        if (x11::offers(c_, &xcb_dpms_id)) {
            auto capable = own(xcb_dpms_capable_reply(c_, xcb_dpms_capable(c_), nullptr));
            dpms = capable && capable->capable;
        }
        if (!dpms) {
            // Without DPMS (virtual framebuffers, the dummy driver) blanking the screen is the nearest thing.
            auto error =
                own(xcb_request_check(c_, xcb_force_screen_saver_checked(c_, XCB_SCREEN_SAVER_ACTIVE)));
            if (error)
                return "the X server offers neither DPMS nor blanking (X error " +
                       std::to_string(error->error_code) + ")";
            return std::nullopt;
        }
        // The server refuses to force a level while DPMS is disabled, so enabling comes first. It
        // stays enabled afterwards.
        xcb_dpms_enable(c_);
        auto error = own(xcb_request_check(c_, xcb_dpms_force_level_checked(c_, XCB_DPMS_DPMS_MODE_OFF)));
        if (error) return "DPMS refused (X error " + std::to_string(error->error_code) + ")";
        return std::nullopt;
    }

    // Replaces the earlier listener, or just ends it when given an empty function. The thread has
    // its own connection because it blocks waiting for events, and it calls `onChange` without
    // `lock_`, so the callback may ask for the displays. It must not call this method, which would
    // have the thread join itself. `lock_` does not cover the listener, so calls here must not
    // overlap. When the connection cannot be opened, no changes are told.
    void setOnChange(std::function<void()> onChange) override {
        stopEvents();
        if (!onChange) return;
        events_ = x11::connectX(display_, nullptr);
        if (xcb_connection_has_error(events_)) {
            xcb_disconnect(events_);
            events_ = nullptr;
            return;
        }
        const auto* ext = xcb_get_extension_data(events_, &xcb_randr_id);
        // RandR's event numbers start at a base the server assigns. Without the extension it is
        // -1, and no event is passed on.
        const int base = ext && ext->present ? ext->first_event : -1;
        xcb_randr_select_input(events_, root_,
                               XCB_RANDR_NOTIFY_MASK_SCREEN_CHANGE | XCB_RANDR_NOTIFY_MASK_OUTPUT_CHANGE |
                                   XCB_RANDR_NOTIFY_MASK_CRTC_CHANGE);
        xcb_flush(events_);
        eventThread_ = std::thread([this, base, onChange = std::move(onChange)] {
            // The wait returns null once the connection ends, and that is how stopEvents gets the
            // thread out of this loop.
            while (auto* event = xcb_wait_for_event(events_)) {
                // The top bit only tells that another client sent the event, so it is masked off
                // before comparing.
                const int type = event->response_type & 0x7f;
                std::free(event);
                // Output and CRTC changes both arrive as the one notify type. A single
                // re-arrangement can raise several events, so `onChange` may run several times for
                // it.
                if (base >= 0 &&
                    (type == base + XCB_RANDR_SCREEN_CHANGE_NOTIFY || type == base + XCB_RANDR_NOTIFY))
                    onChange();
            }
        });
    }

private:
    // Creates the atom when the server does not know it yet. Atom numbers belong to one running
    // server, so connected() calls this again after it reconnects.
    void internMark() {
        auto reply =
            own(xcb_intern_atom_reply(c_, xcb_intern_atom(c_, 0, std::strlen(markName), markName), nullptr));
        mark_ = reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
    }

    // Whether the connection works, opened again when the server closed it (XCB closes a connection for good
    // on a request it cannot send): one failed request must not leave the host without displays until it
    // restarts. Under `lock_`.
    bool connected() {
        if (!xcb_connection_has_error(c_)) return true;
        int screen = 0;
        auto* again = x11::connectX(display_, &screen);
        // The new connection is taken only if it lands on the same screen number and still offers
        // RandR, since every request goes to the stored root window.
        if (xcb_connection_has_error(again) || screen != screen_ || !x11::offers(again, &xcb_randr_id)) {
            xcb_disconnect(again);
            return false;
        }
        // The failed connection is given up only now. Had the attempt failed, `c_` would keep its
        // error and the next call would try again.
        xcb_disconnect(c_);
        c_ = again;
        internMark();
        return true;
    }

    // Collects the whole state in one value: modes, CRTCs, outputs with their mark, and the
    // primary output. It uses the request for current resources, which does not make the server
    // probe its outputs again. If that fails the result is empty, which callers meet as an unknown
    // display; a single CRTC or output that gives no answer is left out. Call it under `lock_`.
    Resources read() {
        Resources res;
        auto sr = own(xcb_randr_get_screen_resources_current_reply(
            c_, xcb_randr_get_screen_resources_current(c_, root_), nullptr));
        if (!sr) return res;
        res.configTimestamp = sr->config_timestamp;
        const auto* modes = xcb_randr_get_screen_resources_current_modes(sr.get());
        const auto* names =
            reinterpret_cast<const char*>(xcb_randr_get_screen_resources_current_names(sr.get()));
        const int nModes = xcb_randr_get_screen_resources_current_modes_length(sr.get());
        // All names come as one run of text without separators, so each starts where the lengths
        // before it end: in "1920x10801280x720" with lengths 9 and 8, the second begins at offset
        // 9.
        for (int i = 0, offset = 0; i < nModes; ++i) {
            res.modes[modes[i].id] = modes[i];
            res.modeNames[modes[i].id] = std::string(names + offset, modes[i].name_len);
            offset += modes[i].name_len;
        }
        const auto* crtcs = xcb_randr_get_screen_resources_current_crtcs(sr.get());
        for (int i = 0; i < sr->num_crtcs; ++i) {
            auto ci = own(xcb_randr_get_crtc_info_reply(
                c_, xcb_randr_get_crtc_info(c_, crtcs[i], sr->config_timestamp), nullptr));
            if (!ci) continue;
            CrtcState cs{crtcs[i], ci->x, ci->y, ci->width, ci->height, ci->mode, ci->rotation, {}};
            const auto* outs = xcb_randr_get_crtc_info_outputs(ci.get());
            cs.outputs.assign(outs, outs + ci->num_outputs);
            // Without an answer the CRTC keeps the identity and counts as unable to scale, which
            // sends configure to its fallback with a mode of the right size.
            if (auto tr = own(xcb_randr_get_crtc_transform_reply(
                    c_, xcb_randr_get_crtc_transform(c_, crtcs[i]), nullptr))) {
                const auto& m = tr->current_transform;
                cs.transforms = tr->has_transforms != 0;
                cs.transform = {unfixed(m.matrix11), unfixed(m.matrix12), unfixed(m.matrix13),
                                unfixed(m.matrix21), unfixed(m.matrix22), unfixed(m.matrix23),
                                unfixed(m.matrix31), unfixed(m.matrix32), unfixed(m.matrix33)};
            }
            res.crtcs[cs.id] = cs;
        }
        const auto* outputs = xcb_randr_get_screen_resources_current_outputs(sr.get());
        for (int i = 0; i < sr->num_outputs; ++i) {
            auto oi = own(xcb_randr_get_output_info_reply(
                c_, xcb_randr_get_output_info(c_, outputs[i], sr->config_timestamp), nullptr));
            if (!oi) continue;
            OutputState os;
            os.id = outputs[i];
            // The name in the reply has no terminating zero, so its length has to be given.
            os.name.assign(reinterpret_cast<const char*>(xcb_randr_get_output_info_name(oi.get())),
                           xcb_randr_get_output_info_name_length(oi.get()));
            os.connection = oi->connection;
            os.crtc = oi->crtc;
            const auto* pc = xcb_randr_get_output_info_crtcs(oi.get());
            os.possible.assign(pc, pc + oi->num_crtcs);
            const auto* pm = xcb_randr_get_output_info_modes(oi.get());
            os.modes.assign(pm, pm + oi->num_modes);
            auto prop = own(xcb_randr_get_output_property_reply(
                c_, xcb_randr_get_output_property(c_, os.id, mark_, XCB_ATOM_INTEGER, 0, 1, 0, 0), nullptr));
            // A property that is missing or of another form fails this test and leaves the serial
            // at 0, which means unmarked.
            if (prop && prop->format == 32 && prop->num_items == 1)
                os.serial =
                    *reinterpret_cast<const std::uint32_t*>(xcb_randr_get_output_property_data(prop.get()));
            res.outputs[os.id] = os;
        }
        auto primary =
            own(xcb_randr_get_output_primary_reply(c_, xcb_randr_get_output_primary(c_, root_), nullptr));
        if (primary) res.primary = primary->output;
        return res;
    }

    // The server knows pixels only; points come from the scale remembered for the display: 2560 x
    // 1600 at scale 2 is reported as 1280 x 800 points. A display without an entry counts as scale
    // 1.
    DisplayMode modeOf(std::uint32_t display, const xcb_randr_mode_info_t& m) const {
        const auto s = scale_.find(display);
        const int scale = s == scale_.end() ? 1 : s->second;
        return DisplayMode{m.id, m.width / scale, m.height / scale, m.width, m.height, refreshOf(m)};
    }

    // Works on a read made by the caller, so configure and destroyVirtual can judge the very state
    // they act on. The order by identifier comes from the map. The main display is settled before
    // the mirrors, as it leads any group it belongs to.
    std::vector<DisplayInfo> onlineLocked(const Resources& res) const {
        std::vector<DisplayInfo> shown;
        for (const auto& [id, out] : res.outputs) {
            // Connected is not enough: an output counts as online only while it drives a CRTC that
            // has a mode.
            if (out.crtc == 0) continue;
            const auto cs = res.crtcs.find(out.crtc);
            if (cs == res.crtcs.end() || cs->second.mode == 0) continue;
            DisplayInfo d;
            d.id = id;
            // Output names repeat from one X server to the next (every dummy server has DUMMY0): the
            // server's own instance goes with them, so a display of another server never passes for this one.
            d.uuid = out.name.empty() ? "?" : server_.empty() ? out.name : out.name + "@" + server_;
            d.x = cs->second.x;
            d.y = cs->second.y;
            d.width = cs->second.width;
            d.height = cs->second.height;
            if (auto m = res.modes.find(cs->second.mode); m != res.modes.end())
                d.mode = modeOf(id, m->second);
            d.isMain = res.primary == id;
            d.transform = cs->second.transform;
            if (out.serial != 0) {
                d.vendor = 0x5156;
                d.product = 1;
            }
            shown.push_back(d);
        }
        // With no primary output, the one at the top left is the main display.
        if (std::none_of(shown.begin(), shown.end(), [](const auto& d) { return d.isMain; }) &&
            !shown.empty()) {
            std::min_element(shown.begin(), shown.end(), [](const auto& a, const auto& b) {
                return std::tie(a.y, a.x, a.id) < std::tie(b.y, b.x, b.id);
            })->isMain = true;
        }
        for (auto& d : shown) {
            // Outputs sharing an origin show one picture: the main one (else the lowest id) leads the group.
            const DisplayInfo* lead = nullptr;
            // The search includes `d` itself, so a lead is always found. With 66 and 67 both at
            // (0, 0) and 67 the main display, 66 is reported as mirroring 67; with neither main,
            // 67 mirrors 66.
            for (const auto& other : shown) {
                if (other.x != d.x || other.y != d.y) continue;
                if (!lead || (other.isMain && !lead->isMain) ||
                    (other.isMain == lead->isMain && other.id < lead->id))
                    lead = &other;
            }
            d.mirrorOf = lead->id == d.id ? 0 : lead->id;
        }
        return shown;
    }

    // Only the CRTCs the output can be wired to are considered. One that has no mode but still
    // lists an output is not taken either.
    std::optional<xcb_randr_crtc_t> freeCrtc(const Resources& res, const OutputState& out) const {
        for (auto crtc : out.possible) {
            const auto cs = res.crtcs.find(crtc);
            if (cs != res.crtcs.end() && cs->second.mode == 0 && cs->second.outputs.empty()) return crtc;
        }
        return std::nullopt;
    }

    // Asks for this one output instead of reading everything, which is enough for the gamma calls.
    // An identifier that is no output gives no reply and so no CRTC.
    std::optional<xcb_randr_crtc_t> crtcOf(std::uint32_t display) {
        auto oi = own(xcb_randr_get_output_info_reply(
            c_, xcb_randr_get_output_info(c_, display, XCB_CURRENT_TIME), nullptr));
        if (!oi || oi->crtc == 0) return std::nullopt;
        return oi->crtc;
    }

    // The size never falls below 64 x 64. RandR also wants millimetres, worked out here for 96
    // dots per inch: 1920 pixels give 508 mm.
    void setScreenSize(int w, int h) {
        w = std::max(w, 64);
        h = std::max(h, 64);
        xcb_request_check(c_, xcb_randr_set_screen_size_checked(c_, root_, static_cast<std::uint16_t>(w),
                                                                static_cast<std::uint16_t>(h),
                                                                static_cast<std::uint32_t>(w * 25.4 / 96),
                                                                static_cast<std::uint32_t>(h * 25.4 / 96)));
    }

    // Shows `layout` (every CRTC that is to be on, plus switched-off entries with mode 0), changing only the
    // CRTCs in `touched`: the screen grows first so every CRTC fits throughout, and shrinks to fit at the
    // end.
    bool applyLayout(const Resources& res, const std::map<xcb_randr_crtc_t, CrtcState>& layout,
                     const std::set<xcb_randr_crtc_t>& touched, int* result = nullptr) {
        // If the size cannot be read it counts as 0, so the screen is set before any CRTC is
        // switched.
        auto geometry = own(xcb_get_geometry_reply(c_, xcb_get_geometry(c_, root_), nullptr));
        int curW = geometry ? geometry->width : 0, curH = geometry ? geometry->height : 0;
        int newW = 0, newH = 0;
        for (const auto& [id, cs] : layout) {
            if (cs.mode == 0) continue;
            newW = std::max(newW, cs.x + cs.width);
            newH = std::max(newH, cs.y + cs.height);
        }
        // Each side grows on its own: going from 1920 x 1080 to 1280 x 1440, the screen is first
        // 1920 x 1440 and at the end 1280 x 1440. Shrinking first would be refused while a CRTC
        // still reaches beyond the new edge.
        if (newW > curW || newH > curH) setScreenSize(std::max(curW, newW), std::max(curH, newH));
        bool ok = true;
        for (auto crtc : touched) {
            const auto it = layout.find(crtc);
            if (it == layout.end()) continue;
            const auto& cs = it->second;
            std::vector<xcb_randr_output_t> outputs = cs.outputs;
            const auto was = res.crtcs.find(crtc);
            // A lit entry that names no outputs keeps those the CRTC had, as a mode cannot be set
            // without any.
            if (outputs.empty() && cs.mode != 0 && was != res.crtcs.end()) outputs = was->second.outputs;
            // A new transform takes effect with the CRTC's next configuration, just below.
            if (cs.mode != 0 && was != res.crtcs.end() && was->second.transform != cs.transform)
                setTransform(crtc, cs.transform);
            // Switching off takes mode 0 together with an empty output list and the plain
            // rotation. The timestamp ties the request to the configuration that was read, so the
            // server can refuse it as outdated.
            auto reply = own(xcb_randr_set_crtc_config_reply(
                c_,
                xcb_randr_set_crtc_config(
                    c_, crtc, XCB_CURRENT_TIME, res.configTimestamp, static_cast<std::int16_t>(cs.x),
                    static_cast<std::int16_t>(cs.y), cs.mode, cs.mode ? cs.rotation : rotate0,
                    static_cast<std::uint32_t>(cs.mode ? outputs.size() : 0), outputs.data()),
                nullptr));
            // The remaining CRTCs are still tried after a refusal, and the status reported is that
            // of the last one refused.
            if (!reply || reply->status != XCB_RANDR_SET_CONFIG_SUCCESS) {
                if (result) *result = reply ? reply->status : -1;
                ok = false;
            }
        }
        // With nothing lit there is no size to fit, and the screen stays as large as it was.
        if (newW > 0 && newH > 0) setScreenSize(newW, newH);
        xcb_flush(c_);
        return ok;
    }

    // A mode of ours of `w` x `h` at `refresh` listed for the output (made and added when it is not yet);
    // none when the server refuses.
    std::optional<xcb_randr_mode_t> modeOn(const Resources& res, xcb_randr_output_t output, int w, int h,
                                           double refresh) {
        const auto out = res.outputs.find(output);
        if (out == res.outputs.end()) return std::nullopt;
        // Simple blanking; the dummy driver and virtual outputs take any timing within their sync ranges.
        xcb_randr_mode_info_t info{};
        // Fixed blanking is added around the picture: 1920 x 1080 gets totals of 2080 x 1110, and
        // at 60 Hz a dot clock of 2080 x 1110 x 60 = 138528000. refreshOf divides it back to 60.
        info.width = static_cast<std::uint16_t>(w);
        info.height = static_cast<std::uint16_t>(h);
        info.hsync_start = static_cast<std::uint16_t>(w + 48);
        info.hsync_end = static_cast<std::uint16_t>(w + 80);
        info.htotal = static_cast<std::uint16_t>(w + 160);
        info.vsync_start = static_cast<std::uint16_t>(h + 3);
        info.vsync_end = static_cast<std::uint16_t>(h + 8);
        info.vtotal = static_cast<std::uint16_t>(h + 30);
        info.dot_clock =
            static_cast<std::uint32_t>(std::llround(double(info.htotal) * info.vtotal * refresh));
        info.mode_flags = XCB_RANDR_MODE_FLAG_HSYNC_NEGATIVE | XCB_RANDR_MODE_FLAG_VSYNC_POSITIVE;
        // The name is how a mode is found again, here and by the cleaning methods. The rate in it
        // is rounded, so 59.94 and 60 share one mode, with the timing it was first made with.
        const std::string name = modePrefix + std::to_string(w) + "x" + std::to_string(h) + "@" +
                                 std::to_string(static_cast<int>(std::lround(refresh)));
        info.name_len = static_cast<std::uint16_t>(name.size());
        xcb_randr_mode_t mode = 0;
        for (const auto& [id, n] : res.modeNames)
            if (n == name) mode = id;
        if (mode == 0) {
            auto reply = own(xcb_randr_create_mode_reply(
                c_,
                xcb_randr_create_mode(c_, root_, info, static_cast<std::uint32_t>(name.size()), name.data()),
                nullptr));
            if (!reply) return std::nullopt;
            mode = reply->mode;
        }
        // A mode exists once for the server and may be listed by several outputs, so finding it by
        // name does not mean this output has it.
        if (std::find(out->second.modes.begin(), out->second.modes.end(), mode) == out->second.modes.end()) {
            if (own(xcb_request_check(c_, xcb_randr_add_output_mode_checked(c_, output, mode))))
                return std::nullopt;
        }
        return mode;
    }

    // Only stores the transform with the server; the CRTC shows it at its next configuration, so
    // applyLayout calls this just before that request.
    void setTransform(xcb_randr_crtc_t crtc, const DisplayTransform& t) {
        xcb_render_transform_t m{fixed(t[0]), fixed(t[1]), fixed(t[2]), fixed(t[3]), fixed(t[4]),
                                 fixed(t[5]), fixed(t[6]), fixed(t[7]), fixed(t[8])};
        // Scaled pictures are smoothed; the identity takes no filter, as an output has before any transform.
        const std::string filter = t == identityTransform ? "" : "bilinear";
        xcb_request_check(c_, xcb_randr_set_crtc_transform_checked(c_, crtc, m, std::uint16_t(filter.size()),
                                                                   filter.data(), 0, nullptr));
    }

    // Removes the modes of ours from the output except `keep`, and destroys those no output uses any more.
    void dropOurModes(std::uint32_t display, xcb_randr_mode_t keep) {
        // Reads for itself, because callers have usually just changed the layout or the mode
        // lists.
        const auto res = read();
        const auto out = res.outputs.find(display);
        if (out == res.outputs.end()) return;
        for (auto mode : out->second.modes) {
            const auto name = res.modeNames.find(mode);
            // Modes without our prefix come from the driver or the user and are not touched.
            if (mode == keep || name == res.modeNames.end() || name->second.rfind(modePrefix, 0) != 0)
                continue;
            // The order matters: the server will not destroy a mode that an output still lists.
            // When another output lists it too, the second request is refused and the mode lives
            // on for that one.
            xcb_request_check(c_, xcb_randr_delete_output_mode_checked(c_, display, mode));
            xcb_request_check(c_, xcb_randr_destroy_mode_checked(c_, mode));
        }
    }

    // Shutting the socket down wakes the thread from its wait; then it is joined, and only then is
    // the connection freed, as the thread uses it to the last. Without a listener nothing happens,
    // so calling it twice does no harm.
    void stopEvents() {
        if (events_) ::shutdown(xcb_get_file_descriptor(events_), SHUT_RDWR);
        if (eventThread_.joinable()) eventThread_.join();
        if (events_) xcb_disconnect(events_);
        events_ = nullptr;
    }

    // Serialises the use of `c_` and of the two maps below. The private helpers do not take it
    // themselves, since it cannot be locked twice by one thread.
    std::mutex lock_;
    xcb_connection_t* c_;
    xcb_window_t root_;
    // Compared when reconnecting, because `root_` belongs to this screen.
    int screen_ = 0;
    std::string display_;
    std::string server_;
    xcb_atom_t mark_ = XCB_ATOM_NONE;
    // Pixels per point, 1 or 2, by display. It is kept in memory alone, so it does not outlive
    // this object.
    std::map<std::uint32_t, int> scale_;
    std::map<std::uint32_t, std::pair<int, int>> limits_;
    xcb_connection_t* events_ = nullptr;
    std::thread eventThread_;
};

} // namespace

// Owns the connection until the server object is made, so each failing path closes it before
// giving its reason.
std::shared_ptr<DisplayServer> openXDisplayServer(const std::string& display, std::string* whyNot) {
    auto fail = [&](std::string text) -> std::shared_ptr<DisplayServer> {
        if (whyNot) *whyNot = std::move(text);
        return nullptr;
    };
    int screenNumber = 0;
    auto* c = x11::connectX(display, &screenNumber);
    // XCB hands back a connection object even when connecting failed, and that one too has to be
    // disconnected to free it.
    if (xcb_connection_has_error(c)) {
        xcb_disconnect(c);
        return fail("cannot open the X display");
    }
    auto version = x11::offers(c, &xcb_randr_id)
                       ? own(xcb_randr_query_version_reply(c, xcb_randr_query_version(c, 1, 3), nullptr))
                       : Reply<xcb_randr_query_version_reply_t>(nullptr, &std::free);
    // Versions are compared by major number first: 1.2 is refused, 1.3 and any 2.x accepted. RandR
    // 1.3 is the first with the primary output and the request for current resources that read()
    // relies on.
    if (!version || (version->major_version == 1 && version->minor_version < 3)) {
        xcb_disconnect(c);
        return fail("the X server has no RandR 1.3");
    }
    // Steps to the screen the display text names. If the server has fewer screens the iterator
    // runs out, and `rem` of 0 is reported as a failure.
    auto it = xcb_setup_roots_iterator(xcb_get_setup(c));
    for (int i = 0; i < screenNumber && it.rem; ++i)
        xcb_screen_next(&it);
    if (!it.rem) {
        xcb_disconnect(c);
        return fail("the X display has no screen");
    }
    return std::make_shared<XDisplayServer>(c, it.data->root, screenNumber, display);
}

} // namespace quorvane::platform
