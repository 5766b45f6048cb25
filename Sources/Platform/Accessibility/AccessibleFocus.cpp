// AT-SPI tells where the focus goes by events, so a thread reads the accessibility bus and keeps the last
// focused element; questions are handed to that thread. A program sends those events only once it has learned
// that someone listens: one that took the focus before that (it started before the host, or faster than its
// bridge heard of the host's listener) sends none until the focus moves again. So when the element the events
// named no longer has the focus, or none was named, each look asks the bus itself whether a password prompt's
// window is the active one, and what has the focus in it.
//
// The bus is spoken to directly over D-Bus, on a connection of the reader's own that is made again when the
// accessibility bus ends and comes back: its launcher ends with the session bus, and a session bus started
// again starts a new one. AT-SPI's own library cannot be started a second time in one process: it keeps the
// programs it knew by their connection names, which a new bus hands out again.

#include "Platform/Accessibility/AccessibleFocus.hpp"
#include "Platform/Accessibility/AccessibilityBus.hpp"
#include "Platform/Accessibility/AccessibleCalls.hpp"
#include "Platform/Log.hpp"
#include "Platform/Session/BusPump.hpp"

#include <atspi/atspi.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string_view>

namespace quorvane::platform {

const std::set<std::string>& passwordPromptPrograms() {
    static const std::set<std::string> programs{"polkit-gnome-authentication-agent-1",
                                                "polkit-kde-authentication-agent-1",
                                                "polkit-mate-authentication-agent-1",
                                                "lxpolkit",
                                                "xfce-polkit",
                                                "gcr-prompter",
                                                "pinentry-gnome3",
                                                "pinentry-gtk-2",
                                                "pinentry-qt"};
    return programs;
}

namespace {

using accessible::Ref;
using accessible::Reply;

constexpr const char* textInterface = "org.a11y.atspi.Text";
constexpr const char* componentInterface = "org.a11y.atspi.Component";
constexpr const char* focusMatch =
    "type='signal',interface='org.a11y.atspi.Event.Object',member='StateChanged',"
    "arg0='focused'";
// Screen coordinates, as AT-SPI numbers them.
constexpr std::uint32_t onScreen = 0;
// The registry is asked to tell the programs that someone listens; it is the bus's own and answers at once.
constexpr std::uint64_t registryMicros = 2'000'000;

// One element, on the connection it was read on: a bus that came back hands out the same names again.
class BusElement final : public TextFocusSource::Element {
public:
    BusElement(std::uint64_t connection, Ref ref) : connection(connection), ref(std::move(ref)) {}
    bool same(const Element& other) const override {
        const auto* bus = dynamic_cast<const BusElement*>(&other);
        return bus && bus->connection == connection && bus->ref == ref;
    }
    const std::uint64_t connection;
    const Ref ref;
};

// The shared rules speak of roles by these names.
std::string roleName(AtspiRole role, bool editable) {
    switch (role) {
    case ATSPI_ROLE_ENTRY:
    case ATSPI_ROLE_PASSWORD_TEXT:
    case ATSPI_ROLE_SPIN_BUTTON:
        return role == ATSPI_ROLE_SPIN_BUTTON && !editable ? "AXIncrementor" : "AXTextField";
    case ATSPI_ROLE_TEXT:
    case ATSPI_ROLE_TERMINAL:
    case ATSPI_ROLE_DOCUMENT_TEXT:
        return "AXTextArea";
    case ATSPI_ROLE_COMBO_BOX:
        return editable ? "AXComboBox" : "AXPopUpButton";
    case ATSPI_ROLE_PUSH_BUTTON:
        return "AXButton";
    case ATSPI_ROLE_LINK:
        return "AXLink";
    case ATSPI_ROLE_CHECK_BOX:
    case ATSPI_ROLE_TOGGLE_BUTTON:
        return "AXCheckBox";
    case ATSPI_ROLE_RADIO_BUTTON:
        return "AXRadioButton";
    case ATSPI_ROLE_MENU_ITEM:
    case ATSPI_ROLE_CHECK_MENU_ITEM:
    case ATSPI_ROLE_RADIO_MENU_ITEM:
    case ATSPI_ROLE_TEAROFF_MENU_ITEM:
        return "AXMenuItem";
    case ATSPI_ROLE_SLIDER:
        return "AXSlider";
    case ATSPI_ROLE_SCROLL_BAR:
        return "AXScrollBar";
    case ATSPI_ROLE_COLOR_CHOOSER:
        return "AXColorWell";
    case ATSPI_ROLE_FRAME:
    case ATSPI_ROLE_WINDOW:
    case ATSPI_ROLE_DIALOG:
        return "AXWindow";
    default:
        return "AXGroup";
    }
}

bool isWindowRole(std::uint32_t role) {
    return role == ATSPI_ROLE_FRAME || role == ATSPI_ROLE_WINDOW || role == ATSPI_ROLE_DIALOG ||
           role == ATSPI_ROLE_ALERT || role == ATSPI_ROLE_FILE_CHOOSER;
}

// The file name of a process's executable ("" when it cannot be read).
std::string programName(std::optional<std::int32_t> pid) {
    if (!pid) return {};
    std::error_code ec;
    return std::filesystem::read_symlink("/proc/" + std::to_string(*pid) + "/exe", ec).filename().string();
}

// Four numbers of a reply ("iiii", or "(iiii)" when `boxed`) as a rectangle.
std::optional<TextFocusSource::Rect> rectIn(sd_bus_message* message, bool boxed) {
    std::int32_t x = 0, y = 0, w = 0, h = 0;
    if (sd_bus_message_read(message, boxed ? "(iiii)" : "iiii", &x, &y, &w, &h) < 0) return std::nullopt;
    return TextFocusSource::Rect{double(x), double(y), double(w), double(h)};
}

Bus greeted(const std::string& sessionBus) {
    std::string error;
    const auto address = answeringAccessibilityBus(sessionBus, error);
    return address.empty() ? nullptr : Bus(openGreetedBus(address, 250'000));
}

class AccessibleFocus final : public FocusReader, public TextFocusSource {
public:
    AccessibleFocus(Bus bus, const std::string& sessionBus)
        : pump_(
              std::move(bus),
              BusPump::Rejoin{sessionBus, [sessionBus] { return greeted(sessionBus); },
                              [this](sd_bus* again) { return attach(again); },
                              "accessibility: the accessibility bus is back; password prompts and text focus "
                              "are seen again"}) {}

    bool start() { return attach(pump_.bus()) && pump_.start(); }

    bool secureInput() override {
        onThread([this] {
            lookWhereEventsWereSilent();
            return 0;
        });
        std::lock_guard guard(mutex_);
        return inPrompt_;
    }

    std::vector<Prompt> prompts() override {
        std::lock_guard guard(mutex_);
        if (!inPrompt_) return {};
        return {Prompt{program_, password_, role_}};
    }

    // Text focus: every question runs on the reader's thread, the asker waiting for its answer.
    void setAnswerTime(double seconds) override {
        answerMillis_ = std::max(1, int(seconds * 1000));
        onThread([this] {
            if (bus()) sd_bus_set_method_call_timeout(bus(), std::uint64_t(answerMillis_) * 1000);
            return 0;
        });
    }

    Read<ElementRef> focusedElement() override {
        return onThread([this]() -> Read<ElementRef> {
            if (!focused_ || !bus()) return {};
            bool late = false;
            const auto role = accessible::role(bus(), *focused_, &late);
            if (late) return Read<ElementRef>::late();
            if (!role) return {};
            if (!accessible::has(accessible::states(bus(), *focused_), ATSPI_STATE_FOCUSED)) return {};
            return {false, element(*focused_)};
        });
    }

    Read<std::string> role(const ElementRef& element) override {
        return onThread([&]() -> Read<std::string> {
            const auto* ref = refOf(element);
            if (!ref) return {};
            bool late = false;
            const auto role = accessible::role(bus(), *ref, &late);
            if (late) return Read<std::string>::late();
            if (!role) return {};
            return {false, roleName(AtspiRole(*role), editable(*ref))};
        });
    }

    Read<std::string> subrole(const ElementRef& element) override {
        return onThread([&]() -> Read<std::string> {
            const auto* ref = refOf(element);
            if (!ref) return {};
            bool late = false;
            const auto role = accessible::role(bus(), *ref, &late);
            if (late) return Read<std::string>::late();
            if (role == ATSPI_ROLE_PASSWORD_TEXT) return {false, std::string("AXSecureTextField")};
            return {};
        });
    }

    Read<bool> selectionSettable(const ElementRef& element) override {
        return onThread([&]() -> Read<bool> {
            const auto* ref = refOf(element);
            if (!ref) return {};
            if (!hasText(*ref)) return {false, false};
            return {false, editable(*ref)};
        });
    }

    std::optional<Rect> selectionBounds(const ElementRef& element) override {
        return onThread([&]() -> std::optional<Rect> {
            const auto* ref = refOf(element);
            if (!ref || !hasText(*ref)) return std::nullopt;
            Reply count;
            std::int32_t selections = 0;
            if (call(*ref, textInterface, "GetNSelections", count, "") &&
                sd_bus_message_read(count.message, "i", &selections) >= 0 && selections > 0) {
                Reply range;
                std::int32_t start = 0, end = 0;
                if (!call(*ref, textInterface, "GetSelection", range, "i", 0) ||
                    sd_bus_message_read(range.message, "ii", &start, &end) < 0)
                    return std::nullopt;
                Reply extents;
                if (!call(*ref, textInterface, "GetRangeExtents", extents, "iiu", start, end, onScreen))
                    return std::nullopt;
                return rectIn(extents.message, false);
            }
            Reply caretReply;
            std::int32_t caret = -1;
            if (sd_bus_get_property(bus(), ref->bus.c_str(), ref->path.c_str(), textInterface, "CaretOffset",
                                    &caretReply.error, &caretReply.message, "i") < 0 ||
                sd_bus_message_read(caretReply.message, "i", &caret) < 0 || caret < 0)
                return std::nullopt;
            const auto character = [&](std::int32_t at) -> std::optional<Rect> {
                Reply extents;
                if (!call(*ref, textInterface, "GetCharacterExtents", extents, "iu", at, onScreen))
                    return std::nullopt;
                return rectIn(extents.message, false);
            };
            auto bounds = character(caret);
            // At the end of the text there is no character: the caret stands after the last one.
            if ((!bounds || bounds->height <= 0) && caret > 0) {
                bounds = character(caret - 1);
                if (bounds) {
                    bounds->x += bounds->width;
                    bounds->width = 0;
                }
            }
            return bounds;
        });
    }

    std::optional<Rect> frame(const ElementRef& element) override {
        return onThread([&]() -> std::optional<Rect> {
            const auto* ref = refOf(element);
            return ref ? extents(*ref) : std::nullopt;
        });
    }

    std::optional<Rect> windowFrame(const ElementRef& element) override {
        return onThread([&]() -> std::optional<Rect> {
            const auto* ref = refOf(element);
            const auto window = ref ? windowOf(*ref) : std::nullopt;
            return window ? extents(*window) : std::nullopt;
        });
    }

    // AT-SPI answers hit tests per window: the search starts at the window of the element in focus.
    std::optional<ElementRef> elementAt(Point point) override {
        return onThread([&]() -> std::optional<ElementRef> {
            if (!focused_ || !bus()) return std::nullopt;
            auto current = windowOf(*focused_);
            for (int depth = 0; current && depth < 64; ++depth) {
                Reply r;
                if (!call(*current, componentInterface, "GetAccessibleAtPoint", r, "iiu",
                          std::int32_t(std::lround(point.x)), std::int32_t(std::lround(point.y)), onScreen))
                    break;
                const auto child = accessible::objectFrom(r.message);
                if (!child || *child == *current) break;
                current = child;
            }
            if (!current) return std::nullopt;
            return element(*current);
        });
    }

    std::optional<ElementRef> parent(const ElementRef& element) override {
        return onThread([&]() -> std::optional<ElementRef> {
            const auto* ref = refOf(element);
            const auto parent = ref ? accessible::parent(bus(), *ref) : std::nullopt;
            if (!parent) return std::nullopt;
            return this->element(*parent);
        });
    }

    Program programOf(const ElementRef& element) override {
        return onThread([&]() -> Program {
            const auto* ref = refOf(element);
            if (!ref) return {};
            Program program;
            if (const auto pid = accessible::processOf(bus(), ref->bus); pid && *pid > 0) program.pid = *pid;
            Reply r;
            if (call(*ref, accessible::accessibleInterface, "GetApplication", r, ""))
                if (const auto app = accessible::objectFrom(r.message))
                    if (auto name = accessible::name(bus(), *app); !name.empty())
                        program.name = std::move(name);
            return program;
        });
    }

    // Toolkits here expose their text once the accessibility bus runs; there is no request per program.
    void askToExposeText(std::int32_t) override {}

private:
    sd_bus* bus() const { return pump_.bus(); }

    // On a connection made (at start, or once the bus came back): the focus events are matched, and the
    // registry told that someone listens for them, so that the programs send them.
    bool attach(sd_bus* bus) {
        ++connection_;
        focused_.reset();
        programs_.clear();
        sd_bus_set_method_call_timeout(bus, std::uint64_t(answerMillis_) * 1000);
        if (sd_bus_add_match(bus, nullptr, focusMatch, &AccessibleFocus::focusEvent, this) < 0) return false;
        sd_bus_message* call = nullptr;
        if (sd_bus_message_new_method_call(bus, &call, accessible::registryName, "/org/a11y/atspi/registry",
                                           "org.a11y.atspi.Registry", "RegisterEvent") < 0)
            return false;
        Reply r;
        const bool registered =
            sd_bus_message_append(call, "sass", "object:state-changed:focused", 0, "") >= 0 &&
            sd_bus_call(bus, call, registryMicros, &r.error, &r.message) >= 0;
        sd_bus_message_unref(call);
        return registered;
    }

    ElementRef element(const Ref& ref) const { return std::make_shared<BusElement>(connection_, ref); }

    // The element's object while the connection it was read on is the one held.
    const Ref* refOf(const ElementRef& element) const {
        const auto* bus = dynamic_cast<const BusElement*>(element.get());
        return bus && bus->connection == connection_ && this->bus() ? &bus->ref : nullptr;
    }

    template <class... Args>
    bool call(const Ref& of, const char* interface, const char* member, Reply& reply, const char* types,
              Args... args) {
        return sd_bus_call_method(bus(), of.bus.c_str(), of.path.c_str(), interface, member, &reply.error,
                                  &reply.message, types, args...) >= 0;
    }

    template <class Work> auto onThread(Work work) -> decltype(work()) {
        std::optional<decltype(work())> result;
        pump_.perform([&] { result.emplace(work()); });
        return std::move(*result);
    }

    bool editable(const Ref& ref) {
        return accessible::has(accessible::states(bus(), ref), ATSPI_STATE_EDITABLE);
    }

    bool hasText(const Ref& ref) {
        Reply r;
        if (!call(ref, accessible::accessibleInterface, "GetInterfaces", r, "")) return false;
        if (sd_bus_message_enter_container(r.message, 'a', "s") <= 0) return false;
        for (const char* name = nullptr; sd_bus_message_read(r.message, "s", &name) > 0;)
            if (std::string_view(name) == textInterface) return true;
        return false;
    }

    std::optional<Rect> extents(const Ref& ref) {
        Reply r;
        if (!call(ref, componentInterface, "GetExtents", r, "u", onScreen)) return std::nullopt;
        return rectIn(r.message, true);
    }

    // The window holding `ref`, or none.
    std::optional<Ref> windowOf(const Ref& ref) {
        std::optional<Ref> current = ref;
        for (int depth = 0; current && depth < 64; ++depth) {
            const auto role = accessible::role(bus(), *current);
            if (!role) break;
            if (isWindowRole(*role)) return current;
            current = accessible::parent(bus(), *current);
        }
        return std::nullopt;
    }

    // The focused element under `ref`, or none; a prompt's window is small, so the search is bounded well
    // above any.
    std::optional<Ref> focusedUnder(const Ref& ref, int depth, int& budget) {
        if (depth > 16 || --budget < 0) return std::nullopt;
        auto kids = accessible::children(bus(), ref);
        if (kids.size() > 256) kids.resize(256);
        for (const auto& child : kids) {
            if (budget < 0) break;
            if (accessible::has(accessible::states(bus(), child), ATSPI_STATE_FOCUSED)) return child;
            if (auto found = focusedUnder(child, depth + 1, budget)) return found;
        }
        return std::nullopt;
    }

    // Sets the prompt's facts from what the bus says now, when the events' element no longer has the focus
    // (or there was none). The programs on the bus are told apart by their executable once each: only a
    // password prompt's windows are looked into. A focus event that comes meanwhile waits for the look to
    // end, and then wins: it is newer than what the look read.
    void lookWhereEventsWereSilent() {
        if (!bus()) return;
        if (focused_ && accessible::has(accessible::states(bus(), *focused_), ATSPI_STATE_FOCUSED)) return;
        std::map<std::string, std::string> seen;
        std::optional<Ref> promptWindow;
        std::string promptProgram;
        auto apps = accessible::children(bus(), accessible::desktop());
        if (apps.size() > 512) apps.resize(512);
        for (const auto& app : apps) {
            auto known = programs_.find(app.bus);
            // A program whose process the bus did not name is asked again at the next look.
            std::string name = known != programs_.end() && !known->second.empty()
                                   ? known->second
                                   : programName(accessible::processOf(bus(), app.bus));
            if (!promptWindow && passwordPromptPrograms().count(name)) {
                auto windows = accessible::children(bus(), app);
                if (windows.size() > 64) windows.resize(64);
                for (const auto& window : windows)
                    if (accessible::has(accessible::states(bus(), window), ATSPI_STATE_ACTIVE)) {
                        promptWindow = window;
                        promptProgram = name;
                        break;
                    }
            }
            seen.emplace(app.bus, std::move(name));
        }
        // Programs that left are forgotten.
        programs_ = std::move(seen);

        std::optional<Ref> focus;
        if (promptWindow) {
            int budget = 2048;
            focus = accessible::has(accessible::states(bus(), *promptWindow), ATSPI_STATE_FOCUSED)
                        ? promptWindow
                        : focusedUnder(*promptWindow, 0, budget);
        }
        std::string roleText = "nothing";
        bool password = false;
        if (focus) {
            const auto role = accessible::role(bus(), *focus);
            password = role == ATSPI_ROLE_PASSWORD_TEXT;
            if (role) roleText = roleTextOf(*role);
            focused_ = focus;
        }
        std::lock_guard guard(mutex_);
        inPrompt_ = promptWindow.has_value();
        if (!inPrompt_) return;
        program_ = promptProgram;
        password_ = password;
        role_ = roleText;
    }

    static std::string roleTextOf(std::uint32_t role) {
        gchar* name = atspi_role_get_name(AtspiRole(role));
        std::string text = name ? name : "no role";
        g_free(name);
        return text;
    }

    static int focusEvent(sd_bus_message* message, void* self, sd_bus_error*) {
        auto* me = static_cast<AccessibleFocus*>(self);
        const char* detail = nullptr;
        std::int32_t gained = 0, detail2 = 0;
        const char* sender = sd_bus_message_get_sender(message);
        const char* path = sd_bus_message_get_path(message);
        if (!sender || !path || sd_bus_message_read(message, "sii", &detail, &gained, &detail2) < 0) return 0;
        const Ref source{sender, path};
        // The element in focus, for the text-focus questions (this thread only).
        if (gained == 1) {
            me->focused_ = source;
        } else {
            if (me->focused_ == source) me->focused_.reset();
            return 0;
        }
        const std::string program = programName(accessible::processOf(me->bus(), sender));
        const auto role = accessible::role(me->bus(), source);
        std::lock_guard guard(me->mutex_);
        me->program_ = program;
        me->inPrompt_ = passwordPromptPrograms().count(program) > 0;
        me->password_ = role == ATSPI_ROLE_PASSWORD_TEXT;
        me->role_ = role ? roleTextOf(*role) : "no role";
        return 0;
    }

    std::mutex mutex_;
    std::string program_;
    bool inPrompt_ = false;
    bool password_ = false;
    std::string role_;
    std::atomic<int> answerMillis_{250};
    // On the reader's thread only: the connection's number (one more each time it is made), the element
    // in focus, and the programs on the bus at the last look, by their connection.
    std::uint64_t connection_ = 0;
    std::optional<Ref> focused_;
    std::map<std::string, std::string> programs_;
    // Last: its thread ends before anything its handlers reach.
    BusPump pump_;
};

} // namespace

std::shared_ptr<FocusReader> connectAccessibleFocus(const std::string& sessionBus) {
    std::string why;
    const auto address = answeringAccessibilityBus(sessionBus, why);
    if (address.empty()) {
        platformLog("accessibility: " + why + "; password prompts and text focus are not seen");
        avoidSilentAccessibilityBus(sessionBus, why);
        return nullptr;
    }
    Bus bus(openGreetedBus(address, 250'000));
    auto focus = bus ? std::make_shared<AccessibleFocus>(std::move(bus), sessionBus) : nullptr;
    if (!focus || !focus->start()) {
        why = "the accessibility bus does not answer";
        platformLog("accessibility: " + why + "; password prompts and text focus are not seen");
        avoidSilentAccessibilityBus(sessionBus, why);
        return nullptr;
    }
    return focus;
}

std::shared_ptr<TextFocusSource> textFocusOf(const std::shared_ptr<FocusReader>& reader) {
    return std::dynamic_pointer_cast<TextFocusSource>(reader);
}

} // namespace quorvane::platform
