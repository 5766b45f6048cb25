/*
 * Takes a snapshot of the desktop's animation, text size and colour scheme settings from
 * GSettings, read afresh at each call. The schema is looked up first and each key is checked in it
 * before its value is fetched, since GLib ends the process when asked for a schema or key that is
 * not installed. A setting that is absent leaves its field of the result at its default.
 */
#include "Platform/Appearance/DesktopPreferences.hpp"

#include "Platform/Log.hpp"

#include <gio/gio.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <string>

namespace quorvane::platform {

namespace {

constexpr const char* interfaceSchema = "org.gnome.desktop.interface";

bool hasKey(GSettingsSchema* schema, const char* key) {
    return g_settings_schema_has_key(schema, key);
}

// "color-scheme" where the desktop has it (prefer-dark, prefer-light, default); else a dark theme's name.
ColourScheme schemeOf(GSettingsSchema* schema, GSettings* settings) {
    if (hasKey(schema, "color-scheme")) {
        gchar* value = g_settings_get_string(settings, "color-scheme");
        const std::string scheme = value ? value : "";
        g_free(value);
        if (scheme == "prefer-dark") return ColourScheme::dark;
        if (scheme == "prefer-light") return ColourScheme::light;
    }
    // Also reached when "color-scheme" holds "default" or an unknown value, so "default" with the
    // theme "Adwaita-Dark" still gives dark.
    if (hasKey(schema, "gtk-theme")) {
        gchar* value = g_settings_get_string(settings, "gtk-theme");
        std::string theme = value ? value : "";
        g_free(value);
        std::transform(theme.begin(), theme.end(), theme.begin(),
                       [](unsigned char c) { return char(std::tolower(c)); });
        if (theme.find("dark") != std::string::npos) return ColourScheme::dark;
    }
    return ColourScheme::noPreference;
}

class GioDesktopPreferences final : public DesktopPreferences {
public:
    DesktopLook look() override {
        DesktopLook out;
        GSettingsSchemaSource* source = g_settings_schema_source_get_default();
        // TRUE searches the parent sources too. The schema found is a reference owned here and
        // released below; the source is only borrowed.
        GSettingsSchema* schema =
            source ? g_settings_schema_source_lookup(source, interfaceSchema, TRUE) : nullptr;
        if (!schema) {
            // Logged once per object, however often the look is asked for.
            if (!warned_) platformLog("desktop look: no interface settings here, the standard look is used");
            warned_ = true;
            return out;
        }
        GSettings* settings = g_settings_new_full(schema, nullptr, nullptr);
        if (hasKey(schema, "enable-animations"))
            out.reduceMotion = !g_settings_get_boolean(settings, "enable-animations");
        if (hasKey(schema, "text-scaling-factor")) {
            // A NaN would pass through the clamp, so it is dropped first; 5.0 becomes 3.0.
            const double scale = g_settings_get_double(settings, "text-scaling-factor");
            // The desktop's own range; anything else is a broken setting.
            if (std::isfinite(scale)) out.textScale = std::clamp(scale, 0.5, 3.0);
        }
        out.scheme = schemeOf(schema, settings);
        g_object_unref(settings);
        g_settings_schema_unref(schema);
        return out;
    }

private:
    bool warned_ = false;
};

} // namespace

std::shared_ptr<DesktopPreferences> systemDesktopPreferences() {
    return std::make_shared<GioDesktopPreferences>();
}

} // namespace quorvane::platform
