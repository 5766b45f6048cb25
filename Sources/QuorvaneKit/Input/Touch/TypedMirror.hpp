#pragma once

// A touch client mirrors the text field it shows on the device and turns each edit into keys for the
// focused text field on the host: some backspaces, then text to type. Text an input method is still
// composing (marked text) is never typed until it is committed. Positions are UTF-16 offsets, as the
// device's text field counts them; backspaces are counted in user-perceived characters.

#include <cstddef>
#include <optional>
#include <string>

namespace quorvane {

class TypedMirror {
public:
    // A location and a length in UTF-16 code units.
    struct Range {
        std::size_t location = 0;
        std::size_t length = 0;
        bool operator==(const Range&) const = default;
    };
    // What to send: `backspaces` presses of the backspace key, then `text`.
    struct Keys {
        int backspaces = 0;
        std::string text;
        bool isEmpty() const { return backspaces == 0 && text.empty(); }
        bool operator==(const Keys&) const = default;
    };
    struct Word {
        Range range;
        std::string word;
        bool operator==(const Word&) const = default;
    };

    // The caret or selection, as the device's field has it.
    Range selection;

    TypedMirror() = default;

    const std::string& doc() const { return doc_; }
    const std::optional<Range>& marked() const { return marked_; }
    const std::string& onMac() const { return onMac_; }
    const std::u16string& units() const { return units_; }
    std::size_t length() const { return units_.size(); }
    bool isEmpty() const { return doc_.empty() && onMac_.empty() && !marked_; }

    // Edits the mirrored text: `text` replaces `range` (clamped to the text) and the caret goes after it;
    // with `marking` the new text is the marked text. Types nothing.
    void change(Range range, const std::string& text, bool marking);
    Keys replace(Range range, const std::string& text, bool marking);
    // Replaces the marked text if there is any, else the selection.
    Keys insert(const std::string& text, bool marking);
    // Deletes the selection, or the character before the caret (an emoji or a letter with its marks as
    // one); none when there is nothing before the caret.
    std::optional<Keys> deleteBackward();
    // Commits the marked text.
    Keys unmark();
    // What to type on the host to bring it from what was typed so far to the committed text; records it as
    // typed.
    Keys sync();
    void forget() { *this = TypedMirror(); }
    // The word that ends at the caret (letters and marks, with apostrophes inside it); none while text is
    // marked or selected, or with the caret inside a word.
    std::optional<Word> wordBeforeCaret() const;

    bool operator==(const TypedMirror& other) const {
        return doc_ == other.doc_ && selection == other.selection && marked_ == other.marked_ &&
               onMac_ == other.onMac_;
    }

private:
    std::string doc_;
    std::optional<Range> marked_;
    std::string onMac_;
    std::u16string units_;

    void deleteRange(Range range);
};

} // namespace quorvane
