/*
 * Puts two handlers of its own in front of Qt's for output events, and reports Qt's current
 * screens to the shared desktop. guardQtsOutputs finds Qt's listener table in the loaded library,
 * checks it, and overwrites two entries in place. From then on geometry records each output it
 * hears of and done passes on only those recorded, both through a set under one mutex.
 * followQtsOutputs is separate: it needs the application object, sends the screen names once, then
 * again at each screen added or removed.
 */
#include "Platform/Wayland/QtOutputs.hpp"

#include "Platform/Log.hpp"
#include "Platform/Wayland/MutterBus.hpp"
#include "Platform/Wayland/WaylandDesktop.hpp"

#include <QGuiApplication>
#include <QScreen>

#include <wayland-client.h>

#include <dlfcn.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace quorvane::platform {

namespace {

// Qt's handlers of its outputs' events, and the outputs the compositor described.
decltype(wl_output_listener::geometry) qtsGeometry = nullptr;
// Also marks the guard as installed: once set, guardQtsOutputs returns true without touching the
// table again.
decltype(wl_output_listener::done) qtsDone = nullptr;
std::mutex describedLock;
std::set<const wl_output*> described;

void geometry(void* data, wl_output* output, std::int32_t x, std::int32_t y, std::int32_t width,
              std::int32_t height, std::int32_t subpixel, const char* make, const char* model,
              std::int32_t transform) {
    {
        std::lock_guard guard(describedLock);
        // Recorded before Qt's handler runs, so a done that follows finds the output here.
        described.insert(output);
    }
    qtsGeometry(data, output, x, y, width, height, subpixel, make, model, transform);
}

void done(void* data, wl_output* output) {
    {
        std::lock_guard guard(describedLock);
        if (!described.contains(output)) {
            platformLog("displays: Qt asked after an output the compositor had already taken away; the "
                        "compositor's answer was kept from it");
            return;
        }
    }
    qtsDone(data, output);
}

// Whether `function` is the library's own symbol named `name`.
bool isSymbol(const void* function, const char* name) {
    Dl_info info{};
    return dladdr(function, &info) != 0 && info.dli_sname && std::strcmp(info.dli_sname, name) == 0;
}

// The protection of the memory page at `page`, as the process's map says.
int protectionOf(std::uintptr_t page) {
    // The permissions field reads like "r--p", which gives PROT_READ alone; an address in no
    // mapping gives -1.
    std::ifstream maps("/proc/self/maps");
    std::string line;
    while (std::getline(maps, line)) {
        std::istringstream fields(line);
        std::uintptr_t from = 0, to = 0;
        char dash = 0;
        std::string perms;
        fields >> std::hex >> from >> dash >> to >> perms;
        if (page < from || page >= to || perms.size() < 3) continue;
        return (perms[0] == 'r' ? PROT_READ : 0) | (perms[1] == 'w' ? PROT_WRITE : 0) |
               (perms[2] == 'x' ? PROT_EXEC : 0);
    }
    return -1;
}

} // namespace

bool guardQtsOutputs() {
    if (qtsDone) return true;
    // Qt's table of handlers for its outputs' events, as its generated protocol code names it.
    void* library = ::dlopen("libQt6WaylandClient.so.6", RTLD_NOW);
    if (!library) return false;
    auto* table =
        static_cast<wl_output_listener*>(::dlsym(library, "_ZN9QtWayland9wl_output20m_wl_output_listenerE"));
    // Both entries must resolve to the expected Qt handlers, so a library laid out differently is
    // left untouched.
    if (!table ||
        !isSymbol(reinterpret_cast<const void*>(table->geometry),
                  "_ZN9QtWayland9wl_output15handle_geometryEPvP9wl_outputiiiiiPKcS5_i") ||
        !isSymbol(reinterpret_cast<const void*>(table->done),
                  "_ZN9QtWayland9wl_output11handle_doneEPvP9wl_output"))
        return false;
    const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
    const auto at = reinterpret_cast<std::uintptr_t>(table);
    const auto from = at & ~(page - 1);
    // Three pointers reach from geometry through mode to done. With 4096-byte pages and a table at
    // 0x1ff8, the range is 0x1000 to 0x3000, two pages.
    const auto to = (at + 3 * sizeof(void*) + page - 1) & ~(page - 1);
    const int was = protectionOf(from);
    // One protection value is put back over the whole range, so two pages that differ are refused.
    if (was < 0 || (to - from > page && protectionOf(to - page) != was)) return false;
    if (::mprotect(reinterpret_cast<void*>(from), to - from, PROT_READ | PROT_WRITE) != 0) return false;
    // Saved before the entries are replaced, since the new handlers call through these pointers.
    qtsGeometry = table->geometry;
    qtsDone = table->done;
    table->geometry = geometry;
    table->done = done;
    ::mprotect(reinterpret_cast<void*>(from), to - from, was);
    return true;
}

void followQtsOutputs() {
    if (QGuiApplication::platformName() != QLatin1String("wayland") || !probeWayland().shareable()) return;
    // `going`: a screen being removed, which may still be among the application's screens as it is told.
    const auto tell = [](const QScreen* going) {
        std::vector<std::string> names;
        // Compared by pointer, so a screen being removed is left out even while Qt still lists it.
        for (const auto* screen : QGuiApplication::screens())
            if (screen != going) names.push_back(screen->name().toStdString());
        WaylandDesktop::shared()->toolkitOutputs(names);
    };
    tell(nullptr);
    QObject::connect(qApp, &QGuiApplication::screenAdded, qApp, [tell](QScreen*) { tell(nullptr); });
    QObject::connect(qApp, &QGuiApplication::screenRemoved, qApp, [tell](QScreen* going) { tell(going); });
}

} // namespace quorvane::platform
