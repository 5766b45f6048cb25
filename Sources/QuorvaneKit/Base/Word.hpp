#pragma once

#include "QuorvaneKit/Base/JsonValue.hpp"
#include "QuorvaneKit/Base/PeerText.hpp"

#include <optional>
#include <string>
#include <utility>

namespace quorvane {

// A word from the wire that names one of E's values (through `toString(E)` and `parse(text, E&)`), or one
// this build does not know, kept as it came so it can be logged and passed on unchanged. Decisions compare it
// with E's values; its text is only for showing.
template <class E> class Word {
public:
    Word() = default;
    Word(E value) : text_(toString(value)) {}
    static Word fromText(std::string text) {
        Word word;
        word.text_ = std::move(text);
        return word;
    }

    std::optional<E> value() const {
        E out{};
        if (parse(text_, out)) return out;
        return std::nullopt;
    }
    const std::string& text() const { return text_; }

    friend bool operator==(const Word& word, E value) { return word.value() == value; }
    bool operator==(const Word&) const = default;

    // A template only so that this header needs the JSON value's name, not its definition (the one argument
    // is always json::Value).
    template <class V = json::Value> V toJson() const { return V(text_); }
    static Word fromJson(const json::Value& value) {
        return fromText(cutPeerText(json::decode<std::string>(value)));
    }

private:
    std::string text_;
};

} // namespace quorvane
