/*
 * Answers questions about text focus from a map of numbered nodes that the test fills in.
 * focusedElement and elementAt hand out elements that carry only a number, and the other calls
 * look that number up again in nodes, so a change to a node shows in elements given out earlier.
 * Each call takes the public mutex, which a test can hold as well while it changes the script from
 * another thread.
 */
#pragma once

// A scripted accessibility tree for tests: elements by number, each with the facts a test gives it.

#include "Platform/Session/TextFocusSource.hpp"

#include <map>
#include <mutex>
#include <vector>

namespace quorvane::platform {

class FakeTextFocusSource final : public TextFocusSource {
public:
    // A fact left unset is answered as missing, just as it is for an element that has no node.
    struct Node {
        std::optional<std::string> role;
        std::optional<std::string> subrole;
        bool selectionSettable = false;
        std::optional<Rect> selection;
        std::optional<Rect> frame;
        std::optional<Rect> window;
        std::optional<int> parent;
        Program program;
    };
    class FakeElement final : public Element {
    public:
        explicit FakeElement(int id) : id(id) {}
        // Compares numbers, not addresses, because ref() makes a new object each time: two looks
        // at node 3 give different pointers that are still the same element.
        bool same(const Element& other) const override {
            const auto* fake = dynamic_cast<const FakeElement*>(&other);
            return fake && fake->id == id;
        }
        const int id;
    };

    void setAnswerTime(double seconds) override {
        std::lock_guard guard(mutex);
        answerTime = seconds;
    }
    Read<ElementRef> focusedElement() override {
        std::lock_guard guard(mutex);
        // Counted before the late check, so looks that get a late answer are included.
        ++looks;
        if (late) return Read<ElementRef>::late();
        if (!focused) return {};
        return {false, ref(*focused)};
    }
    Read<std::string> role(const ElementRef& element) override {
        std::lock_guard guard(mutex);
        if (late) return Read<std::string>::late();
        const auto* n = node(element);
        // Only this call and focusedElement heed the late switch; the calls below answer from the
        // node even while it is set.
        return {false, n ? n->role : std::nullopt};
    }
    Read<std::string> subrole(const ElementRef& element) override {
        std::lock_guard guard(mutex);
        const auto* n = node(element);
        return {false, n ? n->subrole : std::nullopt};
    }
    Read<bool> selectionSettable(const ElementRef& element) override {
        std::lock_guard guard(mutex);
        const auto* n = node(element);
        // A known node answers true or false, while an unknown element gives no value at all.
        return {false, n ? std::optional<bool>(n->selectionSettable) : std::nullopt};
    }
    std::optional<Rect> selectionBounds(const ElementRef& element) override {
        std::lock_guard guard(mutex);
        const auto* n = node(element);
        return n ? n->selection : std::nullopt;
    }
    std::optional<Rect> frame(const ElementRef& element) override {
        std::lock_guard guard(mutex);
        const auto* n = node(element);
        return n ? n->frame : std::nullopt;
    }
    std::optional<Rect> windowFrame(const ElementRef& element) override {
        std::lock_guard guard(mutex);
        const auto* n = node(element);
        return n ? n->window : std::nullopt;
    }
    // The point is ignored: whatever the test put in under is the answer everywhere.
    std::optional<ElementRef> elementAt(Point) override {
        std::lock_guard guard(mutex);
        if (!under) return std::nullopt;
        return ref(*under);
    }
    std::optional<ElementRef> parent(const ElementRef& element) override {
        std::lock_guard guard(mutex);
        const auto* n = node(element);
        // A missing parent ends a walk up the tree. With node 3 under node 2 and no parent set for
        // 2, the walk gives 2 and then nothing.
        if (!n || !n->parent) return std::nullopt;
        return ref(*n->parent);
    }
    Program programOf(const ElementRef& element) override {
        std::lock_guard guard(mutex);
        const auto* n = node(element);
        return n ? n->program : Program{};
    }
    void askToExposeText(std::int32_t pid) override {
        std::lock_guard guard(mutex);
        asked.push_back(pid);
    }

    std::mutex mutex;
    std::map<int, Node> nodes;
    std::optional<int> focused;
    std::optional<int> under;
    bool late = false;
    double answerTime = 0;
    int looks = 0;
    std::vector<std::int32_t> asked;

private:
    // Does not check that the number has a node, so focused, under or parent may name one that is
    // missing; its facts then come back empty.
    static ElementRef ref(int id) { return std::make_shared<FakeElement>(id); }
    // The caller must hold mutex for as long as it uses the pointer, which points into nodes. A
    // null element, or one of another class, fails the cast and gives null.
    const Node* node(const ElementRef& element) const {
        const auto* fake = dynamic_cast<const FakeElement*>(element.get());
        if (!fake) return nullptr;
        const auto it = nodes.find(fake->id);
        return it == nodes.end() ? nullptr : &it->second;
    }
};

} // namespace quorvane::platform
