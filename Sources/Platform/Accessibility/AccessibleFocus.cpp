// AT-SPI tells where the focus goes by events, so a thread runs its event loop and keeps the last focused
// element's facts; readers copy them under a mutex. A program sends those events only once it has learned that
// someone listens: one that took the focus before that (it started before the host, or faster than its bridge
// heard of the host's listener) sends none until the focus moves again. So when the element the events named
// no longer has the focus, or none was named, each look asks the bus itself whether a password prompt's
// window is the active one, and what has the focus in it.

#include "Platform/Accessibility/AccessibleFocus.hpp"
#include "Platform/Accessibility/AccessibilityBus.hpp"
#include "Platform/Log.hpp"

#include <atspi/atspi.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <future>
#include <map>
#include <mutex>
#include <thread>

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

// The main context AT-SPI's connection is served on: one of the focus reader's own, run by its thread. The
// program's default context is not free for that: a toolkit's event loop (Qt's, in the programs) holds it on
// the main thread, and a loop started on it elsewhere would wait for it for ever.
std::atomic<GMainContext*> atspiContext{nullptr};

// One accessible object, held by a reference that is let go on the AT-SPI thread.
class AtspiElement final : public TextFocusSource::Element {
public:
    explicit AtspiElement(AtspiAccessible* object) : object(object) {}
    ~AtspiElement() override {
        // AT-SPI's object cache belongs to its thread.
        g_main_context_invoke(
            atspiContext.load(),
            [](gpointer data) -> gboolean {
                g_object_unref(data);
                return G_SOURCE_REMOVE;
            },
            object);
    }
    // AT-SPI keeps one object per element, so equal pointers are the same element.
    bool same(const Element& other) const override {
        const auto* atspi = dynamic_cast<const AtspiElement*>(&other);
        return atspi && atspi->object == object;
    }
    AtspiAccessible* const object;
};

AtspiAccessible* objectOf(const TextFocusSource::ElementRef& element) {
    const auto* atspi = dynamic_cast<const AtspiElement*>(element.get());
    return atspi ? atspi->object : nullptr;
}

// Takes over one reference.
TextFocusSource::ElementRef adopt(AtspiAccessible* object) {
    if (!object) return nullptr;
    return std::make_shared<AtspiElement>(object);
}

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

bool isWindowRole(AtspiRole role) {
    return role == ATSPI_ROLE_FRAME || role == ATSPI_ROLE_WINDOW || role == ATSPI_ROLE_DIALOG ||
           role == ATSPI_ROLE_ALERT || role == ATSPI_ROLE_FILE_CHOOSER;
}

std::optional<TextFocusSource::Rect> rectOf(AtspiRect* r) {
    if (!r) return std::nullopt;
    const TextFocusSource::Rect rect{double(r->x), double(r->y), double(r->width), double(r->height)};
    g_free(r);
    return rect;
}

class AccessibleFocus final : public FocusReader, public TextFocusSource {
public:
    ~AccessibleFocus() override {
        if (thread_.joinable()) {
            g_main_loop_quit(loop_);
            thread_.join();
        }
        if (focused_) g_object_unref(focused_);
        for (auto& [app, name] : programs_) g_object_unref(app);
        if (loop_) g_main_loop_unref(loop_);
    }

    bool start() {
        // AT-SPI reports a bus it could not reach only here: past this point a missing bus aborts the
        // program.
        if (atspi_init() < 0 || !atspi_get_a11y_bus()) return false;
        GMainContext* context = atspiContext.load();
        if (!context) {
            context = g_main_context_new();
            atspiContext = context;
        }
        atspi_set_main_context(context);
        loop_ = g_main_loop_new(context, FALSE);
        listener_ = atspi_event_listener_new(&AccessibleFocus::focusEvent, this, nullptr);
        GError* error = nullptr;
        if (!listener_ || !atspi_event_listener_register(listener_, "object:state-changed:focused", &error)) {
            if (error) g_error_free(error);
            return false;
        }
        // Questions are handed to the loop's thread, so it must run before the first one is asked.
        std::promise<void> running;
        auto ready = running.get_future();
        thread_ = std::thread([this, context, &running] {
            threadId_ = std::this_thread::get_id();
            g_main_context_push_thread_default(context);
            GSource* idle = g_idle_source_new();
            g_source_set_callback(
                idle,
                [](gpointer promise) -> gboolean {
                    static_cast<std::promise<void>*>(promise)->set_value();
                    return G_SOURCE_REMOVE;
                },
                &running, nullptr);
            g_source_attach(idle, context);
            g_source_unref(idle);
            g_main_loop_run(loop_);
            g_main_context_pop_thread_default(context);
        });
        ready.wait();
        return true;
    }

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

