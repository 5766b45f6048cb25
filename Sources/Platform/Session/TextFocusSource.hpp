#pragma once

// What the accessibility layer says of the element with keyboard focus, asked afresh on every look. Points
// and rectangles are in global screen coordinates, origin at the top left. Roles use the shared rules' names
// ("AXTextField", "AXButton", ...): each backend translates its own toolkit roles into them.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace quorvane::platform {

class TextFocusSource {
public:
    // One element of the accessibility tree; equal when both stand for the same element.
    class Element {
    public:
        virtual ~Element() = default;
        virtual bool same(const Element& other) const = 0;
    };
    using ElementRef = std::shared_ptr<const Element>;

    struct Point {
        double x = 0;
        double y = 0;
    };
    struct Rect {
        double x = 0;
        double y = 0;
        double width = 0;
        double height = 0;
    };

    // A read that can also find the program not answering in time (as opposed to failing or having no value).
    template <class T> struct Read {
        bool timedOut = false;
        std::optional<T> value;
        static Read late() { return {true, std::nullopt}; }
    };

    virtual ~TextFocusSource() = default;

    // How long one program may take to answer a question.
    virtual void setAnswerTime(double seconds) = 0;
    virtual Read<ElementRef> focusedElement() = 0;
    virtual Read<std::string> role(const ElementRef& element) = 0;
    virtual Read<std::string> subrole(const ElementRef& element) = 0;
    // Whether the element's selection (its caret) can be set: it takes typing though its role is no text
    // role.
    virtual Read<bool> selectionSettable(const ElementRef& element) = 0;
    // Where the selection or caret is drawn.
    virtual std::optional<Rect> selectionBounds(const ElementRef& element) = 0;
    virtual std::optional<Rect> frame(const ElementRef& element) = 0;
    virtual std::optional<Rect> windowFrame(const ElementRef& element) = 0;
    virtual std::optional<ElementRef> elementAt(Point point) = 0;
    // None when the parent cannot be read or there is none.
    virtual std::optional<ElementRef> parent(const ElementRef& element) = 0;
    // The element's program: its name when it has one, and its process id.
    struct Program {
        std::optional<std::string> name;
        std::optional<std::int32_t> pid;
    };
    virtual Program programOf(const ElementRef& element) = 0;
    // Asks a program that keeps its text elements hidden until asked to show them.
    virtual void askToExposeText(std::int32_t pid) = 0;
};

} // namespace quorvane::platform
