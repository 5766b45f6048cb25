// The keyboard layout the compositor gives its apps, asked as an app asks it: a connection of its own to the
// compositor's socket, its seat's keyboard, and the keymap that keyboard is given. It binds nothing else (no
// output, no surface), and goes again at once.

#include "Platform/Wayland/CompositorKeymap.hpp"

#include <wayland-client.h>

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

namespace quorvane::platform {

namespace {

struct Asking {
    wl_seat* seat = nullptr;
    std::uint32_t seatVersion = 0;
    wl_keyboard* keyboard = nullptr;
    std::string keymap;
    bool told = false;
};

void keymapGiven(void* data, wl_keyboard*, std::uint32_t format, std::int32_t fd, std::uint32_t size) {
    auto* asking = static_cast<Asking*>(data);
    asking->told = true;
    // A keymap larger than any layout's is not read.
    if (format == WL_KEYBOARD_KEYMAP_FORMAT_XKB_V1 && size > 0 && size < (8u << 20)) {
        void* mapped = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
        if (mapped != MAP_FAILED) {
            const char* text = static_cast<const char*>(mapped);
            asking->keymap.assign(text, ::strnlen(text, size));
            ::munmap(mapped, size);
        }
    }
    ::close(fd);
}

void enter(void*, wl_keyboard*, std::uint32_t, wl_surface*, wl_array*) {}
void leave(void*, wl_keyboard*, std::uint32_t, wl_surface*) {}
void keyEvent(void*, wl_keyboard*, std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t) {}
void modifiers(void*, wl_keyboard*, std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t,
               std::uint32_t) {}
void repeatInfo(void*, wl_keyboard*, std::int32_t, std::int32_t) {}
const wl_keyboard_listener keyboardListener{keymapGiven, enter, leave, keyEvent, modifiers, repeatInfo};

void capabilities(void* data, wl_seat* seat, std::uint32_t caps) {
    auto* asking = static_cast<Asking*>(data);
    if (!(caps & WL_SEAT_CAPABILITY_KEYBOARD) || asking->keyboard) return;
    asking->keyboard = wl_seat_get_keyboard(seat);
    wl_keyboard_add_listener(asking->keyboard, &keyboardListener, asking);
}
void seatName(void*, wl_seat*, const char*) {}
const wl_seat_listener seatListener{capabilities, seatName};

void global(void* data, wl_registry* registry, std::uint32_t name, const char* interface,
            std::uint32_t version) {
    auto* asking = static_cast<Asking*>(data);
    if (asking->seat || std::strcmp(interface, wl_seat_interface.name) != 0) return;
    asking->seatVersion = std::min(version, 5u);
    asking->seat =
        static_cast<wl_seat*>(wl_registry_bind(registry, name, &wl_seat_interface, asking->seatVersion));
    wl_seat_add_listener(asking->seat, &seatListener, asking);
}
void globalGone(void*, wl_registry*, std::uint32_t) {}
const wl_registry_listener registryListener{global, globalGone};

} // namespace

std::optional<std::string> compositorKeymap() {
    wl_display* display = wl_display_connect(nullptr);
    if (!display) return std::nullopt;
    Asking asking;
    wl_registry* registry = wl_display_get_registry(display);
    wl_registry_add_listener(registry, &registryListener, &asking);
    // The globals, then the seat's capabilities, then the keyboard's keymap: a round trip each.
    for (int trip = 0; trip < 3 && !asking.told; ++trip)
        if (wl_display_roundtrip(display) < 0) break;
    // Given back where the seat's version has the requests for it, else only forgotten here.
    if (asking.keyboard)
        asking.seatVersion >= 3 ? wl_keyboard_release(asking.keyboard) : wl_keyboard_destroy(asking.keyboard);
    if (asking.seat) asking.seatVersion >= 5 ? wl_seat_release(asking.seat) : wl_seat_destroy(asking.seat);
    wl_registry_destroy(registry);
    wl_display_disconnect(display);
    if (asking.keymap.empty()) return std::nullopt;
    return asking.keymap;
}

} // namespace quorvane::platform