    // Text focus: every question runs on the AT-SPI thread, the asker waiting for its answer.
    void setAnswerTime(double seconds) override {
        answerMillis_ = std::max(1, int(seconds * 1000));
        onThread([this] {
            atspi_set_timeout(answerMillis_, -1);
            return 0;
        });
    }

    Read<ElementRef> focusedElement() override {
        return onThread([this]() -> Read<ElementRef> {
            if (!focused_) return {};
            const auto role = timed([&](GError** e) { return atspi_accessible_get_role(focused_, e); });
            if (role.timedOut) return Read<ElementRef>::late();
            if (!role.value) return {};
            if (!hasState(focused_, ATSPI_STATE_FOCUSED)) return {};
            return {false, adopt(ATSPI_ACCESSIBLE(g_object_ref(focused_)))};
        });
    }

    Read<std::string> role(const ElementRef& element) override {
        return onThread([&]() -> Read<std::string> {
            auto* object = objectOf(element);
            if (!object) return {};
            const auto role = timed([&](GError** e) { return atspi_accessible_get_role(object, e); });
            if (role.timedOut) return Read<std::string>::late();
            if (!role.value) return {};
            return {false, roleName(*role.value, editable(object))};
        });
    }

    Read<std::string> subrole(const ElementRef& element) override {
        return onThread([&]() -> Read<std::string> {
            auto* object = objectOf(element);
            if (!object) return {};
            const auto role = timed([&](GError** e) { return atspi_accessible_get_role(object, e); });
            if (role.timedOut) return Read<std::string>::late();
            if (role.value == ATSPI_ROLE_PASSWORD_TEXT) return {false, std::string("AXSecureTextField")};
            return {};
        });
    }

    Read<bool> selectionSettable(const ElementRef& element) override {
        return onThread([&]() -> Read<bool> {
            auto* object = objectOf(element);
            if (!object) return {};
            AtspiText* text = atspi_accessible_get_text_iface(object);
            if (!text) return {false, false};
            g_object_unref(text);
            return {false, editable(object)};
        });
    }

    std::optional<Rect> selectionBounds(const ElementRef& element) override {
        return onThread([&]() -> std::optional<Rect> {
            auto* object = objectOf(element);
            AtspiText* text = object ? atspi_accessible_get_text_iface(object) : nullptr;
            if (!text) return std::nullopt;
            std::optional<Rect> bounds;
            GError* error = nullptr;
            if (atspi_text_get_n_selections(text, &error) > 0) {
                if (AtspiRange* range = atspi_text_get_selection(text, 0, &error)) {
                    bounds = rectOf(atspi_text_get_range_extents(text, range->start_offset, range->end_offset,
                                                                 ATSPI_COORD_TYPE_SCREEN, &error));
                    g_free(range);
                }
            } else {
                g_clear_error(&error);
                const int caret = atspi_text_get_caret_offset(text, &error);
                if (!error && caret >= 0) {
                    bounds = rectOf(
                        atspi_text_get_character_extents(text, caret, ATSPI_COORD_TYPE_SCREEN, &error));
                    // At the end of the text there is no character: the caret stands after the last one.
                    if ((!bounds || bounds->height <= 0) && caret > 0) {
                        g_clear_error(&error);
                        bounds = rectOf(atspi_text_get_character_extents(text, caret - 1,
                                                                         ATSPI_COORD_TYPE_SCREEN, &error));
                        if (bounds) {
                            bounds->x += bounds->width;
                            bounds->width = 0;
                        }
                    }
                }
            }
            if (error) {
                g_error_free(error);
                bounds.reset();
            }
            g_object_unref(text);
            return bounds;
        });
    }

    std::optional<Rect> frame(const ElementRef& element) override {
        return onThread([&] { return extents(objectOf(element)); });
    }

    std::optional<Rect> windowFrame(const ElementRef& element) override {
        return onThread([&]() -> std::optional<Rect> {
            AtspiAccessible* window = windowOf(objectOf(element));
            if (!window) return std::nullopt;
            const auto rect = extents(window);
            g_object_unref(window);
            return rect;
        });
    }

