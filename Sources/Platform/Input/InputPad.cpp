/*
 * Finds one game pad by vendor and product, reads its controls and plays rumble through its evdev
 * node. find matches the ids in sysfs, asks the opened node which keys, axes and effects it has,
 * and gives the descriptor to the InputPad it returns, which closes it when destroyed. The
 * readings ask the kernel for the present state, so they neither need nor consume queued events.
 */
#include "Platform/Input/InputPad.hpp"

#include <linux/input.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace quorvane::platform {

namespace {

namespace fs = std::filesystem;

// With 64-bit words, bit 304 is bit 48 of word 4. A bit past the end counts as unset.
bool hasBit(const std::vector<unsigned long>& bits, int bit) {
    constexpr int perWord = int(sizeof(unsigned long) * 8);
    return std::size_t(bit / perWord) < bits.size() && (bits[bit / perWord] >> (bit % perWord)) & 1;
}

std::vector<unsigned long> bitsOf(int fd, int type, int highest) {
    std::vector<unsigned long> bits(std::size_t(highest) / (sizeof(unsigned long) * 8) + 1, 0);
    // A failed query leaves one zero word, so the device seems to have none of these abilities.
    if (::ioctl(fd, EVIOCGBIT(type, bits.size() * sizeof(unsigned long)), bits.data()) < 0) bits.assign(1, 0);
    return bits;
}

// A hexadecimal number from a file of the input class in sysfs.
std::optional<std::uint16_t> hexIn(const fs::path& file) {
    std::ifstream in(file);
    unsigned value = 0;
    if (!(in >> std::hex >> value)) return std::nullopt;
    return std::uint16_t(value);
}

} // namespace

std::unique_ptr<InputPad> InputPad::find(std::uint16_t vendor, std::uint16_t product, std::string& why) {
    std::error_code error;
    for (const auto& entry : fs::directory_iterator("/sys/class/input", error)) {
        const auto event = entry.path().filename().string();
        // The class also lists other entries, such as inputN and mouseN; only eventN has the evdev
        // node wanted here.
        if (event.rfind("event", 0) != 0) continue;
        const auto id = entry.path() / "device" / "id";
        if (hexIn(id / "vendor") != vendor || hexIn(id / "product") != product) continue;
        const std::string node = "/dev/input/" + event;
        // Read and write, as a game that rumbles opens it; read only still reads the controls.
        int fd = ::open(node.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
        bool writable = fd >= 0;
        if (fd < 0) fd = ::open(node.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        // The search goes on, so why can hold a message even when a later device is returned.
        if (fd < 0) {
            why = node + " cannot be opened: " + std::strerror(errno);
            continue;
        }
        // The pad's own device, not its touchpad's or motion sensors'.
        if (!hasBit(bitsOf(fd, EV_KEY, KEY_MAX), BTN_SOUTH) || !hasBit(bitsOf(fd, EV_ABS, ABS_MAX), ABS_X)) {
            ::close(fd);
            continue;
        }
        // One byte is held back so that the name stays terminated however long it is.
        char name[256] = {};
        ::ioctl(fd, EVIOCGNAME(sizeof name - 1), name);
        const bool rumbles = writable && hasBit(bitsOf(fd, EV_FF, FF_MAX), FF_RUMBLE);
        return std::unique_ptr<InputPad>(new InputPad(fd, node, name, rumbles));
    }
    return nullptr;
}

InputPad::InputPad(int fd, std::string node, std::string name, bool rumbles)
    : fd_(fd), node_(std::move(node)), name_(std::move(name)), rumbles_(rumbles) {}

InputPad::~InputPad() {
    if (effect_ >= 0) ::ioctl(fd_, EVIOCRMFF, effect_);
    ::close(fd_);
}

std::optional<bool> InputPad::southPressed() const {
    std::vector<unsigned long> keys(KEY_MAX / (sizeof(unsigned long) * 8) + 1, 0);
    if (::ioctl(fd_, EVIOCGKEY(keys.size() * sizeof(unsigned long)), keys.data()) < 0) return std::nullopt;
    return hasBit(keys, BTN_SOUTH);
}

std::optional<double> InputPad::leftStickX() const {
    input_absinfo info{};
    // An empty range is refused because it would divide by zero. On an axis from 0 to 255, 0 gives
    // -1, 255 gives 1 and 128 about 0.004.
    if (::ioctl(fd_, EVIOCGABS(ABS_X), &info) < 0 || info.maximum <= info.minimum) return std::nullopt;
    return 2.0 * double(info.value - info.minimum) / double(info.maximum - info.minimum) - 1.0;
}

bool InputPad::rumbles() const {
    return rumbles_;
}

std::optional<std::string> InputPad::rumble(int milliseconds) {
    if (!rumbles_) return std::string("the device plays no rumble");
    ff_effect effect{};
    effect.type = FF_RUMBLE;
    // An id of -1 asks the kernel for a new effect; it writes the id it chose back into the
    // struct, and the play event names that id.
    effect.id = -1;
    effect.u.rumble.strong_magnitude = 0xFFFF;
    effect.u.rumble.weak_magnitude = 0xFFFF;
    effect.replay.length = std::uint16_t(milliseconds);
    if (::ioctl(fd_, EVIOCSFF, &effect) < 0) return std::string("upload: ") + std::strerror(errno);
    effect_ = effect.id;
    input_event play{};
    play.type = EV_FF;
    play.code = std::uint16_t(effect.id);
    play.value = 1;
    if (::write(fd_, &play, sizeof play) != ssize_t(sizeof play))
        return std::string("play: ") + std::strerror(errno);
    return std::nullopt;
}

bool InputPad::gone() const {
    int version = 0;
    // Only ENODEV means removal; another error leaves the device counted as present.
    return ::ioctl(fd_, EVIOCGVERSION, &version) < 0 && errno == ENODEV;
}

void InputPad::waitForNews(int milliseconds) const {
    pollfd one{fd_, POLLIN, 0};
    ::poll(&one, 1, milliseconds);
}

void InputPad::waitForDevices(int milliseconds) {
    const int watch = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    if (watch < 0) return;
    // Attribute changes count too, since a node may become openable only once its permissions are
    // set after creation. If the watch cannot be made, the call returns without waiting.
    if (::inotify_add_watch(watch, "/dev/input", IN_CREATE | IN_ATTRIB | IN_DELETE) >= 0) {
        pollfd one{watch, POLLIN, 0};
        ::poll(&one, 1, milliseconds);
    }
    ::close(watch);
}

} // namespace quorvane::platform
