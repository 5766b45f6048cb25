/*
 * Reads single GSettings values and turns them into standard types. The public functions take a
 * GVariant from value(), let Held drop the reference on whichever way out, and check the variant's
 * type before reading it, so a missing schema, a missing key and a value of another type come back
 * alike as nullopt.
 */
#include "Platform/Wayland/GnomeSettings.hpp"

#include <gio/gio.h>

namespace quorvane::platform::GnomeSettings {

namespace {

// The value, when the schema and its key are installed (asking GSettings for a schema it lacks ends the
// process).
GVariant* value(const std::string& schema, const std::string& key) {
    GSettingsSchemaSource* source = g_settings_schema_source_get_default();
    if (!source) return nullptr;
    // TRUE searches the parent sources too, so a schema installed in another data directory is
    // found.
    GSettingsSchema* found = g_settings_schema_source_lookup(source, schema.c_str(), TRUE);
    if (!found) return nullptr;
    GVariant* out = nullptr;
    if (g_settings_schema_has_key(found, key.c_str())) {
        GSettings* settings = g_settings_new_full(found, nullptr, nullptr);
        out = g_settings_get_value(settings, key.c_str());
        g_object_unref(settings);
    }
    g_settings_schema_unref(found);
    return out;
}

// Owns the reference value() returns; null is allowed, so it can be built before the result is
// tested.
struct Held {
    GVariant* v;
    ~Held() {
        if (v) g_variant_unref(v);
    }
};

} // namespace

std::optional<std::vector<std::string>> strings(const std::string& schema, const std::string& key) {
    Held held{value(schema, key)};
    if (!held.v || !g_variant_is_of_type(held.v, G_VARIANT_TYPE_STRING_ARRAY)) return std::nullopt;
    std::vector<std::string> out;
    gsize n = 0;
    // The array is ours, its strings still the variant's: the array alone is freed, after the
    // strings are copied.
    const gchar** all = g_variant_get_strv(held.v, &n);
    for (gsize i = 0; i < n && i < 64; ++i)
        out.emplace_back(all[i]);
    g_free(all);
    return out;
}

std::optional<std::string> text(const std::string& schema, const std::string& key) {
    Held held{value(schema, key)};
    if (!held.v || !g_variant_is_of_type(held.v, G_VARIANT_TYPE_STRING)) return std::nullopt;
    return std::string(g_variant_get_string(held.v, nullptr));
}

std::optional<std::vector<std::pair<std::string, std::string>>> pairs(const std::string& schema,
                                                                      const std::string& key) {
    Held held{value(schema, key)};
    if (!held.v || !g_variant_is_of_type(held.v, G_VARIANT_TYPE("a(ss)"))) return std::nullopt;
    std::vector<std::pair<std::string, std::string>> out;
    GVariantIter iter;
    g_variant_iter_init(&iter, held.v);
    const gchar *a = nullptr, *b = nullptr;
    // "&s" lends pointers into the variant, so both texts are copied while Held keeps it alive.
    while (g_variant_iter_next(&iter, "(&s&s)", &a, &b) && out.size() < 64)
        out.emplace_back(a, b);
    return out;
}

} // namespace quorvane::platform::GnomeSettings
