/*
 * Choices per Mac travel between memory, JSON and the user defaults without losing stored data
 * that cannot be read here. Decoding sorts each entry into readable choices, unknown fields or
 * unreadable raw values, and toJson lays these together again. The store makes each change on a
 * copy of the book; change() compares the copy with the current book and save() writes it. A
 * stored value that cannot be decoded at all has to be kept aside before the first write replaces
 * it.
 */
#include "QuorvaneKit/Pairing/CardChoices.hpp"

#include "QuorvaneKit/Base/FileLog.hpp"
#include "QuorvaneKit/Base/KeptAside.hpp"

namespace quorvane {

namespace {

// Matches against toString, so reading and writing share one spelling. A value left out of the
// array could be written but not read back. When nothing matches, out is untouched.
template <class E, std::size_t N>
bool parseAmong(const std::array<E, N>& all, std::string_view text, E& out) {
    for (auto e : all) {
        if (toString(e) == text) {
            out = e;
            return true;
        }
    }
    return false;
}

// A text field read leniently: anything unreadable gives the fallback.
template <class E> E lenient(const json::ObjectReader& r, std::string_view key, E fallback) {
    const auto* v = r.find(key);
    E out = fallback;
    if (v && v->is_string() && parse(v->get_ref<const std::string&>(), out)) return out;
    return fallback;
}

} // namespace

std::string_view toString(CardChoices::Screen screen) {
    switch (screen) {
    case CardChoices::Screen::mac:
        return "mac";
    case CardChoices::Screen::dark:
        return "dark";
    case CardChoices::Screen::lit:
        return "lit";
    }
    // Reached only by a value outside the enum, which then reads as the default.
    return "mac";
}

bool parse(std::string_view text, CardChoices::Screen& out) {
    return parseAmong(CardChoices::allScreens, text, out);
}

std::string_view toString(CardChoices::OnEnd onEnd) {
    switch (onEnd) {
    case CardChoices::OnEnd::mac:
        return "mac";
    case CardChoices::OnEnd::lock:
        return "lock";
    case CardChoices::OnEnd::logOut:
        return "logOut";
    case CardChoices::OnEnd::sleepDisplay:
        return "sleepDisplay";
    case CardChoices::OnEnd::nothing:
        return "nothing";
    }
    return "mac";
}

bool parse(std::string_view text, CardChoices::OnEnd& out) {
    return parseAmong(CardChoices::allOnEnds, text, out);
}

std::optional<SessionChoices> CardChoices::sessionChoices() const {
    // Privacy settles the whole request whatever screen and onEnd say. It has to come before the
    // next test, which would ask for nothing when privacy is on and the other two are at mac.
    if (privacy) return SessionChoices{true, true, SessionEndAction::lock};
    if (screen == Screen::mac && onEnd == OnEnd::mac) return std::nullopt;
    SessionChoices out;
    // Dark gives true and lit gives false; mac leaves the field as SessionChoices starts it, so
    // the Mac decides.
    if (screen != Screen::mac) out.blackout = screen == Screen::dark;
    switch (onEnd) {
    case OnEnd::mac:
        break;
    // A card never asks to log out: locking keeps the user's work.
    case OnEnd::lock:
    case OnEnd::logOut:
        out.onEnd = SessionEndAction::lock;
        break;
    case OnEnd::sleepDisplay:
        out.onEnd = SessionEndAction::sleepDisplay;
        break;
    case OnEnd::nothing:
        out.onEnd = SessionEndAction::nothing;
        break;
    }
    return out;
}

json::Value CardChoices::toJson() const {
    json::Value out = unknown.is_object() ? unknown : json::Value::object();
    // A value this version could not read stays as it was while its field is still at its fallback.
    const auto keeps = [&](const char* key, bool atFallback) { return atFallback && out.contains(key); };
    json::ObjectWriter known;
    // With "screen": "dim" stored, screen reads as mac and "dim" stays in out. Once screen is
    // dark, "dark" is written over it.
    if (!keeps("privacy", !privacy)) known.set("privacy", privacy);
    if (!keeps("screen", screen == Screen::mac)) known.set("screen", screen);
    if (!keeps("onEnd", onEnd == OnEnd::mac)) known.set("onEnd", onEnd);
    out.update(known.done());
    return out;
}

CardChoices CardChoices::fromJson(const json::Value& value) {
    json::ObjectReader r(value);
    const auto* privacy = r.find("privacy");
    // Only a JSON boolean counts for privacy: a stored 1 or "true" reads as false, and the loop
    // below keeps the raw value in unknown.
    CardChoices out{privacy && privacy->is_boolean() && privacy->get<bool>(),
                    lenient(r, "screen", Screen::mac), lenient(r, "onEnd", OnEnd::mac)};
    for (auto it = value.begin(); it != value.end(); ++it) {
        const std::string& key = it.key();
        const bool known = key == "privacy" || key == "screen" || key == "onEnd";
        // Known fields with a value a later version may have written ("screen": "dim") are kept as well.
        const auto isText = [&](std::string_view text) {
            return it.value().is_string() && it.value().get_ref<const std::string&>() == text;
        };
        // A text field was read if the stored text equals the spelling of the value it gave: "dim"
        // fell back to mac, and the two differ, so it is kept. The last branch also runs for
        // unknown keys, where the result does not matter.
        const bool read = key == "privacy"  ? it.value().is_boolean()
                          : key == "screen" ? isText(toString(out.screen))
                                            : isText(toString(out.onEnd));
        // A null in a known field counts as absent and is not carried along.
        if (!known || (!it.value().is_null() && !read)) out.unknown[key] = it.value();
    }
    return out;
}

CardChoices CardChoicesBook::choices(const std::string& mac) const {
    auto it = macs.find(mac);
    return it == macs.end() ? CardChoices{} : it->second;
}

void CardChoicesBook::set(const CardChoices& choices, const std::string& mac) {
    // toJson writes the unreadable entries last, so a raw value left here would replace the new
    // choices at the next save.
    unreadable.erase(mac);
    CardChoices next = choices;
    // The caller sets what it knows; what a newer version stored beside it stays, but a field the caller
    // changed is the caller's now.
    if (auto it = macs.find(mac); it != macs.end()) {
        const CardChoices& before = it->second;
        // An empty unknown means the caller has nothing to say about it, so passing one does not
        // clear the stored fields.
        if (next.unknown.empty()) next.unknown = before.unknown;
        // Without these erasures an old value would come back: with "dim" stored, choosing dark
        // and later mac again would write "dim".
        if (next.privacy != before.privacy) next.unknown.erase("privacy");
        if (next.screen != before.screen) next.unknown.erase("screen");
        if (next.onEnd != before.onEnd) next.unknown.erase("onEnd");
    }
    // Dropping entries that say nothing keeps books of equal meaning equal, which change() relies
    // on to skip needless saves.
    if (next.isDefault() && next.unknown.empty())
        macs.erase(mac);
    else
        macs[mac] = std::move(next);
}

void CardChoicesBook::forget(const std::string& mac) {
    macs.erase(mac);
    unreadable.erase(mac);
}

json::Value CardChoicesBook::toJson() const {
    json::Value all = json::encode(macs);
    // fromJson and set() keep a name in one of the two maps only, so this replaces no readable
    // choices.
    for (const auto& [mac, raw] : unreadable)
        all[mac] = raw;
    json::Value out = unknown.is_object() ? unknown : json::Value::object();
    out["macs"] = std::move(all);
    return out;
}

CardChoicesBook CardChoicesBook::fromJson(const json::Value& value) {
    json::ObjectReader r(value);
    const auto* found = r.find("macs");
    // A missing or malformed "macs" fails the whole book, while a bad entry inside it costs only
    // that entry. The call must not return, as found is dereferenced next.
    if (!found) json::fail("missing \"macs\"");
    const json::Value& all = *found;
    if (!all.is_object()) json::fail("\"macs\": expected an object, found " + json::kindName(all));
    CardChoicesBook book;
    for (auto it = value.begin(); it != value.end(); ++it)
        if (it.key() != "macs") book.unknown[it.key()] = it.value();
    for (auto it = all.begin(); it != all.end(); ++it) {
        if (!it.value().is_object()) {
            book.unreadable.emplace(it.key(), it.value());
            continue;
        }
        auto choices = CardChoices::fromJson(it.value());
        if (!choices.isDefault() || !choices.unknown.empty()) book.macs.emplace(it.key(), std::move(choices));
    }
    return book;
}

CardChoicesStore::CardChoicesStore(std::shared_ptr<platform::Defaults> defaults)
    : defaults_(std::move(defaults)) {
    // The raw value is fetched before the data form to tell nothing stored, which is a normal
    // empty start, from something stored in another form.
    auto raw = defaults_->value(key);
    if (!raw) return;
    const auto stored = defaults_->data(key);
    if (!stored) {
        // Other text, or a form a newer version wrote: not ours to drop.
        qlog("card choices unreadable (not data), starting empty; kept aside at the first change");
        unreadableStored_ = std::move(*raw);
        return;
    }
    try {
        book_ = json::decodePayload<CardChoicesBook>(*stored);
    } catch (const json::JsonError& e) {
        qlog(std::string("card choices unreadable, starting empty; kept aside at the first change: ") +
             e.what());
        unreadableStored_ = std::move(*raw);
    }
}

void CardChoicesStore::set(const CardChoices& choices, const std::string& mac) {
    auto next = book_;
    next.set(choices, mac);
    change(next);
}

void CardChoicesStore::forget(const std::string& mac) {
    auto next = book_;
    next.forget(mac);
    change(next);
}

void CardChoicesStore::change(const CardChoicesBook& next) {
    // While a save is outstanding, even an unchanged book goes on to save(), so making the same
    // choice again retries the write.
    if (next == book_ && !unsaved_) return;
    book_ = next;
    save();
}

void CardChoicesStore::save() {
    // A save that fails leaves what is stored alone: clearing it would drop every Mac's choices.
    unsaved_ = true;
    // Encoding comes first, so a failure here leaves both the stored value and the copy to be kept
    // aside untouched.
    Bytes bytes;
    try {
        bytes = json::encodePayload(book_);
    } catch (const json::JsonError& e) {
        qlog(std::string("card choices not saved: ") + e.what());
        return;
    }
    // The write below replaces the unreadable value under the same key, so it goes ahead only once
    // that value is kept aside. If that fails, the optional stays filled and the next change tries
    // again.
    if (unreadableStored_) {
        if (!keepAside(*defaults_, key, *unreadableStored_)) {
            qlog("card choices not saved: could not keep the unreadable stored choices aside");
            return;
        }
        unreadableStored_.reset();
    }
    if (!defaults_->setData(key, bytes)) {
        qlog("card choices not saved: the user defaults could not be written");
        return;
    }
    // Cleared only after a successful write; each early return above leaves it set.
    unsaved_ = false;
}

} // namespace quorvane
