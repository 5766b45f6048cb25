// AT-SPI tells where the focus goes by events only, so a thread runs its event loop and keeps the last
// focused element's facts; readers copy them under a mutex.

#include "Platform/Accessibility/AccessibleFocus.hpp"
#include "Platform/Log.hpp"

#include <atspi/atspi.h>
#include <systemd/sd-bus.h>

#include <filesystem>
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

bool accessibilityBusRuns(const std::string& address) {
    sd_bus* bus = nullptr;
    int r = 0;
    if (address.empty()) {
        r = sd_bus_open_user(&bus);
    } else if ((r = sd_bus_new(&bus)) >= 0) {
        if ((r = sd_bus_set_address(bus, address.c_str())) >= 0 && (r = sd_bus_set_bus_client(bus, 1)) >= 0)
            r = sd_bus_start(bus);
    }
    if (r < 0) {
        sd_bus_unref(bus);
        return false;
    }
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    int has = 0;
    r = sd_bus_call_method(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                           "NameHasOwner", &error, &reply, "s", "org.a11y.Bus");
    if (r >= 0) sd_bus_message_read(reply, "b", &has);
    sd_bus_message_unref(reply);
    sd_bus_error_free(&error);
    sd_bus_flush_close_unref(bus);
    return has != 0;
}

class AccessibleFocus final : public FocusReader {
public:
    ~AccessibleFocus() override {
        if (thread_.joinable()) {
            atspi_event_quit();
            thread_.join();
        }
    }

    bool start() {
        if (atspi_init() < 0) return false;
        listener_ = atspi_event_listener_new(&AccessibleFocus::focused, this, nullptr);
        GError* error = nullptr;
        if (!listener_ || !atspi_event_listener_register(listener_, "object:state-changed:focused", &error)) {
            if (error) g_error_free(error);
            return false;
        }
        thread_ = std::thread([] { atspi_event_main(); });
        return true;
    }

    bool secureInput() override {
        std::lock_guard guard(mutex_);
        return inPrompt_;
    }

    std::vector<Prompt> prompts() override {
        std::lock_guard guard(mutex_);
        if (!inPrompt_) return {};
        return {Prompt{program_, password_, role_}};
    }

private:
    static void focused(AtspiEvent* event, void* self) {
        auto* me = static_cast<AccessibleFocus*>(self);
        if (!event || !event->source || event->detail1 != 1) {
            if (event) g_boxed_free(ATSPI_TYPE_EVENT, event);
            return;
        }
        GError* error = nullptr;
        const auto pid = atspi_accessible_get_process_id(event->source, &error);
        if (error) g_clear_error(&error);
        const auto role = atspi_accessible_get_role(event->source, &error);
        if (error) g_clear_error(&error);
        gchar* roleName = atspi_accessible_get_role_name(event->source, &error);
        if (error) g_clear_error(&error);
        std::string program;
        if (pid > 0) {
            std::error_code ec;
            program = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec)
                          .filename()
                          .string();
        }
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
    std::thread thread_;
};

} // namespace

std::shared_ptr<FocusReader> connectAccessibleFocus(const std::string& sessionBus) {
    if (!accessibilityBusRuns(sessionBus)) {
        platformLog("accessibility: no accessibility bus; password prompts and text focus are not seen");
        return nullptr;
    }
    auto focus = std::make_shared<AccessibleFocus>();
    if (!focus->start()) {
        platformLog(
            "accessibility: the accessibility bus does not answer; password prompts and text focus are "
            "not seen");
        return nullptr;
    }
    return focus;
}

} // namespace quorvane::platform
