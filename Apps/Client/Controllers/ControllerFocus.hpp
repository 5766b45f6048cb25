#pragma once

#include "Client/Core/Observers.hpp"
#include "Platform/Dispatch.hpp"
#include "QuorvaneKit/Input/ControllerNavigation.hpp"

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvane::client {

// The registry of on-screen controls a game controller could highlight and press: controls register under a
// scope (a sheet, a list), scopes stack with the most recently entered on top, and the registry keeps which
// control of the top-most scope is highlighted. The controller reader owns the one registry and clears it.
// In this viewer nothing turns the highlight on and no window registers its controls, so it stays idle.
// Main queue only.
class ControllerFocus : public std::enable_shared_from_this<ControllerFocus> {
public:
    using Rect = NavigationGeometry::Rect;

    // A scope entered while the highlight shows gets its first highlight this long after, when it is still on
    // top and nothing was highlighted in it meanwhile.
    static constexpr std::chrono::milliseconds firstHighlightDelay{350};

    static std::shared_ptr<ControllerFocus> make(std::shared_ptr<platform::DispatchQueue> main,
                                                 std::function<void(std::string_view)> log = {});

    // A control's key: its scope, "/" and its own id, so equal ids in two scopes never clash.
    static std::string key(const std::string& scope, const std::string& id);

    // Told when `focused` or `showing` changes.
    [[nodiscard]] Observers::Subscription observe(std::function<void()> observer) {
        return changed_.subscribe(std::move(observer));
    }
    const std::optional<std::string>& focused() const { return focused_; }
    bool showing() const { return showing_; }
    // Scope names, the top-most last.
    const std::vector<std::string>& order() const { return order_; }
    // The control a scope last highlighted.
    std::optional<std::string> remembered(const std::string& scope) const;
    bool registered(const std::string& key) const { return items_.count(key) != 0; }

    // Registers or refreshes a scope and puts it on top.
    void enter(const std::string& scope, std::function<void()> back);
    // Takes a scope off the stack; it keeps its area and its remembered control.
    void leave(const std::string& scope);
    // Refreshes what a registered control does and whether it is enabled.
    void update(const std::string& key, std::function<void()> action, bool enabled);
    // Hides and clears the highlight everywhere.
    void reset();
    // Shows or hides the highlight (nothing in this viewer shows it).
    void setShowing(bool showing);

    // A marked control laid out (again) at `rect` in window coordinates, and gone.
    void place(const std::string& scope, const std::string& id, Rect rect, std::function<void()> action,
               bool enabled, bool notFirst);
    void removeItem(const std::string& key);
    // A scope's visible area measured; dropped for a scope not entered yet.
    void measured(const std::string& scope, Rect viewport);

    // What choosing a control that steps through `list` does to its value: the next element after the first
    // equal one, wrapping; the first element for a value not in the list; nothing for an empty list.
    template <class T> static T stepped(const T& value, const std::vector<T>& list) {
        if (list.empty()) return value;
        for (std::size_t i = 0; i < list.size(); ++i)
            if (list[i] == value) return list[(i + 1) % list.size()];
        return list.front();
    }

private:
    struct Item {
        std::string scope;
        std::string id;
        Rect rect;
        std::function<void()> action;
        bool enabled = true;
        bool notFirst = false;
    };
    struct Scope {
        std::function<void()> back;
        Rect viewport;
        std::optional<std::string> focused;
    };

    ControllerFocus(std::shared_ptr<platform::DispatchQueue> main, std::function<void(std::string_view)> log);
    void focusFirst(const std::string& scope);
    void focus(const std::string& key, const std::string& scope);
    Rect visible(const std::string& scope) const;
    NavigationGeometry::Items<std::string> candidates(const std::string& scope) const;
    void setFocused(std::optional<std::string> key);

    std::shared_ptr<platform::DispatchQueue> main_;
    std::function<void(std::string_view)> log_;
    Observers changed_;
    std::optional<std::string> focused_;
    bool showing_ = false;
    std::map<std::string, Item> items_;
    std::map<std::string, Scope> scopes_;
    std::vector<std::string> order_;
    // A pending retry, cancelled by reset(); nothing in this viewer schedules one.
    platform::TimerHandle retry_;
};

} // namespace quorvane::client
