/*
 * Converts the menu messages to and from JSON and turns a menu item's key data into the text of
 * its shortcut. Text meant for reading, such as titles and app names, passes through cutPeerText()
 * on the way in, while numbers and paths are taken as they are. MenuShortcut::format() picks the
 * key's name from one of three tables, chosen by which inputs are present, and puts the modifier
 * signs before it.
 */
#include "QuorvaneKit/Protocol/AppMenuMessages.hpp"

#include "Platform/Text.hpp"
#include "QuorvaneKit/Base/Json.hpp"
#include "QuorvaneKit/Base/PeerText.hpp"

#include <map>

namespace quorvane {

using json::ObjectReader;
using json::ObjectWriter;
using json::Value;

Value MenuAsk::toJson() const {
    return ObjectWriter().set("seq", seq).set("pid", pid).set("path", path).done();
}
MenuAsk MenuAsk::fromJson(const Value& v) {
    ObjectReader r(v);
    // An ask may leave out the pid, whereas MenuItems and MenuPress must carry one.
    return {r.required<std::uint32_t>("seq"), r.optional<std::int32_t>("pid"), r.required<MenuPath>("path")};
}

Value MenuItem::toJson() const {
    return ObjectWriter()
        .set("title", title)
        .set("enabled", enabled)
        .set("mark", mark)
        .set("shortcut", shortcut)
        .set("submenu", submenu)
        .set("separator", separator)
        .done();
}
MenuItem MenuItem::fromJson(const Value& v) {
    ObjectReader r(v);
    // The values are passed by position, and submenu and separator are both bools, so swapping
    // them would still compile.
    return {cutPeerText(r.required<std::string>("title")),
            r.required<bool>("enabled"),
            cutPeerText(r.optional<std::string>("mark")),
            cutPeerText(r.optional<std::string>("shortcut")),
            r.required<bool>("submenu"),
            r.required<bool>("separator")};
}

Value MenuItems::toJson() const {
    return ObjectWriter()
        .set("seq", seq)
        .set("found", found)
        .set("app", app)
        .set("pid", pid)
        .set("path", path)
        .set("items", items)
        .done();
}
MenuItems MenuItems::fromJson(const Value& v) {
    ObjectReader r(v);
    return {r.required<std::uint32_t>("seq"),
            r.required<bool>("found"),
            cutPeerText(r.required<std::string>("app")),
            r.required<std::int32_t>("pid"),
            r.required<MenuPath>("path"),
            r.required<std::vector<MenuItem>>("items")};
}

Value MenuPress::toJson() const {
    return ObjectWriter().set("pid", pid).set("path", path).set("title", title).done();
}
MenuPress MenuPress::fromJson(const Value& v) {
    ObjectReader r(v);
    return {r.required<std::int32_t>("pid"), r.required<MenuPath>("path"),
            cutPeerText(r.required<std::string>("title"))};
}

namespace MenuShortcut {

namespace {

const std::string returnKey = "\u21A9\uFE0E";
const std::string helpKey = "?\u20DD";

std::string fKey(std::int64_t n) {
    return "F" + std::to_string(n);
}

const std::map<std::int64_t, std::string>& glyphs() {
    // A local static is built once, on the first call, and shared by later ones.
    static const auto table = [] {
        std::map<std::int64_t, std::string> t{
            {2, "\u21E5"},   {3, "\u21E4"},   {4, "\u2324"},   {9, "Space"},    {10, "\u2326"},
            {11, returnKey}, {12, returnKey}, {13, returnKey}, {23, "\u232B"},  {27, "\u238B"},
            {28, "\u2327"},  {98, "\u21DE"},  {99, "\u21EA"},  {100, "\u2190"}, {101, "\u2192"},
            {102, "\u2196"}, {103, helpKey},  {104, "\u2191"}, {105, "\u2198"}, {106, "\u2193"},
            {107, "\u21DF"}, {140, "\u23CF"},
        };
        // The function keys lie in three separate runs, each with its own offset: 111 to 122 give
        // F1 to F12, 135 to 137 give F13 to F15, and 143 to 146 give F16 to F19.
        for (std::int64_t g = 111; g <= 122; ++g)
            t[g] = fKey(g - 110);
        for (std::int64_t g = 135; g <= 137; ++g)
            t[g] = fKey(g - 122);
        for (std::int64_t g = 143; g <= 146; ++g)
            t[g] = fKey(g - 127);
        return t;
    }();
    return table;
}

const std::map<char32_t, std::string>& characters() {
    static const auto table = [] {
        std::map<char32_t, std::string> t{
            {3, "\u2324"},      {8, "\u232B"},      {9, "\u21E5"},      {13, returnKey},
            {25, "\u21E4"},     {27, "\u238B"},     {32, "Space"},      {127, "\u232B"},
            {0xF700, "\u2191"}, {0xF701, "\u2193"}, {0xF702, "\u2190"}, {0xF703, "\u2192"},
            {0xF728, "\u2326"}, {0xF729, "\u2196"}, {0xF72B, "\u2198"}, {0xF72C, "\u21DE"},
            {0xF72D, "\u21DF"}, {0xF739, "\u2327"}, {0xF746, helpKey},
        };
        // One unbroken run this time: 0xF704 gives F1 and 0xF726 gives F35.
        for (char32_t c = 0xF704; c <= 0xF726; ++c)
            t[c] = fKey(c - 0xF703);
        return t;
    }();
    return table;
}

// This numbering has nothing to do with that of glyphs(): 98 is F7 and 100 is F8 here, while both
// are arrows there. A number must be looked up in the table for its own kind.
const std::map<std::int64_t, std::string>& virtualKeys() {
    static const std::map<std::int64_t, std::string> table{
        {36, returnKey}, {48, "\u21E5"},  {49, "Space"},   {51, "\u232B"},  {53, "\u238B"},  {76, "\u2324"},
        {114, helpKey},  {115, "\u2196"}, {116, "\u21DE"}, {117, "\u2326"}, {119, "\u2198"}, {121, "\u21DF"},
        {124, "\u2192"}, {125, "\u2193"}, {126, "\u2191"}, {122, "F1"},     {120, "F2"},     {99, "F3"},
        {118, "F4"},     {96, "F5"},      {97, "F6"},      {98, "F7"},      {100, "F8"},     {123, "\u2190"},
        {101, "F9"},     {109, "F10"},    {103, "F11"},    {111, "F12"},    {105, "F13"},    {107, "F14"},
        {113, "F15"},    {106, "F16"},    {64, "F17"},     {79, "F18"},     {80, "F19"},
    };
    return table;
}

// The scalars of valid UTF-8.
std::vector<char32_t> scalars(std::string_view s) {
    // The input must already be checked, as keyName() does, because the continuation bytes are
    // read without a bounds test.
    std::vector<char32_t> out;
    for (std::size_t i = 0; i < s.size();) {
        const auto b = static_cast<unsigned char>(s[i]);
        // The first byte tells the length, and each following byte adds six bits. For E2 8C 98,
        // the lead gives 2, then 0x8C, then 0x2318.
        const std::size_t n = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
        char32_t c = n == 1 ? b : n == 2 ? (b & 0x1F) : n == 3 ? (b & 0x0F) : (b & 0x07);
        for (std::size_t k = 1; k < n; ++k)
            c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
        out.push_back(c);
        i += n;
    }
    return out;
}

std::optional<std::string> keyName(const std::string& character) {
    if (character.empty() || !platform::Text::isValidUtf8(character)) return std::nullopt;
    const auto all = scalars(character);
    // The table comes first so that a space reads "Space" and 0xF708 reads "F5". It holds single
    // scalars only; longer text goes straight to the test below.
    if (all.size() == 1) {
        auto it = characters().find(all[0]);
        if (it != characters().end()) return it->second;
    }
    // Control characters and the private function-key range have no text of their own.
    if (all[0] >= 32 && !(all[0] >= 0xF700 && all[0] <= 0xF8FF)) return platform::Text::uppercased(character);
    return std::nullopt;
}

} // namespace

std::optional<std::string> format(const std::optional<std::string>& character,
                                  std::optional<std::int64_t> modifiers,
                                  std::optional<std::int64_t> virtualKey, std::optional<std::int64_t> glyph) {
    std::optional<std::string> key;
    // A glyph wins over the character, and the character over the virtual key. A glyph that is
    // zero or not in the table counts as absent, so the next source is tried.
    if (glyph && *glyph != 0 && glyphs().count(*glyph)) {
        key = glyphs().at(*glyph);
    } else if (character && !character->empty()) {
        key = keyName(*character);
        // A character that is present but has no name ends the search; the virtual key is used
        // only when the character is absent or empty.
        if (!key) return std::nullopt;
    } else {
        if (!virtualKey) return std::nullopt;
        auto it = virtualKeys().find(*virtualKey);
        if (it == virtualKeys().end()) return std::nullopt;
        key = it->second;
    }
    const auto bits = modifiers.value_or(0);
    std::string text;
    // The signs are added in a fixed order, whatever the bit values: function, control, option,
    // shift, command.
    if (bits & functionBit) text += "\U0001F310\uFE0E";
    if (bits & controlBit) text += "\u2303";
    if (bits & optionBit) text += "\u2325";
    if (bits & shiftBit) text += "\u21E7";
    // This bit works the other way round: the command sign appears unless it is set. Absent
    // modifiers count as 0, so "s" alone gives the command sign and "S", and shiftBit adds the
    // shift sign before them.
    if (!(bits & noCommandBit)) text += "\u2318";
    return text + *key;
}

} // namespace MenuShortcut

} // namespace quorvane