    // AT-SPI answers hit tests per window: the search starts at the window of the element in focus.
    std::optional<ElementRef> elementAt(Point point) override {
        return onThread([&]() -> std::optional<ElementRef> {
            if (!focused_) return std::nullopt;
            AtspiAccessible* current = windowOf(focused_);
            for (int depth = 0; current && depth < 64; ++depth) {
                AtspiComponent* component = atspi_accessible_get_component_iface(current);
                if (!component) break;
                GError* error = nullptr;
                AtspiAccessible* child = atspi_component_get_accessible_at_point(
                    component, gint(std::lround(point.x)), gint(std::lround(point.y)),
                    ATSPI_COORD_TYPE_SCREEN, &error);
                g_object_unref(component);
                if (error) g_error_free(error);
                if (!child || child == current) {
                    if (child) g_object_unref(child);
                    break;
                }
                g_object_unref(current);
                current = child;
            }
            if (!current) return std::nullopt;
            return adopt(current);
        });
    }

    std::optional<ElementRef> parent(const ElementRef& element) override {
        return onThread([&]() -> std::optional<ElementRef> {
            auto* object = objectOf(element);
            if (!object) return std::nullopt;
            GError* error = nullptr;
            AtspiAccessible* parent = atspi_accessible_get_parent(object, &error);
            if (error) g_error_free(error);
            if (!parent) return std::nullopt;
            return adopt(parent);
        });
    }

    Program programOf(const ElementRef& element) override {
        return onThread([&]() -> Program {
            auto* object = objectOf(element);
            if (!object) return {};
            Program program;
            GError* error = nullptr;
            const auto pid = atspi_accessible_get_process_id(object, &error);
            if (!error && pid > 0) program.pid = std::int32_t(pid);
            g_clear_error(&error);
            if (AtspiAccessible* app = atspi_accessible_get_application(object, &error)) {
                if (gchar* name = atspi_accessible_get_name(app, nullptr)) {
                    if (*name) program.name = name;
                    g_free(name);
                }
                g_object_unref(app);
            }
            if (error) g_error_free(error);
            return program;
        });
    }

    // Toolkits here expose their text once the accessibility bus runs; there is no request per program.
    void askToExposeText(std::int32_t) override {}

private:
    template <class T> struct Timed {
        bool timedOut = false;
        std::optional<T> value;
    };

    // One call; a failure that took the whole answer time is a program that did not answer.
    template <class Call> auto timed(Call call) -> Timed<decltype(call(std::declval<GError**>()))> {
        using T = decltype(call(std::declval<GError**>()));
        GError* error = nullptr;
        const auto began = std::chrono::steady_clock::now();
        T value = call(&error);
        if (!error) return {false, value};
        g_error_free(error);
        const auto took = std::chrono::steady_clock::now() - began;
        return {took >= std::chrono::milliseconds(answerMillis_ * 9 / 10), std::nullopt};
    }

    template <class Work> auto onThread(Work work) -> decltype(work()) {
        if (std::this_thread::get_id() == threadId_.load()) return work();
        using Result = decltype(work());
        struct Job {
            Work* run;
            std::promise<Result> result;
        } job{&work, {}};
        auto answer = job.result.get_future();
        g_main_context_invoke(
            atspiContext.load(),
            [](gpointer data) -> gboolean {
                auto* j = static_cast<Job*>(data);
                j->result.set_value((*j->run)());
                return G_SOURCE_REMOVE;
            },
            &job);
        return answer.get();
    }

    static bool editable(AtspiAccessible* object) { return hasState(object, ATSPI_STATE_EDITABLE); }

    static std::optional<Rect> extents(AtspiAccessible* object) {
        AtspiComponent* component = object ? atspi_accessible_get_component_iface(object) : nullptr;
        if (!component) return std::nullopt;
        GError* error = nullptr;
        auto rect = rectOf(atspi_component_get_extents(component, ATSPI_COORD_TYPE_SCREEN, &error));
        g_object_unref(component);
        if (error) {
            g_error_free(error);
            return std::nullopt;
        }
        return rect;
    }

    // The window holding `object` (a new reference), or null.
    static AtspiAccessible* windowOf(AtspiAccessible* object) {
        if (!object) return nullptr;
        AtspiAccessible* current = ATSPI_ACCESSIBLE(g_object_ref(object));
        for (int depth = 0; depth < 64; ++depth) {
            GError* error = nullptr;
            const auto role = atspi_accessible_get_role(current, &error);
            if (error) {
                g_error_free(error);
                break;
            }
            if (isWindowRole(role)) return current;
            AtspiAccessible* parent = atspi_accessible_get_parent(current, &error);
            if (error) g_error_free(error);
            if (!parent) break;
            g_object_unref(current);
            current = parent;
        }
        g_object_unref(current);
        return nullptr;
    }

    static bool hasState(AtspiAccessible* object, AtspiStateType state) {
        AtspiStateSet* states = atspi_accessible_get_state_set(object);
        const bool yes = states && atspi_state_set_contains(states, state);
        if (states) g_object_unref(states);
        return yes;
    }

    static AtspiAccessible* childAt(AtspiAccessible* object, int index) {
        GError* error = nullptr;
        AtspiAccessible* child = atspi_accessible_get_child_at_index(object, index, &error);
        if (error) g_error_free(error);
        return child;
    }

    static int childCount(AtspiAccessible* object, int most) {
        GError* error = nullptr;
        const int count = atspi_accessible_get_child_count(object, &error);
        if (error) {
            g_error_free(error);
            return 0;
        }
        return std::clamp(count, 0, most);
    }

    // The file name of the program behind an element ("" when the bus does not say).
    static std::string programName(AtspiAccessible* object) {
        GError* error = nullptr;
        const auto pid = atspi_accessible_get_process_id(object, &error);
        if (error) g_error_free(error);
        if (pid <= 0) return {};
        std::error_code ec;
        return std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec).filename().string();
    }

    // The focused element under `object` (a new reference), or null; a prompt's window is small, so the
    // search is bounded well above any.
    static AtspiAccessible* focusedUnder(AtspiAccessible* object, int depth, int& budget) {
        if (depth > 16 || --budget < 0) return nullptr;
        const int count = childCount(object, 256);
        for (int i = 0; i < count && budget >= 0; ++i) {
            AtspiAccessible* child = childAt(object, i);
            if (!child) continue;
            if (hasState(child, ATSPI_STATE_FOCUSED)) return child;
            AtspiAccessible* found = focusedUnder(child, depth + 1, budget);
            g_object_unref(child);
            if (found) return found;
        }
        return nullptr;
    }

    // Sets the prompt's facts from what the bus says now, when the events' element no longer has the focus
    // (or there was none). The programs on the bus are told apart by their executable once each: only a
    // password prompt's windows are looked into.
    //
    // AT-SPI keeps what it learned of an element, and learns of programs that come later only from signals
    // this reader does not listen for (each program would then send every change of its widgets): the
    // elements looked at are read afresh. A call here waits for its answer by serving the connection, so a
    // focus event may be handled in the middle of this look; it is newer than what the look read, and wins.
    void lookWhereEventsWereSilent() {
        const auto eventsBefore = focusEvents_;
        if (focused_) {
            // Held while asked: an event handled meanwhile may let the reader's own reference go.
            AtspiAccessible* last = ATSPI_ACCESSIBLE(g_object_ref(focused_));
            atspi_accessible_clear_cache(last);
            const bool still = hasState(last, ATSPI_STATE_FOCUSED);
            g_object_unref(last);
            if (still) return;
        }
        AtspiAccessible* desktop = atspi_get_desktop(0);
        if (!desktop) return;
        atspi_accessible_clear_cache(desktop);
        std::map<AtspiAccessible*, std::string> seen;
        AtspiAccessible* promptWindow = nullptr;
        std::string promptProgram;
        const int apps = childCount(desktop, 512);
        for (int i = 0; i < apps; ++i) {
            AtspiAccessible* app = childAt(desktop, i);
            if (!app) continue;
            auto known = programs_.find(app);
            // A program whose process the bus did not name is asked again at the next look.
            std::string name = known != programs_.end() && !known->second.empty() ? known->second
                                                                                    : programName(app);
            if (!promptWindow && passwordPromptPrograms().count(name)) {
                atspi_accessible_clear_cache(app);
                const int windows = childCount(app, 64);
                for (int w = 0; w < windows && !promptWindow; ++w) {
                    AtspiAccessible* window = childAt(app, w);
                    if (window && hasState(window, ATSPI_STATE_ACTIVE)) {
                        promptWindow = window;
                        promptProgram = name;
                    } else if (window) {
                        g_object_unref(window);
                    }
                }
            }
            if (!seen.emplace(app, std::move(name)).second) g_object_unref(app);
        }
        g_object_unref(desktop);
        // Programs that left are forgotten, with their references.
        for (auto& [app, name] : programs_) g_object_unref(app);
        programs_ = std::move(seen);

        AtspiAccessible* focus = nullptr;
        if (promptWindow) {
            int budget = 2048;
            focus = hasState(promptWindow, ATSPI_STATE_FOCUSED) ? ATSPI_ACCESSIBLE(g_object_ref(promptWindow))
                                                                : focusedUnder(promptWindow, 0, budget);
            g_object_unref(promptWindow);
        }
        std::string roleText = "nothing";
        bool password = false;
        if (focus) {
            GError* error = nullptr;
            password = atspi_accessible_get_role(focus, &error) == ATSPI_ROLE_PASSWORD_TEXT;
            g_clear_error(&error);
            if (gchar* name = atspi_accessible_get_role_name(focus, &error)) {
                roleText = name;
                g_free(name);
            }
            if (error) g_error_free(error);
        }
        if (focusEvents_ != eventsBefore) {
            if (focus) g_object_unref(focus);
            return;
        }
        if (focus) {
            if (focused_) g_object_unref(focused_);
            focused_ = focus;
        }
        std::lock_guard guard(mutex_);
        inPrompt_ = promptWindow != nullptr;
        if (!inPrompt_) return;
        program_ = promptProgram;
        password_ = password;
        role_ = roleText;
    }

    static void focusEvent(AtspiEvent* event, void* self) {
        auto* me = static_cast<AccessibleFocus*>(self);
        ++me->focusEvents_;
        if (!event || !event->source) {
            if (event) g_boxed_free(ATSPI_TYPE_EVENT, event);
            return;
        }
        // The element in focus, for the text-focus questions (this thread only).
        if (event->detail1 == 1) {
            if (me->focused_) g_object_unref(me->focused_);
            me->focused_ = ATSPI_ACCESSIBLE(g_object_ref(event->source));
        } else if (me->focused_ == event->source) {
            g_object_unref(me->focused_);
            me->focused_ = nullptr;
        }
        if (event->detail1 != 1) {
            g_boxed_free(ATSPI_TYPE_EVENT, event);
            return;
        }
        const std::string program = programName(event->source);
        GError* error = nullptr;
        const auto role = atspi_accessible_get_role(event->source, &error);
        if (error) g_clear_error(&error);
        gchar* roleName = atspi_accessible_get_role_name(event->source, &error);
        if (error) g_clear_error(&error);
        {
            std::lock_guard guard(me->mutex_);
            me->program_ = program;
            me->inPrompt_ = passwordPromptPrograms().count(program) > 0;
            me->password_ = role == ATSPI_ROLE_PASSWORD_TEXT;
            me->role_ = roleName ? roleName : "no role";
        }
        g_free(roleName);
        g_boxed_free(ATSPI_TYPE_EVENT, event);
    }

    std::mutex mutex_;
    std::string program_;
    bool inPrompt_ = false;
    bool password_ = false;
    std::string role_;
    AtspiEventListener* listener_ = nullptr;
    GMainLoop* loop_ = nullptr;
    std::thread thread_;
    std::atomic<std::thread::id> threadId_{};
    std::atomic<int> answerMillis_{250};
    // On the AT-SPI thread only.
    AtspiAccessible* focused_ = nullptr;
    // The focus events handled so far.
    std::uint64_t focusEvents_ = 0;
    // The programs on the bus at the last look, by their application element (one reference each).
    std::map<AtspiAccessible*, std::string> programs_;
};

} // namespace

std::shared_ptr<FocusReader> connectAccessibleFocus(const std::string& sessionBus) {
    std::string why;
    if (answeringAccessibilityBus(sessionBus, why).empty()) {
        platformLog("accessibility: " + why + "; password prompts and text focus are not seen");
        avoidSilentAccessibilityBus(sessionBus, why);
        return nullptr;
    }
    auto focus = std::make_shared<AccessibleFocus>();
    if (!focus->start()) {
        why = "the accessibility bus does not answer";
        platformLog("accessibility: " + why + "; password prompts and text focus are not seen");
        avoidSilentAccessibilityBus(sessionBus, why);
        return nullptr;
    }
    return focus;
}

} // namespace quorvane::platform

namespace quorvane::platform {

std::shared_ptr<TextFocusSource> textFocusOf(const std::shared_ptr<FocusReader>& reader) {
    return std::dynamic_pointer_cast<TextFocusSource>(reader);
}

} // namespace quorvane::platform
